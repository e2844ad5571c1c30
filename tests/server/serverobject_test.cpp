// The virtual server object and the registry, on a temporary SQLite database and free loopback ports.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "PacketBuffers.h"
#include "Packets.h"
#include "channelobject_u.h"
#include "clientobject_u.h"
#include "loopback_socket.h"
#include "server_core_fixture.h"
#include "serverobject_u.h"
#include "serverpaths_u.h"

namespace {

using namespace std::chrono_literals;

// A UDP socket on 127.0.0.1; port 0 lets the system choose a free one.
class TUdpSocket {
public:
  // Does not throw. A failed socket or bind leaves Bound false and keeps the errno, which
  // PortInUse needs to tell a taken port from other failures.
  explicit TUdpSocket(uint16_t Port = 0) {
    FFd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in Address = Loopback(Port);
    socklen_t Length = sizeof Address;
    FBound = FFd >= 0 && ::bind(FFd, reinterpret_cast<sockaddr*>(&Address), sizeof Address) == 0;
    FError = FBound ? 0 : errno;
    if (FBound) {
      ::getsockname(FFd, reinterpret_cast<sockaddr*>(&Address), &Length);
      // With port 0 the number is known only after the bind, so it is read back from the socket.
      FPort = ntohs(Address.sin_port);
    }
  }
  ~TUdpSocket() {
    if (FFd >= 0) ::close(FFd);
  }
  // A copy would hold the same descriptor, and both destructors would close it.
  TUdpSocket(const TUdpSocket&) = delete;
  TUdpSocket& operator=(const TUdpSocket&) = delete;

  // Address and port are stored in network byte order, hence htonl and htons.
  static sockaddr_in Loopback(uint16_t Port) {
    sockaddr_in Address{};
    Address.sin_family = AF_INET;
    Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Address.sin_port = htons(Port);
    return Address;
  }

  bool Bound() const { return FBound; }
  int Error() const { return FError; }
  uint16_t Port() const { return FPort; }

  void SendTo(uint16_t Port, const TPacket& Datagram) const {
    const sockaddr_in To = Loopback(Port);
    ::sendto(FFd, Datagram.Memory(), Datagram.Size(), 0, reinterpret_cast<const sockaddr*>(&To), sizeof To);
  }

  // The next datagram, or empty after Timeout.
  std::vector<uint8_t> Receive(std::chrono::milliseconds Timeout) const {
    pollfd Poll{FFd, POLLIN, 0};
    // A timeout gives 0 and an error a negative value; both count as no datagram.
    if (::poll(&Poll, 1, static_cast<int>(Timeout.count())) <= 0) return {};
    std::vector<uint8_t> Data(2048);
    const ssize_t Got = ::recv(FFd, Data.data(), Data.size(), 0);
    // A failed recv returns -1, which must not reach resize as a huge unsigned size.
    Data.resize(Got > 0 ? static_cast<size_t>(Got) : 0);
    return Data;
  }

private:
  int FFd = -1;
  bool FBound = false;
  int FError = 0;
  uint16_t FPort = 0;
};

// Whether a server holds the port: binding it again fails.
bool PortInUse(uint16_t Port) {
  // The probe is closed on return, so a successful bind does not keep the port from the server
  // that is tested next.
  const TUdpSocket Probe(Port);
  return !Probe.Bound() && Probe.Error() == EADDRINUSE;
}

// Low byte first: the bytes 0x65 0x00 give 101. There is no range check, so the caller makes sure
// that Offset + 1 is inside the data.
uint16_t U16At(const std::vector<uint8_t>& D, size_t Offset) { return static_cast<uint16_t>(D[Offset] | D[Offset + 1] << 8); }
// Built from two 16-bit halves, the low half first; it needs four bytes from Offset.
uint32_t U32At(const std::vector<uint8_t>& D, size_t Offset) {
  return static_cast<uint32_t>(U16At(D, Offset)) | static_cast<uint32_t>(U16At(D, Offset + 2)) << 16;
}

// Adds the registry and the server settings to the storage fixture. Servers borrow the storage
// through a plain pointer, so the registry is created after the storage and gone before it.
class ServerObjectTest : public ServerCoreStorageTest {
protected:
  void SetUp() override {
    ServerCoreStorageTest::SetUp();
    IniFileName = (Dir / "server.ini").string();
    // Loopback only: the tests' servers are reachable from this machine alone.
    WriteFile(IniFileName, "[Main Config]\nBoundToIp1=127.0.0.1\n");
    StartLog();
    VirtualServerList = std::make_unique<TVirtualServerList>();
  }

  void TearDown() override {
    // Id 0 stops every registered server. This has to come first, while the registry and the
    // storage that the servers use still exist.
    StopVirtualServer(0);
    VirtualServerList.reset();
    ServerCoreStorageTest::TearDown();
  }

  // The temporary stream closes at the end of the statement, so the text is in the file before a
  // server reads it.
  static void WriteFile(const std::string& Name, const std::string& Text) { std::ofstream(Name) << Text; }

  // Only sets the storage pointer; the server has no row and no registry entry until Start is
  // called.
  TServerObjectRef NewServer() {
    auto Server = std::make_shared<TServerObject>();
    Server->Rec.Storage = Storage.get();
    return Server;
  }

  // A new stored server running on a free port.
  TServerObjectRef StartNewServer() {
    TServerObjectRef Server = NewServer();
    const uint16_t Port = FreeUdpPort();
    // Id 0 makes Start create a new row. EXPECT is used because ASSERT cannot leave a function
    // that returns a value.
    EXPECT_TRUE(Server->Start(0, Port)) << LogText();
    return Server;
  }

  size_t RegisteredCount() {
    // Servers may start or stop in other threads, so the list is read under the registry lock.
    const std::lock_guard<std::recursive_mutex> Guard(VirtualServerList->Lock);
    return VirtualServerList->Servers.size();
  }

  void Exec(const std::string& SQL) {
    // Held over both calls, because the statement text belongs to the shared storage and another
    // thread could replace it before it runs.
    TStorageLock Guard(*Storage);
    Storage->SetSQL(SQL);
    Storage->ExecSQL();
  }

  bool LogHas(const std::string& Text) const { return LogText().find(Text) != std::string::npos; }
};

TEST_F(ServerObjectTest, NewServerIsStoredRegisteredFoundAndGoneAfterStop) {
  TServerObjectRef Server = NewServer();
  const uint16_t Port = FreeUdpPort();
  ASSERT_TRUE(Server->Start(0, Port)) << LogText();
  const int32_t ID = Server->Rec.ServerID;
  const std::string IDText = std::to_string(ID);
  ASSERT_GE(ID, 1);
  EXPECT_EQ(Server->Rec.Port, Port);
  // Type 5 goes with the clan flag -1 that the row check below expects; a row with 0 gives type 6,
  // as the next test shows.
  EXPECT_EQ(Server->Rec.ServerType, 5);
  EXPECT_TRUE(Server->Rec.Running);
  EXPECT_TRUE(PortInUse(Port));

  EXPECT_EQ(GetVirtualServer(ID), Server);
  // Blanks or a plus sign in front of the number are accepted, but nothing may follow the digits.
  EXPECT_EQ(GetVirtualServerByIDText(" " + IDText), Server);
  EXPECT_EQ(GetVirtualServerByIDText("+" + IDText), Server);
  // 4294967297 is 2^32 + 1. Cut to 32 bits it would become 1 and could find a real server, so it
  // must be refused as out of range.
  for (const std::string& Text : {IDText + " ", std::string(), std::string("  "), IDText + "x", std::string("x"),
                                  "+-" + IDText, std::string("4294967297"), std::string("-")})
    EXPECT_EQ(GetVirtualServerByIDText(Text), nullptr) << "'" << Text << "'";
  const auto Entries = GetVirtualServerIDs();
  ASSERT_EQ(Entries.size(), 1u);
  EXPECT_EQ(Entries[0].ID, IDText);
  EXPECT_EQ(Entries[0].Server, Server);

  EXPECT_EQ(RowCount("SELECT i_server_id FROM vx2_servers WHERE i_server_id = " + IDText + " AND i_server_udpport = " +
                     std::to_string(Port) + " AND b_server_active = -1 AND b_server_clan_server = -1"),
            1);
  EXPECT_EQ(RowCount("SELECT b_sp_KickPlayerFromServer FROM vx2_server_privileges"), 6);
  EXPECT_TRUE(LogHas("Starting VirtualServer id:" + IDText + " with port:" + std::to_string(Port)));
  EXPECT_TRUE(LogHas("Started VirtualServer id:" + IDText + " with port:" + std::to_string(Port)));

  StopVirtualServer(ID);
  // The test's own reference keeps the object alive after the stop, so its record can still be
  // read.
  EXPECT_FALSE(Server->Rec.Running);
  EXPECT_EQ(GetVirtualServer(ID), nullptr);
  EXPECT_TRUE(GetVirtualServerIDs().empty());
  EXPECT_EQ(RegisteredCount(), 0u);
  EXPECT_FALSE(PortInUse(Port));
  EXPECT_TRUE(LogHas("Stopped VirtualServer id:" + IDText + " with port:" + std::to_string(Port)));

  // The same stored server starts again, from its row.
  TServerObjectRef Again = NewServer();
  // Port 0 with a stored id means that the port comes from the row.
  ASSERT_TRUE(Again->Start(ID, 0)) << LogText();
  EXPECT_EQ(Again->Rec.Port, Port);
  EXPECT_EQ(GetVirtualServer(ID), Again);
}

TEST_F(ServerObjectTest, StoredServerTakesTypeAndDefaultChannelCodecFromItsRow) {
  struct TCase {
    const char* Clan;
    std::vector<const char*> AllowedCodecs;
    uint16_t Type;
    // In each of these rows this is the position, counted from 0 in the codec list below, of the
    // last allowed codec. With speex3950 (6) and speex8000 (8) allowed, the result is 8.
    int32_t DefaultCodec;
  } Cases[] = {
      {"-1", {"speex3950", "speex8000"}, 5, 8},
      {"0", {"celp51", "gsm148", "speex11000"}, 6, 9},
      {"0", {"speex2150", "speex3950", "speex5950", "speex8000", "speex11000"}, 6, 9},
      {"-1", {"speex2150"}, 5, 5},
  };
  for (const TCase& Case : Cases) {
    // The first start only creates the row. The server is stopped before the row is changed, and a
    // second object then reads the changed row.
    TServerObjectRef Created = StartNewServer();
    const int32_t ID = Created->Rec.ServerID;
    StopVirtualServer(ID);
    std::string SQL = "UPDATE vx2_servers SET s_server_name = 'Stored', i_server_maxusers = 70000, "
                      "b_server_clan_server = " + std::string(Case.Clan);
    for (const char* Codec : {"celp51", "celp63", "gsm148", "gsm164", "celp52", "speex2150", "speex3950",
                              "speex5950", "speex8000", "speex11000", "speex15000", "speex18200", "speex24600"}) {
      const bool Allowed = std::find_if(Case.AllowedCodecs.begin(), Case.AllowedCodecs.end(), [&](const char* A) {
                             return std::string(A) == Codec;
                           }) != Case.AllowedCodecs.end();
      // Each codec column is set explicitly, so column defaults cannot add a codec that the case
      // does not list.
      SQL += ", b_server_allow_codec_" + std::string(Codec) + (Allowed ? " = -1" : " = 0");
    }
    Exec(SQL + " WHERE i_server_id = " + std::to_string(ID));

    TServerObjectRef Server = NewServer();
    ASSERT_TRUE(Server->Start(ID, 0)) << LogText();
    EXPECT_EQ(Server->Rec.Name, "Stored");
    // The stored 70000 does not fit into 16 bits; it is limited to 65535 instead of wrapping to
    // 4464.
    EXPECT_EQ(Server->Rec.MaxUsers, 0xFFFF);
    EXPECT_EQ(Server->Rec.ServerType, Case.Type) << Case.Clan;
    ASSERT_NE(Server->Rec.Channels, nullptr);
    EXPECT_EQ(Server->Rec.Channels->DefaultCodec, Case.DefaultCodec) << Case.AllowedCodecs.size();
    StopVirtualServer(ID);
  }
}

TEST_F(ServerObjectTest, RefusedStartsLeaveNothingRegistered) {
  // No row of that id.
  EXPECT_FALSE(NewServer()->Start(4711, 0));
  EXPECT_EQ(RegisteredCount(), 0u);

  // A UDP port in use.
  const TUdpSocket Busy;
  // Kept in a variable, unlike the refused start above, so that the parts of the failed server can
  // be inspected afterwards.
  TServerObjectRef Failed = NewServer();
  EXPECT_FALSE(Failed->Start(0, Busy.Port()));
  EXPECT_EQ(RegisteredCount(), 0u);
  EXPECT_TRUE(LogHas("VirtualServer startup failed with port " + std::to_string(Busy.Port()) + ", Exception: EUDPServer."))
      << LogText();
  // A failed start takes down what it had built, so none of these pointers may be left set.
  EXPECT_EQ(Failed->Rec.PacketBuffer, nullptr);
  EXPECT_EQ(Failed->Rec.UDPServer, nullptr);
  EXPECT_EQ(Failed->Rec.Clients, nullptr);
  EXPECT_EQ(Failed->Rec.Channels, nullptr);
  EXPECT_FALSE(Failed->Rec.Running);
  // Nothing is registered, so this is the last reference, and the destructor runs on a server
  // whose parts are already gone.
  Failed.reset();

  // An id that runs already: the running server is untouched.
  TServerObjectRef Running = StartNewServer();
  const int32_t ID = Running->Rec.ServerID;
  // A second object with the same id must fail at the registration, before it can replace or
  // disturb the first.
  EXPECT_FALSE(NewServer()->Start(ID, 0));
  EXPECT_TRUE(LogHas("unable to register VirtualServer"));
  EXPECT_EQ(GetVirtualServer(ID), Running);
  EXPECT_TRUE(Running->Rec.Running);
  EXPECT_TRUE(PortInUse(static_cast<uint16_t>(Running->Rec.Port)));
  EXPECT_EQ(RegisteredCount(), 1u);
}

TEST_F(ServerObjectTest, StopAllStopsTheLastRegisteredFirst) {
  std::vector<int32_t> IDs;
  // The returned reference is dropped at once; the registry alone keeps the three servers running.
  for (int I = 0; I < 3; ++I) IDs.push_back(StartNewServer()->Rec.ServerID);
  StopVirtualServer(0);
  EXPECT_EQ(RegisteredCount(), 0u);
  const std::string Log = LogText();
  std::vector<size_t> Positions;
  // The space after the id keeps id 1 from matching the line of id 10.
  for (int32_t ID : IDs) Positions.push_back(Log.find("Stopping VirtualServer id:" + std::to_string(ID) + " "));
  // Checked before the comparisons, because npos is the largest size_t and a missing line would
  // look like a very late one.
  for (size_t P : Positions) ASSERT_NE(P, std::string::npos) << Log;
  // A later place in the log means a later stop, so the first server started has the highest
  // position.
  EXPECT_GT(Positions[0], Positions[1]);
  EXPECT_GT(Positions[1], Positions[2]);
}

// A new server starts while another thread keeps to the lock order, registry then storage (a stop
// whose listener still writes a channel row). The start must not hold the storage while it waits for
// the registry, or both threads wait for ever.
TEST_F(ServerObjectTest, ANewServerTakesTheRegistryBeforeTheStorage) {
  TServerObjectRef Server = NewServer();
  const uint16_t Port = FreeUdpPort();
  // Counts the threads that got through both locks; the main thread polls it instead of joining,
  // since a join would hang in a deadlock.
  std::atomic<int> Finished{0};
  std::thread Starter;
  std::thread Stopper;
  {
    // Holds back the start at its first use of the storage. If it waited there without the
    // registry, the second thread would take the registry and queue for the storage. Once this
    // lock is released, the start could get the storage and wait for the registry while the other
    // thread waits the opposite way.
    const TStorageLock Busy(*Storage);  // some other thread's statement
    Starter = std::thread([&] {
      EXPECT_TRUE(Server->Start(0, Port));
      ++Finished;
    });
    std::this_thread::sleep_for(200ms);  // the start now waits for the storage
    Stopper = std::thread([&] {
      const std::lock_guard<std::recursive_mutex> Registry(VirtualServerList->Lock);
      const TStorageLock Row(*Storage);
      ++Finished;
    });
    std::this_thread::sleep_for(200ms);
  }
  // Waits up to 500 times 20 ms, 10 seconds, before the two threads are taken to be deadlocked.
  for (int I = 0; I < 500 && Finished < 2; ++I) std::this_thread::sleep_for(20ms);
  if (Finished < 2) {
    std::fprintf(stderr, "the start and the stop wait for each other's lock\n");
    // Returning instead would destroy joinable threads, which calls std::terminate; _Exit ends the
    // process without running destructors.
    std::_Exit(1);  // the threads cannot be joined
  }
  Starter.join();
  Stopper.join();
}

// The shut-down closes the registry before it frees it and the storage: a start in progress in
// another thread ends first (here it waits for the storage), and a later one is refused.
TEST_F(ServerObjectTest, ClosingTheRegistryWaitsForStartsInProgressAndRefusesLaterOnes) {
  // Started and stopped once so that a row exists and the start under test can use a stored id.
  const int32_t ID = StartNewServer()->Rec.ServerID;
  StopVirtualServer(ID);
  TServerObjectRef Server = NewServer();
  std::atomic<bool> Started{false};
  std::atomic<bool> Closed{false};
  std::thread Starter;
  std::thread Closer;
  {
    const TStorageLock Busy(*Storage);
    Starter = std::thread([&] { Started = Server->Start(ID, 0); });
    // The registry lock is not taken here: this thread holds the storage.
    for (int I = 0; I < 250 && VirtualServerList->StartsInProgress == 0; ++I) std::this_thread::sleep_for(20ms);
    std::this_thread::sleep_for(50ms);  // on to the storage, where it waits
    Closer = std::thread([&] {
      CloseVirtualServerList();
      Closed = true;
    });
    std::this_thread::sleep_for(200ms);
    // The start cannot finish while this thread holds the storage, so the closing thread must
    // still be waiting. Leaving the block releases the storage and lets both go on.
    EXPECT_FALSE(Closed) << "the registry was closed while a server was still starting";
  }
  Closer.join();
  Starter.join();
  EXPECT_TRUE(Started);
  // Closing the registry does not stop servers: the one whose start was in progress is registered
  // as usual.
  EXPECT_EQ(GetVirtualServer(Server->Rec.ServerID), Server);
  EXPECT_FALSE(NewServer()->Start(0, FreeUdpPort()));
  // Still the one server from before; the refused start added nothing.
  EXPECT_EQ(RegisteredCount(), 1u);
}

TEST_F(ServerObjectTest, ReferencesKeepAStoppedServerAndItsPartsValid) {
  const int32_t ID = StartNewServer()->Rec.ServerID;
  TServerObjectRef Held = GetVirtualServer(ID);
  std::vector<TVirtualServerEntry> Listed = GetVirtualServerIDs();
  ASSERT_NE(Held, nullptr);
  // Watches the object without keeping it alive, so the test can see when the last real reference
  // goes.
  const std::weak_ptr<TServerObject> Watch = Held;

  StopVirtualServer(ID);
  ASSERT_FALSE(Watch.expired());
  {
    // A requester reads Running under the mailbox lock and posts nothing.
    const std::lock_guard<std::recursive_mutex> Mailbox(Held->Rec.MailboxLock);
    EXPECT_FALSE(Held->Rec.Running);
    Held->Rec.Event.ResetEvent();
  }
  // What query and web threads reach through the record is still there.
  ASSERT_NE(Held->Rec.Clients, nullptr);
  ASSERT_NE(Held->Rec.Channels, nullptr);
  ASSERT_NE(Held->Rec.PacketBuffer, nullptr);
  // Clients are locked before channels and released in reverse, the same order as in the other
  // helpers here.
  Held->Rec.Clients->Lock();
  Held->Rec.Channels->Lock();
  EXPECT_EQ(Held->Rec.Clients->Clients.Count(), 0);
  // The channels themselves outlive the stop, but no client may be left in them.
  for (int I = 0; I < Held->Rec.Channels->Channels.Count(); ++I)
    EXPECT_EQ(Held->Rec.Channels->Channels.Items(I)->Members.Count(), 0);
  Held->Rec.Channels->Unlock();
  Held->Rec.Clients->Unlock();
  EXPECT_EQ(Held->Rec.PacketBuffer->ConnectionCount(), 0);
  Held->Rec.PacketBuffer->SendPacket(NewCommandPacket(130, 1, 1, 8), false);
  Held->Rec.PacketBuffer->SignalExternalCommand();
  Held->LoadBans();
  EXPECT_EQ(Held->GetBanCount(), 0);

  Held.reset();
  EXPECT_FALSE(Watch.expired());  // the list still holds it
  Listed.clear();
  // No owner remains after the list is cleared. If the object were still alive, the registry or
  // one of its threads would have kept a reference.
  EXPECT_TRUE(Watch.expired());
}

TEST_F(ServerObjectTest, BansAreCountedAfterLoad) {
  TServerObjectRef Server = StartNewServer();
  EXPECT_EQ(Server->GetBanCount(), 0);
  const std::string ID = std::to_string(Server->Rec.ServerID);
  for (const char* IP : {"192.0.2.1", "192.0.2.*"})
    Exec("INSERT INTO vx2_bans (i_ban_server_id, s_ban_ip, s_ban_by, dt_ban_created, i_ban_minutes) VALUES (" + ID +
         ", '" + IP + "', 'test', '', 0)");
  // The rows went straight into the table; the count comes from the list in memory, which changes
  // only with LoadBans.
  EXPECT_EQ(Server->GetBanCount(), 0);
  Server->LoadBans();
  EXPECT_EQ(Server->GetBanCount(), 2);

  // A statement directory without read_bans.sql must not unban everybody.
  const std::string Kept = SQLDir;
  SQLDir = "/nonexistent/";
  Server->LoadBans();
  // SQLDir is global and is put back before anything else needs a statement file.
  SQLDir = Kept;
  EXPECT_EQ(Server->GetBanCount(), 2);
}

// Datagrams keep arriving while the server stops: the receive thread must be gone before the packet
// buffer it hands them to (AddressSanitizer reports the use after free otherwise).
TEST_F(ServerObjectTest, StopWhileDatagramsArrive) {
  for (int Round = 0; Round < 2; ++Round) {
    TServerObjectRef Server = StartNewServer();
    const auto Port = static_cast<uint16_t>(Server->Rec.Port);
    std::atomic<bool> Done{false};
    std::thread Flood([&] {
      const TUdpSocket Peer;
      // Two kinds of traffic: a login packet with its CRC set, and a command packet with ids that
      // no client here has.
      std::unique_ptr<TPacket> Login = NewControlPacket(CMD_cs_LoginStep1, 0, 0, 160);
      SetPacketCRC(*Login);
      std::unique_ptr<TPacket> Junk = NewCommandPacket(5, 77, 3, 16);
      while (!Done) {
        Peer.SendTo(Port, *Login);
        Peer.SendTo(Port, *Junk);
      }
    });
    std::this_thread::sleep_for(20ms);
    // Dropped before the stop, so the registry has the last reference and the server is destroyed
    // while datagrams still arrive.
    Server.reset();
    StopVirtualServer(0);
    // Set only after the stop returns, so the datagrams cover the whole shutdown.
    Done = true;
    Flood.join();
  }
}

class KickAllClientsTest : public ServerObjectTest {
protected:
  // Three clients in channels, each with a connection whose peer is Peer.
  void Populate(TServerObject& Server, const TUdpSocket& Peer) {
    TChannels& Channels = *Server.Rec.Channels;
    TClients& Clients = *Server.Rec.Clients;
    Clients.Lock();
    Channels.Lock();
    TChannelRecord* Lobby = NewChannel();
    Lobby->Name = "Lobby";
    Lobby->ParentId = -1;
    Lobby->Flags = chUnregistered | chHierarchical;
    // Lobby has to be added before Sub is filled in, because Sub takes Lobby's Id as its parent.
    ASSERT_GT(Channels.AddChannel(Lobby), 0);
    TChannelRecord* Sub = NewChannel();
    Sub->Name = "Sub";
    Sub->ParentId = Lobby->Id;
    Sub->Flags = chUnregistered;
    ASSERT_GT(Channels.AddChannel(Sub), 0);
    // Two clients go to the parent channel and one to the child, so both levels have members to
    // remove.
    for (TChannelRecord* Channel : {Lobby, Lobby, Sub}) {
      TClientRecord* Client = NewClient();
      Client->PlayerId = Clients.GetNewPlayerID();
      // Derived from the player id, so a notice shows by itself whether its two ids belong
      // together.
      Client->SessionKey = 1000 + Client->PlayerId;
      Client->ChannelId = Channel->Id;
      Client->ChannelFlags = cfOperator;
      ASSERT_TRUE(Clients.AddClient(Client));
      Channels.ClientJoinedChannel(Channel, Client);
      Channels.SetChannelAttribs(Channel, Client);
      // All three connections use the port of the one Peer socket, which therefore receives every
      // notice.
      Server.Rec.PacketBuffer->AddConnection(static_cast<uint32_t>(Client->PlayerId),
                                             static_cast<uint32_t>(Client->SessionKey), "127.0.0.1", Peer.Port(), 1,
                                             "127.0.0.1");
    }
    Channels.Unlock();
    Clients.Unlock();
  }

  static void ExpectNoMemberLeft(TServerObject& Server) {
    TChannels& Channels = *Server.Rec.Channels;
    Server.Rec.Clients->Lock();
    Channels.Lock();
    EXPECT_EQ(Server.Rec.Clients->Clients.Count(), 0);
    for (int I = 0; I < Channels.Channels.Count(); ++I) {
      EXPECT_EQ(Channels.Channels.Items(I)->Members.Count(), 0) << Channels.Channels.Items(I)->Name.str();
      // Members and Attribs are separate lists, so each is checked for entries left by a client.
      EXPECT_EQ(Channels.Channels.Items(I)->Attribs.Count(), 0) << Channels.Channels.Items(I)->Name.str();
    }
    Channels.Unlock();
    Server.Rec.Clients->Unlock();
  }
};

TEST_F(KickAllClientsTest, EveryClientIsToldAndLeavesItsChannels) {
  TServerObjectRef Server = StartNewServer();
  const TUdpSocket Peer;
  Populate(*Server, Peer);

  // Called without stopping the server, so its own effect is seen apart from the rest of the
  // shutdown.
  Server->KickAllClients();
  ExpectNoMemberLeft(*Server);

  std::vector<uint32_t> Told;
  for (int I = 0; I < 3; ++I) {
    const std::vector<uint8_t> Notice = Peer.Receive(5s);
    // Ends the test on a short or missing notice, because the reads below do not check their
    // offsets.
    ASSERT_EQ(Notice.size(), 64u) << "notice " << I;
    EXPECT_EQ(U16At(Notice, 0), pkCommand);
    EXPECT_EQ(U16At(Notice, 2), 101);
    // The session key is at offset 4 and the player id at offset 8; Populate made them differ by
    // 1000, so player 2 must carry 1002.
    EXPECT_EQ(U32At(Notice, 4), 1000 + U32At(Notice, 8));  // each to its own connection
    EXPECT_EQ(U32At(Notice, 24), U32At(Notice, 8));        // the player who leaves: itself
    EXPECT_EQ(U16At(Notice, 28), 4);                       // reason: the server stops
    EXPECT_EQ(U32At(Notice, 30), 0u);
    EXPECT_EQ(Notice[34], 0);
    Told.push_back(U32At(Notice, 8));
  }
  // The notices may come in any order, so the ids are sorted before they are compared.
  std::sort(Told.begin(), Told.end());
  EXPECT_EQ(Told, (std::vector<uint32_t>{1, 2, 3}));
}

TEST_F(KickAllClientsTest, StopWithClientsInChannelsFreesThemOnce) {
  TServerObjectRef Server = StartNewServer();
  const TUdpSocket Peer;
  Populate(*Server, Peer);
  const int32_t ID = Server->Rec.ServerID;
  StopVirtualServer(ID);
  // The server is still referenced here, so its lists can be checked after the stop has removed
  // the clients.
  ExpectNoMemberLeft(*Server);
  EXPECT_TRUE(LogHas("Stopped VirtualServer id:" + std::to_string(ID)));
}

}  // namespace
