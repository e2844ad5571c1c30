// The yardstick of the load benchmark: a thread that receives one datagram at a time and sends one
// copy of each voice datagram to every other listener with sendmmsg, nothing else. A listener makes
// itself known by any control datagram (a ping). The client voice header becomes the server voice
// header once per datagram; all listeners share one session key, so one copy serves them all. Its
// socket keeps the system's buffer sizes, like the server's, so that neither absorbs a backlog the
// other could not.
#pragma once

#include <arpa/inet.h>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <netinet/in.h>
#include <set>
#include <stdexcept>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

class TBareFanOutRelay {
public:
  TBareFanOutRelay() {
    FSocket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval Wake{0, 100000};  // lets the thread see FStop
    setsockopt(FSocket, SOL_SOCKET, SO_RCVTIMEO, &Wake, sizeof Wake);
    if (FSocket < 0 || bind(FSocket, reinterpret_cast<sockaddr*>(&A), sizeof A) != 0)
      throw std::runtime_error("bare fan-out relay: cannot bind");
    socklen_t Len = sizeof A;
    getsockname(FSocket, reinterpret_cast<sockaddr*>(&A), &Len);
    FPort = ntohs(A.sin_port);
    FThread = std::thread([this] { Run(); });
  }
  ~TBareFanOutRelay() {
    FStop = true;
    FThread.join();
    close(FSocket);
  }
  uint16_t Port() const { return FPort; }
  size_t ListenerCount() const { return FListenerCount; }

private:
  static constexpr uint16_t ClientVoice = 0xBEF2, ServerVoice = 0xBEF3, Control = 0xBEF4;
  static constexpr size_t ClientHeader = 16, ServerHeader = 22;
  static constexpr size_t MaxBatch = 1024;  // what one sendmmsg takes

  static uint64_t KeyOf(const sockaddr_in& A) { return (uint64_t{A.sin_addr.s_addr} << 16) | A.sin_port; }

  void Run() {
    std::vector<uint8_t> In(65536), Out(65536 + ServerHeader);
    std::set<uint64_t> Known;
    std::vector<sockaddr_in> Listeners;
    std::vector<mmsghdr> Headers;
    iovec Io{};
    while (!FStop) {
      sockaddr_in From{};
      socklen_t Len = sizeof From;
      const ssize_t N = recvfrom(FSocket, In.data(), In.size(), 0, reinterpret_cast<sockaddr*>(&From), &Len);
      if (N < 2) continue;
      const uint16_t Kind = static_cast<uint16_t>(In[0] | (In[1] << 8));
      if (Kind == Control) {
        if (Known.insert(KeyOf(From)).second) {
          Listeners.push_back(From);
          FListenerCount = Listeners.size();
        }
        continue;
      }
      if (Kind != ClientVoice || static_cast<size_t>(N) < ClientHeader) continue;
      const size_t Size = static_cast<size_t>(N) + ServerHeader - ClientHeader;
      std::memcpy(Out.data(), In.data(), ClientHeader);
      Out[0] = ServerVoice & 0xFF;
      Out[1] = ServerVoice >> 8;
      std::memcpy(Out.data() + 16, In.data() + 8, 4);   // speaker: the sender's player id
      std::memcpy(Out.data() + 20, In.data() + 12, 2);  // speaker's counter
      std::memcpy(Out.data() + ServerHeader, In.data() + ClientHeader, static_cast<size_t>(N) - ClientHeader);
      Io = iovec{Out.data(), Size};
      Headers.clear();
      const uint64_t Sender = KeyOf(From);
      for (sockaddr_in& To : Listeners) {
        if (KeyOf(To) == Sender) continue;
        mmsghdr& H = Headers.emplace_back();
        H = mmsghdr{};
        H.msg_hdr.msg_name = &To;
        H.msg_hdr.msg_namelen = sizeof To;
        H.msg_hdr.msg_iov = &Io;
        H.msg_hdr.msg_iovlen = 1;
      }
      for (size_t Done = 0; Done < Headers.size();) {
        const int Sent = sendmmsg(FSocket, Headers.data() + Done,
                                  static_cast<unsigned>(std::min(MaxBatch, Headers.size() - Done)), 0);
        Done += Sent > 0 ? static_cast<size_t>(Sent) : 1;
      }
    }
  }

  int FSocket = -1;
  uint16_t FPort = 0;
  std::atomic<bool> FStop{false};
  std::atomic<size_t> FListenerCount{0};
  std::thread FThread;
};
