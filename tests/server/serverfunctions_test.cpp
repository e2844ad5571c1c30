/*
 * Runs the server's small helper functions against tables of inputs and expected results: name
 * checks, text formatting and replacing, random strings and time differences. A mismatch in a
 * table prints the input of its row. Two tests depend on more than their arguments: the name check
 * reads the global MainConfigSettings, and the port lookup queries the storage that the server
 * core fixture provides.
 */
#include "serverfunctions_u.h"

#include <arpa/inet.h>
#include <cmath>
#include <gtest/gtest.h>
#include <set>
#include <unistd.h>

#include "server_core_fixture.h"
#include "serversettings_u.h"

namespace {

class SettingsFixture : public ::testing::Test {
protected:
  // The character sets are global settings, so without the reset they would still apply in the
  // next test.
  void TearDown() override { ResetBasicSettings(); }
};

struct TNameCase {
  const char* Allowed;
  const char* DisAllowed;
  const char* Name;
  const char* Bad;
};

class CheckClientNameCharsTest : public SettingsFixture {};

TEST_F(CheckClientNameCharsTest, ReportsEachForbiddenCharacterOnce) {
  // Matching ignores letter case, but repeats are dropped by exact character: with "a" disallowed,
  // "aAa" reports "a" and "A" and skips the last "a". The result keeps the order of the name.
  const TNameCase Cases[] = {
      {"abc", "", "Abd!", "d!"},        // allowed set, letters in either case
      {"", "!d", "Abd!", "d!"},         // disallowed set
      {"", "a", "aAa", "aA"},           // each exact character once
      {"", "", "any (name)", ""},       // both empty: everything passes
      {"abc", "abc", "abc", ""},        // the allowed set wins over the disallowed one
      {"", "()[]{}", "Bob(1)[x]", "()[]"},
      {"ab", "", "", ""},
  };
  for (const auto& C : Cases) {
    MainConfigSettings.AllowedClientNameChars.Set(C.Allowed);
    MainConfigSettings.DisAllowedClientNameChars.Set(C.DisAllowed);
    EXPECT_EQ(CheckClientNameChars(C.Name), C.Bad) << C.Allowed << " / " << C.DisAllowed << " / " << C.Name;
  }
}

using ServerPortInUseTest = ServerCoreStorageTest;

TEST_F(ServerPortInUseTest, TrueOnlyForAPortAStoredServerUses) {
  // Asked before the insert as well, so the later true can only come from the new row.
  EXPECT_FALSE(ServerPortInUse(*Storage, 8767));
  Storage->SetSQL("INSERT INTO vx2_servers (i_server_udpport) VALUES (8767);");
  Storage->ExecSQL();
  EXPECT_TRUE(ServerPortInUse(*Storage, 8767));
  EXPECT_FALSE(ServerPortInUse(*Storage, 8768));
}

TEST(UptimeToStrTest, HoursBelowOneDayAndDaysAbove) {
  // 90061 is 86400 + 3600 + 60 + 1, one of each unit. The largest 32-bit value is 49710 days and
  // 23295 seconds, which is 06:28:15.
  const std::pair<uint32_t, const char*> Cases[] = {
      {0, "00:00:00"}, {59, "00:00:59"}, {3600, "01:00:00"}, {86399, "23:59:59"},
      {86400, "1D 00:00:00"}, {90061, "1D 01:01:01"}, {4294967295u, "49710D 06:28:15"}};
  for (const auto& [Seconds, Text] : Cases) EXPECT_EQ(UptimeToStr(Seconds), Text) << Seconds;
}

TEST(FormatPercentTest, HundredthsWithTwoDecimals) {
  const std::pair<double, const char*> Cases[] = {
      {1234, "12.34%"}, {5, "0.05%"}, {0, "0.00%"}, {250, "2.50%"}, {10000, "100.00%"}};
  for (const auto& [Value, Text] : Cases) EXPECT_EQ(FormatPercent(Value), Text) << Value;
}

TEST(QuoteStrTest, EnclosesWithoutEscaping) {
  EXPECT_EQ(QuoteStr(""), "\"\"");
  EXPECT_EQ(QuoteStr("a\"b"), "\"a\"b\"");
}

TEST(ReplaceStringTest, Table) {
  struct TCase {
    const char* S;
    const char* Old;
    const char* New;
    unsigned Flags;
    const char* Result;
  };
  // In the second row the three small x go first, which leaves "AXAA"; the one replacement that
  // ignores case then takes the X, giving "AAA".
  const TCase Cases[] = {
      {"Hello %%NAME%%", "%%name%%", "Bob", rfReplaceAll, "Hello Bob"},
      {"xAxXAxA", "x", "", 0, "AAA"},                 // exact-case removal first, then one more
      {"xAxXAxA", "x", "", rfReplaceAll, "AAA"},
      {"aXa", "x", "y", 0, "aya"},                    // letter case is ignored without the flag too
      {"abab", "AB", "c", 0, "cab"},                  // first occurrence only
      {"abab", "AB", "c", rfReplaceAll, "cc"},
      {"aaa", "a", "aa", rfReplaceAll, "aaaaaa"},     // inserted text is not scanned again
      {"", "a", "b", rfReplaceAll, ""},
      {"abc", "", "b", rfReplaceAll, "abc"},
      {"ab", "abc", "x", rfReplaceAll, "ab"},
  };
  for (const auto& C : Cases) {
    std::string S = C.S;
    ReplaceString(S, C.Old, C.New, C.Flags);
    EXPECT_EQ(S, C.Result) << C.S << " / " << C.Old << " / " << C.New << " / " << C.Flags;
  }
}

TEST(RandomStringTest, LengthAlphabetAndSpread) {
  const std::string Alphabet = "abcdefghijklmnopqrstuvwxyz1234567890";
  EXPECT_EQ(RandomString(0), "");
  EXPECT_EQ(RandomString(-3), "");
  std::set<char> Seen;
  for (int I = 0; I < 2000; ++I) {
    const std::string S = RandomString(6);
    ASSERT_EQ(S.size(), 6u);
    for (char C : S) {
      ASSERT_NE(Alphabet.find(C), std::string::npos) << S;
      Seen.insert(C);
    }
  }
  // 2000 strings of 6 make 12000 draws from 36 characters, so an even choice practically never
  // misses one.
  EXPECT_EQ(Seen.size(), Alphabet.size());
}

TEST(DateTimeDiffSecondsTest, RoundsHalvesToEven) {
  // Two seconds before the end of a leap day, so that some of the differences cross midnight into
  // March.
  const TDateTime Base = EncodeDateTime(2024, 2, 29, 23, 59, 58, 0);
  // An exact half goes to the even neighbour: 1.5 and 2.5 seconds both give 2, and 0.5 gives 0,
  // while 501 ms is past the half and gives 1.
  const std::pair<int, int32_t> Cases[] = {// milliseconds later, seconds
                                           {1500, 2}, {2500, 2}, {499, 0}, {500, 0}, {501, 1},
                                           {-1500, -2}, {-2500, -2}, {0, 0}, {86400000, 86400}};
  for (const auto& [Ms, Seconds] : Cases) {
    // A TDateTime counts days, and a day has 86400000 milliseconds.
    const TDateTime Later = Base + Ms / 86400000.0;
    EXPECT_EQ(DateTimeDiffSeconds(Base, Later), Seconds) << Ms;
  }
  EXPECT_EQ(DateTimeDiffSeconds(Base, std::nan("")), 0);
  EXPECT_EQ(DateTimeDiffSeconds(INFINITY, Base), 0);
  // A million days are 86400000000 seconds, far above the 2147483647 that the result can hold.
  EXPECT_EQ(DateTimeDiffSeconds(0, 1e6), INT32_MAX);  // saturates instead of wrapping
}

TEST(ReplacePercentArgsTest, OnePassWithoutRescanningInsertedText) {
  EXPECT_EQ(ReplacePercentArgs("%1 and %2", {std::string("%2"), std::string("x")}), "%2 and x");
  EXPECT_EQ(ReplacePercentArgs("id %1 port %2 again %1", {7LL, 8767LL}), "id 7 port 8767 again 7");
  EXPECT_EQ(ReplacePercentArgs("%3 stays", {1LL}), "%3 stays");
  EXPECT_EQ(ReplacePercentArgs("no args %1", {}), "no args %1");
  TLogArgs Ten;
  for (int I = 1; I <= 10; ++I) Ten.emplace_back(std::string("a") + std::to_string(I));
  // With ten arguments %10 means the tenth. In the next check there is only one, so %1 is replaced
  // and the 0 stays as text: "a1" and "0" give "a10".
  EXPECT_EQ(ReplacePercentArgs("%10|%1", Ten), "a10|a1");
  EXPECT_EQ(ReplacePercentArgs("%10", {std::string("a1")}), "a10");
}

TEST(TrimTextTest, RemovesControlCharactersAndBlanks) {
  EXPECT_EQ(TrimText("  \t/srv/www \r\n"), "/srv/www");
  EXPECT_EQ(TrimText(" \x01 "), "");
  EXPECT_EQ(TrimText("a b"), "a b");
}

}  // namespace
