#pragma once
// The program's entry: command line, port test, log, and the fork into a background daemon that
// reports its start to the waiting parent by SIGUSR1 (started) or SIGUSR2 (failed).
#include <atomic>

// Written only by SignalHandler (a single lock-free store) and cleared only by the main thread,
// which polls them.
extern std::atomic<bool> ActivatedFlag;  // SIGHUP
extern std::atomic<bool> TerminateFlag;  // SIGTERM
extern std::atomic<bool> StartedFlag;    // SIGUSR1
extern std::atomic<bool> FailedFlag;     // SIGUSR2

void SignalHandler(int Signal);

// Exit statuses of the starting process and of the daemon.
enum TExitStatus : int {
  esOk = 0,
  esForkFailed = 1,
  esDaemonFailed = 2,      // SIGUSR2 from the daemon, or no report within about 10 s
  esStartFailed = 3,       // Start_Server returned false
  esStartException = 4,    // Start_Server raised, or the PID file could not be written
  esQueryPortInUse = 5,
  esLogFailed = 6,
  esConfigUnreadable = 7,  // server.ini cannot be opened
};

// The main block; returns the exit status of whichever process returns from it.
int ServerMain(int ArgumentCount, const char* const* Arguments);
