// The yardstick of the relay benchmark: a thread that sends every datagram straight back to where it
// came from (recvfrom, then sendto), nothing else.
#pragma once

#include <arpa/inet.h>
#include <atomic>
#include <cstdint>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

// Owns one loopback UDP socket and one thread, both living as long as the object. The constructor
// binds the socket and starts the thread, callers send to Port(), and the destructor raises FStop
// and joins. Only FStop changes while the thread runs.
class TBareRelay {
public:
  TBareRelay() {
    FSocket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int Size = 4 << 20;
    setsockopt(FSocket, SOL_SOCKET, SO_RCVBUF, &Size, sizeof Size);
    timeval Wake{0, 100000};  // lets the thread see FStop
    setsockopt(FSocket, SOL_SOCKET, SO_RCVTIMEO, &Wake, sizeof Wake);
    if (FSocket < 0 || bind(FSocket, reinterpret_cast<sockaddr*>(&A), sizeof A) != 0)
      throw std::runtime_error("bare relay: cannot bind");
    // Port 0 in the bind lets the kernel pick a free port, which is read back here.
    socklen_t Len = sizeof A;
    getsockname(FSocket, reinterpret_cast<sockaddr*>(&A), &Len);
    FPort = ntohs(A.sin_port);
    FThread = std::thread([this] { Run(); });
  }
  ~TBareRelay() {
    // The join comes before the close, so the thread never uses a closed descriptor; the receive
    // timeout ends its wait within about 100 ms.
    FStop = true;
    FThread.join();
    close(FSocket);
  }
  uint16_t Port() const { return FPort; }

private:
  void Run() {
    uint8_t Buffer[65536];
    while (!FStop) {
      sockaddr_in From{};
      socklen_t Len = sizeof From;
      ssize_t N = recvfrom(FSocket, Buffer, sizeof Buffer, 0, reinterpret_cast<sockaddr*>(&From), &Len);
      // A timeout returns -1 and only leads back to the FStop test; an empty datagram (N = 0) is
      // echoed too.
      if (N >= 0) sendto(FSocket, Buffer, static_cast<size_t>(N), 0, reinterpret_cast<sockaddr*>(&From), Len);
    }
  }

  int FSocket = -1;
  uint16_t FPort = 0;
  std::atomic<bool> FStop{false};
  std::thread FThread;
};
