#include "webhttpserver_u.h"

#include <httplib.h>

#include <chrono>
#include <future>
#include <latch>
#include <stdexcept>

#include "webinterface_u.h"

namespace {

constexpr size_t MaxBodyBytes = 1 << 20;

// The session id of the Cookie header; empty when it carries none.
std::string CookieSessionId(const httplib::Request& Req) {
  // The equals sign belongs to the prefix, so a cookie whose name merely starts with the session
  // cookie's name does not match.
  const std::string Prefix = std::string(SessionCookieName) + "=";
  for (size_t I = 0, N = Req.get_header_value_count("Cookie"); I < N; ++I) {
    const std::string Header = Req.get_header_value("Cookie", I);
    size_t Pos = 0;
    while (Pos < Header.size()) {
      while (Pos < Header.size() && (Header[Pos] == ' ' || Header[Pos] == ';')) ++Pos;
      const size_t End = std::min(Header.find(';', Pos), Header.size());
      // With a prefix of 4 characters, Pos at 5 and End at 12, the value is the 3 characters from
      // 9 on. The first match wins, even when a later header carries another.
      if (Header.compare(Pos, Prefix.size(), Prefix) == 0) return Header.substr(Pos + Prefix.size(), End - Pos - Prefix.size());
      Pos = End;
    }
  }
  return {};
}

}  // namespace

TWebHTTPServer::TWebHTTPServer(TWebInterface& Owner) : FOwner(Owner) {}

TWebHTTPServer::~TWebHTTPServer() { Stop(); }

void TWebHTTPServer::Start(const TBindings& Bindings, uint16_t Port, const TWebServerLimits& Limits) {
  TBindings Addresses = Bindings;
  if (Addresses.empty()) Addresses.push_back({"0.0.0.0", Port});
  for (const TBinding& Binding : Addresses) {
    auto Server = std::make_unique<TGuardedHTTPServer>(Limits);
    // The pool is made in the listening thread. Start waits until every one of its threads runs:
    // a thread that is still being made holds every signal blocked, and the daemon reports its
    // start only when its threads are settled.
    auto Ready = std::make_shared<std::promise<void>>();
    FReady.push_back(Ready->get_future());
    const size_t Threads = Limits.ConnectionThreads;
    Server->new_task_queue = [Ready, Threads] {
      auto* Pool = new httplib::ThreadPool(Threads);
      // Each task blocks its thread until the latch opens, so no thread can take two: with 4
      // threads the count is 5, the 4 tasks and this thread. The latch is shared because tasks may
      // still be leaving it after this function has returned.
      auto Running = std::make_shared<std::latch>(static_cast<std::ptrdiff_t>(Threads + 1));
      for (size_t I = 0; I < Threads; ++I) Pool->enqueue([Running] { Running->arrive_and_wait(); });
      Running->arrive_and_wait();
      Ready->set_value();
      return Pool;
    };
    Server->set_payload_max_length(MaxBodyBytes);
    const auto Handler = [this](const httplib::Request& Req, httplib::Response& Res) {
      TWebRequest Request;
      Request.Method = Req.method;
      Request.Document = Req.path;
      for (const auto& [Name, Value] : Req.params) Request.Params.emplace(Name, Value);
      Request.PeerIP = Req.remote_addr;
      Request.Host = Req.get_header_value("Host");
      Request.Referer = Req.get_header_value("Referer");
      Request.Origin = Req.get_header_value("Origin");
      const std::string CookieId = CookieSessionId(Req);
      Request.Session = FOwner.SessionOf(CookieId, Request.PeerIP);
      TWebResponse Response;
      FOwner.HTTPServerCommandGet(Request, Response);
      Res.status = Response.Status;
      if (!Response.Location.empty()) Res.set_header("Location", Response.Location);
      if (Response.CloseConnection) Res.set_header("Connection", "close");
      Res.set_header("Server", TWebInterface::ServerSoftware);
      // Read after the command has run, because login and logout renew the id; the comparison
      // below then sends the new one.
      const std::string SessionId = Request.Session->Id();
      if (SessionId != CookieId)
        Res.set_header("Set-Cookie", std::string(SessionCookieName) + "=" + SessionId +
                                         "; Path=/; HttpOnly; SameSite=Strict");
      Res.set_content(Response.Body, Response.ContentType.empty() ? "text/html" : Response.ContentType);
    };
    Server->Get(".*", Handler);
    Server->Post(".*", Handler);
    if (!Server->BindToPort(Binding.IP, Port)) {
      // No listening thread exists yet, so this only drops the servers bound so far.
      Stop();
      throw std::runtime_error("cannot listen on " + Binding.IP + " port " + std::to_string(Port));
    }
    FServers.push_back(std::move(Server));
  }
  for (size_t I = 0; I < FServers.size(); ++I) {
    FEnded.push_back(std::make_unique<std::atomic<bool>>(false));
    FThreads.emplace_back([S = FServers[I].get(), Ended = FEnded[I].get()] {
      S->listen_after_bind();
      *Ended = true;
    });
  }
  // A pool that takes longer than 5 seconds is not an error; Start just goes on.
  for (std::future<void>& Ready : FReady) Ready.wait_for(std::chrono::seconds(5));
  FReady.clear();
}

void TWebHTTPServer::Stop() {
  // A stop that comes before the listening loop has begun is not seen by it: repeat until the
  // loop has ended.
  for (size_t I = 0; I < FThreads.size(); ++I) {
    while (!*FEnded[I]) {
      FServers[I]->stop();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    FThreads[I].join();
  }
  FThreads.clear();
  FEnded.clear();
  FReady.clear();
  FServers.clear();
}
