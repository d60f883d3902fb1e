/* Trains a small set of three classes through the installed library,
 * saves it, loads it again and scores and classifies the points with the
 * loaded set. Prints "outside: ok" and ends with 0 when all of it works. */
#include <stdio.h>
#include <math.h>

#include <wyrl_c.h>

static int Failed(wyrl_status status, const wyrl_error* error) {
  if (status == WYRL_OK) return 0;
  fprintf(stderr, "outside: %s: %s\n", wyrl_status_text(status), error->message);
  return 1;
}

int main(int argc, char** argv) {
  float rows[12][2];
  float labels[12];
  float scores[12 * 3];
  double classes[12];
  wyrl_settings settings;
  wyrl_model_set *set = NULL, *again = NULL;
  wyrl_info info;
  wyrl_error error;
  int i;
  if (argc != 2) return 2;
  for (i = 0; i < 12; ++i) {
    rows[i][0] = (float)(i % 4) - 1.5f;
    rows[i][1] = (float)(i / 4) - 1.0f;
    labels[i] = (float)(i % 3);
  }
  wyrl_default_settings(&settings);
  settings.depth = 1;
  settings.max_iter = 50;
  settings.runs = 2;
  if (Failed(wyrl_train_dense(&rows[0][0], labels, 12, 2, 2, &settings, 1, NULL, NULL, &set,
                              &error), &error) ||
      Failed(wyrl_save(set, argv[1], &error), &error) ||
      Failed(wyrl_load(argv[1], 0, &again, &error), &error) ||
      Failed(wyrl_get_info(again, &info, &error), &error) ||
      Failed(wyrl_score_dense(again, &rows[0][0], 12, 2, 2, 0, 0, scores, &error), &error) ||
      Failed(wyrl_predict_dense(again, &rows[0][0], 12, 2, 2, 0, 0, classes, &error), &error))
    return 1;
  wyrl_free(set);
  wyrl_free(again);
  if (info.classes != 3 || info.tasks != 3 || info.runs != 2 || info.features != 2) {
    fprintf(stderr, "outside: the loaded set is not the one saved\n");
    return 1;
  }
  for (i = 0; i < 12; ++i)
    if (!(fabsf(scores[3 * i]) < 1e30f) || (classes[i] != 0 && classes[i] != 1 && classes[i] != 2)) {
      fprintf(stderr, "outside: point %d has no finite score or no class of the set\n", i);
      return 1;
    }
  printf("outside: ok\n");
  return 0;
}
