#pragma once
// A socket (TCP unless asked otherwise) bound to a loopback port that the system chose, listening
// when asked: a port that is taken for as long as the object lives, or, closed at once, a port
// that was just free.
#include <algorithm>
#include <arpa/inet.h>
#include <cstdint>
#include <fstream>
#include <netinet/in.h>
#include <random>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

// A port that is free on loopback now (Type SOCK_DGRAM or SOCK_STREAM). It is taken from below
// the system's ephemeral range: a port the kernel handed out there can be given again to any
// client socket of a test running alongside before the server under test binds it. The start is
// random, so tests running side by side rarely probe the same ports.
inline uint16_t FreeLoopbackPort(int Type) {
  int EphemeralLow = 32768;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> EphemeralLow;
  const int Low = std::max(1024, EphemeralLow - 16384);
  const int Count = std::max(1, EphemeralLow - Low);
  const int Start = static_cast<int>(std::random_device()() % static_cast<unsigned>(Count));
  for (int Step = 0; Step < Count; ++Step) {
    const int Fd = ::socket(AF_INET, Type, 0);
    if (Fd < 0) break;
    sockaddr_in Address{};
    Address.sin_family = AF_INET;
    Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Address.sin_port = htons(static_cast<uint16_t>(Low + (Start + Step) % Count));
    const bool Bound = ::bind(Fd, reinterpret_cast<sockaddr*>(&Address), sizeof Address) == 0;
    ::close(Fd);
    if (Bound) return ntohs(Address.sin_port);
  }
  throw std::runtime_error("no free loopback port");
}

inline uint16_t FreeUdpPort() { return FreeLoopbackPort(SOCK_DGRAM); }

class TLoopbackSocket {
public:
  explicit TLoopbackSocket(bool Listen, int Type = SOCK_STREAM) {
    FFd = ::socket(AF_INET, Type, 0);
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
