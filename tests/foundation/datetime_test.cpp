/*
 * Checks the functions that hold a moment as a count of days from 30 December 1899, with the time
 * of day as a fraction. Encoding is pinned to known values first; decoding, formatting and the
 * 17-digit storage text are then checked against encoded values.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "datetime_u.h"

namespace {

TEST(DateTime, DayCounts) {
  EXPECT_EQ(EncodeDateTime(1899, 12, 30, 0, 0, 0, 0), 0.0);
  EXPECT_EQ(EncodeDateTime(2000, 1, 1, 0, 0, 0, 0), 36526.0);
  EXPECT_EQ(EncodeDateTime(2000, 1, 1, 12, 0, 0, 0), 36526.5);
  // Before day 0 the time still counts away from zero: 29 December is -1 and 06:00 a quarter day,
  // so the value is -1.25, not -0.75.
  EXPECT_EQ(EncodeDateTime(1899, 12, 29, 6, 0, 0, 0), -1.25);
}

TEST(DateTime, EncodeDecodeRoundTrip) {
  const int Cases[][7] = {{2004, 3, 5, 14, 7, 9, 0},   {2024, 2, 29, 23, 59, 59, 999}, {1970, 1, 1, 0, 0, 0, 1},
                          {1899, 12, 29, 6, 30, 0, 0}, {9999, 12, 31, 12, 0, 0, 500},  {1, 1, 1, 0, 0, 0, 0}};
  for (const auto& C : Cases) {
    int Y, M, D, H, N, S, Z;
    // Decoding has to recover whole milliseconds from a rounded double, here also for a negative
    // day count and for the years 1 and 9999.
    DecodeDateTime(EncodeDateTime(C[0], C[1], C[2], C[3], C[4], C[5], C[6]), Y, M, D, H, N, S, Z);
    EXPECT_EQ((std::vector<int>{Y, M, D, H, N, S, Z}), std::vector<int>(C, C + 7));
  }
}

TEST(DateTime, ImpossibleValuesThrow) {
  EXPECT_THROW(EncodeDateTime(2023, 2, 29, 0, 0, 0, 0), std::invalid_argument);
  EXPECT_THROW(EncodeDateTime(2023, 13, 1, 0, 0, 0, 0), std::invalid_argument);
  EXPECT_THROW(EncodeDateTime(2023, 1, 1, 24, 0, 0, 0), std::invalid_argument);
  EXPECT_THROW(EncodeDateTime(2023, 1, 1, 0, 60, 0, 0), std::invalid_argument);
  EXPECT_THROW(EncodeDateTime(2023, 1, 1, 0, 0, 0, 1000), std::invalid_argument);
}

TEST(DateTime, FormatPatterns) {
  const TDateTime T = EncodeDateTime(2004, 3, 5, 14, 7, 9, 42);
  EXPECT_EQ(FormatDateTime("dd-mm-yy hh:nn:ss", T), "05-03-04 14:07:09");
  EXPECT_EQ(FormatDateTime("dd-mm-yyyy hh:nn:ss", T), "05-03-2004 14:07:09");
  // Single letters drop the padding: 42 milliseconds print as 42 under z but as 042 under zzz.
  EXPECT_EQ(FormatDateTime("d.m.yyyy h:n:s.z", T), "5.3.2004 14:7:9.42");
  EXPECT_EQ(FormatDateTime("DD/MM/YYYY 'at' HH\"h\" zzz", T), "05/03/2004 at 14h 042");
  EXPECT_EQ(FormatDateTime("ddmmyyyyhhnnsszzz", T), "05032004140709042");
}

TEST(DateTime, StorageText) {
  const TDateTime T = EncodeDateTime(2004, 3, 5, 14, 7, 9, 42);
  EXPECT_EQ(DateTimeToStorageText(T), "05032004140709042");
  EXPECT_DOUBLE_EQ(StorageTextToDateTime("05032004140709042"), T);
  EXPECT_EQ(StorageTextToDateTime(""), 0.0);
  // Text short of 17 characters gives 0.0 without an error; at full length a non-digit or an
  // impossible date throws.
  EXPECT_EQ(StorageTextToDateTime("0503200414070904"), 0.0);
  EXPECT_THROW(StorageTextToDateTime("0503200414070904x"), std::invalid_argument);
  EXPECT_THROW(StorageTextToDateTime("3102200414070904 "), std::invalid_argument);
  EXPECT_THROW(StorageTextToDateTime("31022004140709042"), std::invalid_argument);  // 31 February
}

TEST(DateTime, NowIsToday) {
  const TDateTime Before = Now();
  EXPECT_GT(Before, EncodeDateTime(2020, 1, 1, 0, 0, 0, 0));
  EXPECT_LE(Before, Now());
}

}  // namespace
