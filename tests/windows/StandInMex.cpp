// A stand-in for MATLAB's libmex.dll: raising an error out of a plug-in's
// call, a warning, and a plug-in's lock, under the call names of
// mex/windows/libmex.def, plus the call itself for the test host.
//
// An error leaves the call as a C++ exception thrown here and caught here,
// around the call: it unwinds through the plug-in's frames (MinGW's
// table-based unwinding works across modules), and the host sees the
// identifier and the message.
#define WYRL_BUILDING_STANDIN_MEX
#include "StandIn.h"

#include <cstdarg>
#include <cstdio>
#include <set>
#include <string>

namespace {

struct RaisedError {
  std::string identifier;
  std::string message;
};

MexFunction current = nullptr;  // the plug-in being called
std::set<MexFunction> locked;
long warnings = 0;
RaisedError lastWarning;

void CopyOut(const std::string& text, char* buffer, size_t size) {
  if (size == 0) return;
  std::snprintf(buffer, size, "%s", text.c_str());
}

std::string Formatted(const char* format, va_list args) {
  char text[4096];
  std::vsnprintf(text, sizeof text, format, args);
  return text;
}

}  // namespace

extern "C" {

int standInCall(MexFunction function, int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[],
                char* identifier, size_t identifierSize, char* message, size_t messageSize) {
  CopyOut("", identifier, identifierSize);
  CopyOut("", message, messageSize);
  MexFunction outer = current;
  current = function;
  try {
    function(nlhs, plhs, nrhs, prhs);
  } catch (const RaisedError& error) {
    current = outer;
    CopyOut(error.identifier, identifier, identifierSize);
    CopyOut(error.message, message, messageSize);
    return 1;
  }
  current = outer;
  return 0;
}

int standInLocked(MexFunction function) { return locked.count(function) ? 1 : 0; }

void mexErrMsgTxt(const char* message) { throw RaisedError{"", message}; }

void mexErrMsgIdAndTxt(const char* identifier, const char* format, ...) {
  va_list args;
  va_start(args, format);
  RaisedError error{identifier, Formatted(format, args)};
  va_end(args);
  throw error;
}

void mexWarnMsgIdAndTxt(const char* identifier, const char* format, ...) {
  va_list args;
  va_start(args, format);
  lastWarning = RaisedError{identifier, Formatted(format, args)};
  va_end(args);
  ++warnings;
}

long standInWarnings(char* identifier, size_t identifierSize, char* message, size_t messageSize) {
  CopyOut(lastWarning.identifier, identifier, identifierSize);
  CopyOut(lastWarning.message, message, messageSize);
  return warnings;
}

void mexLock(void) {
  if (current) locked.insert(current);
}

bool mexIsLocked(void) { return current && locked.count(current) > 0; }

}  // extern "C"
