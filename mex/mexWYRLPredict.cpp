// mexWYRLPredict: scores MATLAB data with a trained tree classifier.
//
//   [correct, time, scores] = mexWYRLPredict(data, labels, Theta, W, ThetaPrime, Sigma)
//
// data is dim x numPoints, one column per point: a full single matrix in the
// dense build, a sparse double matrix in the sparse build (SPARSE = 1).
// labels holds numPoints single values. Theta, W and ThetaPrime are the
// single matrices that mexWYRLTrain returns (its results 2, 1 and 3); Sigma
// is the first element of a real numeric array. The results are the number
// of points whose score has the sign of their label (int32), the prediction
// time in milliseconds and the numPoints x 1 single scores.
//
// The model arrays and the labels are read where the caller holds them; the
// scores are written straight into the result.
#include "MexGateway.h"
#include "Scoring.h"
#include "Timing.h"

namespace {

const char kName[] = "mexWYRLPredict";
const char kArguments[] = "data, labels, Theta, W, ThetaPrime, Sigma";
const char kResults[] = "correct, time, scores";

}  // namespace

void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  using namespace wyrl_mex;

  KeepLoaded();
  if (nrhs >= 1) CheckStorageKind(kName, prhs[0]);
  CheckArgumentCount(kName, nrhs, 6, kArguments);
  CheckResultCount(kName, nlhs, 3, kResults);

  const DataShape shape = CheckData(kName, prhs[0]);
  CheckLabels(kName, prhs[1], shape.numPoints);
  const wyrl::TreeShape model = CheckModel(kName, prhs[2], prhs[3], prhs[4], shape.dim);
  const float Sigma = static_cast<float>(ScalarSetting(kName, prhs[5], 6, "Sigma"));
  WarnOfUnlabelledPoints(kName, prhs[1], shape.numPoints);

  // Checked: nothing below raises an error until the points are released.
  mxArray* scores = NewMatrix(shape.numPoints, 1, mxSINGLE_CLASS);

  bool outOfMemory = false;
  int correct = 0;
  double elapsed = 0.0;
  try {
    const PointStore points(prhs[0], shape);
    const wyrl::DataSet<Point> data = points.View(SingleData(prhs[1]));
    const wyrl::TreeView tree{model.numLeaves, shape.dim, Sigma,
                              SingleData(prhs[3]),   // W
                              SingleData(prhs[4]),   // ThetaPrime
                              SingleData(prhs[2])};  // Theta
    wyrl::PrepareKernels();
    const wyrl::ClockReading start = wyrl::ReadClock();
    correct = wyrl::WYRLEvaluate(tree, data, SingleData(scores), wyrl_mex::kPluginThreads);
    const wyrl::ClockReading end = wyrl::ReadClock();
    elapsed = wyrl::ElapsedMilliseconds(start, end);
  } catch (const std::bad_alloc&) {
    outOfMemory = true;
  }
  if (outOfMemory) {
    mxDestroyArray(scores);
    Raise(kName, ErrorIdOf(wyrl::StatusKind::OutOfMemory),
          "Out of memory while reading %d points of %d values.",
          shape.numPoints, shape.dim);
  }

  mxArray* count = NewMatrix(1, 1, mxINT32_CLASS);
  *reinterpret_cast<int32_t*>(mxGetPr(count)) = correct;
  Deliver(nlhs, plhs, 0, count);
  if (nlhs >= 2) {
    mxArray* time = NewMatrix(1, 1, mxDOUBLE_CLASS);
    *mxGetPr(time) = elapsed;
    plhs[1] = time;
  }
  Deliver(nlhs, plhs, 2, scores);
}
