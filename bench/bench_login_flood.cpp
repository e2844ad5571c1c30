// Voice delay while account logins flood a virtual server: a speaker talks to three listeners
// (100 voice datagrams a second) for a while without other traffic, then while 200 logins a second
// naming a real account with a wrong password arrive, each from an address of its own
// (127.x.y.z); the delay percentiles of both runs side by side.
//
//   bench_login_flood [seconds per run, default 10] [logins per second, default 200]
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "clientsession_u.h"
#include "local_voice_server.h"
#include "testpackets_u.h"

namespace {

using TClock = std::chrono::steady_clock;

constexpr int Listeners = 3;
constexpr auto VoiceInterval = std::chrono::milliseconds(10);

struct TFigures {
  size_t Samples = 0;
  size_t Lost = 0;
  double P50 = 0, P99 = 0, Worst = 0;  // milliseconds
};

// Builds the single request that every flooding address sends. A text is a length byte followed by
// its characters: "Linux" at 20 puts 5 in byte 20 and the letters in bytes 21 to 25. Text() checks
// no bounds, so a longer text must still end before the next offset in use.
TBytes FloodRequest() {
  auto Packet = NewControlPacket(3, 0, 0, 160);
  auto Text = [&](size_t At, const std::string& T) {
    Packet->SetU8(At, static_cast<uint8_t>(T.size()));
    for (size_t I = 0; I < T.size(); ++I) Packet->SetU8(At + 1 + I, static_cast<uint8_t>(T[I]));
  };
  Text(20, "Linux");
  Text(50, "flood");
  const uint16_t Version[4] = {2, 0, 32, 60};
  for (int I = 0; I < 4; ++I) Packet->SetU16(80 + 2 * I, Version[I]);
  Packet->SetU8(89, 2);  // an account login
  Text(90, "owner");
  Text(120, "not the password");
  Text(150, "guesser");
  ControlHeader(*Packet).SetCounter(1);
  // The checksum goes in last, since a later write to the packet would leave it stale.
  SetPacketCRC(*Packet);
  return PacketBytes(*Packet);
}

struct TFloodCount {
  std::atomic<uint64_t> Sent{0};
  std::atomic<uint64_t> Refused{0};  // answered with -21 within a second: the password was checked
};

// Sends PerSecond login requests a second, each from the next address of 127.1.0.1 onwards, until
// Stop; each address listens for its answer for a second.
void Flood(uint16_t Port, int PerSecond, const std::atomic<bool>& Stop, TFloodCount& Count) {
  const TBytes Request = FloodRequest();
  // PerSecond must be positive; 200 gives a step of 5000 microseconds.
  const auto Interval = std::chrono::microseconds(1000000 / PerSecond);
  struct TAsker {
    std::unique_ptr<TClientSocket> Socket;
    TClock::time_point Sent;
  };
  std::deque<TAsker> Asking;
  // Empties a socket without waiting. The size test covers the four bytes read at 88 to 91, so
  // shorter replies are passed over uncounted.
  auto Collect = [&](TAsker& A) {
    while (auto Reply = A.Socket->Receive(0))
      if (Reply->Bytes.size() >= 92 && PacketFromBytes(Reply->Bytes)->I32(88) == -21) ++Count.Refused;
  };
  auto Next = TClock::now();
  for (uint32_t N = 0; !Stop.load(); ++N) {
    const uint32_t Host = 0x7F010001u + N % 0xFE0000u;  // 127.1.0.1 ...
    const std::string From = std::to_string(Host >> 24) + "." + std::to_string(Host >> 16 & 255) + "." +
                             std::to_string(Host >> 8 & 255) + "." + std::to_string(Host & 255);
    Asking.push_back({std::make_unique<TClientSocket>("127.0.0.1", Port, From), TClock::now()});
    Asking.back().Socket->Send(Request);
    ++Count.Sent;
    // Askers are queued in sending order, so testing the front is enough. Their replies wait in
    // the sockets until then; at 200 a second about 200 sockets are open at once.
    while (!Asking.empty() && TClock::now() - Asking.front().Sent > std::chrono::seconds(1)) {
      Collect(Asking.front());
      Asking.pop_front();
    }
    // The next time is counted from the schedule, not from now, so a slow round is caught up and
    // the average rate holds.
    Next += Interval;
    std::this_thread::sleep_until(Next);
  }
  for (TAsker& A : Asking) Collect(A);
}

// Each hearer gets a thread that gathers delays while the calling thread speaks. All threads are
// joined before returning, so the same sessions can serve the next run.
TFigures Measure(TClientSession& Speaker, std::vector<std::unique_ptr<TClientSession>>& Hearers, int Seconds) {
  std::mutex Lock;
  std::vector<double> Delays;
  std::atomic<bool> Stop{false};
  std::vector<std::thread> Threads;
  for (auto& H : Hearers)
    Threads.emplace_back([&, Hearer = H.get()] {
      // The limited wait lets a hearer that receives nothing still notice Stop.
      while (!Stop.load())
        if (auto Voice = Hearer->WaitForVoice(50)) {
          const double Ms = (Voice->ReceivedMicroseconds - Voice->Probe.SentMicroseconds) / 1000.0;
          const std::lock_guard<std::mutex> Guard(Lock);
          Delays.push_back(Ms);
        }
    });
  const auto End = TClock::now() + std::chrono::seconds(Seconds);
  size_t Sent = 0;
  for (auto Next = TClock::now(); Next < End; Next += VoiceInterval) {
    std::this_thread::sleep_until(Next);
    Speaker.SendVoice(0, 100);
    // No other thread serves the speaker's session, so its incoming traffic is handled here
    // between datagrams.
    Speaker.Client().Pump(0);
    ++Sent;
  }
  // Datagrams still on their way get 200 ms to arrive before the hearers stop; otherwise they
  // would count as lost.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  Stop = true;
  for (std::thread& T : Threads) T.join();
  TFigures F;
  // With the threads joined, Delays needs no lock any more.
  std::sort(Delays.begin(), Delays.end());
  F.Samples = Delays.size();
  // Ten seconds give about 1000 datagrams and 3000 expected arrivals, so 2990 samples mean 10
  // lost. The minimum keeps the unsigned subtraction from wrapping if more arrive than expected.
  F.Lost = Sent * Hearers.size() - std::min(Sent * Hearers.size(), Delays.size());
  if (!Delays.empty()) {
    F.P50 = Delays[Delays.size() / 2];
    // With 3000 sorted samples this is index 2970, and the median above is index 1500.
    F.P99 = Delays[std::min(Delays.size() - 1, Delays.size() * 99 / 100)];
    F.Worst = Delays.back();
  }
  return F;
}

}  // namespace

// Both runs use the same server and sessions, first quiet and then flooded, so that the flood is
// the difference between them.
int main(int argc, char** argv) {
  const int Seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  const int PerSecond = argc > 2 ? std::atoi(argv[2]) : 200;
  // The account name must match the one in FloodRequest and the password must differ, or the flood
  // would not be wrong-password logins to a real account.
  TLocalVoiceServer Server({.StatementDir = std::string(VX_RUNTIME_DIR) + "/sqlite_sql/",
                            .Accounts = {{"owner", "the password"}}});
  TClientOptions Options;
  Options.ServerPort = Server.Port();
  Options.KeepLog = false;
  Options.KeepAliveMs = 1000;
  auto Join = [&](const std::string& Nick) {
    auto S = std::make_unique<TClientSession>(Options);
    TLoginRequest R;
    R.Nickname = Nick;
    if (!S->Join(R)) {
      std::fprintf(stderr, "join failed: %s\n", Nick.c_str());
      std::exit(1);
    }
    return S;
  };
  auto Speaker = Join("speaker");
  std::vector<std::unique_ptr<TClientSession>> Hearers;
  for (int I = 0; I < Listeners; ++I) Hearers.push_back(Join("listener" + std::to_string(I)));

  const TFigures Quiet = Measure(*Speaker, Hearers, Seconds);
  std::atomic<bool> StopFlood{false};
  TFloodCount Logins;
  // std::thread copies its arguments, so the flag and the counters go by reference wrapper; both
  // must outlive the join below.
  std::thread Flooder(Flood, Server.Port(), PerSecond, std::cref(StopFlood), std::ref(Logins));
  const TFigures Flooded = Measure(*Speaker, Hearers, Seconds);
  StopFlood = true;
  Flooder.join();

  std::printf("voice delay of %d listeners, %d s per run\n", Listeners, Seconds);
  std::printf("run                         samples  lost  p50 ms  p99 ms  worst ms\n");
  auto Row = [](const char* Name, const TFigures& F) {
    std::printf("%-26s %8zu %5zu %7.3f %7.3f %9.3f\n", Name, F.Samples, F.Lost, F.P50, F.P99, F.Worst);
  };
  Row("no logins", Quiet);
  char Name[64];
  // Shows the rate reached, not the one asked for. The flood also covers the 200 ms tail of the
  // run, so 2040 logins over 10 s print as 204.
  std::snprintf(Name, sizeof Name, "%.0f account logins/s", static_cast<double>(Logins.Sent.load()) / Seconds);
  Row(Name, Flooded);
  std::printf("account logins sent %llu, checked and refused (-21) %llu, the rest dropped unanswered\n",
              static_cast<unsigned long long>(Logins.Sent.load()), static_cast<unsigned long long>(Logins.Refused.load()));
  std::printf("p99 difference: %.3f ms\n", Flooded.P99 - Quiet.P99);
  return 0;
}
