// mexWYRLTrain: trains one tree classifier from MATLAB arrays.
//
//   [W, Theta, ThetaPrime, time] = mexWYRLTrain(data, labels, Theta0, W0, ThetaPrime0,
//                                               lW, lTheta, lThetaPrime, Sigma, MaxIter)
//
// data is dim x numPoints, one column per point: a full single matrix in the
// dense build, a sparse double matrix in the sparse build (SPARSE = 1).
// labels holds numPoints single values, +1 or -1. Theta0 (numLeaves - 1
// columns, numLeaves a power of two), W0 and ThetaPrime0 (numNodes =
// 2 numLeaves - 1 columns) are single matrices whose first dim x columns
// values, in storage order, are the starting parameters. The four settings
// are the first elements of real numeric arrays; MaxIter is truncated toward
// zero. The results are the trained matrices, each with dim rows, and the
// training time in milliseconds.
//
// Every call draws from a random stream of its own seeded with 1 (the
// sequence of rand() after srand(1)), so the same arguments give the same
// matrices.
#include "MexGateway.h"
#include "Random.h"
#include "Timing.h"
#include "Training.h"

namespace {

const char kName[] = "mexWYRLTrain";
const char kArguments[] = "data, labels, Theta, W, ThetaPrime, lW, lTheta, lThetaPrime, Sigma, MaxIter";
const char kResults[] = "W, Theta, ThetaPrime, time";

// The argument that a problem of the core's settings check concerns, and the
// identifier of its error. The argument's name begins the sentence that the
// problem's text completes; before the data's problems, whose texts are
// sentences of their own, it stands with a colon.
struct Concern {
  const char* what;
  const char* argument;
};

Concern ConcernOf(wyrl::Field field) {
  using wyrl::Field;
  switch (field) {
    case Field::Depth: return {"parameter", "Argument 3 (Theta) "};
    case Field::lW: return {"setting", "Argument 6 (lW) "};
    case Field::lTheta: return {"setting", "Argument 7 (lTheta) "};
    case Field::lThetaPrime: return {"setting", "Argument 8 (lThetaPrime) "};
    case Field::Sigma: return {"setting", "Argument 9 (Sigma) "};
    case Field::MaxIter: return {"setting", "Argument 10 (MaxIter) "};
    case Field::Points:
    case Field::Values: return {"data", "Argument 1 (data): "};
    case Field::Size: return {"tooLarge", "Arguments 1 and 3 (data, Theta): "};
    case Field::NRun: return {"setting", "The number of runs "};
    case Field::Weights:  // the plug-in trains without weights
    case Field::None: break;
  }
  return {"setting", "The settings: "};
}

// The core's check of the settings against the data; raises its problem as
// an error of the argument concerned. The message is copied to the stack and
// the problem released before the error, which leaves the call for good.
void CheckWithCore(const wyrl::Settings& settings, int numPoints, int dim) {
  char message[512] = "";
  Concern concern{nullptr, nullptr};
  try {
    const wyrl::SettingsProblem problem = wyrl::CheckSettings(settings, numPoints, dim);
    if (problem.ok()) return;
    concern = ConcernOf(problem.field);
    std::snprintf(message, sizeof message, "%s%s", concern.argument, problem.text.c_str());
  } catch (const std::bad_alloc&) {
    concern.what = wyrl_mex::ErrorIdOf(wyrl::StatusKind::OutOfMemory);
    std::snprintf(message, sizeof message, "Out of memory while checking the settings.");
  }
  wyrl_mex::Raise(kName, concern.what, "%s", message);
}

}  // namespace

void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  using namespace wyrl_mex;

  KeepLoaded();
  if (nrhs >= 1) CheckStorageKind(kName, prhs[0]);
  CheckArgumentCount(kName, nrhs, 10, kArguments);
  CheckResultCount(kName, nlhs, 4, kResults);

  const DataShape shape = CheckData(kName, prhs[0]);
  // The data's number of points is argument 1's problem, found before the
  // other arguments are looked at; the data's size against the tree comes
  // with the settings.
  CheckWithCore(wyrl::NeutralSettings(), shape.numPoints, 1);
  CheckLabels(kName, prhs[1], shape.numPoints);
  CheckTrainingLabels(kName, prhs[1], shape.numPoints);
  const wyrl::TreeShape model = CheckModel(kName, prhs[2], prhs[3], prhs[4], shape.dim);
  wyrl::Settings settings;
  settings.depth = model.depth;
  settings.lW = static_cast<float>(ScalarSetting(kName, prhs[5], 6, "lW"));
  settings.lTheta = static_cast<float>(ScalarSetting(kName, prhs[6], 7, "lTheta"));
  settings.lThetaPrime = static_cast<float>(ScalarSetting(kName, prhs[7], 8, "lThetaPrime"));
  settings.Sigma = static_cast<float>(ScalarSetting(kName, prhs[8], 9, "Sigma"));
  settings.MaxIter = IterationCount(kName, prhs[9], 10, "MaxIter");
  settings.NRun = 1;
  CheckWithCore(settings, shape.numPoints, shape.dim);

  // Checked: nothing below raises an error until the points are released.
  // The results in the plug-in's order, W, Theta, ThetaPrime, each filled
  // from its argument; CheckWithCore has seen the three fit 32-bit counts.
  mxArray* W = NewMatrix(shape.dim, model.Rows(wyrl::Matrix::W), mxSINGLE_CLASS);
  mxArray* Theta = NewMatrix(shape.dim, model.Rows(wyrl::Matrix::Theta), mxSINGLE_CLASS);
  mxArray* ThetaPrime = NewMatrix(shape.dim, model.Rows(wyrl::Matrix::ThetaPrime), mxSINGLE_CLASS);
  CopyValues(SingleData(W), SingleData(prhs[3]), static_cast<int>(model.Values(wyrl::Matrix::W)));
  CopyValues(SingleData(ThetaPrime), SingleData(prhs[4]),
             static_cast<int>(model.Values(wyrl::Matrix::ThetaPrime)));
  CopyValues(SingleData(Theta), SingleData(prhs[2]),
             static_cast<int>(model.Values(wyrl::Matrix::Theta)));

  bool outOfMemory = false;
  double elapsed = 0.0;
  try {
    const PointStore points(prhs[0], shape);
    const wyrl::DataSet<Point> data = points.View(SingleData(prhs[1]));
    wyrl::RandomStream stream(1);
    wyrl::PrepareKernels();
    const wyrl::ClockReading start = wyrl::ReadClock();
    wyrl::WYRLTrain(data, settings, SingleData(W), SingleData(ThetaPrime), SingleData(Theta),
                    stream, wyrl_mex::kPluginThreads);
    const wyrl::ClockReading end = wyrl::ReadClock();
    elapsed = wyrl::ElapsedMilliseconds(start, end);
  } catch (const std::bad_alloc&) {
    outOfMemory = true;
  }
  if (outOfMemory) {
    mxDestroyArray(W);
    mxDestroyArray(Theta);
    mxDestroyArray(ThetaPrime);
    Raise(kName, ErrorIdOf(wyrl::StatusKind::OutOfMemory),
          "Out of memory while training on %d points of %d values.",
          shape.numPoints, shape.dim);
  }

  Deliver(nlhs, plhs, 0, W);
  Deliver(nlhs, plhs, 1, Theta);
  Deliver(nlhs, plhs, 2, ThetaPrime);
  if (nlhs >= 4) {
    mxArray* time = NewMatrix(1, 1, mxDOUBLE_CLASS);
    *mxGetPr(time) = elapsed;
    plhs[3] = time;
  }
}
