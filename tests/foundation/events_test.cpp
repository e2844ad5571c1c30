/*
 * Pins down the event as a single token: repeated sets merge into one, a successful wait takes it,
 * and a reset discards it. Single-threaded cases poll with a zero timeout; the threaded ones check
 * that signals cross threads.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "events.h"

namespace {

using Clock = std::chrono::steady_clock;

TEST(TWindowsEvent, TwoSetsMakeOneToken) {
  TWindowsEvent E;
  E.SetEvent();
  E.SetEvent();
  EXPECT_EQ(E.WaitFor(0), ewSignaled);
  EXPECT_EQ(E.WaitFor(0), ewTimeout);
}

TEST(TWindowsEvent, ResetClearsAndResetOfUnsetIsHarmless) {
  TWindowsEvent E;
  E.ResetEvent();
  EXPECT_EQ(E.WaitFor(0), ewTimeout);
  E.SetEvent();
  E.ResetEvent();
  EXPECT_EQ(E.WaitFor(0), ewTimeout);
}

TEST(TWindowsEvent, WaitTimesOut) {
  TWindowsEvent E;
  const auto Start = Clock::now();
  EXPECT_EQ(E.WaitFor(50), ewTimeout);
  const auto Waited = Clock::now() - Start;
  // The lower bound sits under the requested 50 ms to tolerate timer granularity.
  EXPECT_GE(Waited, std::chrono::milliseconds(40));
  EXPECT_LT(Waited, std::chrono::seconds(5));
}

TEST(TWindowsEvent, SetFromAnotherThreadWakesAnEndlessWait) {
  TWindowsEvent E;
  std::thread Setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    E.SetEvent();
  });
  EXPECT_EQ(E.WaitFor(-1), ewSignaled);
  Setter.join();
  EXPECT_EQ(E.WaitFor(0), ewTimeout);  // the wait consumed the signal
}

// Each side sets only after the other has consumed the previous signal, so no two sets merge; the
// 5000 ms limit turns a lost signal into a failed count.
TEST(TWindowsEvent, ManySetsAndWaitsAcrossThreads) {
  TWindowsEvent Ping, Pong;
  constexpr int Rounds = 200;
  std::thread Echo([&] {
    for (int I = 0; I < Rounds; ++I)
      if (Ping.WaitFor(5000) == ewSignaled) Pong.SetEvent();
  });
  int Answered = 0;
  for (int I = 0; I < Rounds; ++I) {
    Ping.SetEvent();
    if (Pong.WaitFor(5000) == ewSignaled) ++Answered;
  }
  Echo.join();
  EXPECT_EQ(Answered, Rounds);
}

}  // namespace
