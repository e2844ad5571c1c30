/*
 * Converts between calendar fields, the day-count value TDateTime and text. Encoding checks the
 * fields, turns the date into a day number and adds the time as a fraction; decoding splits the
 * value again and rounds to milliseconds. The formatter decodes once and then walks its pattern,
 * and the storage text is simply one fixed pattern, read back by position. The calendar arithmetic
 * counts from 1970, so EpochOffset is applied on the way in and out.
 */
#include "datetime_u.h"

#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <stdexcept>

namespace {

constexpr long long MSecsPerDay = 86400000LL;
// Day number of 30-12-1899 counted like DaysFromCivil (days since 01-01-1970).
constexpr long long EpochOffset = -25569;

// Proleptic Gregorian calendar, days relative to 01-01-1970.
long long DaysFromCivil(long long Y, unsigned M, unsigned D) {
  // Years are counted from March, so January and February belong to the year before. The leap day
  // then comes last in its year and shifts no other month.
  Y -= M <= 2;
  const long long Era = (Y >= 0 ? Y : Y - 399) / 400;
  const unsigned Yoe = static_cast<unsigned>(Y - Era * 400);
  // With March as month 0, (153 * m + 2) / 5 is the number of days before month m: 0, 31, 61, 92
  // and so on. The -3 wraps as unsigned, but the sum comes out right.
  const unsigned Doy = (153 * (M + (M > 2 ? -3 : 9)) + 2) / 5 + D - 1;
  const unsigned Doe = Yoe * 365 + Yoe / 4 - Yoe / 100 + Doy;
  return Era * 146097 + static_cast<long long>(Doe) - 719468;
}

void CivilFromDays(long long Z, int& Y, int& M, int& D) {
  Z += 719468;
  const long long Era = (Z >= 0 ? Z : Z - 146096) / 146097;
  const unsigned Doe = static_cast<unsigned>(Z - Era * 146097);
  // Takes out the leap days before dividing by 365. The last term matters on the final day of a
  // 400-year era: for Doe 146096 the sum is 145999, giving year 399 and not 400.
  const unsigned Yoe = (Doe - Doe / 1460 + Doe / 36524 - Doe / 146096) / 365;
  const unsigned Doy = Doe - (365 * Yoe + Yoe / 4 - Yoe / 100);
  const unsigned Mp = (5 * Doy + 2) / 153;
  D = static_cast<int>(Doy - (153 * Mp + 2) / 5 + 1);
  M = static_cast<int>(Mp < 10 ? Mp + 3 : Mp - 9);
  Y = static_cast<int>(static_cast<long long>(Yoe) + Era * 400 + (M <= 2));
}

bool IsLeapYear(int Y) { return (Y % 4 == 0 && Y % 100 != 0) || Y % 400 == 0; }

int DaysInMonth(int Y, int M) {
  static const int Days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return M == 2 && IsLeapYear(Y) ? 29 : Days[M - 1];
}

std::string Padded(int Value, int Width) {
  char Buffer[16];
  std::snprintf(Buffer, sizeof Buffer, "%0*d", Width, Value);
  return Buffer;
}

}  // namespace

TDateTime Now() {
  const auto Stamp = std::chrono::system_clock::now();
  const std::time_t Seconds = std::chrono::system_clock::to_time_t(Stamp);
  const auto MSec = std::chrono::duration_cast<std::chrono::milliseconds>(Stamp.time_since_epoch()).count() % 1000;
  // localtime_r fills this local buffer, so threads do not share the static one of localtime.
  std::tm Local{};
  localtime_r(&Seconds, &Local);
  return EncodeDateTime(Local.tm_year + 1900, Local.tm_mon + 1, Local.tm_mday, Local.tm_hour, Local.tm_min,
                        Local.tm_sec, static_cast<int>(MSec < 0 ? 0 : MSec));
}

TDateTime EncodeDateTime(int Year, int Month, int Day, int Hour, int Min, int Sec, int MSec) {
  // The month is tested before DaysInMonth uses it as an array index.
  if (Year < 1 || Year > 9999 || Month < 1 || Month > 12 || Day < 1 || Day > DaysInMonth(Year, Month))
    throw std::invalid_argument("Invalid argument to date encode");
  if (Hour < 0 || Hour > 23 || Min < 0 || Min > 59 || Sec < 0 || Sec > 59 || MSec < 0 || MSec > 999)
    throw std::invalid_argument("Invalid argument to time encode");
  const double Days = static_cast<double>(DaysFromCivil(Year, static_cast<unsigned>(Month),
                                                        static_cast<unsigned>(Day)) - EpochOffset);
  const double Time = static_cast<double>(((Hour * 60LL + Min) * 60 + Sec) * 1000 + MSec) / MSecsPerDay;
  // Before day 0 the time is subtracted: 29-12-1899 06:00 is day -1 and becomes -1.25. Decoding
  // truncates towards zero and takes the absolute fraction to match.
  return Days < 0 ? Days - Time : Days + Time;
}

void DecodeDateTime(TDateTime Value, int& Year, int& Month, int& Day, int& Hour, int& Min, int& Sec, int& MSec) {
  long long Days = static_cast<long long>(std::trunc(Value));
  // Most times have no exact binary fraction, so truncating here could lose a millisecond.
  long long Ms = std::llround(std::fabs(Value - static_cast<double>(Days)) * MSecsPerDay);
  if (Ms >= MSecsPerDay) {  // rounded up to the next midnight
    Ms -= MSecsPerDay;
    Days += Value < 0 ? -1 : 1;
  }
  CivilFromDays(Days + EpochOffset, Year, Month, Day);
  MSec = static_cast<int>(Ms % 1000);
  Sec = static_cast<int>(Ms / 1000 % 60);
  Min = static_cast<int>(Ms / 60000 % 60);
  Hour = static_cast<int>(Ms / 3600000);
}

std::string FormatDateTime(const std::string& Pattern, TDateTime Value) {
  int Y, M, D, H, N, S, Z;
  DecodeDateTime(Value, Y, M, D, H, N, S, Z);
  std::string Out;
  size_t I = 0;
  while (I < Pattern.size()) {
    const char C = Pattern[I];
    if (C == '"' || C == '\'') {
      const size_t Close = Pattern.find(C, I + 1);
      // A quote that is never closed copies the rest of the pattern.
      const size_t End = Close == std::string::npos ? Pattern.size() : Close;
      Out.append(Pattern, I + 1, End - I - 1);
      I = End == Pattern.size() ? End : End + 1;
      continue;
    }
    const char L = static_cast<char>(std::tolower(static_cast<unsigned char>(C)));
    size_t Run = 1;
    while (I + Run < Pattern.size() && std::tolower(static_cast<unsigned char>(Pattern[I + Run])) == L) ++Run;
    // Longer runs are taken in pieces: "ddd" on the 5th gives "055". Only y uses up its whole run.
    size_t Used = Run >= 2 ? 2 : 1;
    switch (L) {
      case 'y':
        Used = Run;
        Out += Run <= 2 ? Padded(Y % 100, 2) : Padded(Y, 4);
        break;
      case 'd': Out += Used == 2 ? Padded(D, 2) : std::to_string(D); break;
      case 'm': Out += Used == 2 ? Padded(M, 2) : std::to_string(M); break;
      case 'h': Out += Used == 2 ? Padded(H, 2) : std::to_string(H); break;
      case 'n': Out += Used == 2 ? Padded(N, 2) : std::to_string(N); break;
      case 's': Out += Used == 2 ? Padded(S, 2) : std::to_string(S); break;
      case 'z':
        Used = Run >= 3 ? 3 : 1;
        Out += Used == 3 ? Padded(Z, 3) : std::to_string(Z);
        break;
      default:
        Used = 1;
        // Writes C and not L, so the letter case of other text is kept.
        Out += C;
    }
    I += Used;
  }
  return Out;
}

// 5 March 2024 14:07:09.045 becomes "05032024140709045".
std::string DateTimeToStorageText(TDateTime Value) { return FormatDateTime("ddmmyyyyhhnnsszzz", Value); }

TDateTime StorageTextToDateTime(const std::string& Text) {
  if (Text.size() != 17) return 0;
  // std::stoi would accept signs and leading spaces, so digits are checked first.
  for (const char C : Text)
    if (C < '0' || C > '9') throw std::invalid_argument("'" + Text + "' is not a valid date and time");
  auto Number = [&](size_t Pos, size_t Len) { return std::stoi(Text.substr(Pos, Len)); };
  return EncodeDateTime(Number(4, 4), Number(2, 2), Number(0, 2), Number(8, 2), Number(10, 2), Number(12, 2),
                        Number(14, 3));
}
