// Who sees whom on clan and public servers, and how players leave: quitting, a login that never
// enters, a client that falls silent.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "daemon_fixture.h"

namespace {

// Each test starts a real daemon, joins protocol clients to it and compares the player list a
// client holds and the enter and leave notices it gets. Joined does login and entry, Trees gives
// the same channels to a public or a clan server, and Nicknames makes player lists comparable.
// Wait is the upper limit, in milliseconds, for something that must happen; Quiet is how long a
// client is watched for something that must not.
constexpr int Wait = 5000;
constexpr int Quiet = 400;

using TSession = std::unique_ptr<TClientSession>;

// Returns null when the login or the entry fails, so callers assert the pointer before using it.
// Options is a copy: its port is replaced with the daemon's, and the rest stays as the caller set
// it.
TSession Joined(const TDaemon& Daemon, const std::string& Nick, const std::string& Channel = "",
                const std::string& Sub = "", TClientOptions Options = {}) {
  Options.ServerPort = Daemon.Port();
  auto Session = std::make_unique<TClientSession>(Options);
  if (Session->Login(AnonymousLogin(Nick), Wait).LoginResult != 1) return nullptr;
  if (!Session->EnterServer(Channel, Sub, "", 0, Wait)) return nullptr;
  return Session;
}

// Sorted, so that a comparison does not depend on the order in which the players are listed.
std::vector<std::string> Nicknames(const TClientSession& S) {
  std::vector<std::string> Names;
  for (const auto& P : S.Players()) Names.push_back(P.Nickname);
  std::sort(Names.begin(), Names.end());
  return Names;
}

TServerSetup Trees(bool Clan) {
  TServerSetup Setup;
  Setup.Clan = Clan;
  Setup.Channels = {{"Lobby", "", "", 8, 32}, {"Corner", "Lobby", "", 0, 32}, {"Other", "", "", 0, 32}};
  return Setup;
}

TEST(E2EScope, PublicServerShowsOnlyTheOwnChannelTree) {
  TDaemon Daemon(Trees(false));
  auto InLobby = Joined(Daemon, "inlobby", "Lobby");
  auto InOther = Joined(Daemon, "inother", "Other");
  ASSERT_TRUE(InLobby && InOther);
  EXPECT_EQ(Nicknames(*InOther), std::vector<std::string>{"inother"});

  auto InCorner = Joined(Daemon, "incorner", "Lobby", "Corner");
  ASSERT_TRUE(InCorner);
  EXPECT_EQ(Nicknames(*InCorner), (std::vector<std::string>{"incorner", "inlobby"}));
  const auto Entered = InLobby->WaitForEnteredScope(Wait);
  ASSERT_TRUE(Entered);
  EXPECT_EQ(Entered->Nickname, "incorner");
  // InLobby already has its notice by now, so the short Quiet gives a stray one for InOther time
  // to show.
  EXPECT_TRUE(InOther->NoCommandFor(CodeEnteredScope, Quiet));

  InCorner->Quit();
  const auto Left = InLobby->WaitForLeftScope(Wait);
  ASSERT_TRUE(Left);
  EXPECT_EQ(Left->PlayerId, static_cast<int32_t>(InCorner->PlayerId()));
  EXPECT_TRUE(InOther->NoCommandFor(CodeLeftScope, Quiet));
}

TEST(E2EScope, ClanServerShowsEveryone) {
  TDaemon Daemon(Trees(true));
  auto InLobby = Joined(Daemon, "inlobby", "Lobby");
  ASSERT_TRUE(InLobby);
  auto InOther = Joined(Daemon, "inother", "Other");
  ASSERT_TRUE(InOther);
  EXPECT_EQ(Nicknames(*InOther), (std::vector<std::string>{"inlobby", "inother"}));
  ASSERT_TRUE(InLobby->WaitForEnteredScope(Wait));
  InOther->Quit();
  const auto Left = InLobby->WaitForLeftScope(Wait);
  ASSERT_TRUE(Left);
  EXPECT_EQ(Left->Reason, 1);
}

TEST(E2EScope, LoginThatNeverEntersTimesOutUnseen) {
  TDaemon Daemon;
  auto Watcher = Joined(Daemon, "watcher");
  ASSERT_TRUE(Watcher);
  {
    TClientSession Lingering(Daemon.ClientOptions());
    ASSERT_EQ(Lingering.Login(AnonymousLogin("lingering"), Wait).LoginResult, 1);
    // Never enters: its connection stays in the login state until the login time-out.
  }
  EXPECT_TRUE(Watcher->NoCommandFor(CodeEnteredScope, 3500));
  // The wait above has already given a leave notice its time to arrive, so this check adds none.
  EXPECT_TRUE(Watcher->NoCommandFor(CodeLeftScope, 0));
  // The nickname is free again: the record went with the connection.
  auto Again = std::make_unique<TClientSession>(Daemon.ClientOptions());
  ASSERT_EQ(LoginWhenFree(*Again, AnonymousLogin("lingering"), Wait), 1);
  ASSERT_TRUE(Again->EnterServer("", "", "", 0, Wait));
  EXPECT_EQ(Nicknames(*Again), (std::vector<std::string>{"lingering", "watcher"}));
}

TEST(E2EScope, SilentClientTimesOutAndIsSeenToLeave) {
  TDaemon Daemon;
  // Watcher has to outlast the silence it observes, so it gets a keep-alive interval of one
  // second; Silent has the default options.
  TClientOptions KeepAlive;
  KeepAlive.KeepAliveMs = 1000;
  auto Watcher = Joined(Daemon, "watcher", "", "", KeepAlive);
  auto Silent = Joined(Daemon, "silent");
  ASSERT_TRUE(Watcher && Silent);
  ASSERT_TRUE(Watcher->WaitForEnteredScope(Wait));
  const int32_t SilentId = static_cast<int32_t>(Silent->PlayerId());
  Silent->Client().Pump(100);  // acknowledges the last commands, then falls silent
  // The notice comes only after the server's own time-out for a silent client, hence 45 seconds in
  // place of Wait.
  const auto Left = Watcher->WaitForLeftScope(45000);
  ASSERT_TRUE(Left);
  EXPECT_EQ(Left->PlayerId, SilentId);
  EXPECT_EQ(Left->Reason, 1);
}

}  // namespace
