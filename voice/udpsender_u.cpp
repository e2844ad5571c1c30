/*
 * Moves packets from Buffer to UDPServer on its own thread: GetPackets fills Current, each packet
 * becomes an entry of Outgoing that points into it, and SendBatch takes the whole list. The loop
 * ends only once Terminate was called and the buffer reports its shut-down; either one alone keeps
 * it running.
 */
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
  Current.reserve(TCustomPacketBuffer::SendBatchSize);
  Outgoing.reserve(TCustomPacketBuffer::SendBatchSize);
  while (!(Terminated && Buffer.IsShutDown())) {
    try {
      Buffer.GetPackets(Current, TCustomPacketBuffer::SendBatchSize, -1);
    } catch (...) {
    }
    if (Current.empty()) {
      if (Buffer.IsShutDown() && !Terminated) TerminateEvent.WaitFor(ShutDownIdleMs);
      continue;
    }
    try {
      Outgoing.clear();
      for (const std::unique_ptr<TPacket>& Datagram : Current)
        Outgoing.push_back(TUDPOutgoing{&Datagram->LocalIP, &Datagram->PeerAddress, Datagram->Memory(), Datagram->Size()});
      // Counted as sent by the buffer already, whether or not the send succeeds.
      UDPServer.SendBatch(Outgoing);
    } catch (...) {
    }
    // Outgoing points into these packets, so they are freed only after SendBatch has returned.
    // Emptying the list also keeps a GetPackets that throws from sending the old batch again.
    Current.clear();
  }
}
