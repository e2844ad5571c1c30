#pragma once
// Auto-reset event between threads on an anonymous pipe: the pipe holds one token while the
// event is set, so a waiter can sleep in poll() without holding any lock.
#include <mutex>

enum TEventWaitResult { ewSignaled = 0, ewTimeout = 1, ewError = 3 };

class TWindowsEvent {
public:
  TWindowsEvent();  // throws std::runtime_error("error creating pipe")
  ~TWindowsEvent();
  TWindowsEvent(const TWindowsEvent&) = delete;
  TWindowsEvent& operator=(const TWindowsEvent&) = delete;

  void SetEvent();    // a second set before a wait adds nothing: one token at most
  void ResetEvent();
  // TimeoutMs -1 waits without limit; a wait that returns ewSignaled has consumed the signal.
  TEventWaitResult WaitFor(int TimeoutMs);

private:
  std::recursive_mutex FLock;
  int FReadFd = -1;
  int FWriteFd = -1;
  bool FSignaled = false;
};
