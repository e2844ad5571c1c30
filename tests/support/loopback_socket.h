#pragma once
// A TCP socket bound to a loopback port that the system chose, listening when asked: a port that
// is taken for as long as the object lives, or, closed at once, a port that was just free.
#include <arpa/inet.h>
#include <cstdint>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

// A port that is free on loopback now (Type SOCK_DGRAM or SOCK_STREAM); the kernel hands out a
// different one to each caller, so tests running side by side do not meet.
inline uint16_t FreeLoopbackPort(int Type) {
  const int Fd = ::socket(AF_INET, Type, 0);
  sockaddr_in Address{};
  Address.sin_family = AF_INET;
  Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t Length = sizeof Address;
  const bool Bound = Fd >= 0 && ::bind(Fd, reinterpret_cast<sockaddr*>(&Address), sizeof Address) == 0 &&
                     ::getsockname(Fd, reinterpret_cast<sockaddr*>(&Address), &Length) == 0;
  if (Fd >= 0) ::close(Fd);
  if (!Bound) throw std::runtime_error("no free loopback port");
  return ntohs(Address.sin_port);
}

inline uint16_t FreeUdpPort() { return FreeLoopbackPort(SOCK_DGRAM); }

class TLoopbackSocket {
public:
  explicit TLoopbackSocket(bool Listen) {
    FFd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in Address{};
    Address.sin_family = AF_INET;
    Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t Length = sizeof Address;
    if (FFd < 0 || ::bind(FFd, reinterpret_cast<sockaddr*>(&Address), sizeof Address) != 0 ||
        (Listen && ::listen(FFd, 1) != 0) ||
        ::getsockname(FFd, reinterpret_cast<sockaddr*>(&Address), &Length) != 0) {
      Close();
      throw std::runtime_error("no loopback socket");
    }
    FPort = ntohs(Address.sin_port);
  }
  ~TLoopbackSocket() { Close(); }
  TLoopbackSocket(const TLoopbackSocket&) = delete;
  TLoopbackSocket& operator=(const TLoopbackSocket&) = delete;

  void Close() {
    if (FFd >= 0) ::close(FFd);
    FFd = -1;
  }
  uint16_t Port() const { return FPort; }
  int Fd() const { return FFd; }

private:
  int FFd = -1;
  uint16_t FPort = 0;
};
