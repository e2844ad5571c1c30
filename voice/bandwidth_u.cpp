/*
 * Meters traffic in fixed ticks and tells a sender how long to hold back under a byte limit. Bytes
 * gather in Current; when time has passed, Tick closes the due ticks, and CloseTick moves Current
 * into two rings with running sums and into the backlog. GetRates reads the sums, SendDelay the
 * backlog.
 */
#include "bandwidth_u.h"

#include <algorithm>
#include <cmath>

namespace {

// More than two hours without a tick (or a timer restarted after its reference) counts as no time.
constexpr int32_t MaxTickSpanMs = 7200000;

// A quarter of the limit plus one, because SendDelay compares with less-than: a limit of 1000
// gives 251, so sending is held once 251 bytes are pending.
int32_t AllowanceFor(int32_t Limit) { return static_cast<int32_t>(std::nearbyint(Limit * 0.25)) + 1; }

// Locks only when the meter owns a lock.
class TOptionalLock {
 public:
  explicit TOptionalLock(std::mutex* M) : FM(M) {
    if (FM) FM->lock();
  }
  ~TOptionalLock() {
    if (FM) FM->unlock();
  }
  TOptionalLock(const TOptionalLock&) = delete;
  TOptionalLock& operator=(const TOptionalLock&) = delete;

 private:
  std::mutex* FM;
};

}  // namespace

TBandWidthCalc::TBandWidthCalc(bool OwnLock) : Allowance(AllowanceFor(0)) {
  if (OwnLock) Lock = std::make_unique<std::mutex>();
}

void TBandWidthCalc::CloseTick() {
  SecondSum -= SecondRing[SecondIndex];
  SecondRing[SecondIndex] = Current;
  SecondSum += Current;
  if (++SecondIndex == static_cast<int>(SecondRing.size())) {
    SecondIndex = 0;
    SecondFull = true;
  }
  MinuteSum -= MinuteRing[MinuteIndex];
  MinuteRing[MinuteIndex] = Current;
  MinuteSum += Current;
  if (++MinuteIndex == static_cast<int>(MinuteRing.size())) {
    MinuteIndex = 0;
    MinuteFull = true;
  }
  Backlog += Current;
  Current = 0;
  // Unused allowance is not saved up, as the backlog stops at 0. With an allowance of 251, a
  // 600-byte tick leaves 349, then 98, then 0 if nothing more is sent.
  Backlog = Limit == 0 ? 0 : Backlog - std::min<int64_t>(Backlog, Allowance);
  if (TicksSinceCommand < INT32_MAX) ++TicksSinceCommand;
}

int32_t TBandWidthCalc::Tick(const TPerformanceTime* Reference) {
  int32_t Span = Reference ? Timer.ElapsedTo(MaxTickSpanMs, *Reference) : Timer.Elapsed(MaxTickSpanMs, true);
  int64_t Ms = static_cast<int64_t>(LeftoverMs) + Span;
  int64_t Ticks = Ms / TickMs;
  int32_t Rest = static_cast<int32_t>(Ms % TickMs);
  for (int64_t I = 0; I < Ticks; ++I) CloseTick();
  if (Ticks > 0) {
    if (Reference)
      Timer.CopyStart(*Reference);
    else
      Timer.Restart();
    // The remainder is stored only when the timer start moves. Otherwise the next span covers the
    // same time again and would count it twice.
    LeftoverMs = Rest;
  }
  return TickMs - Rest;
}

void TBandWidthCalc::AddBytes(int64_t Bytes, const TPerformanceTime* Reference) {
  TOptionalLock Guard(Lock.get());
  // Elapsed ticks are closed first, so the new bytes land in the tick now open.
  Tick(Reference);
  Current += Bytes;
}

void TBandWidthCalc::AddCommandBytes(int64_t Bytes, const TPerformanceTime* Reference) {
  TicksSinceCommand = 0;
  AddBytes(Bytes, Reference);
}

int32_t TBandWidthCalc::SendDelay(const TPerformanceTime* Reference) {
  int32_t ToNextTick = Tick(Reference);
  if (Limit == 0 || Current + Backlog < Allowance) return 0;
  // One wait may not be enough: a backlog still at or above the allowance after the next tick
  // gives another delay.
  return ToNextTick;
}

void TBandWidthCalc::SetLimit(int32_t NewLimit) {
  TOptionalLock Guard(Lock.get());
  Limit = std::max(NewLimit, 0);
  Allowance = AllowanceFor(Limit);
}

void TBandWidthCalc::GetRates(float& PerSecond, float& PerMinute, const TPerformanceTime* Reference) {
  TOptionalLock Guard(Lock.get());
  Tick(Reference);
  if (SecondFull)
    PerSecond = static_cast<float>(SecondSum);
  else
    PerSecond = SecondIndex == 0 ? 0.0f : static_cast<float>(SecondSum) * 4.0f / static_cast<float>(SecondIndex);
  // Until a ring has filled once, its sum is scaled up from the ticks closed so far: 1000 bytes in
  // 2 ticks give 2000 per second above.
  if (MinuteFull)
    PerMinute = static_cast<float>(MinuteSum) / 60.0f;
  else
    PerMinute = MinuteIndex == 0 ? 0.0f
                                 : static_cast<float>(MinuteSum) / 60.0f * 240.0f / static_cast<float>(MinuteIndex);
}
