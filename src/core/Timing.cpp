// Millisecond wall-clock timing: the performance counter on Windows (read
// through Platform.h), the time of day elsewhere. The one source that reads
// the clock.
#include "Timing.h"

#ifdef _WIN32
#include "Platform.h"
#else
#include <sys/time.h>
#endif

namespace wyrl {

#ifdef _WIN32

ClockReading ReadClock() {
  ClockReading reading;
  reading.whole = PerformanceCounter();
  return reading;
}

double ElapsedMilliseconds(ClockReading start, ClockReading end) {
  return static_cast<double>(end.whole - start.whole) /
         static_cast<double>(PerformanceFrequency()) * 1000.0;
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
