#include "perftimer_u.h"

namespace {

// Whole milliseconds from From to To, truncated towards zero and kept inside 32 bits so that the
// range tests see huge spans as "above the maximum".
int64_t MillisecondsBetween(TTimerPoint From, TTimerPoint To) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(To - From).count();
}

bool InRange(int64_t Ms, int32_t Max) { return Ms >= 0 && Ms <= Max; }

}  // namespace

bool TDefaultPerformanceTime::TimedOut(int32_t Timeout, int32_t Max, bool AutoRestart) {
  int64_t Ms = MillisecondsBetween(Start, TTimerClock::now());
  if (!InRange(Ms, Max)) {
    if (!AutoRestart) return true;
    Restart();
    return false;
  }
  return Ms > Timeout;
}

int32_t TDefaultPerformanceTime::Elapsed(int32_t Max, bool AutoRestart) {
  int64_t Ms = MillisecondsBetween(Start, TTimerClock::now());
  if (InRange(Ms, Max)) return static_cast<int32_t>(Ms);
  if (!AutoRestart) return -1;
  Restart();
  return 0;
}

int32_t TDefaultPerformanceTime::ElapsedTo(int32_t Max, const TPerformanceTime& Reference) {
  int64_t Ms = MillisecondsBetween(Start, Reference.StartTime());
  if (InRange(Ms, Max)) return static_cast<int32_t>(Ms);
  Restart();
  return 0;
}

std::unique_ptr<TPerformanceTime> NewTimer() { return std::make_unique<TDefaultPerformanceTime>(); }
