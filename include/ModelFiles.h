// Model files: a trained tree written as text (its size, the scalars of its
// training and its three matrices) and read back, checked so that what is
// read is a tree the evaluator can walk. Apart from the records, so that a
// user of a model that never touches a file pulls in none of the writing.
#ifndef WYRL_MODEL_FILES_H
#define WYRL_MODEL_FILES_H

#include <cstdio>
#include <string>

#include "Records.h"
#include "Status.h"

namespace wyrl {

struct TemporaryFiles;

// Writes dim, numLeaves, the scalars and the three matrices as text, whole
// or not at all (through a temporary file beside it, registered in
// temporaries when given; see AtomicFile.h).
Status WriteModel(const char* fileName, const Model& model,
                  TemporaryFiles* temporaries = nullptr);
// The same text appended to an open file; false when a write failed.
bool WriteModelText(std::FILE* file, const Model& model);
// The same text as a string.
std::string ModelText(const Model& model);

// Reads a model file. Rejects a file the evaluator could not use; on
// failure the model is untouched.
Status ReadModel(const char* fileName, Model& model);

}  // namespace wyrl

#endif  // WYRL_MODEL_FILES_H
