// The thread policy's constants, each with its reason: what a thread must
// get to pay, how the solver's and the evaluator's teams are measured and
// changed, and the pieces that the readers and writers hand to threads.
// Only the policy's module (Threads.h, Threads.cpp) and the routines whose
// teams it plans read them; none is defined anywhere else.
#ifndef WYRL_TEAM_CONSTANTS_H
#define WYRL_TEAM_CONSTANTS_H

#include <cstddef>
#include <cstdint>

namespace wyrl {

// How a piece of work is cut for TeamChoice: a stretch lasts about
// stretchSeconds, the time between two looks at the clock and two chances
// to change the team; a trial of another size becomes the home after its
// first stretch (which carries the change of team) and trialStretches more.
struct StretchPlan {
  double stretchSeconds;
  int trialStretches;
};

namespace team {

// --- The training's team (the solver).

// Cost of one batch point, in units of about one multiply-add: every
// parameter row takes a dot product, an update and some per-node work (the
// gates and the path weights, mostly tanhf).
constexpr double kRowOverhead = 24;
// Work per thread and iteration (about 40 microseconds) below which another
// thread costs more in an iteration's synchronisation (the rows passing
// between threads, the barrier) than it saves.
constexpr double kTrainingWorkPerThread = 60000;
// Stretches of iterations on one team of 2 ms: long enough that starting a
// team costs little beside it, short enough that a team which other
// processes keep waiting is left within milliseconds. A trial runs 20 ms, a
// few of the system's scheduling periods, so that a team is not taken for
// faster because its threads happened to run for one stretch.
constexpr StretchPlan kTrainingStretches{0.002, 10};
// How often the caller's thread asks the system how many processors are
// idle: rarely enough that the question costs nothing.
constexpr double kCountSeconds = 0.02;
// How long a thread of the training's team spins at a barrier, or for its
// next stretch, before it sleeps: about a whole iteration's work on one
// thread (80 microseconds at 200,000 points of 20 values, D 3), many of the
// team's synchronisations (about 5 microseconds apart on 15 threads), yet
// far less than the milliseconds that a thread the system has taken off its
// processor may stay away while the others wait. Measured: 5 microseconds
// made the team slower than the runtime's barrier (each wait a wake-up);
// 50 to 2000 did not differ beyond the noise of a shared machine.
constexpr double kSpinSeconds = 0.0001;

// --- TeamChoice, the measured choice of a team for each stretch.

// The home's pace is averaged over about this long, a few of the system's
// scheduling periods, so that it says how fast the home goes on this
// machine as it now is, not how lucky its last stretch was.
constexpr double kMemorySeconds = 0.05;
// A team's stretch this many times slower than its pace shows a change of
// the machine rather than a delay.
constexpr double kChange = 4;
// A trial ends once it has lost this much against the home's pace (or less,
// if the trials before have taken most of their share of the work), and
// becomes the home once it has run its full length this much faster.
constexpr double kTrialLoss = 0.002;
constexpr double kGain = 0.05;
// A trial whose pace is this many times the home's is over. One thread,
// the measure of every team, is not ended by its loss but by this: where
// other work takes the cores and a home of two or three threads goes only
// a third faster than one, a trial of one thread ends after a few
// milliseconds rather than its full 20, which it would otherwise run each
// time the home changes (measured beside four other trainings: the
// default 5 to 8% faster, no change on an idle machine).
constexpr double kClearlySlower = 1.25;
// A pace rests on at least this many stretches.
constexpr int kPaceStretches = 2;
// After a lost trial the home's stretches are the trial's for this long.
constexpr double kSettleSeconds = 0.02;
// The loss that a size's first trial is assumed to risk at least: its
// threads may have to be created and to find a processor.
constexpr double kFirstTrialLoss = 0.003;
// Where the home's own thread has lately been kept from running, a trial of
// a larger team is assumed to lose this many times as long: it waits for its
// new threads to find a processor and, at its end, for all of them again.
constexpr double kDelayRisk = 2;
// A home this much faster than when the last trial ended may have cores
// freed around it: every size may be tried again soon.
constexpr double kFreer = 0.7;
// A size's next trial waits at least its last trial's loss over this share,
// and, doubling from one stretch with each lost trial, up to this long.
constexpr double kSpacingShare = 0.02;
constexpr double kLongestWait = 0.25;
// No size is tried while the trials have lost more than this share of the
// expected time of the whole work, nor when its trial would risk more than
// this share of the time the work would take on one thread.
constexpr double kTrialShare = 0.1;

// --- The scoring's team (the evaluator, and a host that scores in chunks).

// Cost of one dot product beyond its multiply-adds, and of one gate, in units
// of about one multiply-add.
constexpr double kDotOverhead = 8;
constexpr double kGateCost = 20;
// Work per thread below which another thread does not pay.
constexpr double kScoringWorkPerThread = 100000;
// Groups of points between two looks at the clock while the caller's
// thread times the first of them alone: a few microseconds of work.
constexpr int kClockGroups = 16;

// --- Independent work on one team chosen once (ShareIndependentWork).

// The caller's thread alone does the first units of independent work for
// this long, timed, before the rest is given to a team; a team's thread
// takes ranges of about this much work at a time.
constexpr double kAloneSeconds = 0.0002;
constexpr double kClaimSeconds = 0.00002;
// Independent work shorter than this on one thread stays there: where the
// processors are virtual, a thread woken on one that was idle can take
// several milliseconds to run, and the team's start or end waits for it.
constexpr double kTeamWorthSeconds = 0.005;
// Where the system gives no count of free processors, independent work this
// long takes the whole team: its region waits at most about one of the
// system's scheduling periods for a thread that another process holds back,
// a small share of the work. (Where it gives one, the count decides: the
// first units' time, which a moment without the processor can make many
// times too long, is no measure of how busy the machine is.)
constexpr double kLongWorkSeconds = 0.04;
// Work shared without timing (a fixed team, or a fixed schedule of teams)
// goes in about this many ranges per thread, handed out as the threads come
// for them: a thread that the system holds back delays the team by one
// range at most. A host's chunks of rows are cut alike.
constexpr int kRangesPerThread = 8;

// --- Pieces of files read and written on the cores.

// Bytes of a piece that a reader parses, the work of one thread at a time:
// small enough that the threads share a block evenly when some of them are
// slowed by other work on the machine, large enough that handing out
// pieces costs nothing.
constexpr size_t kReadPieceBytes = size_t(256) << 10;
// Lines of an output file that a thread formats at a time.
constexpr int64_t kLinesPerPiece = 4096;
// Values of a model file that a thread formats at a time.
constexpr int64_t kValuesPerPiece = 16384;

// --- A host's arrays converted into points (the Python package).

// Values below which one thread converts faster than a team is started.
constexpr int64_t kConvertedValuesPerThread = int64_t(1) << 16;

}  // namespace team

}  // namespace wyrl

#endif  // WYRL_TEAM_CONSTANTS_H
