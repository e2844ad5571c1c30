// The superadmin's query commands against the real daemon: starting, stopping, creating and
// deleting virtual servers, their settings, the address bans with their effect on logins, the
// log, SQL and the global settings.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "daemon_fixture.h"
#include "loopback_socket.h"
#include "query_client.h"

namespace {

using namespace std::chrono_literals;

// A query connection logged in as superadmin sends command lines to the daemon and compares the
// reply lines, while protocol clients check that a change really takes effect for players. Command
// gives the whole reply including its closing OK or ERROR line, so expected line counts include
// that line; Last gives just the closing one. Selecting a server lasts for the connection and
// decides how several commands read their parameters, so tests select one when they need it. This
// constant is how long, in milliseconds, those clients wait for a login or join.
constexpr int Wait = 5000;

TServerSetup AdminSetup() {
  TServerSetup Setup;
  Setup.QueryInterface = true;
  Setup.SuperAdmins = {{"root", "rootpw", true}};
  Setup.ExtraIni = "[log]\nsa=1\n";
  return Setup;
}

// SetUp reads the greeting before it sends anything, because otherwise the greeting would be taken
// for the first line of the login's reply. No server is selected there, since some tests check the
// replies given without a selection.
class QueryAdminTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_EQ(Super->ReadLine().value_or(""), "[VX]");
    ASSERT_EQ(Super->Last("slogin root rootpw"), "OK");
  }
  std::string Select() { return Super->Last("sel " + Port); }
  // The id of the running server, from the stored list.
  std::string ServerId() {
    const auto Lines = Super->Command("dbserverlist");
    return Lines.size() > 1 ? Lines[1].substr(0, Lines[1].find('\t')) : "";
  }
  // Adds a server on a port that was free a moment before. Another test may bind it in between:
  // then the start fails, the stopped server it left stored is deleted, and another port is tried.
  uint16_t AddServerOnAFreePort() {
    for (int Attempt = 0; Attempt < 3; ++Attempt) {
      const std::string NewPort = std::to_string(FreeUdpPort());
      // On success the connection also has the new server selected, so later commands act on that
      // one.
      const std::string Reply = Super->Last("serveradd " + NewPort);
      if (Reply == "OK") return static_cast<uint16_t>(std::stoi(NewPort));
      EXPECT_EQ(Reply, "ERROR, unable to initialize server");
      // The TABs on both sides make the port match as a whole column: 8767 is not found inside
      // 18767. Deleting goes by id, so the id is cut from the front of the row.
      for (const std::string& Row : Super->Command("dbserverlist"))
        if (Row.find("\t" + NewPort + "\t") != std::string::npos) {
          EXPECT_EQ(Super->Last("serverdel " + Row.substr(0, Row.find('\t'))), "OK");
        }
    }
    ADD_FAILURE() << "no server could be added";
    // 0 is never a port that serveradd accepts, so callers can tell failure by it. They have to
    // check, because the failure added above does not end their test.
    return 0;
  }

  // Port and Super are initialized from Daemon, so it has to be declared before them.
  TDaemon Daemon{AdminSetup()};
  std::string Port = std::to_string(Daemon.Port());
  std::unique_ptr<TQueryClient> Super = std::make_unique<TQueryClient>(Daemon.QueryPort());
};

TEST_F(QueryAdminTest, StopStartAndListServers) {
  const std::string Id = ServerId();
  ASSERT_FALSE(Id.empty());
  EXPECT_EQ(Super->Command("dbserverlist"),
            (std::vector<std::string>{"id\tudpport\tname\tstatus", Id + "\t" + Port + "\t\"e2e server\"\t1\t", "OK"}));
  // Nothing is selected here. That is why serverstop alone lacks a parameter, and why its
  // parameter is looked up as the port of a running server, which 1 is not.
  const std::vector<std::pair<std::string, std::string>> Refusals = {
      {"serverstart", "ERROR, invalid paramcount"},
      {"serverstart x", "ERROR, invalid number format"},
      {"serverstart " + Id, "ERROR, server is running"},
      {"serverstop", "ERROR, invalid paramcount"},
      {"serverstop 1", "ERROR, invalid id"},
      {"serverdel " + Id, "ERROR, server is running"},
      {"serverdel", "ERROR, invalid paramcount"},
  };
  for (const auto& [Line, Last] : Refusals) EXPECT_EQ(Super->Last(Line), Last) << Line;

  EXPECT_EQ(Select(), "OK");
  EXPECT_EQ(Super->Last("serverstop"), "OK");
  // Stopping the server also ended the selection, so si now lacks its parameter.
  EXPECT_EQ(Super->Last("si"), "ERROR, invalid paramcount");
  // sl lists running servers and is empty now, while dbserverlist still has the stored server,
  // with status 0.
  EXPECT_EQ(Super->Command("sl"), (std::vector<std::string>{"OK"}));
  EXPECT_EQ(Super->Command("dbserverlist")[1], Id + "\t" + Port + "\t\"e2e server\"\t0\t");
  // The id has to be spelled exactly as stored: a leading zero is refused, although it would read
  // as the same number.
  EXPECT_EQ(Super->Last("serverstart 0" + Id), "ERROR, invalid id");
  EXPECT_EQ(Super->Last("serverstart 99999"), "ERROR, invalid id");
  EXPECT_EQ(Super->Last("serverstart " + Id), "OK");
  EXPECT_EQ(Super->Command("sl"), (std::vector<std::string>{Port, "OK"}));
  TClientSession Player(Daemon.ClientOptions());
  EXPECT_TRUE(Player.Join(AnonymousLogin("back"), "", Wait));
}

// With a server selected, serverstop stops that one, whatever port it names: here the port of
// the other running server, which goes on serving.
TEST_F(QueryAdminTest, ServerStopWithASelectionStopsTheSelectedServerWhateverPortItNames) {
  const uint16_t NewPort = AddServerOnAFreePort();
  ASSERT_NE(NewPort, 0);
  const std::string Added = std::to_string(NewPort);
  EXPECT_EQ(Super->Last("sel " + Added), "OK");
  EXPECT_EQ(Super->Last("serverstop " + Port), "OK");
  EXPECT_EQ(Super->Command("sl"), (std::vector<std::string>{Port, "OK"}));
  std::map<std::string, std::string> StatusByPort;
  for (const std::string& Row : Super->Command("dbserverlist")) {
    const auto Columns = SplitTabs(Row);
    // The check skips the closing OK line, which has one column. The header has four and ends up
    // under the key udpport, which no lookup uses.
    if (Columns.size() > 3) StatusByPort[Columns[1]] = Columns[3];
  }
  EXPECT_EQ(StatusByPort[Added], "0");
  EXPECT_EQ(StatusByPort[Port], "1");
  // A player joining on the first port shows that the server is really serving and not merely
  // listed.
  TClientSession Player(Daemon.ClientOptions());
  EXPECT_TRUE(Player.Join(AnonymousLogin("still-served"), "", Wait));
}

TEST_F(QueryAdminTest, AddedServerAnswersAtOnceAndIsDeletedWithItsRows) {
  EXPECT_EQ(Super->Last("serveradd " + Port), "ERROR, port already in use");
  EXPECT_EQ(Super->Last("serveradd x"), "ERROR, invalid number format");
  EXPECT_EQ(Super->Last("serveradd 0"), "ERROR, invalid number format");
  const uint16_t NewPort = AddServerOnAFreePort();
  ASSERT_NE(NewPort, 0);
  // The new server is selected and takes logins at once.
  const auto Info = Super->Command("si");
  ASSERT_GT(Info.size(), 8u);
  EXPECT_EQ(Info[8], "server_udpport=" + std::to_string(NewPort));
  const std::string NewId = Info[0].substr(std::string("server_id=").size());
  TClientOptions Options = Daemon.ClientOptions();
  Options.ServerPort = NewPort;
  {
    // The inner block ends this session before the server is stopped and deleted.
    TClientSession Player(Options);
    EXPECT_TRUE(Player.Join(AnonymousLogin("newcomer"), "", Wait));
  }
  // Puts an account and a ban into the new server, so that the zero counts after the delete mean
  // rows were removed and not that there were none.
  EXPECT_EQ(Super->Last("dbuseradd owner pw pw 1"), "OK");
  EXPECT_EQ(Super->Last("banadd 192.0.2.1"), "OK");
  EXPECT_EQ(Super->Last("serverstop"), "OK");
  EXPECT_EQ(Super->Last("serverdel 0" + NewId), "ERROR, invalid id");
  EXPECT_EQ(Super->Last("serverdel " + NewId), "OK");
  // Header, the first server and OK: the added server is gone from the list.
  EXPECT_EQ(Super->Command("dbserverlist").size(), 3u);
  // Nothing of the deleted server is left for a later server with its id.
  for (const std::string Table : {"vx2_clients WHERE i_client_server_id", "vx2_bans WHERE i_ban_server_id",
                                  "vx2_channels WHERE i_channel_server_id", "vx2_server_privileges WHERE i_sp_server_id"})
    EXPECT_EQ(Super->Command("sql SELECT COUNT(*) AS i_count FROM " + Table + " = " + NewId),
              (std::vector<std::string>{"i_count=\"0\"\t", "OK"}))
        << Table;
  // The superadmin accounts (server id 0) are not touched by a delete.
  EXPECT_EQ(Super->Last("serverdel 0"), "ERROR, invalid id");
  EXPECT_EQ(Super->Command("dbsuserlist").size(), 3u);
}

TEST_F(QueryAdminTest, ServerSettingsAndTheListenerExchanges) {
  // Has to come before the selection, which this connection keeps afterwards.
  EXPECT_EQ(Super->Last("serverset server_name x"), "ERROR, no server selected");
  EXPECT_EQ(Select(), "OK");
  EXPECT_EQ(Super->Last("checkserverok"), "OK");
  EXPECT_EQ(Super->Last("serverset server_name"), "ERROR, invalid paramcount");
  // An unknown setting gives the general error, while a known one with a bad value, as in the next
  // line, names the number format.
  EXPECT_EQ(Super->Last("serverset no_such_thing 1"), "ERROR, error");
  EXPECT_EQ(Super->Last("serverset server_maxusers many"), "ERROR, invalid number format");
}

TEST_F(QueryAdminTest, BansRefuseLoginsUntilRemoved) {
  EXPECT_EQ(Select(), "OK");
  // The order matters: banlist is asked while there are no bans, and the one accepted ban comes
  // last. The refused lines must leave no row, which the count of three lines below (header, ban,
  // OK) confirms.
  const std::vector<std::pair<std::string, std::string>> Cases = {
      {"banlist", "ERROR, no data available"},
      {"banadd", "ERROR, invalid paramcount"},
      // A pattern of wildcards only would ban every address.
      {"banadd *", "ERROR, Bad argument"},
      {"banadd *.*.*.* 5", "ERROR, Bad argument"},
      {"banadd *.*", "ERROR, Bad argument"},
      {"banadd 127.0.0.2 soon", "ERROR, invalid number format"},
      {"bandel", "ERROR, invalid paramcount"},
      {"bandel x", "ERROR, invalid number format"},
      {"banplayer", "ERROR, invalid paramcount"},
      {"banplayer x", "ERROR, invalid number format"},
      {"banplayer 77", "ERROR, invalid id"},
      {"banadd 127.0.0.* 5 ignored", "OK"},
  };
  for (const auto& [Line, Last] : Cases) EXPECT_EQ(Super->Last(Line), Last) << Line;
  const auto List = Super->Command("banlist");
  ASSERT_EQ(List.size(), 3u);
  EXPECT_EQ(List[0], "b_id\tip\tcreated\tmins\tby");
  const std::string Id = List[1].substr(0, List[1].find('\t'));
  EXPECT_NE(List[1].find("\t127.0.0.*\t"), std::string::npos);
  EXPECT_NE(List[1].find("\t5\t\"root\""), std::string::npos);
  {
    TClientSession Refused(Daemon.ClientOptions());
    EXPECT_NE(Refused.Login(AnonymousLogin("refused"), Wait).LoginResult, 1);
  }
  // A second ban of the same pattern replaces the first.
  EXPECT_EQ(Super->Last("banadd 127.0.0.* 9"), "OK");
  EXPECT_EQ(Super->Command("banlist").size(), 3u);
  EXPECT_EQ(Super->Last("banclear"), "OK");
  EXPECT_EQ(Super->Last("banlist"), "ERROR, no data available");
  {
    TClientSession Admitted(Daemon.ClientOptions());
    ASSERT_TRUE(Admitted.Join(AnonymousLogin("admitted"), "", Wait));
    // banplayer takes the id of a player who is on the server and stores that player's address,
    // not the id, as the row below shows.
    EXPECT_EQ(Super->Last("banplayer " + std::to_string(Admitted.PlayerId()) + " 3"), "OK");
  }
  const auto Banned = Super->Command("banlist");
  ASSERT_EQ(Banned.size(), 3u);
  EXPECT_NE(Banned[1].find("\t127.0.0.1\t"), std::string::npos) << Banned[1];
  EXPECT_NE(Banned[1].find("\t3\t\"root\""), std::string::npos) << Banned[1];
  EXPECT_EQ(Super->Last("bandel " + Banned[1].substr(0, Banned[1].find('\t'))), "OK");
  // This ban went with banclear long before. Deleting an id that has no row still answers OK.
  EXPECT_EQ(Super->Last("bandel " + Id), "OK");
  TClientSession Again(Daemon.ClientOptions());
  EXPECT_TRUE(Again.Join(AnonymousLogin("again"), "", Wait));
}

TEST_F(QueryAdminTest, BanLimitHoldsAtTwentyRows) {
  EXPECT_EQ(Select(), "OK");
  for (int I = 0; I < 20; ++I) ASSERT_EQ(Super->Last("banadd 192.0.2." + std::to_string(I)), "OK");
  EXPECT_EQ(Super->Last("banadd 192.0.2.1 7"), "ERROR, maximal record count reached");
  EXPECT_EQ(Super->Command("banlist").size(), 22u);
}

TEST_F(QueryAdminTest, LogReadingAndMarks) {
  const std::vector<std::pair<std::string, std::string>> Cases = {
      {"logmark", "ERROR, invalid paramcount"},
      {"logfind", "ERROR, invalid paramcount"},
      {"log x", "ERROR, invalid number format"},
      {"logmark first   mark", "OK"},
      {"logmark second mark", "OK"},
  };
  for (const auto& [Line, Last] : Cases) EXPECT_EQ(Super->Last(Line), Last) << Line;
  // The search ignores case, finding the lower-case remark, and takes * as a wildcard. The marks
  // come back with single blanks, although the first was sent with three.
  const auto Found = Super->Command("logfind *REMARK BY root*");
  ASSERT_EQ(Found.size(), 3u);
  EXPECT_NE(Found[0].find("*remark by root* first mark"), std::string::npos);
  EXPECT_NE(Found[1].find("*remark by root* second mark"), std::string::npos);
  EXPECT_EQ(Super->Command("log 0"), (std::vector<std::string>{"OK"}));
  // Two log lines and OK, oldest first, so the newest mark is at index 1.
  const auto Last = Super->Command("log 2");
  ASSERT_EQ(Last.size(), 3u);
  EXPECT_NE(Last[1].find("second mark"), std::string::npos);
  // With two parameters the default count applies; the whole log is shorter than a reply.
  const auto Whole = Super->Command("log 1 2");
  // More than four lines shows that neither parameter was taken as the count: log 1 would give two
  // lines and log 2 three. The upper bound of 31 is 30 log lines and OK.
  EXPECT_GT(Whole.size(), 4u);
  EXPECT_LE(Whole.size(), 31u);
  for (const auto& Line : Whole) EXPECT_EQ(Line.find('\r'), std::string::npos);
}

TEST_F(QueryAdminTest, SqlRunsAsGivenAndReportsItsErrors) {
  // The reply has the i_ column first, although the query names it second.
  EXPECT_EQ(Super->Command("sql SELECT s_server_name, i_server_udpport FROM vx2_servers"),
            (std::vector<std::string>{"i_server_udpport=\"" + Port + "\"\ts_server_name=\"e2e server\"\t", "OK"}));
  EXPECT_EQ(Super->Command("sql UPDATE vx2_servers SET s_server_name = 'renamed'"), (std::vector<std::string>{"OK"}));
  EXPECT_EQ(Super->Command("sql SELECT s_server_name FROM vx2_servers")[0], "s_server_name=\"renamed\"\t");
  EXPECT_EQ(Super->Command("sql"), (std::vector<std::string>{"OK"}));
  const auto Bad = Super->Command("sql SELEKT nothing");
  // The first line carries the message about the failure, the second the usual error reply.
  ASSERT_EQ(Bad.size(), 2u);
  EXPECT_EQ(Bad[1], "ERROR, error");
  // A result column whose name lacks a prefix such as i_ or s_ is refused, which is why the
  // queries in these tests use names like i_count.
  const auto NoPrefix = Super->Command("sql SELECT 1 AS plain");
  ASSERT_EQ(NoPrefix.size(), 2u);
  EXPECT_EQ(NoPrefix[1], "ERROR, error");
  // A NUL byte in the text never reaches the storage: the line is refused.
  EXPECT_EQ(Super->Last(std::string("sql SELECT 1\0", 13)), "ERROR, error");
}

TEST_F(QueryAdminTest, SqlStopsAtItsRowLimit) {
  // The query makes 1500 rows. The reply has 1000 of them at index 0 to 999, then the notice and
  // OK, 1002 lines in all.
  const auto Lines = Super->Command(
      "sql WITH RECURSIVE n(i_n) AS (SELECT 1 UNION ALL SELECT i_n + 1 FROM n WHERE i_n < 1500) SELECT i_n FROM n");
  ASSERT_EQ(Lines.size(), 1002u);
  EXPECT_EQ(Lines[1000], "row limit of 1000 reached, further rows left out");
  EXPECT_EQ(Lines[1001], "OK");
}

TEST_F(QueryAdminTest, GlobalSettingsAreWrittenToServerIni) {
  EXPECT_EQ(Super->Last("globalset AllowedClientNameChars"), "ERROR, invalid paramcount");
  EXPECT_EQ(Super->Last("globalset nosuchkey x"), "ERROR, error");
  EXPECT_EQ(Super->Last("globalset AllowedClientNameChars abc def"), "OK");
  // The value keeps its blank and is in the file as soon as the command has answered.
  EXPECT_NE(Daemon.FileText("server.ini").find("AllowedClientNameChars=abc def"), std::string::npos);
  TClientSession Refused(Daemon.ClientOptions());
  // None of the letters of xyz is in the allowed set, so the login is refused: the setting works
  // without a restart.
  EXPECT_NE(Refused.Login(AnonymousLogin("xyz"), Wait).LoginResult, 1);
  EXPECT_EQ(Super->Last("globalset hoster_gfx_url http://example.invalid/logo.png"), "OK");
}

}  // namespace
