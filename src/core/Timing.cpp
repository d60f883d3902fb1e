// Millisecond wall-clock timing: the performance counter on Windows, the
// time of day elsewhere. The one source that includes the system's clock
// headers.
#include "Timing.h"

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <sys/time.h>
#endif

namespace wyrl {

#ifdef _WIN32

ClockReading ReadClock() {
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  ClockReading reading;
  reading.whole = now.QuadPart;
  return reading;
}

double ElapsedMilliseconds(ClockReading start, ClockReading end) {
  LARGE_INTEGER frequency;
  QueryPerformanceFrequency(&frequency);
  return static_cast<double>(end.whole - start.whole) /
         static_cast<double>(frequency.QuadPart) * 1000.0;
}

#else

ClockReading ReadClock() {
  struct timeval now;
  gettimeofday(&now, nullptr);
  ClockReading reading;
  reading.whole = now.tv_sec;
  reading.micros = now.tv_usec;
  return reading;
}

double ElapsedMilliseconds(ClockReading start, ClockReading end) {
  double seconds = static_cast<double>(end.whole - start.whole);
  double micros = static_cast<double>(end.micros - start.micros);
  if (micros < 0) {
    seconds -= 1;
    micros += 1000000;
  }
  return micros / 1000 + seconds * 1000;
}

#endif

}  // namespace wyrl
