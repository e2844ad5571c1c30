// Logins against the real daemon: anonymous and registered, the lists that come with entering the
// server, the refusals, entering named channels, and quitting.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "daemon_fixture.h"

namespace {

// Every test starts a TDaemon of its own and acts on it through client sessions or, for malformed
// packets, a bare TProtocolClient. Login stops at the reply, EnterServer goes on to the channel
// and player lists, and Joined does both through Join. The checks read the reply, the lists a
// session holds, or the notice another client receives. A session kept in scope holds on to its
// nickname, account and place, so several tests depend on who is still joined. Wait bounds steps
// that must happen; Quiet is how long a test listens before taking silence for an answer.
constexpr int Wait = 5000;
constexpr int Quiet = 400;

// Returns nullptr when the join fails, so a caller has to assert the result before dereferencing
// it. With an empty Channel the player lands in Default.
std::unique_ptr<TClientSession> Joined(const TDaemon& Daemon, const TLoginRequest& Request,
                                       const std::string& Channel = "") {
  auto Session = std::make_unique<TClientSession>(Daemon.ClientOptions());
  if (!Session->Join(Request, Channel, Wait)) return nullptr;
  return Session;
}

TEST(E2ELogin, AnonymousLoginGetsListsAndIsSeenUntilItQuits) {
  TDaemon Daemon;
  TClientSession Alice(Daemon.ClientOptions());
  // Login and EnterServer are called separately here, so the fields of the reply can be checked
  // before the lists are asked for.
  const TLoginReply Reply = Alice.Login(AnonymousLogin("alice"), Wait);
  ASSERT_EQ(Reply.LoginResult, 1);
  EXPECT_EQ(Reply.ServerName, "e2e server");
  EXPECT_EQ(Reply.MessageText, "welcome to the e2e server");
  EXPECT_EQ(Reply.PlayerId, 1u);
  ASSERT_TRUE(Alice.EnterServer("", "", "", 0, Wait));
  const TChannelEntry* Default = Alice.FindChannel("Default");
  ASSERT_NE(Default, nullptr);
  EXPECT_EQ(Default->ParentId, -1);
  ASSERT_NE(Alice.Self(), nullptr);
  EXPECT_EQ(Alice.Self()->Nickname, "alice");
  EXPECT_EQ(Alice.Self()->ChannelId, Default->Id);
  // The player list includes the client that asked for it.
  EXPECT_EQ(Alice.Players().size(), 1u);

  auto Bob = Joined(Daemon, AnonymousLogin("bob"));
  ASSERT_TRUE(Bob);
  EXPECT_EQ(Bob->Players().size(), 2u);
  EXPECT_NE(Bob->FindPlayer("alice"), nullptr);
  // Alice's lists were fetched before Bob came, so she learns of him through this notice.
  const auto Entered = Alice.WaitForEnteredScope(Wait);
  ASSERT_TRUE(Entered);
  EXPECT_EQ(Entered->Nickname, "bob");
  EXPECT_EQ(Entered->PlayerId, static_cast<int32_t>(Bob->PlayerId()));

  Bob->Quit();
  // The leave notice also goes to the player who quits, and it has to be acknowledged before the
  // connection closes.
  const auto BobSees = Bob->WaitForLeftScope(Wait);
  ASSERT_TRUE(BobSees);
  EXPECT_EQ(BobSees->PlayerId, static_cast<int32_t>(Bob->PlayerId()));
  const auto AliceSees = Alice.WaitForLeftScope(Wait);
  ASSERT_TRUE(AliceSees);
  EXPECT_EQ(AliceSees->PlayerId, static_cast<int32_t>(Bob->PlayerId()));
  // Reason 1 with causing player 0 is a player leaving by itself; the flooding test below gets
  // reason 2 for a kick.
  EXPECT_EQ(AliceSees->Reason, 1);
  EXPECT_EQ(AliceSees->CausingPlayerId, 0);

  // A second quit sends nothing: the player is already on its way out.
  Bob->Quit();
  EXPECT_TRUE(Alice.NoCommandFor(CodeLeftScope, Quiet));
}

TEST(E2ELogin, RegisteredLoginCarriesTheAccountFlags) {
  TServerSetup Setup;
  Setup.Accounts = {{"carol", "secret-1", true}, {"dave", "secret-2", false}};
  Setup.ExtraIni = "[log]\naccess_r=1\naccess_u=1\nsa=1\n";
  TDaemon Daemon(Setup);
  auto Carol = Joined(Daemon, AccountLogin("carol", "carol", "secret-1"));
  ASSERT_TRUE(Carol);
  ASSERT_NE(Carol->Self(), nullptr);
  EXPECT_EQ(Carol->Self()->ServerFlags, 1 | 4);  // server admin, registered
  auto Dave = Joined(Daemon, AccountLogin("dave", "dave", "secret-2"));
  ASSERT_TRUE(Dave);
  EXPECT_EQ(Dave->Self()->ServerFlags, 4);
  Dave->Quit();
  ASSERT_TRUE(Carol->WaitForLeftScope(Wait));
  Dave->Client().Pump(300);  // acknowledges the notice: the connection closes
  // A copy of the log as it stands now. Dave's disconnect line is looked for in a fresh read,
  // after the further wait below.
  const std::string Log = Daemon.LogText();
  EXPECT_NE(Log.find("client connected [IP: 127.0.0.1, Nick: carol, LoginName: carol, DBID: "), std::string::npos);
  EXPECT_NE(Log.find("serveradmin connected [IP: 127.0.0.1, Nick: carol, LoginName: carol]"), std::string::npos);
  Carol->Client().Pump(300);
  EXPECT_NE(Daemon.LogText().find("client disconnected. [Nick: dave, LoginName: dave, DBID: "), std::string::npos);
  // Both account passwords begin with "secret-", so this one search covers them both.
  EXPECT_EQ(Daemon.LogText().find("secret-"), std::string::npos);
}

// The refusals of the login request, each from a fresh client against one daemon.
struct TRefusalCase {
  const char* Name;
  TLoginRequest Request;
  int32_t Expected;
  const char* Text;  // expected message text, or nullptr when not checked
};

TEST(E2ELogin, RefusalsTable) {
  TServerSetup Setup;
  Setup.Password = "serverpw";
  Setup.Accounts = {{"erin", "right", false}};
  TDaemon Daemon(Setup);

  // Holder has to stay joined for the whole table: it occupies the nickname "taken" and the
  // account "erin", which two of the cases need. It gets in without the server password because
  // its account is valid.
  auto Holder = Joined(Daemon, AccountLogin("taken", "erin", "right"));
  ASSERT_TRUE(Holder);

  // Blank and forbidden nicknames are refused with -1, just like a wrong server password. Without
  // the right password those cases would pass for the wrong reason. The request is taken by value,
  // so the caller's copy stays unchanged.
  auto WithPassword = [](TLoginRequest R) {
    R.LoginPassword = "serverpw";
    return R;
  };
  TLoginRequest OldVersion = WithPassword(AnonymousLogin("old"));
  // The refused version ends in 27 and 39, the accepted one at the end of this test in 19 and 40.
  // A higher third number therefore does not make up for a fourth that is too low.
  OldVersion.Version[2] = 27;
  OldVersion.Version[3] = 39;
  // 29 characters are the most a nickname field holds: one length byte and 29 characters fill its
  // 30 bytes.
  TLoginRequest LongNick = WithPassword(AnonymousLogin(std::string(29, 'n')));
  TLoginRequest Blank = WithPassword(AnonymousLogin("   "));
  // In the last two cases one password is tried both for the account and for the server. "wrong"
  // fits neither and gives -1; "serverpw" passes as the server password, so the unknown account
  // shows up as -21.
  const std::vector<TRefusalCase> Cases = {
      {"wrong server password", AnonymousLogin("p1"), -1, ""},
      {"client version too old", OldVersion, -5, ""},
      {"nickname in use", WithPassword(AnonymousLogin("taken")), -4, ""},
      {"blank nickname", Blank, -1, ""},
      {"bad name", WithPassword(AnonymousLogin("Server")), -1, ""},
      {"invalid characters", WithPassword(AnonymousLogin("a(b)")), -1,
       "Your nickname contains the following invalid characters \"()\"."},
      {"account already logged in", AccountLogin("other", "erin", "right"), -7, ""},
      // Without a valid account the server password is asked for, and its refusal comes last.
      {"wrong account password", AccountLogin("x1", "erin", "wrong"), -1, ""},
      {"unknown account", AccountLogin("x2", "nobody", "serverpw"), -21, ""},
  };
  // Every case logs in from the same address. Four failed account logins block an address, as
  // FailedAccountLoginsBlockTheAddress shows, so further cases of that kind could turn later
  // results into -6.
  for (const TRefusalCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    TClientSession Client(Daemon.ClientOptions());
    const TLoginReply Reply = Client.Login(Case.Request, Wait);
    EXPECT_EQ(Reply.LoginResult, Case.Expected);
    // An empty Text is still compared and demands an empty message; nullptr alone skips the check.
    if (Case.Text) {
      EXPECT_EQ(Reply.MessageText, Case.Text);
    }
  }
  // A 29-character nickname and a version with a high fourth number are fine.
  TLoginRequest Fine = LongNick;
  Fine.Version[2] = 19;
  Fine.Version[3] = 40;
  TClientSession Client(Daemon.ClientOptions());
  EXPECT_EQ(Client.Login(Fine, Wait).LoginResult, 1);
}

TEST(E2ELogin, AnonymousLoginNamingAnAccountDoesNotLockItsOwnerOut) {
  TServerSetup Setup;
  Setup.Accounts = {{"erin", "right", false}};
  TDaemon Daemon(Setup);
  TLoginRequest Squatter = AnonymousLogin("squatter");
  // The request names the account but stays anonymous. It must not mark the account as in use, or
  // the owner's login below would get -7.
  Squatter.LoginName = "erin";
  auto Anonymous = Joined(Daemon, Squatter);
  ASSERT_TRUE(Anonymous);
  TClientSession Owner(Daemon.ClientOptions());
  EXPECT_EQ(Owner.Login(AccountLogin("erin", "erin", "right"), Wait).LoginResult, 1);
  // Once the owner is in, the account is in use, also for an anonymous request naming it.
  ASSERT_TRUE(Owner.EnterServer("", "", "", 0, Wait));
  TClientSession Late(Daemon.ClientOptions());
  TLoginRequest Again = AnonymousLogin("late");
  Again.LoginName = "erin";
  EXPECT_EQ(Late.Login(Again, Wait).LoginResult, -7);
}

TEST(E2ELogin, MalformedRequestsAreRefused) {
  TDaemon Daemon;
  // Lays out a login request by hand so that a case can spoil one field before sending. The
  // version is four 16-bit numbers at 80, 82, 84 and 86; the nickname field starts at 150 and runs
  // to the end of the packet.
  auto Request = [](const TLoginRequest& R) {
    auto P = NewControlPacket(CMD_cs_LoginStep1, 0, 0, 160);
    WriteShortText(*P, 20, R.Platform);
    WriteShortText(*P, 50, R.OS);
    for (int I = 0; I < 4; ++I) P->SetU16(80 + 2 * I, R.Version[I]);
    P->SetU8(89, R.LoginKind);
    WriteShortText(*P, 150, R.Nickname);
    return P;
  };
  // The result is a 32-bit value at offset 88, so a reply needs at least 92 bytes. A missing or
  // shorter one yields 0, which no case expects, and the check fails.
  auto ReplyTo = [&](const TBytes& Bytes) -> int32_t {
    TProtocolClient Client(Daemon.ClientOptions());
    Client.SendRaw(Bytes);
    auto Reply = Client.WaitForControl(CMD_sc_LoginStep2, Wait);
    if (!Reply || Reply->size() < 92) return 0;
    return PacketFromBytes(*Reply)->I32(88);
  };
  // The checksum has to be set last, after a case has altered the packet; a later change would
  // leave it stale.
  auto Stamped = [](TPacket& P) {
    SetPacketCRC(P);
    return PacketBytes(P);
  };
  {
    auto P = Request(AnonymousLogin("short"));
    // The nickname field at 150 takes 30 bytes, so a full request is 180 bytes long and this one
    // lacks the last.
    P->SetSize(179);
    EXPECT_EQ(ReplyTo(Stamped(*P)), -5);
  }
  {
    auto P = Request(AnonymousLogin("long"));
    P->SetU8(150, 200);  // a nickname length beyond its field
    EXPECT_EQ(ReplyTo(Stamped(*P)), -1);
  }
  {
    // The same request left intact is accepted, which shows that the two refusals above come from
    // the altered size and length.
    auto P = Request(AnonymousLogin("fine"));
    EXPECT_EQ(ReplyTo(Stamped(*P)), 1);
  }
}

TEST(E2ELogin, FailedAccountLoginsBlockTheAddress) {
  TServerSetup Setup;
  Setup.Accounts = {{"frank", "right", false}};
  TDaemon Daemon(Setup);
  // Each attempt uses a new client, so the failures add up by address and not by connection. With
  // no server password set, a failed account login is reported as -21, not as the -1 of the
  // refusals table.
  for (int I = 0; I < 4; ++I) {
    TClientSession Client(Daemon.ClientOptions());
    EXPECT_EQ(Client.Login(AccountLogin("f", "frank", "wrong"), Wait).LoginResult, -21) << I;
  }
  TClientSession Blocked(Daemon.ClientOptions());
  const TLoginReply Reply = Blocked.Login(AccountLogin("f", "frank", "right"), Wait);
  // The password is right this time; the block is what refuses the login.
  EXPECT_EQ(Reply.LoginResult, -6);
  EXPECT_EQ(Reply.MessageText, "Your IP has been banned for 10 Minutes!");
}

TEST(E2ELogin, ServerFullAndSecondEnterCommand) {
  TServerSetup Setup;
  Setup.MaxUsers = 1;
  TDaemon Daemon(Setup);
  auto First = Joined(Daemon, AnonymousLogin("first"));
  ASSERT_TRUE(First);
  TClientSession Second(Daemon.ClientOptions());
  const TLoginReply Reply = Second.Login(AnonymousLogin("second"), Wait);
  EXPECT_EQ(Reply.LoginResult, -2);
  EXPECT_EQ(Reply.ServerName, "e2e server");
  EXPECT_EQ(Reply.MessageText, "");

  // Entering again is not possible: no second set of lists, no second arrival.
  First->Client().SendCommand(5, TBytes(96, 0));
  EXPECT_TRUE(First->NoCommandFor(CodeEndOfLogin, Quiet));
  // The wait of the check above serves this one too, so it adds none.
  EXPECT_TRUE(First->NoCommandFor(CodeChannelList, 0));
}

TEST(E2ELogin, EnteringChannels) {
  TServerSetup Setup;
  Setup.Channels = {{"Lobby", "", "", 8, 32},
                    {"Corner", "Lobby", "", 0, 32},
                    {"Vault", "", "vaultpw", 0, 32},
                    {"Tiny", "", "", 0, 1}};
  TDaemon Daemon(Setup);
  // Tiny admits one player, so Occupant has to stay there until the loop is done for the "full
  // channel" case to hold.
  auto Occupant = Joined(Daemon, AnonymousLogin("occupant"), "Tiny");
  ASSERT_TRUE(Occupant);
  ASSERT_NE(Occupant->FindChannel("Tiny"), nullptr);
  EXPECT_EQ(Occupant->Self()->ChannelId, Occupant->FindChannel("Tiny")->Id);
  struct TCase {
    const char* Name;
    std::string Channel, Sub, Password, Expected;
  };
  // A channel that cannot be entered is no error: the player ends up in Default. That also goes
  // for a missing subchannel, which does not leave the player in its parent Lobby. The first case
  // shows that case is ignored in channel names.
  const std::vector<TCase> Cases = {
      {"named channel", "lobby", "", "", "Lobby"},
      {"subchannel", "Lobby", "Corner", "", "Corner"},
      {"protected with password", "Vault", "", "vaultpw", "Vault"},
      {"protected without password", "Vault", "", "", "Default"},
      {"protected wrong password", "Vault", "", "nope", "Default"},
      {"missing channel", "Nowhere", "", "", "Default"},
      {"missing subchannel", "Lobby", "Nowhere", "", "Default"},
      {"full channel", "Tiny", "", "", "Default"},
  };
  int N = 0;
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    TClientSession Client(Daemon.ClientOptions());
    ASSERT_EQ(Client.Login(AnonymousLogin("p" + std::to_string(++N)), Wait).LoginResult, 1);
    ASSERT_TRUE(Client.EnterServer(Case.Channel, Case.Sub, Case.Password, 0, Wait));
    const TChannelEntry* Expected = Client.FindChannel(Case.Expected);
    ASSERT_NE(Expected, nullptr);
    ASSERT_NE(Client.Self(), nullptr);
    EXPECT_EQ(Client.Self()->ChannelId, Expected->Id);
    Client.Quit();
    // Waits until the server has handled the quit before the next case logs in.
    Client.WaitForLeftScope(Wait);
  }
}

TEST(E2ELogin, ListsSplitOverSeveralDatagrams) {
  TServerSetup Setup;
  for (int I = 0; I < 30; ++I) Setup.Channels.push_back({"Room " + std::to_string(I), "", "", 0, 32});
  TDaemon Daemon(Setup);
  std::vector<std::unique_ptr<TClientSession>> Players;
  for (int I = 0; I < 24; ++I) {
    Players.push_back(Joined(Daemon, AnonymousLogin("player" + std::to_string(I))));
    ASSERT_TRUE(Players.back()) << I;
  }
  auto Last = Joined(Daemon, AnonymousLogin("last"));
  ASSERT_TRUE(Last);
  // The 30 rooms and the Default channel.
  EXPECT_EQ(Last->Channels().size(), 31u);
  EXPECT_GT(Last->ChannelListDatagrams(), 1u);
  // A player list datagram carries up to ten players: the 24 before and Last itself make 25, sent
  // as 10, 10 and 5.
  EXPECT_EQ(Last->PlayerListSizes(), (std::vector<size_t>{10, 10, 5}));
  EXPECT_EQ(Last->Players().size(), 25u);
}

}  // namespace

namespace {

TEST(E2ELogin, AutoNickMakesTheNicknameUnique) {
  TDaemon Daemon;
  auto Taken = Joined(Daemon, AnonymousLogin("echo"));
  ASSERT_TRUE(Taken);
  struct TCase {
    std::string Requested, Expected;
  };
  // A nickname in use gets a number appended, a blank one becomes a numbered Guest, and a free one
  // stays as it is. Without AutoNick the refusals table gets -4 and -1 for the first two.
  for (const TCase& Case : std::vector<TCase>{{"echo", "echo1"}, {"  ", "Guest1"}, {"fresh", "fresh"}}) {
    TLoginRequest Request = AnonymousLogin(Case.Requested);
    Request.AutoNick = 1;
    auto Session = Joined(Daemon, Request);
    ASSERT_TRUE(Session) << Case.Requested;
    ASSERT_NE(Session->Self(), nullptr);
    EXPECT_EQ(Session->Self()->Nickname, Case.Expected);
  }
}

TEST(E2ELogin, PlayerIdsStartAgainOnceTheServerIsEmpty) {
  TDaemon Daemon;
  auto First = Joined(Daemon, AnonymousLogin("first"));
  auto Second = Joined(Daemon, AnonymousLogin("second"));
  ASSERT_TRUE(First && Second);
  EXPECT_EQ(Second->PlayerId(), 2u);
  First->Quit();
  Second->Quit();
  ASSERT_TRUE(First->WaitForLeftScope(Wait));
  ASSERT_TRUE(Second->WaitForLeftScope(Wait));
  // Acknowledging the notices lets both connections close.
  First->Client().Pump(300);
  Second->Client().Pump(300);
  // The ids start again only once the server is empty, so Third must not log in while either
  // connection is still closing.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto Third = Joined(Daemon, AnonymousLogin("third"));
  ASSERT_TRUE(Third);
  EXPECT_EQ(Third->PlayerId(), 1u);
}

TEST(E2ELogin, FloodingClientIsKickedAndBanned) {
  TServerSetup Setup;
  Setup.MaxCommands = 3;
  Setup.InSeconds = 2;
  TDaemon Daemon(Setup);
  auto Flooder = Joined(Daemon, AnonymousLogin("flooder"));
  ASSERT_TRUE(Flooder);
  // Three commands are allowed within two seconds, so the fourth of this burst goes over the
  // limit.
  for (int I = 0; I < 4; ++I) Flooder->Client().SendCommand(304, TBytes{0, 0});
  const auto Kicked = Flooder->WaitForLeftScope(Wait);
  ASSERT_TRUE(Kicked);
  EXPECT_EQ(Kicked->PlayerId, static_cast<int32_t>(Flooder->PlayerId()));
  EXPECT_EQ(Kicked->Reason, 2);
  EXPECT_EQ(Kicked->Text, "Excess flood");

  TClientSession Again(Daemon.ClientOptions());
  const TLoginReply Reply = Again.Login(AnonymousLogin("again"), Wait);
  EXPECT_EQ(Reply.LoginResult, -6);
  // The remaining time follows this text and varies, so only the beginning is compared; rfind with
  // position 0 matches nowhere but at the start.
  EXPECT_EQ(Reply.MessageText.rfind("You have been timebanned from this server, you may connect in ", 0), 0u)
      << Reply.MessageText;
}

}  // namespace
