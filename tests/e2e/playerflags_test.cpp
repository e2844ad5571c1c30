// Player flags, voice requests, channel and server privileges, registration, the mute list and
// the sending rate, from the client's side.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "command_helpers.h"

namespace {

// Client sessions send player commands to a running daemon and compare the outcome with error
// codes, notices and flag bits. Refusals are checked on the sender through RunCases, successes
// mostly through the notice another session receives. Reading a notice consumes it, so the order
// of the reads is the order the server must announce in, and a notice left unread is met by a
// later read for the same code. Server privilege number n shows up as bit 1 << n in ServerFlags:
// server admin (0) is 1, registered (2) is 4.
constexpr uint16_t Moderated = 2, Hierarchical = 8;
// Action byte of a privilege command or notice. Tests also expect a literal 3, which the server
// sends when it takes a channel privilege away by itself.
constexpr uint8_t Grant = 0, GrantedByServer = 1, Revoke = 2;

// Stage is moderated, so voice requests and operator rights are possible there; Lobby is
// hierarchical, so its admin right carries down into Corner. The accounts cover a server admin, a
// plain account with stored channel admin rights, and a plain account with none.
TServerSetup FlagsSetup() {
  TServerSetup Setup;
  Setup.Channels = {{"Stage", "", "", Moderated, 32}, {"Lobby", "", "", Hierarchical, 32}, {"Corner", "Lobby", "", 0, 32}};
  Setup.Accounts = {{"boss", "boss-pass", true}, {"chief", "chief-pass", false}, {"member", "member-pass", false}};
  Setup.ChannelPrivileges = {{"chief", "Stage", 1}, {"chief", "Lobby", 1}};
  return Setup;
}

// Empty both when no notice comes and when one cannot be parsed; ExpectPrivilege fails on either.
// Calling it twice in a row yields two successive notices.
std::optional<TPrivilegeNotice> PrivilegeSeenBy(TClientSession& Player, int16_t Code) {
  auto Notice = NextOf(Player, Code);
  return Notice ? ParsePrivilegeNotice(*Notice) : std::nullopt;
}

// Flag changes and voice requests parse to the same notice type, so one helper serves both.
// Callers must assert the result before reading its fields.
std::optional<TPlayerNotice> PlayerNoticeSeenBy(TClientSession& Player, int16_t Code) {
  auto Notice = NextOf(Player, Code);
  return Notice ? ParsePlayerNotice(*Notice) : std::nullopt;
}

// A CausingPlayerId of 0 stands for the server itself, as in a grant that follows from another
// grant.
void ExpectPrivilege(const std::optional<TPrivilegeNotice>& Notice, int32_t PlayerId, uint8_t Action,
                     uint8_t Privilege, int32_t CausingPlayerId) {
  // A fatal assertion leaves this helper but not the calling test: the missing notice is reported,
  // its fields stay untouched, and the test goes on to its next step.
  ASSERT_TRUE(Notice);
  EXPECT_EQ(Notice->PlayerId, PlayerId);
  EXPECT_EQ(Notice->Action, Action);
  EXPECT_EQ(Notice->Privilege, Privilege);
  EXPECT_EQ(Notice->CausingPlayerId, CausingPlayerId);
}

// Members are built in declaration order, so the daemon has to come before the players that join
// it; on destruction the players go first. GoogleTest makes a new fixture per test, so flags and
// privileges do not carry over from one test to the next.
struct PlayerFlags : ::testing::Test {
  TDaemon Daemon{FlagsSetup()};
  TPlayer Boss = JoinAs(Daemon, AccountLogin("boss", "boss", "boss-pass"));
  TPlayer Anon = JoinAnonymous(Daemon, "anon");
  TPlayer Watcher = JoinAnonymous(Daemon, "watcher");
  // A join that failed leaves an empty pointer. A fatal failure here keeps the test body from
  // running, which is why the tests dereference the three players without checking.
  void SetUp() override { ASSERT_TRUE(Boss && Anon && Watcher); }
  // Commands carry channel ids, not names. The lookup goes through Watcher's session, so Watcher
  // has to be on the server when this is called.
  int32_t Channel(const std::string& Name) const { return ChannelIdOf(*Watcher, Name); }
};

TEST_F(PlayerFlags, OwnFlags) {
  SendAcked(*Anon, CodePlayerFlags, PlayerFlagsPayload(1 | 4));
  auto Seen = PlayerNoticeSeenBy(*Watcher, CodeFlagsChanged);
  ASSERT_TRUE(Seen);
  EXPECT_EQ(Seen->PlayerId, Id(*Anon));
  EXPECT_EQ(Seen->PlayerFlags, 1 | 4);
  // Voice cannot be asked for in a channel that is not moderated: the bit goes silently.
  SendAcked(*Anon, CodePlayerFlags, PlayerFlagsPayload(2 | 32));
  Seen = PlayerNoticeSeenBy(*Watcher, CodeFlagsChanged);
  ASSERT_TRUE(Seen);
  // The command asked for 34; without bit 2 that leaves 32. The bits 1 and 4 set before are gone
  // too, so a command replaces the whole set: merging would have given 37.
  EXPECT_EQ(Seen->PlayerFlags, 32);
}

TEST(E2EPlayerFlags, ChannelCommanderNeedsItsRight) {
  TServerSetup Setup = FlagsSetup();
  Setup.AdjustPrivileges = [](TServerPrivileges& P) {
    // Takes the right from the whole range of groups, so the refusal does not depend on which
    // group an anonymous player is counted in.
    for (int G = ugCA; G <= ugAnonymous; ++G) P[static_cast<size_t>(G)].Exclude(upAllowChannelCommanderStatus);
  };
  // The changed rights have to be in Setup before the daemon is constructed, so this test cannot
  // use the fixture, whose daemon starts with FlagsSetup as it is.
  TDaemon Daemon(Setup);
  TPlayer Anon = JoinAnonymous(Daemon, "anon");
  ASSERT_TRUE(Anon);
  RunCases(*Anon, {{"channel commander without the right", CodePlayerFlags, PlayerFlagsPayload(1), -1009}});
  // A refused flag must not be announced either, not even to the player who asked for it.
  EXPECT_TRUE(Anon->NoCommandFor(CodeFlagsChanged, CommandQuiet));
}

TEST_F(PlayerFlags, VoiceRequests) {
  RunCases(*Anon, {{"request in a channel that is not moderated", CodePlayerRequestVoice,
                    RequestVoicePayload("let me"), -130}});
  // All three have to be in the moderated channel: Anon to ask, Watcher to receive the request,
  // and Boss so that its later refusal comes from already being able to speak and not from the
  // channel (-130).
  for (TClientSession* Player : {Anon.get(), Watcher.get(), Boss.get()})
    ASSERT_EQ(Outcome(*Player, CodePlayerChannelSwitch, IdAndTextPayload(Channel("Stage"), ""), 0), 0);
  SendAcked(*Anon, CodePlayerRequestVoice, RequestVoicePayload("let me"));
  const auto Seen = PlayerNoticeSeenBy(*Watcher, CodeRequestedVoice);
  ASSERT_TRUE(Seen);
  EXPECT_EQ(Seen->PlayerId, Id(*Anon));
  EXPECT_EQ(Seen->Text, "let me");
  // -131 covers both a request that is still open and a player who needs none, as the next case
  // shows.
  RunCases(*Anon, {{"second request", CodePlayerRequestVoice, RequestVoicePayload("again"), -131}});
  RunCases(*Boss, {{"a server admin may speak already", CodePlayerRequestVoice, RequestVoicePayload("x"), -131}});
}

TEST_F(PlayerFlags, ChannelPrivileges) {
  // Chief enters the channel its stored admin right belongs to, and Anon follows. Watcher stays
  // outside: that makes it the target in a channel that is not moderated, and shows that privilege
  // notices reach players in other channels.
  TPlayer Chief = JoinAs(Daemon, AccountLogin("chief", "chief", "chief-pass"), "Stage");
  ASSERT_TRUE(Chief);
  ASSERT_EQ(Outcome(*Anon, CodePlayerChannelSwitch, IdAndTextPayload(Channel("Stage"), ""), 0), 0);
  // -1009 answers both a missing right and a privilege number that cannot be granted, so Chief,
  // who holds the right, is the one to try 5 and 15. The last case gives -1021, the code for an
  // admin right already held.
  RunCases(*Chief,
           {{"player that does not exist", CodePlayerChannelPrivilege, PrivilegePayload(9999, Grant, 1), -100},
            {"operator in a channel that is not moderated", CodePlayerChannelPrivilege,
             PrivilegePayload(Id(*Watcher), Grant, 1), -130},
            {"privilege number beyond the channel flags", CodePlayerChannelPrivilege,
             PrivilegePayload(Id(*Anon), Grant, 5), -1009},
            {"privilege number 15", CodePlayerChannelPrivilege, PrivilegePayload(Id(*Anon), Grant, 15), -1009},
            {"channel admin it already is", CodePlayerChannelPrivilege, PrivilegePayload(Id(*Chief), Grant, 0),
             -1021}});
  RunCases(*Watcher, {{"grant without the right", CodePlayerChannelPrivilege, PrivilegePayload(Id(*Anon), Grant, 2),
                       -1009}});
  // Auto-operator brings operator with it.
  SendAcked(*Chief, CodePlayerChannelPrivilege, PrivilegePayload(Id(*Anon), Grant, 3));
  // The requested grant comes first and names Chief; the operator right that follows from it names
  // the server. Swapping the two reads would fail both.
  ExpectPrivilege(PrivilegeSeenBy(*Watcher, CodeChannelPrivilegeChanged), Id(*Anon), Grant, 3, Id(*Chief));
  ExpectPrivilege(PrivilegeSeenBy(*Watcher, CodeChannelPrivilegeChanged), Id(*Anon), GrantedByServer, 1, 0);
  // Confirms that the implied operator right is really held and not merely announced. The code
  // differs from the -1021 for channel admin.
  RunCases(*Chief, {{"operator it already is", CodePlayerChannelPrivilege, PrivilegePayload(Id(*Anon), Grant, 1),
                     -1022}});
  // The channel stops being moderated: operator and auto-operator go, each announced by the server.
  SendAcked(*Boss, CodeChannelChangeProperties, ChannelPropertiesPayload(Channel("Stage"), 0, 5));
  // Action 3 with causing player 0: although Boss changed the channel, the server is named as the
  // one removing the rights, operator (1) before auto-operator (3).
  ExpectPrivilege(PrivilegeSeenBy(*Watcher, CodeChannelPrivilegeChanged), Id(*Anon), 3, 1, 0);
  ExpectPrivilege(PrivilegeSeenBy(*Watcher, CodeChannelPrivilegeChanged), Id(*Anon), 3, 3, 0);
  // Exactly two notices are due. Chief's channel admin right does not depend on moderation, so a
  // third one for it would be an error.
  EXPECT_TRUE(Watcher->NoCommandFor(CodeChannelPrivilegeChanged, CommandQuiet));
}

TEST_F(PlayerFlags, InheritedChannelAdminCannotBeRevokedInTheSubchannel) {
  // Chief's stored right is for Lobby; in Corner it is admin by inheritance alone. There is
  // nothing in Corner to revoke, so even the server admin gets -1036.
  TPlayer Chief = JoinAs(Daemon, AccountLogin("chief", "chief", "chief-pass"), "Lobby", "Corner");
  ASSERT_TRUE(Chief);
  RunCases(*Boss, {{"inherited channel admin", CodePlayerChannelPrivilege, PrivilegePayload(Id(*Chief), Revoke, 0),
                    -1036}});
}

TEST_F(PlayerFlags, ServerPrivileges) {
  RunCases(*Anon, {{"server admin granted by a player", CodePlayerPrivilege, PrivilegePayload(Id(*Watcher), Grant, 0),
                    -1009}});
  // Boss holds the right to grant, so these refusals come from the target or the privilege itself.
  // Numbers 2 (registered) and 3 (superadmin) are real privileges that cannot be given this way,
  // while 7 is none at all.
  RunCases(*Boss,
           {{"player that does not exist", CodePlayerPrivilege, PrivilegePayload(9999, Grant, 1), -100},
            {"superadmin account", CodePlayerPrivilege, PrivilegePayload(Id(*Anon), Grant, 3), -1009},
            {"registration granted by flag", CodePlayerPrivilege, PrivilegePayload(Id(*Anon), Grant, 2), -1009},
            {"privilege number beyond the server flags", CodePlayerPrivilege, PrivilegePayload(Id(*Anon), Grant, 7),
             -1009},
            {"channel sticky for a server admin", CodePlayerPrivilege, PrivilegePayload(Id(*Boss), Grant, 4), -1009}});
  SendAcked(*Boss, CodePlayerPrivilege, PrivilegePayload(Id(*Anon), Grant, 4));
  ExpectPrivilege(PrivilegeSeenBy(*Watcher, CodePrivilegesChanged), Id(*Anon), Grant, 4, Id(*Boss));
  // A sticky player may not change channel; becoming server admin ends the stickiness.
  RunCases(*Anon, {{"sticky player switching", CodePlayerChannelSwitch, IdAndTextPayload(Channel("Stage"), ""),
                    -1009}});
  SendAcked(*Boss, CodePlayerPrivilege, PrivilegePayload(Id(*Anon), Grant, 0));
  // The lost stickiness is announced before the grant that caused it. Here the server uses Revoke
  // with causing player 0, not the action 3 seen for channel privileges.
  ExpectPrivilege(PrivilegeSeenBy(*Watcher, CodePrivilegesChanged), Id(*Anon), Revoke, 4, 0);
  ExpectPrivilege(PrivilegeSeenBy(*Watcher, CodePrivilegesChanged), Id(*Anon), Grant, 0, Id(*Boss));
}

TEST_F(PlayerFlags, ServerAdminGrantedToAnAnonymousPlayerStaysOffTheAccountItNamed) {
  // An anonymous login may carry any login name; the grant must not land on that account.
  TLoginRequest Posing = AnonymousLogin("posing");
  Posing.LoginName = "member";
  TPlayer Poser = JoinAs(Daemon, Posing);
  ASSERT_TRUE(Poser);
  SendAcked(*Boss, CodePlayerPrivilege, PrivilegePayload(Id(*Poser), Grant, 0));
  ExpectPrivilege(PrivilegeSeenBy(*Poser, CodePrivilegesChanged), Id(*Poser), Grant, 0, Id(*Boss));
  // Logs in to the real account only after the grant was announced, so a grant stored under the
  // login name would show up in the flags below.
  TPlayer Member = JoinAs(Daemon, AccountLogin("member", "member", "member-pass"));
  ASSERT_TRUE(Member && Member->Self());
  EXPECT_EQ(Member->Self()->ServerFlags & 1, 0);
}

TEST_F(PlayerFlags, RegistrationThenLoginWithTheNewAccount) {
  RunCases(*Anon, {{"registration without the right", CodePlayerRegister, RegisterPayload("fresh", "fresh-pass"),
                    -140}});
  // Privilege 1 is the right to register. Watcher needs it as well, or its attempt below would end
  // at -140 before the name is looked at.
  SendAcked(*Boss, CodePlayerPrivilege, PrivilegePayload(Id(*Anon), Grant, 1));
  SendAcked(*Boss, CodePlayerPrivilege, PrivilegePayload(Id(*Watcher), Grant, 1));
  ExpectPrivilege(PrivilegeSeenBy(*Anon, CodePrivilegesChanged), Id(*Anon), Grant, 1, Id(*Boss));
  // Watcher's grant is announced to Anon too. It has to be read here, or the read after the
  // registration would return it in place of the registration notice.
  ExpectPrivilege(PrivilegeSeenBy(*Anon, CodePrivilegesChanged), Id(*Watcher), Grant, 1, Id(*Boss));
  RunCases(*Watcher, {{"login name taken", CodePlayerRegister, RegisterPayload("member", "x-pass"), -141}});

  SendAcked(*Anon, CodePlayerRegister, RegisterPayload("fresh", "fresh-pass"));
  // A successful registration is answered by the server granting privilege 2, registered, to the
  // player.
  ExpectPrivilege(PrivilegeSeenBy(*Anon, CodePrivilegesChanged), Id(*Anon), GrantedByServer, 2, 0);
  // The name fresh2 is free, so -143 is about the player, who is registered already, and not about
  // the name (-141).
  RunCases(*Anon, {{"second registration", CodePlayerRegister, RegisterPayload("fresh2", "x"), -143}});
  Anon->Quit();
  // Lets the exchange of leaving finish, since the account stays in use until the server has seen
  // its player go.
  Anon->Client().Pump(300);

  TClientSession Again(Daemon.ClientOptions());
  // A wrong password gives the same -21 as an account that does not exist.
  EXPECT_EQ(Again.Login(AccountLogin("again", "fresh", "wrong-pass"), CommandWait).LoginResult, -21);
  TPlayer Registered = JoinAs(Daemon, AccountLogin("registered", "fresh", "fresh-pass"));
  ASSERT_TRUE(Registered);
  ASSERT_TRUE(Registered->Self());
  EXPECT_EQ(Registered->Self()->ServerFlags & 4, 4);
}

TEST(E2EPlayerFlags, AdminRegistration) {
  TServerSetup Setup = FlagsSetup();
  // Registered players may make accounts, but not grant server admin.
  Setup.AdjustPrivileges = [](TServerPrivileges& P) { P[ugRegisterred].Include(upPrivilegeAdminPlayerRegister); };
  TDaemon Daemon(Setup);
  TPlayer Boss = JoinAs(Daemon, AccountLogin("boss", "boss", "boss-pass"));
  TPlayer Member = JoinAs(Daemon, AccountLogin("member", "member", "member-pass"));
  TPlayer Anon = JoinAnonymous(Daemon, "anon");
  ASSERT_TRUE(Boss && Member && Anon);
  RunCases(*Anon, {{"without the right", CodePlayerAdminRegister, AdminRegisterPayload("a1", "p1", false), -1009}});
  // Member may create accounts, so these refusals concern the request itself. An empty or blank
  // name and one holding a NUL share -141 with a name already taken. The explicit length 5 keeps
  // the NUL and the k, which a plain literal would lose.
  RunCases(*Member,
           {{"a server-admin account without the right to grant it", CodePlayerAdminRegister,
             AdminRegisterPayload("a2", "p2", true), -1009},
            {"login name taken", CodePlayerAdminRegister, AdminRegisterPayload("boss", "p3", false), -141},
            {"empty login name", CodePlayerAdminRegister, AdminRegisterPayload("", "p4", false), -141},
            {"blank login name", CodePlayerAdminRegister, AdminRegisterPayload("  \t", "p5", false), -141},
            {"login name holding a NUL", CodePlayerAdminRegister,
             AdminRegisterPayload(std::string("jun\0k", 5), "p6", false), -141}});
  EXPECT_EQ(Outcome(*Member, CodePlayerAdminRegister, AdminRegisterPayload("plain", "plain-pass", false),
                    CodeAdminRegisteredOK),
            0);
  EXPECT_EQ(Outcome(*Boss, CodePlayerAdminRegister, AdminRegisterPayload("deputy", "deputy-pass", true),
                    CodeAdminRegisteredOK),
            0);
  TPlayer Plain = JoinAs(Daemon, AccountLogin("plain", "plain", "plain-pass"));
  TPlayer Deputy = JoinAs(Daemon, AccountLogin("deputy", "deputy", "deputy-pass"));
  ASSERT_TRUE(Plain && Deputy && Plain->Self() && Deputy->Self());
  // Bit 1 is server admin. Logging in to both accounts shows that the flag chosen at registration
  // was stored, set for one and clear for the other.
  EXPECT_EQ(Plain->Self()->ServerFlags & 1, 0);
  EXPECT_EQ(Deputy->Self()->ServerFlags & 1, 1);
}

// A NUL inside a login name or a password: both registrations (a player for itself, an admin for
// someone else) refuse such a name and keep such a password as sent, and the login takes the same
// bytes, so an account is found only under what its owner typed.
TEST(E2EPlayerFlags, NulInsideANameOrAPasswordIsTakenAlikeAtRegistrationAndLogin) {
  TServerSetup Setup = FlagsSetup();
  // Gives anonymous players both ways to register, so each case below can use a fresh anonymous
  // registrar and needs no admin.
  Setup.AdjustPrivileges = [](TServerPrivileges& P) {
    P[ugAnonymous].Include(upPrivilegeRegisterSelfByDefault);
    P[ugAnonymous].Include(upPrivilegeAdminPlayerRegister);
  };
  TDaemon Daemon(Setup);
  struct TLoginCase {
    std::string LoginName, Password;
    int32_t Result;  // 1 accepted, -21 no such account
  };
  // Besides the exact bytes, each case tries the spelling with the NUL left out, such as pw for p,
  // NUL, w. That login would succeed if the NUL were dropped on the way to storage.
  struct {
    const char* What;
    int16_t Code;
    std::string LoginName, Password;
    int32_t Registration;  // 0 done, else the error code
    std::vector<TLoginCase> Logins;
  } const Cases[] = {
      {"self-registration of a name holding a NUL", CodePlayerRegister, std::string("a\0b", 3), "pw", -141,
       {{"ab", "pw", -21}, {std::string("a\0b", 3), "pw", -21}}},
      {"self-registration with a password holding a NUL", CodePlayerRegister, "nulpass", std::string("p\0w", 3), 0,
       {{"nulpass", std::string("p\0w", 3), 1}, {"nulpass", "pw", -21}}},
      {"admin registration with a password holding a NUL", CodePlayerAdminRegister, "adminnul",
       std::string("q\0r", 3), 0,
       {{"adminnul", std::string("q\0r", 3), 1}, {"adminnul", "qr", -21}}},
  };
  // Keeps nicknames distinct. It grows with each login, not with each case: registrar0, login1,
  // login2, then registrar2, login3, login4, then registrar4 and so on.
  int Attempt = 0;
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.What);
    // A player can register itself just once, so a new registrar joins for each case.
    TPlayer Registrar = JoinAnonymous(Daemon, "registrar" + std::to_string(Attempt));
    ASSERT_TRUE(Registrar);
    const bool Self = Case.Code == CodePlayerRegister;
    const TBytes Payload = Self ? RegisterPayload(Case.LoginName, Case.Password)
                                : AdminRegisterPayload(Case.LoginName, Case.Password, false);
    // The two commands report success differently: self-registration by a privilege notice, admin
    // registration by a reply of its own.
    EXPECT_EQ(Outcome(*Registrar, Case.Code, Payload, Self ? CodePrivilegesChanged : CodeAdminRegisteredOK),
              Case.Registration);
    // A player registered under the name holds its account until its notice of leaving is acknowledged.
    Registrar->Quit();
    Registrar->WaitForLeftScope(CommandWait);
    for (size_t L = 0; L < Case.Logins.size(); ++L) {
      const TLoginCase& Login = Case.Logins[L];
      TClientSession Session(Daemon.ClientOptions());
      const std::string Nick = "login" + std::to_string(++Attempt);
      const int32_t Result = LoginWhenFree(Session, AccountLogin(Nick, Login.LoginName, Login.Password), CommandWait);
      EXPECT_EQ(Result, Login.Result) << "login " << L;
      // An accepted login holds the account. Entering and then leaving properly frees it for the
      // next login of the same name.
      if (Result == 1 && Session.EnterServer("", "", "", 0, CommandWait)) {
        Session.Quit();
        Session.WaitForLeftScope(CommandWait);
      }
    }
  }
}

TEST_F(PlayerFlags, MuteList) {
  // Result is 1 when the player was not on the list before the command and 0 when it was,
  // whichever command was sent. So the first unmute and the first mute both give 1, the repeated
  // mute and the unmute after it give 0. An id nobody has, 9999, is accepted like any other.
  struct {
    bool Mute;
    int32_t Player;
    uint8_t Result;
  } const Cases[] = {{false, Id(*Watcher), 1}, {true, Id(*Watcher), 1}, {true, Id(*Watcher), 0},
                     {false, Id(*Watcher), 0}, {true, 9999, 1}};
  // The rows share Anon's one list and build on each other, so their order matters.
  for (const auto& C : Cases) {
    std::optional<TClientCommand> Reply;
    ASSERT_EQ(Outcome(*Anon, CodePlayerMute, MutePayload(C.Player, C.Mute), CodeMuteReply, &Reply), 0);
    const auto Parsed = ParseMuteReply(*Reply);
    ASSERT_TRUE(Parsed);
    EXPECT_EQ(Parsed->PlayerId, C.Player);
    EXPECT_EQ(Parsed->Result, C.Result) << (C.Mute ? "mute " : "unmute ") << C.Player;
  }
}

// Voice datagrams Hearer receives from Speaker while Speaker sends Count of Size bytes over about
// a second.
size_t VoiceHeard(TClientSession& Speaker, TClientSession& Hearer, int Count, size_t Size) {
  // Waiting by pumping the hearer keeps its client working while the voice comes in; 40 rounds of
  // 20 ms make about 0.8 s.
  for (int I = 0; I < Count; ++I) {
    Speaker.SendVoice(0, Size);
    Hearer.Client().Pump(20);
  }
  // Counts what has queued up as well as late arrivals, and ends at the first 300 ms without
  // voice. The call therefore lasts longer than the sending.
  size_t Heard = 0;
  while (Hearer.WaitForVoice(300)) ++Heard;
  return Heard;
}

// Whatever voice is still on its way, so that the next count starts afresh.
void DrainVoice(TClientSession& Hearer) {
  while (Hearer.WaitForVoice(500)) {
  }
}

TEST_F(PlayerFlags, UploadBandwidthLimitsWhatTheServerSendsToThatClient) {
  // Without a limit all 40 arrive, so a loss further down can be put down to the limit.
  ASSERT_EQ(VoiceHeard(*Anon, *Watcher, 40, 500), 40u);
  DrainVoice(*Boss);
  // 8 units of 128 bytes: about two of these datagrams a second.
  SendAcked(*Watcher, CodePlayerUploadBandwidth, UploadBandwidthPayload(8));
  const auto Started = std::chrono::steady_clock::now();
  const size_t Limited = VoiceHeard(*Anon, *Watcher, 40, 500);
  const double Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - Started).count();
  // The limit is 8 * 128 = 1024 bytes a second, and a datagram counts as 524 bytes, with three
  // more allowed as slack. Over 2 s that gives 2048 + 1572 = 3620 bytes, so 6 datagrams pass
  // (3144) and 7 do not (3668).
  EXPECT_LE(static_cast<double>(Limited) * 524, 1024 * Seconds + 3 * 524) << Limited << " in " << Seconds << " s";
  // Another player's copy is not limited.
  DrainVoice(*Boss);
  EXPECT_EQ(VoiceHeard(*Anon, *Boss, 10, 500), 10u);
  // A value of 0 lifts the limit. Watcher also got copies of the ten datagrams counted for Boss,
  // so its queue is drained before the last count.
  SendAcked(*Watcher, CodePlayerUploadBandwidth, UploadBandwidthPayload(0));
  DrainVoice(*Watcher);
  EXPECT_EQ(VoiceHeard(*Anon, *Watcher, 40, 500), 40u);
}

}  // namespace
