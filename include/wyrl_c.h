/* The C interface of the WYRL library: model sets loaded from files or
 * from memory, dense and sparse rows scored and classified, trainings on
 * dense rows in memory, sets saved as the console programs write them.
 * Plain C with <stddef.h> and <stdint.h>; no C++ type crosses it.
 *
 * Conventions:
 * - Every call returns a wyrl_status. WYRL_OK is 0; on any other status
 *   the call's outputs are untouched, and when error is not null it holds
 *   the one line that tells what went wrong. The error record is the
 *   caller's own (on its stack, one a thread, or one a handle), so calls
 *   on several threads never share a message. A null error is allowed.
 * - A set is an opaque handle. Scoring, classifying and the queries only
 *   read it, so one set serves several threads at once; wyrl_free must
 *   not run beside them.
 * - Rows are the features of a point without the constant feature 1 that
 *   the models' last value stands for (the data files' rows as the
 *   programs read them). Dense rows are row-major floats, row i starting
 *   at rows + i * row_stride, the stride counted in floats (elements, not
 *   bytes) and at least the number of features. Sparse rows are
 *   compressed rows: row i's entries are indptr[i] .. indptr[i + 1] - 1
 *   of indices and values, the indices 0-based (feature 0 is the first;
 *   a data file's index 1) and increasing within a row.
 * - Scores are the scores that WYRLPredict computes, bit for bit (its
 *   output files hold them to six decimals): with
 *   run = j (from 1) those of the j-th model of every task
 *   (BASE.output<j>), with run = 0 the mean of all the set's runs
 *   (BASE.outputE of WYRLPredict -N <runs> -E 1). They are laid out
 *   row-major, tasks scores a row (wyrl_info.tasks: 1 for two classes,
 *   the score of the larger class; one a class for more).
 * - threads: at most that many threads (0: as many as OpenMP allows);
 *   the results are the same for every count.
 *
 * The library is compiled with the flags of src/core/exact-flags.txt
 * (-ffp-contract=off -fno-fast-math), which keep every result exact to
 * the bit; the C++ headers installed beside this one hold inline
 * arithmetic, so the package's targets and its pkg-config Cflags carry
 * the same flags to every file that includes them. */
#ifndef WYRL_C_H
#define WYRL_C_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32) || defined(__CYGWIN__)
#define WYRL_API
#elif defined(__GNUC__)
#define WYRL_API __attribute__((visibility("default")))
#else
#define WYRL_API
#endif

typedef enum wyrl_status {
  WYRL_OK = 0,
  WYRL_BAD_INPUT = 1,       /* an argument, a model or a description unfit for the call */
  WYRL_COUNT_MISMATCH = 2,  /* a count that does not match what it counts */
  WYRL_FILE_ERROR = 3,      /* a file that cannot be opened, read or written */
  WYRL_OUT_OF_MEMORY = 4,
  WYRL_CANCELLED = 5        /* a training that its cancel callback stopped */
} wyrl_status;

/* The one line that tells of a failure, cut to fit. */
typedef struct wyrl_error {
  wyrl_status status;
  char message[512];
} wyrl_error;

/* A fixed text for a status ("bad input", ...). */
WYRL_API const char* wyrl_status_text(wyrl_status status);

typedef struct wyrl_model_set wyrl_model_set;

/* Loads the set at base, as WYRLPredict takes its ModelFile: with
 * base.json, the set that it describes (its files' sizes and digests
 * checked); without, the two-class runs base.model1, base.model2, ...
 * runs: how many runs to take (0: every run of the description; without
 * a description, base.model1 and those after it that exist). */
WYRL_API wyrl_status wyrl_load(const char* base, int runs, wyrl_model_set** set,
                               wyrl_error* error);

/* Loads a set from the bytes of its files: description (description_size
 * bytes; null for a two-class set of runs without one) and num_models
 * model files, models[k] of model_sizes[k] bytes, in the order of the
 * tasks and their runs (task 0's runs 1, 2, ..., then task 1's). base is
 * the base name that the set was saved as, without its folder (the
 * description records its model files by their names, "base.model1",
 * ...); it names the files in the messages, and may be null without a
 * description. */
WYRL_API wyrl_status wyrl_load_memory(const char* base, const char* description,
                                      size_t description_size,
                                      const char* const* models, const size_t* model_sizes,
                                      int num_models, wyrl_model_set** set, wyrl_error* error);

/* Frees a set; null is allowed. */
WYRL_API void wyrl_free(wyrl_model_set* set);

typedef struct wyrl_info {
  int features; /* the values of a row, without the constant */
  int depth;    /* the depth of the trees */
  int classes;  /* the classes that the set tells apart: 2 for -1 and +1 */
  int tasks;    /* scores a row: 1 for two classes, else classes */
  int runs;     /* the runs of every task */
} wyrl_info;

WYRL_API wyrl_status wyrl_get_info(const wyrl_model_set* set, wyrl_info* info,
                                   wyrl_error* error);

/* The set's classes in ascending order, info.classes of them, into
 * classes (room for capacity). */
WYRL_API wyrl_status wyrl_get_classes(const wyrl_model_set* set, double* classes, int capacity,
                                      wyrl_error* error);

/* Scores num_rows dense rows of num_features floats (the set's features),
 * into scores (num_rows * tasks floats). */
WYRL_API wyrl_status wyrl_score_dense(const wyrl_model_set* set, const float* rows, int num_rows,
                                      int num_features, size_t row_stride, int run, int threads,
                                      float* scores, wyrl_error* error);

/* Scores num_rows compressed rows (indptr of num_rows + 1 entries, from
 * indptr[0]) whose indices are below the set's features. */
WYRL_API wyrl_status wyrl_score_csr(const wyrl_model_set* set, const int64_t* indptr,
                                    const int32_t* indices, const float* values, int num_rows,
                                    int run, int threads, float* scores, wyrl_error* error);

/* The class of each row, one of wyrl_get_classes', into labels (num_rows
 * doubles), as WYRLPredict labels it: for two classes the larger where
 * the score is above 0, else the smaller; for more the class of the
 * largest score, the first of equal ones. */
WYRL_API wyrl_status wyrl_predict_dense(const wyrl_model_set* set, const float* rows,
                                        int num_rows, int num_features, size_t row_stride,
                                        int run, int threads, double* labels, wyrl_error* error);
WYRL_API wyrl_status wyrl_predict_csr(const wyrl_model_set* set, const int64_t* indptr,
                                      const int32_t* indices, const float* values, int num_rows,
                                      int run, int threads, double* labels, wyrl_error* error);

/* The settings of a training, WYRLTrain's options: -D, -lW, -lT, -lP, -S,
 * -I and -N. */
typedef struct wyrl_settings {
  int depth;
  float lW;
  float lTheta;
  float lThetaPrime;
  float sigma;
  int max_iter;
  int runs;
} wyrl_settings;

/* WYRLTrain's defaults where it has them (15000 iterations, 1 run), and
 * the depth 3, the regularisers 0.01 and Sigma 1 for the rest. */
WYRL_API void wyrl_default_settings(wyrl_settings* settings);

/* Asked between iterations, on the calling thread only: a non-zero
 * answer stops the training, which then returns WYRL_CANCELLED. */
typedef int (*wyrl_cancel_callback)(void* context);

/* Trains on num_rows dense rows of num_features floats and their labels
 * (any numbers: -1 and +1, or one of them, give WYRLTrain's runs; other
 * labels its model set of classes, two classes the larger as +1, more one
 * against the rest), exactly as WYRLTrain trains a data file of the same
 * values; cancel may be null. */
WYRL_API wyrl_status wyrl_train_dense(const float* rows, const float* labels, int num_rows,
                                      int num_features, size_t row_stride,
                                      const wyrl_settings* settings, int threads,
                                      wyrl_cancel_callback cancel, void* cancel_context,
                                      wyrl_model_set** set, wyrl_error* error);

/* Writes the set at base, whole or not at all, as WYRLTrain writes it:
 * a set with a description (loaded with one, or trained on labels other
 * than -1 and +1) as base.json and its model files, a set without as
 * base.model1 ... base.model<runs>. A model file holds six significant
 * digits a value: a trained set scores with its matrices as trained, a
 * set loaded from its files as WYRLPredict scores those files. */
WYRL_API wyrl_status wyrl_save(const wyrl_model_set* set, const char* base, wyrl_error* error);

#ifdef __cplusplus
}
#endif

#endif /* WYRL_C_H */
