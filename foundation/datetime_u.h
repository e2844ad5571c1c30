#pragma once
// Date-times as a day count: days since 30-12-1899 plus the fraction of the day, local time.
// Before that day the whole part counts backwards while the fraction still counts forwards.
#include <string>

using TDateTime = double;

TDateTime Now();

// Throws std::invalid_argument for an impossible date or time.
TDateTime EncodeDateTime(int Year, int Month, int Day, int Hour, int Min, int Sec, int MSec);
// Rounds to the nearest millisecond.
void DecodeDateTime(TDateTime Value, int& Year, int& Month, int& Day, int& Hour, int& Min, int& Sec, int& MSec);

// Pattern letters (any case): d dd, m mm (month), yy yyyy, h hh, n nn (minutes), s ss, z zzz;
// text in single or double quotes and every other character is copied as it is.
std::string FormatDateTime(const std::string& Pattern, TDateTime Value);

// The stored form "ddmmyyyyhhnnsszzz" (17 digits).
std::string DateTimeToStorageText(TDateTime Value);
// A text of any length but 17 gives 0 (30-12-1899 00:00); non-digits or an impossible date or
// time throw std::invalid_argument.
TDateTime StorageTextToDateTime(const std::string& Text);
