// Voice through a whole virtual server (UDP receive thread, packet buffer, the listener's relay
// under the client and channel locks, the send queues and the sender thread): one speaker, a
// channel of listeners, datagrams delivered per second for several channel sizes, measured side
// by side in one run.
//
//   bench_listener_relay [datagrams per speaker round, default 20000] [in flight, default 32]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "clientsession_u.h"
#include "server_storage_sqlite_u.h"
#include "serverobject_u.h"
#include "serverpaths_u.h"
#include "storage_functions.h"
#include "storage_schema.h"

namespace {

namespace fs = std::filesystem;
using TClock = std::chrono::steady_clock;

constexpr size_t VoiceBytes = 100;

uint16_t FreeUdpPort() {
  const int S = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in A{};
  A.sin_family = AF_INET;
  A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t L = sizeof A;
  if (S < 0 || ::bind(S, reinterpret_cast<sockaddr*>(&A), sizeof A) != 0 ||
      ::getsockname(S, reinterpret_cast<sockaddr*>(&A), &L) != 0)
    throw std::runtime_error("no free port");
  ::close(S);
  return ntohs(A.sin_port);
}

struct TFigures {
  size_t Listeners = 0;
  uint64_t Delivered = 0;
  double Seconds = 0;
  double PerSecond() const { return Seconds > 0 ? Delivered / Seconds : 0; }
};

// Sends Count voice datagrams from Speaker, at most InFlight ahead of the slowest listener.
TFigures Measure(TClientSession& Speaker, std::vector<std::unique_ptr<TClientSession>>& Listeners, uint64_t Count,
                 uint64_t InFlight) {
  TFigures F;
  F.Listeners = Listeners.size();
  std::vector<uint64_t> Received(Listeners.size(), 0);
  uint64_t Sent = 0;
  const auto Start = TClock::now();
  auto Slowest = [&] { return *std::min_element(Received.begin(), Received.end()); };
  while (Slowest() < Count) {
    while (Sent < Count && Sent - Slowest() < InFlight) {
      Speaker.SendVoice(0, VoiceBytes);
      ++Sent;
    }
    bool Any = false;
    for (size_t I = 0; I < Listeners.size(); ++I) {
      TProtocolClient& Client = Listeners[I]->Client();
      for (uint64_t N = 0; N < InFlight; ++N) Client.Pump(0);  // one datagram each, if any
      while (Client.WaitForVoice(0)) {
        ++Received[I];
        Any = true;
      }
    }
    if (!Any) {
      // Nothing arrived: the slowest listener waits a little; a datagram lost for good frees its place.
      const size_t Lowest = static_cast<size_t>(std::min_element(Received.begin(), Received.end()) - Received.begin());
      Listeners[Lowest]->Client().WaitForVoice(200);
      ++Received[Lowest];
    }
  }
  F.Seconds = std::chrono::duration<double>(TClock::now() - Start).count();
  for (const uint64_t R : Received) F.Delivered += R;
  return F;
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t Count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 20000;
  const uint64_t InFlight = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 32;

  const fs::path Dir = fs::temp_directory_path() / ("vxbench-" + std::to_string(::getpid()));
  fs::create_directories(Dir);
  SQLDir = std::string(VX_RUNTIME_DIR) + "/sqlite_sql/";
  IniFileName = (Dir / "server.ini").string();
  std::ofstream(IniFileName) << "[Main Config]\nBoundToIp=127.0.0.1\n[Spam]\nmax_commands=100000\n";
  {
    TSQLiteStorage Storage((Dir / "server.dbs").string());
    CreateTables(Storage, SQLDir);
    VirtualServerList = std::make_unique<TVirtualServerList>();
    const uint16_t Port = FreeUdpPort();
    TServerRecord Row;  // a stored clan server with room for every listener
    Row.ServerID = NewServer(Storage, Port, SQLDir);
    Row.Port = Port;
    Row.MaxUsers = 64;
    Row.ServerType = stClanServer;
    Row.Codecs.fill(true);
    SaveServerToDB(&Storage, Row);
    auto Server = std::make_shared<TServerObject>();
    Server->Rec.Storage = &Storage;
    if (!Server->Start(Row.ServerID, 0)) {
      std::fprintf(stderr, "the virtual server did not start\n");
      return 1;
    }
    TClientOptions Options;
    Options.ServerPort = Port;
    Options.KeepLog = false;
    Options.KeepAliveMs = 1000;

    auto Join = [&](const std::string& Nick) {
      auto S = std::make_unique<TClientSession>(Options);
      TLoginRequest R;
      R.Nickname = Nick;
      if (!S->Join(R)) throw std::runtime_error("join failed: " + Nick);
      return S;
    };
    auto Speaker = Join("speaker");
    std::vector<std::unique_ptr<TClientSession>> Listeners;
    std::printf("listeners  delivered/s  per-listener/s  relative to 1 listener (delivered/s)\n");
    double Base = 0;
    for (const size_t Size : {1, 8, 32}) {
      while (Listeners.size() < Size) Listeners.push_back(Join("listener" + std::to_string(Listeners.size())));
      for (auto& L : Listeners) L->Client().Pump(20);
      const TFigures F = Measure(*Speaker, Listeners, Count / Size + 1, InFlight);
      if (Base == 0) Base = F.PerSecond();
      std::printf("%9zu  %11.0f  %14.0f  %.2f\n", F.Listeners, F.PerSecond(), F.PerSecond() / F.Listeners,
                  F.PerSecond() / Base);
    }
    Listeners.clear();
    Speaker.reset();
    StopVirtualServer(0);
    VirtualServerList.reset();
  }
  std::error_code Ignored;
  fs::remove_all(Dir, Ignored);
  return 0;
}
