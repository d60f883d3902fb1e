// The C scorer's text (CSource.h). The fixed parts are written with '@'
// standing for the prefix; the numbers are hexadecimal literals, which read
// back to the same bits.
#include "CSource.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "AtomicFile.h"
#include "ModelFiles.h"
#include "ModelSet.h"
#include "Runs.h"
#include "TreeShape.h"

namespace wyrl {

namespace {

Status Refuse(const std::string& line) { return Status{StatusKind::BadInput, line}; }

bool AllFinite(const std::vector<float>& values) {
  for (float v : values)
    if (!std::isfinite(v)) return false;
  return true;
}

}  // namespace

Status ReadScorerSet(const std::string& base, int numModels, ScorerSet& set) {
  set.base = base;
  const std::string name = base + ".json";
  ModelSetDescription description;
  FileIdentity identity;
  const bool described = IdentityOf(name, identity);
  if (described) {
    const Status read = ReadModelSetDescription(name, description);
    if (!read.ok()) return read;
    if (numModels > description.numModels)
      return Refuse("Option -N asks for " + std::to_string(numModels) + " models but " + name +
                    " records " + std::to_string(description.numModels) + " per class.");
    set.classes = description.classes;
    set.classTexts = description.classTexts;
    set.sigmoids = SigmoidsOf(description);
  } else {
    set.classes = {-1.0, 1.0};
    set.classTexts = {"-1", "1"};
  }
  const int numClasses = static_cast<int>(set.classes.size());
  set.models.assign(TasksOf(numClasses), std::vector<Model>(numModels));
  for (int t = 0; t < TasksOf(numClasses); ++t) {
    for (int j = 1; j <= numModels; ++j) {
      const std::string file = ModelFileName(base, numClasses, t, j);
      if (described) {
        const Status check = CheckModelFile(description, name,
                                            static_cast<size_t>(t) * description.numModels + j - 1, file);
        if (!check.ok()) return check;
      }
      Model& model = set.models[t][j - 1];
      const Status read = ReadModel(file.c_str(), model);
      if (!read.ok()) return read;
      const int features = set.models[0][0].dim - 1;
      if ((described && description.featuresIn != model.dim - 1) || features != model.dim - 1)
        return Refuse("Model file " + file + " is for " + std::to_string(model.dim - 1) +
                      " features, but the set is for " +
                      std::to_string(described ? description.featuresIn : features) + ".");
      if (!AllFinite(model.W) || !AllFinite(model.ThetaPrime) || !AllFinite(model.Theta) ||
          !std::isfinite(model.Sigma))
        return Refuse("Model file " + file +
                      " holds a value that is not finite; a C scorer is written of finite "
                      "models only.");
    }
  }
  return Status();
}

bool IsCPrefix(const std::string& name) {
  if (name.empty() || std::isdigit(static_cast<unsigned char>(name[0]))) return false;
  for (char c : name)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
  return true;
}

namespace {

// The text with every '@' the prefix.
std::string WithPrefix(const char* text, const std::string& prefix) {
  std::string out;
  for (const char* c = text; *c; ++c) {
    if (*c == '@')
      out += prefix;
    else
      out += *c;
  }
  return out;
}

std::string Hex(double value, bool single) {
  char text[64];
  std::snprintf(text, sizeof text, single ? "%af" : "%a", value);
  return text;
}

// The values as the body of an array's initialiser, eight to a line.
void AppendValues(const float* values, size_t count, std::string& out) {
  for (size_t i = 0; i < count; ++i) {
    out += i % 8 == 0 ? "\n    " : " ";
    out += Hex(values[i], true);
    out += ',';
  }
}

// The declarations, seen alone where WYRL_SCORER_DECLARATIONS is defined.
const char kDeclarations[] = R"C(#include <stddef.h>

/* Features a point holds (the constant 1 that the models append is not
   among them), scores a point gets (one a task) and classes. */
enum { @_num_features = %FEATURES%, @_num_scores = %SCORES%, @_num_classes = %CLASSES% };

/* x: @_num_features floats. Writes @_num_scores scores. */
void @_score(const float *x, float *scores);
/* The predicted class of x. */
double @_predict(const float *x);
/* n points, point i at x + i * stride (stride in floats, at least
   @_num_features): scores[i * @_num_scores + t], labels[i]. */
void @_score_many(const float *x, size_t n, size_t stride, float *scores);
void @_predict_many(const float *x, size_t n, size_t stride, double *labels);
)C";

const char kProbabilityDeclarations[] = R"C(/* The probabilities of the @_num_classes classes, in the classes' order. */
void @_probabilities(const float *x, double *probabilities);
void @_probabilities_many(const float *x, size_t n, size_t stride, double *probabilities);
)C";

// What keeps the arithmetic that of the core, and the tangent: the GNU C
// library's tanhf of fdlibm in single precision, step for step.
const char kExactAndTangent[] = R"C(
#include <float.h>
#include <stdint.h>
#include <string.h>

#if defined(__FAST_MATH__) || (defined(__FINITE_MATH_ONLY__) && __FINITE_MATH_ONLY__)
#error "compile without -ffast-math and -ffinite-math-only: they change the arithmetic"
#endif
#if !defined(FLT_EVAL_METHOD) || FLT_EVAL_METHOD != 0
#error "floats must be evaluated in single precision (FLT_EVAL_METHOD 0; 32-bit x86: -msse2 -mfpmath=sse)"
#endif
/* GCC does not take this pragma (it needs -ffp-contract=off); clang and
   other C99 compilers do, which keeps them from fusing a multiply and an
   add even where their default would. */
#if !defined(__GNUC__) || defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#endif

static uint32_t @_word(float x) {
  uint32_t w;
  memcpy(&w, &x, sizeof w);
  return w;
}

static float @_float(uint32_t w) {
  float x;
  memcpy(&x, &w, sizeof x);
  return x;
}

/* a where c is 1, b where it is 0, by the bits: no branch, nothing for a
   compiler to keep from running on several values at once. */
static float @_pick(int c, float a, float b) {
  const uint32_t m = -(uint32_t)c;
  return @_float((@_word(a) & m) | (@_word(b) & ~m));
}

/* tanh of in[0 .. n-1] into out (apart from in): the GNU C library's
   tanhf of fdlibm in single precision, 1 - 2 / (expm1(2|x|) + 2) for
   |x| >= 1 and -expm1(-2|x|) / (expm1(-2|x|) + 2) below, with the sign of
   x. Every step of both ways is taken for every value and the branches
   become choices between their results (@_pick), so the loop has no
   branch to mispredict and compilers take it several values at a time;
   each value rounds as the branching code would.

   expm1(y), y = 2|x| or -2|x|, below 44: y = k ln2 + r, |r| <= ln2 / 2
   (k = 0 where |y| is that small already), a rational approximation on r
   with the reduction's rounding error c carried along, then 2^k put back
   into the exponent: near 1 - 2^-k for k from 2 to 22, near 2^-k from 23
   to 56, exp(y) itself for k <= -2 or above 56 (2^-k and 1 - 2^-k are
   exact floats for those k). For |y| < 2^-25 the result is y, which the
   k = 0 way gives too, y + y^2/2 rounding to y. */
static void @_tanh(const float *restrict in, float *restrict out, int n) {
  int i;
  for (i = 0; i < n; ++i) {
    const float x = in[i], twice = x + x;
    const uint32_t sign = @_word(x) & 0x80000000u;
    const float ax = @_float(@_word(x) & 0x7fffffffu);
    const int below = ax < 1.0f;
    const float ay = 2.0f * ax;
    const float y = @_pick(below, -ay, ay);
    const float yk = @_pick(ay < 44.0f, y, 0.0f);
    const int reduced = (int)(0x1.715476p+0f * yk + @_pick(below, -0.5f, 0.5f));
    const int k = reduced & -(int)(ay > 0x1.62e43p-2f);
    const float t = (float)k;
    const float hi = y - t * 0x1.62e3p-1f; /* t * ln2_hi is exact */
    const float lo = t * 0x1.2fefa2p-17f;
    const float r = hi - lo;
    const float c = (hi - r) - lo;
    const float hfx = 0.5f * r;
    const float hxs = r * hfx;
    const float r1 = 1.0f + hxs * (-0x1.111112p-5f + hxs * (0x1.a01a02p-10f +
                     hxs * (-0x1.4ce19ap-14f + hxs * (0x1.0cfca8p-18f + hxs * -0x1.afdb76p-23f))));
    const float t3 = 3.0f - r1 * hfx;
    const float e0 = hxs * ((r1 - t3) / (6.0f - r * t3));
    const float whenZero = r - (r * e0 - hxs);
    const float e1 = r * (e0 - c) - c;
    const float e = e1 - hxs;
    const float whenMinusOne = 0.5f * (r - e) - 0.5f;
    const uint32_t scale = (uint32_t)k << 23;
    const float twoToMinusK = @_float(0x3f800000u - scale);
    const float whole = @_float(@_word(1.0f - (e - r)) + scale) - 1.0f;
    const float nearOne = @_float(@_word((1.0f - twoToMinusK) - (e - r)) + scale);
    float small = r - (e + twoToMinusK), m, z;
    small += 1.0f;
    small = @_float(@_word(small) + scale);
    m = @_pick(t < 23.0f, nearOne, small);
    m = @_pick((t <= -2.0f) | (t > 56.0f), whole, m);
    m = @_pick(t == -1.0f, whenMinusOne, m);
    m = @_pick(t == 0.0f, whenZero, m);
    /* m is expm1(y); |x| >= 22 gives 1 - tiny, which is 1. */
    z = @_pick(below, -m, 2.0f) / (m + 2.0f);
    z = @_pick(below, z, 1.0f - z);
    z = @_pick(ax < 22.0f, z, 1.0f - 0x1.4484cp-100f);
    z = @_float(@_word(z) ^ sign);
    /* |x| < 2^-26 and +-0 come out as x; +-infinity as +-1; a NaN quiet. */
    out[i] = @_pick(x != x, twice, z);
  }
}

/* One tree: its rows of @_num_features + 1 values, W and ThetaPrime one a
   node, Theta one an internal node, in heap order (the children of node k
   at 2k + 1 and 2k + 2). */
typedef struct {
  const float *W, *ThetaPrime, *Theta;
  float Sigma;
  int internal;
} @_tree;
)C";

// The walk and the combination of runs and tasks.
const char kWalk[] = R"C(
/* Points walked side by side: the processor overlaps one point's dot
   products with another's, and the tangents of a group go in one pass. */
enum { @_group = 4 };

/* The dot product of the point x (@_num_features floats, then the
   constant 1) with a row w of @_num_features + 1 values: four partial sums
   over blocks of four, combined ((s0 + s1) + s2) + s3, then the rest one
   by one, as the core adds them. */
static float @_dot(const float *x, const float *w) {
  const int n = @_num_features;
  float s0 = 0.0f, s1 = 0.0f, s2 = 0.0f, s3 = 0.0f, total;
  int i = 0;
  /* Unrolled whole, clang no longer takes the four sums as one vector. */
#if defined(__clang__)
#pragma clang loop unroll(disable) vectorize(disable)
#endif
  for (; i + 4 <= n; i += 4) {
    s0 += x[i] * w[i];
    s1 += x[i + 1] * w[i + 1];
    s2 += x[i + 2] * w[i + 2];
    s3 += x[i + 3] * w[i + 3];
  }
  if (i + 3 == n) { /* the constant ends the last block of four */
    s0 += x[i] * w[i];
    s1 += x[i + 1] * w[i + 1];
    s2 += x[i + 2] * w[i + 2];
    s3 += 1.0f * w[i + 3];
    i += 4;
  }
  total = ((s0 + s1) + s2) + s3;
  for (; i < n; ++i) total += x[i] * w[i];
  if (i == n) total += 1.0f * w[n];
  return total;
}

/* The scores of the tree for count (1 to @_group) points x[p]: each walks
   from the root to one leaf, left where Theta_k.x > 0, and sums over its
   nodes tanh(Sigma ThetaPrime_k.x) W_k.x, root first. */
static void @_walk(const @_tree *tree, const float *const *x, int count, float *scores) {
  float gate[@_levels][@_group] = {{0.0f}}, node[@_levels][@_group], tanhs[@_levels][@_group];
  ptrdiff_t k[@_group];
  int levels = 0, level, p;
  for (p = 0; p < @_group; ++p) k[p] = 0;
  for (; k[0] < tree->internal; ++levels) {
    for (p = 0; p < count; ++p) {
      const ptrdiff_t row = k[p] * (@_num_features + 1);
      gate[levels][p] = tree->Sigma * @_dot(x[p], tree->ThetaPrime + row);
      node[levels][p] = @_dot(x[p], tree->W + row);
      k[p] = 2 * k[p] + 2 - (@_dot(x[p], tree->Theta + row) > 0.0f);
    }
  }
  for (p = 0; p < count; ++p) {
    const ptrdiff_t row = k[p] * (@_num_features + 1);
    gate[levels][p] = tree->Sigma * @_dot(x[p], tree->ThetaPrime + row);
    node[levels][p] = @_dot(x[p], tree->W + row);
  }
  ++levels;
  /* All of the array, a count known to the compiler. */
  @_tanh(&gate[0][0], &tanhs[0][0], @_levels * @_group);
  for (p = 0; p < count; ++p) {
    float score = 0.0f;
    for (level = 0; level < levels; ++level) score = score + tanhs[level][p] * node[level][p];
    scores[p] = score;
  }
}

/* The scores of count (1 to @_group) points x[p]: task t's in
   scores[p * @_num_scores + t], its first run's, or the mean of its
   @_runs runs, summed in double precision from the first. */
static void @_group_scores(const float *const *x, int count, float *scores) {
  float run[@_group];
  double sum[@_group];
  int t, m, p;
  for (t = 0; t < @_num_scores; ++t) {
    for (m = 0; m < @_runs; ++m) {
      @_walk(&@_trees[t * @_runs + m], x, count, run);
      for (p = 0; p < count; ++p) sum[p] = m == 0 ? run[p] : sum[p] + run[p];
    }
    for (p = 0; p < count; ++p)
      scores[p * @_num_scores + t] = @_runs == 1 ? (float)sum[p] : (float)(sum[p] / @_runs);
  }
}

void @_score(const float *x, float *scores) { @_group_scores(&x, 1, scores); }

/* The class of the scores: of two classes the second where the score is
   above 0, else the first; of more the class of the largest score, the
   first of equal ones. */
static double @_class(const float *scores) {
  int top = 0, t;
  if (@_num_scores == 1) return @_classes[scores[0] > 0.0f ? 1 : 0];
  for (t = 1; t < @_num_scores; ++t)
    if (scores[t] > scores[top]) top = t;
  return @_classes[top];
}

double @_predict(const float *x) {
  float scores[@_num_scores];
  @_score(x, scores);
  return @_class(scores);
}

void @_score_many(const float *x, size_t n, size_t stride, float *scores) {
  size_t i;
  int p;
  for (i = 0; i < n; i += @_group) {
    const float *points[@_group];
    const int count = n - i < @_group ? (int)(n - i) : @_group;
    for (p = 0; p < count; ++p) points[p] = x + (i + p) * stride;
    @_group_scores(points, count, scores + i * @_num_scores);
  }
}

void @_predict_many(const float *x, size_t n, size_t stride, double *labels) {
  size_t i;
  for (i = 0; i < n; ++i) labels[i] = @_predict(x + i * stride);
}
)C";

// Platt's sigmoids, as WYRLPredict -b 1 takes them, in double precision.
const char kProbabilities[] = R"C(
/* P(+1 | score) = 1 / (1 + exp(A score + B)), through exp of a value not
   above 0. */
static double @_sigmoid(float score, int t) {
  const double z = @_probA[t] * score + @_probB[t];
  const double e = exp(-fabs(z));
  return z >= 0 ? e / (1.0 + e) : 1.0 / (1.0 + e);
}

void @_probabilities(const float *x, double *probabilities) {
  float scores[@_num_scores];
  @_score(x, scores);
%COMBINE%}

void @_probabilities_many(const float *x, size_t n, size_t stride, double *probabilities) {
  size_t i;
  for (i = 0; i < n; ++i) @_probabilities(x + i * stride, probabilities + i * @_num_classes);
}
)C";

// Two classes: the second's probability and the rest of 1. More: each
// class's against the rest, divided by their sum (1 / classes where every
// one is 0).
const char kTwoClasses[] = R"C(  probabilities[1] = @_sigmoid(scores[0], 0);
  probabilities[0] = 1.0 - probabilities[1];
)C";
const char kMoreClasses[] = R"C(  double sum = 0.0;
  int k;
  for (k = 0; k < @_num_classes; ++k) {
    probabilities[k] = @_sigmoid(scores[k], k);
    sum += probabilities[k];
  }
  for (k = 0; k < @_num_classes; ++k)
    probabilities[k] = sum > 0 ? probabilities[k] / sum : 1.0 / @_num_classes;
)C";

std::string Replace(std::string text, const std::string& word, const std::string& by) {
  for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + by.size()))
    text.replace(at, word.size(), by);
  return text;
}

// The file's opening comment: what it scores and how to compile it.
std::string Heading(const ScorerSet& set, const std::string& prefix) {
  const int tasks = static_cast<int>(set.models.size());
  const int runs = static_cast<int>(set.models[0].size());
  std::string classes;
  for (const std::string& c : set.classTexts) classes += (classes.empty() ? "" : ", ") + c;
  std::string what = tasks == 1 ? "two classes (" + classes + "), one score a point"
                                : std::to_string(tasks) + " classes (" + classes +
                                      "), one score a class against the rest";
  what += runs == 1 ? ", of run 1" : ", each the mean of runs 1 to " + std::to_string(runs);
  std::string text =
      "/* " + prefix + ": the model set " + Replace(set.base, "*/", "* /") +
      " as WYRLConvert -C wrote it.\n"
      "\n"
      "   It scores " + what + ",\n"
      "   the scores and classes of WYRLPredict" +
      (runs == 1 ? "" : " -N " + std::to_string(runs) + " -E 1") +
      (set.sigmoids.empty() ? "" : ", and with the sigmoids of the set the probabilities of -b 1") +
      ".\n"
      "\n"
      "   Exact to the bit when compiled as C99 or later with IEEE single\n"
      "   precision arithmetic: gcc or clang at any level (-O2, -O3) with\n"
      "   -ffp-contract=off, and without -ffast-math, -ffinite-math-only,\n"
      "   -funsafe-math-optimizations or -fassociative-math; on 32-bit x86 with\n"
      "   -msse2 -mfpmath=sse, not the x87 unit. The preprocessor refuses what it\n"
      "   can see of those.\n"
      "\n"
      "   Everything is static but the functions declared below, whose names\n"
      "   begin with " + prefix + "_, so files of several models link into one\n"
      "   program. Where WYRL_SCORER_DECLARATIONS is defined, including this\n"
      "   file gives the declarations alone. */\n\n";
  return text;
}

}  // namespace

std::string CSourceText(const ScorerSet& set, const std::string& prefix) {
  const int tasks = static_cast<int>(set.models.size());
  const int runs = static_cast<int>(set.models[0].size());
  const int features = set.models[0][0].dim - 1;
  const int numClasses = static_cast<int>(set.classes.size());
  const bool probabilities = !set.sigmoids.empty();
  std::string text = Heading(set, prefix);
  std::string declarations = Replace(kDeclarations, "%FEATURES%", std::to_string(features));
  declarations = Replace(declarations, "%SCORES%", std::to_string(tasks));
  declarations = Replace(declarations, "%CLASSES%", std::to_string(numClasses));
  text += WithPrefix(declarations.c_str(), prefix);
  if (probabilities) text += WithPrefix(kProbabilityDeclarations, prefix);
  text += "\n#ifndef WYRL_SCORER_DECLARATIONS\n";
  if (probabilities) text += "\n#include <math.h>";
  text += WithPrefix(kExactAndTangent, prefix);

  int depth = 0;
  std::string trees;
  for (int t = 0; t < tasks; ++t) {
    for (int r = 0; r < runs; ++r) {
      const Model& model = set.models[t][r];
      const TreeShape shape = ShapeOf(model);
      depth = std::max(depth, shape.depth);
      const std::string name = prefix + "_" + std::to_string(t) + "_" + std::to_string(r + 1);
      text += "\n/* Task " + std::to_string(t) + ", run " + std::to_string(r + 1) + ": depth " +
              std::to_string(shape.depth) + ". */\n";
      const struct {
        const char* matrix;
        const std::vector<float>& values;
      } matrices[] = {{"W", model.W}, {"ThetaPrime", model.ThetaPrime}, {"Theta", model.Theta}};
      for (const auto& m : matrices) {
        text += "static const float " + name + "_" + m.matrix + "[" +
                std::to_string(std::max<size_t>(m.values.size(), 1)) + "] = {";
        AppendValues(m.values.data(), m.values.size(), text);
        if (m.values.empty()) text += "0.0f";
        text += "\n};\n";
      }
      trees += "  {" + name + "_W, " + name + "_ThetaPrime, " + name + "_Theta, " +
               Hex(model.Sigma, true) + ", " + std::to_string(shape.numInternal) + "},\n";
    }
  }
  text += "\nenum { " + prefix + "_runs = " + std::to_string(runs) + ", " + prefix +
          "_levels = " + std::to_string(depth + 1) + " };\n";
  text += WithPrefix("\nstatic const @_tree @_trees[", prefix) + std::to_string(tasks * runs) +
          "] = {\n" + trees + "};\n";
  text += "\nstatic const double " + prefix + "_classes[" + std::to_string(numClasses) + "] = {";
  for (int k = 0; k < numClasses; ++k)
    text += Hex(set.classes[k], false) + (k + 1 < numClasses ? ", " : "");
  text += "};\n";
  if (probabilities) {
    const struct {
      const char* name;
      double Sigmoid::*part;
    } parts[] = {{"probA", &Sigmoid::A}, {"probB", &Sigmoid::B}};
    for (const auto& p : parts) {
      text += "static const double " + prefix + "_" + p.name + "[" + std::to_string(tasks) + "] = {";
      for (int t = 0; t < tasks; ++t)
        text += Hex(set.sigmoids[t].*p.part, false) + (t + 1 < tasks ? ", " : "");
      text += "};\n";
    }
  }
  text += WithPrefix(kWalk, prefix);
  if (probabilities)
    text += WithPrefix(
        Replace(kProbabilities, "%COMBINE%", numClasses == 2 ? kTwoClasses : kMoreClasses).c_str(),
        prefix);
  text += "\n#endif /* WYRL_SCORER_DECLARATIONS */\n";
  return text;
}

}  // namespace wyrl
