// The listener's login helpers that run without a server: the worker that verifies account
// passwords off the listener thread, and the table that recognises a client's repeated login request.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "accountcheck_u.h"
#include "clientobject_u.h"
#include "loginrepeats_u.h"

namespace {

using namespace std::chrono_literals;

// A 180-byte login request from IP:Port whose nickname field holds Nick.
std::unique_ptr<TPacket> Request(const std::string& IP, uint16_t Port, const std::string& Nick = "nick") {
  auto P = NewControlPacket(3, 0, 0, 160);
  P->SetU8(150, static_cast<uint8_t>(Nick.size()));
  for (size_t I = 0; I < Nick.size(); ++I) P->SetU8(151 + I, static_cast<uint8_t>(Nick[I]));
  SetPeer(*P, IP, Port, "127.0.0.1");
  return P;
}

// Hands Request to Checks as the listener does: with the fields of an account login of Name and
// the request's digest.
TAccountCheckSubmit Submit(TAccountVerifier& Checks, std::unique_ptr<TPacket> Request, const std::string& Name) {
  TLoginFields Fields;
  Fields.LoginName = Name;
  Fields.LoginPassword = "pw";
  const TLoginRequestDigest Digest = DigestLoginRequest(*Request);
  return Checks.Submit(std::move(Request), std::move(Fields), Digest);
}

// A verify routine the test releases: each call waits until Open, then accepts the name "good".
class TGate {
public:
  TClientRecord* Verify(const std::string& Name) {
    std::unique_lock<std::mutex> Guard(FLock);
    ++FStarted;
    FChanged.notify_all();
    FChanged.wait(Guard, [&] { return FOpen; });
    if (Name != "good") return nullptr;
    TClientRecord* Account = NewClient();
    Account->DBId = 7;
    return Account;
  }
  void Open() {
    const std::lock_guard<std::mutex> Guard(FLock);
    FOpen = true;
    FChanged.notify_all();
  }
  int Started() {
    const std::lock_guard<std::mutex> Guard(FLock);
    return FStarted;
  }
  bool WaitStarted(int N) {
    std::unique_lock<std::mutex> Guard(FLock);
    return FChanged.wait_for(Guard, 5s, [&] { return FStarted >= N; });
  }
  void Done() {
    const std::lock_guard<std::mutex> Guard(FLock);
    ++FDone;
    FChanged.notify_all();
  }
  bool WaitDone(int N) {
    std::unique_lock<std::mutex> Guard(FLock);
    return FChanged.wait_for(Guard, 5s, [&] { return FDone >= N; });
  }

private:
  std::mutex FLock;
  std::condition_variable FChanged;
  bool FOpen = false;
  int FStarted = 0;
  int FDone = 0;
};

TEST(AccountVerifier, ChecksRunInTheWorkerAndComeBackWithTheirRequests) {
  TGate Gate;
  TFailedLogins Guard;
  const auto Caller = std::this_thread::get_id();
  std::thread::id Worker;
  TAccountVerifier Checks(
      Guard, [&](const std::string& Name, const std::string&) {
        Worker = std::this_thread::get_id();
        return Gate.Verify(Name);
      },
      [&] { Gate.Done(); });
  EXPECT_EQ(Submit(Checks, Request("127.0.0.2", 1000), "good"), acQueued);
  EXPECT_EQ(Submit(Checks, Request("127.0.0.3", 1000), "bad"), acQueued);
  Gate.Open();
  ASSERT_TRUE(Gate.WaitDone(2));
  std::vector<TAccountCheck> Finished = Checks.TakeFinished();
  ASSERT_EQ(Finished.size(), 2u);
  EXPECT_NE(Worker, Caller);
  EXPECT_EQ(Finished[0].Request->PeerIP, "127.0.0.2");
  ASSERT_TRUE(Finished[0].Account);
  EXPECT_EQ(Finished[0].Account->DBId, 7);
  EXPECT_EQ(Finished[1].Request->PeerIP, "127.0.0.3");
  EXPECT_FALSE(Finished[1].Account);
  EXPECT_EQ(Checks.InFlight(), 0u);
}

TEST(AccountVerifier, QueuedChecksAreBoundedInAllAndPerAddressAndRepeatsAreNotCheckedTwice) {
  TGate Gate;
  TFailedLogins Guard;
  TAccountVerifier Checks(Guard, [&](const std::string& Name, const std::string&) { return Gate.Verify(Name); },
                          [&] { Gate.Done(); });
  ASSERT_EQ(Submit(Checks, Request("127.0.1.0", 1000), "good"), acQueued);
  ASSERT_TRUE(Gate.WaitStarted(1));
  // The running request again; then others from its address up to its share, and one beyond it.
  EXPECT_EQ(Submit(Checks, Request("127.0.1.0", 1000), "good"), acRepeat);
  for (size_t I = 1; I < TAccountVerifier::MaxQueuedFromAddress; ++I)
    ASSERT_EQ(Submit(Checks, Request("127.0.1.0", static_cast<uint16_t>(1000 + I)), "good"), acQueued) << I;
  EXPECT_EQ(Submit(Checks, Request("127.0.1.0", 2000), "good"), acNoRoom);
  for (size_t I = TAccountVerifier::MaxQueuedFromAddress; I < TAccountVerifier::MaxQueued; ++I)
    ASSERT_EQ(Submit(Checks, Request("127.0.2." + std::to_string(I), 1000), "good"), acQueued) << I;
  EXPECT_EQ(Submit(Checks, Request("127.0.3.1", 1000), "good"), acNoRoom);
  EXPECT_EQ(Checks.InFlight(), TAccountVerifier::MaxQueued);
  Gate.Open();
  ASSERT_TRUE(Gate.WaitDone(static_cast<int>(TAccountVerifier::MaxQueued)));
  // Finished but not taken back: still in flight, and a repeat still is one.
  EXPECT_EQ(Submit(Checks, Request("127.0.1.0", 1003), "good"), acRepeat);
  EXPECT_EQ(Checks.TakeFinished().size(), TAccountVerifier::MaxQueued);
  EXPECT_EQ(Submit(Checks, Request("127.0.3.1", 1000), "good"), acQueued);
}

// Checks of one address queued together: each is counted by the failed-login guard before its
// password is verified, and a right one clears the address. Wrong ones beyond the allowance come
// back refused unchecked; a router's burst of right ones is checked whole.
TEST(AccountVerifier, ChecksBeyondTheGuardsAllowanceComeBackUnchecked) {
  struct TCase {
    const char* Account;
    int Checked;
  };
  constexpr int Queued = 10;
  for (const TCase& Case : {TCase{"bad", 4}, TCase{"good", Queued}}) {
    SCOPED_TRACE(Case.Account);
    TGate Gate;
    TFailedLogins Guard;
    TAccountVerifier Checks(Guard, [&](const std::string& Name, const std::string&) { return Gate.Verify(Name); },
                            [&] { Gate.Done(); });
    for (int I = 0; I < Queued; ++I)
      ASSERT_EQ(Submit(Checks, Request("127.0.4.1", static_cast<uint16_t>(1000 + I)), Case.Account), acQueued) << I;
    Gate.Open();
    ASSERT_TRUE(Gate.WaitDone(Queued));
    const std::vector<TAccountCheck> Finished = Checks.TakeFinished();
    ASSERT_EQ(Finished.size(), static_cast<size_t>(Queued));
    EXPECT_EQ(Gate.Started(), Case.Checked);
    for (int I = 0; I < Queued; ++I) EXPECT_EQ(Finished[I].Blocked, I >= Case.Checked) << I;
  }
}

TEST(AccountVerifier, StopsWithChecksStillWaiting) {
  TGate Gate;
  TFailedLogins Guard;
  auto Checks = std::make_unique<TAccountVerifier>(
      Guard, [&](const std::string& Name, const std::string&) { return Gate.Verify(Name); }, [&] { Gate.Done(); });
  for (int I = 0; I < 4; ++I) Submit(*Checks, Request("127.0.3." + std::to_string(I), 1000), "good");
  ASSERT_TRUE(Gate.WaitStarted(1));
  std::thread Opener([&] {
    std::this_thread::sleep_for(20ms);
    Gate.Open();
  });
  Checks.reset();  // ends after the running check; the waiting ones are dropped
  Opener.join();
}

TEST(LoginRepeats, OnlyTheSameRequestFromTheSameAddressAndPortIsARepeat) {
  TLoginRepeats Repeats;
  auto Accepted = Request("127.0.0.5", 4000, "anna");
  auto Reply = NewControlPacket(4, 0, 9, 416);
  Reply->SetU32(172, 0xABCDEF);
  Repeats.Remember(9, *Accepted, DigestLoginRequest(*Accepted), *Reply);
  struct TCase {
    const char* What;
    std::unique_ptr<TPacket> Again;
    uint32_t Expected;
  };
  auto OtherCounter = Request("127.0.0.5", 4000, "anna");
  ControlHeader(*OtherCounter).SetCounter(2);  // a resend carries a new counter
  TCase Cases[] = {
      {"the same request", Request("127.0.0.5", 4000, "anna"), 9},
      {"a resend with the next counter", std::move(OtherCounter), 9},
      {"another port", Request("127.0.0.5", 4001, "anna"), 0},
      {"another address", Request("127.0.0.6", 4000, "anna"), 0},
      {"another nickname", Request("127.0.0.5", 4000, "anne"), 0},
  };
  for (TCase& Case : Cases) {
    std::unique_ptr<TPacket> Copy;
    EXPECT_EQ(Repeats.FindRepeat(*Case.Again, DigestLoginRequest(*Case.Again), Copy), Case.Expected) << Case.What;
    if (Case.Expected) {
      ASSERT_TRUE(Copy) << Case.What;
      EXPECT_EQ(Copy->U32(172), 0xABCDEFu) << Case.What;
    }
  }
  Repeats.Forget(9);
  std::unique_ptr<TPacket> Copy;
  EXPECT_EQ(Repeats.FindRepeat(*Accepted, DigestLoginRequest(*Accepted), Copy), 0u);
}

}  // namespace
