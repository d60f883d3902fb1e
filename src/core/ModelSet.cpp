// Model sets: the classes of labels, the set's file names, its description
// read, checked and written, and the set written whole.
#include "ModelSet.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <utility>
#include <vector>

#include "Files.h"
#include "Readers.h"
#include "Sha256.h"
#include "SparseText.h"

namespace wyrl {

const char kModelSetFormat[] = "wyrl-estimator-2";
const char kUnrecordedModelSetFormat[] = "wyrl-estimator-1";

namespace {

// Labels take few values: each label is looked up among the values found
// so far, kept in ascending order, which is the sort of all the labels
// without its cost. False where that would not be the same: a zero (its
// two signs compare equal, and which of them a sort keeps is the sort's
// choice), a NaN, or more than a few values.
bool FewLabelValues(const float* labels, int numPoints, std::vector<float>& values) {
  const size_t kFew = 64;
  values.clear();
  for (int i = 0; i < numPoints; ++i) {
    const float label = labels[i];
    if (label == 0.0f || std::isnan(label)) return false;
    const auto at = std::lower_bound(values.begin(), values.end(), label);
    if (at != values.end() && *at == label) continue;
    if (values.size() == kFew) return false;
    values.insert(at, label);
  }
  return true;
}

// Labels that are all -1 and +1, the labels of nearly every training: the
// classes found by counting, and each point's class by its sign, in passes
// without a branch per label. False where another label is among them.
bool PlusMinusOneClasses(const float* labels, int numPoints, LabelClasses& classes) {
  int minus = 0, plus = 0;
  for (int i = 0; i < numPoints; ++i) {
    minus += labels[i] == -1.0f;
    plus += labels[i] == 1.0f;
  }
  if (minus + plus != numPoints) return false;
  if (minus > 0) classes.values.push_back(-1.0f);
  if (plus > 0) classes.values.push_back(1.0f);
  classes.ofPoint.resize(numPoints);
  const int ofPlus = minus > 0 ? 1 : 0;
  for (int i = 0; i < numPoints; ++i) classes.ofPoint[i] = labels[i] > 0.0f ? ofPlus : 0;
  return true;
}

}  // namespace

LabelClasses ClassesOfLabels(const float* labels, int numPoints) {
  LabelClasses classes;
  if (PlusMinusOneClasses(labels, numPoints, classes)) return classes;
  if (!FewLabelValues(labels, numPoints, classes.values)) {
    classes.values.assign(labels, labels + numPoints);
    std::sort(classes.values.begin(), classes.values.end());
    classes.values.erase(std::unique(classes.values.begin(), classes.values.end()),
                         classes.values.end());
  }
  classes.ofPoint.resize(numPoints);
  for (int i = 0; i < numPoints; ++i)
    classes.ofPoint[i] = static_cast<int>(
        std::lower_bound(classes.values.begin(), classes.values.end(), labels[i]) -
        classes.values.begin());
  return classes;
}

bool PlusMinusOne(const std::vector<float>& classes) {
  for (float c : classes)
    if (c != 1.0f && c != -1.0f) return false;
  return true;
}

std::string ModelFileName(const std::string& base, int numClasses, int task, int run) {
  const std::string taskBase = numClasses == 2 ? base : base + "." + std::to_string(task);
  return taskBase + ".model" + std::to_string(run);
}

std::vector<std::string> ModelSetFileNames(const std::string& base, int numClasses,
                                           int numModels) {
  std::vector<std::string> names;
  for (int t = 0; t < TasksOf(numClasses); ++t)
    for (int j = 1; j <= numModels; ++j) names.push_back(ModelFileName(base, numClasses, t, j));
  names.push_back(base + ".json");
  return names;
}

namespace {

// The shortest text that reads back as the value (float or double), with a
// fraction or an exponent, so that a reader takes it for a real number.
template <typename Real>
std::string RealText(Real value) {
  char text[64];
  std::string s(text, std::to_chars(text, text + sizeof text, value).ptr);
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

template <typename Real>
JsonValue RealNumber(Real value) {
  return JsonNumber(value, RealText(value));
}

JsonValue Integer(long long value) { return JsonNumber(static_cast<double>(value), std::to_string(value)); }

JsonValue Member(const JsonValue& object, const char* name) {
  const JsonValue* found = object.Find(name);
  return found ? *found : JsonValue();
}

std::string BaseName(const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A whole number within [low, high].
bool WholeIn(const JsonValue& value, double low, double high) {
  return value.IsInteger() && value.number >= low && value.number <= high;
}

bool IsHexDigest(const std::string& text) {
  return text.size() == 64 &&
         text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// The checks of a parsed description, each failure its one line.
class Checker {
 public:
  Checker(const std::string& fileName, ModelSetDescription& d) : name_(fileName), d_(d) {}

  Status Check(const JsonValue& root) {
    if (root.kind != JsonValue::Kind::Object) return Fail("it is not a JSON object");
    const JsonValue format = Member(root, "format");
    if (format.kind != JsonValue::Kind::String ||
        (format.text != kModelSetFormat && format.text != kUnrecordedModelSetFormat))
      return Fail(std::string("its format is not \"") + kModelSetFormat + "\"");
    d_.format = format.text;
    Status s = Classes(Member(root, "classes"));
    const JsonValue dtype = Member(root, "classes_dtype");
    if (s.ok() && dtype.kind != JsonValue::Kind::String)
      s = Fail("classes_dtype must be the name of a NumPy type");
    d_.classesDtype = dtype.text;
    if (s.ok()) s = Features(Member(root, "n_features_in"));
    if (s.ok()) s = Params(Member(root, "params"));
    if (s.ok() && d_.format == kModelSetFormat) s = Files(Member(root, "files"));
    if (s.ok()) s = Sigmoids(root.Find("probA"), root.Find("probB"));
    return s;
  }

 private:
  Status Fail(const std::string& what) const {
    return Status{StatusKind::BadInput,
                  "Not a WYRL model set's description: " + name_ + ": " + what + "."};
  }

  Status Classes(const JsonValue& classes) {
    if (classes.kind != JsonValue::Kind::Array || classes.items.size() < 2)
      return Fail("classes must be a list of at least 2 classes");
    for (const JsonValue& c : classes.items) {
      if (c.kind != JsonValue::Kind::Number)
        return Status{StatusKind::BadInput,
                      "The model set " + name_ + " has classes that are not numbers (" +
                          JsonTextOneLine(classes) +
                          "); the console programs read sets of numeric classes only."};
      if (!std::isfinite(c.number)) return Fail("a class is not a finite number: " + c.text);
      d_.classes.push_back(c.number);
      d_.classTexts.push_back(c.text);
    }
    std::vector<float> singles;
    for (double c : d_.classes) singles.push_back(static_cast<float>(c));
    std::sort(singles.begin(), singles.end());
    if (std::adjacent_find(singles.begin(), singles.end()) != singles.end())
      return Fail("its classes are not distinct in single precision");
    if (!std::is_sorted(d_.classes.begin(), d_.classes.end()))
      return Fail("its classes are not in ascending order");
    if (d_.classes.size() > static_cast<size_t>(INT_MAX / 2))
      return Fail("it has too many classes");
    return Status();
  }

  static std::string JsonTextOneLine(const JsonValue& value) {
    std::string text = JsonText(value), line;
    bool space = false;
    for (char c : text) {
      if (c == '\n' || c == ' ') {
        space = !line.empty() && line.back() != '[';
        continue;
      }
      if (space && c != ']') line += ' ';
      space = false;
      line += c;
    }
    return line.size() > 200 ? line.substr(0, 200) + "..." : line;
  }

  Status Features(const JsonValue& features) {
    if (!WholeIn(features, 1, kMaxFeatures))
      return Fail("n_features_in must be a positive integer");
    d_.featuresIn = static_cast<int>(features.number);
    return Status();
  }

  Status Params(const JsonValue& params) {
    if (params.kind != JsonValue::Kind::Object) return Fail("params must be a mapping");
    const JsonValue models = Member(params, "n_models");
    if (!WholeIn(models, 1, INT_MAX)) return Fail("params n_models must be a positive integer");
    d_.params = params;
    d_.numModels = static_cast<int>(models.number);
    if (static_cast<int64_t>(d_.numModels) * d_.Tasks() > INT_MAX)
      return Fail("it records too many model files");
    return Status();
  }

  Status Files(const JsonValue& files) {
    const std::string base = BaseName(name_.size() > 5 ? name_.substr(0, name_.size() - 5) : name_);
    const std::vector<std::string> names =
        ModelSetFileNames(base, static_cast<int>(d_.classes.size()), d_.numModels);
    if (files.kind != JsonValue::Kind::Array || files.items.size() != names.size() - 1)
      return Fail("files does not record the model files of its classes and n_models");
    for (size_t k = 0; k < files.items.size(); ++k) {
      const JsonValue& entry = files.items[k];
      const JsonValue name = Member(entry, "name"), bytes = Member(entry, "bytes"),
                      digest = Member(entry, "sha256");
      if (name.kind != JsonValue::Kind::String || name.text != names[k])
        return Fail("files does not record the model files of its classes and n_models");
      if (!WholeIn(bytes, 0, 9007199254740992.0) || digest.kind != JsonValue::Kind::String ||
          !IsHexDigest(digest.text))
        return Fail("the record of " + names[k] + " lacks its bytes or its sha256");
      d_.files.push_back(ModelFileRecord{name.text, static_cast<int64_t>(bytes.number),
                                         digest.text});
    }
    return Status();
  }

  // probA and probB: both absent, or each a list of one finite number a task.
  Status Sigmoids(const JsonValue* a, const JsonValue* b) {
    if (!a && !b) return Status();
    const std::pair<const char*, const JsonValue*> lists[] = {{"probA", a}, {"probB", b}};
    for (const auto& list : lists) {
      const JsonValue* values = list.second;
      bool good = values && values->kind == JsonValue::Kind::Array &&
                  values->items.size() == static_cast<size_t>(d_.Tasks());
      for (size_t k = 0; good && k < values->items.size(); ++k)
        good = values->items[k].kind == JsonValue::Kind::Number &&
               std::isfinite(values->items[k].number);
      if (!good)
        return Fail(std::string(list.first) + " must be a list of " + std::to_string(d_.Tasks()) +
                    " finite numbers, one per task");
    }
    for (const JsonValue& v : a->items) d_.probA.push_back(v.number);
    for (const JsonValue& v : b->items) d_.probB.push_back(v.number);
    return Status();
  }

  const std::string& name_;
  ModelSetDescription& d_;
};

}  // namespace

ModelSetDescription DescribeTraining(const std::vector<float>& classes, const Settings& settings,
                                     unsigned seed, int featuresIn) {
  ModelSetDescription d;
  bool whole = true;
  for (float c : classes) whole = whole && c == std::floor(c) && std::fabs(c) < 9007199254740992.0f;
  for (float c : classes) {
    d.classes.push_back(c);
    d.classTexts.push_back(whole ? std::to_string(static_cast<long long>(c)) : RealText(c));
  }
  d.classesDtype = whole ? "<i8" : "<f8";
  d.featuresIn = featuresIn;
  d.numModels = settings.NRun;
  d.params.kind = JsonValue::Kind::Object;
  d.params.members = {{"depth", Integer(settings.depth)},
                      {"lW", RealNumber(settings.lW)},
                      {"lTheta", RealNumber(settings.lTheta)},
                      {"lThetaPrime", RealNumber(settings.lThetaPrime)},
                      {"sigma", RealNumber(settings.Sigma)},
                      {"max_iter", Integer(settings.MaxIter)},
                      {"n_models", Integer(settings.NRun)},
                      {"random_state", Integer(seed)},
                      {"n_jobs", JsonValue()}};
  return d;
}

void RecordClassWeights(const std::vector<ClassWeight>& weights,
                        ModelSetDescription& description) {
  JsonValue pairs;
  pairs.kind = JsonValue::Kind::Array;
  for (const ClassWeight& w : weights) {
    size_t k = 0;
    while (k < description.classes.size() && static_cast<float>(description.classes[k]) != w.label)
      ++k;
    JsonValue pair;
    pair.kind = JsonValue::Kind::Array;
    pair.items = {k < description.classes.size()
                      ? JsonNumber(description.classes[k], description.classTexts[k])
                      : RealNumber(w.label),
                  RealNumber(w.weight)};
    pairs.items.push_back(pair);
  }
  description.params.members.emplace_back("class_weight", pairs);
}

void RecordSigmoids(const std::vector<Sigmoid>& sigmoids, ModelSetDescription& description) {
  description.probA.clear();
  description.probB.clear();
  for (const Sigmoid& s : sigmoids) {
    description.probA.push_back(s.A);
    description.probB.push_back(s.B);
  }
  JsonValue yes;
  yes.kind = JsonValue::Kind::Bool;
  yes.boolean = true;
  description.params.members.emplace_back("probability", yes);
}

std::vector<Sigmoid> SigmoidsOf(const ModelSetDescription& description) {
  std::vector<Sigmoid> sigmoids;
  for (size_t t = 0; t < description.probA.size(); ++t)
    sigmoids.push_back(Sigmoid{description.probA[t], description.probB[t]});
  return sigmoids;
}

Status ParseModelSetDescription(const std::string& fileName, const char* begin, const char* end,
                                ModelSetDescription& description) {
  description = ModelSetDescription();
  JsonValue root;
  std::string problem;
  if (!ParseJson(begin, end, root, problem))
    return Status{StatusKind::BadInput, "Not a WYRL model set's description: " + fileName +
                                            ": malformed JSON: " + problem + "."};
  return Checker(fileName, description).Check(root);
}

Status ReadModelSetDescription(const std::string& fileName, ModelSetDescription& description) {
  std::string text;
  const Status read =
      ReadBlocks(fileName, [&](const char* block, size_t size) { text.append(block, size); });
  if (!read.ok()) return read;
  return ParseModelSetDescription(fileName, text.data(), text.data() + text.size(), description);
}

std::string ModelSetDescriptionText(const ModelSetDescription& d) {
  JsonValue root;
  root.kind = JsonValue::Kind::Object;
  JsonValue classes;
  classes.kind = JsonValue::Kind::Array;
  for (size_t k = 0; k < d.classes.size(); ++k)
    classes.items.push_back(JsonNumber(d.classes[k], d.classTexts[k]));
  root.members = {{"format", JsonString(d.format)},
                  {"classes", classes},
                  {"classes_dtype", JsonString(d.classesDtype)},
                  {"n_features_in", Integer(d.featuresIn)},
                  {"params", d.params}};
  if (d.format == kModelSetFormat) {
    JsonValue files;
    files.kind = JsonValue::Kind::Array;
    for (const ModelFileRecord& r : d.files) {
      JsonValue entry;
      entry.kind = JsonValue::Kind::Object;
      entry.members = {{"name", JsonString(r.name)},
                       {"bytes", Integer(r.bytes)},
                       {"sha256", JsonString(r.sha256)}};
      files.items.push_back(entry);
    }
    root.members.emplace_back("files", files);
  }
  const std::pair<const char*, const std::vector<double>*> lists[] = {{"probA", &d.probA},
                                                                      {"probB", &d.probB}};
  for (const auto& list : lists) {
    if (list.second->empty()) continue;
    JsonValue values;
    values.kind = JsonValue::Kind::Array;
    for (double v : *list.second) values.items.push_back(RealNumber(v));
    root.members.emplace_back(list.first, values);
  }
  return JsonText(root) + "\n";
}

int ClassifyPoints(const std::vector<double>& classes, const std::vector<const float*>& taskScores,
                   const float* labels, int numPoints, std::vector<int>& predicted) {
  int correct = 0;
  predicted.resize(numPoints);
  for (int i = 0; i < numPoints; ++i) {
    int top = 0;
    if (taskScores.size() == 1) {
      top = taskScores[0][i] > 0 ? 1 : 0;
    } else {
      for (size_t t = 1; t < taskScores.size(); ++t)
        if (taskScores[t][i] > taskScores[top][i]) top = static_cast<int>(t);
    }
    predicted[i] = top;
    if (labels) correct += static_cast<float>(classes[top]) == labels[i];
  }
  return correct;
}

namespace {

// Refuses model number index of a description that records its files when
// its bytes and digest are not the recorded ones.
Status CheckModelDigest(const ModelSetDescription& description,
                        const std::string& descriptionName, size_t index,
                        const std::string& modelName, const std::string& digest, int64_t bytes) {
  const ModelFileRecord& record = description.files[index];
  if (bytes == record.bytes && digest == record.sha256) return Status();
  return Status{StatusKind::BadInput,
                modelName + " is not the model file that " + descriptionName +
                    " was written with: the files at this path mix two sets (another save or "
                    "training wrote over part of it)."};
}

}  // namespace

Status CheckModelFile(const ModelSetDescription& description, const std::string& descriptionName,
                      size_t index, const std::string& modelFile) {
  if (description.files.empty()) return Status();
  std::string digest;
  int64_t bytes = 0;
  const Status read = FileSha256(modelFile, digest, bytes);
  if (!read.ok()) return read;
  return CheckModelDigest(description, descriptionName, index, modelFile, digest, bytes);
}

Status CheckModelText(const ModelSetDescription& description, const std::string& descriptionName,
                      size_t index, const std::string& modelName, const char* text, size_t size) {
  if (description.files.empty()) return Status();
  return CheckModelDigest(description, descriptionName, index, modelName, Sha256Hex(text, size),
                          static_cast<int64_t>(size));
}

Status WriteModelSet(const std::string& base, ModelSetDescription description,
                     const std::vector<std::vector<Model>>& models, const WriteWords& words,
                     TemporaryFiles* temporaries) {
  const std::vector<std::string> names = ModelSetFileNames(
      base, static_cast<int>(description.classes.size()), description.numModels);
  std::vector<std::string> texts;
  description.files.clear();
  for (const std::vector<Model>& task : models)
    for (const Model& model : task) {
      texts.push_back(ModelText(model));
      const std::string& text = texts.back();
      description.files.push_back(ModelFileRecord{BaseName(names[texts.size() - 1]),
                                                  static_cast<int64_t>(text.size()),
                                                  Sha256Hex(text.data(), text.size())});
    }
  texts.push_back(ModelSetDescriptionText(description));
  std::vector<FileToWrite> files;
  for (size_t k = 0; k < texts.size(); ++k)
    files.push_back(FileToWrite{names[k], [&texts, k](std::FILE* file) {
                                  return std::fwrite(texts[k].data(), 1, texts[k].size(), file) ==
                                         texts[k].size();
                                }});
  return WriteFilesWhole(files, words, temporaries);
}

}  // namespace wyrl
