// The data files of the console programs, in either format: the dense
// format of ReadData and the sparse text format (SparseText.h), told apart
// by their content. A sparse file stays sparse points, with the constant
// feature 1 appended as the last index, as ReadData appends it to every
// dense row; the points are trained and scored by the core's sparse
// kernels, at a cost that follows their non-zeros. A name ending in .npy
// is a features file with its labels file beside it (NpyFile.h), both
// mapped: trained and scored where the rows lie, the pages of the rows that
// a training's coming iterations read touched ahead of them.
#ifndef WYRL_DATA_FILES_H
#define WYRL_DATA_FILES_H

#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "Console.h"
#include "DataText.h"
#include "NpyFile.h"
#include "SparseText.h"
#include "Status.h"
#include "Timing.h"

// A data file's points, held by a program: dense rows, sparse points, or
// the mapped rows of a .npy file.
class DataFile {
 public:
  DataFile() = default;
  DataFile(const DataFile&) = delete;
  DataFile& operator=(const DataFile&) = delete;

  // Reads a training file; ends the program (ProgramEnd) on a failure. The features of
  // a sparse file are featureLimit when it is not negative (-d; a larger
  // index is an error of its line), otherwise its largest index. A dense
  // file's header gives its features, and a featureLimit other than that is
  // an error. TrainingLabelProblem then tells whether the labels can be
  // trained.
  void ReadTraining(const std::string& fileName, int featureLimit) {
    Read(fileName, featureLimit);
    if (!sparse_) {
      const std::string problem = FeatureOptionProblem(featureLimit, dim() - 1, fileName);
      if (!problem.empty()) Fail(wyrl::kExitUsage, problem);
    }
  }

  // Reads a file to score, with any labels; ends the program (ProgramEnd) on
  // a failure.
  // The features of a sparse file are those of the model that scores it
  // (FitSparse); until then its largest index.
  void ReadTest(const std::string& fileName) { Read(fileName, -1); }

  // The line that refuses the labels for training, naming the file line of
  // the first label other than +1 and -1; empty when there is none.
  std::string TrainingLabelProblem(const std::string& fileName) const {
    if (mapped_) return LabelProblemLine(labels(), numPoints_, wyrl::NpyLabelsName(fileName), nullptr, true);
    return LabelProblemLine(labels(), numPoints_, fileName,
                            sparse_ ? sparsePoints_.lines.data() : nullptr);
  }

  bool sparse() const { return sparse_; }
  int numPoints() const { return numPoints_; }
  int dim() const {
    return sparse_ ? sparsePoints_.dim : mapped_ ? npy_.numFeatures + 1 : dense_.dim;
  }
  const float* labels() const {
    return sparse_ ? sparsePoints_.labels.data() : mapped_ ? npy_.labels : dense_.labels.data();
  }

  // Takes sparse points over the features of a model (see FitSparsePoints).
  wyrl::Status FitSparse(int features, const std::string& fileName, const std::string& whose) {
    return wyrl::FitSparsePoints(sparsePoints_, features, fileName, whose);
  }

  // Calls f with the points as the core's data set of their kind, and
  // returns what it returns: dense or sparse points, or the mapped rows of
  // a .npy file where they lie (FeatureRow points).
  template <typename F>
  auto Visit(F f) const {
    if (sparse_) return f(sparsePoints_.set());
    if (mapped_) return f(npy_.set());
    return f(dense_.set());
  }

 private:
  // A thread that makes the kernels' choice (PrepareKernels, a check of a
  // few milliseconds that the first training or scoring would otherwise
  // wait for) while the file is read, joined when the reading is over,
  // however it ends. Where no thread can be started, the choice is made
  // when it is first needed, as it would be without this.
  struct KernelsBeside {
    std::thread thread;
    KernelsBeside() {
      try {
        thread = std::thread(wyrl::PrepareKernels);
      } catch (const std::system_error&) {
      }
    }
    ~KernelsBeside() {
      if (thread.joinable()) thread.join();
    }
  };

  // The file opened once, its format told from the first bytes read; a
  // .npy file mapped with its labels.
  void Read(const std::string& fileName, int featureLimit) {
    const KernelsBeside kernels;
    if (wyrl::IsNpyName(fileName)) {
      EndOnFailure(wyrl::MapNpyData(fileName, npy_));
      mapped_ = true;
      numPoints_ = npy_.numPoints;
      return;
    }
    wyrl::DataText text;
    EndOnFailure(wyrl::ReadDataFile(fileName.c_str(), featureLimit, text, kProgramThreads));
    if (text.format == wyrl::DataFormat::Sparse) {
      const int features = featureLimit >= 0 ? featureLimit : text.sparse.features;
      TakeSparse(std::move(text.sparse), features, fileName);
      return;
    }
    dense_ = std::move(text.dense);
    numPoints_ = dense_.numPoints();
  }

  void TakeSparse(wyrl::SparseText&& text, int features, const std::string& fileName) {
    if (text.labels.size() > static_cast<size_t>(wyrl::kMaxFeatures))
      Fail(wyrl::kExitUsage, "Too many points in " + fileName + " for 32-bit counts.");
    sparsePoints_ = wyrl::MakeSparsePoints(std::move(text), features);
    sparse_ = true;
    numPoints_ = static_cast<int>(sparsePoints_.rows.size());
  }

  bool sparse_ = false;
  bool mapped_ = false;   // the points are npy_'s
  int numPoints_ = 0;
  wyrl::NpyData npy_;
  wyrl::DenseData dense_;
  wyrl::SparsePoints sparsePoints_;
};

#endif  // WYRL_DATA_FILES_H
