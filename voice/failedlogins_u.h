// The guard against repeated failed logins from one address: per remote address the count of
// failed logins, the time of the last one and a banned mark. The listener keeps one list; the
// query interface and the web administration keep their own lists of the same record.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "datetime_u.h"

struct TFailedLoginRecord {
  TDateTime LastFailure = 0;
  std::string IP;  // the address cut to 20 characters; the list is keyed by the whole address
  uint8_t Banned = 0;
  // Saturates at 255: a count that wrapped round to 0 would free a blocked address.
  uint8_t Failures = 0;
};

class TFailedLogins;

// One guess at a password, counted against its address as a failure from the start of its check,
// so that guesses checked at the same time count against each other. Given back only when it
// turns out right (Succeeded clears the address); a guess that ends otherwise stays counted.
class TLoginGuess {
public:
  TLoginGuess() = default;
  TLoginGuess(TLoginGuess&& Other) noexcept;
  TLoginGuess& operator=(TLoginGuess&& Other) noexcept;
  TLoginGuess(const TLoginGuess&) = delete;
  TLoginGuess& operator=(const TLoginGuess&) = delete;
  ~TLoginGuess() { Settle(false); }

  // False: the address is blocked, and the password must not be checked.
  bool Admitted() const { return FList != nullptr; }
  // The address's failures with this guess counted.
  uint8_t Failures() const { return FFailures; }
  void Succeeded() { Settle(true); }
  // Ends the check as a failure, for an answer that goes out while the guess is still in scope:
  // the address is blocked by it before the peer hears of it.
  void Failed() { Settle(false); }

private:
  friend class TFailedLogins;
  TLoginGuess(TFailedLogins* List, std::string IP, uint8_t Failures)
      : FList(List), FIP(std::move(IP)), FFailures(Failures) {}
  void Settle(bool Right);

  TFailedLogins* FList = nullptr;
  std::string FIP;
  uint8_t FFailures = 0;
};

class TFailedLogins {
public:
  static constexpr size_t MaxIPLength = 20;
  // More failures than this block the address.
  static constexpr uint8_t AllowedFailures = 3;
  static constexpr int32_t BannedSeconds = 600;
  static constexpr int32_t UnbannedSeconds = 60;

  // A fresh record for IP (replacing one it had). The results are copies: the list has its own
  // lock, and another thread may change the record right after.
  TFailedLoginRecord AddLoginAttempt(const std::string& IP, TDateTime NowTime = Now());
  void ClearLoginAttempts(const std::string& IP);
  TFailedLoginRecord CountFailedLogin(const std::string& IP, TDateTime NowTime = Now());
  // Test and count in one step, before a password is checked: from one address no more guesses
  // are checked, at once or in a row, than the guard allows one after another. A guess that finds
  // the address blocked only by guesses still being checked waits for them (at most
  // MaxSettleWait), as one of them may be right and free the address; a refused guess is counted
  // too, so an address that keeps guessing stays blocked.
  TLoginGuess ReserveLoginAttempt(const std::string& IP, TDateTime NowTime = Now());
  // Whether the address is blocked by its failures so far: guesses still being checked may yet
  // turn out right, so they keep no other request of the address out meanwhile.
  bool LoginAttemptsExceeded(const std::string& IP) const;
  // Marks the address's record banned (made when missing).
  void MarkBanned(const std::string& IP, TDateTime NowTime = Now());
  // Drops the records whose time is up: banned ones 600 seconds, others 60 seconds after their
  // last failure; never one with a guess being checked.
  void PurgeLoginAttempts(TDateTime NowTime = Now());
  size_t Count() const;
  // A copy of the record of IP; Failures 0 and IP empty when there is none.
  TFailedLoginRecord Find(const std::string& IP) const;

  static constexpr std::chrono::seconds MaxSettleWait{10};

private:
  friend class TLoginGuess;
  TFailedLoginRecord& AddLocked(const std::string& IP, TDateTime NowTime);
  TFailedLoginRecord& CountLocked(const std::string& IP, TDateTime NowTime);
  // The failures counted for IP, less its guesses still being checked unless WithChecking.
  int FailuresLocked(const std::string& IP, bool WithChecking) const;
  // The end of a guess's check; a right one clears the address's failures.
  void Settle(const std::string& IP, bool Right);

  mutable std::mutex FLock;
  std::condition_variable FSettled;
  std::map<std::string, TFailedLoginRecord> FRecords;
  std::map<std::string, unsigned> FChecking;  // guesses of the address being checked
};
