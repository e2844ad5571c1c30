// Range rules of the millisecond timers and the 250 ms byte meter with its limit.
#include <gtest/gtest.h>

#include "bandwidth_u.h"
#include "perftimer_u.h"

using namespace std::chrono_literals;

namespace {

// A reference timer Ms milliseconds after Base's start.
TDefaultPerformanceTime After(const TPerformanceTime& Base, int Ms) {
  // A span is measured between two start times, so moving this one gives exact tick times without
  // sleeping.
  TDefaultPerformanceTime T;
  T.SetStartTime(Base.StartTime() + std::chrono::milliseconds(Ms));
  return T;
}

}  // namespace

TEST(PerformanceTime, ElapsedAboveTheMaximumCountsAsARestart) {
  TDefaultPerformanceTime T;
  T.SetStartTime(TTimerClock::now() - 1500ms);
  // Out of range without restart gives -1 and leaves the timer as it was; with restart the result
  // is 0 and counting begins again.
  EXPECT_EQ(T.Elapsed(1010, false), -1);
  EXPECT_GE(T.Elapsed(2000, false), 1500);  // left running
  EXPECT_EQ(T.Elapsed(1010, true), 0);
  EXPECT_LT(T.Elapsed(1010, false), 1000);  // restarted
}

TEST(PerformanceTime, TimedOutRules) {
  TDefaultPerformanceTime T;
  T.SetStartTime(TTimerClock::now() - 500ms);
  EXPECT_TRUE(T.TimedOut(400, 1000, false));
  EXPECT_FALSE(T.TimedOut(600, 1000, false));
  // 1500 is above the maximum of 1000. Without restart that counts as timed out; with restart the
  // timer starts afresh and nothing has run out.
  T.SetStartTime(TTimerClock::now() - 1500ms);
  EXPECT_TRUE(T.TimedOut(400, 1000, false));  // out of range without restart
  EXPECT_FALSE(T.TimedOut(400, 1000, true));  // restarted
  EXPECT_FALSE(T.TimedOut(400, 1000, false));
}

TEST(PerformanceTime, ElapsedToMeasuresAgainstAReferenceAndRestartsOutOfRange) {
  TDefaultPerformanceTime T;
  EXPECT_EQ(T.ElapsedTo(1000, After(T, 300)), 300);
  TTimerPoint Before = T.StartTime();
  // One millisecond above the maximum is already out of range, so the timer restarts and reports
  // 0.
  EXPECT_EQ(T.ElapsedTo(1000, After(T, 1001)), 0);
  EXPECT_NE(T.StartTime(), Before);
  // A reference that started before the timer (negative span) restarts it too.
  TDefaultPerformanceTime Late;
  Late.SetStartTime(TTimerClock::now() + 1s);
  EXPECT_EQ(Late.ElapsedTo(1000, T), 0);
  EXPECT_LE(Late.StartTime(), TTimerClock::now());
}

TEST(PerformanceTime, RunsOnTheMonotonicClock) {
  static_assert(TTimerClock::is_steady);
  // Created before T, so the two start times are independent and CopyStart has something to
  // change.
  TDefaultPerformanceTime Other;
  TDefaultPerformanceTime T;
  T.CopyStart(Other);
  EXPECT_EQ(T.StartTime(), Other.StartTime());
}

TEST(BandWidthCalc, NewMeterReportsNothing) {
  TBandWidthCalc M(true);
  float S = -1, Min = -1;
  M.GetRates(S, Min, nullptr);
  EXPECT_EQ(S, 0);
  EXPECT_EQ(Min, 0);
}

TEST(BandWidthCalc, RatesOverTicks) {
  TBandWidthCalc M(false);
  TDefaultPerformanceTime Start;
  Start.SetStartTime(TTimerClock::now());
  M.Tick(&Start);
  M.AddBytes(1000, &Start);
  float S = 0, Min = 0;
  auto At500 = After(Start, 500);
  M.GetRates(S, Min, &At500);
  EXPECT_FLOAT_EQ(S, 2000);  // 1000 over two of the four ticks
  auto At1000 = After(Start, 1000);
  // Now all four ticks of the second have passed, so the same 1000 bytes give a rate of 1000.
  M.GetRates(S, Min, &At1000);
  EXPECT_FLOAT_EQ(S, 1000);
  // The minute's average is scaled up to the ticks seen so far: 1000 / 60 over 240 ticks, with
  // only 4 of them elapsed, gives 1000 again.
  EXPECT_FLOAT_EQ(Min, 1000.0f / 60.0f * 240.0f / 4.0f);
}

TEST(BandWidthCalc, LimitHoldsBackAndBacklogCarries) {
  TBandWidthCalc M(false);
  M.SetLimit(1000);
  // A quarter of the limit for each 250 ms tick, plus one: 1000 / 4 + 1 = 251.
  EXPECT_EQ(M.GetAllowance(), 251);
  TDefaultPerformanceTime Start;
  Start.SetStartTime(TTimerClock::now());
  M.Tick(&Start);
  auto T10 = After(Start, 10);
  EXPECT_EQ(M.SendDelay(&T10), 0);
  // 600 bytes are 349 more than the tick allows, and that excess moves on to the next tick.
  M.AddBytes(600, &T10);
  int32_t Delay = M.SendDelay(&T10);
  EXPECT_GT(Delay, 0);
  EXPECT_LE(Delay, 250);
  auto T260 = After(Start, 260);
  EXPECT_GT(M.SendDelay(&T260), 0);  // 349 bytes of backlog
  EXPECT_EQ(M.GetBacklog(), 349);
  auto T510 = After(Start, 510);
  // The second tick took off another 251, leaving 98, which is below the allowance, so sending may
  // go on.
  EXPECT_EQ(M.SendDelay(&T510), 0);
}

TEST(BandWidthCalc, NegativeLimitMeansNoLimit) {
  TBandWidthCalc M(false);
  M.SetLimit(-5);
  EXPECT_EQ(M.GetLimit(), 0);
  // Far more than a real limit would let through, yet no delay follows.
  M.AddBytes(1000000, nullptr);
  EXPECT_EQ(M.SendDelay(nullptr), 0);
}

TEST(BandWidthCalc, CommandSlotNeedsTwoTicks) {
  TClientBandWidthCalc M;
  M.SetLimit(1000);
  EXPECT_TRUE(M.CommandSlotFree());
  TDefaultPerformanceTime Start;
  Start.SetStartTime(TTimerClock::now());
  M.Tick(&Start);
  // Uses the slot in the first tick. It is still taken in the next one, at 260 ms, and free again
  // in the one after, at 510 ms.
  M.AddCommandBytes(24, &Start);
  EXPECT_FALSE(M.CommandSlotFree());
  auto T260 = After(Start, 260);
  M.Tick(&T260);
  EXPECT_FALSE(M.CommandSlotFree());
  auto T510 = After(Start, 510);
  M.Tick(&T510);
  EXPECT_TRUE(M.CommandSlotFree());
}
