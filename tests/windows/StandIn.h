// The test host's side of the stand-in libmx.dll and libmex.dll: what the
// host needs of them beyond the calls that the plug-ins make (those are
// declared in mex/windows/mex.h, from which the stand-ins implement them).
//
// The stand-ins are this project's own, written from what the gateways
// expect of a host: arrays of MATLAB's classes and storage kinds with the
// MATLAB call names, an error that leaves the call for good, a warning that
// the call goes on after, and a lock.
#ifndef WYRL_STANDIN_H
#define WYRL_STANDIN_H

#include <cstddef>

#include "mex.h"

#if defined(WYRL_BUILDING_STANDIN_MX)
#define WYRL_MX_API __declspec(dllexport)
#else
#define WYRL_MX_API __declspec(dllimport)
#endif
#if defined(WYRL_BUILDING_STANDIN_MEX)
#define WYRL_MEX_API __declspec(dllexport)
#else
#define WYRL_MEX_API __declspec(dllimport)
#endif

extern "C" {

// MATLAB's class numbers beyond those that mex.h names.
enum {
  kLogicalClass = 3,
  kCharClass = 4,
};

// libmx: a full array of the class, zero-filled, with ndims dimensions
// (at least two) and an imaginary part when complex.
WYRL_MX_API mxArray* standInArray(int classId, size_t ndims, const size_t* dims, int complex);
// libmx: a sparse double m x n matrix with room for nzmax entries, all of
// its column starts 0; the caller fills mxGetJc_730, mxGetIr_730, mxGetPr.
WYRL_MX_API mxArray* standInSparse(size_t m, size_t n, size_t nzmax, int complex);
WYRL_MX_API int standInClass(const mxArray* array);
// libmx: the arrays made and not yet destroyed, by anyone.
WYRL_MX_API long standInLiveArrays(void);

typedef void (*MexFunction)(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]);

// libmex: calls a plug-in's mexFunction as MATLAB would. Returns 0 when it
// returned, 1 when it raised an error, whose identifier and message are
// copied into the buffers.
WYRL_MEX_API int standInCall(MexFunction function, int nlhs, mxArray* plhs[], int nrhs,
                             const mxArray* prhs[], char* identifier, size_t identifierSize,
                             char* message, size_t messageSize);
// libmex: the number of warnings raised so far, and the identifier and
// message of the last one copied into the buffers.
WYRL_MEX_API long standInWarnings(char* identifier, size_t identifierSize, char* message,
                                  size_t messageSize);
// libmex: whether the plug-in of that entry point has locked itself.
WYRL_MEX_API int standInLocked(MexFunction function);

}  // extern "C"

#endif  // WYRL_STANDIN_H
