#include "server_linux.h"

#include <csignal>
#include <cstdio>
#include <ctime>
#include <exception>
#include <fcntl.h>
#include <filesystem>
#include <iostream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "logdebug.h"
#include "serverfunctions_u.h"
#include "serverpaths_u.h"
#include "serversettings_u.h"
#include "serverstartup_u.h"
#include "version_u.h"

static_assert(std::atomic<bool>::is_always_lock_free, "the signal flags must be safe to set in a signal handler");

std::atomic<bool> ActivatedFlag{false};
std::atomic<bool> TerminateFlag{false};
std::atomic<bool> StartedFlag{false};
std::atomic<bool> FailedFlag{false};

void SignalHandler(int Signal) {
  switch (Signal) {
    case SIGHUP: ActivatedFlag.store(true); break;
    case SIGUSR1: StartedFlag.store(true); break;
    case SIGUSR2: FailedFlag.store(true); break;
    case SIGTERM: TerminateFlag.store(true); break;
    default: break;
  }
}

namespace {

constexpr long DaemonLoopPeriodMs = 2000;
constexpr int StartReportChecks = 100;
constexpr long StartReportCheckMs = 100;

// One sleep that a signal cuts short, so that SIGTERM or the start report is seen at once.
void SleepMs(long Ms) {
  const timespec Span{Ms / 1000, (Ms % 1000) * 1000000};
  ::nanosleep(&Span, nullptr);
}

void PrintLine(const std::string& Text) { std::cout << Text << '\n'; }

void PrintNotStarted() { PrintLine("Error, Server was not started!"); }

void LogServer(TLogMessageType Type, const std::string& Text) {
  if (GlobalLog) GlobalLog->Log(Type, lmdInfo, "server", Text);
}

// Reads TCPQueryPort before the fork; the release creates an empty server.ini when it was missing.
bool ReadQueryPort() {
  try {
    TServerIniFile Config(IniFileName);
    MainConfigSettings.TCPQueryPort.Set(
        Config.Ini().ReadInteger("Main Config", "TCPQueryPort", MainConfigSettings.TCPQueryPort.Get()));
    Config.Release();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// The log writer drops lines it cannot write; a daemon that could never log is refused instead.
bool LogFileWritable(const std::string& FileName) {
  FILE* File = std::fopen(FileName.c_str(), "a");
  if (!File) return false;
  std::fclose(File);
  return true;
}

bool OpenLog() {
  if (GlobalLog) return true;
  try {
    InitLog(IniFileName, "Debug", LogFileName);
  } catch (const std::exception&) {
    return false;
  }
  if (LogFileWritable(LogFileName)) return true;
  FreeLog();
  return false;
}

// Every signal but the four of the daemon's protocol stays blocked for good. Set before the fork
// and before any thread exists, so that both processes and every later thread carry the mask.
void BlockSignals() {
  sigset_t Blocked;
  sigemptyset(&Blocked);
  for (int Signal = 1; Signal <= 32; ++Signal)
    if (Signal != SIGHUP && Signal != SIGUSR1 && Signal != SIGUSR2 && Signal != SIGTERM)
      sigaddset(&Blocked, Signal);  // the C library refuses the numbers it keeps for itself
  sigprocmask(SIG_BLOCK, &Blocked, nullptr);
}

void InstallSignalHandler() {
  struct sigaction Action {};
  Action.sa_handler = SignalHandler;
  sigemptyset(&Action.sa_mask);
  Action.sa_flags = 0;  // no restart: a signal ends the sleep of the main loop
  for (const int Signal : {SIGTERM, SIGHUP, SIGUSR1, SIGUSR2}) sigaction(Signal, &Action, nullptr);
}

// The daemon's process id, held open from the start report to the orderly stop.
class TPidFile {
public:
  ~TPidFile() { Close(); }

  bool Create(const std::string& FileName, pid_t Pid) {
    FFileName = FileName;
    FFd = ::open(FileName.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (FFd < 0) return false;
    // An existing file keeps its mode on open; the PID file is the owner's only.
    const std::string Digits = std::to_string(Pid);
    return ::fchmod(FFd, 0600) == 0 &&
           ::write(FFd, Digits.data(), Digits.size()) == static_cast<ssize_t>(Digits.size());
  }

  void Close() {
    if (FFd >= 0) ::close(FFd);
    FFd = -1;
  }

  void Delete() {
    Close();
    ::unlink(FFileName.c_str());
  }

private:
  int FFd = -1;
  std::string FFileName;
};

// The daemon reports to the process that forked it, and only while that one still waits: once it
// has given up, getppid() names whoever adopted the daemon, and that one must get no signal.
class TStartReport {
public:
  explicit TStartReport(pid_t Parent) : FParent(Parent) {}
  void Started() const { Send(SIGUSR1); }
  void Failed() const { Send(SIGUSR2); }

private:
  void Send(int Signal) const {
    if (::getppid() == FParent) ::kill(FParent, Signal);
  }
  pid_t FParent;
};

int WaitForDaemon(pid_t Daemon) {
  for (int Check = 0; Check < StartReportChecks && !StartedFlag && !FailedFlag; ++Check)
    SleepMs(StartReportCheckMs);
  if (StartedFlag) {
    PrintLine("Voxmantle Server Daemon started with PID " + std::to_string(Daemon));
    return esOk;
  }
  PrintLine("Error starting daemon. Aborted");
  FreeLog();
  return esDaemonFailed;
}

void DetachStandardFiles() {
  const int Null = ::open("/dev/null", O_RDWR);
  if (Null < 0) {
    ::close(STDIN_FILENO);
    return;
  }
  ::dup2(Null, STDIN_FILENO);
  ::dup2(Null, STDOUT_FILENO);
  ::dup2(Null, STDERR_FILENO);
  if (Null > STDERR_FILENO) ::close(Null);
}

void RunDaemonLoop() {
  for (;;) {
    if (ActivatedFlag.exchange(false)) LogServer(lmtWarning, "Voxmantle Server daemon activated");
    if (TerminateFlag) break;
    SleepMs(DaemonLoopPeriodMs);
  }
}

int RunDaemon(const TStartReport& Report) {
  DetachStandardFiles();
  bool Started = false;
  try {
    Started = Start_Server();
  } catch (const std::exception& E) {
    Report.Failed();
    LogServer(lmtError, ExceptionClassName(E) + ": " + E.what());
    return esStartException;
  }
  if (!Started) {
    Report.Failed();
    return esStartFailed;
  }

  TPidFile PidFile;
  if (!PidFile.Create(PidFileName, ::getpid())) {
    LogServer(lmtError, "Unable to createpid file, stopping daemon");
    try {
      Stop_Server();
    } catch (...) {
      // The start is reported as failed in any case.
    }
    PidFile.Close();
    Report.Failed();
    return esStartException;
  }
  Report.Started();

  RunDaemonLoop();

  try {
    Stop_Server();
  } catch (...) {
    // The PID file goes in any case.
  }
  PidFile.Delete();
  return esOk;
}

}  // namespace

int ServerMain(int ArgumentCount, const char* const* Arguments) {
  SetProgramArguments(ArgumentCount, Arguments);
  InitVersionSuffix();

  switch (ParseCommandLine()) {
    case TCommandLineSwitch::Version:
      PrintLine(VersionLine());
      return esOk;
    case TCommandLineSwitch::Help:
      for (const auto& Line : HelpLines()) PrintLine(Line);
      return esOk;
    case TCommandLineSwitch::None: break;
  }
  FillDefaultPaths();

  if (!ReadQueryPort()) {
    PrintLine("Error, Unable to open server config file: " + IniFileName);
    PrintNotStarted();
    return esConfigUnreadable;
  }
  const int QueryPort = MainConfigSettings.TCPQueryPort.Get();
  if (QueryPort != 0 && !IsTCPPortFree(static_cast<uint16_t>(QueryPort))) {
    PrintLine("Error, Either an old instance of voxmantle is still running, or");
    PrintLine("       an other application is using the tcpquery port!");
    PrintNotStarted();
    return esQueryPortInUse;
  }
  if (!OpenLog()) {
    PrintLine("Error, Unable to initialize logfile [" + LogFileName + "]");
    PrintNotStarted();
    return esLogFailed;
  }
  std::error_code Error;
  if (std::filesystem::exists(PidFileName, Error))
    PrintLine("Warning, We found an already existing PID file, which will be overwritten");

  ActivatedFlag = true;
  TerminateFlag = false;
  StartedFlag = false;
  FailedFlag = false;

  // No thread and no database connection exist up to the fork: the daemon would inherit locks
  // held by threads that it does not have.
  BlockSignals();
  InstallSignalHandler();
  std::cout.flush();
  const pid_t Parent = ::getpid();
  const pid_t Daemon = ::fork();
  if (Daemon < 0) {
    PrintLine("Forking error");
    FreeLog();
    return esForkFailed;
  }
  if (Daemon > 0) return WaitForDaemon(Daemon);
  return RunDaemon(TStartReport(Parent));
}
