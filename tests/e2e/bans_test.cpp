// Address bans from the client against the real daemon: the ban list, bans of an address and of a
// connected player, unbans, the flood ban, and time bans that end at a login. Clients of one test
// log in from different loopback addresses, so that a ban of one leaves the others alone.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "clientcommands_u.h"
#include "daemon_fixture.h"
#include "global_types.h"

namespace {

constexpr int Wait = 5000;
// Time to listen before a message counts as not sent. A passing NoCommandFor check lasts this
// long, while Wait is just an upper bound that a passing test rarely reaches.
constexpr int Quiet = 400;
constexpr int16_t CodePlayerFlags = 304;

using TSession = std::unique_ptr<TClientSession>;

// The daemon sees LocalIP as the client's address, so this is the address that bans are matched
// against and that a ban of the player stores.
TClientOptions From(const TDaemon& Daemon, const std::string& LocalIP) {
  TClientOptions Options = Daemon.ClientOptions();
  Options.LocalIP = LocalIP;
  return Options;
}

// Null when the join fails, so that a test can join several clients and assert them all in one
// line.
TSession Joined(const TDaemon& Daemon, const TLoginRequest& Request, const std::string& LocalIP = "127.0.0.1") {
  auto Session = std::make_unique<TClientSession>(From(Daemon, LocalIP));
  if (!Session->Join(Request, "", Wait)) return nullptr;
  return Session;
}

// Goes no further than the login reply, which is enough to tell a banned address (-6) from an
// accepted one (1). The session is local and ends on return.
TLoginReply LoginFrom(const TDaemon& Daemon, const std::string& LocalIP, const std::string& Nick) {
  TClientSession Session(From(Daemon, LocalIP));
  return Session.Login(AnonymousLogin(Nick), Wait);
}

// Sessions hold the id unsigned, while ban requests and leave notices carry it signed.
int32_t IdOf(const TClientSession& S) { return static_cast<int32_t>(S.PlayerId()); }

// A refusal arrives as a command whose code is the error number itself. Its payload begins with
// the refused command's code (2 bytes) and sequence (4 bytes), hence the minimum of 6. The
// sequence ties the refusal to one request, so an older refusal with the same error cannot pass
// for it.
void ExpectRefusal(TClientSession& S, int16_t Error, int16_t FailedCode, uint32_t Sequence) {
  const auto Reply = S.Client().WaitForCommandCode(Error, Wait);
  ASSERT_TRUE(Reply) << "no " << Error;
  ASSERT_GE(Reply->Payload.size(), 6u);
  EXPECT_EQ(static_cast<int16_t>(Wire::U16(Reply->Payload, 0)), FailedCode);
  EXPECT_EQ(Wire::U32(Reply->Payload, 2), Sequence);
}

// The notice that PlayerId left; notices about others before it are passed over.
std::optional<TLeftNotice> WaitForLeftOf(TClientSession& Seer, int32_t PlayerId) {
  // The time-out starts anew for each notice, so a stream of notices about others can make the
  // whole wait longer than Wait.
  while (auto Left = Seer.WaitForLeftScope(Wait))
    if (Left->PlayerId == PlayerId) return Left;
  return std::nullopt;
}

std::vector<TBanEntry> BanList(TClientSession& Admin) {
  Admin.Client().SendCommand(CodeBanListRequest, {});
  const auto List = WaitForBanList(Admin.Client(), Wait);
  // ASSERT cannot be used in a function that returns a value. A missing list is recorded as a
  // failure here and returned as an empty one, so the caller goes on without dereferencing
  // nothing.
  EXPECT_TRUE(List) << "no ban list";
  return List ? *List : std::vector<TBanEntry>{};
}

// Compares the one message it gets and does not skip to a matching one, unlike WaitForLeftOf.
// Messages therefore have to be expected in the order in which the daemon sends them.
void ExpectMessage(TClientSession& Admin, const std::string& Text) {
  const auto Message = WaitForTextMessage(Admin.Client(), Wait);
  ASSERT_TRUE(Message) << "no message " << Text;
  EXPECT_EQ(Message->Text, Text);
  EXPECT_EQ(Message->SenderField, 255);
  EXPECT_EQ(Message->SenderNickname, "SERVER");
}

// An admin account, an account that may ban without being a server admin, and a second admin.
TServerSetup BanSetup() {
  TServerSetup Setup;
  Setup.Accounts = {{"admin", "a-pass", true}, {"helper", "h-pass", false}, {"admin2", "b-pass", true}};
  // This right is what lets "helper" ban without being a server admin. Anonymous players do not
  // get it, and the tests use them as the senders to be refused.
  Setup.AdjustPrivileges = [](TServerPrivileges& P) { P[ugRegisterred].Include(upAdminBanIp); };
  return Setup;
}

TEST(E2EBans, BanListNeedsTheRightToBan) {
  TServerSetup Setup = BanSetup();
  // A row is pattern, minutes (0 for permanent), age in minutes and who set it. The list sent to
  // clients leaves out the age, as the comparison below shows.
  Setup.Bans = {{"10.0.0.*", 30, 0, "e2e setup"}, {"10.0.1.1", 0, 0, "someone"}};
  TDaemon Daemon(Setup);
  auto Admin = Joined(Daemon, AccountLogin("admin", "admin", "a-pass"));
  auto Player = Joined(Daemon, AnonymousLogin("player"));
  ASSERT_TRUE(Admin && Player);

  const uint32_t Sequence = Player->Client().SendCommand(CodeBanListRequest, {});
  ExpectRefusal(*Player, -1009, CodeBanListRequest, Sequence);
  // The refusal must come in place of the list, not in addition to it.
  EXPECT_TRUE(Player->NoCommandFor(CodeBanListReply, Quiet));

  EXPECT_EQ(BanList(*Admin), (std::vector<TBanEntry>{{"10.0.0.*", 30, "e2e setup"}, {"10.0.1.1", 0, "someone"}}));
}

// Each case either stores a row and tells the admin, or is refused and stores nothing. The cases
// share one daemon, so the stored rows add up and are compared at the end in the order they were
// made.
TEST(E2EBans, BanOfAnAddress) {
  TDaemon Daemon(BanSetup());
  auto Admin = Joined(Daemon, AccountLogin("admin", "admin", "a-pass"));
  auto Player = Joined(Daemon, AnonymousLogin("player"));
  ASSERT_TRUE(Admin && Player);

  struct Case {
    const char* Name;
    TClientSession* Sender;
    uint16_t Minutes;
    std::string Pattern;
    int16_t Error;          // 0: stored
    std::string Message;    // to the server admins when stored
  };
  const Case Cases[] = {
      {"without the right", Player.get(), 30, "127.0.0.5", -1009, ""},
      {"empty pattern", Admin.get(), 30, "", -107, ""},
      {"all wildcards", Admin.get(), 30, "*.*.*.*", -107, ""},
      {"one wildcard", Admin.get(), 0, "*", -107, ""},
      {"a wildcard and a dot", Admin.get(), 0, "*.", -107, ""},
      {"time ban", Admin.get(), 30, "127.0.0.3", 0,
       "IP \"127.0.0.3\" got banned from Server by \"admin\", for 30 Minutes"},
      {"permanent ban", Admin.get(), 0, "127.0.0.4", 0, "IP \"127.0.0.4\" got banned from Server by \"admin\""},
      // The whole loopback net: the players connected from it stay.
      {"pattern", Admin.get(), 0, "127.0.0.*", 0, "IP \"127.0.0.*\" got banned from Server by \"admin\""},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    const uint32_t Sequence = C.Sender->Client().SendCommand(CodeBanIp, BanIpRequest(C.Minutes, C.Pattern));
    // A refusal goes back to whoever sent the request, but the message about a stored ban goes to
    // the server admins, so it is awaited at Admin.
    if (C.Error != 0)
      ExpectRefusal(*C.Sender, C.Error, CodeBanIp, Sequence);
    else
      ExpectMessage(*Admin, C.Message);
  }
  // A message caused by a refused case would already have upset the text comparisons above; this
  // catches any left over after the last one.
  EXPECT_TRUE(Admin->NoCommandFor(CodeTextMessage, Quiet));
  // The author column is built from the nickname and the login name, which are both "admin" here.
  EXPECT_EQ(BanList(*Admin), (std::vector<TBanEntry>{{"127.0.0.3", 30, "IP Ban admin[LoginName: admin]"},
                                                      {"127.0.0.4", 0, "IP Ban admin[LoginName: admin]"},
                                                      {"127.0.0.*", 0, "IP Ban admin[LoginName: admin]"}}));

  const TLoginReply Timed = LoginFrom(Daemon, "127.0.0.3", "timed");
  EXPECT_EQ(Timed.LoginResult, -6);
  // A position of 0 from rfind means that the text starts this way. Slightly less than 30 minutes
  // remain, so the hours are fixed at 00 and the changing minutes and seconds are not compared.
  EXPECT_EQ(Timed.MessageText.rfind("You have been timebanned from this server, you may connect in 00:", 0), 0u)
      << Timed.MessageText;
  const TLoginReply Permanent = LoginFrom(Daemon, "127.0.0.4", "permanent");
  EXPECT_EQ(Permanent.LoginResult, -6);
  EXPECT_EQ(Permanent.MessageText, "");
  // Bans act on later logins only.
  Player->Client().SendCommand(CodeServerInfoRequest, {});
  EXPECT_TRUE(WaitForServerInfo(Player->Client(), Wait));
}

TEST(E2EBans, BanOfAPlayerKicksIt) {
  TDaemon Daemon(BanSetup());
  auto Admin = Joined(Daemon, AccountLogin("admin", "admin", "a-pass"));
  auto Helper = Joined(Daemon, AccountLogin("helper", "helper", "h-pass"));
  auto Player = Joined(Daemon, AnonymousLogin("player"));
  auto Admin2 = Joined(Daemon, AccountLogin("admin2", "admin2", "b-pass"), "127.0.0.4");
  auto Victim = Joined(Daemon, AnonymousLogin("victim"), "127.0.0.2");
  auto Other = Joined(Daemon, AnonymousLogin("other"), "127.0.0.3");
  ASSERT_TRUE(Admin && Helper && Player && Admin2 && Victim && Other);

  struct Refusal {
    const char* Name;
    TClientSession* Sender;
    int32_t Target;
    int16_t Error;
  };
  const Refusal Refusals[] = {
      {"without the right", Player.get(), IdOf(*Victim), -1009},
      {"no such player", Admin.get(), 999, -100},
      {"a server admin by a player who is none", Helper.get(), IdOf(*Admin), -1009},
  };
  // The refusals run before the bans while all targets are still connected, so a refusal cannot be
  // explained by a target that has left.
  for (const Refusal& R : Refusals) {
    SCOPED_TRACE(R.Name);
    const uint32_t Sequence = R.Sender->Client().SendCommand(CodeBanIpPlayer, BanIpPlayerRequest(R.Target, 10, "x"));
    ExpectRefusal(*R.Sender, R.Error, CodeBanIpPlayer, Sequence);
  }
  // None of the refused attempts may have been announced. This also leaves no stray message for
  // ExpectMessage to trip over in the next loop.
  EXPECT_TRUE(Admin->NoCommandFor(CodeTextMessage, Quiet));

  struct Ban {
    const char* Name;
    TClientSession* Sender;
    TClientSession* Target;
    uint16_t Minutes;
    std::string Reason;
    std::string IP;
    std::string Message;
    std::string By;
  };
  const Ban Bans[] = {
      {"with a reason", Admin.get(), Victim.get(), 10, "behave", "127.0.0.2",
       "Client \"victim\" got banned from Server by \"admin\", reason \"behave\"",
       "admin[LoginName: admin] banned victim[LoginName: ]"},
      {"without a reason, by a player who may ban", Helper.get(), Other.get(), 0, "", "127.0.0.3",
       "Client \"other\" got banned from Server by \"helper\"", "helper[LoginName: helper] banned other[LoginName: ]"},
      {"a server admin by a server admin", Admin.get(), Admin2.get(), 0, "", "127.0.0.4",
       "Client \"admin2\" got banned from Server by \"admin\"", "admin[LoginName: admin] banned admin2[LoginName: admin2]"},
  };
  std::vector<TBanEntry> Expected;
  for (const Ban& B : Bans) {
    SCOPED_TRACE(B.Name);
    const int32_t TargetId = IdOf(*B.Target);
    B.Sender->Client().SendCommand(CodeBanIpPlayer, BanIpPlayerRequest(TargetId, B.Minutes, B.Reason));
    ExpectMessage(*Admin, B.Message);
    // Both the banned player and a bystander must get the notice. In the second round the target
    // may still have the first victim's notice waiting, which is why WaitForLeftOf passes over
    // notices about other players.
    for (TClientSession* Seer : {B.Target, Player.get()}) {
      const auto Left = WaitForLeftOf(*Seer, TargetId);
      ASSERT_TRUE(Left);
      // 2 is the reason expected for each ban in these tests, whether by a player or for flooding.
      // The text is the bare reason and stays empty when none was given.
      EXPECT_EQ(Left->Reason, 2);
      EXPECT_EQ(Left->CausingPlayerId, IdOf(*B.Sender));
      EXPECT_EQ(Left->Text, B.Reason);
    }
    Expected.push_back({B.IP, B.Minutes, B.By});
    // The nickname is new, so the refusal can come from the address alone.
    EXPECT_EQ(LoginFrom(Daemon, B.IP, "again").LoginResult, -6);
  }
  EXPECT_EQ(BanList(*Admin), Expected);
}

// Login stops after the first step, where the daemon has already given out a player id but the
// player has not entered. The ban has to work on such an unfinished connection too.
TEST(E2EBans, BanOfAPlayerStillLoggingInClosesItsConnection) {
  TDaemon Daemon(BanSetup());
  auto Admin = Joined(Daemon, AccountLogin("admin", "admin", "a-pass"));
  ASSERT_TRUE(Admin);
  TClientSession Lingering(From(Daemon, "127.0.0.2"));
  const TLoginReply Reply = Lingering.Login(AnonymousLogin("lingering"), Wait);
  ASSERT_EQ(Reply.LoginResult, 1);

  // The id comes from the login reply, since no other client has been told about this player.
  Admin->Client().SendCommand(CodeBanIpPlayer, BanIpPlayerRequest(static_cast<int32_t>(Reply.PlayerId), 0, "gone"));
  ExpectMessage(*Admin, "Client \"lingering\" got banned from Server by \"admin\", reason \"gone\"");
  const auto Left = Lingering.WaitForLeftScope(Wait);
  ASSERT_TRUE(Left);
  EXPECT_EQ(Left->PlayerId, static_cast<int32_t>(Reply.PlayerId));
  EXPECT_EQ(Left->Reason, 2);
  // Nobody else saw the player, so nobody is told that it left.
  EXPECT_TRUE(Admin->NoCommandFor(CodeLeftScope, Quiet));
  // Its record went with the connection, long before a login time-out: the nickname is free.
  TClientSession Again(From(Daemon, "127.0.0.3"));
  EXPECT_EQ(Again.Login(AnonymousLogin("lingering"), Wait).LoginResult, 1);
  EXPECT_EQ(BanList(*Admin), (std::vector<TBanEntry>{
                                 {"127.0.0.2", 0, "admin[LoginName: admin] banned lingering[LoginName: ]"}}));
}

TEST(E2EBans, TwentyRowsRefuseNewBansButTheBannedPlayerIsStillKicked) {
  TServerSetup Setup = BanSetup();
  // Twenty rows fill the ban list; a new ban then gets error -1900. Their 10.0.0.x addresses match
  // none of the clients.
  for (int I = 1; I <= 20; ++I) Setup.Bans.push_back({"10.0.0." + std::to_string(I), 0, 0, "e2e setup"});
  TDaemon Daemon(Setup);
  auto Admin = Joined(Daemon, AccountLogin("admin", "admin", "a-pass"));
  auto Victim = Joined(Daemon, AnonymousLogin("victim"), "127.0.0.2");
  ASSERT_TRUE(Admin && Victim);

  uint32_t Sequence = Admin->Client().SendCommand(CodeBanIp, BanIpRequest(0, "10.1.0.1"));
  ExpectRefusal(*Admin, -1900, CodeBanIp, Sequence);
  Sequence = Admin->Client().SendCommand(CodeBanIpPlayer, BanIpPlayerRequest(IdOf(*Victim), 0, ""));
  // Three things follow from this one request: the error because no row was stored, the usual
  // message to the admins, and the kick. An error reply to a player ban therefore does not mean
  // that nothing happened.
  ExpectRefusal(*Admin, -1900, CodeBanIpPlayer, Sequence);
  ExpectMessage(*Admin, "Client \"victim\" got banned from Server by \"admin\"");
  const auto Left = Victim->WaitForLeftScope(Wait);
  ASSERT_TRUE(Left);
  EXPECT_EQ(Left->Reason, 2);
  EXPECT_EQ(BanList(*Admin).size(), 20u);
  // The kick left no row behind, so the same address may log in again at once.
  EXPECT_EQ(LoginFrom(Daemon, "127.0.0.2", "again").LoginResult, 1);
}

TEST(E2EBans, UnbanLiftsEveryRowOfTheAddressAndDoesNotCountAsFlood) {
  TServerSetup Setup = BanSetup();
  Setup.Bans = {{"127.0.0.7", 30, 0}, {"10.0.0.1", 0, 0, "keep"}, {"127.0.0.7", 0, 0}};
  Setup.MaxCommands = 3;
  Setup.InSeconds = 2;
  TDaemon Daemon(Setup);
  auto Admin = Joined(Daemon, AccountLogin("admin", "admin", "a-pass"));
  auto Helper = Joined(Daemon, AccountLogin("helper", "helper", "h-pass"));
  auto Player = Joined(Daemon, AnonymousLogin("player"));
  ASSERT_TRUE(Admin && Helper && Player);
  EXPECT_EQ(LoginFrom(Daemon, "127.0.0.7", "banned").LoginResult, -6);

  const uint32_t Sequence = Player->Client().SendCommand(CodeUnbanIp, UnbanIpRequest("127.0.0.7"));
  ExpectRefusal(*Player, -1009, CodeUnbanIp, Sequence);
  // The refused unban must leave all three rows in place.
  EXPECT_EQ(BanList(*Admin).size(), 3u);

  // Well past the flood limit of three commands: unbans are not counted.
  for (int I = 0; I < 6; ++I) Helper->Client().SendCommand(CodeUnbanIp, UnbanIpRequest(I == 0 ? "127.0.0.7" : "192.0.2.1"));
  // An answer shows that Helper is still connected. Entering and this request come to two counted
  // commands at most, which is within the limit of three.
  Helper->Client().SendCommand(CodeServerInfoRequest, {});
  EXPECT_TRUE(WaitForServerInfo(Helper->Client(), Wait));
  EXPECT_TRUE(Helper->NoCommandFor(CodeLeftScope, Quiet));
  // No extra waiting is needed here: the check before it has already listened for the Quiet time,
  // long enough for a message to arrive.
  EXPECT_TRUE(Admin->NoCommandFor(CodeTextMessage, 0));  // no reply and no message

  EXPECT_EQ(BanList(*Admin), (std::vector<TBanEntry>{{"10.0.0.1", 0, "keep"}}));
  EXPECT_EQ(LoginFrom(Daemon, "127.0.0.7", "free").LoginResult, 1);
}

// Speaker and Hearer run a voice conversation around the kick, so that a daemon which stalls or
// drops voice while it bans somebody would be noticed. The flooder has its own address because the
// ban would otherwise cover the others as well.
TEST(E2EFlood, FlooderIsBannedAndKickedWhileOthersKeepTalking) {
  TServerSetup Setup = BanSetup();
  Setup.MaxCommands = 3;
  Setup.InSeconds = 2;
  TDaemon Daemon(Setup);
  auto Admin = Joined(Daemon, AccountLogin("admin", "admin", "a-pass"));
  auto Speaker = Joined(Daemon, AnonymousLogin("speaker"));
  auto Hearer = Joined(Daemon, AnonymousLogin("hearer"));
  auto Flooder = Joined(Daemon, AnonymousLogin("flooder"), "127.0.0.8");
  ASSERT_TRUE(Admin && Speaker && Hearer && Flooder);

  std::vector<uint32_t> Sent;
  for (int I = 0; I < 3; ++I) Sent.push_back(Speaker->SendVoice(0));
  // Entering counts as the first command of the run; the fourth within two seconds floods.
  for (int I = 0; I < 6; ++I) Flooder->Client().SendCommand(CodePlayerFlags, TBytes{0, 0});
  const auto Kicked = Flooder->WaitForLeftScope(Wait);
  ASSERT_TRUE(Kicked);
  EXPECT_EQ(Kicked->PlayerId, IdOf(*Flooder));
  EXPECT_EQ(Kicked->Reason, 2);
  // Cause 0 stands for no player: the daemon itself ordered this kick, unlike the bans above,
  // which name the banning player's id.
  EXPECT_EQ(Kicked->CausingPlayerId, 0);
  EXPECT_EQ(Kicked->Text, "Excess flood");
  for (int I = 0; I < 3; ++I) Sent.push_back(Speaker->SendVoice(0));

  // Three frames were sent before the flood and three after the kick. All six must arrive, in the
  // order sent.
  for (const uint32_t Sequence : Sent) {
    const auto Voice = Hearer->WaitForVoice(Wait);
    ASSERT_TRUE(Voice);
    EXPECT_EQ(Voice->Probe.Sequence, Sequence);
  }
  const auto Seen = Hearer->WaitForLeftScope(Wait);
  ASSERT_TRUE(Seen);
  EXPECT_EQ(Seen->PlayerId, IdOf(*Flooder));
  ExpectMessage(*Admin, "Client \"flooder\" got banned from Server for 5 minutes, reason \"Excess flood\"");

  // A server admin is never refused, however fast it sends.
  for (int I = 0; I < 8; ++I) Admin->Client().SendCommand(CodeServerInfoRequest, {});
  // Eight requests are far above the limit of three, and each must get its answer.
  for (int I = 0; I < 8; ++I) ASSERT_TRUE(WaitForServerInfo(Admin->Client(), Wait)) << I;

  // A flood ban lasts 5 minutes and names the server as its author, with the reason inside the
  // same column.
  EXPECT_EQ(BanList(*Admin), (std::vector<TBanEntry>{{"127.0.0.8", 5, "by Server, reason: Excess flood"}}));
  const TLoginReply Again = LoginFrom(Daemon, "127.0.0.8", "again");
  EXPECT_EQ(Again.LoginResult, -6);
  // Less than 5 minutes remain, so the tens digit of the minutes is 0 as well and can be part of
  // the compared text.
  EXPECT_EQ(Again.MessageText.rfind("You have been timebanned from this server, you may connect in 00:0", 0), 0u)
      << Again.MessageText;
  // The ban covers one address, not the whole loopback net.
  EXPECT_EQ(LoginFrom(Daemon, "127.0.0.9", "elsewhere").LoginResult, 1);
}

TEST(E2EFlood, APauseLongerThanTheWindowStartsANewRun) {
  TServerSetup Setup;
  Setup.MaxCommands = 2;
  Setup.InSeconds = 1;
  TDaemon Daemon(Setup);
  auto Player = Joined(Daemon, AnonymousLogin("player"));
  ASSERT_TRUE(Player);
  constexpr int16_t CodeFlagsChanged = 104;
  // True when the change of flags is announced back, which shows that the command was carried out
  // and not taken as flood. Waiting for it also keeps the commands strictly one after another.
  auto Flags = [&] {
    Player->Client().SendCommand(CodePlayerFlags, TBytes{0, 0});
    return Player->Client().WaitForCommandCode(CodeFlagsChanged, Wait).has_value();
  };
  ASSERT_TRUE(Flags());  // the second command of the run that entering began
  // The pause is well beyond the one-second window. Without a new run, the next command would be
  // the third and exceed the limit of two.
  std::this_thread::sleep_for(std::chrono::milliseconds(2200));
  // The run starts again at one: two commands pass, the third within the second floods.
  ASSERT_TRUE(Flags());
  ASSERT_TRUE(Flags());
  // Sent without waiting for the announcement, because this command is expected to bring the kick
  // instead.
  Player->Client().SendCommand(CodePlayerFlags, TBytes{0, 0});
  const auto Kicked = WaitForLeftOf(*Player, IdOf(*Player));
  ASSERT_TRUE(Kicked);
  EXPECT_EQ(Kicked->Text, "Excess flood");
}

// With the list full, the flooder is kicked but no row is stored.
TEST(E2EFlood, FloodAtTwentyRowsKicksWithoutABan) {
  TServerSetup Setup = BanSetup();
  for (int I = 1; I <= 20; ++I) Setup.Bans.push_back({"10.0.0." + std::to_string(I), 0, 0, "e2e setup"});
  Setup.MaxCommands = 3;
  Setup.InSeconds = 2;
  TDaemon Daemon(Setup);
  auto Admin = Joined(Daemon, AccountLogin("admin", "admin", "a-pass"));
  auto Flooder = Joined(Daemon, AnonymousLogin("flooder"), "127.0.0.8");
  ASSERT_TRUE(Admin && Flooder);
  for (int I = 0; I < 6; ++I) Flooder->Client().SendCommand(CodePlayerFlags, TBytes{0, 0});
  const auto Kicked = Flooder->WaitForLeftScope(Wait);
  ASSERT_TRUE(Kicked);
  EXPECT_EQ(Kicked->Text, "Excess flood");
  // No message goes to the admins here, in contrast to a player ban at twenty rows, which is
  // announced even though it could not be stored.
  EXPECT_TRUE(Admin->NoCommandFor(CodeTextMessage, Quiet));
  EXPECT_EQ(BanList(*Admin).size(), 20u);
}

// Expired rows are dealt with when somebody logs in from their address, so the logins have to come
// before the list is read at the end.
TEST(E2EBans, TimeBansEndAtTheNextLogin) {
  TServerSetup Setup = BanSetup();
  Setup.Bans = {{"127.0.0.9", 1, 2},     // one minute, set two minutes ago: over
                {"127.0.0.10", 30, 10},  // thirty minutes, set ten minutes ago: twenty to go
                {"127.0.0.11", 0, 0},    // permanent
                {"127.0.0.11", 1, 2}};   // over, but the address stays banned by the row before
  TDaemon Daemon(Setup);

  EXPECT_EQ(LoginFrom(Daemon, "127.0.0.9", "over").LoginResult, 1);
  const TLoginReply Running = LoginFrom(Daemon, "127.0.0.10", "running");
  EXPECT_EQ(Running.LoginResult, -6);
  // 30 minutes less the 10 already served leave 20. The last digit of the seconds is left open.
  EXPECT_EQ(Running.MessageText.rfind("You have been timebanned from this server, you may connect in 00:20:0", 0), 0u)
      << Running.MessageText;
  const TLoginReply Permanent = LoginFrom(Daemon, "127.0.0.11", "permanent");
  EXPECT_EQ(Permanent.LoginResult, -6);
  EXPECT_EQ(Permanent.MessageText, "");

  auto Admin = Joined(Daemon, AccountLogin("admin", "admin", "a-pass"));
  ASSERT_TRUE(Admin);
  EXPECT_EQ(BanList(*Admin), (std::vector<TBanEntry>{{"127.0.0.10", 30, "e2e setup"}, {"127.0.0.11", 0, "e2e setup"}}));
}

}  // namespace
