// Account logins are verified by a worker thread of the listener's, not in the listener: one
// check costs milliseconds of password hashing, and the listener relays every voice datagram of
// its server while it holds the client and channel locks. The listener hands over the login
// request; the worker runs the verify routine it was given and wakes the listener, which takes the
// finished checks and completes those logins under its locks.
//
// Checks that arrive while one runs wait their turn, up to MaxQueued per server (a burst of real
// logins, far more than a server has players arriving at once) and MaxQueuedFromAddress of one
// address (a network behind one router); a request beyond either finds no room and is dropped
// unanswered, so a flood of forged addresses costs the server one thread of hashing and a bounded
// queue, and no reply traffic. The worker counts each check with the failed-login guard right
// before it verifies the password, in the order of arrival, and a right password clears the
// address before the next check: an address gets no more checks than if its logins had come one
// at a time, and the checks beyond the guard's allowance come back refused without a check.
//
// Lock: one leaf lock over the queues; the guard, Verify and Done run outside it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Packets.h"
#include "failedlogins_u.h"
#include "loginfields_u.h"
#include "loginrepeats_u.h"

struct TClientRecord;

struct TAccountCheck {
  std::unique_ptr<TPacket> Request;  // the login request, as received
  TLoginFields Fields;               // as read from Request
  TLoginRequestDigest Digest{};      // of Request
  std::unique_ptr<TClientRecord> Account;  // once finished: the verified account, or nullptr (refused)
  bool Blocked = false;  // once finished: refused by the failed-login guard, the password not checked
};

enum TAccountCheckSubmit : uint8_t {
  acQueued,    // the check will run; its login is completed when it is taken back
  acRepeat,    // the same request from the same address and port is being checked already
  acNoRoom     // MaxQueued checks are in flight, or MaxQueuedFromAddress of this address
};

class TAccountVerifier {
public:
  static constexpr size_t MaxQueued = 256;
  static constexpr size_t MaxQueuedFromAddress = 32;
  // Runs in the worker: the account of that name whose password matches, or nullptr.
  using TVerify = std::function<TClientRecord*(const std::string& LoginName, const std::string& Password)>;

  // Done runs in the worker after each check, when its result can be taken. Guard outlives the
  // verifier.
  TAccountVerifier(TFailedLogins& Guard, TVerify Verify, std::function<void()> Done);
  // Ends the worker after the check it runs; checks not taken back are dropped.
  ~TAccountVerifier();
  TAccountVerifier(const TAccountVerifier&) = delete;
  TAccountVerifier& operator=(const TAccountVerifier&) = delete;

  // Takes Request, with its fields and digest, on every path; Fields name the account and password
  // to verify.
  TAccountCheckSubmit Submit(std::unique_ptr<TPacket> Request, TLoginFields Fields, const TLoginRequestDigest& Digest);
  // The finished checks, oldest first; their places become free.
  std::vector<TAccountCheck> TakeFinished();
  size_t InFlight() const;

private:
  void Run();

  TFailedLogins& FGuard;
  const TVerify FVerify;
  const std::function<void()> FDone;
  mutable std::mutex FLock;
  std::condition_variable FWake;
  std::deque<TAccountCheck> FWaiting;
  std::unique_ptr<TAccountCheck> FRunning;
  std::vector<TAccountCheck> FFinished;
  bool FStop = false;
  std::thread FThread;
};
