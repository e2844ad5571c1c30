// Millisecond timers of the reliable-datagram layer.
//
// They run on the monotonic clock, so a step of the time of day (or midnight) neither times out
// every client nor fires resends. The range rules still hold: an elapsed time below 0 (a timer
// restarted after the reference it is measured against) or above the caller's maximum counts as a
// restart.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

using TTimerClock = std::chrono::steady_clock;
using TTimerPoint = TTimerClock::time_point;

class TPerformanceTime {
 public:
  virtual ~TPerformanceTime() = default;

  // Elapsed time as in Elapsed; outside 0..Max: false after a restart with AutoRestart, else true.
  // Inside the range: whether the elapsed time exceeds Timeout.
  virtual bool TimedOut(int32_t Timeout, int32_t Max, bool AutoRestart) = 0;
  // Milliseconds since the start; outside 0..Max: 0 after a restart with AutoRestart, else -1.
  virtual int32_t Elapsed(int32_t Max, bool AutoRestart) = 0;
  // Milliseconds from this timer's start to Reference's start; outside 0..Max the timer restarts and
  // the result is 0. A step reads the clock once (its reference) and measures every timer against it.
  virtual int32_t ElapsedTo(int32_t Max, const TPerformanceTime& Reference) = 0;
  virtual void CopyStart(const TPerformanceTime& Other) = 0;
  virtual void Restart() = 0;

  virtual TTimerPoint StartTime() const = 0;
};

class TDefaultPerformanceTime final : public TPerformanceTime {
 public:
  TDefaultPerformanceTime() { Restart(); }

  bool TimedOut(int32_t Timeout, int32_t Max, bool AutoRestart) override;
  int32_t Elapsed(int32_t Max, bool AutoRestart) override;
  int32_t ElapsedTo(int32_t Max, const TPerformanceTime& Reference) override;
  void CopyStart(const TPerformanceTime& Other) override { Start = Other.StartTime(); }
  void Restart() override { Start = TTimerClock::now(); }

  TTimerPoint StartTime() const override { return Start; }
  // Places the start at a given point (tests; timers shifted into the past).
  void SetStartTime(TTimerPoint Point) { Start = Point; }

 private:
  TTimerPoint Start;
};

// A started timer.
std::unique_ptr<TPerformanceTime> NewTimer();
