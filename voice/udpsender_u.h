// The one thread per virtual server that puts datagrams on the wire: it takes the next datagrams
// from the packet buffer (already chosen fairly, stamped and addressed), a batch under one lock
// hold, and sends them from the UDP bindings of their local addresses in as few system calls as
// the bindings allow. It holds no lock; the sends happen outside the buffer's lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "Packets.h"
#include "events.h"
#include "udpserver_u.h"

class TCustomPacketBuffer;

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
  // The datagrams being sent, and what the UDP server is handed for them.
  std::vector<std::unique_ptr<TPacket>> Current;
  std::vector<TUDPOutgoing> Outgoing;
  std::atomic<bool> Terminated{false};
  TWindowsEvent TerminateEvent;
  std::thread Thread;
};
