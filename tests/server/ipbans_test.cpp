// Address patterns, the ban test with its time arithmetic, and the choice of expired rows.

#include "ipbans_u.h"

#include <gtest/gtest.h>

#include <climits>

#include "server_core_fixture.h"
#include "storage_functions.h"

namespace {

// A TDateTime counts in days, and a day has 1440 minutes.
const TDateTime Minute = 1.0 / 1440;

TSplitIP Split(const std::string& Text) {
  TSplitIP Parts;
  SplitIP(Text, Parts);
  return Parts;
}

TEST(SplitIPTest, Parts) {
  struct Case {
    const char* Text;
    TSplitIP Parts;
  };
  // A trailing dot or an empty text leaves the open parts as wildcards. Without the dot the last
  // part given is repeated, so 192.0 becomes 192.0.0.0. A fifth part is ignored, and an empty part
  // between dots stays empty.
  const Case Cases[] = {
      {"192.0.2.7", {"192", "0", "2", "7"}},   {"192.0.2.", {"192", "0", "2", "*"}},
      {"192.0", {"192", "0", "0", "0"}},       {"", {"*", "*", "*", "*"}},
      {"192.0.2.7.9", {"192", "0", "2", "7"}}, {"192..2.7", {"192", "", "2", "7"}},
      {"*.*.2.*", {"*", "*", "2", "*"}},
  };
  for (const Case& C : Cases) EXPECT_EQ(Split(C.Text), C.Parts) << C.Text;
}

// Ban rows as read_bans.sql gives them.
class BanRows {
public:
  // Rows get the ids 1, 2, 3 and so on in the order of adding, and the returned reference lets
  // calls be chained.
  BanRows& Add(const std::string& IP, int32_t Minutes, TDateTime Created) {
    // The id comes from the count before AddRow, which would raise it.
    const std::string Values[] = {std::to_string(FRows.Count() + 1), IP, std::to_string(Minutes),
                                  DateTimeToStorageText(Created)};
    const char* Names[] = {"i_ban_id", "s_ban_ip", "i_ban_minutes", "dt_ban_created"};
    TStorageRow& Row = FRows.AddRow();
    for (int I = 0; I < 4; ++I) Row.AddField(BuildStorageField(Names[I], &Values[I], TNullBoolean::ReadsTrue));
    return *this;
  }
  // The rows stay owned by this object, so the pointer is good only while it lives.
  TStorageContainer* Rows() { return &FRows; }

private:
  TStorageContainer FRows;
};

TEST(IsBannedTest, Patterns) {
  // One time serves for both setting and testing the bans, so the results do not depend on how
  // long the test runs.
  const TDateTime NowTime = Now();
  struct Case {
    const char* Pattern;
    const char* IP;
    bool Banned;
  };
  const Case Cases[] = {
      {"192.0.2.*", "192.0.2.7", true},  {"192.0.2.*", "192.0.3.7", false}, {"192.0.*.5", "192.0.99.5", true},
      {"192.0.2.", "192.0.2.200", true}, {"192.0.2", "192.0.2.2", true},    {"192.0.2", "192.0.2.7", false},
      {"", "198.51.100.1", true},        {"192.0.2.07", "192.0.2.7", false}, {"192.0.2.7", "192.0.2.7", true},
  };
  for (const Case& C : Cases) {
    BanRows Bans;
    Bans.Add(C.Pattern, 0, NowTime);
    // Filled beforehand to show that the call clears it, whether or not the address is banned.
    std::string Remaining = "stale";
    EXPECT_EQ(IsBanned(C.IP, Bans.Rows(), Remaining, NowTime), C.Banned) << C.Pattern << " / " << C.IP;
    EXPECT_EQ(Remaining, "");
  }
}

TEST(IsBannedTest, DurationsAndRemainingTime) {
  const TDateTime NowTime = Now();
  struct Case {
    const char* Name;
    int32_t Minutes;
    TDateTime Created;
    const char* Remaining;
  };
  // The remaining time carries five seconds extra: 30 minutes less 10 gives 00:20:05. The longest
  // ban is held at 4294967295 seconds, the most that 32 unsigned bits can hold, which is 49710
  // days and 06:28:15.
  const Case Cases[] = {
      {"30 minutes set 10 ago", 30, NowTime - 10 * Minute, "00:20:05"},
      {"permanent 0", 0, NowTime - 10 * Minute, ""},
      {"permanent -1", -1, NowTime, ""},
      {"expired, not yet removed", 1, NowTime - 2 * Minute, ""},
      {"two days", 2 * 1440, NowTime, "2D 00:00:05"},
      // Neither the seconds since a zero date-time nor minutes x 60 fit 32 bits.
      {"zero creation time", 30, 0, ""},
      {"longest ban", INT32_MAX, NowTime, "49710D 06:28:15"},
  };
  for (const Case& C : Cases) {
    BanRows Bans;
    Bans.Add("192.0.2.*", C.Minutes, C.Created);
    std::string Remaining;
    // An expired row still bans, with no remaining time to show; the ban ends when its row is
    // removed.
    EXPECT_TRUE(IsBanned("192.0.2.1", Bans.Rows(), Remaining, NowTime)) << C.Name;
    EXPECT_EQ(Remaining, C.Remaining) << C.Name;
  }
}

TEST(IsBannedTest, FirstMatchingRowDecides) {
  const TDateTime NowTime = Now();
  BanRows Bans;
  // The second and third rows both match. The permanent third would leave the time empty, so
  // 00:20:05 proves that the second decided.
  Bans.Add("10.0.0.1", 0, NowTime).Add("192.0.2.*", 30, NowTime - 10 * Minute).Add("192.0.2.1", 0, NowTime);
  std::string Remaining;
  EXPECT_TRUE(IsBanned("192.0.2.1", Bans.Rows(), Remaining, NowTime));
  EXPECT_EQ(Remaining, "00:20:05");
  // Remaining still holds the time from the call before, and a miss has to clear it.
  EXPECT_FALSE(IsBanned("198.51.100.1", Bans.Rows(), Remaining, NowTime));
  EXPECT_EQ(Remaining, "");
}

TEST(IsBannedTest, NoRowsOrUnreadableRows) {
  std::string Remaining = "stale";
  EXPECT_FALSE(IsBanned("192.0.2.1", nullptr, Remaining));
  EXPECT_EQ(Remaining, "");
  TStorageContainer Empty;
  EXPECT_FALSE(IsBanned("192.0.2.1", &Empty, Remaining));

  // A matching row without its minutes: the test ends with what it had found, a ban.
  TStorageContainer Broken;
  const std::string IP = "192.0.2.1";
  Broken.AddRow().AddField(BuildStorageField("s_ban_ip", &IP, TNullBoolean::ReadsTrue));
  EXPECT_TRUE(IsBanned(IP, &Broken, Remaining));
  EXPECT_EQ(Remaining, "");
}

TEST(ExpiredBanIDsTest, OnlyTimeBansWhoseTimeIsUp) {
  const TDateTime NowTime = Now();
  BanRows Bans;
  Bans.Add("*", 1, NowTime - 2 * Minute)         // 1: over
      .Add("*", 1, NowTime - Minute)             // 2: over right now
      .Add("*", 30, NowTime - 10 * Minute)       // 3: runs
      .Add("*", 0, 0)                            // 4: permanent
      .Add("*", -5, 0)                           // 5: permanent
      .Add("*", 30, 0)                           // 6: set at the zero date-time, long over
      .Add("*", INT32_MAX, NowTime);             // 7: runs
  // Row 2 is exactly one minute old, so a ban counts as over at the very moment its time is up.
  EXPECT_EQ(ExpiredBanIDs(Bans.Rows(), NowTime), (std::vector<int32_t>{1, 2, 6}));
  EXPECT_TRUE(ExpiredBanIDs(nullptr, NowTime).empty());
}

class LoadServerBansTest : public ServerCoreStorageTest {
protected:
  void SetUp() override {
    // The base class has to go first, as it provides the Storage whose pointer the server record
    // borrows below.
    ServerCoreStorageTest::SetUp();
    Server.ServerID = 1;
    Server.Storage = Storage.get();
  }
  TServerRecord Server;
};

// Two reloads that finish out of order: the later read wins, so a ban stored between them stays.
TEST_F(LoadServerBansTest, AnOlderReadNeverReplacesANewerOne) {
  ASSERT_GT(NewBan(*Storage, 1, SQLDir, "test", "192.0.2.1", 0), 0);
  // Reading and installing are separate steps, and each read carries a number that tells its age.
  // This one sees a single ban, the next one two.
  TBanRowsRead Older = ReadServerBans(Server);
  ASSERT_GT(NewBan(*Storage, 1, SQLDir, "test", "192.0.2.2", 0), 0);
  TBanRowsRead Newer = ReadServerBans(Server);
  EXPECT_LT(Older.Number, Newer.Number);
  InstallServerBans(Server, std::move(Newer));
  // Were this older read accepted, the count would drop to 1 and the second ban would be lost.
  InstallServerBans(Server, std::move(Older));
  EXPECT_EQ(ServerBanCount(Server), 2);

  // A reload in order still replaces the rows, also by none.
  ASSERT_TRUE(DeleteBanIP(*Storage, 1, SQLDir, "192.0.2.1"));
  LoadServerBans(Server);
  EXPECT_EQ(ServerBanCount(Server), 1);
  ASSERT_TRUE(DeleteBanIP(*Storage, 1, SQLDir, "192.0.2.2"));
  LoadServerBans(Server);
  // A newer read without rows is installed like any other and is not mistaken for a failed one.
  EXPECT_EQ(ServerBanCount(Server), 0);
}

}  // namespace
