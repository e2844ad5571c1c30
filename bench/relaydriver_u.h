// Drives a datagram relay on loopback: keeps a fixed number of datagrams in flight towards it and
// counts what comes back; the same driver measures the bare relay and the server's path.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

#include "clientsocket_u.h"

struct TRelayFigures {
  uint64_t Sent = 0;
  uint64_t Received = 0;
  uint64_t Lost = 0;  // given up after a pause
  double Seconds = 0;
  double PerSecond() const { return Seconds > 0 ? Received / Seconds : 0; }
};

// Sends Count datagrams made by Make(i) from Socket, at most Window unanswered at a time, and stops
// when all came back or nothing came for 300 ms (a lost datagram frees its place then).
inline TRelayFigures DriveRelay(TClientSocket& Socket, uint64_t Count, uint64_t Window,
                                const std::function<void(uint64_t, std::vector<uint8_t>&)>& Make) {
  using TClock = std::chrono::steady_clock;
  TRelayFigures F;
  std::vector<uint8_t> Datagram;
  const auto Start = TClock::now();
  auto LastReceive = Start;
  while (F.Received + F.Lost < Count) {
    while (F.Sent < Count && F.Sent - F.Received - F.Lost < Window) {
      Make(F.Sent, Datagram);
      Socket.Send(Datagram);
      ++F.Sent;
    }
    if (Socket.Receive(50)) {
      ++F.Received;
      LastReceive = TClock::now();
    } else if (TClock::now() - LastReceive > std::chrono::milliseconds(300)) {
      if (F.Sent == Count) break;
      F.Lost = F.Sent - F.Received;  // give their places to new datagrams
      LastReceive = TClock::now();
    }
  }
  F.Seconds = std::chrono::duration<double>(LastReceive - Start).count();
  return F;
}
