// Millisecond wall-clock timing: the performance counter on Windows, the
// time of day elsewhere.
#include "Utils.h"

namespace wyrl {

#ifdef _WIN32

// Two raw readings are subtracted first and scaled to milliseconds after, so a single reading
// means nothing without a second one.
ClockReading ReadClock() {
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  return now;
}

double ElapsedMilliseconds(ClockReading start, ClockReading end) {
  LARGE_INTEGER frequency;
  QueryPerformanceFrequency(&frequency);
  return static_cast<double>(end.QuadPart - start.QuadPart) /
         static_cast<double>(frequency.QuadPart) * 1000.0;
}

#else

ClockReading ReadClock() {
  struct timeval now;
  gettimeofday(&now, nullptr);
  return now;
}

double ElapsedMilliseconds(ClockReading start, ClockReading end) {
  double seconds = static_cast<double>(end.tv_sec - start.tv_sec);
  double micros = static_cast<double>(end.tv_usec - start.tv_usec);
  // Borrows a second when the microseconds run backwards: 1.9 s to 2.1 s gives 1 and -800000, then
  // 0 and 200000, so 200 ms.
  if (micros < 0) {
    seconds -= 1;
    micros += 1000000;
  }
  return micros / 1000 + seconds * 1000;
}

#endif

}  // namespace wyrl
