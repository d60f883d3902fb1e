// Millisecond wall-clock timing around a call: read the clock right before
// and right after it. A reading holds the platform clock's own integers, so
// that this header, and every source that times something, needs no system
// header: Timing.cpp alone reads the clock. A caller that times a training
// or a scoring prepares the kernels first (PrepareKernels).
#ifndef WYRL_TIMING_H
#define WYRL_TIMING_H

#include <cstdint>

namespace wyrl {

// On Windows the performance counter's ticks (micros unused); elsewhere the
// time of day's seconds and the microseconds past them.
struct ClockReading {
  int64_t whole = 0;
  int64_t micros = 0;
};

ClockReading ReadClock();

// The milliseconds from start to end: ticks over the counter's frequency on
// Windows; elsewhere the microseconds, borrowed from the seconds when end's
// are fewer, over 1000 plus the seconds times 1000.
double ElapsedMilliseconds(ClockReading start, ClockReading end);

// The kernels are chosen on their first use in a process, after a check of
// a few milliseconds; a caller that times a training or a scoring calls this
// before reading the clock, so that the reported time leaves the check out.
void PrepareKernels();

}  // namespace wyrl

#endif  // WYRL_TIMING_H
