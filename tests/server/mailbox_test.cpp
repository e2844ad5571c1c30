// The posting side of the command mailbox against a running virtual server's listener.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "PacketBuffers.h"
#include "loopback_socket.h"
#include "mailbox_u.h"
#include "serverobject_u.h"
#include "server_core_fixture.h"
#include "serverpaths_u.h"
#include "listlock_u.h"
#include "clientobject_u.h"

namespace {

using Clock = std::chrono::steady_clock;

class MailboxTest : public ServerCoreStorageTest {
protected:
  void SetUp() override {
    ServerCoreStorageTest::SetUp();
    IniFileName = (Dir / "server.ini").string();
    std::ofstream(IniFileName) << "[Main Config]\nBoundToIp1=127.0.0.1\n";
    StartLog();
    VirtualServerList = std::make_unique<TVirtualServerList>();
    Server = std::make_shared<TServerObject>();
    Server->Rec.Storage = Storage.get();
    ASSERT_TRUE(Server->Start(0, FreeUdpPort())) << LogText();
  }

  // The stop comes first because Rec.Storage is a plain pointer to the database that the base
  // TearDown closes last; a server still running by then would use a dangling pointer. In the last
  // test the server is already stopped, so this is a second stop.
  void TearDown() override {
    StopVirtualServer(0);
    Server.reset();
    VirtualServerList.reset();
    ServerCoreStorageTest::TearDown();
  }

  TMailboxReply Post(uint8_t Command, int TimeoutMs = QueryMailboxTimeoutMs) {
    TMailboxRequest Request;
    Request.Command = Command;
    return PostMailboxCommand(Server->Rec, Request, TimeoutMs);
  }

  TServerObjectRef Server;
};

TEST_F(MailboxTest, LivenessCheckIsAnsweredAndUnknownCodesRunNothing) {
  const auto Started = Clock::now();
  EXPECT_EQ(Post(9, QueryCheckTimeoutMs).Result, 815);
  EXPECT_LT(Clock::now() - Started, std::chrono::milliseconds(1000));
  EXPECT_EQ(Post(0).Result, MailboxNotRun);
  EXPECT_EQ(Post(12).Result, MailboxNotRun);
  // The request fields are cleared after every exchange.
  EXPECT_EQ(Server->Rec.Command, 0);
  EXPECT_EQ(Server->Rec.MailboxState.load(), msIdle);
}

// Eight threads post 50 requests each, so 400 replies of 815 are due. A request that is lost or
// refused because others are posting leaves the count short.
TEST_F(MailboxTest, ManyPostersNeverMixTheirRequests) {
  std::vector<std::thread> Posters;
  std::atomic<int> Answered{0};
  for (int T = 0; T < 8; ++T)
    Posters.emplace_back([&] {
      for (int I = 0; I < 50; ++I)
        if (Post(9, QueryCheckTimeoutMs).Result == 815) ++Answered;
    });
  for (std::thread& Poster : Posters) Poster.join();
  EXPECT_EQ(Answered.load(), 400);
}

TEST_F(MailboxTest, StoppingServerRefusesAtOnceAndAStuckListenerTimesOut) {
  // A listener that never claims the request: the poster gives up after its wait and takes the
  // request back, so it cannot run later.
  {
    // Holding the client list lock on this thread keeps the listener from getting to the request.
    // The lock ends with the block, which lets the next post be answered again.
    const TListLock<TClients> Hold(*Server->Rec.Clients);
    const auto Started = Clock::now();
    EXPECT_EQ(Post(9, 300).Result, MailboxNotRun);
    const auto Waited = Clock::now() - Started;
    EXPECT_GE(Waited, std::chrono::milliseconds(290));
    EXPECT_LT(Waited, std::chrono::milliseconds(2000));
  }
  EXPECT_EQ(Post(9, QueryCheckTimeoutMs).Result, 815);

  StopVirtualServer(Server->Rec.ServerID);
  const auto Started = Clock::now();
  // MailboxNotRun is also the result of a timeout, so only the elapsed time tells a refusal at
  // once from a wait that ran out.
  EXPECT_EQ(Post(9).Result, MailboxNotRun);
  EXPECT_LT(Clock::now() - Started, std::chrono::milliseconds(100));
}

}  // namespace
