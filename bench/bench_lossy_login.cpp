// Time to enter a virtual server on a lossy network: twenty clients log in at once (repeating the
// login request after 200 ms without a reply) and enter, with 0 %, 5 % and 20 % of the datagrams
// lost each way; the median and the worst time from the first login request to the end of login.
//
//   bench_lossy_login [clients, default 20]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "clientsession_u.h"
#include "local_voice_server.h"

namespace {

using TClock = std::chrono::steady_clock;

constexpr int LoginRetryMs = 200;
constexpr int Wait = 30000;

// Milliseconds each client took to get in; -1 for one that did not.
std::vector<double> EntryTimes(int Clients, double Loss) {
  TLocalVoiceServer Server({.StatementDir = std::string(VX_RUNTIME_DIR) + "/sqlite_sql/", .ExtraChannels = 30});
  std::vector<double> Ms(static_cast<size_t>(Clients), -1);
  std::vector<std::unique_ptr<TClientSession>> Sessions(static_cast<size_t>(Clients));
  std::atomic<int> Done{0};
  std::vector<std::thread> Threads;
  for (int I = 0; I < Clients; ++I)
    Threads.emplace_back([&, I] {
      TClientOptions Options;
      Options.ServerPort = Server.Port();
      Options.KeepLog = false;
      Options.Faults.LossOut = Loss;
      Options.Faults.LossIn = Loss;
      Options.Faults.Seed = static_cast<uint32_t>(2000 + I);
      auto& S = Sessions[static_cast<size_t>(I)];
      S = std::make_unique<TClientSession>(Options);
      TLoginRequest Request;
      Request.Nickname = "player" + std::to_string(I);
      const auto Start = TClock::now();
      if (S->Login(Request, Wait, LoginRetryMs).LoginResult == 1 && S->EnterServer("", "", "", 0, Wait))
        Ms[static_cast<size_t>(I)] = std::chrono::duration<double, std::milli>(TClock::now() - Start).count();
      ++Done;
      while (Done.load() < Clients) S->Client().Pump(20);  // answers while the others get in
    });
  for (std::thread& T : Threads) T.join();
  return Ms;
}

}  // namespace

int main(int argc, char** argv) {
  const int Clients = argc > 1 ? std::atoi(argv[1]) : 20;
  std::printf("loss each way  clients in  median ms  worst ms\n");
  for (const double Loss : {0.0, 0.05, 0.20}) {
    std::vector<double> Ms = EntryTimes(Clients, Loss);
    const auto In = std::count_if(Ms.begin(), Ms.end(), [](double M) { return M >= 0; });
    std::sort(Ms.begin(), Ms.end());
    const double Median = (Ms[Ms.size() / 2] + Ms[(Ms.size() - 1) / 2]) / 2;
    std::printf("%12.0f %%  %7ld/%d  %9.0f  %8.0f\n", Loss * 100, static_cast<long>(In), Clients, Median, Ms.back());
  }
  return 0;
}
