// The TCP query interface of the real daemon over loopback connections: the greeting, the line
// and matching rules, the information commands, logins with their failed-login guard, and the
// account commands.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "daemon_fixture.h"
#include "database_write_lock.h"
#include "loopback_socket.h"
#include "query_client.h"

namespace {

using namespace std::chrono_literals;

constexpr int Wait = 5000;
const std::string SuperName = "root";
const std::string SuperPassword = "rootsecret";

// The lists in the tests count on exactly these accounts: one superadmin and two server accounts,
// of which only admin1 has the admin flag. That flag decides whether login accepts a correct
// password.
TServerSetup QuerySetup() {
  TServerSetup Setup;
  Setup.QueryInterface = true;
  Setup.SuperAdmins = {{SuperName, SuperPassword, true}};
  Setup.Accounts = {{"admin1", "adminpw", true}, {"user1", "userpw", false}};
  return Setup;
}

// Connections without a login that one address may hold at once.
constexpr int Share = 8;

// A connection that has read its greeting; from LocalIP when given.
std::unique_ptr<TQueryClient> Connect(const TDaemon& Daemon, const std::string& LocalIP = "") {
  auto Client = std::make_unique<TQueryClient>(Daemon.QueryPort(), LocalIP);
  const auto Greeting = Client->ReadLine();
  EXPECT_EQ(Greeting.value_or("<nothing>"), "[VX]");
  return Client;
}

// Logs in first and then selects, which works because a superadmin login survives sel. Pass false
// to get a connection without a server, for tests of commands that must miss one or do not need
// one.
std::unique_ptr<TQueryClient> SuperAdmin(const TDaemon& Daemon, bool SelectServer = true) {
  auto Client = Connect(Daemon);
  EXPECT_EQ(Client->Last("slogin " + SuperName + " " + SuperPassword), "OK");
  if (SelectServer) {
    EXPECT_EQ(Client->Last("sel " + std::to_string(Daemon.Port())), "OK");
  }
  return Client;
}

class QueryTest : public ::testing::Test {
protected:
  TDaemon Daemon{QuerySetup()};
  // Declared after Daemon because its initializer reads the port from it.
  std::string Port = std::to_string(Daemon.Port());
};

TEST_F(QueryTest, GreetingAloneUntilALineComes) {
  TQueryClient Client(Daemon.QueryPort());
  EXPECT_EQ(Client.ReadLine().value_or(""), "[VX]");
  // Nothing may follow the greeting unasked, so 300 ms of silence is the passing result.
  EXPECT_FALSE(Client.ReadLine(300ms));
}

TEST_F(QueryTest, LinesMatchTheirCommandWord) {
  auto Client = Connect(Daemon);
  struct TCase {
    std::string Line;
    std::vector<std::string> Reply;
  };
  // The first word must match as a whole, in any case and without a blank before it; otherwise the
  // reply is a bare "error". The string with length 3 carries a real NUL, which a plain literal
  // would drop. A control character spoils the parameters only: sl ignores its parameters and
  // still answers, while sel fails.
  const std::vector<TCase> Cases = {
      {"sl", {Port, "OK"}},
      {"SL", {Port, "OK"}},
      {"sL 17", {Port, "OK"}},
      {"slx", {"error"}},
      {" sl", {"error"}},
      {"nosuchcommand", {"error"}},
      {std::string("sl\0", 3), {"error"}},
      {"sl \b", {Port, "OK"}},
      {"sel 99999", {"ERROR, invalid id"}},
      {"sel  \b", {"ERROR, error"}},
  };
  for (const TCase& Case : Cases) EXPECT_EQ(Client->Command(Case.Line), Case.Reply) << Case.Line;
  // An empty line gets no reply at all: the next reply is that of the next line.
  Client->Send("");
  const auto Version = Client->Command("ver");
  ASSERT_EQ(Version.size(), 2u);
  // Only the start and the last nine characters, the length of " Freeware", are checked; what
  // stands between them is left open.
  EXPECT_EQ(Version[0].rfind("2.0.24.1 ", 0), 0u);
  EXPECT_EQ(Version[0].substr(Version[0].size() - 9), " Freeware");
  EXPECT_EQ(Version[1], "OK");
}

TEST_F(QueryTest, BlankRunsSeparateParametersOnce) {
  auto Client = Connect(Daemon);
  // Trailing blanks add no parameter, so this line has exactly one. The next has none, and with no
  // server selected that is a wrong count.
  EXPECT_EQ(Client->Command("pl    " + Port + "   ").back(), "OK");
  EXPECT_EQ(Client->Command("pl   ").back(), "ERROR, invalid paramcount");
}

// The replies show the order of the checks: first the login, then the selected server, and only
// then the content of the line.
TEST_F(QueryTest, RejectedLineAndMissingLoginOrServer) {
  auto Anonymous = Connect(Daemon);
  EXPECT_EQ(Anonymous->Last("dbuserlist"), "ERROR, not logged in");
  EXPECT_EQ(Anonymous->Last("lc"), "ERROR, not logged in");
  auto Super = SuperAdmin(Daemon, false);
  EXPECT_EQ(Super->Last("dbuserlist"), "ERROR, no server selected");
  EXPECT_EQ(Super->Last("sel " + Port), "OK");
  EXPECT_EQ(Super->Last("dbuserlist \b"), "ERROR, error");
  EXPECT_EQ(Super->Last("dccl \b"), "ERROR, error");
}

TEST_F(QueryTest, TargetServerLookup) {
  auto Client = Connect(Daemon);
  // These commands work on the port given as parameter or else on the selected server. Nothing is
  // selected yet, so the bare word fails. 0 and 1 are valid numbers but no server's port, hence a
  // different error than for abc.
  for (const std::string Word : {"pl", "cl", "si", "gapl"}) {
    EXPECT_EQ(Client->Last(Word), "ERROR, invalid paramcount") << Word;
    EXPECT_EQ(Client->Last(Word + " abc"), "ERROR, invalid number format") << Word;
    EXPECT_EQ(Client->Last(Word + " 0"), "ERROR, invalid id") << Word;
    EXPECT_EQ(Client->Last(Word + " 1"), "ERROR, invalid id") << Word;
    EXPECT_EQ(Client->Last(Word + " " + Port), "OK") << Word;
  }
  // A failed sel leaves no server selected.
  EXPECT_EQ(Client->Last("sel 1"), "ERROR, invalid id");
  EXPECT_EQ(Client->Last("pl"), "ERROR, invalid paramcount");
  EXPECT_EQ(Client->Last("sel " + Port), "OK");
  EXPECT_EQ(Client->Last("pl"), "OK");
}

TEST_F(QueryTest, PlayerListShowsAddressesToServerAdminsOnly) {
  // A real protocol client is needed here, since query connections do not appear in the player
  // list.
  TClientSession Player(Daemon.ClientOptions());
  ASSERT_TRUE(Player.Join(AnonymousLogin("alice"), "", Wait));
  auto Anonymous = Connect(Daemon);
  const auto Lines = Anonymous->Command("pl " + Port);
  ASSERT_EQ(Lines.size(), 3u);
  EXPECT_EQ(Lines[0], "p_id\tc_id\tps\tbs\tpr\tbr\tpl\tping\tlogintime\tidletime\tcprivs\tpprivs\tpflags\tip\tnick\tloginname");
  const auto Row = SplitTabs(Lines[1]);
  ASSERT_EQ(Row.size(), 16u);
  EXPECT_EQ(Row[0], std::to_string(Player.PlayerId()));
  // A connection that is not logged in gets a placeholder in the ip column; the superadmin further
  // down sees the real loopback address in the same column.
  EXPECT_EQ(Row[13], "\"0.0.0.0\"");
  EXPECT_EQ(Row[14], "\"alice\"");
  EXPECT_EQ(Row[15], "\"\"");
  auto Super = SuperAdmin(Daemon);
  // No port is needed here, because SuperAdmin has already selected the server.
  const auto Seen = SplitTabs(Super->Command("pl")[1]);
  ASSERT_EQ(Seen.size(), 16u);
  EXPECT_EQ(Seen[13], "\"127.0.0.1\"");
  EXPECT_EQ(Super->Command("gapl"), (std::vector<std::string>{"average_packet_loss=0.00%", "OK"}));
}

TEST_F(QueryTest, ChannelListsAndServerInformation) {
  auto Super = SuperAdmin(Daemon);
  const auto Channels = Super->Command("cl");
  ASSERT_EQ(Channels.size(), 3u);
  EXPECT_EQ(Channels[0], "id\tcodec\tparent\torder\tmaxusers\tname\tflags\tpassword\ttopic");
  const auto Default = SplitTabs(Channels[1]);
  ASSERT_EQ(Default.size(), 9u);
  // A parent of -1 means that the channel lies at the top level. In dccl the line for such a
  // channel ends after the -1, without a parent name.
  EXPECT_EQ(Default[2], "-1");
  EXPECT_EQ(Default[5], "\"Default\"");
  EXPECT_EQ(Super->Command("dccl"), (std::vector<std::string>{"c_id\tc_name\tp_id\tp_name", "1\t\"Default\"\t-1", "OK"}));

  const auto Info = Super->Command("si");
  // The size is asserted first because the checks after it use fixed line numbers up to 34, the
  // closing OK.
  ASSERT_EQ(Info.size(), 35u);
  EXPECT_EQ(Info[1], "server_name=e2e server");
  EXPECT_EQ(Info[3], "server_welcomemessage=welcome to the e2e server");
  EXPECT_EQ(Info[6], "server_password=0");
  EXPECT_EQ(Info[7], "server_clan_server=1");
  EXPECT_EQ(Info[8], "server_udpport=" + Port);
  // Flags that are on are printed as -1, not 1; the same holds for the sa column of dbuserlist.
  EXPECT_EQ(Info[10], "server_allow_codec_celp51=-1");
  EXPECT_EQ(Info[14], "server_allow_codec_windowscelp52=-1");
  // The query connection that asks is not counted as a user.
  EXPECT_EQ(Info[28], "server_currentusers=0");
  EXPECT_EQ(Info[29], "server_currentchannels=1");
  EXPECT_EQ(Info[34], "OK");

  // With a single server running, the totals must agree with its own figures, such as the one
  // channel.
  const auto Global = Super->Command("gi");
  ASSERT_EQ(Global.size(), 20u);
  EXPECT_EQ(Global[1], "total_server_version=2.0.24.1");
  EXPECT_EQ(Global[3], "total_servers=1");
  EXPECT_EQ(Global[5], "total_users_maximal=32");
  EXPECT_EQ(Global[6], "total_channels=1");
}

TEST_F(QueryTest, HelpOverviewAndTopics) {
  auto Client = Connect(Daemon);
  const auto Overview = Client->Command("help");
  ASSERT_EQ(Overview.size(), 58u);
  EXPECT_EQ(Overview[0], "command overview: ");
  EXPECT_EQ(Overview[1], "help                : this helpfile");
  EXPECT_EQ(Overview[56], "quit                : close connection");
  // Only a single word is taken as a topic; with two the reply is the overview again.
  EXPECT_EQ(Client->Command("help kick ban"), Overview);
  const auto Kick = Client->Command("help Kick");
  ASSERT_GE(Kick.size(), 2u);
  EXPECT_EQ(Kick[0].rfind("usage: kick", 0), 0u);
  EXPECT_EQ(Kick.back(), "OK");
  // A topic with a path separator or a file ending is answered like one that does not exist.
  for (const std::string Topic : {"../kick", "kick.txt", "a\\b", "nosuchtopic"})
    EXPECT_EQ(Client->Last("help " + Topic), "ERROR, no data available") << Topic;
}

TEST_F(QueryTest, QuitClosesWithoutAReply) {
  auto Client = Connect(Daemon);
  Client->Send("QUIT");
  EXPECT_TRUE(Client->ClosedByServer());
  EXPECT_EQ(Client->Rest(), "");
}

TEST_F(QueryTest, OverlongLineEndsTheConnection) {
  auto Client = Connect(Daemon);
  // "sl " and 16394 more characters make 16397, which is 13 above the limit of 16384. The
  // connection is dropped without any reply, and the log notes it.
  Client->SendRaw("sl " + std::string(16 * 1024 + 10, 'x'));
  EXPECT_TRUE(Client->ClosedByServer());
  EXPECT_EQ(Client->Rest(), "");
  EXPECT_NE(Daemon.LogText().find("connection closed"), std::string::npos);
  // A line of just the limit is still served.
  auto Next = Connect(Daemon);
  // 3 + 16381 = 16384 characters, exactly the limit. The parameter has no effect because sl
  // ignores it, so the OK shows that the line was read whole.
  EXPECT_EQ(Next->Last("sl " + std::string(16 * 1024 - 3, 'x')), "OK");
}

// The I-th of many connections, each address holding its share of them.
std::string SharedAddress(int I) { return "127.0.1." + std::to_string(I / Share + 1); }

TEST_F(QueryTest, HundredthConnectionIsRefused) {
  std::vector<std::unique_ptr<TQueryClient>> Open;
  for (int I = 0; I < 99; ++I) Open.push_back(Connect(Daemon, SharedAddress(I)));
  TQueryClient Refused(Daemon.QueryPort(), "127.0.2.1");
  EXPECT_TRUE(Refused.ClosedByServer());
  EXPECT_EQ(Refused.Rest(), "");
  Open.front()->Send("quit");
  EXPECT_TRUE(Open.front()->ClosedByServer());
  // The server counts the closed connection out as its thread ends.
  bool Accepted = false;
  const auto Deadline = std::chrono::steady_clock::now() + 10s;
  while (!Accepted && std::chrono::steady_clock::now() < Deadline) {
    TQueryClient Again(Daemon.QueryPort(), "127.0.2.1");
    Accepted = Again.ReadLine(1s).value_or("") == "[VX]";
    if (!Accepted) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(Accepted);
}

// The one test that waits out the minute a silent connection without a login is given. Blank
// lines say nothing: two of the connections send one every few seconds and are closed all the same.
TEST_F(QueryTest, SilentConnectionsWithoutLoginGiveTheirPlacesUp) {
  auto LoggedIn = SuperAdmin(Daemon, false);
  const auto Opened = std::chrono::steady_clock::now();
  std::vector<std::unique_ptr<TQueryClient>> Silent;
  for (int I = 0; I < 98; ++I) Silent.push_back(Connect(Daemon, SharedAddress(I)));
  TQueryClient Refused(Daemon.QueryPort(), "127.0.2.1");
  EXPECT_TRUE(Refused.ClosedByServer());
  EXPECT_EQ(Refused.Rest(), "");

  const auto Deadline = Opened + 150s;
  auto Left = [&] {
    return std::max(1ms, std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - std::chrono::steady_clock::now()));
  };
  const std::vector<TQueryClient*> Blank = {Silent[Silent.size() - 2].get(), Silent.back().get()};
  for (bool AllClosed = false; !AllClosed && std::chrono::steady_clock::now() < Deadline;) {
    AllClosed = true;
    for (TQueryClient* Client : Blank) {
      if (Client->ClosedByServer(std::min<std::chrono::milliseconds>(2s, Left()))) continue;
      AllClosed = false;
      Client->Send("");
    }
  }
  for (auto& Client : Silent) ASSERT_TRUE(Client->ClosedByServer(Left()));
  EXPECT_GE(std::chrono::steady_clock::now() - Opened, 60s);
  EXPECT_EQ(Silent.front()->Rest(), "");
  EXPECT_NE(Daemon.LogText().find("closed, no login and no line for 60 seconds"), std::string::npos);
  // The places are counted free as the connections' threads end.
  std::unique_ptr<TQueryClient> Admin;
  while (!Admin && std::chrono::steady_clock::now() < Deadline) {
    auto Next = std::make_unique<TQueryClient>(Daemon.QueryPort());
    if (Next->ReadLine(Left()).value_or("") == "[VX]") Admin = std::move(Next);
  }
  ASSERT_TRUE(Admin);
  EXPECT_EQ(Admin->Last("slogin " + SuperName + " " + SuperPassword), "OK");
  // Silent for longer than the minute, the logged-in connection is still served.
  EXPECT_EQ(LoggedIn->Command("lc").back(), "OK");
}

TEST_F(QueryTest, WrongPasswordsNeverLogIn) {
  auto Client = Connect(Daemon);
  // The order of the attempts matters, because the third failure in a row closes the connection:
  // this is the first and the wrong login of admin1 the second, so the good login has to come
  // before the next wrong one.
  EXPECT_EQ(Client->Last("slogin " + SuperName + " wrong"), "ERROR, invalid login");
  EXPECT_EQ(Client->Last("lc"), "ERROR, not logged in");
  EXPECT_EQ(Client->Last("sel " + Port), "OK");
  EXPECT_EQ(Client->Last("login admin1 wrong"), "ERROR, invalid login");
  EXPECT_EQ(Client->Last("dbuserlist"), "ERROR, not logged in");
  // A good login clears the count of the address.
  EXPECT_EQ(Client->Last("login admin1 adminpw"), "OK");
  EXPECT_EQ(Client->Command("dbuserlist").back(), "OK");
  // The password without its first letter must fail as well. The failed attempt also ends the
  // login that was in force, as the next dbuserlist shows.
  EXPECT_EQ(Client->Last("slogin " + SuperName + " " + SuperPassword.substr(1)), "ERROR, invalid login");
  EXPECT_EQ(Client->Last("dbuserlist"), "ERROR, not logged in");
  // A wrong number of parameters is not counted as a failed login: with one failure standing,
  // these two lines would otherwise bring the count to three and close the connection.
  EXPECT_EQ(Client->Last("slogin " + SuperName), "ERROR, invalid paramcount");
  EXPECT_EQ(Client->Last("login admin1 adminpw extra"), "ERROR, invalid paramcount");
  EXPECT_EQ(Client->Last("slogin " + SuperName + " " + SuperPassword), "OK");
  EXPECT_EQ(Client->Command("lc").back(), "OK");
}

TEST_F(QueryTest, AccountWithoutQueryRightIsRefusedAndCounted) {
  auto Client = Connect(Daemon);
  // Without a selected server the password is not judged, so this attempt does not count towards
  // the three.
  EXPECT_EQ(Client->Last("login user1 userpw"), "ERROR, no server selected");
  EXPECT_EQ(Client->Last("sel " + Port), "OK");
  // The password is right, yet the refusal for the missing right counts as a failure: this is the
  // first, the wrong password the second, and the repeat the third.
  EXPECT_EQ(Client->Last("login user1 userpw"), "ERROR, invalid permissions");
  EXPECT_EQ(Client->Last("login user1 wrong"), "ERROR, invalid login");
  // The third failure in a row closes the connection with the guard's message.
  Client->Send("login user1 userpw");
  EXPECT_EQ(Client->ReadLine().value_or(""),
            "Your password failed 3 consecutive times, please wait 10 minutes before trying again!");
  EXPECT_TRUE(Client->ClosedByServer());
}

TEST_F(QueryTest, FailedLoginGuardClosesThenRefusesTheAddress) {
  auto First = Connect(Daemon);
  EXPECT_EQ(First->Last("slogin x y"), "ERROR, invalid login");
  EXPECT_EQ(First->Last("slogin x y"), "ERROR, invalid login");
  First->Send("slogin x y");
  EXPECT_EQ(First->ReadLine().value_or(""),
            "Your password failed 3 consecutive times, please wait 10 minutes before trying again!");
  EXPECT_TRUE(First->ClosedByServer());
  // Still admitted after three; the fourth failure closes again and then blocks the address.
  auto Second = Connect(Daemon);
  // The count belongs to the address and not to the connection, so the first failure here is
  // already the fourth and brings the closing message at once.
  Second->Send("slogin " + SuperName + " wrong");
  EXPECT_EQ(Second->ReadLine().value_or(""),
            "Your password failed 3 consecutive times, please wait 10 minutes before trying again!");
  EXPECT_TRUE(Second->ClosedByServer());
  // Opened directly, because Connect expects the greeting and a blocked address gets the ban
  // message in its place.
  TQueryClient Blocked(Daemon.QueryPort());
  EXPECT_EQ(Blocked.ReadLine().value_or(""), "You are still banned or a failed password try caused a 30 second delay!");
  EXPECT_TRUE(Blocked.ClosedByServer());
}

TEST_F(QueryTest, FailedLoginGuardHoldsOnConnectionsOpenedBeforeTheBlock) {
  const std::string Blocked = "You are still banned or a failed password try caused a 30 second delay!";
  const std::string ThirdFailure = "Your password failed 3 consecutive times, please wait 10 minutes before trying again!";
  // As many as the address may hold without a login.
  std::vector<std::unique_ptr<TQueryClient>> Open;
  for (int I = 0; I < Share; ++I) Open.push_back(Connect(Daemon));
  // Wrong passwords on every connection but the last two, each until the server closes it.
  std::vector<std::string> Answers;
  for (size_t I = 0; I + 2 < Open.size(); ++I) {
    for (int Guess = 0; Guess < 5; ++Guess) {
      Open[I]->Send("slogin " + SuperName + " wrong" + std::to_string(Guess));
      Answers.push_back(Open[I]->ReadLine().value_or("<nothing>"));
      if (Answers.back() != "ERROR, invalid login") break;
    }
    EXPECT_TRUE(Open[I]->ClosedByServer()) << I;
  }
  const std::vector<std::string> Checked = {"ERROR, invalid login", "ERROR, invalid login", ThirdFailure, ThirdFailure};
  // Three answers on the first connection, one on each of the others.
  ASSERT_EQ(Answers.size(), 3u + (Open.size() - 3));
  EXPECT_EQ(std::vector<std::string>(Answers.begin(), Answers.begin() + 4), Checked);
  for (size_t I = Checked.size(); I < Answers.size(); ++I) EXPECT_EQ(Answers[I], Blocked) << I;
  // The right passwords are not even looked at while the address is blocked.
  auto& Server = Open[Open.size() - 2];
  EXPECT_EQ(Server->Last("sel " + Port), "OK");
  for (auto* Client : {Server.get(), Open.back().get()}) {
    Client->Send(Client == Server.get() ? "login admin1 adminpw" : "slogin " + SuperName + " " + SuperPassword);
    EXPECT_EQ(Client->ReadLine().value_or("<nothing>"), Blocked);
    EXPECT_TRUE(Client->ClosedByServer());
  }
  TQueryClient New(Daemon.QueryPort());
  EXPECT_EQ(New.ReadLine().value_or("<nothing>"), Blocked);
}

TEST_F(QueryTest, SelectKeepsSuperadminAndDropsServerLogin) {
  auto Admin = Connect(Daemon);
  EXPECT_EQ(Admin->Last("sel " + Port), "OK");
  EXPECT_EQ(Admin->Last("login admin1 adminpw"), "OK");
  EXPECT_EQ(Admin->Command("dbuserlist").back(), "OK");
  // A server admin login is valid but does not reach lc, which lists the connections; hence a
  // permission error and not a missing login.
  EXPECT_EQ(Admin->Last("lc"), "ERROR, invalid permissions");
  // Selecting the very same server again is enough to drop the server login.
  EXPECT_EQ(Admin->Last("sel " + Port), "OK");
  EXPECT_EQ(Admin->Last("dbuserlist"), "ERROR, not logged in");
  auto Super = SuperAdmin(Daemon);
  EXPECT_EQ(Super->Last("sel " + Port), "OK");
  EXPECT_EQ(Super->Command("dbuserlist").back(), "OK");
}

TEST_F(QueryTest, ConnectionListMasksPasswords) {
  auto Other = Connect(Daemon);
  EXPECT_EQ(Other->Last("sel " + Port), "OK");
  EXPECT_EQ(Other->Last("LOGIN admin1 adminpw"), "OK");
  // Left as the last command of this connection on purpose: lc shows one command per connection,
  // and this one holds a password twice.
  EXPECT_EQ(Other->Last("dbuseradd carl secret1 secret1 0"), "OK");
  auto Super = SuperAdmin(Daemon);
  EXPECT_EQ(Super->Last("dbsuserchangepw 999 newpass newpass"), "ERROR, invalid id");
  const auto Lines = Super->Command("lc");
  // At least the header, the two connections and the closing OK.
  ASSERT_GE(Lines.size(), 4u);
  EXPECT_EQ(Lines[0], "login_name\tserver_id\tssa\tsa\tip\tlast_command");
  std::string All;
  // Joined into one text so that a password is searched for in all lines, and so that a failure
  // prints the whole list.
  for (const auto& L : Lines) All += L + "\n";
  EXPECT_EQ(All.find("secret1"), std::string::npos) << All;
  EXPECT_EQ(All.find("newpass"), std::string::npos) << All;
  EXPECT_EQ(All.find("adminpw"), std::string::npos) << All;
  // Only the two password parameters are replaced by "hidden"; the name and the flag stay
  // readable. The numbers before the address are the server id, ssa and sa, so admin1 has 0 and 1
  // there.
  EXPECT_NE(All.find("\"admin1\"\t1\t0\t1\t\"127.0.0.1\"\t\"dbuseradd carl hidden hidden 0\""), std::string::npos) << All;
  // The superadmin has both flags set, and its last command is the lc that produced this list.
  EXPECT_NE(All.find("\"" + SuperName + "\"\t1\t1\t1\t\"127.0.0.1\"\t\"lc\""), std::string::npos) << All;
}

TEST_F(QueryTest, ServerAccountCommands) {
  auto Super = SuperAdmin(Daemon);
  struct TCase {
    std::string Line;
    std::string Last;
  };
  const std::vector<TCase> Cases = {
      {"dbuseradd dora pw1 pw1", "ERROR, invalid paramcount"},
      {"dbuseradd dora pw1 pw2 1", "ERROR, password dont match"},
      {"dbuseradd dora pw1 pw1 1", "OK"},
      {"dbuseradd dora pw1 pw1 1", "ERROR, error"},
      {"dbuseradd \t pw1 pw1 0", "ERROR, error"},
      {"dbuseradd emil pw2 pw2 yes", "OK"},
      {"dbuserid DORA", "ERROR, no data available"},
      {"dbuserid", "ERROR, invalid paramcount"},
      {"dbuserdel", "ERROR, invalid paramcount"},
      {"dbuserdel x", "ERROR, invalid number format"},
      {"dbuserdel 99999", "OK"},
      {"dbuserchangepw 1 a", "ERROR, invalid paramcount"},
      {"dbuserchangepw 1 a b", "ERROR, password dont match"},
      {"dbuserchangepw x a a", "ERROR, invalid number format"},
      {"dbuserchangepw 99999 a a", "ERROR, invalid id"},
      {"dbuserchangeattribs 1", "ERROR, invalid paramcount"},
      {"dbuserchangeattribs x 1", "ERROR, invalid number format"},
      {"dbuserchangeattribs 99999 1", "ERROR, invalid id"},
  };
  for (const TCase& Case : Cases) EXPECT_EQ(Super->Last(Case.Line), Case.Last) << Case.Line;

  const auto Id = Super->Command("dbuserid dora");
  ASSERT_EQ(Id.size(), 2u);
  const std::string Dora = Id[0];
  auto List = Super->Command("dbuserlist");
  ASSERT_EQ(List.size(), 6u);  // header, admin1, dora, emil, user1, OK
  EXPECT_EQ(List[0], "id\tsa\tcreated\tlastonline\tname");
  const auto DoraRow = SplitTabs(List[2]);
  ASSERT_EQ(DoraRow.size(), 5u);
  EXPECT_EQ(DoraRow[0], Dora);
  EXPECT_EQ(DoraRow[1], "-1");
  EXPECT_EQ(DoraRow[3], "never");
  EXPECT_EQ(DoraRow[4], "\"dora\"");
  EXPECT_EQ(SplitTabs(List[3])[1], "0");  // "yes" is no admin flag

  // The new account logs in with its password, and after a change only with the new one.
  auto Login = Connect(Daemon);
  EXPECT_EQ(Login->Last("sel " + Port), "OK");
  EXPECT_EQ(Login->Last("login dora pw1"), "OK");
  EXPECT_EQ(Super->Last("dbuserchangepw " + Dora + " pw9 pw9"), "OK");
  EXPECT_EQ(Login->Last("login dora pw1"), "ERROR, invalid login");
  EXPECT_EQ(Login->Last("login dora pw9"), "OK");
  EXPECT_EQ(Super->Last("dbuserchangeattribs " + Dora + " 0"), "OK");
  EXPECT_EQ(SplitTabs(Super->Command("dbuserlist")[2])[1], "0");
  EXPECT_NE(SplitTabs(Super->Command("dbuserlist")[2])[3], "never");
  EXPECT_EQ(Super->Last("dbuserdel " + Dora), "OK");
  EXPECT_EQ(Super->Last("dbuserid dora"), "ERROR, no data available");
}

TEST_F(QueryTest, SuperadminAccountCommands) {
  auto Super = SuperAdmin(Daemon, false);
  const std::vector<std::pair<std::string, std::string>> Cases = {
      {"dbsuseradd boss b1 b1 extra", "OK"},
      {"dbsuseradd boss b1 b1", "ERROR, error"},
      {"dbsuseradd \x01 b1 b1", "ERROR, error"},
      {"dbsuseradd chief c1", "ERROR, invalid paramcount"},
      {"dbsuseradd chief c1 c2", "ERROR, password dont match"},
      {"dbsuserdel", "ERROR, invalid paramcount"},
      {"dbsuserdel 1 2", "ERROR, invalid paramcount"},
      {"dbsuserdel x", "ERROR, invalid number format"},
      {"dbsuserchangepw x a a", "ERROR, invalid number format"},
      {"dbsuserchangepw 1 a b", "ERROR, password dont match"},
      {"dbsuserchangepw 99999 a a", "ERROR, invalid id"},
  };
  for (const auto& [Line, Last] : Cases) EXPECT_EQ(Super->Last(Line), Last) << Line;
  const auto List = Super->Command("dbsuserlist");
  ASSERT_EQ(List.size(), 4u);
  EXPECT_EQ(List[0], "id\tcreated\tlastonline\tname");
  EXPECT_EQ(SplitTabs(List[1])[3], "\"boss\"");
  const std::string Boss = SplitTabs(List[1])[0];

  auto Other = Connect(Daemon);
  EXPECT_EQ(Other->Last("slogin boss b1"), "OK");
  EXPECT_EQ(Super->Last("dbsuserchangepw " + Boss + " b2 b2"), "OK");
  // The changed password ends the login at the first command two seconds after its last check.
  std::this_thread::sleep_for(2100ms);
  EXPECT_EQ(Other->Last("lc"), "ERROR, not logged in");
  EXPECT_EQ(Other->Last("slogin boss b1"), "ERROR, invalid login");
  EXPECT_EQ(Other->Last("slogin boss b2"), "OK");
  EXPECT_EQ(Super->Last("dbsuserdel " + Boss), "OK");
  std::this_thread::sleep_for(2100ms);
  EXPECT_EQ(Other->Last("lc"), "ERROR, not logged in");
}

// Another process holding the database's write lock, as a backup would: logins sent at once all
// complete without their last-online stamp, each of which is logged.
TEST_F(QueryTest, LoginsCompleteWhileTheDatabaseIsWriteLocked) {
  const TDatabaseWriteLock Lock((Daemon.Dir() / "server.dbs").string());
  ASSERT_TRUE(Lock.Locked());
  constexpr size_t Together = 3;
  std::vector<std::unique_ptr<TQueryClient>> Clients;
  for (size_t I = 0; I < Together; ++I) Clients.push_back(Connect(Daemon));
  for (auto& Client : Clients) Client->Send("slogin " + SuperName + " " + SuperPassword);
  for (auto& Client : Clients) {
    const auto Reply = Client->ReadReply();
    EXPECT_EQ(Reply.empty() ? "<nothing>" : Reply.back(), "OK");
    EXPECT_EQ(Client->Last("dbsuserlist"), "OK");
  }
  TQueryClient& Client = *Clients.front();
  EXPECT_EQ(Client.Last("sel " + Port), "OK");
  EXPECT_EQ(Client.Last("login admin1 adminpw"), "OK");
  EXPECT_EQ(Client.Last("dbuserlist"), "OK");
  const std::string Log = Daemon.LogText();
  size_t Stamps = 0;
  for (size_t At = Log.find("SetClientLastOnline Exception: "); At != std::string::npos;
       At = Log.find("SetClientLastOnline Exception: ", At + 1))
    ++Stamps;
  EXPECT_EQ(Stamps, Together + 1) << Log;
}

// Every command whose storage write the lock refuses says so, and the connection stays open for
// the next one; the lock gone, the same writes are stored.
TEST_F(QueryTest, WritesRefusedByAWriteLockedDatabaseAnswerADatabaseError) {
  auto Super = SuperAdmin(Daemon);
  // A stored server that is not running, for serverdel.
  ASSERT_EQ(Super->Last("serveradd " + std::to_string(FreeUdpPort())), "OK");
  ASSERT_EQ(Super->Last("serverstop 0"), "OK");
  const auto Servers = Super->Command("dbserverlist");
  ASSERT_EQ(Servers.size(), 4u);
  const std::string Stopped = Servers[2].substr(0, Servers[2].find('\t'));
  ASSERT_EQ(Super->Last("sel " + Port), "OK");
  ASSERT_EQ(Super->Last("dbuseradd dora pw1 pw1 0"), "OK");
  const auto Dora = Super->Command("dbuserid dora");
  ASSERT_EQ(Dora.size(), 2u);
  const auto Supers = Super->Command("dbsuserlist");
  ASSERT_EQ(Supers.size(), 3u);
  const std::string RootId = Supers[1].substr(0, Supers[1].find('\t'));
  const std::vector<std::string> Writes = {
      "dbuseradd emil pw2 pw2 0",
      "dbsuseradd second pw3 pw3",
      "dbuserchangepw " + Dora[0] + " new new",
      "dbuserchangeattribs " + Dora[0] + " 1",
      "dbuserdel " + Dora[0],
      "dbsuserdel 99999",
      "dbsuserchangepw " + RootId + " " + SuperPassword + " " + SuperPassword,
      "banadd 10.9.8.7 5",
      "bandel 1",
      "banclear",
      "serverset server_name renamed",
      "serveradd " + std::to_string(FreeUdpPort()),
      "serverdel " + Stopped,
  };
  {
    const TDatabaseWriteLock Lock((Daemon.Dir() / "server.dbs").string());
    ASSERT_TRUE(Lock.Locked());
    for (const std::string& Line : Writes) EXPECT_EQ(Super->Last(Line), "ERROR, database error") << Line;
  }
  const std::string Log = Daemon.LogText();
  EXPECT_NE(Log.find("TCPQuery serverset from 127.0.0.1 Exception: EInvalidField.DatabaseError: database is locked"),
            std::string::npos)
      << Log;
  EXPECT_EQ(Super->Last("dbuseradd emil pw2 pw2 0"), "OK");
  EXPECT_EQ(Super->Last("dbuserchangepw " + Dora[0] + " new new"), "OK");
  EXPECT_EQ(Super->Last("dbuserdel " + Dora[0]), "OK");
  EXPECT_EQ(Super->Last("serverdel " + Stopped), "OK");
}

TEST(E2EQuery, ServerAdminRightsFollowThePermissionTable) {
  TServerSetup Setup = QuerySetup();
  // Takes the right to grant server admin from the server admin group. It has to be set before the
  // daemon is built from Setup, which is why this test does not use the fixture.
  Setup.AdjustPrivileges = [](TServerPrivileges& P) { P[ugSA].Exclude(upPrivilegeGrantSA); };
  TDaemon Daemon(Setup);
  auto Admin = Connect(Daemon);
  EXPECT_EQ(Admin->Last("sel " + std::to_string(Daemon.Port())), "OK");
  EXPECT_EQ(Admin->Last("login admin1 adminpw"), "OK");
  // Without that right the id cannot be looked up by name either, so the test takes it from the
  // list.
  EXPECT_EQ(Admin->Last("dbuserid user1"), "ERROR, invalid permissions");
  const auto List = Admin->Command("dbuserlist");
  ASSERT_EQ(List.size(), 4u);
  // Row 2 is user1: the header and admin1 come before it.
  const std::string User = SplitTabs(List[2])[0];
  // Only giving the flag needs the right that was removed; the same command with 0 is still
  // allowed.
  EXPECT_EQ(Admin->Last("dbuserchangeattribs " + User + " 1"), "ERROR, invalid permissions");
  EXPECT_EQ(Admin->Last("dbuserchangeattribs " + User + " 0"), "OK");
  EXPECT_EQ(Admin->Last("dbsuserlist"), "ERROR, invalid permissions");
}

TEST(E2EQuery, NoQueryInterfaceOnPortZero) {
  // The default setup leaves the query interface off. The port reads as 0, and the log must not
  // mention the interface either.
  TDaemon Daemon;
  EXPECT_EQ(Daemon.QueryPort(), 0);
  EXPECT_EQ(Daemon.LogText().find("TCPQuery"), std::string::npos);
}

}  // namespace
