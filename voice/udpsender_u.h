// The one thread per virtual server that puts datagrams on the wire: it takes the next datagram
// from the packet buffer (already chosen fairly, stamped and addressed) and sends it from the UDP
// binding of its local address. It holds no lock; the send happens outside the buffer's lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include "Packets.h"
#include "events.h"

class TCustomPacketBuffer;
class TUDPServer;

class TVXUDPSender {
 public:
  // Created suspended; Resume starts it.
  TVXUDPSender(int32_t ServerId, TCustomPacketBuffer& Buffer, TUDPServer& UDPServer);
  // Terminates and waits; the buffer must be shut down (or be shutting down) for the wait to end.
  ~TVXUDPSender();
  TVXUDPSender(const TVXUDPSender&) = delete;
  TVXUDPSender& operator=(const TVXUDPSender&) = delete;

  void Resume();
  void Terminate();
  // Joins the thread; returns once the buffer has shut down and Terminate was called.
  void WaitFor();

  const int32_t ServerId;

 private:
  void Execute();

  TCustomPacketBuffer& Buffer;
  TUDPServer& UDPServer;
  std::unique_ptr<TPacket> Current;
  std::atomic<bool> Terminated{false};
  TWindowsEvent TerminateEvent;
  std::thread Thread;
};
