// Query commands that act on the players of a running server, seen by protocol clients: kicks and
// removals, moves, idle kicks, privileges, server settings and text messages.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Language.h"
#include "clientcommands_u.h"
#include "command_helpers.h"
#include "query_client.h"

namespace {

// Every test of the fixture starts from this data: root for slogin, admin1 for login, and Lobby as
// a second channel beside the default one that players join first.
TServerSetup PlayersSetup() {
  TServerSetup Setup;
  Setup.QueryInterface = true;
  Setup.SuperAdmins = {{"root", "rootpw", true}};
  Setup.Accounts = {{"admin1", "adminpw", true}};
  Setup.Channels = {{"Lobby", "", "", 0, 32}};
  // LookupsLiveAndStored depends on this row: pi and dbci show it as a 1 although the player has
  // not entered Lobby.
  Setup.ChannelPrivileges = {{"admin1", "Lobby", 1}};
  Setup.ExtraIni = "[log]\nsa=1\n";
  return Setup;
}

struct TMessage {
  int32_t Sender = 0;
  uint8_t Mode = 0;
  std::string Name, Text;
};

// Decodes the next text message packet by fixed offsets: sender in bytes 0 to 3, mode in byte 4,
// name length in byte 5, a name field of 29 bytes from 6, and the text from 35. The result is
// empty when no such packet comes or when it is too short.
std::optional<TMessage> NextMessage(TClientSession& Player) {
  const auto Command = NextOf(Player, CodeTextMessage);
  // 35 bytes of fixed fields plus at least one byte of text make 36, so the indexes used further
  // down stay inside the payload.
  if (!Command || Command->Payload.size() < 36) return std::nullopt;
  const TBytes& P = Command->Payload;
  TMessage M;
  // The sender is little endian: FF 00 00 00 gives 255, the id that query messages carry.
  M.Sender = static_cast<int32_t>(P[0] | P[1] << 8 | P[2] << 16 | P[3] << 24);
  M.Mode = P[4];
  // The length byte is cut to the width of the field, because 6 + 29 = 35 is where the text
  // begins; a larger length would pull text into the name.
  M.Name.assign(reinterpret_cast<const char*>(&P[6]), std::min<size_t>(P[5], 29));
  M.Text.assign(reinterpret_cast<const char*>(&P[35]));
  return M;
}

// Gives each test its own daemon and a query connection that is already logged in as superadmin
// with the server selected, so test bodies can send commands without a port.
class QueryPlayersTest : public ::testing::Test {
protected:
  // The greeting is read first so that it is not taken for the reply to slogin. A failed ASSERT
  // here makes gtest skip the test body.
  void SetUp() override {
    ASSERT_EQ(Super->ReadLine().value_or(""), "[VX]");
    ASSERT_EQ(Super->Last("slogin root rootpw"), "OK");
    ASSERT_EQ(Super->Last("sel " + std::to_string(Daemon.Port())), "OK");
  }
  // The row of a player in pl.
  std::vector<std::string> PlayerRow(int32_t PlayerId) {
    for (const auto& Line : Super->Command("pl")) {
      const auto Row = SplitTabs(Line);
      // The header of pl has 16 columns too, but its first is p_id and never equals a number; the
      // closing OK line fails the size check.
      if (Row.size() == 16 && Row[0] == std::to_string(PlayerId)) return Row;
    }
    // An absent player gives an empty row. Callers index it with at(), which then throws and fails
    // the test instead of reading past the end.
    return {};
  }

  // Must stay declared before Super, whose initializer asks it for the query port. Destruction
  // runs the other way round, so the connection goes before the daemon.
  TDaemon Daemon{PlayersSetup()};
  std::unique_ptr<TQueryClient> Super = std::make_unique<TQueryClient>(Daemon.QueryPort());
};

TEST_F(QueryPlayersTest, KickAndRemoveReachThePlayer) {
  auto Alice = JoinAnonymous(Daemon, "alice");
  auto Bob = JoinAnonymous(Daemon, "bob");
  ASSERT_TRUE(Alice && Bob);
  EXPECT_EQ(Super->Last("kick"), "ERROR, invalid paramcount");
  EXPECT_EQ(Super->Last("kick x"), "ERROR, invalid id");
  EXPECT_EQ(Super->Last("kick 999"), "ERROR, invalid id");
  // The reason is everything after the id, with each run of blanks reduced to one: "  go   away"
  // reaches the player as "go away".
  EXPECT_EQ(Super->Last("kick " + std::to_string(Id(*Alice)) + "  go   away"), "OK");
  const auto Kicked = Alice->WaitForLeftScope(CommandWait);
  ASSERT_TRUE(Kicked);
  EXPECT_EQ(Kicked->PlayerId, Id(*Alice));
  EXPECT_EQ(Kicked->Text, "go away");
  EXPECT_EQ(Super->Last("removeclient " + std::to_string(Id(*Bob))), "OK");
  // Bob saw Alice go first.
  std::optional<TLeftNotice> Removed;
  // Notices about other players are dropped until Bob's own arrives. If the wait runs out, the
  // optional is empty, the loop ends and the check after it fails.
  do Removed = Bob->WaitForLeftScope(CommandWait);
  while (Removed && Removed->PlayerId != Id(*Bob));
  EXPECT_TRUE(Removed);
}

TEST_F(QueryPlayersTest, ServerAdminKicksWithTheRightOfItsGroup) {
  auto Carl = JoinAnonymous(Daemon, "carl");
  ASSERT_TRUE(Carl);
  TQueryClient Admin(Daemon.QueryPort());
  ASSERT_EQ(Admin.ReadLine().value_or(""), "[VX]");
  // The server has to be selected before login, which is answered with "no server selected"
  // otherwise.
  EXPECT_EQ(Admin.Last("sel " + std::to_string(Daemon.Port())), "OK");
  EXPECT_EQ(Admin.Last("login admin1 adminpw"), "OK");
  // The login itself worked; this account may kick but has no right to send messages to the
  // server.
  EXPECT_EQ(Admin.Last("msg hello"), "ERROR, invalid permissions");
  // The parameter count of ki comes before its rights.
  EXPECT_EQ(Admin.Last("ki 1"), "ERROR, invalid paramcount");
  EXPECT_EQ(Admin.Last("ki 1 1"), "ERROR, invalid permissions");
  EXPECT_EQ(Admin.Last("kick " + std::to_string(Id(*Carl))), "OK");
  EXPECT_TRUE(Carl->WaitForLeftScope(CommandWait));
}

TEST_F(QueryPlayersTest, MoveAndPrivileges) {
  auto Dora = JoinAnonymous(Daemon, "dora");
  ASSERT_TRUE(Dora);
  const std::string Player = std::to_string(Id(*Dora));
  const std::string Lobby = std::to_string(ChannelIdOf(*Dora, "Lobby"));
  EXPECT_EQ(Super->Last("mptc " + Player), "ERROR, invalid paramcount");
  EXPECT_EQ(Super->Last("mptc " + Player + " " + Lobby + " 3"), "ERROR, invalid paramcount");
  EXPECT_EQ(Super->Last("mptc x " + Lobby), "ERROR, invalid number format");
  EXPECT_EQ(Super->Last("mptc " + Player + " " + Lobby), "OK");
  EXPECT_TRUE(NextOf(*Dora, CodeMovedToChannel));
  EXPECT_EQ(PlayerRow(Id(*Dora)).at(1), Lobby);
  // Moving a player into the channel he is already in is an error. Only the first 29 characters of
  // the text for -119 are expected in the reply.
  EXPECT_EQ(Super->Last("mptc " + Player + " " + Lobby), "ERROR, " + GetErrorText(-119).substr(0, 29));

  EXPECT_EQ(Super->Last("sppriv " + Player + " privilege_canregister"), "ERROR, invalid paramcount");
  EXPECT_EQ(Super->Last("sppriv x privilege_canregister 1"), "ERROR, invalid number format");
  EXPECT_EQ(Super->Last("sppriv 999 privilege_canregister 1"), "ERROR, invalid id");
  EXPECT_EQ(Super->Last("sppriv " + Player + " privilege_nothing 1"), "ERROR, error");
  // Privilege names match without regard to case, while an unknown name gives the plain "ERROR,
  // error".
  EXPECT_EQ(Super->Last("sppriv " + Player + " PRIVILEGE_CANREGISTER 1"), "OK");
  // Column 11 of pl is pprivs, a bit mask in which the value 2 stands for registered.
  EXPECT_EQ(std::stoi(PlayerRow(Id(*Dora)).at(11)) & 2, 2);
  EXPECT_EQ(Super->Last("sppriv " + Player + " privilege_serveradmin 1"), "OK");
  // A privilege name that sppriv does not accept for a player gets the same reply as an unknown
  // one.
  EXPECT_EQ(Super->Last("sppriv " + Player + " privilege_channelsticky 1"), "ERROR, error");
  EXPECT_EQ(Super->Last("sppriv " + Player + " privilege_canregister 0"), "OK");
  // Both bits are checked at once: after the two grants they make 3, and taking back registered
  // must leave only the server admin bit, 1.
  EXPECT_EQ(std::stoi(PlayerRow(Id(*Dora)).at(11)) & 3, 1);
  EXPECT_NE(Daemon.LogText().find("tcpquery : serveradmin granted by [LoginName: root] for [NickName: dora"),
            std::string::npos);

  EXPECT_EQ(Super->Last("channelset " + Lobby), "ERROR, invalid paramcount");
  EXPECT_EQ(Super->Last("channelset x y"), "ERROR, invalid number format");
}

// The first parameter of ki is the idle time in minutes and the second a mask that picks the
// players; an optional reason follows. The two calls that kick nobody come first, as the last one
// removes the only player.
TEST_F(QueryPlayersTest, IdleKickFollowsTheMask) {
  auto Eve = JoinAnonymous(Daemon, "eve");
  ASSERT_TRUE(Eve);
  EXPECT_EQ(Super->Last("ki x 1"), "ERROR, invalid number format");
  // Unregistered players, but no channel bit: nobody.
  EXPECT_EQ(Super->Command("ki 0 1"), (std::vector<std::string>{"kicked=0", "OK"}));
  // Not idle for a minute yet.
  EXPECT_EQ(Super->Command("ki 1 15"), (std::vector<std::string>{"kicked=0", "OK"}));
  // Zero minutes includes a player who has just joined, and 15 sets the four lowest bits, among
  // them the 1 that picked nobody by itself.
  EXPECT_EQ(Super->Command("ki 0 15 idle  here"), (std::vector<std::string>{"kicked=1", "OK"}));
  const auto Kicked = Eve->WaitForLeftScope(CommandWait);
  ASSERT_TRUE(Kicked);
  EXPECT_EQ(Kicked->Text, "idle here");
}

TEST_F(QueryPlayersTest, ServerSettingsReachThePlayers) {
  auto Finn = JoinAnonymous(Daemon, "finn");
  ASSERT_TRUE(Finn);
  // The setting name is matched without regard to case, and blank runs in the value shrink to one
  // blank.
  EXPECT_EQ(Super->Last("serverset SERVER_NAME my   renamed  server"), "OK");
  const auto Properties = NextOf(*Finn, CodeServerPropertiesChanged);
  ASSERT_TRUE(Properties);
  const auto Parsed = ParseServerProperties(*Properties);
  ASSERT_TRUE(Parsed);
  EXPECT_EQ(Parsed->Name, "my renamed server");
  // The si checks address settings by their line number, so a line added to that reply shifts the
  // indexes here and in the other test file.
  EXPECT_EQ(Super->Command("si")[1], "server_name=my renamed server");
  // The reply to si tells only whether a password is set, as 1 or 0, and not the password itself.
  EXPECT_EQ(Super->Last("serverset server_password secret"), "OK");
  EXPECT_EQ(Super->Command("si")[6], "server_password=1");
  // The word #CLEAR# removes the password instead of becoming the new one.
  EXPECT_EQ(Super->Last("serverset server_password #CLEAR#"), "OK");
  EXPECT_EQ(Super->Command("si")[6], "server_password=0");
  EXPECT_EQ(Super->Last("serverset server_maxusers 7"), "OK");
  EXPECT_EQ(Super->Command("si")[9], "server_maxusers=7");
  EXPECT_EQ(Super->Last("serverset server_allow_codec_gsm148 0"), "OK");
  EXPECT_EQ(Super->Command("si")[12], "server_allow_codec_gsm148=0");
  EXPECT_EQ(Super->Last("rehash"), "OK");
  // Stored, not only running: the list of stored servers shows the new name.
  EXPECT_NE(Super->Command("dbserverlist")[1].find("\"my renamed server\""), std::string::npos);
}

TEST_F(QueryPlayersTest, TextMessages) {
  auto Gina = JoinAnonymous(Daemon, "gina");
  ASSERT_TRUE(Gina);
  EXPECT_EQ(Super->Last("msg"), "ERROR, invalid paramcount");
  EXPECT_EQ(Super->Last("msg hello   all  of you"), "OK");
  auto M = NextMessage(*Gina);
  ASSERT_TRUE(M);
  // A query connection is no player: its messages carry the sender id 255 and, as name, "telnet."
  // followed by the login name.
  EXPECT_EQ(M->Sender, 255);
  EXPECT_EQ(M->Mode, 0);
  EXPECT_EQ(M->Name, "telnet.root");
  EXPECT_EQ(M->Text, "hello all of you");
  // A leading @ hides the sender: the name arrives empty and the @ is not part of the text. Mode 2
  // marks a message to one player, where msg to the whole server gave 0.
  EXPECT_EQ(Super->Last("msgu " + std::to_string(Id(*Gina)) + " @psst"), "OK");
  M = NextMessage(*Gina);
  ASSERT_TRUE(M);
  EXPECT_EQ(M->Mode, 2);
  EXPECT_EQ(M->Name, "");
  EXPECT_EQ(M->Text, "psst");
  EXPECT_EQ(Super->Last("msgu " + std::to_string(Id(*Gina))), "ERROR, invalid paramcount");
  EXPECT_EQ(Super->Last("msgu x hi"), "ERROR, invalid number format");
  EXPECT_EQ(Super->Last("msgu 999 hi"), "ERROR, invalid id");
  // Without a text msgall answers with two lines, the error and then OK. The helper stops at the
  // error, so the OK must be read separately or it would pass for the reply to the next command.
  EXPECT_EQ(Super->Command("msgall"), (std::vector<std::string>{"ERROR, invalid paramcount"}));
  EXPECT_EQ(Super->ReadLine().value_or(""), "OK");
  EXPECT_EQ(Super->Last("msgall to everybody"), "OK");
  M = NextMessage(*Gina);
  ASSERT_TRUE(M);
  EXPECT_EQ(M->Text, "to everybody");
  // As long as a player's own text may be, and no longer.
  EXPECT_EQ(Super->Last("msgu " + std::to_string(Id(*Gina)) + " @" + std::string(5000, 'w')), "OK");
  M = NextMessage(*Gina);
  ASSERT_TRUE(M);
  // The command succeeds although the text is cut: 5000 characters go in and 4096 arrive.
  EXPECT_EQ(M->Text, std::string(4096, 'w'));
}

// A player that stops reading lets its queue fill up. Long private messages to it fill its queue,
// and bursts of messages to everybody from several query connections at the same time follow: it
// loses what no longer fits, every other player gets every message, and every query connection
// gets its answers and stays open.
TEST_F(QueryPlayersTest, AFullQueueCostsOnlyItsOwnPlayerTheMessages) {
  constexpr int Senders = 4;
  // Below the commands a player may have waiting before it is dropped as too slow, so that the
  // players who read get every message however late their acknowledgements come.
  constexpr int BurstLength = 100;
  // A text as long as a message may be takes eight datagrams: the first long messages bring the
  // lagging queue close to full, the rest overflow it together with the bursts.
  constexpr size_t LongText = 4096;
  constexpr int LongMessages = 200;
  constexpr int LongBeforeBursts = 100;
  std::vector<TPlayer> Readers;
  for (int I = 0; I < 4; ++I) {
    Readers.push_back(JoinAnonymous(Daemon, "reader" + std::to_string(I)));
    ASSERT_TRUE(Readers.back());
  }
  // Logged in, then never read again: nothing it receives is acknowledged.
  auto Lagging = JoinAnonymous(Daemon, "lagging");
  ASSERT_TRUE(Lagging);

  auto LoggedIn = [&] {
    auto Connection = std::make_unique<TQueryClient>(Daemon.QueryPort());
    EXPECT_EQ(Connection->ReadLine().value_or(""), "[VX]");
    EXPECT_EQ(Connection->Last("slogin root rootpw"), "OK");
    EXPECT_EQ(Connection->Last("sel " + std::to_string(Daemon.Port())), "OK");
    return Connection;
  };
  std::vector<std::unique_ptr<TQueryClient>> Connections;
  for (int I = 0; I <= Senders; ++I) Connections.push_back(LoggedIn());
  TQueryClient& LongSender = *Connections[Senders];

  std::set<std::string> Sent;
  std::vector<std::string> Bursts(Senders);
  for (int S = 0; S < Senders; ++S)
    for (int N = 0; N < BurstLength; ++N) {
      const std::string Text = "s" + std::to_string(S) + "-" + std::to_string(N);
      Bursts[static_cast<size_t>(S)] += "msg " + Text + "\r\n";
      Sent.insert(Text);
    }
  std::string Long;
  for (int N = 0; N < LongMessages; ++N)
    Long += "msgu " + std::to_string(Id(*Lagging)) + " @" + std::string(LongText, 'x') + "\r\n";
  // The next Count answer lines, fewer when the connection ends.
  auto Answers = [](TQueryClient& Connection, int Count) {
    std::vector<std::string> Lines;
    for (int I = 0; I < Count; ++I) {
      const auto Line = Connection.ReadLine();
      if (!Line) break;
      Lines.push_back(*Line);
    }
    return Lines;
  };

  std::vector<std::future<std::set<std::string>>> Heard;
  for (TPlayer& Reader : Readers)
    Heard.push_back(std::async(std::launch::async, [&Reader, &Sent] {
      const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      std::set<std::string> Texts;
      while (Texts.size() < Sent.size() && std::chrono::steady_clock::now() < Deadline) {
        const auto M = NextMessage(*Reader);
        if (!M) break;
        if (Sent.count(M->Text)) Texts.insert(M->Text);
      }
      return Texts;
    }));
  // Every line of a burst goes out before the first answer is read.
  LongSender.SendRaw(Long);
  std::vector<std::string> LongAnswers = Answers(LongSender, LongBeforeBursts);
  std::vector<std::future<std::vector<std::string>>> BurstAnswers;
  for (int S = 0; S < Senders; ++S)
    BurstAnswers.push_back(std::async(std::launch::async, [&, S] {
      TQueryClient& Connection = *Connections[static_cast<size_t>(S)];
      Connection.SendRaw(Bursts[static_cast<size_t>(S)]);
      return Answers(Connection, BurstLength);
    }));
  for (const std::string& Line : Answers(LongSender, LongMessages - LongBeforeBursts)) LongAnswers.push_back(Line);

  EXPECT_EQ(LongAnswers.size(), static_cast<size_t>(LongMessages));
  // Once the server has dropped the lagging player as too slow, it is no longer there to write to.
  for (const std::string& Answer : LongAnswers) EXPECT_TRUE(Answer == "OK" || Answer == "ERROR, invalid id") << Answer;
  for (int S = 0; S < Senders; ++S) {
    const std::vector<std::string> Got = BurstAnswers[static_cast<size_t>(S)].get();
    EXPECT_EQ(std::count(Got.begin(), Got.end(), "OK"), BurstLength) << "sender " << S << " of " << Got.size() << " answers";
  }
  // Only texts of the bursts are counted: all of them arrived.
  for (size_t R = 0; R < Heard.size(); ++R) EXPECT_EQ(Heard[R].get().size(), Sent.size()) << "reader " << R;
  for (auto& Connection : Connections) EXPECT_EQ(Connection->Last("ver"), "OK");
}

// Live lookups (fp, pi, fc, ci) and stored ones (dbfp, dbpi, dbci) are tied together by ids: the
// second column of fp feeds dbpi, and the second column of fc feeds dbci.
TEST_F(QueryPlayersTest, LookupsLiveAndStored) {
  auto Hugo = JoinAs(Daemon, AccountLogin("hugo", "admin1", "adminpw"));
  ASSERT_TRUE(Hugo);
  const std::string Player = std::to_string(Id(*Hugo));
  const std::string Lobby = std::to_string(ChannelIdOf(*Hugo, "Lobby"));
  EXPECT_EQ(Super->Last("fp"), "ERROR, invalid paramcount");
  EXPECT_EQ(Super->Last("fp a b"), "ERROR, invalid paramcount");
  // No match is not an error for fp: the header and OK come back. dbfp, by contrast, reports that
  // no data is available.
  EXPECT_EQ(Super->Command("fp zzz"), (std::vector<std::string>{"p_id\tp_dbid\tc_id\tnickname\tloginname\tip", "OK"}));
  // The nickname is hugo, so the hit comes from the login name admin1, matched in part and without
  // regard to case.
  const auto Found = Super->Command("fp ADMIN");
  ASSERT_EQ(Found.size(), 3u);
  const auto Row = SplitTabs(Found[1]);
  ASSERT_EQ(Row.size(), 7u);  // six values, each followed by a TAB
  EXPECT_EQ(Row[0], Player);
  const std::string AccountId = Row[1];
  EXPECT_EQ(Row[3], "\"hugo\"");
  EXPECT_EQ(Row[5], "\"127.0.0.1\"");

  EXPECT_EQ(Super->Last("pi x"), "ERROR, invalid id");
  EXPECT_EQ(Super->Last("pi 999"), "ERROR, invalid id");
  const auto Info = Super->Command("pi " + Player);
  ASSERT_EQ(Info.size(), 6u);
  EXPECT_EQ(Info[2], "");
  EXPECT_EQ(Info[3], "c_id\tname\tca\to\tao\tv\tav");
  // His stored right in Lobby shows before he ever entered it.
  EXPECT_EQ(Info[4], Lobby + "\t\"Lobby\"\t1\t0\t0\t0\t0\t");

  const auto Channels = Super->Command("fc LOB");
  ASSERT_EQ(Channels.size(), 3u);
  const auto ChannelRow = SplitTabs(Channels[1]);
  ASSERT_EQ(ChannelRow.size(), 3u);
  EXPECT_EQ(ChannelRow[2], "Lobby");
  const std::string LobbyDb = ChannelRow[1];
  EXPECT_EQ(Super->Last("ci x"), "ERROR, invalid id");
  const auto Channel = Super->Command("ci " + Lobby);
  ASSERT_EQ(Channel.size(), 5u);
  EXPECT_EQ(SplitTabs(Channel[1]).size(), 16u);
  EXPECT_EQ(SplitTabs(Channel[1])[3], "\"Lobby\"");
  EXPECT_EQ(Channel[3], "p_id\tp_nick\tsa\tca\to\tao\tv\tav\tcst\treg");

  EXPECT_EQ(Super->Last("dbfp nobody"), "ERROR, no data available");
  const auto Accounts = Super->Command("dbfp dmin");
  ASSERT_EQ(Accounts.size(), 3u);
  EXPECT_EQ(SplitTabs(Accounts[1])[2], "-1");
  EXPECT_EQ(Super->Last("dbpi x"), "ERROR, invalid number format");
  EXPECT_EQ(Super->Last("dbpi 999"), "ERROR, invalid id");
  const auto Stored = Super->Command("dbpi " + AccountId);
  ASSERT_EQ(Stored.size(), 6u);
  EXPECT_EQ(SplitTabs(Stored[1])[1], "admin1");
  // rfind with position 0 that returns 0 is a test for a prefix; the columns after these are left
  // open.
  EXPECT_EQ(Stored[4].rfind(LobbyDb + "\t-1\t\"Lobby\"\t1\t0\t0\t", 0), 0u) << Stored[4];
  EXPECT_EQ(Super->Last("dbci x"), "ERROR, invalid number format");
  EXPECT_EQ(Super->Last("dbci 999"), "ERROR, invalid id");
  const auto StoredChannel = Super->Command("dbci " + LobbyDb);
  ASSERT_EQ(StoredChannel.size(), 6u);
  // The same privilege row as in dbpi, seen from the channel: here the account's id and name lead
  // the line.
  EXPECT_EQ(StoredChannel[4], AccountId + "\tadmin1\t1\t0\t0");
  // A stored channel without privilege rows: its lines, then the error in place of the table.
  const auto Default = Super->Command("dbci " + SplitTabs(Super->Command("fc default")[1])[1]);
  ASSERT_EQ(Default.size(), 3u);
  EXPECT_EQ(Default[2], "ERROR, no data available");
}

}  // namespace
