#pragma once
// A TCP socket bound to a loopback port that the system chose, listening when asked: a port that
// is taken for as long as the object lives, or, closed at once, a port that was just free.
#include <arpa/inet.h>
#include <cstdint>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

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
