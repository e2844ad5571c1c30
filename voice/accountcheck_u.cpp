#include "accountcheck_u.h"

#include <algorithm>

#include "clientobject_u.h"

TAccountVerifier::TAccountVerifier(TFailedLogins& Guard, TVerify Verify, std::function<void()> Done)
    : FGuard(Guard), FVerify(std::move(Verify)), FDone(std::move(Done)), FThread([this] { Run(); }) {}

TAccountVerifier::~TAccountVerifier() {
  {
    // Setting the flag under the lock keeps the worker from missing the wake between testing its
    // condition and going to sleep.
    const std::lock_guard<std::mutex> Guard(FLock);
    FStop = true;
  }
  FWake.notify_all();
  FThread.join();
}

size_t TAccountVerifier::InFlight() const {
  const std::lock_guard<std::mutex> Guard(FLock);
  return FWaiting.size() + (FRunning ? 1 : 0) + FFinished.size();
}

TAccountCheckSubmit TAccountVerifier::Submit(std::unique_ptr<TPacket> Request, TLoginFields Fields,
                                             const TLoginRequestDigest& Digest) {
  TAccountCheck Check{std::move(Request), std::move(Fields), Digest, nullptr};
  {
    const std::lock_guard<std::mutex> Guard(FLock);
    const TPacket& New = *Check.Request;
    auto From = [&](const TAccountCheck& Other) { return Other.Request->PeerIP == New.PeerIP; };
    auto Repeats = [&](const TAccountCheck& Other) {
      return From(Other) && Other.Request->PeerPort == New.PeerPort && Other.Digest == Check.Digest;
    };
    const bool RunningRepeats = FRunning && Repeats(*FRunning);
    if (RunningRepeats || std::any_of(FWaiting.begin(), FWaiting.end(), Repeats) ||
        std::any_of(FFinished.begin(), FFinished.end(), Repeats))
      return acRepeat;
    const auto SameAddress = static_cast<size_t>((FRunning && From(*FRunning) ? 1 : 0) +
                                                 std::count_if(FWaiting.begin(), FWaiting.end(), From) +
                                                 std::count_if(FFinished.begin(), FFinished.end(), From));
    if (FWaiting.size() + (FRunning ? 1 : 0) + FFinished.size() >= MaxQueued || SameAddress >= MaxQueuedFromAddress)
      return acNoRoom;
    FWaiting.push_back(std::move(Check));
  }
  FWake.notify_one();
  return acQueued;
}

std::vector<TAccountCheck> TAccountVerifier::TakeFinished() {
  const std::lock_guard<std::mutex> Guard(FLock);
  std::vector<TAccountCheck> Finished;
  Finished.swap(FFinished);
  return Finished;
}

void TAccountVerifier::Run() {
  std::unique_lock<std::mutex> Guard(FLock);
  for (;;) {
    FWake.wait(Guard, [&] { return FStop || !FWaiting.empty(); });
    if (FStop) return;
    FRunning = std::make_unique<TAccountCheck>(std::move(FWaiting.front()));
    FWaiting.pop_front();
    Guard.unlock();
    TClientRecord* Account = nullptr;
    try {
      TLoginGuess Guess = FGuard.ReserveLoginAttempt(FRunning->Request->PeerIP);
      FRunning->Blocked = !Guess.Admitted();
      if (Guess.Admitted()) Account = FVerify(FRunning->Fields.LoginName, FRunning->Fields.LoginPassword);
      if (Account) Guess.Succeeded();
    } catch (...) {
      Account = nullptr;  // the verify routine logs its own failures; a failed check refuses
    }
    FRunning->Account.reset(Account);
    Guard.lock();
    FFinished.push_back(std::move(*FRunning));
    FRunning.reset();
    Guard.unlock();
    FDone();
    Guard.lock();
  }
}
