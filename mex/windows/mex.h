// Declarations of the MATLAB array (libmx) and MEX (libmex) calls that the
// plug-ins make, for building the Windows 64-bit plug-ins without a MATLAB
// installation. Only these calls are declared; their import libraries are
// made from libmx.def and libmex.def by scripts/build-windows.sh.
//
// The plug-ins use MATLAB's 64-bit index interface: sizes and sparse
// indices are 64-bit unsigned values, and the calls whose arguments or
// results changed width carry the _730 suffix.
#ifndef WYRL_WINDOWS_MEX_H
#define WYRL_WINDOWS_MEX_H

#include <cstddef>

extern "C" {

typedef struct mxArray_tag mxArray;
typedef size_t mwSize;
typedef size_t mwIndex;

typedef enum {
  mxDOUBLE_CLASS = 6,
  mxSINGLE_CLASS = 7,
  mxINT32_CLASS = 12
} mxClassID;

typedef enum { mxREAL = 0, mxCOMPLEX = 1 } mxComplexity;

// Entry point that MATLAB calls; the only symbol a plug-in exports.
__declspec(dllexport) void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]);

// libmx: access to an array.
double* mxGetPr(const mxArray* array);
size_t mxGetM(const mxArray* array);
size_t mxGetN(const mxArray* array);
double mxGetScalar(const mxArray* array);
mwIndex* mxGetIr_730(const mxArray* array);
mwIndex* mxGetJc_730(const mxArray* array);

// libmx: kind tests.
bool mxIsComplex(const mxArray* array);
mwSize mxGetNumberOfDimensions_730(const mxArray* array);
bool mxIsSparse(const mxArray* array);
bool mxIsSingle(const mxArray* array);
bool mxIsDouble(const mxArray* array);
bool mxIsNumeric(const mxArray* array);
bool mxIsLogical(const mxArray* array);

// libmx: creating and releasing arrays.
mxArray* mxCreateNumericMatrix_730(mwSize m, mwSize n, mxClassID classid, mxComplexity flag);
void mxDestroyArray(mxArray* array);

// libmex: raising an error (neither returns) and a warning.
void mexErrMsgTxt(const char* message);
void mexErrMsgIdAndTxt(const char* identifier, const char* format, ...);
void mexWarnMsgIdAndTxt(const char* identifier, const char* format, ...);

// libmex: keeping the plug-in loaded until the host ends (clear mex then
// leaves it in place).
void mexLock(void);
bool mexIsLocked(void);

}  // extern "C"

#endif  // WYRL_WINDOWS_MEX_H
