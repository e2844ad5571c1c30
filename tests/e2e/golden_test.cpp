// The bytes of the chat notice, the information replies and the ban list as the daemon sends
// them, against the layouts typed out field by field. "??" marks what a test cannot know
// beforehand: times, traffic counters, rates, the client's port.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include "clientcommands_u.h"
#include "daemon_fixture.h"
#include "golden_bytes.h"

namespace {

constexpr int Wait = 5000;

// Little-endian hex of a 32-bit value known only at run time (a channel id).
std::string Hex32(uint32_t V) {
  char Text[16];
  std::snprintf(Text, sizeof Text, "%02x %02x %02x %02x", V & 0xFF, V >> 8 & 0xFF, V >> 16 & 0xFF, V >> 24);
  return Text;
}

TEST(E2EGolden, TextMessageConnectionInfoServerInfoAndBanList) {
  TServerSetup Setup;
  Setup.Channels = {{"Lobby", "", "", 0, 32}};
  Setup.Accounts = {{"admin", "a-pass", true}, {"member", "m-pass", false}};
  Setup.Bans = {{"10.0.0.*", 30, 0, "e2e setup"}};
  TDaemon Daemon(Setup);
  TClientSession Admin(Daemon.ClientOptions());
  TClientSession Alice(Daemon.ClientOptions());
  TClientSession Member(Daemon.ClientOptions());
  // Joined in this order they are players 1, 2 and 3.
  ASSERT_TRUE(Admin.Join(AccountLogin("admin", "admin", "a-pass"), "Lobby", Wait));
  ASSERT_TRUE(Alice.Join(AnonymousLogin("alice"), "Lobby", Wait));
  ASSERT_TRUE(Member.Join(AccountLogin("member", "member", "m-pass"), "Lobby", Wait));
  ASSERT_EQ(Member.PlayerId(), 3u);
  const std::string Lobby = Hex32(static_cast<uint32_t>(Alice.FindChannel("Lobby")->Id));

  // 130: alice to player 1.
  Alice.Client().SendCommand(CodeSendText, TextMessageRequest(7, TextToPlayer, 1, "hi"));
  auto Message = Admin.Client().WaitForCommandCode(CodeTextMessage, Wait);
  ASSERT_TRUE(Message);
  EXPECT_TRUE(MatchesGolden(Message->Payload,
                            "02 00 00 00 "                                         // 24 sender: alice
                            "02 "                                                  // 28 kind: to a player
                            "05 61 6c 69 63 65 00 00 00 00 00 00 00 00 00 00 00 "  // 29 nickname "alice"
                            "00 00 00 00 00 00 00 00 00 00 00 00 00 "
                            "68 69 00"));                                          // 59 text "hi"

  // 404: the admin asks about the member.
  Admin.Client().SendCommand(CodeConnectionInfoRequest, ConnectionInfoRequest(3));
  auto Info = Admin.Client().WaitForCommandCode(CodeConnectionInfoReply, Wait);
  ASSERT_TRUE(Info);
  EXPECT_TRUE(MatchesGolden(Info->Payload,
                            "03 00 00 00 "                 // 24 player id
                            "?? ?? ?? ?? "                 // 28 seconds since the login
                            "?? ?? ?? ?? "                 // 32 packet loss, 34 ping
                            "?? ?? ?? ?? "                 // 36 seconds since its last datagram
                            "02 00 00 00 20 00 3c 00 "     // 40 client version 2.0.32.60
                            "?? ?? ?? ?? ?? ?? ?? ?? "     // 48 datagrams and bytes sent
                            "?? ?? ?? ?? ?? ?? ?? ?? "     // 56 datagrams and bytes received
                            "09 31 32 37 2e 30 2e 30 2e 31 00 00 00 00 00 00 "  // 64 "127.0.0.1"
                            "00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
                            "?? ?? "                       // 94 UDP port
                            "06 6d 65 6d 62 65 72 00 00 00 00 00 00 00 00 00 "  // 96 login name "member"
                            "00 00 00 00 00 00 00 00 00 00 00 00 00 00 " +
                                Lobby +                    // 126 channel id
                                " 00 00 "                  // 130 channel flags
                                "04 00 "                   // 132 server flags: registered
                                "15 56 6f 78 6d 61 6e 74 6c 65 20 74 65 73 74 20 "  // 134 operating system
                                "63 6c 69 65 6e 74 00 00 00 00 00 00 00 00"));

  // 406: three logins, three clients.
  Alice.Client().SendCommand(CodeServerInfoRequest, {});
  auto Server = Alice.Client().WaitForCommandCode(CodeServerInfoReply, Wait);
  ASSERT_TRUE(Server);
  EXPECT_TRUE(MatchesGolden(Server->Payload,
                            "?? ?? ?? ?? 00 00 00 00 "     // 24 seconds up
                            "02 00 00 00 18 00 01 00 "     // 32 server version 2.0.24.1
                            "03 00 00 00 "                 // 40 clients
                            "?? ?? ?? ?? 00 00 00 00 "     // 44 datagrams sent
                            "?? ?? ?? ?? 00 00 00 00 "     // 52 bytes sent
                            "?? ?? ?? ?? 00 00 00 00 "     // 60 datagrams received
                            "?? ?? ?? ?? 00 00 00 00 "     // 68 bytes received
                            "?? ?? ?? ?? ?? ?? ?? ?? "     // 76 rates over the last second
                            "?? ?? ?? ?? ?? ?? ?? ?? "     // 84 rates over the last minute
                            "03 00 00 00 00 00 00 00"));   // 92 logins

  // 411: one row.
  Admin.Client().SendCommand(CodeBanListRequest, {});
  auto Bans = Admin.Client().WaitForCommandCode(CodeBanListReply, Wait);
  ASSERT_TRUE(Bans);
  EXPECT_TRUE(MatchesGolden(Bans->Payload,
                            "01 00 00 00 "                          // 24 rows
                            "31 30 2e 30 2e 30 2e 2a 00 "           // "10.0.0.*"
                            "1e 00 "                                // 30 minutes
                            "65 32 65 20 73 65 74 75 70 00"));      // "e2e setup"
}

TEST(E2EGolden, EmptyBanList) {
  TServerSetup Setup;
  Setup.Accounts = {{"admin", "a-pass", true}};
  TDaemon Daemon(Setup);
  TClientSession Admin(Daemon.ClientOptions());
  ASSERT_TRUE(Admin.Join(AccountLogin("admin", "admin", "a-pass"), "", Wait));
  Admin.Client().SendCommand(CodeBanListRequest, {});
  auto Bans = Admin.Client().WaitForCommandCode(CodeBanListReply, Wait);
  ASSERT_TRUE(Bans);
  EXPECT_TRUE(MatchesGolden(Bans->Payload, "00 00 00 00"));  // 28 bytes in all
}

}  // namespace
