/*
 * Keeps sessions in a map from random id to a shared session object, so a request that still holds
 * a session can go on using it after the store has dropped it. Find or Create supplies the
 * session, Renew changes its key but keeps the object and its values, and End, Purge or a full
 * store removes it. Where both locks are held, FLock is taken before the session's FValuesLock;
 * the reverse order could deadlock.
 */
#include "websession_u.h"

#include <sodium.h>

#include <iterator>
#include <stdexcept>

#include "serverfunctions_u.h"

TWebSession::TWebSession(std::string Id, std::string RemoteIP, TDateTime StartTime)
    : RemoteIP(std::move(RemoteIP)), FId(std::move(Id)), FLastAccess(StartTime) {}

std::string TWebSession::Id() const {
  const std::lock_guard<std::mutex> Guard(FValuesLock);
  return FId;
}

std::string TWebSession::Value(const std::string& Name) const {
  const std::lock_guard<std::mutex> Guard(FValuesLock);
  const auto Found = FValues.find(Name);
  return Found == FValues.end() ? std::string() : Found->second;
}

void TWebSession::SetValue(const std::string& Name, const std::string& Value) {
  const std::lock_guard<std::mutex> Guard(FValuesLock);
  if (Value.empty())
    FValues.erase(Name);
  else
    FValues.insert_or_assign(Name, Value);
}

TWebParams TWebSession::Values() const {
  const std::lock_guard<std::mutex> Guard(FValuesLock);
  return FValues;
}

// Sixteen random bytes become 32 hex digits; the buffer's 33rd place takes the terminating zero.
// Repeated sodium_init calls do no harm, since only a negative result means failure.
std::string TWebSessionStore::NewId() const {
  if (sodium_init() < 0) throw std::runtime_error("libsodium cannot be initialised");
  unsigned char Bytes[16];
  randombytes_buf(Bytes, sizeof Bytes);
  char Hex[sizeof Bytes * 2 + 1];
  sodium_bin2hex(Hex, sizeof Hex, Bytes, sizeof Bytes);
  return Hex;
}

std::shared_ptr<TWebSession> TWebSessionStore::Find(const std::string& Id, TDateTime NowTime) {
  const std::lock_guard<std::mutex> Guard(FLock);
  const auto Found = FSessions.find(Id);
  if (Found == FSessions.end()) return nullptr;
  // Declared before the guard and so released after it: erasing a timed-out entry below cannot
  // destroy the mutex while it is locked.
  std::shared_ptr<TWebSession> Session = Found->second;
  const std::lock_guard<std::mutex> ValuesGuard(Session->FValuesLock);
  if (DateTimeDiffSeconds(Session->FLastAccess, NowTime) > FTimeOutSeconds) {
    FSessions.erase(Found);
    return nullptr;
  }
  Session->FLastAccess = NowTime;
  return Session;
}

void TWebSessionStore::DropLongestIdle() {
  auto Dropped = FSessions.end();
  bool DroppedLoggedIn = true;
  TDateTime DroppedAccess = 0;
  for (auto It = FSessions.begin(); It != FSessions.end(); ++It) {
    const TWebSession& Session = *It->second;
    const std::lock_guard<std::mutex> ValuesGuard(Session.FValuesLock);
    const auto Flag = Session.FValues.find("loggedin");
    const bool LoggedIn = Flag != Session.FValues.end() && Flag->second == "1";
    // A session without a login displaces a logged-in candidate whatever their idle times; within
    // the same group the older access wins. With a logged-in session last used at 10:00 and two
    // others at 10:20 and 10:30, the one of 10:20 goes.
    const bool Better = Dropped == FSessions.end() || (DroppedLoggedIn && !LoggedIn) ||
                        (DroppedLoggedIn == LoggedIn && Session.FLastAccess < DroppedAccess);
    if (!Better) continue;
    Dropped = It;
    DroppedLoggedIn = LoggedIn;
    DroppedAccess = Session.FLastAccess;
  }
  if (Dropped != FSessions.end()) FSessions.erase(Dropped);
}

std::shared_ptr<TWebSession> TWebSessionStore::Create(const std::string& RemoteIP, TDateTime NowTime) {
  const std::lock_guard<std::mutex> Guard(FLock);
  while (FMaxSessions > 0 && FSessions.size() >= FMaxSessions) DropLongestIdle();
  std::string Id = NewId();
  while (FSessions.count(Id)) Id = NewId();
  auto Session = std::make_shared<TWebSession>(Id, RemoteIP, NowTime);
  Session->SetValue("StartTime", FormatDateTime("dd-mm-yyyy hh:nn:ss", NowTime));
  FSessions.emplace(std::move(Id), Session);
  return Session;
}

void TWebSessionStore::Renew(TWebSession& Session) {
  const std::lock_guard<std::mutex> Guard(FLock);
  const std::lock_guard<std::mutex> ValuesGuard(Session.FValuesLock);
  // FId is read directly because Id() would lock the non-recursive FValuesLock a second time. A
  // session already dropped from the store keeps its id and is not put back.
  const auto Found = FSessions.find(Session.FId);
  if (Found == FSessions.end()) return;
  std::shared_ptr<TWebSession> Kept = Found->second;
  FSessions.erase(Found);
  std::string Id = NewId();
  while (FSessions.count(Id)) Id = NewId();
  Session.FId = Id;
  FSessions.emplace(std::move(Id), std::move(Kept));
}

void TWebSessionStore::End(TWebSession& Session) {
  const std::lock_guard<std::mutex> Guard(FLock);
  // The id is read under FLock, so a parallel Renew cannot change the key between the read and the
  // erase.
  FSessions.erase(Session.Id());
}

void TWebSessionStore::Purge(TDateTime NowTime) {
  const std::lock_guard<std::mutex> Guard(FLock);
  for (auto It = FSessions.begin(); It != FSessions.end();) {
    const std::lock_guard<std::mutex> ValuesGuard(It->second->FValuesLock);
    if (DateTimeDiffSeconds(It->second->FLastAccess, NowTime) > FTimeOutSeconds)
      It = FSessions.erase(It);
    else
      ++It;
  }
}

size_t TWebSessionStore::Count() const {
  const std::lock_guard<std::mutex> Guard(FLock);
  return FSessions.size();
}
