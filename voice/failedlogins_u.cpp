/*
 * Counts failed logins per address and limits how many password guesses can be checked at once.
 * ReserveLoginAttempt books a guess as a failure in FRecords and as in flight in FChecking, and
 * the TLoginGuess it returns settles that booking once, through Succeeded, Failed or its
 * destructor. Settling wakes guesses waiting on FSettled. FLock guards both maps, and methods
 * ending in Locked expect the caller to hold it.
 */
#include "failedlogins_u.h"

#include <utility>

namespace {

constexpr double SecondsPerDay = 86400.0;

// A TDateTime counts days, so a difference of 0.001 is 86.4 seconds.
double SecondsBetween(TDateTime Earlier, TDateTime Later) { return (Later - Earlier) * SecondsPerDay; }

}  // namespace

TFailedLoginRecord& TFailedLogins::AddLocked(const std::string& IP, TDateTime NowTime) {
  // Keyed by the whole address: IPv6 peers may share their first 20 characters.
  TFailedLoginRecord& Record = FRecords[IP];
  Record = TFailedLoginRecord{NowTime, IP.substr(0, MaxIPLength), 0, 0};
  return Record;
}

TFailedLoginRecord TFailedLogins::AddLoginAttempt(const std::string& IP, TDateTime NowTime) {
  const std::lock_guard<std::mutex> Guard(FLock);
  return AddLocked(IP, NowTime);
}

void TFailedLogins::ClearLoginAttempts(const std::string& IP) {
  const std::lock_guard<std::mutex> Guard(FLock);
  FRecords.erase(IP);
}

TFailedLoginRecord& TFailedLogins::CountLocked(const std::string& IP, TDateTime NowTime) {
  auto Found = FRecords.find(IP);
  TFailedLoginRecord& Record = Found != FRecords.end() ? Found->second : AddLocked(IP, NowTime);
  // Renewing the time also restarts the wait before PurgeLoginAttempts may drop the record.
  Record.LastFailure = NowTime;
  if (Record.Failures < UINT8_MAX) ++Record.Failures;
  return Record;
}

TFailedLoginRecord TFailedLogins::CountFailedLogin(const std::string& IP, TDateTime NowTime) {
  const std::lock_guard<std::mutex> Guard(FLock);
  return CountLocked(IP, NowTime);
}

TLoginGuess TFailedLogins::ReserveLoginAttempt(const std::string& IP, TDateTime NowTime) {
  std::unique_lock<std::mutex> Guard(FLock);
  const auto Exceeded = [&] { return FailuresLocked(IP, true) > AllowedFailures; };
  // The wait releases FLock so that other guesses can settle. It ends early when a right one
  // clears the address or when none is left in flight.
  FSettled.wait_for(Guard, MaxSettleWait, [&] { return !Exceeded() || FChecking.count(IP) == 0; });
  // Read before this guess is counted, or the fourth would block itself: with 3 failures it is
  // admitted and makes 4, and the next one finds 4 > 3.
  const bool Blocked = Exceeded();
  const uint8_t Failures = CountLocked(IP, NowTime).Failures;
  if (Blocked) return TLoginGuess();
  ++FChecking[IP];
  return TLoginGuess(this, IP, Failures);
}

void TFailedLogins::Settle(const std::string& IP, bool Right) {
  {
    const std::lock_guard<std::mutex> Guard(FLock);
    const auto Checking = FChecking.find(IP);
    // The entry goes at zero, because the other methods take a missing entry to mean that nothing
    // is in flight.
    if (Checking != FChecking.end() && --Checking->second == 0) FChecking.erase(Checking);
    if (Right) FRecords.erase(IP);
  }
  // Waiters for all addresses share one condition, so each must wake and test its own.
  FSettled.notify_all();
}

int TFailedLogins::FailuresLocked(const std::string& IP, bool WithChecking) const {
  const auto Found = FRecords.find(IP);
  if (Found == FRecords.end()) return 0;
  const auto Checking = FChecking.find(IP);
  const int InFlight = WithChecking || Checking == FChecking.end() ? 0 : static_cast<int>(Checking->second);
  // Signed on purpose: after a right guess cleared the record, a new one may show 1 failure with 3
  // in flight, giving -2.
  return Found->second.Failures - InFlight;
}

bool TFailedLogins::LoginAttemptsExceeded(const std::string& IP) const {
  const std::lock_guard<std::mutex> Guard(FLock);
  return FailuresLocked(IP, false) > AllowedFailures;
}

void TFailedLogins::MarkBanned(const std::string& IP, TDateTime NowTime) {
  const std::lock_guard<std::mutex> Guard(FLock);
  auto Found = FRecords.find(IP);
  TFailedLoginRecord& Record = Found != FRecords.end() ? Found->second : AddLocked(IP, NowTime);
  // Leaves the failures and their time alone; within this list the mark only lengthens how long
  // the record is kept.
  Record.Banned = 1;
}

void TFailedLogins::PurgeLoginAttempts(TDateTime NowTime) {
  const std::lock_guard<std::mutex> Guard(FLock);
  for (auto It = FRecords.begin(); It != FRecords.end();) {
    const double Age = SecondsBetween(It->second.LastFailure, NowTime);
    const int32_t Limit = It->second.Banned == 1 ? BannedSeconds : UnbannedSeconds;
    // Dropping a record during a check would forget a failure already booked.
    if (Age > Limit && FChecking.count(It->first) == 0)
      It = FRecords.erase(It);
    else
      ++It;
  }
}

size_t TFailedLogins::Count() const {
  const std::lock_guard<std::mutex> Guard(FLock);
  return FRecords.size();
}

TFailedLoginRecord TFailedLogins::Find(const std::string& IP) const {
  const std::lock_guard<std::mutex> Guard(FLock);
  const auto Found = FRecords.find(IP);
  return Found != FRecords.end() ? Found->second : TFailedLoginRecord{};
}

TLoginGuess::TLoginGuess(TLoginGuess&& Other) noexcept
    : FList(std::exchange(Other.FList, nullptr)), FIP(std::move(Other.FIP)), FFailures(Other.FFailures) {}

TLoginGuess& TLoginGuess::operator=(TLoginGuess&& Other) noexcept {
  if (this != &Other) {
    // The guess held so far ends as a failure first; otherwise its count in FChecking would never
    // be taken back.
    Settle(false);
    FList = std::exchange(Other.FList, nullptr);
    FIP = std::move(Other.FIP);
    FFailures = Other.FFailures;
  }
  return *this;
}

void TLoginGuess::Settle(bool Right) {
  if (FList) FList->Settle(FIP, Right);
  // Makes later calls do nothing, so the destructor cannot undo Succeeded; Admitted returns false
  // from here on.
  FList = nullptr;
}
