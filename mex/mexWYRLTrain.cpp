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
// Every call seeds the C library generator with 1, so the same arguments
// give the same matrices.
#include "MexGateway.h"

namespace {

const char kName[] = "mexWYRLTrain";
const char kArguments[] = "data, labels, Theta, W, ThetaPrime, lW, lTheta, lThetaPrime, Sigma, MaxIter";
const char kResults[] = "W, Theta, ThetaPrime, time";

}  // namespace

void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  using namespace wyrl_mex;

  if (nrhs >= 1) CheckStorageKind(kName, prhs[0]);
  CheckArgumentCount(kName, nrhs, 10, kArguments);
  CheckResultCount(kName, nlhs, 4, kResults);

  const DataShape shape = CheckData(kName, prhs[0]);
  if (shape.numPoints == 0)
    Raise(kName, "data", "Argument 1 (data) has no columns; training needs at least one point.");
  CheckLabels(kName, prhs[1], shape.numPoints);
  const ModelShape model = CheckModel(kName, prhs[2], prhs[3], prhs[4], shape.dim);
  const float lW = Regulariser(kName, prhs[5], 6, "lW");
  const float lTheta = Regulariser(kName, prhs[6], 7, "lTheta");
  const float lThetaPrime = Regulariser(kName, prhs[7], 8, "lThetaPrime");
  const float Sigma = static_cast<float>(ScalarSetting(kName, prhs[8], 9, "Sigma"));
  const int MaxIter = IterationCount(kName, prhs[9], 10, "MaxIter");
  // The routing sharpness schedule divides by MaxIter / 10.
  if (model.numLeaves > 1 && MaxIter >= 1 && MaxIter <= 9)
    Raise(kName, "setting",
          "Argument 10 (MaxIter) must be 0 or at least 10 when Theta has columns (a tree of more "
          "than one leaf), not %d.",
          MaxIter);

  // Checked: nothing below raises an error until the data set is released.
  std::srand(1);

  const float* labels = SingleData(prhs[1]);
  mxArray* W = NewMatrix(shape.dim, model.numNodes, mxSINGLE_CLASS);
  mxArray* Theta = NewMatrix(shape.dim, model.numLeaves - 1, mxSINGLE_CLASS);
  mxArray* ThetaPrime = NewMatrix(shape.dim, model.numNodes, mxSINGLE_CLASS);
  CopyValues(SingleData(W), SingleData(prhs[3]), model.nodeSize);
  CopyValues(SingleData(ThetaPrime), SingleData(prhs[4]), model.nodeSize);
  CopyValues(SingleData(Theta), SingleData(prhs[2]), model.routingSize);

  bool outOfMemory = false;
  double elapsed = 0.0;
  try {
    const DataSet data(prhs[0], shape);
    const ClockReading start = ReadClock();
    WYRLTrain(data.points(), labels, SingleData(W), SingleData(Theta), SingleData(ThetaPrime),
              model.numLeaves, lW, lTheta, lThetaPrime, Sigma, MaxIter, shape.numPoints, shape.dim);
    const ClockReading end = ReadClock();
    elapsed = ElapsedMilliseconds(start, end);
  } catch (const std::bad_alloc&) {
    outOfMemory = true;
  }
  if (outOfMemory) {
    mxDestroyArray(W);
    mxDestroyArray(Theta);
    mxDestroyArray(ThetaPrime);
    Raise(kName, "outOfMemory", "Out of memory while training on %d points of %d values.",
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
