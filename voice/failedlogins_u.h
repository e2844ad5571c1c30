// The guard against repeated failed logins from one address: per remote address the count of
// failed logins, the time of the last one and a banned mark. The listener keeps one list; the
// query interface and the web administration keep their own lists of the same record.
#pragma once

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
  bool LoginAttemptsExceeded(const std::string& IP) const;
  // Marks the address's record banned (made when missing).
  void MarkBanned(const std::string& IP, TDateTime NowTime = Now());
  // Drops the records whose time is up: banned ones 600 seconds, others 60 seconds after their
  // last failure.
  void PurgeLoginAttempts(TDateTime NowTime = Now());
  size_t Count() const;
  // A copy of the record of IP; Failures 0 and IP empty when there is none.
  TFailedLoginRecord Find(const std::string& IP) const;

private:
  TFailedLoginRecord& AddLocked(const std::string& IP, TDateTime NowTime);

  mutable std::mutex FLock;
  std::map<std::string, TFailedLoginRecord> FRecords;
};
