#include "udpsender_u.h"

#include "PacketBuffers.h"
#include "udpserver_u.h"

namespace {
// Between the buffer's shut-down and Terminate the thread idles instead of spinning.
constexpr int ShutDownIdleMs = 20;
}  // namespace

TVXUDPSender::TVXUDPSender(int32_t ServerId_, TCustomPacketBuffer& Buffer_, TUDPServer& UDPServer_)
    : ServerId(ServerId_), Buffer(Buffer_), UDPServer(UDPServer_) {}

TVXUDPSender::~TVXUDPSender() {
  Terminate();
  WaitFor();
}

void TVXUDPSender::Resume() {
  if (!Thread.joinable()) Thread = std::thread(&TVXUDPSender::Execute, this);
}

void TVXUDPSender::Terminate() {
  Terminated = true;
  TerminateEvent.SetEvent();
}

void TVXUDPSender::WaitFor() {
  if (Thread.joinable()) Thread.join();
}

void TVXUDPSender::Execute() {
  while (!(Terminated && Buffer.IsShutDown())) {
    try {
      Current = Buffer.GetPacket(-1);
    } catch (...) {
      Current.reset();
    }
    if (!Current) {
      if (Buffer.IsShutDown() && !Terminated) TerminateEvent.WaitFor(ShutDownIdleMs);
      continue;
    }
    try {
      // Counted as sent by the buffer already, whether or not the send succeeds.
      UDPServer.SendFrom(Current->LocalIP, Current->PeerIP, Current->PeerPort, Current->Memory(), Current->Size());
    } catch (...) {
    }
    Current.reset();
  }
}
