// The listener's building blocks that need no running server: the failed-login guard and the
// texts read from fixed datagram fields.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "Packets.h"
#include "clientloglimit_u.h"
#include "failedlogins_u.h"
#include "wiretext_u.h"

namespace {

constexpr double Second = 1.0 / 86400.0;

TEST(FailedLogins, FourFailuresAllowedTheFifthBlocks) {
  TFailedLogins Guard;
  const TDateTime T0 = 45000.0;
  for (int I = 0; I < 3; ++I) Guard.CountFailedLogin("192.0.2.7", T0);
  EXPECT_FALSE(Guard.LoginAttemptsExceeded("192.0.2.7"));
  Guard.CountFailedLogin("192.0.2.7", T0);
  EXPECT_TRUE(Guard.LoginAttemptsExceeded("192.0.2.7"));
  EXPECT_FALSE(Guard.LoginAttemptsExceeded("192.0.2.8"));
  Guard.ClearLoginAttempts("192.0.2.7");
  EXPECT_FALSE(Guard.LoginAttemptsExceeded("192.0.2.7"));
}

TEST(FailedLogins, CountSaturatesSoABlockedAddressStaysBlocked) {
  TFailedLogins Guard;
  const TDateTime T0 = 45000.0;
  for (int I = 0; I < 300; ++I) Guard.CountFailedLogin("192.0.2.7", T0);
  EXPECT_EQ(Guard.Find("192.0.2.7").Failures, 255);
  EXPECT_TRUE(Guard.LoginAttemptsExceeded("192.0.2.7"));
}

// The listener, the query interface and the web administration key their records alike.
TEST(FailedLogins, AddressesThatShareTheirFirstTwentyCharactersCountApart) {
  TFailedLogins Guard;
  const TDateTime T0 = 45000.0;
  const std::string Blocked = "2001:db8:aaaa:bbbb:cccc::1";
  const std::string Neighbour = "2001:db8:aaaa:bbbb:cccc::2";
  ASSERT_EQ(Blocked.substr(0, TFailedLogins::MaxIPLength), Neighbour.substr(0, TFailedLogins::MaxIPLength));
  for (int I = 0; I < 4; ++I) Guard.CountFailedLogin(Blocked, T0);
  EXPECT_TRUE(Guard.LoginAttemptsExceeded(Blocked));
  EXPECT_FALSE(Guard.LoginAttemptsExceeded(Neighbour));
  EXPECT_EQ(Guard.Find(Neighbour).Failures, 0);
  EXPECT_EQ(Guard.Find(Blocked).IP, Blocked.substr(0, TFailedLogins::MaxIPLength));
  Guard.CountFailedLogin(Neighbour, T0);
  EXPECT_EQ(Guard.Count(), 2u);
  Guard.ClearLoginAttempts(Neighbour);
  EXPECT_TRUE(Guard.LoginAttemptsExceeded(Blocked));
}

TEST(FailedLogins, PurgeKeepsBannedAddressesTenMinutes) {
  TFailedLogins Guard;
  const TDateTime T0 = 45000.0;
  for (int I = 0; I < 5; ++I) {
    Guard.CountFailedLogin("192.0.2.1", T0);
    Guard.CountFailedLogin("192.0.2.2", T0);
  }
  Guard.MarkBanned("192.0.2.1", T0);
  Guard.PurgeLoginAttempts(T0 + 61 * Second);
  EXPECT_TRUE(Guard.LoginAttemptsExceeded("192.0.2.1"));
  EXPECT_FALSE(Guard.LoginAttemptsExceeded("192.0.2.2"));
  Guard.PurgeLoginAttempts(T0 + 599 * Second);
  EXPECT_EQ(Guard.Count(), 1u);
  Guard.PurgeLoginAttempts(T0 + 601 * Second);
  EXPECT_EQ(Guard.Count(), 0u);
}

// Guesses being checked count against their address for the next guess, but they block nothing
// else of it (a page, a new connection) until they turn out wrong; a guess beyond the allowance
// waits for them, as one of them may be right.
TEST(FailedLogins, GuessesBeingCheckedBlockOnlyFurtherGuesses) {
  TFailedLogins Guard;
  const std::string IP = "192.0.2.9";
  std::vector<TLoginGuess> InFlight;
  for (int I = 0; I <= TFailedLogins::AllowedFailures; ++I) {
    InFlight.push_back(Guard.ReserveLoginAttempt(IP));
    ASSERT_TRUE(InFlight.back().Admitted()) << I;
  }
  EXPECT_FALSE(Guard.LoginAttemptsExceeded(IP));

  std::atomic<bool> Answered{false};
  bool Admitted = true;
  std::thread Next([&] {
    Admitted = Guard.ReserveLoginAttempt(IP).Admitted();
    Answered = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(Answered) << "a guess beyond the allowance waits for those being checked";
  // All of them wrong, and settled as such before their answers go out, while still in scope.
  for (TLoginGuess& Guess : InFlight) Guess.Failed();
  Next.join();
  EXPECT_FALSE(Admitted);
  EXPECT_TRUE(Guard.LoginAttemptsExceeded(IP));
  InFlight.clear();
  EXPECT_EQ(Guard.Find(IP).Failures, TFailedLogins::AllowedFailures + 2) << "a settled guess is not counted again";
}

// One line per client and text a minute; the next one written carries the count left out.
TEST(ClientLogLimit, OnceAMinutePerClientAndLineWithTheCountLeftOut) {
  TClientLogLimit Limit;
  const auto T0 = TClientLogLimit::TClock::time_point{} + std::chrono::hours(1);
  uint64_t LeftOut = 99;
  EXPECT_TRUE(Limit.Admit(1, "bad size", T0, LeftOut));
  EXPECT_EQ(LeftOut, 0u);
  for (int I = 0; I < 500; ++I) EXPECT_FALSE(Limit.Admit(1, "bad size", T0 + std::chrono::milliseconds(I * 100), LeftOut));
  EXPECT_TRUE(Limit.Admit(1, "no parent", T0, LeftOut));  // another line of the same client
  EXPECT_TRUE(Limit.Admit(2, "bad size", T0, LeftOut));   // another client
  EXPECT_FALSE(Limit.Admit(1, "bad size", T0 + std::chrono::seconds(59), LeftOut));
  EXPECT_TRUE(Limit.Admit(1, "bad size", T0 + std::chrono::seconds(60), LeftOut));
  EXPECT_EQ(LeftOut, 501u);
  EXPECT_FALSE(Limit.Admit(1, "bad size", T0 + std::chrono::seconds(61), LeftOut));
}

// Many clients in a minute: old entries go, recent ones keep limiting.
TEST(ClientLogLimit, ManyClientsKeepTheLimitOfTheRecentOnes) {
  TClientLogLimit Limit;
  const auto T0 = TClientLogLimit::TClock::time_point{} + std::chrono::hours(1);
  uint64_t LeftOut = 0;
  for (int32_t Player = 0; Player < 3000; ++Player)
    EXPECT_TRUE(Limit.Admit(Player, "line", T0 + std::chrono::milliseconds(Player * 30), LeftOut)) << Player;
  EXPECT_FALSE(Limit.Admit(2999, "line", T0 + std::chrono::seconds(90), LeftOut));
}

TEST(WireText, ShortTextsStayInsideTheirField) {
  auto Packet = NewCommandPacket(5, 0, 0, 60);
  WriteShortTextField(*Packet, 24, std::string(40, 'x'));
  EXPECT_EQ(Packet->U8(24), 29);
  std::string Text;
  EXPECT_TRUE(ReadShortTextField(*Packet, 24, Text));
  EXPECT_EQ(Text, std::string(29, 'x'));
  EXPECT_EQ(Packet->U8(54), 0);  // the next field is untouched

  Packet->SetU8(24, 200);  // a length beyond the field
  EXPECT_FALSE(ReadShortTextField(*Packet, 24, Text));
  EXPECT_EQ(Text.size(), 29u);

  // A field that does not fit into the datagram is not read at all.
  EXPECT_FALSE(ReadShortTextField(*Packet, 70, Text));
  EXPECT_TRUE(Text.empty());
  EXPECT_THROW(WriteShortTextField(*Packet, 70, "x"), EPacket);
}

TEST(WireText, LongTextAndNullText) {
  auto Packet = NewCommandPacket(8, 0, 0, 256);
  WriteLongTextField(*Packet, 24, std::string(300, 'y'));
  EXPECT_EQ(Packet->U8(24), 255);
  AppendNullText(*Packet, "tail");
  EXPECT_EQ(Packet->Size(), 24u + 256u + 5u);
  EXPECT_EQ(Packet->U8(Packet->Size() - 1), 0);
}

}  // namespace
