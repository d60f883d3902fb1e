/* cscorer_time DataFile: the milliseconds that bench_score_many (a C scorer
   of WYRLConvert -C bench, linked in) takes over the points of a dense data
   file, the best of five passes, and the checksum of the scores. */
#define _POSIX_C_SOURCE 199309L
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#define WYRL_SCORER_DECLARATIONS
#include "bench.c"

static double now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

int main(int argc, char **argv) {
  FILE *in;
  int n, d, i, k, pass;
  float *x, *scores;
  double best = 1e300, sum = 0;
  if (argc != 2 || !(in = fopen(argv[1], "r")) || fscanf(in, "%d %d", &n, &d) != 2 ||
      d != bench_num_features)
    return 2;
  x = malloc(sizeof *x * (size_t)n * d);
  scores = malloc(sizeof *scores * (size_t)n * bench_num_scores);
  for (i = 0; i < n; ++i) {
    double v;
    if (fscanf(in, "%lf", &v) != 1) return 2;
    for (k = 0; k < d; ++k) {
      if (fscanf(in, "%lf", &v) != 1) return 2;
      x[(size_t)i * d + k] = (float)v;
    }
  }
  fclose(in);
  for (pass = 0; pass < 5; ++pass) {
    const double start = now_ms();
    bench_score_many(x, n, d, scores);
    const double took = now_ms() - start;
    if (took < best) best = took;
  }
  for (i = 0; i < n; ++i) sum += scores[i];
  printf("%.3f %.6g\n", best, sum);
  return 0;
}
