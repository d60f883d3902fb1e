// The MEX and MX calls of the two plug-ins, under one set of names whatever
// the host. The gateways use the 64-bit index names (mxGetIr_730,
// mxGetJc_730, mxCreateNumericMatrix_730, mxGetNumberOfDimensions_730):
// MATLAB's own headers declare them when the plug-ins are built with
// -largeArrayDims, and the Windows import layer in windows/mex.h declares them
// too. GNU Octave has 64-bit indices throughout and knows these calls only by
// their plain names, so they are mapped here.
#ifndef WYRL_MEX_COMPAT_H
#define WYRL_MEX_COMPAT_H

#include "mex.h"

#if defined(HAVE_OCTAVE)
#ifndef mxGetIr_730
#define mxGetIr_730 mxGetIr
#endif
#ifndef mxGetJc_730
#define mxGetJc_730 mxGetJc
#endif
#ifndef mxCreateNumericMatrix_730
#define mxCreateNumericMatrix_730 mxCreateNumericMatrix
#endif
#ifndef mxGetNumberOfDimensions_730
#define mxGetNumberOfDimensions_730 mxGetNumberOfDimensions
#endif
#endif

#endif  // WYRL_MEX_COMPAT_H
