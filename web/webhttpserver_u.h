#pragma once
// The HTTP layer over cpp-httplib: one listening server per bind address, each on a thread of its
// own with cpp-httplib's pool of connection threads, every connection served under the limits of
// TWebServerLimits (webconnection_u.h). It turns each request into a TWebRequest with
// its session (taken from the session cookie only, never from the URL) and writes the
// TWebResponse back, with the session cookie whenever the session's id is new.
#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "serverbindings_u.h"
#include "webconnection_u.h"

class TWebInterface;

class TWebHTTPServer {
public:
  explicit TWebHTTPServer(TWebInterface& Owner);
  ~TWebHTTPServer();
  TWebHTTPServer(const TWebHTTPServer&) = delete;
  TWebHTTPServer& operator=(const TWebHTTPServer&) = delete;

  // Binds every address (all addresses when Bindings is empty) and starts serving. Throws
  // std::runtime_error when an address cannot be bound; nothing serves then.
  void Start(const TBindings& Bindings, uint16_t Port, const TWebServerLimits& Limits = {});
  void Stop();

private:
  TWebInterface& FOwner;
  std::vector<std::unique_ptr<std::atomic<bool>>> FEnded;
  std::vector<std::future<void>> FReady;
  std::vector<std::unique_ptr<TGuardedHTTPServer>> FServers;
  std::vector<std::thread> FThreads;
};
