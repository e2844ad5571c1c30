#include <gtest/gtest.h>

#include <set>

#include "websession_u.h"

namespace {

constexpr TDateTime Second = 1.0 / 86400;

TEST(WebSessionStore, IdsAre128RandomBitsInHex) {
  TWebSessionStore Store(900);
  std::set<std::string> Ids;
  for (int I = 0; I < 200; ++I) {
    const std::string Id = Store.Create("127.0.0.1")->Id();
    ASSERT_EQ(Id.size(), 32u);
    EXPECT_EQ(Id.find_first_not_of("0123456789abcdef"), std::string::npos);
    Ids.insert(Id);
  }
  EXPECT_EQ(Ids.size(), 200u);
}

TEST(WebSessionStore, RenewMovesTheSessionToANewIdAndForgetsTheOld) {
  TWebSessionStore Store(900);
  const auto Session = Store.Create("127.0.0.1");
  Session->SetValue("username", "a");
  const std::string Old = Session->Id();
  Store.Renew(*Session);
  EXPECT_NE(Session->Id(), Old);
  EXPECT_EQ(Store.Find(Old), nullptr);
  EXPECT_EQ(Store.Find(Session->Id()), Session);
  EXPECT_EQ(Session->Value("USERNAME"), "a");
  Store.End(*Session);
  EXPECT_EQ(Store.Find(Session->Id()), nullptr);
}

TEST(WebSessionStore, ASessionEndsAfterItsIdleTime) {
  TWebSessionStore Store(900);
  const TDateTime Start = 46000;
  const auto Session = Store.Create("127.0.0.1", Start);
  EXPECT_EQ(Store.Find(Session->Id(), Start + 899 * Second), Session);  // restarts the idle time
  EXPECT_EQ(Store.Find(Session->Id(), Start + 1798 * Second), Session);
  Store.Purge(Start + 2698 * Second);
  EXPECT_EQ(Store.Count(), 1u);
  Store.Purge(Start + 2700 * Second);
  EXPECT_EQ(Store.Count(), 0u);
  const auto Other = Store.Create("127.0.0.1", Start);
  EXPECT_EQ(Store.Find(Other->Id(), Start + 901 * Second), nullptr);
}

// Every request without a known cookie makes a session: a flood of them must not grow the store
// without end, nor push out the sessions of those who logged in.
TEST(WebSessionStore, AFullStoreDropsTheLongestIdleAnonymousSession) {
  TWebSessionStore Store(900, 3);
  const TDateTime Start = 46000;
  const auto Admin = Store.Create("127.0.0.1", Start);
  Admin->SetValue("loggedin", "1");
  const auto Older = Store.Create("127.0.0.1", Start + Second);
  const auto Newer = Store.Create("127.0.0.1", Start + 2 * Second);
  const auto Fourth = Store.Create("127.0.0.1", Start + 3 * Second);
  EXPECT_EQ(Store.Count(), 3u);
  EXPECT_EQ(Store.Find(Older->Id(), Start + 4 * Second), nullptr);
  for (const auto& Kept : {Admin, Newer, Fourth}) EXPECT_EQ(Store.Find(Kept->Id(), Start + 4 * Second), Kept);

  // Only logged-in sessions left: the longest idle of them makes room.
  for (const auto& Session : {Newer, Fourth}) Session->SetValue("loggedin", "1");
  EXPECT_EQ(Store.Find(Fourth->Id(), Start + 5 * Second), Fourth);
  EXPECT_EQ(Store.Find(Admin->Id(), Start + 6 * Second), Admin);
  const auto Fifth = Store.Create("127.0.0.1", Start + 7 * Second);
  EXPECT_EQ(Store.Count(), 3u);
  EXPECT_EQ(Store.Find(Newer->Id(), Start + 8 * Second), nullptr);
  EXPECT_EQ(Store.Find(Fifth->Id(), Start + 8 * Second), Fifth);
}

TEST(WebSession, ValuesIgnoreLetterCaseAndTheEmptyTextRemoves) {
  TWebSession Session("id", "127.0.0.1", 0);
  Session.SetValue("LOGGEDIN", "1");
  EXPECT_EQ(Session.Value("loggedin"), "1");
  Session.SetValue("loggedIn", "");
  EXPECT_TRUE(Session.Values().empty());
}

}  // namespace
