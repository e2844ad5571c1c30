// Voice at scale: N real clients logged in one after another through the protocol client (they
// acknowledge and ping like real clients) in one channel of a whole virtual server running in a
// process of its own (a fresh one for each N), beside a bare sendmmsg fan-out relay in another
// process, measured in the same run by the same load driver. For each N, speakers (50 voice
// datagrams a second each; once all N speak, faster) rise until datagrams are lost; it prints the
// highest lossless datagrams-out rate of both (the rate the speakers really sent, measured, not the
// one planned) and their ratio, the p50 and p99 delay of both at half
// the bare relay's rate (the median of three turns each, taken in alternation), the server's
// resident memory per client idle and talking, and the time N clients took to log in.
//
//   bench_voice_load [N list, default 10,100,500,1000] [seconds per step, default 1.5]
// The table goes to standard output, every step of the climb to standard error.
#include <sys/epoll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "barefanout_u.h"
#include "benchserver_u.h"
#include "clientsession_u.h"

namespace {

namespace fs = std::filesystem;

constexpr size_t VoiceBytes = 100;
constexpr int64_t SpeakerRate = 50;  // voice datagrams a second
constexpr int Workers = 6;
// Lossless: under 0.1 % lost and kept up with (half delivered within 20 ms), so that a backlog
// growing in a socket buffer during a step does not pass for a rate that can be held, while the
// scheduling hiccups of a shared machine (which move the tail, not the middle) do not count.
constexpr double LossTolerance = 0.001;
constexpr double MaxP50Ms = 20;
constexpr double MaxPlanned = 800000;    // datagrams out a second: the search stops there
constexpr uint32_t BareSessionKey = 0x0BA5E0;
enum TPopulation { ppServer = 0, ppBare = 1 };

int64_t NowUs() { return TClientSession::NowMicroseconds(); }

// ---- the virtual server, in a process of its own (this program run with --serve), started afresh
// for each N, so that its resident memory is its own and no earlier overload is in it

// The server and the bare relay each run in a process of their own (this program run with --serve
// or --bare), so that both pay the same cost of reaching the load driver's threads from another
// process and neither shares its address space with them.
struct TChild {
  pid_t Pid = -1;
  uint16_t Port = 0;
  int StopPipe = -1;   // closing it stops the child; a byte written asks the bare relay its listeners
  int AnswerPipe = -1;  // the port, then the bare relay's answers
};

[[noreturn]] void RunServer(int AnswerPipe, int StopPipe, const fs::path& Dir, int MaxUsers) {
  int Code = 1;
  {
    TBenchServer Server(Dir, MaxUsers);
    const uint16_t Port = Server.Port();
    if (Server.Started()) {
      [[maybe_unused]] ssize_t W = ::write(AnswerPipe, &Port, sizeof Port);
      char Byte;
      while (::read(StopPipe, &Byte, 1) > 0) {
      }
      Code = 0;
    }
  }
  _exit(Code);
}

[[noreturn]] void RunBare(int AnswerPipe, int StopPipe) {
  int Code = 1;
  {
    TBareFanOutRelay Bare;
    const uint16_t Port = Bare.Port();
    if (::write(AnswerPipe, &Port, sizeof Port) == sizeof Port) {
      char Byte;
      while (::read(StopPipe, &Byte, 1) > 0) {
        const auto Count = static_cast<uint32_t>(Bare.ListenerCount());
        if (::write(AnswerPipe, &Count, sizeof Count) != sizeof Count) break;
      }
      Code = 0;
    }
  }
  _exit(Code);
}

// Threads run here already, so the child only execs: it runs this program as the server or relay.
TChild StartChild(const std::vector<std::string>& Mode) {
  int AnswerPipe[2], StopPipe[2];
  if (::pipe(AnswerPipe) != 0 || ::pipe(StopPipe) != 0) throw std::runtime_error("pipe");
  std::vector<std::string> Args = {"bench_voice_load", Mode.front(), std::to_string(AnswerPipe[1]),
                                   std::to_string(StopPipe[0])};
  Args.insert(Args.end(), Mode.begin() + 1, Mode.end());
  std::vector<char*> Argv;
  for (std::string& A : Args) Argv.push_back(A.data());
  Argv.push_back(nullptr);
  const pid_t Pid = ::fork();
  if (Pid == 0) {
    ::close(AnswerPipe[0]);
    ::close(StopPipe[1]);
    ::execv("/proc/self/exe", Argv.data());
    _exit(127);
  }
  ::close(AnswerPipe[1]);
  ::close(StopPipe[0]);
  TChild Child;
  Child.Pid = Pid;
  Child.StopPipe = StopPipe[1];
  Child.AnswerPipe = AnswerPipe[0];
  if (::read(Child.AnswerPipe, &Child.Port, sizeof Child.Port) != sizeof Child.Port)
    throw std::runtime_error(Mode.front() + ": the child did not start");
  return Child;
}

TChild StartServerChild(const fs::path& Dir, int MaxUsers) {
  fs::create_directories(Dir);
  return StartChild({"--serve", Dir.string(), std::to_string(MaxUsers)});
}

size_t BareListenerCount(const TChild& Bare) {
  const char Ask = 1;
  uint32_t Count = 0;
  if (::write(Bare.StopPipe, &Ask, 1) != 1 || ::read(Bare.AnswerPipe, &Count, sizeof Count) != sizeof Count)
    throw std::runtime_error("the bare relay does not answer");
  return Count;
}

void StopChild(TChild& Child) {
  ::close(Child.StopPipe);
  int Status = 0;
  ::waitpid(Child.Pid, &Status, 0);
  ::close(Child.AnswerPipe);
  Child.Pid = -1;
}

double ResidentKiB(pid_t Pid) {
  std::ifstream Status("/proc/" + std::to_string(Pid) + "/status");
  std::string Line;
  while (std::getline(Status, Line))
    if (Line.rfind("VmRSS:", 0) == 0) return std::strtod(Line.c_str() + 6, nullptr);
  return 0;
}

// ---- the load driver: worker threads that own clients, send voice on schedule and receive

struct TLoadClient {
  std::unique_ptr<TClientSession> Session;
  TPopulation Population = ppServer;
  int Index = 0;  // within its population
  int64_t NextSendUs = 0;
  uint64_t Generation = 0;
};

// What the speakers of one step do; written by the main thread before Generation moves on.
struct TStepPlan {
  std::atomic<int> Population{-1};
  std::atomic<int> Speakers{0};
  std::atomic<int64_t> PeriodUs{20000};
  std::atomic<int64_t> StartUs{0};
  std::atomic<int64_t> EndUs{0};
  std::atomic<uint64_t> Generation{0};
};

class TWorker {
public:
  explicit TWorker(TStepPlan& Plan) : FPlan(Plan), FEpoll(epoll_create1(EPOLL_CLOEXEC)) {
    FThread = std::thread([this] { Run(); });
  }
  ~TWorker() {
    FStop = true;
    FThread.join();
    ::close(FEpoll);
  }
  void Add(std::unique_ptr<TLoadClient> Client) {
    std::lock_guard<std::mutex> L(FInboxLock);
    FInbox.push_back(std::move(Client));
  }
  // Lets go of every client of the population (its server is about to stop); returns once done.
  void Drop(TPopulation Population) {
    {
      std::lock_guard<std::mutex> L(FInboxLock);
      FDrop = Population;
    }
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      std::lock_guard<std::mutex> L(FInboxLock);
      if (FDrop < 0) return;
    }
  }
  void ResetCounts() {
    for (auto& C : Sent) C = 0;
    for (auto& C : Received) C = 0;
    std::lock_guard<std::mutex> L(FDelayLock);
    FDelays.clear();
  }
  void TakeDelays(std::vector<int64_t>& Into) {
    std::lock_guard<std::mutex> L(FDelayLock);
    Into.insert(Into.end(), FDelays.begin(), FDelays.end());
  }
  std::atomic<uint64_t> Sent[2] = {0, 0};
  std::atomic<uint64_t> Received[2] = {0, 0};

private:
  void Run() {
    auto LastHousekeeping = NowUs();
    epoll_event Ready[256];
    while (!FStop) {
      TakeInbox();
      SendDue();
      const int Count = epoll_wait(FEpoll, Ready, 256, 1);
      for (int I = 0; I < Count; ++I) Drain(*static_cast<TLoadClient*>(Ready[I].data.ptr));
      // Pings and resends are due even where nothing arrives.
      if (NowUs() - LastHousekeeping > 200000) {
        for (auto& C : FClients) Drain(*C);
        LastHousekeeping = NowUs();
      }
    }
  }
  void TakeInbox() {
    std::lock_guard<std::mutex> L(FInboxLock);
    if (FDrop >= 0) {
      std::erase_if(FClients, [&](const std::unique_ptr<TLoadClient>& C) {
        if (C->Population != FDrop) return false;
        epoll_ctl(FEpoll, EPOLL_CTL_DEL, C->Session->Client().SocketHandle(), nullptr);
        return true;
      });
      FDrop = -1;
    }
    for (auto& C : FInbox) {
      epoll_event E{};
      E.events = EPOLLIN;
      E.data.ptr = C.get();
      epoll_ctl(FEpoll, EPOLL_CTL_ADD, C->Session->Client().SocketHandle(), &E);
      FClients.push_back(std::move(C));
    }
    FInbox.clear();
  }
  void SendDue() {
    const uint64_t Generation = FPlan.Generation;
    const int Population = FPlan.Population, Speakers = FPlan.Speakers;
    const int64_t Start = FPlan.StartUs, End = FPlan.EndUs, Period = FPlan.PeriodUs;
    const int64_t Now = NowUs();
    if (Now < Start || Now >= End) return;
    for (auto& C : FClients) {
      if (C->Population != Population || C->Index >= Speakers) continue;
      if (C->Generation != Generation) {
        C->Generation = Generation;
        C->NextSendUs = Start + Period * C->Index / Speakers;  // speakers spread over the period
      }
      while (C->NextSendUs <= Now && C->NextSendUs < End) {
        C->Session->SendVoice(0, VoiceBytes);
        ++Sent[Population];
        C->NextSendUs += Period;
      }
    }
  }
  // One datagram if there is one (acknowledged, pinged, queued by the client) and what it brought;
  // a socket with more to read is reported again by the next wait.
  void Drain(TLoadClient& C) {
    TProtocolClient& Client = C.Session->Client();
    const bool Collect = FPlan.Population == C.Population;
    Client.Pump(0);
    while (auto Voice = C.Session->WaitForVoice(0)) {
      ++Received[C.Population];
      if (Collect) {
        std::lock_guard<std::mutex> L(FDelayLock);
        FDelays.push_back(Voice->ReceivedMicroseconds - Voice->Probe.SentMicroseconds);
      }
    }
    while (Client.WaitForCommand(0)) {
    }
  }

  TStepPlan& FPlan;
  int FEpoll;
  std::atomic<bool> FStop{false};
  std::mutex FInboxLock;
  std::vector<std::unique_ptr<TLoadClient>> FInbox;
  int FDrop = -1;  // a population to let go of
  std::vector<std::unique_ptr<TLoadClient>> FClients;
  std::mutex FDelayLock;
  std::vector<int64_t> FDelays;
  std::thread FThread;
};

struct TStepResult {
  // Datagrams out a second that the speakers really sent (voice sent times listeners over the
  // step), which a driver falling behind its plan keeps below the planned rate.
  double Sent = 0;
  double Loss = 0;
  double P50Ms = 0, P99Ms = 0;
};

class TLoad {
public:
  explicit TLoad(double StepSeconds) : FStepSeconds(StepSeconds) {
    for (int I = 0; I < Workers; ++I) FWorkers.push_back(std::make_unique<TWorker>(FPlan));
  }
  void Add(std::unique_ptr<TLoadClient> Client) {
    const int I = Client->Index;
    FWorkers[static_cast<size_t>(I % Workers)]->Add(std::move(Client));
  }
  void Drop(TPopulation Population) {
    for (auto& W : FWorkers) W->Drop(Population);
  }
  // Planned datagrams out a second, spread over as few speakers at 50 a second as reach it.
  TStepResult Run(TPopulation Population, int N, double Planned) {
    const int Listeners = N - 1;
    int Speakers = static_cast<int>(std::ceil(Planned / (SpeakerRate * Listeners)));
    Speakers = std::clamp(Speakers, 1, N);
    const double PerSpeaker = Planned / (static_cast<double>(Speakers) * Listeners);
    for (auto& W : FWorkers) W->ResetCounts();
    FPlan.Population = Population;
    FPlan.Speakers = Speakers;
    FPlan.PeriodUs = static_cast<int64_t>(1e6 / PerSpeaker);
    FPlan.StartUs = NowUs() + 20000;
    FPlan.EndUs = FPlan.StartUs + static_cast<int64_t>(FStepSeconds * 1e6);
    ++FPlan.Generation;
    std::this_thread::sleep_until(std::chrono::steady_clock::now() +
                                  std::chrono::microseconds(FPlan.EndUs - NowUs()));
    // What is still on its way arrives, or is lost: wait until nothing more comes for 300 ms.
    uint64_t Last = ~0ull;
    for (int Quiet = 0, Rounds = 0; Quiet < 3 && Rounds < 40; ++Rounds) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      const uint64_t Now = Count(Population, &TWorker::Received);
      Quiet = Now == Last ? Quiet + 1 : 0;
      Last = Now;
    }
    FPlan.Population = -1;
    const double Expected = static_cast<double>(Count(Population, &TWorker::Sent)) * Listeners;
    TStepResult R;
    R.Sent = Expected * 1e6 / static_cast<double>(FPlan.EndUs - FPlan.StartUs);
    R.Loss = Expected > 0 ? std::max(0.0, 1.0 - static_cast<double>(Last) / Expected) : 0;
    {
      std::vector<int64_t> Delays;
      for (auto& W : FWorkers) W->TakeDelays(Delays);
      std::sort(Delays.begin(), Delays.end());
      if (!Delays.empty()) {
        R.P50Ms = static_cast<double>(Delays[Delays.size() / 2]) / 1000.0;
        R.P99Ms = static_cast<double>(Delays[Delays.size() * 99 / 100]) / 1000.0;
      }
    }
    // Every step on the error stream, so that the climb behind each figure can be read.
    std::fprintf(stderr, "step: %-6s N %4d, %8.0f out/s sent, %6.3f %% lost, p50 %7.2f ms, p99 %7.2f ms\n",
                 Population == ppServer ? "server" : "bare", N, R.Sent, R.Loss * 100, R.P50Ms, R.P99Ms);
    return R;
  }
  // The highest lossless rate sent: planned rates doubling from one speaker until loss, then two
  // halvings of the gap; each step counts with the rate it really sent.
  double HighestLossless(TPopulation Population, int N) {
    double Good = 0, Bad = 0;
    for (double Planned = SpeakerRate * (N - 1.0); Planned <= MaxPlanned; Planned *= 2) {
      const TStepResult R = Run(Population, N, Planned);
      if (!Held(R)) {
        Bad = R.Sent;
        break;
      }
      Good = std::max(Good, R.Sent);
    }
    for (int I = 0; I < 2 && Bad > 0 && Good > 0; ++I) {
      const double Middle = std::sqrt(Good * Bad);
      const TStepResult R = Run(Population, N, Middle);
      if (Held(R))
        Good = std::max(Good, R.Sent);
      else
        Bad = R.Sent;
    }
    return Good;
  }

private:
  static bool Held(const TStepResult& R) { return R.Loss <= LossTolerance && R.P50Ms <= MaxP50Ms; }
  uint64_t Count(int Population, std::atomic<uint64_t> (TWorker::*Field)[2]) {
    uint64_t Sum = 0;
    for (auto& W : FWorkers) Sum += ((*W).*Field)[Population];
    return Sum;
  }

  double FStepSeconds;
  TStepPlan FPlan;
  std::vector<std::unique_ptr<TWorker>> FWorkers;
};

constexpr int HalfRateTurns = 3;

// Each figure's own median over the turns.
TStepResult MedianOf(std::vector<TStepResult> Turns) {
  auto Median = [&](double TStepResult::*Field) {
    std::vector<double> Values;
    for (const TStepResult& T : Turns) Values.push_back(T.*Field);
    std::sort(Values.begin(), Values.end());
    return Values[Values.size() / 2];
  };
  TStepResult R;
  R.Sent = Median(&TStepResult::Sent);
  R.Loss = Median(&TStepResult::Loss);
  R.P50Ms = Median(&TStepResult::P50Ms);
  R.P99Ms = Median(&TStepResult::P99Ms);
  return R;
}

std::vector<int> ParseSizes(const char* Text) {
  std::vector<int> Sizes;
  std::stringstream In(Text);
  std::string Item;
  while (std::getline(In, Item, ','))
    if (const int N = std::atoi(Item.c_str()); N >= 2) Sizes.push_back(N);
  std::sort(Sizes.begin(), Sizes.end());
  return Sizes;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::string(argv[1]) == "--serve")
    RunServer(std::atoi(argv[2]), std::atoi(argv[3]), argv[4], std::atoi(argv[5]));
  if (argc == 4 && std::string(argv[1]) == "--bare") RunBare(std::atoi(argv[2]), std::atoi(argv[3]));
  const std::vector<int> Sizes = ParseSizes(argc > 1 ? argv[1] : "10,100,500,1000");
  const double StepSeconds = argc > 2 ? std::atof(argv[2]) : 1.5;
  if (Sizes.empty() || StepSeconds <= 0) {
    std::fprintf(stderr, "usage: bench_voice_load [N,N,...] [seconds per step]\n");
    return 2;
  }
  const fs::path Dir = fs::temp_directory_path() / ("vxload-" + std::to_string(::getpid()));
  int Code = 0;
  TChild Server, Bare;
  try {
    Bare = StartChild({"--bare"});
    TLoad Load(StepSeconds);
    TClientOptions ServerOptions;
    ServerOptions.KeepLog = false;
    ServerOptions.KeepAliveMs = 1000;
    TClientOptions BareOptions = ServerOptions;
    BareOptions.ServerPort = Bare.Port;

    std::printf("lossless: under %.1f %% lost and p50 within %.0f ms; %.1f s per step; a fresh server for each N\n\n",
                LossTolerance * 100, MaxP50Ms, StepSeconds);
    std::printf("%5s %12s %12s %6s %16s %16s %10s %10s %9s\n", "N", "server out/s", "bare out/s", "ratio",
                "server p50/p99", "bare p50/p99", "KiB idle", "KiB talk", "login s");
    int BareCount = 0;
    for (const int N : Sizes) {
      Server = StartServerChild(Dir / std::to_string(N), N + 10);
      ServerOptions.ServerPort = Server.Port;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      const double BaseKiB = ResidentKiB(Server.Pid);
      const auto LoginStart = std::chrono::steady_clock::now();
      for (int Joined = 0; Joined < N; ++Joined) {
        auto Session = std::make_unique<TClientSession>(ServerOptions);
        TLoginRequest Request;
        Request.Nickname = "load" + std::to_string(Joined);
        if (!Session->Join(Request, "", 10000)) throw std::runtime_error("login failed: " + Request.Nickname);
        Load.Add(std::make_unique<TLoadClient>(TLoadClient{std::move(Session), ppServer, Joined}));
      }
      const double LoginSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - LoginStart).count();
      for (; BareCount < N; ++BareCount) {
        auto Session = std::make_unique<TClientSession>(BareOptions);
        Session->Client().SetSession(static_cast<uint32_t>(BareCount + 1), BareSessionKey);
        Session->Client().SendPing();  // makes it known to the bare relay
        Load.Add(std::make_unique<TLoadClient>(TLoadClient{std::move(Session), ppBare, BareCount}));
      }
      // The login notices settle, and every bare listener is known (a lost hello is repeated by
      // the client's keep-alive ping).
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      for (int Wait = 0; Wait < 50 && BareListenerCount(Bare) < static_cast<size_t>(N); ++Wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      const double IdleKiB = (ResidentKiB(Server.Pid) - BaseKiB) / N;

      // The server talks at half the bare relay's rate before its own climb overloads it.
      const double BareBest = Load.HighestLossless(ppBare, N);
      const double Half = BareBest / 2;
      TStepResult ServerHalf, BareHalf;
      double TalkKiB = 0;
      if (Half > 0) {
        std::thread Sample([&] {
          std::this_thread::sleep_for(std::chrono::duration<double>(StepSeconds * 0.8));
          TalkKiB = (ResidentKiB(Server.Pid) - BaseKiB) / N;
        });
        // Server and relay take turns, and each delay is the median of its turns, so that a
        // moment of noise on the shared machine does not decide the comparison.
        std::vector<TStepResult> ServerTurns, BareTurns;
        for (int Turn = 0; Turn < HalfRateTurns; ++Turn) {
          ServerTurns.push_back(Load.Run(ppServer, N, Half));
          if (Turn == 0) Sample.join();
          BareTurns.push_back(Load.Run(ppBare, N, Half));
        }
        ServerHalf = MedianOf(ServerTurns);
        BareHalf = MedianOf(BareTurns);
      }
      const double ServerBest = Load.HighestLossless(ppServer, N);
      char ServerDelay[32], BareDelay[32];
      std::snprintf(ServerDelay, sizeof ServerDelay, "%.2f/%.2f ms", ServerHalf.P50Ms, ServerHalf.P99Ms);
      std::snprintf(BareDelay, sizeof BareDelay, "%.2f/%.2f ms", BareHalf.P50Ms, BareHalf.P99Ms);
      std::printf("%5d %12.0f %12.0f %6.2f %16s %16s %10.1f %10.1f %9.2f\n", N, ServerBest, BareBest,
                  BareBest > 0 ? ServerBest / BareBest : 0, ServerDelay, BareDelay, IdleKiB, TalkKiB, LoginSeconds);
      std::fflush(stdout);
      Load.Drop(ppServer);
      StopChild(Server);
    }
  } catch (const std::exception& E) {
    std::fprintf(stderr, "bench_voice_load: %s\n", E.what());
    Code = 1;
  }
  if (Server.Pid > 0) StopChild(Server);
  if (Bare.Pid > 0) StopChild(Bare);
  std::error_code Ignored;
  fs::remove_all(Dir, Ignored);
  return Code;
}
