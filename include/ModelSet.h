// Model sets: the models of one training on labels other than -1 and +1,
// and their description. Two classes are one set of runs, the larger label
// trained as +1, in BASE.model<j>; more classes are one set per class
// against the rest, class k's in BASE.<k>.model<j>. BASE.json, the
// description, records the classes, the parameters (in the names of the
// Python estimator's parameters) and every model file's name, size and
// SHA-256 digest: the layout of WYRLClassifier.save, which wyrl.load reads,
// and the console programs read the sets that it saves of numeric classes.
#ifndef WYRL_MODEL_SET_H
#define WYRL_MODEL_SET_H

#include <cstdint>
#include <string>
#include <vector>

#include "AtomicFile.h"
#include "Calibration.h"
#include "Json.h"
#include "Status.h"
#include "Records.h"
#include "Runs.h"

namespace wyrl {

// The description's format, and the one of descriptions that record no
// model files (read as before, with nothing to check the files against).
extern const char kModelSetFormat[];
extern const char kUnrecordedModelSetFormat[];

// The classes of training labels: their distinct values in ascending order
// and each point's index into them.
struct LabelClasses {
  std::vector<float> values;
  std::vector<int> ofPoint;
};
LabelClasses ClassesOfLabels(const float* labels, int numPoints);

// Whether the classes are those of WYRLTrain's own model files: -1 and +1,
// or one of them alone.
bool PlusMinusOne(const std::vector<float>& classes);

// Run run's (from 1) model file of task task at base.
std::string ModelFileName(const std::string& base, int numClasses, int task, int run);

struct ModelFileRecord {
  std::string name;  // without its folder
  int64_t bytes = 0;
  std::string sha256;
};

struct ModelSetDescription {
  std::string format = kModelSetFormat;
  std::vector<double> classes;          // ascending, distinct, finite
  std::vector<std::string> classTexts;  // each class as the description writes it
  std::string classesDtype;
  int featuresIn = 0;                   // n_features_in
  JsonValue params;                     // an object; n_models is numModels
  int numModels = 0;
  std::vector<ModelFileRecord> files;   // empty in kUnrecordedModelSetFormat
  // "probA" and "probB": the A and B of each task's sigmoid (Calibration.h),
  // one value a task (one for two classes), both absent (empty) when the
  // scores are not calibrated, as WYRLClassifier.save writes them.
  std::vector<double> probA, probB;

  int Tasks() const { return TasksOf(static_cast<int>(classes.size())); }
};

// The description of a training of WYRLTrain's settings on classes, its
// random stream seeded with seed; the files are recorded as they are
// written (WriteModelSet).
ModelSetDescription DescribeTraining(const std::vector<float>& classes, const Settings& settings,
                                     unsigned seed, int featuresIn);

// A class's weight in a training: every point of the class weighs weight.
struct ClassWeight {
  float label;  // one of the description's classes
  float weight;
};

// Records the weights of classes as the parameter class_weight, as
// WYRLClassifier.save records a dict of them: a list of [class, weight]
// pairs in the order given, each class as the description writes it (a
// label of no class as its shortest text).
void RecordClassWeights(const std::vector<ClassWeight>& weights,
                        ModelSetDescription& description);

// Records the sigmoids of a calibrated training, one a task: probA and
// probB, and the parameter probability as true, as
// WYRLClassifier(probability=True).save writes them.
void RecordSigmoids(const std::vector<Sigmoid>& sigmoids, ModelSetDescription& description);

// The sigmoids that the description records, one a task; none when the set
// is not calibrated.
std::vector<Sigmoid> SigmoidsOf(const ModelSetDescription& description);

// The class of every point by the scores of a set's tasks (taskScores[t]
// of task t), as an index into classes: for two classes the second where
// the score is above 0, else the first; for more the class of the largest
// score, the first of equal ones. Returns how many points have their label
// (labels null: 0).
int ClassifyPoints(const std::vector<double>& classes, const std::vector<const float*>& taskScores,
                   const float* labels, int numPoints, std::vector<int>& predicted);

// Reads and checks a description: every field of the kind and within the
// bounds that the writers give it. A failure is BadInput (FileError when
// the file cannot be read) with one line that names the file and the
// problem; classes that are not numbers are refused so.
Status ReadModelSetDescription(const std::string& fileName, ModelSetDescription& description);
Status ParseModelSetDescription(const std::string& fileName, const char* begin, const char* end,
                                ModelSetDescription& description);

std::string ModelSetDescriptionText(const ModelSetDescription& description);

// Refuses model file number index (in the order of the tasks and runs)
// when it is not the one the description recorded: its size or digest
// differ.
Status CheckModelFile(const ModelSetDescription& description, const std::string& descriptionName,
                      size_t index, const std::string& modelFile);
// The same check of a model file's size bytes at text, held in memory and
// named modelName.
Status CheckModelText(const ModelSetDescription& description, const std::string& descriptionName,
                      size_t index, const std::string& modelName, const char* text, size_t size);

// The names of the set at base: its model files in the order of the tasks
// and runs, then base.json.
std::vector<std::string> ModelSetFileNames(const std::string& base, int numClasses,
                                           int numModels);

// Writes models[task][run] and the description, its files recorded, as one
// set (WriteFilesWhole): all are put in place or none.
Status WriteModelSet(const std::string& base, ModelSetDescription description,
                     const std::vector<std::vector<Model>>& models, const WriteWords& words,
                     TemporaryFiles* temporaries = nullptr);

}  // namespace wyrl

#endif  // WYRL_MODEL_SET_H
