// Kicks, channel switches and moves from the client's side: each request with its refusals, and
// which clients learn of the move on clan and public servers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "clientcommands_u.h"
#include "command_helpers.h"

namespace {

// Moderated and Hierarchical are separate bits, 2 and 8, that go into the fourth field of a
// channel row in MovesSetup; a 0 there sets neither.
constexpr uint16_t Moderated = 2, Hierarchical = 8;
// Both values are compared with the reason in a left-scope notice: 2 where a player was kicked, 6
// where it is still connected but moved to a tree the receiver does not see.
constexpr uint16_t ReasonKicked = 2, ReasonOutOfView = 6;

// Builds the channel trees the tests share; Clan selects a clan server or, when false, a public
// one. Corner hangs under Lobby and Inner under Vault, so a switch from Lobby to Corner stays in
// one tree while one to Other leaves it. Inner has no password of its own but sits below a channel
// that has one. Tiny has a limit of 1, so a single player fills it.
TServerSetup MovesSetup(bool Clan) {
  TServerSetup Setup;
  Setup.Clan = Clan;
  Setup.Channels = {{"Lobby", "", "", Hierarchical, 32}, {"Corner", "Lobby", "", 0, 32},
                    {"Other", "", "", 0, 32},           {"Locked", "", "pw", 0, 32},
                    {"Vault", "", "vault-pw", Hierarchical, 32}, {"Inner", "Vault", "", 0, 32},
                    {"Tiny", "", "", 0, 1},             {"Stage", "", "", Moderated, 32}};
  // The true flag makes boss the server admin. The account chief lacks it and gets its rights from
  // the privilege row for Lobby alone, which lets the tests tell a channel admin from a server
  // admin.
  Setup.Accounts = {{"boss", "boss-pass", true}, {"chief", "chief-pass", false}};
  Setup.ChannelPrivileges = {{"chief", "Lobby", 1}};
  return Setup;
}

// The result is empty both when no command with this code arrives and when its payload does not
// parse, so callers must check it before they read a field.
std::optional<TMoveNotice> MoveSeenBy(TClientSession& Player, int16_t Code) {
  auto Notice = NextOf(Player, Code);
  return Notice ? ParseMoveNotice(*Notice) : std::nullopt;
}

TEST(E2EPlayerMoves, KickRefusals) {
  TDaemon Daemon(MovesSetup(true));
  TPlayer Boss = JoinAs(Daemon, AccountLogin("boss", "boss", "boss-pass"));
  TPlayer Anon = JoinAnonymous(Daemon, "anon");
  ASSERT_TRUE(Boss && Anon);
  // The target exists and is online, so the refusal can come from the missing right and not from a
  // bad id.
  RunCases(*Anon, {{"kick without the right", CodePlayerKick, IdAndTextPayload(Id(*Boss), ""), -1009}});
  RunCases(*Boss, {{"kick of a player that does not exist", CodePlayerKick, IdAndTextPayload(9999, ""), -100}});
}

TEST(E2EPlayerMoves, KickOfAServerAdminNeedsAServerAdmin) {
  TServerSetup Setup = MovesSetup(true);
  // Anonymous players get the kick right here, so the refusal for boss below must come from the
  // target's rank. The kick of victim that follows shows that the granted right really works.
  Setup.AdjustPrivileges = [](TServerPrivileges& P) { P[ugAnonymous].Include(upKickPlayerFromServer); };
  TDaemon Daemon(Setup);
  TPlayer Boss = JoinAs(Daemon, AccountLogin("boss", "boss", "boss-pass"));
  TPlayer Anon = JoinAnonymous(Daemon, "anon");
  TPlayer Victim = JoinAnonymous(Daemon, "victim");
  ASSERT_TRUE(Boss && Anon && Victim);
  RunCases(*Anon, {{"a server admin kicked by a player", CodePlayerKick, IdAndTextPayload(Id(*Boss), ""), -1009}});

  SendAcked(*Anon, CodePlayerKick, IdAndTextPayload(Id(*Victim), "bye now"));
  // The victim and an onlooker must get the same notice, with the kicker's id and the kick text in
  // it.
  for (TClientSession* Receiver : {Victim.get(), Boss.get()}) {
    const auto Left = Receiver->WaitForLeftScope(CommandWait);
    ASSERT_TRUE(Left);
    EXPECT_EQ(Left->PlayerId, Id(*Victim));
    EXPECT_EQ(Left->Reason, ReasonKicked);
    EXPECT_EQ(Left->CausingPlayerId, Id(*Anon));
    EXPECT_EQ(Left->Text, "bye now");
  }
  // The server admins are told who kicked whom.
  const auto Told = NextOf(*Boss, CodeTextMessage);
  ASSERT_TRUE(Told);
  // The text runs from byte 35 up to, but not including, the last payload byte; a payload of 36
  // bytes would give an empty text.
  const std::string Text(Told->Payload.begin() + 35, Told->Payload.end() - 1);
  EXPECT_EQ(Text, "Client \"victim\" got kicked from Server by \"anon\", reason \"bye now\"");
  // The kicker holds the kick right but is no server admin, so the report about its own kick must
  // not reach it.
  EXPECT_TRUE(Anon->NoCommandFor(CodeTextMessage, CommandQuiet));
}

TEST(E2EPlayerMoves, KickOfAPlayerStillLoggingInClosesItsConnection) {
  TDaemon Daemon(MovesSetup(true));
  TPlayer Boss = JoinAs(Daemon, AccountLogin("boss", "boss", "boss-pass"));
  ASSERT_TRUE(Boss);
  // Login stops after the login reply, whereas Join also enters the server. The reply already
  // carries a player id, so boss can address a player that has not entered yet.
  TClientSession Entering(Daemon.ClientOptions());
  const TLoginReply Reply = Entering.Login(AnonymousLogin("entering"), CommandWait);
  ASSERT_EQ(Reply.LoginResult, 1);
  ASSERT_EQ(Outcome(*Boss, CodePlayerKick, IdAndTextPayload(static_cast<int32_t>(Reply.PlayerId), "not now"), 0), 0);
  // Only the player itself is told; its connection closes after that notice.
  const auto Left = Entering.WaitForLeftScope(CommandWait);
  ASSERT_TRUE(Left);
  EXPECT_EQ(Left->Reason, ReasonKicked);
  EXPECT_EQ(Left->Text, "not now");
  // The others were never shown this player, so there is no leaving for them to hear about.
  EXPECT_TRUE(Boss->NoCommandFor(CodeLeftScope, CommandQuiet));
  // Entering stays in scope until the test ends, so the nickname cannot have been freed by its
  // destructor; the daemon must have dropped the record itself.
  Entering.Client().Pump(200);
  // Its record went with the connection, long before a login time-out: the nickname is free.
  TClientSession Again(Daemon.ClientOptions());
  EXPECT_EQ(Again.Login(AnonymousLogin("entering"), CommandWait).LoginResult, 1);
}

TEST(E2EPlayerMoves, KickFromChannel) {
  TDaemon Daemon(MovesSetup(true));
  // Chief joins Lobby, where its privilege row applies. Boss and target sit in the same channel,
  // so the outcomes below differ by the rank of the target and not by its place.
  TPlayer Chief = JoinAs(Daemon, AccountLogin("chief", "chief", "chief-pass"), "Lobby");
  TPlayer Boss = JoinAs(Daemon, AccountLogin("boss", "boss", "boss-pass"), "Lobby");
  TPlayer Target = JoinAnonymous(Daemon, "target", "Lobby");
  TPlayer Anon = JoinAnonymous(Daemon, "anon");
  ASSERT_TRUE(Chief && Boss && Target && Anon);
  // Default is not among the channels MovesSetup adds; it is where anon joined without naming a
  // channel, and where a player kicked from its channel is expected to land.
  const int32_t Lobby = ChannelIdOf(*Anon, "Lobby"), Home = ChannelIdOf(*Anon, "Default");
  RunCases(*Anon, {{"without the right in the channel", CodePlayerKickFromChannel,
                    IdAndTextPayload(Id(*Target), ""), -1009}});
  RunCases(*Chief,
           {{"player that does not exist", CodePlayerKickFromChannel, IdAndTextPayload(9999, ""), -100},
            {"a server admin kicked by a channel admin", CodePlayerKickFromChannel, IdAndTextPayload(Id(*Boss), ""),
             -1009}});
  SendAcked(*Chief, CodePlayerKickFromChannel, IdAndTextPayload(Id(*Target), "out"));
  // Anon sits in Default, outside the Lobby tree, and still gets the notice, because on a clan
  // server the move is seen across trees.
  for (TClientSession* Receiver : {Target.get(), Anon.get()}) {
    const auto Kicked = MoveSeenBy(*Receiver, CodeKickedFromChannel);
    ASSERT_TRUE(Kicked);
    EXPECT_EQ(Kicked->PlayerId, Id(*Target));
    EXPECT_EQ(Kicked->OldChannelId, Lobby);
    EXPECT_EQ(Kicked->NewChannelId, Home);
    EXPECT_EQ(Kicked->Reason, "out");
  }
}

// A banned player leaves its channel at once, as a kicked one does, though its client has not yet
// taken in the notice that closes its connection: its place in a full channel is free.
TEST(E2EPlayerMoves, ABannedPlayersPlaceInAFullChannelIsFreeAtOnce) {
  TDaemon Daemon(MovesSetup(true));
  TPlayer Boss = JoinAs(Daemon, AccountLogin("boss", "boss", "boss-pass"));
  TPlayer Anon = JoinAnonymous(Daemon, "anon");
  // Crowd takes the one place in Tiny, so the switch at the end can succeed only if the ban has
  // freed it.
  TPlayer Crowd = JoinAnonymous(Daemon, "crowd", "Tiny");
  ASSERT_TRUE(Boss && Anon && Crowd);
  SendAcked(*Boss, CodeBanIpPlayer, BanIpPlayerRequest(Id(*Crowd), 1, "out"));
  // Waiting for this notice makes sure the daemon has handled the ban before the switch is sent.
  // Crowd is not pumped in between, so its client has not yet reacted.
  ASSERT_TRUE(Anon->WaitForLeftScope(CommandWait));
  RunCases(*Anon, {{"switch into the place the banned player left", CodePlayerChannelSwitch,
                    IdAndTextPayload(ChannelIdOf(*Anon, "Tiny"), ""), 0}},
           CodeSwitchedChannel);
}

TEST(E2EPlayerMoves, ChannelSwitchRefusals) {
  TDaemon Daemon(MovesSetup(true));
  TPlayer Anon = JoinAnonymous(Daemon, "anon");
  TPlayer Crowd = JoinAnonymous(Daemon, "crowd", "Tiny");
  ASSERT_TRUE(Anon && Crowd);
  auto C = [&](const std::string& Name) { return ChannelIdOf(*Anon, Name); };
  // An empty text means that no password is given. The code depends on where the password sits:
  // Locked has its own and gives -1009, while Inner is protected through Vault and gives -110.
  // Crowd already fills Tiny, hence -113.
  RunCases(*Anon,
           {{"channel that does not exist", CodePlayerChannelSwitch, IdAndTextPayload(9999, ""), -102},
            {"protected channel without a password or the right", CodePlayerChannelSwitch,
             IdAndTextPayload(C("Locked"), ""), -1009},
            {"subchannel of a protected channel without a password", CodePlayerChannelSwitch,
             IdAndTextPayload(C("Inner"), ""), -110},
            {"full channel", CodePlayerChannelSwitch, IdAndTextPayload(C("Tiny"), ""), -113}});
  // A wrong password is answered with the channel id after the error reply.
  std::optional<TClientCommand> Reply;
  // The last argument keeps the error reply so that its payload can be read. The ASSERT stops the
  // test on another outcome, before Reply is dereferenced.
  ASSERT_EQ(Outcome(*Anon, CodePlayerChannelSwitch, IdAndTextPayload(C("Locked"), "wrong"), 0, &Reply), -111);
  EXPECT_EQ(Reply->Payload.size(), 10u);
  EXPECT_EQ(ParseWrongPasswordChannel(*Reply), C("Locked"));
  // With the password it works.
  ASSERT_EQ(Outcome(*Anon, CodePlayerChannelSwitch, IdAndTextPayload(C("Inner"), "vault-pw"), CodeSwitchedChannel), 0);
}

TEST(E2EPlayerMoves, AdminJoinsAProtectedChannelWithoutItsPassword) {
  TDaemon Daemon(MovesSetup(true));
  TPlayer Boss = JoinAs(Daemon, AccountLogin("boss", "boss", "boss-pass"));
  ASSERT_TRUE(Boss);
  // The same request, with the same empty password, is refused with -1009 for an anonymous player
  // in ChannelSwitchRefusals.
  EXPECT_EQ(Outcome(*Boss, CodePlayerChannelSwitch, IdAndTextPayload(ChannelIdOf(*Boss, "Locked"), ""),
                    CodeSwitchedChannel),
            0);
}

TEST(E2EPlayerMoves, SwitchOnAPublicServerChangesWhoSeesTheMover) {
  TDaemon Daemon(MovesSetup(false));
  // On a public server a player sees its own channel tree. Mover and inlobby share the Lobby tree
  // and inother is in a second one, so both sides of a move can be watched.
  TPlayer Mover = JoinAnonymous(Daemon, "mover", "Lobby");
  TPlayer InLobby = JoinAnonymous(Daemon, "inlobby", "Lobby");
  TPlayer InOther = JoinAnonymous(Daemon, "inother", "Other");
  ASSERT_TRUE(Mover && InLobby && InOther);
  const int32_t Lobby = ChannelIdOf(*Mover, "Lobby"), Corner = ChannelIdOf(*Mover, "Corner");
  const int32_t Other = ChannelIdOf(*Mover, "Other");
  ASSERT_TRUE(Mover->WaitForEnteredScope(CommandWait));  // inlobby came in after the mover

  // Inside one tree: the tree hears 103, the other tree nothing.
  SendAcked(*Mover, CodePlayerChannelSwitch, IdAndTextPayload(Corner, ""));
  auto Seen = MoveSeenBy(*InLobby, CodeSwitchedChannel);
  ASSERT_TRUE(Seen);
  EXPECT_EQ(Seen->OldChannelId, Lobby);
  EXPECT_EQ(Seen->NewChannelId, Corner);
  // Taking the mover's own notice here leaves the check after the second switch to find the notice
  // of that switch.
  ASSERT_TRUE(MoveSeenBy(*Mover, CodeSwitchedChannel));
  EXPECT_TRUE(InOther->NoCommandFor(CodeSwitchedChannel, CommandQuiet));

  // Into another tree: the old tree forgets the mover, the new tree learns of it, and the mover
  // gets the new tree's players.
  SendAcked(*Mover, CodePlayerChannelSwitch, IdAndTextPayload(Other, ""));
  ASSERT_TRUE(MoveSeenBy(*Mover, CodeSwitchedChannel));
  const auto Left = InLobby->WaitForLeftScope(CommandWait);
  ASSERT_TRUE(Left);
  EXPECT_EQ(Left->PlayerId, Id(*Mover));
  // Reason 6 tells inlobby that the mover went out of view; the mover is still connected.
  EXPECT_EQ(Left->Reason, ReasonOutOfView);
  const auto Entered = InOther->WaitForEnteredScope(CommandWait);
  ASSERT_TRUE(Entered);
  EXPECT_EQ(Entered->PlayerId, Id(*Mover));
  const auto List = NextOf(*Mover, CodeSwitchedPlayerList);
  ASSERT_TRUE(List);
  const auto Players = ParsePlayerList(List->Payload);
  // The list holds the players already in the new tree without the mover itself: inother alone
  // makes 1.
  ASSERT_EQ(Players.size(), 1u);
  EXPECT_EQ(Players[0].Nickname, "inother");
  // For the second switch inlobby gets the left-scope notice instead of a switch notice, not both.
  EXPECT_TRUE(InLobby->NoCommandFor(CodeSwitchedChannel, CommandQuiet));
}

TEST(E2EPlayerMoves, MovePlayer) {
  TDaemon Daemon(MovesSetup(false));
  TPlayer Boss = JoinAs(Daemon, AccountLogin("boss", "boss", "boss-pass"), "Lobby");
  TPlayer Target = JoinAnonymous(Daemon, "target", "Lobby");
  TPlayer Crowd = JoinAnonymous(Daemon, "crowd", "Tiny");
  ASSERT_TRUE(Boss && Target && Crowd);
  auto C = [&](const std::string& Name) { return ChannelIdOf(*Boss, Name); };
  // Target is an ordinary player, so even a valid player and channel give -1009.
  RunCases(*Target, {{"move without the right", CodePlayerMove, MovePlayerPayload(Id(*Boss), C("Other")), -1009}});
  // Target is in Lobby from its join, so moving it there again is an error, -119, and not a silent
  // success.
  RunCases(*Boss,
           {{"channel that does not exist", CodePlayerMove, MovePlayerPayload(Id(*Target), 9999), -102},
            {"player that does not exist", CodePlayerMove, MovePlayerPayload(9999, C("Other")), -100},
            {"player already in that channel", CodePlayerMove, MovePlayerPayload(Id(*Target), C("Lobby")), -119}});
  Target->Client().Pump(100);
  // Neither the limit nor the password stops a move.
  SendAcked(*Boss, CodePlayerMove, MovePlayerPayload(Id(*Target), C("Tiny")));
  // Crowd is in the tree the target arrives in and still gets the old channel's id, although Lobby
  // lies outside its own view.
  for (TClientSession* Receiver : {Target.get(), Crowd.get()}) {
    const auto Moved = MoveSeenBy(*Receiver, CodeMovedToChannel);
    ASSERT_TRUE(Moved);
    EXPECT_EQ(Moved->PlayerId, Id(*Target));
    EXPECT_EQ(Moved->OldChannelId, C("Lobby"));
    EXPECT_EQ(Moved->NewChannelId, C("Tiny"));
    EXPECT_EQ(Moved->CausingPlayerId, Id(*Boss));
  }
  // The old tree on this public server no longer sees the target.
  const auto Left = Boss->WaitForLeftScope(CommandWait);
  ASSERT_TRUE(Left);
  EXPECT_EQ(Left->Reason, ReasonOutOfView);
  EXPECT_TRUE(Boss->NoCommandFor(CodeMovedToChannel, CommandQuiet));
  // The move payload has no field for a password. Boss can also move a player it no longer sees,
  // as target is in Tiny by now.
  SendAcked(*Boss, CodePlayerMove, MovePlayerPayload(Id(*Target), C("Locked")));
  EXPECT_TRUE(MoveSeenBy(*Target, CodeMovedToChannel));
}

// A player between its login reply and its entry has no channel yet: moving it would leave it a
// member of two channels once it enters.
TEST(E2EPlayerMoves, MoveOfAPlayerStillLoggingInIsRefused) {
  TDaemon Daemon(MovesSetup(true));
  TPlayer Boss = JoinAs(Daemon, AccountLogin("boss", "boss", "boss-pass"));
  ASSERT_TRUE(Boss);
  TClientSession Entering(Daemon.ClientOptions());
  const TLoginReply Reply = Entering.Login(AnonymousLogin("entering"), CommandWait);
  ASSERT_EQ(Reply.LoginResult, 1);
  const int32_t Other = ChannelIdOf(*Boss, "Other");
  // The answer is the one for an unknown player, -100, although the id is real. A kick accepts
  // such an id, as KickOfAPlayerStillLoggingInClosesItsConnection shows.
  EXPECT_EQ(Outcome(*Boss, CodePlayerMove, MovePlayerPayload(static_cast<int32_t>(Reply.PlayerId), Other), 0), -100);
  EXPECT_TRUE(Boss->NoCommandFor(CodeMovedToChannel, CommandQuiet));
}

TEST(E2EPlayerMoves, NewcomerSeesNoPlayerThatHasNotEnteredYet) {
  TDaemon Daemon(MovesSetup(true));
  // This session stays open to the end of the test, so its absence from the newcomer's list is not
  // due to a closed connection.
  TClientSession Entering(Daemon.ClientOptions());
  ASSERT_EQ(Entering.Login(AnonymousLogin("entering"), CommandWait).LoginResult, 1);
  TPlayer Newcomer = JoinAnonymous(Daemon, "newcomer");
  ASSERT_TRUE(Newcomer);
  // The one entry is the newcomer itself; a count of 2 would mean that the player still logging in
  // was listed.
  EXPECT_EQ(Newcomer->Players().size(), 1u);
  EXPECT_EQ(Newcomer->FindPlayer("entering"), nullptr);
}

}  // namespace
