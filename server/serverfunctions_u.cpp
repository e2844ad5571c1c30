/*
 * Helpers for text, time, ports and log lines that keep no state of their own; what they need
 * beyond their arguments comes from the settings, the global log, the program arguments or the
 * storage passed in. The case-folding functions at the top carry both the nickname check and
 * ReplaceString. IsTCPPortFree takes its addresses from ApplyBoundToIp and lets Listen open them
 * one after another, with TSocketHandle closing them again on every way out.
 */
#include "serverfunctions_u.h"

#include <arpa/inet.h>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <netinet/in.h>
#include <sodium.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "serverbindings_u.h"
#include "serverpaths_u.h"
#include "serversettings_u.h"

namespace {

// Folds only A to Z, whatever the locale, so the bytes of multi-byte characters pass unchanged.
char LowerAscii(char C) { return (C >= 'A' && C <= 'Z') ? static_cast<char>(C - 'A' + 'a') : C; }

bool SameCharIgnoringCase(char A, char B) { return LowerAscii(A) == LowerAscii(B); }

bool ContainsIgnoringCase(const std::string& Set, char C) {
  for (char S : Set)
    if (SameCharIgnoringCase(S, C)) return true;
  return false;
}

// Pos must not be beyond the end of S, or the unsigned subtraction would wrap and let the loop
// read past the text.
bool MatchesAt(const std::string& S, size_t Pos, const std::string& Pattern) {
  if (S.size() - Pos < Pattern.size()) return false;
  for (size_t I = 0; I < Pattern.size(); ++I)
    if (!SameCharIgnoringCase(S[Pos + I], Pattern[I])) return false;
  return true;
}

// A socket descriptor closed on every way out.
class TSocketHandle {
public:
  explicit TSocketHandle(int Fd) : FFd(Fd) {}
  // The source gives up its descriptor, so a vector that grows and moves its handles does not
  // close sockets still in use.
  TSocketHandle(TSocketHandle&& Other) noexcept : FFd(Other.FFd) { Other.FFd = -1; }
  ~TSocketHandle() {
    if (FFd >= 0) ::close(FFd);
  }
  TSocketHandle(const TSocketHandle&) = delete;
  TSocketHandle& operator=(const TSocketHandle&) = delete;
  int Fd() const { return FFd; }

private:
  int FFd;
};

// Binds and listens like one binding of a TCP server that is switched on.
bool Listen(const TBinding& Binding, std::vector<TSocketHandle>& Sockets) {
  sockaddr_storage Address{};
  socklen_t Length;
  auto* V4 = reinterpret_cast<sockaddr_in*>(&Address);
  auto* V6 = reinterpret_cast<sockaddr_in6*>(&Address);
  // An empty address stands for every IPv4 address; IsTCPPortFree passes one when no bind address
  // is configured.
  const std::string IP = Binding.IP.empty() ? "0.0.0.0" : Binding.IP;
  if (inet_pton(AF_INET, IP.c_str(), &V4->sin_addr) == 1) {
    V4->sin_family = AF_INET;
    V4->sin_port = htons(Binding.Port);
    Length = sizeof(sockaddr_in);
  } else if (inet_pton(AF_INET6, IP.c_str(), &V6->sin6_addr) == 1) {
    V6->sin6_family = AF_INET6;
    V6->sin6_port = htons(Binding.Port);
    Length = sizeof(sockaddr_in6);
  } else {
    // Only numeric addresses are taken: a host name fails both conversions and counts as a failed
    // bind.
    return false;
  }
  // The handle goes into the caller's list before any check, so a failure below still closes it,
  // and after success it stays open while the next bindings are tried. The reference holds only
  // until the list grows again.
  const TSocketHandle& Socket = Sockets.emplace_back(::socket(Address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (Socket.Fd() < 0) return false;
  // As every server socket of the program: a port that only has connections in TIME_WAIT is free.
  const int On = 1;
  if (::setsockopt(Socket.Fd(), SOL_SOCKET, SO_REUSEADDR, &On, sizeof On) != 0) return false;
  return ::bind(Socket.Fd(), reinterpret_cast<const sockaddr*>(&Address), Length) == 0 &&
         ::listen(Socket.Fd(), 1) == 0;
}

}  // namespace

// The bytes are compared as unsigned, otherwise those from 128 up could count as negative and be
// cut off as blanks. In a text of blanks only, First meets Last and the result is empty.
std::string TrimText(const std::string& S) {
  size_t First = 0;
  size_t Last = S.size();
  while (First < Last && static_cast<unsigned char>(S[First]) <= 32) ++First;
  while (Last > First && static_cast<unsigned char>(S[Last - 1]) <= 32) --Last;
  return S.substr(First, Last - First);
}

uint16_t ClampToWord(int32_t Value) { return static_cast<uint16_t>(std::clamp<int32_t>(Value, 0, 0xFFFF)); }

void LogSA(const std::string& Text, const TLogArgs& Args) {
  if (LogSwitchSettings.sa.Get() && GlobalLog) GlobalLog->LogFmt(lmtAll, lmdInfo, "SALog", Text, Args);
}

std::string CheckClientNameChars(const std::string& Name) {
  const std::string Allowed = MainConfigSettings.AllowedClientNameChars.Get();
  const std::string DisAllowed = MainConfigSettings.DisAllowedClientNameChars.Get();
  std::string Bad;
  if (Allowed.empty() && DisAllowed.empty()) return Bad;
  for (char C : Name) {
    // A non-empty Allowed list decides alone and DisAllowed is then ignored. With Allowed "abc"
    // the name "aXbx" gives "Xx": matching ignores case, but the collected characters are told
    // apart by case.
    const bool Forbidden = !Allowed.empty() ? !ContainsIgnoringCase(Allowed, C) : ContainsIgnoringCase(DisAllowed, C);
    if (Forbidden && Bad.find(C) == std::string::npos) Bad += C;
  }
  return Bad;
}

bool IsTCPPortFree(uint16_t Port) {
  try {
    TBindings Bindings;
    ApplyBoundToIp(Port, Bindings);
    if (Bindings.empty()) Bindings.push_back(TBinding{"", Port});
    // All bindings are open at once, as in the server that will use them.
    std::vector<TSocketHandle> Sockets;
    for (const auto& Binding : Bindings)
      if (!Listen(Binding, Sockets)) return false;
    return true;
  } catch (const std::exception&) {
    // An exception from ApplyBoundToIp, such as a server.ini that cannot be written back, is
    // reported as a port that is not free.
    return false;
  }
}

std::string FormatPercent(double Value) {
  char Buffer[64];
  std::snprintf(Buffer, sizeof Buffer, "%3.2f%%", Value / 100);
  return Buffer;
}

std::string QuoteStr(const std::string& S) { return "\"" + S + "\""; }

std::string GetAppDir() {
  const std::string Argument0 = ProgramArguments().empty() ? std::string() : ProgramArguments().front();
  const size_t Slash = Argument0.rfind('/');
  std::string Dir = Slash == std::string::npos ? std::string() : Argument0.substr(0, Slash + 1);
  // "/opt/app/server" gives "/opt/app", while "bin/server" stays the relative "bin". If the
  // working directory cannot be read, the error code keeps this from throwing and the result is
  // empty.
  if (Dir.empty() || Dir.rfind("./", 0) == 0) {
    std::error_code Error;
    Dir = std::filesystem::current_path(Error).string();
  }
  if (!Dir.empty() && Dir.back() == '/') Dir.pop_back();
  return Dir;
}

bool ServerPortInUse(TCustomStorage& Storage, int32_t Port) {
  const TStorageLock Guard(Storage);
  Storage.LoadSQL(SQLDir + "read_server_port.sql");
  Storage.SetParamInteger(":iPort", Port);
  return Storage.OpenSQL() != nullptr;
}

// For example, 90061 seconds give "1D 01:01:01".
std::string UptimeToStr(uint32_t Seconds) {
  const uint32_t Days = Seconds / 86400;
  const uint32_t Hours = Seconds / 3600 % 24;
  const uint32_t Minutes = Seconds / 60 % 60;
  const uint32_t Secs = Seconds % 60;
  char Buffer[64];
  if (Days == 0)
    std::snprintf(Buffer, sizeof Buffer, "%2.2u:%2.2u:%2.2u", Hours, Minutes, Secs);
  else
    std::snprintf(Buffer, sizeof Buffer, "%uD %2.2u:%2.2u:%2.2u", Days, Hours, Minutes, Secs);
  return Buffer;
}

void ReplaceString(std::string& S, const std::string& Old, const std::string& New, unsigned Flags) {
  if (S.empty() || Old.empty()) return;
  // This pass ignores rfReplaceAll, and the general pass below still runs on what is left.
  // Removing "x" from "xaXbX" without flags first gives "aXbX", then "abX".
  if (New.empty()) {
    std::string Kept;
    for (size_t Pos = 0; Pos < S.size();) {
      if (S.compare(Pos, Old.size(), Old) == 0) {
        Pos += Old.size();
      } else {
        Kept += S[Pos++];
      }
    }
    S = std::move(Kept);
  }
  std::string Result;
  size_t Pos = 0;
  // Scanning goes on behind the inserted text, so a New that contains Old cannot loop for ever.
  while (Pos < S.size()) {
    if (MatchesAt(S, Pos, Old)) {
      Result += New;
      Pos += Old.size();
      if (!(Flags & rfReplaceAll)) break;
    } else {
      Result += S[Pos++];
    }
  }
  // After an early break this adds the untouched rest; otherwise Pos is at the end and nothing is
  // added.
  Result.append(S, Pos, std::string::npos);
  S = std::move(Result);
}

std::string RandomString(int Count) {
  static const char Alphabet[] = "abcdefghijklmnopqrstuvwxyz1234567890";
  if (Count <= 0) return {};
  if (sodium_init() < 0) throw std::runtime_error("The secure random source is not available");
  std::string Result(static_cast<size_t>(Count), ' ');
  // The subtracted 1 leaves out the terminating zero, so the index runs from 0 to 35.
  for (char& C : Result) C = Alphabet[randombytes_uniform(sizeof Alphabet - 1)];
  return Result;
}

int32_t DateTimeDiffSeconds(TDateTime First, TDateTime Second) {
  constexpr double MSecsPerDay = 86400000.0;
  // Far beyond any real date, and still exact in 64 bits.
  constexpr double Limit = 1e15;
  const double FirstMs = std::round(First * MSecsPerDay);
  const double SecondMs = std::round(Second * MSecsPerDay);
  // The check comes before the casts because converting a double that does not fit a 64-bit
  // integer is undefined. Times beyond the limit give 0 too.
  if (!std::isfinite(FirstMs) || !std::isfinite(SecondMs) || std::fabs(FirstMs) > Limit ||
      std::fabs(SecondMs) > Limit)
    return 0;
  const long long Diff = static_cast<long long>(SecondMs) - static_cast<long long>(FirstMs);
  long long Seconds = Diff / 1000;
  const long long Rest = Diff % 1000;  // has the sign of Diff
  const long long Step = Diff < 0 ? -1 : 1;
  const long long Twice = 2 * (Rest < 0 ? -Rest : Rest);
  // 2500 ms has the even quotient 2 and stays 2, 3500 ms goes from 3 to 4, and -1500 ms goes from
  // -1 to -2.
  if (Twice > 1000 || (Twice == 1000 && Seconds % 2 != 0)) Seconds += Step;
  if (Seconds > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (Seconds < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(Seconds);
}
