// A query interface in this process beside a running virtual server: what a session sees when
// its server stops under it, that a connection that does not read its replies never holds a
// server's client list, and that settings changed while clients log in reach them whole.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <thread>

#include "clientobject_u.h"
#include "failed_serveradd_check.h"
#include "in_process_query.h"
#include "logdebug.h"
#include "loopback_socket.h"
#include "protocolclient_u.h"
#include "query_client.h"
#include "server_storage_sqlite_u.h"
#include "serverobject_u.h"
#include "tcpquery_u.h"

namespace {

using namespace std::chrono_literals;

using QuerySessionTest = InProcessQueryTest;

// A statement runner whose writes fail with an error of no storage kind, as a fault of the
// program rather than of the database would.
class TFaultyWriteStorage : public TSQLiteStorage {
public:
  using TSQLiteStorage::TSQLiteStorage;
  bool ExecSQL() override { throw std::logic_error("statement runner out of order"); }
};

// With the log open before any thread of the fixture runs, and closed after the last has ended.
class QueryFaultTest : public InProcessQueryTest {
protected:
  void SetUp() override {
    InitLog(Temp.File("log.ini"), "debug", Temp.File("server.log"));
    InProcessQueryTest::SetUp();
  }
  void TearDown() override {
    InProcessQueryTest::TearDown();
    FreeLog();
  }
  std::string LogText() {
    std::ifstream File(Temp.File("server.log"));
    return {std::istreambuf_iterator<char>(File), {}};
  }
};

// A handler's fault that is no storage failure still ends its connection, and the log says which
// command from where, and why; the failed last-online stamp of the login before it did not end it.
TEST_F(QueryFaultTest, AFaultThatEndsAConnectionIsLoggedWithItsCommand) {
  {
    TFaultyWriteStorage Faulty(Temp.File("server.dbs"));
    TTCPQuery FaultyQuery(&Faulty, 0);
    ASSERT_TRUE(FaultyQuery.Active());
    TQueryClient Client(FaultyQuery.BoundPort());
    ASSERT_EQ(Client.ReadLine().value_or(""), "[VX]");
    ASSERT_EQ(Client.Last("slogin root rootpw"), "OK");
    ASSERT_EQ(Client.Last("sel " + ServerPort), "OK");
    Client.Send("banadd 10.1.2.3 5");
    EXPECT_TRUE(Client.ClosedByServer());
  }
  const std::string Log = LogText();
  EXPECT_NE(Log.find("SetClientLastOnline Exception: std::logic_error.statement runner out of order"), std::string::npos)
      << Log;
  EXPECT_NE(Log.find("TCPQuery banadd from 127.0.0.1, connection closed, Exception: "
                     "std::logic_error.statement runner out of order"),
            std::string::npos)
      << Log;
}

TEST_F(QuerySessionTest, ServerStoppingUnderASessionEndsSelectionAndServerLogin) {
  auto Admin = Connect();
  auto Super = Connect();
  auto Guest = Connect();
  EXPECT_EQ(Guest->Last("sel " + ServerPort), "OK");
  EXPECT_EQ(Admin->Last("sel " + ServerPort), "OK");
  EXPECT_EQ(Admin->Last("login admin1 adminpw"), "OK");
  EXPECT_EQ(Super->Last("slogin root rootpw"), "OK");
  EXPECT_EQ(Super->Last("sel " + ServerPort), "OK");
  EXPECT_EQ(Super->Command("sl"), (std::vector<std::string>{ServerPort, "OK"}));

  StopVirtualServer(0);
  EXPECT_EQ(Super->Command("sl"), (std::vector<std::string>{"OK"}));
  EXPECT_EQ(Super->Last("dbuserlist"), "ERROR, no server selected");
  EXPECT_EQ(Super->Last("pl"), "ERROR, invalid paramcount");
  EXPECT_EQ(Super->Last("pl " + ServerPort), "ERROR, invalid id");
  // A session without a login loses its selection too.
  EXPECT_EQ(Guest->Last("si"), "ERROR, invalid paramcount");
  // Sooner than two seconds after its login the server login stands, without a server.
  EXPECT_EQ(Admin->Last("dbuserlist"), "ERROR, no server selected");
  std::this_thread::sleep_for(2100ms);
  EXPECT_EQ(Admin->Last("dbuserlist"), "ERROR, not logged in");
  // The superadmin login outlives the server.
  EXPECT_EQ(Super->Command("lc").back(), "OK");
}

TEST_F(QuerySessionTest, AReaderThatStallsNeverHoldsTheClientList) {
  auto Slow = Connect();
  // Far more reply bytes than the socket buffers hold, none of them read.
  std::string Burst;
  for (int I = 0; I < 20000; ++I) Burst += "pl " + ServerPort + "\r\n";
  // Sending needs its own thread, because SendRaw can block once the buffers are full in both
  // directions.
  std::thread Sender([&] { Slow->SendRaw(Burst); });
  std::this_thread::sleep_for(300ms);
  // The lock is tried on another thread, so a list held by the stalled session shows as a timeout
  // after two seconds. The future's destructor waits for this task, but only at the end of the
  // test, after the interface has been shut down.
  auto Locked = std::async(std::launch::async, [this] {
    Server->Rec.Clients->Lock();
    Server->Rec.Clients->Unlock();
  });
  EXPECT_EQ(Locked.wait_for(2s), std::future_status::ready);
  // Another connection is served meanwhile.
  auto Other = Connect();
  EXPECT_EQ(Other->Command("sl").back(), "OK");
  Query.reset();  // ends the stalled connection, and with it the blocked send
  Sender.join();
}

TEST_F(QuerySessionTest, AServerAddThatCannotStartStoresNothing) {
  ExpectFailedServerAddStoresNothing(Query->BoundPort(), "root", "rootpw");
}

TEST_F(QuerySessionTest, ABusyPortLeavesTheInterfaceOffAndTheServersRunning) {
  TLoopbackSocket Busy(true);
  // The port is already taken by Busy. The constructor still returns, and the failure shows only
  // in Active and a BoundPort of 0; the fixture's own interface goes on serving.
  TTCPQuery Second(&Storage, Busy.Port());
  EXPECT_FALSE(Second.Active());
  EXPECT_EQ(Second.BoundPort(), 0);
  auto Client = Connect();
  EXPECT_EQ(Client->Command("sl"), (std::vector<std::string>{ServerPort, "OK"}));
}

// The listener reads the settings for every login reply while serverset changes them; under
// ThreadSanitizer an unguarded change shows as a race, elsewhere as a torn or freed text.
TEST_F(QuerySessionTest, SettingsChangedWhileClientsLogInReachThemWhole) {
  auto Super = Connect();
  ASSERT_EQ(Super->Last("slogin root rootpw"), "OK");
  ASSERT_EQ(Super->Last("sel " + ServerPort), "OK");
  constexpr int Rounds = 24;
  const std::string Welcome = "a welcome message too long for any small-string buffer, round ";
  std::vector<int32_t> Results(Rounds, 0);
  std::vector<std::string> Names(Rounds);
  std::thread Logins([&] {
    for (int I = 0; I < Rounds; ++I) {
      TClientOptions Options;
      Options.ServerPort = static_cast<uint16_t>(Server->Rec.Port);
      TProtocolClient Client(Options);
      TLoginRequest Request;
      Request.Nickname = "guest" + std::to_string(I);
      const TLoginReply Reply = Client.Login(Request, 10000);
      Results[static_cast<size_t>(I)] = Reply.LoginResult;
      Names[static_cast<size_t>(I)] = Reply.ServerName;
    }
  });
  const std::vector<std::string> Changes = {"server_name name of round ", "server_welcomemessage " + Welcome,
                                            "server_maxusers 1", "server_password #CLEAR#"};
  for (int I = 0; I < Rounds; ++I) {
    const std::string& Change = Changes[static_cast<size_t>(I) % Changes.size()];
    const std::string Suffix = Change.back() == ' ' ? std::to_string(I) : "";
    EXPECT_EQ(Super->Last("serverset " + Change + Suffix), "OK") << Change;
  }
  Logins.join();
  for (int I = 0; I < Rounds; ++I) {
    const size_t At = static_cast<size_t>(I);
    EXPECT_NE(Results[At], 0) << "login " << I << " unanswered";
    const std::string& Name = Names[At];
    EXPECT_TRUE(Name.empty() || Name == "Voxmantle Server" || Name.rfind("name of round ", 0) == 0) << Name;
  }
}

}  // namespace
