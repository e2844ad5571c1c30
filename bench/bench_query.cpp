// Commands answered per second by the TCP query interface (ver, sl, and pl on a server with 100
// players) over 1, 8 and 64 connections, each connection sending its next command once the reply
// to the last one is in; side by side in the same run with a bare line-echo TCP server, which
// answers every line with the line itself.
//
//   bench_query [seconds per measurement, default 1.5]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "benchserver_u.h"
#include "clientsession_u.h"
#include "tcpquery_u.h"
#include "tcpserver_u.h"

namespace {

namespace fs = std::filesystem;
using TClock = std::chrono::steady_clock;

constexpr int Players = 100;

// One blocking client connection that sends a line and reads until the reply's last line.
class TLineClient {
public:
  // From the loopback address LocalIP: the query serves each address only a few connections
  // without a login.
  TLineClient(uint16_t Port, const std::string& LocalIP) {
    FFd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in L{};
    L.sin_family = AF_INET;
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_port = htons(Port);
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (FFd < 0 || ::inet_pton(AF_INET, LocalIP.c_str(), &L.sin_addr) != 1 ||
        ::bind(FFd, reinterpret_cast<sockaddr*>(&L), sizeof L) != 0 ||
        ::connect(FFd, reinterpret_cast<sockaddr*>(&A), sizeof A) != 0)
      throw std::runtime_error("connect failed");
  }
  ~TLineClient() { ::close(FFd); }
  TLineClient(const TLineClient&) = delete;
  TLineClient& operator=(const TLineClient&) = delete;

  bool Send(const std::string& Line) {
    const std::string Text = Line + "\r\n";
    return ::send(FFd, Text.data(), Text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(Text.size());
  }
  // Reads lines until one equals Last.
  bool ReadUntil(const std::string& Last) {
    for (;;) {
      size_t End;
      while ((End = FBuffer.find("\r\n", FPos)) != std::string::npos) {
        const bool Done = FBuffer.compare(FPos, End - FPos, Last) == 0;
        FPos = End + 2;
        if (Done) {
          FBuffer.erase(0, FPos);
          FPos = 0;
          return true;
        }
      }
      char Chunk[65536];
      const ssize_t N = ::recv(FFd, Chunk, sizeof Chunk, 0);
      if (N <= 0) return false;
      FBuffer.append(Chunk, static_cast<size_t>(N));
    }
  }

private:
  int FFd = -1;
  std::string FBuffer;
  size_t FPos = 0;
};

// The bare reference: a line-echo server on the same socket layer, a thread per connection.
class TEchoServer {
public:
  TEchoServer() {
    FServer.AddBinding("127.0.0.1", 0);
    FServer.SetOnConnection([](TTCPConnection& Connection) {
      std::string Buffer;
      char Chunk[4096];
      for (;;) {
        const size_t N = Connection.Read(Chunk, sizeof Chunk);
        if (N == 0) return;
        Buffer.append(Chunk, N);
        size_t End;
        while ((End = Buffer.find('\n')) != std::string::npos) {
          if (!Connection.Write(Buffer.substr(0, End + 1))) return;
          Buffer.erase(0, End + 1);
        }
      }
    });
    FServer.Activate();
  }
  uint16_t Port() const { return FServer.BoundPort(); }

private:
  TTCPServer FServer;
};

// Commands answered per second over Connections connections for Seconds.
double Measure(uint16_t Port, int Connections, const std::string& Command, const std::string& Last, double Seconds,
               bool Greeting) {
  std::vector<std::unique_ptr<TLineClient>> Clients;
  for (int I = 0; I < Connections; ++I) {
    Clients.push_back(std::make_unique<TLineClient>(Port, "127.0.20." + std::to_string(I / 8 + 1)));
    if (Greeting && !Clients.back()->ReadUntil("[VX]")) throw std::runtime_error("no greeting");
  }
  std::atomic<bool> Go{false}, Stop{false};
  std::atomic<uint64_t> Answered{0};
  std::vector<std::thread> Threads;
  for (auto& Client : Clients)
    Threads.emplace_back([&, C = Client.get()] {
      while (!Go.load()) std::this_thread::yield();
      uint64_t Count = 0;
      while (!Stop.load() && C->Send(Command) && C->ReadUntil(Last)) ++Count;
      Answered += Count;
    });
  const auto Start = TClock::now();
  Go = true;
  std::this_thread::sleep_for(std::chrono::duration<double>(Seconds));
  Stop = true;
  for (auto& T : Threads) T.join();
  const double Elapsed = std::chrono::duration<double>(TClock::now() - Start).count();
  return Answered.load() / Elapsed;
}

}  // namespace

int main(int argc, char** argv) {
  const double Seconds = argc > 1 ? std::strtod(argv[1], nullptr) : 1.5;

  const fs::path Dir = fs::temp_directory_path() / ("vxbench-query-" + std::to_string(::getpid()));
  fs::create_directories(Dir);
  {
    TBenchServer Server(Dir, 128);
    if (!Server.Started()) {
      std::fprintf(stderr, "the virtual server did not start\n");
      return 1;
    }
    TSQLiteStorage& Storage = Server.Storage();
    const uint16_t Port = Server.Port();
    TClientOptions Options;
    Options.ServerPort = Port;
    Options.KeepLog = false;
    Options.KeepAliveMs = 1000;
    std::vector<std::unique_ptr<TClientSession>> Sessions;
    for (int I = 0; I < Players; ++I) {
      auto S = std::make_unique<TClientSession>(Options);
      TLoginRequest R;
      R.Nickname = "player" + std::to_string(I);
      if (!S->Join(R)) throw std::runtime_error("join failed");
      Sessions.push_back(std::move(S));
    }
    // The players stay connected while the query is measured: one thread answers for them all.
    std::atomic<bool> PumpStop{false};
    std::thread Pumper([&] {
      while (!PumpStop.load()) {
        for (auto& S : Sessions) S->Client().Pump(0);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });

    TTCPQuery Query(&Storage, 0);
    TEchoServer Echo;
    if (!Query.Active()) {
      std::fprintf(stderr, "the query interface did not start\n");
      return 1;
    }
    const std::string PortText = std::to_string(Port);
    struct TCommand {
      const char* Name;
      std::string Line;
    };
    const TCommand Commands[] = {{"ver", "ver"}, {"sl", "sl"}, {"pl (100 players)", "pl " + PortText}};
    std::printf("%-18s %11s %14s %14s %8s\n", "command", "connections", "query cmd/s", "echo lines/s", "ratio");
    for (const TCommand& Command : Commands)
      for (const int Connections : {1, 8, 64}) {
        const double QueryRate = Measure(Query.BoundPort(), Connections, Command.Line, "OK", Seconds, true);
        const double EchoRate = Measure(Echo.Port(), Connections, Command.Line, Command.Line, Seconds, false);
        std::printf("%-18s %11d %14.0f %14.0f %8.2f\n", Command.Name, Connections, QueryRate, EchoRate,
                    EchoRate > 0 ? QueryRate / EchoRate : 0);
      }
    PumpStop = true;
    Pumper.join();
    Sessions.clear();
  }
  std::error_code Ignored;
  fs::remove_all(Dir, Ignored);
  return 0;
}
