// Chat between players and the information requests against the real daemon: who receives a
// message of each kind, which rights each kind needs, what is logged, and what the connection and
// server information tell whom.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "clientcommands_u.h"
#include "daemon_fixture.h"
#include "global_types.h"

namespace {

// Runs each test against a daemon of its own, started from ChatSetup or the default setup, so logs
// and counters begin fresh. Joined brings in the clients, a request goes out through SendCommand,
// and the matching wait function takes the reply from that client's queue. What a test does not
// take stays queued, which is how the closing NoCommandFor checks find a message that reached the
// wrong client. Wait is the limit in milliseconds for something that must arrive, Quiet the time
// in which nothing may.
constexpr int Wait = 5000;
constexpr int Quiet = 400;
constexpr int32_t ForgedSender = 4242;

using TSession = std::unique_ptr<TClientSession>;

// Returns null when the join fails, so callers must assert on the pointer before they use it. An
// empty Channel is passed on as it is and names no particular channel.
TSession Joined(const TDaemon& Daemon, const TLoginRequest& Request, const std::string& Channel = "") {
  auto Session = std::make_unique<TClientSession>(Daemon.ClientOptions());
  if (!Session->Join(Request, Channel, Wait)) return nullptr;
  return Session;
}

int32_t IdOf(const TClientSession& S) { return static_cast<int32_t>(S.PlayerId()); }

// The error reply of Code to the request Sequence; other commands stay queued.
void ExpectRefusal(TClientSession& S, int16_t Error, int16_t FailedCode, uint32_t Sequence) {
  // An ASSERT in this helper ends only the helper, and the calling test goes on. The payload holds
  // the failed code in bytes 0 and 1 and the request's sequence in bytes 2 to 5, hence the size
  // check of 6 before either is read.
  const auto Reply = S.Client().WaitForCommandCode(Error, Wait);
  ASSERT_TRUE(Reply) << "no " << Error;
  ASSERT_GE(Reply->Payload.size(), 6u);
  EXPECT_EQ(static_cast<int16_t>(Wire::U16(Reply->Payload, 0)), FailedCode);
  EXPECT_EQ(Wire::U32(Reply->Payload, 2), Sequence);
}

TServerSetup ChatSetup() {
  TServerSetup Setup;
  Setup.Channels = {{"Lobby", "", "", 0, 32}, {"Other", "", "", 0, 32}};
  Setup.Accounts = {{"admin", "a-pass", true}, {"member", "m-pass", false}};
  // Without this right alice's message to her own channel could not be told from the refused ones.
  // The rights for other channels and for all stay with the admin.
  Setup.AdjustPrivileges = [](TServerPrivileges& P) { P[ugAnonymous].Include(upSendTextToOwnChannel); };
  // The log checks at the end of the first test depend on this switch.
  Setup.ExtraIni = "[log]\nchat=1\n";
  return Setup;
}

TEST(E2EText, EachKindReachesItsReceiversWithTheRightsItNeeds) {
  TDaemon Daemon(ChatSetup());
  auto Admin = Joined(Daemon, AccountLogin("admin", "admin", "a-pass"), "Lobby");
  auto Alice = Joined(Daemon, AnonymousLogin("alice"), "Lobby");
  auto Bob = Joined(Daemon, AnonymousLogin("bob"), "Lobby");
  auto Carol = Joined(Daemon, AnonymousLogin("carol"), "Other");
  ASSERT_TRUE(Admin && Alice && Bob && Carol);
  // Channel ids are looked up by name because the daemon hands them out.
  const int32_t Lobby = Alice->FindChannel("Lobby")->Id;
  const int32_t Other = Alice->FindChannel("Other")->Id;
  TClientSession* All[] = {Admin.get(), Alice.get(), Bob.get(), Carol.get()};

  struct Case {
    const char* Text;
    TClientSession* Sender;
    uint8_t Kind;
    int32_t Target;
    int16_t Error;  // 0: none
    std::vector<TClientSession*> Receivers;
  };
  // The cases share the sessions and run in order, so each must take exactly the messages it
  // causes. Player 999 and kind 7 expect neither a delivery nor an error, unlike the two cases
  // refused with -1009.
  const Case Cases[] = {
      {"alice to her own channel", Alice.get(), TextToChannel, Lobby, 0, {Admin.get(), Alice.get(), Bob.get()}},
      {"alice to another channel", Alice.get(), TextToChannel, Other, -1009, {}},
      {"alice to all", Alice.get(), TextToAll, 0, -1009, {}},
      {"admin to all", Admin.get(), TextToAll, 0, 0, {Admin.get(), Alice.get(), Bob.get(), Carol.get()}},
      {"admin to another channel", Admin.get(), TextToChannel, Other, 0, {Carol.get()}},
      {"alice to carol", Alice.get(), TextToPlayer, IdOf(*Carol), 0, {Carol.get()}},
      {"alice to nobody", Alice.get(), TextToPlayer, 999, 0, {}},
      {"alice in an unknown kind", Alice.get(), 7, Lobby, 0, {}},
      {"one\r\ntwo\nthree", Admin.get(), TextToAll, 0, 0, {Admin.get(), Alice.get(), Bob.get(), Carol.get()}},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Text);
    const uint32_t Sequence =
        C.Sender->Client().SendCommand(CodeSendText, TextMessageRequest(ForgedSender, C.Kind, C.Target, C.Text));
    // Takes the refusal out of the queue. Left there, it would fail the check for stray -1009
    // replies after the loop.
    if (C.Error != 0) ExpectRefusal(*C.Sender, C.Error, CodeSendText, Sequence);
    for (TClientSession* Receiver : C.Receivers) {
      const auto Message = WaitForTextMessage(Receiver->Client(), Wait);
      ASSERT_TRUE(Message);
      // The whole text is compared, so the case with line breaks must arrive with its \r\n and \n
      // unchanged.
      EXPECT_EQ(Message->Text, C.Text);
      EXPECT_EQ(Message->Kind, C.Kind);
      // The sender field names the real sender, whatever the request claimed.
      EXPECT_EQ(Message->SenderField, IdOf(*C.Sender));
      EXPECT_EQ(Message->SenderNickname, C.Sender->Self()->Nickname);
    }
  }
  // Covers what the table could not see: a copy too many, a message to somebody not listed, or an
  // unexpected refusal. The first call has already waited, so the second needs no time of its own.
  for (TClientSession* S : All) {
    EXPECT_TRUE(S->NoCommandFor(CodeTextMessage, Quiet)) << S->Self()->Nickname;
    EXPECT_TRUE(S->NoCommandFor(-1009, 0)) << S->Self()->Nickname;
  }

  // A text of several lines is logged as one prefixed entry for each line, so a player cannot
  // forge a log line with a line break: "one\r\ntwo\nthree" must give three entries.
  const std::string Log = Daemon.LogText();
  for (const char* Line : {"[to all, from admin] one", "[to all, from admin] two", "[to all, from admin] three",
                           "[to channel: Lobby, from alice] alice to her own channel",
                           "[to channel: Other, from admin] admin to another channel"})
    EXPECT_NE(Log.find(Line), std::string::npos) << Line;
  // Messages to one player are not logged, nor refused ones.
  EXPECT_EQ(Log.find("alice to carol"), std::string::npos);
  EXPECT_EQ(Log.find("alice to all"), std::string::npos);
}

TEST(E2EText, AnOverLongTextIsCutToTheLongestChannelText) {
  TDaemon Daemon(ChatSetup());
  auto Admin = Joined(Daemon, AccountLogin("admin", "admin", "a-pass"), "Lobby");
  auto Alice = Joined(Daemon, AnonymousLogin("alice"), "Lobby");
  ASSERT_TRUE(Admin && Alice);
  // Whole is exactly 4096 characters and must pass untouched. Over has 24096, and its first 4096
  // are all 'o', so a single 'x' in the received text would show a cut made too late.
  constexpr size_t Longest = 4096;
  // Each text travels in many fragments; the receivers get one message each, cut where needed.
  const std::string Whole(Longest, 'w'), Over = std::string(Longest, 'o') + std::string(20000, 'x');
  for (const std::string* Text : {&Whole, &Over}) {
    Admin->Client().SendCommand(CodeSendText, TextMessageRequest(0, TextToAll, 0, *Text));
    for (TClientSession* Receiver : {Admin.get(), Alice.get()}) {
      const auto Message = WaitForTextMessage(Receiver->Client(), Wait);
      ASSERT_TRUE(Message);
      EXPECT_EQ(Message->Text, Text->substr(0, Longest));
    }
  }
  // A rest sent on as a second message would turn up here.
  EXPECT_TRUE(Alice->NoCommandFor(CodeTextMessage, Quiet));
}

TEST(E2EInfo, ConnectionInfoShowsTheAddressToServerAdminsOnly) {
  TDaemon Daemon(ChatSetup());
  auto Admin = Joined(Daemon, AccountLogin("admin", "admin", "a-pass"), "Lobby");
  auto Alice = Joined(Daemon, AnonymousLogin("alice"), "Lobby");
  auto Member = Joined(Daemon, AccountLogin("member", "member", "m-pass"), "Other");
  // An anonymous login that names a login name does not carry it.
  TLoginRequest Naming = AnonymousLogin("naming");
  // The admin's question about this player must therefore show an empty login name.
  Naming.LoginName = "someone";
  auto Anonymous = Joined(Daemon, Naming);
  ASSERT_TRUE(Admin && Alice && Member && Anonymous);

  struct Case {
    const char* Name;
    TClientSession* Asker;
    TClientSession* Asked;
    std::string IP;
    bool Port;
    std::string LoginName;
  };
  // The login name is shown to a plain player too, while address and port stay empty and 0 for
  // one, even when asking about itself.
  const Case Cases[] = {
      {"player asks about an account", Alice.get(), Member.get(), "", false, "member"},
      {"admin asks about an account", Admin.get(), Member.get(), "127.0.0.1", true, "member"},
      {"admin asks about an anonymous player", Admin.get(), Anonymous.get(), "127.0.0.1", true, ""},
      {"player asks about itself", Alice.get(), Alice.get(), "", false, ""},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    C.Asker->Client().SendCommand(CodeConnectionInfoRequest, ConnectionInfoRequest(IdOf(*C.Asked)));
    const auto Info = WaitForConnectionInfo(C.Asker->Client(), Wait);
    ASSERT_TRUE(Info);
    EXPECT_EQ(Info->PlayerId, IdOf(*C.Asked));
    EXPECT_EQ(Info->IP, C.IP);
    // The expected port is the one the asked client's own socket is bound to.
    EXPECT_EQ(Info->Port, C.Port ? C.Asked->Client().LocalPort() : 0);
    EXPECT_EQ(Info->LoginName, C.LoginName);
    EXPECT_EQ(Info->ChannelId, C.Asked->Self()->ChannelId);
    EXPECT_EQ(Info->ServerFlags, C.Asked->Self()->ServerFlags);
    EXPECT_EQ(Info->OS, "Voxmantle test client");
    EXPECT_EQ(Info->Version, (std::array<uint16_t, 4>{2, 0, 32, 60}));
    EXPECT_LT(Info->SecondsOnline, 60u);
    EXPECT_GT(Info->PacketsReceived, 0u);
    EXPECT_GT(Info->BytesSent, 0u);
  }

  // Unlike a text to player 999, which is dropped without a reply, a question about an unknown id
  // is answered with an error.
  const uint32_t Sequence = Alice->Client().SendCommand(CodeConnectionInfoRequest, ConnectionInfoRequest(999));
  ExpectRefusal(*Alice, -100, CodeConnectionInfoRequest, Sequence);
}

TEST(E2EInfo, ServerInfoCountsClientsAndLogins) {
  TDaemon Daemon;
  auto First = Joined(Daemon, AnonymousLogin("first"));
  ASSERT_TRUE(First);
  {
    auto Gone = Joined(Daemon, AnonymousLogin("gone"));
    ASSERT_TRUE(Gone);
    Gone->Quit();
    // First's notice proves that the daemon has handled the quit before Second joins, so the
    // client count below does not depend on timing.
    ASSERT_TRUE(First->WaitForLeftScope(Wait));
    Gone->Client().Pump(300);  // acknowledges the notice, so that its connection closes
  }
  auto Second = Joined(Daemon, AnonymousLogin("second"));
  ASSERT_TRUE(Second);
  // Any player may ask, without a right.
  Second->Client().SendCommand(CodeServerInfoRequest, {});
  const auto Info = WaitForServerInfo(Second->Client(), Wait);
  ASSERT_TRUE(Info);
  EXPECT_LT(Info->SecondsUp, 60u);
  EXPECT_EQ(Info->Version, (std::array<uint16_t, 4>{2, 0, 24, 1}));
  // First and Second are still connected, while the login count also keeps the one that left: 2
  // clients, 3 logins.
  EXPECT_EQ(Info->Clients, 2u);
  EXPECT_EQ(Info->Logins, 3u);
  EXPECT_GT(Info->PacketsSent, 0u);
  EXPECT_GT(Info->PacketsReceived, 0u);
  EXPECT_GT(Info->BytesSent, Info->PacketsSent);
  EXPECT_GT(Info->BytesReceived, Info->PacketsReceived);
}

}  // namespace
