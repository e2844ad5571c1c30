#pragma once
// Small routines shared by the server core, the voice protocol, the query interface and the web
// administration. All are reentrant.
#include <cstdint>
#include <string>

#include "datetime_u.h"
#include "logdebug.h"
#include "server_storage_u.h"

// The characters of Name that the nickname rules (AllowedClientNameChars, else
// DisAllowedClientNameChars) forbid, each exact character once, in order of appearance.
// ASCII letters match either case. Empty: the name passes.
std::string CheckClientNameChars(const std::string& Name);

// Trial bind of a listening TCP socket on Port at the configured bind addresses (which
// ApplyBoundToIp also rewrites in server.ini). Creates no thread.
bool IsTCPPortFree(uint16_t Port);

// Value / 100 as "%3.2f" followed by "%": 1234 gives "12.34%".
std::string FormatPercent(double Value);

// S between double quotes, nothing escaped.
std::string QuoteStr(const std::string& S);

// The directory of the program as given in argument 0, or the working directory when argument 0
// has no directory part or begins with "./"; never with a trailing "/".
std::string GetAppDir();

// True when a stored server uses UDP port Port ("read_server_port.sql" from SQLDir yields a row).
// Runs under the storage lock; the storage's exceptions pass to the caller.
bool ServerPortInUse(TCustomStorage& Storage, int32_t Port);

// "hh:nn:ss" below one day, else "<days>D hh:nn:ss".
std::string UptimeToStr(uint32_t Seconds);

enum TReplaceFlag : unsigned { rfReplaceAll = 1, rfIgnoreCase = 2 };
// Replaces Old in S by New, matching ASCII letters in either case whatever Flags say; without
// rfReplaceAll only the first occurrence. With New empty, every occurrence of Old in exactly its
// letter case is removed first.
void ReplaceString(std::string& S, const std::string& Old, const std::string& New, unsigned Flags);

// Count characters drawn uniformly from "abcdefghijklmnopqrstuvwxyz1234567890" by a
// cryptographically secure source; empty for Count <= 0.
std::string RandomString(int Count);

// Second minus First in whole seconds, from the millisecond difference rounded to the nearest
// second (halves to even), saturated to 32 bits; 0 when either time is not a finite number.
int32_t DateTimeDiffSeconds(TDateTime First, TDateTime Second);

// "%1", "%2", ... replaced by the arguments in one left-to-right pass that never searches the
// inserted text again: the log writer's substitution, under the name the web commands use.
inline std::string ReplacePercentArgs(const std::string& Text, const TLogArgs& Args) {
  return FormatPercentArgs(Text, Args);
}

// S without the characters of code 0 to 32 at both ends.
std::string TrimText(const std::string& S);

// Value held to the range of a 16-bit word, 0 to 65535.
uint16_t ClampToWord(int32_t Value);

// The audit line about server admins and superadmins (category "SALog"), written only when the
// log switch sa is on.
void LogSA(const std::string& Text, const TLogArgs& Args);
