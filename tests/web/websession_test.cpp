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

TEST(WebSession, ValuesIgnoreLetterCaseAndTheEmptyTextRemoves) {
  TWebSession Session("id", "127.0.0.1", 0);
  Session.SetValue("LOGGEDIN", "1");
  EXPECT_EQ(Session.Value("loggedin"), "1");
  Session.SetValue("loggedIn", "");
  EXPECT_TRUE(Session.Values().empty());
}

}  // namespace
