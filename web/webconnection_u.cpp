#include "webconnection_u.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace {

using Clock = std::chrono::steady_clock;

// How often an idle connection looks whether the server is stopping.
constexpr int StopCheckMs = 50;

constexpr char BusyAnswer[] = "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";

// The numeric address and port of a socket's peer (Peer) or of its own end; empty and 0 when
// unknown.
void Endpoint(socket_t Sock, bool Peer, std::string& IP, int& Port) {
  IP.clear();
  Port = 0;
  sockaddr_storage Address{};
  socklen_t Length = sizeof Address;
  auto* Raw = reinterpret_cast<sockaddr*>(&Address);
  if ((Peer ? ::getpeername(Sock, Raw, &Length) : ::getsockname(Sock, Raw, &Length)) != 0) return;
  std::array<char, NI_MAXHOST> Host{};
  std::array<char, NI_MAXSERV> Service{};
  if (::getnameinfo(Raw, Length, Host.data(), Host.size(), Service.data(), Service.size(),
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0)
    return;
  IP = Host.data();
  Port = std::atoi(Service.data());
}

// Waits until the socket is ready for Events, at most TimeoutMs; false on time-out or error.
bool WaitReady(socket_t Sock, short Events, int TimeoutMs) {
  pollfd Entry{Sock, Events, 0};
  for (;;) {
    const int Ready = ::poll(&Entry, 1, std::max(TimeoutMs, 0));
    if (Ready >= 0 || errno != EINTR) return Ready > 0;
  }
}

int Milliseconds(Clock::duration D) {
  return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(D).count());
}

// A connection's socket as cpp-httplib reads and writes it, with a buffer for its line reader
// and a deadline for the request being read.
class TDeadlineStream : public httplib::Stream {
public:
  TDeadlineStream(socket_t Sock, const TWebServerLimits& Limits) : FSock(Sock), FLimits(Limits) {}

  // Waits for the first byte of the next request, at most the keep-alive time; false when none
  // came or Stopping() turned true. The request's deadline starts then.
  template <typename TStopping>
  bool WaitForRequest(const TStopping& Stopping) {
    const Clock::time_point Until = Clock::now() + std::chrono::seconds(FLimits.KeepAliveSeconds);
    while (FOffset == FFilled && !Stopping()) {
      const int Left = Milliseconds(Until - Clock::now());
      if (Left <= 0) return false;
      if (WaitReady(FSock, POLLIN, std::min(Left, StopCheckMs))) break;
    }
    FDeadline = Clock::now() + std::chrono::seconds(FLimits.RequestSeconds);
    return !Stopping();
  }

  bool is_readable() const override {
    if (FOffset < FFilled) return true;
    const int Left = Milliseconds(FDeadline - Clock::now());
    if (Left > 0 && WaitReady(FSock, POLLIN, std::min<int>(Left, static_cast<int>(FLimits.ReadSeconds * 1000))))
      return true;
    FCutOff = FCutOff || Clock::now() >= FDeadline;
    return false;
  }

  // Whether a request ran out of its time: the connection is not worth keeping then.
  bool CutOff() const { return FCutOff; }

  bool is_writable() const override {
    return WaitReady(FSock, POLLOUT, static_cast<int>(FLimits.WriteSeconds * 1000));
  }

  ssize_t read(char* Ptr, size_t Size) override {
    if (FOffset == FFilled) {
      if (!is_readable()) return -1;
      ssize_t Got;
      do Got = ::recv(FSock, FBuffer.data(), FBuffer.size(), 0);
      while (Got < 0 && errno == EINTR);
      if (Got <= 0) return Got;
      FOffset = 0;
      FFilled = static_cast<size_t>(Got);
    }
    const size_t Count = std::min(Size, FFilled - FOffset);
    std::memcpy(Ptr, FBuffer.data() + FOffset, Count);
    FOffset += Count;
    return static_cast<ssize_t>(Count);
  }

  ssize_t write(const char* Ptr, size_t Size) override {
    if (!is_writable()) return -1;
    ssize_t Sent;
    do Sent = ::send(FSock, Ptr, Size, MSG_NOSIGNAL);
    while (Sent < 0 && errno == EINTR);
    return Sent;
  }

  void get_remote_ip_and_port(std::string& IP, int& Port) const override { Endpoint(FSock, true, IP, Port); }
  void get_local_ip_and_port(std::string& IP, int& Port) const override { Endpoint(FSock, false, IP, Port); }
  socket_t socket() const override { return FSock; }

private:
  const socket_t FSock;
  const TWebServerLimits& FLimits;
  Clock::time_point FDeadline = Clock::now();
  mutable bool FCutOff = false;
  std::array<char, 4096> FBuffer{};
  size_t FOffset = 0;
  size_t FFilled = 0;
};

class TSocketCloser {
public:
  explicit TSocketCloser(socket_t Sock) : FSock(Sock) {}
  ~TSocketCloser() {
    ::shutdown(FSock, SHUT_RDWR);
    ::close(FSock);
  }
  TSocketCloser(const TSocketCloser&) = delete;
  TSocketCloser& operator=(const TSocketCloser&) = delete;

private:
  const socket_t FSock;
};

}  // namespace

bool TGuardedHTTPServer::BindToPort(const std::string& Host, int Port) {
  return bind_to_port(Host, Port) && ::listen(svr_sock_, static_cast<int>(FLimits.ConnectionThreads)) == 0;
}

bool TGuardedHTTPServer::process_and_close_socket(socket_t Sock) {
  std::string Peer;
  int PeerPort;
  Endpoint(Sock, true, Peer, PeerPort);
  // Declared after the socket's closer, so the place is given up before the peer sees the close
  // and a peer that reconnects at once finds it free.
  const TSocketCloser Closer(Sock);
  const TAddressPlace Place(FOpen, Peer);
  if (!Place.Held()) {
    // Told, not just dropped, so that a browser shows why; nothing waits for the peer to read it.
    (void)::send(Sock, BusyAnswer, sizeof BusyAnswer - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    return false;
  }
  const int NoDelay = FLimits.NoDelay ? 1 : 0;
  ::setsockopt(Sock, IPPROTO_TCP, TCP_NODELAY, &NoDelay, sizeof NoDelay);
  TDeadlineStream Stream(Sock, FLimits);
  const auto Stopping = [this] { return svr_sock_ == INVALID_SOCKET; };
  bool Served = true;
  for (size_t Left = FLimits.MaxKeepAliveRequests; Left > 0 && Stream.WaitForRequest(Stopping); --Left) {
    bool Closed = false;
    Served = process_request(Stream, Left == 1, Closed, nullptr);
    if (!Served || Closed || Stream.CutOff()) break;
  }
  return Served;
}
