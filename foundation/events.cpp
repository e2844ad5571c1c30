/*
 * Signals between threads through a pipe. Setting writes one token and resetting reads it back,
 * with FSignaled under FLock recording whether a token is in the pipe. Waiting polls the read end
 * without the lock, then resets the event.
 */
#include "events.h"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <unistd.h>

TWindowsEvent::TWindowsEvent() {
  int Fds[2];
  if (pipe2(Fds, O_CLOEXEC) != 0) throw std::runtime_error("error creating pipe");
  FReadFd = Fds[0];
  FWriteFd = Fds[1];
}

TWindowsEvent::~TWindowsEvent() {
  if (FReadFd >= 0) close(FReadFd);
  if (FWriteFd >= 0) close(FWriteFd);
}

void TWindowsEvent::SetEvent() {
  std::lock_guard<std::recursive_mutex> Guard(FLock);
  if (FSignaled) return;
  const uint32_t Token = 0;
  [[maybe_unused]] ssize_t Written = write(FWriteFd, &Token, sizeof Token);
  FSignaled = true;
}

void TWindowsEvent::ResetEvent() {
  std::lock_guard<std::recursive_mutex> Guard(FLock);
  // The pipe is in blocking mode: reading without a token would sleep here holding FLock, and
  // SetEvent could never get in to write one.
  if (!FSignaled) return;
  uint32_t Token;
  [[maybe_unused]] ssize_t Got = read(FReadFd, &Token, sizeof Token);
  FSignaled = false;
}

TEventWaitResult TWindowsEvent::WaitFor(int TimeoutMs) {
  using Clock = std::chrono::steady_clock;
  // Fixed once, so that repeated signals cannot stretch the wait.
  const auto Deadline = Clock::now() + std::chrono::milliseconds(TimeoutMs < 0 ? 0 : TimeoutMs);
  pollfd Fd{FReadFd, POLLIN, 0};
  int Left = TimeoutMs;
  for (;;) {
    const int Ready = poll(&Fd, 1, Left);
    if (Ready > 0) break;
    if (Ready == 0) return ewTimeout;
    // A signal handled by this thread is no failure of the wait: go on with the time left.
    if (errno != EINTR) return ewError;
    if (TimeoutMs >= 0) {
      const auto Rest = std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - Clock::now());
      Left = Rest.count() > 0 ? static_cast<int>(Rest.count()) : 0;
    }
  }
  if (Fd.revents != POLLIN) return ewError;
  ResetEvent();
  return ewSignaled;
}
