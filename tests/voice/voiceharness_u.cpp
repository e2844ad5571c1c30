/*
 * Runs a small voice server inside a test: received datagrams become packets in the buffer, one
 * listener thread takes events out, answers logins and removes ended connections, and test threads
 * wait for what it records. FBuffer is shared by the receive callback, the sender and the listener
 * under its own lock; FEventLock separately guards the recorded events and the pause flag.
 * Construction starts receiving, then sending, then listening. Destruction marks the buffer done
 * first, so that the loops can end, and closes the UDP server last.
 */
#include "voiceharness_u.h"

#include <chrono>
#include <stdexcept>

namespace {
// Whole datagram sizes; the header size is subtracted where the packets are built.
constexpr size_t LoginReplySize = 436, EndOfLoginSize = 280;

// Holds the buffer's lock for a scope, so it is released even when a callback throws.
class TBufferLock {
public:
  explicit TBufferLock(TCustomPacketBuffer& Buffer) : FBuffer(Buffer) { FBuffer.Lock(); }
  ~TBufferLock() { FBuffer.Unlock(); }
  TBufferLock(const TBufferLock&) = delete;
  TBufferLock& operator=(const TBufferLock&) = delete;

private:
  TCustomPacketBuffer& FBuffer;
};
}  // namespace

TVoiceHarness::TVoiceHarness(THarnessOptions Options) : FOptions(std::move(Options)), FBuffer(true, FOptions.Flags) {
  FUdp.AddBinding("127.0.0.1", 0);
  FUdp.SetOnRead([this](const std::vector<TUDPDatagram>& Batch) {
    // The server still receives between the buffer's shutdown and Deactivate; such datagrams are
    // dropped here.
    if (FBuffer.IsShutDown()) return;
    std::vector<std::unique_ptr<TPacket>> Datagrams;
    for (const TUDPDatagram& D : Batch) Datagrams.push_back(MakePacket(D.Data, D.Size, D.Peer, D.PeerIP, D.LocalIP));
    FBuffer.ReceivePackets(Datagrams);
  });
  FUdp.Activate();
  FSender = std::make_unique<TVXUDPSender>(1, FBuffer, FUdp);
  FSender->Resume();
  FListener = std::thread([this] { Run(); });
}

TVoiceHarness::~TVoiceHarness() {
  FBuffer.MarkThreadDone(1);
  FBuffer.MarkThreadDone(0);
  // A paused listener sleeps on FEventSignal, which the marks above do not touch. This call wakes
  // it; without it the join would hang.
  Pause(false);
  FListener.join();
  FSender->Terminate();
  FSender->WaitFor();
  FUdp.Deactivate();
}

void TVoiceHarness::Run() {
  for (;;) {
    {
      // The block releases the lock before GetNextPacket, which may wait long; holding it would
      // lock out Record and the tests. A listener already inside GetNextPacket still records one
      // more event after a pause.
      std::unique_lock<std::mutex> L(FEventLock);
      FEventSignal.wait(L, [this] { return !FPaused || FBuffer.IsShutDown(); });
    }
    TListenerEvent E;
    FBuffer.GetNextPacket(E.PlayerId, E.Status, E.Datagram);
    if (E.Status == bsShutDown) return;
    // The packet kind is tested before the control header is read. An answered login is recorded
    // below as well.
    if (E.Status == bsPacket && E.PlayerId == 0 && FAcceptLogins && IsControlPacket(*E.Datagram) &&
        ControlHeader(*E.Datagram).Code() == CMD_cs_LoginStep1)
      AcceptLogin(*E.Datagram);
    // Removal precedes recording, so a test that has seen the event finds State at -1.
    if (E.Status == bsTimedOut || E.Status == bsClosed) FBuffer.RemoveConnection(E.PlayerId);
    Record(std::move(E));
  }
}

void TVoiceHarness::AcceptLogin(const TPacket& Request) {
  const uint32_t Id = ++FNextPlayerId;
  // Unsigned arithmetic wraps at 32 bits. For Id 1 this gives 0x5EED0000 ^ 0x9E3779B1 =
  // 0xC0DA79B1; the odd multiplier keeps keys distinct.
  const uint32_t Key = 0x5EED0000u ^ (Id * 2654435761u);
  FBuffer.AddConnection(Id, Key, Request.PeerIP, Request.PeerPort, 1, Request.LocalIP);
  // Runs before the reply is queued, so the settings already hold for the first packet sent.
  if (FOptions.Tune) WithConnection(Id, FOptions.Tune);
  auto Reply = NewControlPacket(CMD_sc_LoginStep2, 0, Id, LoginReplySize - ControlHeaderSize);
  Reply->SetI32(88, FOptions.LoginResult);
  Reply->SetU32(172, Key);
  Reply->SetU32(176, Id);
  const bool Accepted = FOptions.LoginResult == 1;
  Send(std::move(Reply), !Accepted);
  if (Accepted) Send(NewCommandPacket(CMD_sc_LoginStep6, Key, Id, EndOfLoginSize - CommandHeaderSize));
}

void TVoiceHarness::Record(TListenerEvent Event) {
  std::lock_guard<std::mutex> L(FEventLock);
  FEvents.push_back(std::move(Event));
  FEventSignal.notify_all();
}

std::optional<TListenerEvent> TVoiceHarness::WaitForEvent(const std::function<bool(const TListenerEvent&)>& Match,
                                                          int TimeoutMs) {
  std::unique_lock<std::mutex> L(FEventLock);
  std::optional<TListenerEvent> Found;
  // Scans from the oldest event on every wake-up. Match runs under FEventLock and must not call
  // methods that take it, such as EventCount.
  FEventSignal.wait_for(L, std::chrono::milliseconds(TimeoutMs), [&] {
    for (auto It = FEvents.begin(); It != FEvents.end(); ++It) {
      if (!Match(*It)) continue;
      Found = std::move(*It);
      FEvents.erase(It);
      return true;
    }
    return false;
  });
  return Found;
}

std::optional<TListenerEvent> TVoiceHarness::WaitForPacket(uint32_t PlayerId, int TimeoutMs) {
  return WaitForStatus(PlayerId, bsPacket, TimeoutMs);
}

std::optional<TListenerEvent> TVoiceHarness::WaitForStatus(uint32_t PlayerId, TBufferStatus Status, int TimeoutMs) {
  return WaitForEvent([&](const TListenerEvent& E) { return E.PlayerId == PlayerId && E.Status == Status; }, TimeoutMs);
}

size_t TVoiceHarness::EventCount() {
  std::lock_guard<std::mutex> L(FEventLock);
  return FEvents.size();
}

void TVoiceHarness::Pause(bool Paused) {
  // Changing the flag under the lock keeps it from slipping between the listener's check and its
  // sleep.
  std::lock_guard<std::mutex> L(FEventLock);
  FPaused = Paused;
  FEventSignal.notify_all();
}

bool TVoiceHarness::WithConnection(uint32_t PlayerId, const std::function<void(TSingleConnection&)>& F) {
  TBufferLock L(FBuffer);
  TSingleConnection* C = FBuffer.FindConnection(PlayerId);
  if (C) F(*C);
  return C != nullptr;
}

int TVoiceHarness::State(uint32_t PlayerId) {
  int S = -1;
  WithConnection(PlayerId, [&](TSingleConnection& C) { S = C.State; });
  return S;
}

bool TVoiceHarness::WaitForState(uint32_t PlayerId, int Wanted, int TimeoutMs) {
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
  // State changes raise no signal here, hence the polling. A time-out of 0 still checks once.
  while (State(PlayerId) != Wanted) {
    if (std::chrono::steady_clock::now() >= Deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::unique_ptr<TProtocolClient> TVoiceHarness::Connect(TClientOptions Options) {
  Options.ServerPort = Port();
  auto Client = std::make_unique<TProtocolClient>(Options);
  const TLoginReply Reply = Client->Login(TLoginRequest{}, 3000);
  if (Reply.LoginResult != 1) throw std::runtime_error("login refused or unanswered");
  if (!Client->WaitForCommandCode(CMD_sc_LoginStep6, 3000)) throw std::runtime_error("no end of login");
  // The client can have its last login packet before the server counts the connection as
  // established, so the server's side is awaited too.
  if (!WaitForState(Client->PlayerId(), csEstablished, 3000)) throw std::runtime_error("connection not established");
  return Client;
}
