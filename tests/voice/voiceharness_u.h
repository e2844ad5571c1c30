// A voice server without the listener's handlers: the packet buffer, the UDP server on a loopback
// port of the system's choice and the sender thread, driven by a small loop in the listener's
// place that accepts logins, drops connections that time out or close, and records every other
// event for the test to inspect.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "PacketBuffers.h"
#include "protocolclient_u.h"
#include "testpackets_u.h"
#include "udpsender_u.h"
#include "udpserver_u.h"

struct TListenerEvent {
  uint32_t PlayerId = 0;
  TBufferStatus Status = bsPacket;
  std::unique_ptr<TPacket> Datagram;  // bsPacket only
};

struct THarnessOptions {
  uint8_t Flags = cfResends | cfTimeouts | 4;
  // Login result the harness answers with; 1 accepts (reply, then the end of login), anything
  // else refuses (reply sent with close-after).
  int32_t LoginResult = 1;
  // Applied to every new connection under the buffer's lock (shorter time-outs and the like).
  std::function<void(TSingleConnection&)> Tune;
};

class TVoiceHarness {
public:
  explicit TVoiceHarness(THarnessOptions Options = {});
  ~TVoiceHarness();

  uint16_t Port() const { return FUdp.BoundPort(0); }
  TCustomPacketBuffer& Buffer() { return FBuffer; }

  // The next recorded event that Match accepts (removed); others stay recorded.
  std::optional<TListenerEvent> WaitForEvent(const std::function<bool(const TListenerEvent&)>& Match, int TimeoutMs);
  std::optional<TListenerEvent> WaitForPacket(uint32_t PlayerId, int TimeoutMs);
  std::optional<TListenerEvent> WaitForStatus(uint32_t PlayerId, TBufferStatus Status, int TimeoutMs);
  size_t EventCount();

  // While paused the loop takes nothing more from the buffer (a listener busy elsewhere).
  void Pause(bool Paused);
  // Login requests are recorded instead of answered while off.
  void SetAcceptLogins(bool Accept) { FAcceptLogins = Accept; }

  void Send(std::unique_ptr<TPacket> Datagram, bool CloseAfter = false) {
    FBuffer.SendPacket(std::move(Datagram), CloseAfter);
  }
  // The connection's state under the buffer's lock; -1 when there is none.
  int State(uint32_t PlayerId);
  bool WaitForState(uint32_t PlayerId, int State, int TimeoutMs);
  // Runs F on the connection under the buffer's lock; false when there is none.
  bool WithConnection(uint32_t PlayerId, const std::function<void(TSingleConnection&)>& F);

  // A client logged in through the harness whose connection the server holds as established.
  std::unique_ptr<TProtocolClient> Connect(TClientOptions Options = {});

private:
  void Run();
  void AcceptLogin(const TPacket& Request);
  void Record(TListenerEvent Event);

  THarnessOptions FOptions;
  TCustomPacketBuffer FBuffer;
  TUDPServer FUdp{0};
  std::unique_ptr<TVXUDPSender> FSender;
  std::thread FListener;
  std::atomic<bool> FAcceptLogins{true};
  uint32_t FNextPlayerId = 0;  // listener thread only

  std::mutex FEventLock;
  std::condition_variable FEventSignal;
  std::deque<TListenerEvent> FEvents;
  bool FPaused = false;
};
