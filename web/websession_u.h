#pragma once
// The sessions of the web administration: a store of our own, keyed by ids that only the session
// cookie carries. An id is 128 random bits from libsodium; a login and a logout move the session
// to a fresh id, so an id planted in a browser before the login never becomes a logged-in one.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "datetime_u.h"
#include "webrequest_u.h"
#include "websettingsimage_u.h"

// What a session keeps besides its values; made zeroed at session start. Requests of one session
// may run in parallel, so every use holds Lock.
struct TWebSessionData {
  std::mutex Lock;
  TDateTime LastVerification = 0;  // 0: never
  TDateTime LastSettingsLoad = 0;  // 0: the cached image is stale
  TServerSettingsImage Image;
  // The account the session logged in with: its server (0 for a superadmin account) and id; an
  // account of another server or kind with the same login name is not the session's own.
  int32_t AccountServerID = -1;  // -1: none
  int32_t AccountID = 0;

  bool IsOwnAccount(int32_t ServerID, int32_t ID) {
    const std::lock_guard<std::mutex> Guard(Lock);
    return AccountServerID >= 0 && AccountServerID == ServerID && AccountID == ID;
  }
};

class TWebSession {
public:
  TWebSession(std::string Id, std::string RemoteIP, TDateTime StartTime);
  TWebSession(const TWebSession&) = delete;
  TWebSession& operator=(const TWebSession&) = delete;

  // The id changes at login and logout (TWebSessionStore::Renew); read it only for the cookie.
  std::string Id() const;
  const std::string RemoteIP;  // the address the session was made from
  TWebSessionData Data;

  // Held around a login's writes, a logout's clearing and the whole of a login check.
  std::recursive_mutex Lock;

  // Names compared without regard to letter case; an absent value reads as the empty text, and
  // setting the empty text removes the value.
  std::string Value(const std::string& Name) const;
  void SetValue(const std::string& Name, const std::string& Value);
  TWebParams Values() const;

private:
  friend class TWebSessionStore;
  mutable std::mutex FValuesLock;
  std::string FId;
  TWebParams FValues;
  TDateTime FLastAccess;
};

class TWebSessionStore {
public:
  // Sessions are made for every request without a known cookie, so the store is bounded: when
  // it is full, a new session takes the place of the longest idle one that has not logged in
  // (or, when every one has, of the longest idle).
  static constexpr size_t DefaultMaxSessions = 4096;
  explicit TWebSessionStore(int32_t TimeOutSeconds, size_t MaxSessions = DefaultMaxSessions)
      : FTimeOutSeconds(TimeOutSeconds), FMaxSessions(MaxSessions) {}

  // The live session of Id, its idle time restarted; nullptr for an unknown or timed-out id.
  std::shared_ptr<TWebSession> Find(const std::string& Id, TDateTime NowTime = Now());
  // A new session with the start values of the router (StartTime and the login values empty).
  std::shared_ptr<TWebSession> Create(const std::string& RemoteIP, TDateTime NowTime = Now());
  // Moves the session to a fresh id; the old id is forgotten.
  void Renew(TWebSession& Session);
  // The session ends now; its id is forgotten.
  void End(TWebSession& Session);
  // Ends every session idle for longer than the time-out.
  void Purge(TDateTime NowTime = Now());
  size_t Count() const;

private:
  std::string NewId() const;
  void DropLongestIdle();
  mutable std::mutex FLock;
  const int32_t FTimeOutSeconds;
  const size_t FMaxSessions;
  std::unordered_map<std::string, std::shared_ptr<TWebSession>> FSessions;
};

// The name of the session cookie.
inline constexpr const char* SessionCookieName = "VXSESSION";
