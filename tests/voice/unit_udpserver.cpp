// The UDP server layer on loopback: exclusive ports, the local address of each datagram, replies
// from the binding of that address, and a stop that never hangs.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "PacketBuffers.h"
#include "udpsender_u.h"
#include "udpserver_u.h"

namespace {

// A plain client socket on 127.0.0.1.
class TRawClient {
 public:
  // Binding to port 0 makes the system pick a free port at once, so Port() can be put into a
  // connection or a batch before this client has sent anything.
  TRawClient() {
    FSocket = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(FSocket, reinterpret_cast<sockaddr*>(&A), sizeof A);
  }
  ~TRawClient() { close(FSocket); }

  void SendTo(const char* IP, uint16_t Port, const std::string& Text) {
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_port = htons(Port);
    inet_pton(AF_INET, IP, &A.sin_addr);
    sendto(FSocket, Text.data(), Text.size(), 0, reinterpret_cast<sockaddr*>(&A), sizeof A);
  }
  // The text and the source address of the next datagram within TimeoutMs.
  std::optional<std::pair<std::string, std::string>> Receive(int TimeoutMs) {
    // The socket is blocking, so poll is what bounds the wait. A time-out gives 0 and an error
    // gives -1; both differ from 1 and end as nullopt.
    pollfd P{FSocket, POLLIN, 0};
    if (poll(&P, 1, TimeoutMs) != 1) return std::nullopt;
    char Buffer[2048];
    sockaddr_in From{};
    socklen_t Length = sizeof From;
    ssize_t N = recvfrom(FSocket, Buffer, sizeof Buffer, 0, reinterpret_cast<sockaddr*>(&From), &Length);
    if (N < 0) return std::nullopt;
    char Text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &From.sin_addr, Text, sizeof Text);
    // An empty datagram has N == 0 and still yields a value, with empty text; only a time-out or
    // an error yields nullopt.
    return std::make_pair(std::string(Buffer, static_cast<size_t>(N)), std::string(Text));
  }
  uint16_t Port() const {
    sockaddr_in A{};
    socklen_t Length = sizeof A;
    getsockname(FSocket, reinterpret_cast<sockaddr*>(&A), &Length);
    return ntohs(A.sin_port);
  }

 private:
  int FSocket;
};

// Records the datagrams the receive thread hands on.
struct TReadLog {
  // Guards Seen and Texts. Both grow together under it, so one index names the same datagram in
  // each.
  std::mutex Lock;
  std::condition_variable Signal;
  std::vector<TUDPDatagram> Seen;
  std::vector<std::string> Texts;

  // The returned function keeps a pointer to this log, so the log must outlive the server that
  // calls it. The tests declare the log before the server, which destroys it later.
  TUDPServer::TReadBatchEvent Event() {
    return [this](const std::vector<TUDPDatagram>& Batch) {
      std::lock_guard<std::mutex> G(Lock);
      for (const TUDPDatagram& D : Batch) {
        TUDPDatagram Copy = D;
        // The record keeps no pointer to the payload. The bytes go into Texts instead, so the log
        // does not depend on how long the receive buffer stays valid.
        Copy.Data = nullptr;
        Seen.push_back(Copy);
        Texts.emplace_back(reinterpret_cast<const char*>(D.Data), D.Size);
      }
      Signal.notify_all();
    };
  }
  // The predicate is checked under the lock before the first sleep, so datagrams recorded earlier
  // count. It asks for at least Count, as one batch may bring several. False after five seconds.
  bool WaitFor(size_t Count) {
    std::unique_lock<std::mutex> L(Lock);
    return Signal.wait_for(L, std::chrono::seconds(5), [&] { return Seen.size() >= Count; });
  }
};

}  // namespace

TEST(UDPServer, APortInUseFailsAndLeavesNothingOpen) {
  TUDPServer First(0);
  First.AddBinding("127.0.0.1", 0);
  First.Activate();
  TUDPServer Second(0);
  // First must be active by now: it was bound with port 0, and only activation gives it a real
  // port to collide with.
  Second.AddBinding("127.0.0.1", First.BoundPort());
  EXPECT_THROW(Second.Activate(), EUDPServer);
  EXPECT_FALSE(Second.Active());
  TUDPServer Bad(0);
  // Port 0 rules out a port conflict, so the exception can only come from the address text.
  Bad.AddBinding("not an address", 0);
  EXPECT_THROW(Bad.Activate(), EUDPServer);
}

TEST(UDPServer, RepliesLeaveFromTheBindingTheDatagramArrivedOn) {
  // Two bindings on one port: 127.0.0.1 and 127.0.0.2 are both loopback addresses. The port is
  // one the system found free a moment ago; another program may take it meanwhile, so retry.
  TReadLog Log;
  TUDPServer Server(0);
  uint16_t Port = 0;
  for (int Attempt = 0; Attempt < 5 && !Server.Active(); ++Attempt) {
    // Both server bindings need the same number, which port 0 on each would not give. The probe
    // obtains a free port and must release it before the server can take it.
    TUDPServer Probe(0);
    Probe.AddBinding("127.0.0.2", 0);
    Probe.Activate();
    Port = Probe.BoundPort();
    Probe.Deactivate();
    // Without this a retry would add its two bindings to those of the failed attempt, whose port
    // is already known to be taken.
    Server.ClearBindings();
    Server.AddBinding("127.0.0.1", Port);
    Server.AddBinding("127.0.0.2", Port);
    Server.SetOnRead(Log.Event());
    try {
      Server.Activate();
    } catch (const EUDPServer&) {
    }
  }
  ASSERT_TRUE(Server.Active());
  TRawClient Client;
  Client.SendTo("127.0.0.2", Port, "second");
  ASSERT_TRUE(Log.WaitFor(1));
  EXPECT_EQ(Log.Texts[0], "second");
  EXPECT_EQ(Log.Seen[0].LocalIP, "127.0.0.2");
  EXPECT_EQ(Log.Seen[0].PeerIP, "127.0.0.1");
  EXPECT_EQ(Log.Seen[0].PeerPort, Client.Port());
  ASSERT_TRUE(Server.SendFrom("127.0.0.2", "127.0.0.1", Client.Port(), "reply", 5));
  auto Reply = Client.Receive(2000);
  ASSERT_TRUE(Reply);
  EXPECT_EQ(Reply->first, "reply");
  // The first binding could reach the client too; only the source address shows that the second
  // one was used.
  EXPECT_EQ(Reply->second, "127.0.0.2");
  EXPECT_FALSE(Server.SendFrom("10.1.2.3", "127.0.0.1", Client.Port(), "x", 1));
}

TEST(UDPServer, ABatchGoesOutInOrderAndSkipsWhatFitsNoBinding) {
  TUDPServer Server(0);
  Server.AddBinding("127.0.0.1", 0);
  Server.Activate();
  TRawClient Client;
  sockaddr_in To{};
  To.sin_family = AF_INET;
  To.sin_port = htons(Client.Port());
  inet_pton(AF_INET, "127.0.0.1", &To.sin_addr);
  const std::string Local = "127.0.0.1", Elsewhere = "10.1.2.3";
  const std::string Texts[] = {"one", "two", "three"};
  // The entries hold pointers to the address strings, the destination and the text bytes, so all
  // of these must live until SendBatch returns.
  std::vector<TUDPOutgoing> Batch = {{&Local, &To, Texts[0].data(), Texts[0].size()},
                                     {&Elsewhere, &To, "x", 1},
                                     {&Local, &To, Texts[1].data(), Texts[1].size()},
                                     {&Local, &To, Texts[2].data(), Texts[2].size()}};
  EXPECT_EQ(Server.SendBatch(Batch), 3u);
  for (const std::string& Text : Texts) {
    auto Got = Client.Receive(2000);
    ASSERT_TRUE(Got);
    EXPECT_EQ(Got->first, Text);
  }
  // A fourth datagram would mean the skipped entry was sent from some other address.
  EXPECT_FALSE(Client.Receive(50));
}

TEST(UDPServer, ABindingOnAllAddressesLearnsAndAnswersFromTheLocalAddress) {
  TReadLog Log;
  TUDPServer Server(0);  // no binding: all addresses
  Server.SetOnRead(Log.Event());
  Server.Activate();
  ASSERT_EQ(Server.BindingCount(), 1u);
  EXPECT_EQ(Server.BindingIP(0), "0.0.0.0");
  TRawClient Client;
  Client.SendTo("127.0.0.2", Server.BoundPort(), "hello");
  ASSERT_TRUE(Log.WaitFor(1));
  EXPECT_EQ(Log.Seen[0].LocalIP, "127.0.0.2");
  ASSERT_TRUE(Server.SendFrom(Log.Seen[0].LocalIP, "127.0.0.1", Client.Port(), "back", 4));
  auto Reply = Client.Receive(2000);
  ASSERT_TRUE(Reply);
  EXPECT_EQ(Reply->second, "127.0.0.2");
}

TEST(UDPServer, DeactivateStopsPromptlyAndAThrowingReadEventDoesNotEndReceiving) {
  TReadLog Log;
  std::atomic<int> Calls{0};
  TUDPServer Server(0);
  Server.AddBinding("127.0.0.1", 0);
  Server.SetOnRead([&, Record = Log.Event()](const std::vector<TUDPDatagram>& Batch) {
    // The count rises before the throw, which lets the test see the failed call. The log gets
    // nothing from that batch, so "two" becomes its first text.
    if (++Calls == 1) throw std::runtime_error("first batch fails");
    Record(Batch);
  });
  Server.Activate();
  TRawClient Client;
  Client.SendTo("127.0.0.1", Server.BoundPort(), "one");
  // Waits up to 500 times 10 ms, five seconds. "two" must not be sent earlier: in one batch with
  // "one" it would be lost to the same exception.
  for (int Wait = 0; Wait < 500 && Calls == 0; ++Wait) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(Calls, 1);
  Client.SendTo("127.0.0.1", Server.BoundPort(), "two");
  ASSERT_TRUE(Log.WaitFor(1));
  EXPECT_EQ(Log.Texts[0], "two");
  auto Start = std::chrono::steady_clock::now();
  Server.Deactivate();
  // Bounds the stop, so a receive thread that stays blocked in its wait shows up as a failure.
  EXPECT_LT(std::chrono::steady_clock::now() - Start, std::chrono::seconds(2));
  EXPECT_FALSE(Server.Active());
  EXPECT_EQ(Server.BoundPort(), 0);
  EXPECT_FALSE(Server.SendFrom("127.0.0.1", "127.0.0.1", Client.Port(), "x", 1));
  Server.Activate();  // and it can start again
  EXPECT_TRUE(Server.Active());
}

TEST(VXUDPSender, SendsFromTheConnectionsLocalAddressAndEndsOnShutDown) {
  TCustomPacketBuffer Buffer(true, cfResends | cfTimeouts | 4);
  TUDPServer Server(0);  // all addresses
  Server.Activate();
  TRawClient Client;
  {
    // The sender uses Buffer and Server by reference. The inner scope destroys it while both still
    // exist and before the server is deactivated.
    TVXUDPSender Sender(7, Buffer, Server);
    Sender.Resume();
    Buffer.AddConnection(1, 0x1234, "127.0.0.1", Client.Port(), 1, "127.0.0.2");
    Buffer.SendPacket(NewControlPacket(CMD_sc_LoginStep2, 0, 1, 416), false);
    auto Reply = Client.Receive(5000);
    ASSERT_TRUE(Reply);
    // The 416 bytes asked for come after a control header of 20 bytes: 416 + 20 = 436.
    EXPECT_EQ(Reply->first.size(), 436u);
    EXPECT_EQ(Reply->second, "127.0.0.2");
    // A local address the machine does not have: nothing leaves, and the sender carries on.
    Buffer.AddConnection(2, 0x1234, "127.0.0.1", Client.Port(), 1, "10.1.2.3");
    Buffer.SendPacket(NewControlPacket(CMD_sc_LoginStep2, 0, 2, 416), false);
    EXPECT_FALSE(Client.Receive(200));

    auto Start = std::chrono::steady_clock::now();
    // Both marks are set before the sender is joined, the same order the voice harness uses when
    // it stops.
    Buffer.MarkThreadDone(1);
    Buffer.MarkThreadDone(0);
    Sender.Terminate();
    Sender.WaitFor();
    EXPECT_LT(std::chrono::steady_clock::now() - Start, std::chrono::seconds(2));
  }
  Server.Deactivate();
}
