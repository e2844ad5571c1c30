#pragma once
// Waiting for a child process with a time limit, for tests that run the daemon.
#include <chrono>
#include <sys/types.h>
#include <sys/wait.h>
#include <thread>

// The exit status of Pid once it ended normally; -1 when it ended by a signal, -2 when it is not
// our child, -3 when it still ran at the time limit.
inline int WaitForExit(pid_t Pid, std::chrono::milliseconds Timeout) {
  const auto Deadline = std::chrono::steady_clock::now() + Timeout;
  while (std::chrono::steady_clock::now() < Deadline) {
    int Status = 0;
    const pid_t Done = ::waitpid(Pid, &Status, WNOHANG);
    if (Done == Pid) return WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
    if (Done < 0) return -2;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -3;
}
