// Byte meter over 250 ms ticks: one-second and one-minute rates and an optional byte-rate limit
// that tells the send path whether it may send now.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>

#include "perftimer_u.h"

class TBandWidthCalc {
 public:
  static constexpr int32_t TickMs = 250;

  // OwnLock: the meter is fed and read by several threads (the packet buffer's two totals).
  explicit TBandWidthCalc(bool OwnLock);
  virtual ~TBandWidthCalc() = default;
  TBandWidthCalc(const TBandWidthCalc&) = delete;
  TBandWidthCalc& operator=(const TBandWidthCalc&) = delete;

  // Closes the ticks that have passed; returns the milliseconds until the next tick (1 to 250).
  // Reference nullptr reads the clock. No lock.
  int32_t Tick(const TPerformanceTime* Reference);
  void AddBytes(int64_t Bytes, const TPerformanceTime* Reference);
  // A command datagram: also resets the ticks since the last command.
  void AddCommandBytes(int64_t Bytes, const TPerformanceTime* Reference);
  // Commands wait two ticks after the previous command while voice is waiting.
  bool CommandSlotFree() const { return Limit == 0 || TicksSinceCommand >= 2; }
  // 0 when a datagram may go now, else the milliseconds to the next tick. No lock.
  int32_t SendDelay(const TPerformanceTime* Reference);
  // Bytes per second; a negative value means no limit (0).
  void SetLimit(int32_t NewLimit);
  // Bytes per second over the last second and averaged over the last minute.
  void GetRates(float& PerSecond, float& PerMinute, const TPerformanceTime* Reference);

  int32_t GetLimit() const { return Limit; }
  int32_t GetAllowance() const { return Allowance; }
  int64_t GetBacklog() const { return Backlog; }

 protected:
  int32_t TicksSinceCommand = 0;

 private:
  void CloseTick();

  int32_t Limit = 0;
  int32_t Allowance = 1;
  TDefaultPerformanceTime Timer;
  int32_t LeftoverMs = 0;
  int64_t Current = 0;
  int64_t Backlog = 0;
  std::array<int64_t, 4> SecondRing{};
  int SecondIndex = 0;
  bool SecondFull = false;
  int64_t SecondSum = 0;
  std::array<int64_t, 240> MinuteRing{};
  int MinuteIndex = 0;
  bool MinuteFull = false;
  int64_t MinuteSum = 0;
  std::unique_ptr<std::mutex> Lock;
};

// The meter of one connection: no lock (used under the packet buffer's lock), and the first
// command of a connection is not held back.
class TClientBandWidthCalc : public TBandWidthCalc {
 public:
  TClientBandWidthCalc() : TBandWidthCalc(false) { TicksSinceCommand = 2; }
};
