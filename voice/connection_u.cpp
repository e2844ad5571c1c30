/*
 * Runs the sending, the receiving and the shutdown of one connection. GetPacketToSend yields at
 * most one datagram per call, and a command it sends also stays in the window until HandleAck
 * frees the slot. On arrival AcceptCommand decides and queues the acknowledgement, StoreCommand
 * files what got cvStore, NextInOrder hands the datagrams out in sequence, and Reassemble relies
 * on that order to join fragments. State links the two directions: sending the last command, and
 * then receiving its acknowledgement, moves a closing connection towards csClosed.
 */
#include "connection_u.h"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <numeric>

namespace {

constexpr int32_t MaxMeasuredMs = 120000;
constexpr int32_t KeepAliveMs = 1010;
constexpr int32_t OneSpeakerLingerMs = 1000;
constexpr int32_t VoiceCounterWrap = 65536;
constexpr int32_t VoiceLossJumpLimit = 10000;
// An expected voice counter above this and a counter below 16 mean the counter wrapped.
constexpr int32_t VoiceWrapZone = 64535;

// Sender as the one-speaker mode reads it: the speaker of relayed voice, else the player id.
uint32_t VoiceSender(const TPacket& Datagram) {
  return IsVoiceS2CPacket(Datagram) ? Datagram.U32(16) : GetPlayerId(Datagram);
}

// The window keeps the original for resending, so what goes out must be a separate object that the
// caller owns.
std::unique_ptr<TPacket> CopyOf(TPacket& Source) {
  auto Copy = std::make_unique<TPacket>();
  AssignPacket(*Copy, Source);
  return Copy;
}

}  // namespace

TSingleConnection::TSingleConnection(bool ServerSide_, const std::string& LocalIP_)
    : ServerSide(ServerSide_), LocalIP(LocalIP_) {
  // All sixteen samples start at 50, so the call below derives Ping 50 and ResendTimeout 100 (1.5
  // times 50 is 75, under the floor of 100).
  RttSamples.fill(50);
  AddRoundTripSample(50);
}

void TSingleConnection::AddLost(int64_t Count) {
  // Tested by subtraction, because adding first could overflow; the total then stays at the
  // maximum.
  if (Count > std::numeric_limits<int64_t>::max() - Lost) {
    Lost = std::numeric_limits<int64_t>::max();
    return;
  }
  Lost += Count;
}

// ---- sending ----

std::unique_ptr<TPacket> TSingleConnection::TakeResend(const TPerformanceTime& Reference) {
  if ((Flags & cfResends) == 0) return nullptr;
  // Filled slots lie without gaps from slot 0, so the first empty one ends the search.
  for (int32_t I = 0; I < WindowSize && WindowSlots[static_cast<size_t>(I)]; ++I) {
    if (ResendTimers[static_cast<size_t>(I)].ElapsedTo(MaxMeasuredMs, Reference) <= ResendTimeout) continue;
    // While voice is waiting, a command goes out only if the meter has a command slot free;
    // otherwise the turn passes on towards TakeVoice.
    if (VoiceQueue.Count() > 0 && !Meter.CommandSlotFree()) return nullptr;
    TPacket& Stored = *WindowSlots[static_cast<size_t>(I)];
    TCommandHeader Header(Stored);
    // Raised in the stored datagram, so the count grows with each resend and comes back in the
    // acknowledgement, where HandleAck reads it.
    Header.SetResendCount(static_cast<uint16_t>(Header.ResendCount() + 1));
    ResendTimers[static_cast<size_t>(I)].Restart();
    return CopyOf(Stored);
  }
  return nullptr;
}

std::unique_ptr<TPacket> TSingleConnection::TakeNewCommand() {
  // HandleAck closes gaps, so a filled last slot means a full window. An empty one also guarantees
  // that the slot search below ends.
  if (WindowSlots[static_cast<size_t>(WindowSize - 1)] || CommandQueue.Count() == 0) return nullptr;
  if (VoiceQueue.Count() > 0 && !Meter.CommandSlotFree()) return nullptr;
  size_t Slot = 0;
  while (WindowSlots[Slot]) ++Slot;
  std::unique_ptr<TPacket> Datagram = CommandQueue.Pop();
  TCommandHeader Header(*Datagram);
  // The first command gets 1, the value at which the receiver's ExpectedSequence starts.
  Header.SetSequence(++SendSequence);
  Header.SetSessionKey(SessionKey);
  Header.SetResendCount(0);
  FirstSendTimers[Slot].Restart();
  ResendTimers[Slot].CopyStart(FirstSendTimers[Slot]);
  std::unique_ptr<TPacket> Copy = CopyOf(*Datagram);
  WindowSlots[Slot] = std::move(Datagram);
  // A connection closed during the login (a kick before it entered) closes once its last command
  // is acknowledged, like an established one: a client that keeps pinging must not linger.
  if ((State == csClosing || State == csClosingLogin) && CommandQueue.Count() == 0) State = csDraining;
  return Copy;
}

std::unique_ptr<TPacket> TSingleConnection::MakeKeepAlivePing() {
  if (ServerSide || (Flags & cfTimeouts) == 0 || State != csEstablished) return nullptr;
  bool SendQuiet = LastSendTimer.Elapsed(MaxMeasuredMs, true) >= KeepAliveMs;
  // Without the test of LastPingTimer, a peer that has gone silent would draw a new ping on every
  // call.
  bool ReceiveQuiet = LastReceiveTimer.Elapsed(MaxMeasuredMs, true) >= KeepAliveMs &&
                      LastPingTimer.Elapsed(MaxMeasuredMs, true) >= KeepAliveMs;
  if (!SendQuiet && !ReceiveQuiet) return nullptr;
  auto Ping = NewControlPacket(CMD_cs_Ping, SessionKey, PlayerId);
  ControlHeader(*Ping).SetCounter(++ControlSendCounter);
  LastPingTimer.Restart();
  return Ping;
}

std::unique_ptr<TPacket> TSingleConnection::TakeVoice() {
  if (VoiceQueue.Count() == 0) return nullptr;
  if (OneSpeaker) OneSpeakerTimer.Restart();
  std::unique_ptr<TPacket> Datagram = VoiceQueue.Pop();
  // Runs 1, 2 and so on to 65535, then 0, as the field in the datagram has 16 bits.
  VoiceSendCounter = (VoiceSendCounter + 1) % VoiceCounterWrap;
  Datagram->SetU16(12, static_cast<uint16_t>(VoiceSendCounter));
  Datagram->SetU32(4, SessionKey);
  return Datagram;
}

std::unique_ptr<TPacket> TSingleConnection::TakeControl() {
  if (ControlQueue.Count() == 0) return nullptr;
  std::unique_ptr<TPacket> Datagram = ControlQueue.Pop();
  TControlHeader Header(*Datagram);
  Header.SetCounter(++ControlSendCounter);
  // The login reply travels before the client knows its key.
  Header.SetSessionKey(ServerSide && Header.Code() == CMD_sc_LoginStep2 ? 0 : SessionKey);
  // With no command queued there is no acknowledgement to wait for, so sending this datagram
  // completes the close.
  if (State == csClosingLogin && CommandQueue.Count() == 0) State = csClosed;
  return Datagram;
}

std::unique_ptr<TPacket> TSingleConnection::GetPacketToSend(const TPerformanceTime& Reference, int32_t& Delay) {
  Delay = Meter.SendDelay(&Reference);
  // Acknowledgements go out even while the meter asks for a delay; their bytes are still charged
  // to it below.
  std::unique_ptr<TPacket> Out = AckQueue.Pop();
  if (!Out) {
    if (Delay != 0) {
      uint32_t Id = 0;
      // More voice is queued than the limit allows: the sender of the oldest datagram is kept and
      // the backlog of the others is dropped.
      if (!OneSpeaker && VoiceQueue.Bytes() > Meter.GetLimit() && VoiceQueue.PeekSender(Id)) StartOneSpeaker(Id);
      return nullptr;
    }
    if (OneSpeaker && CommandQueue.Count() == 0 && VoiceQueue.Count() == 0 &&
        OneSpeakerTimer.ElapsedTo(MaxMeasuredMs, Reference) > OneSpeakerLingerMs)
      OneSpeaker = false;
    // The order is the priority: resends first, and a control datagram only when nothing else is
    // due.
    Out = TakeResend(Reference);
    if (!Out) Out = TakeNewCommand();
    if (!Out) Out = MakeKeepAlivePing();
    if (!Out) Out = TakeVoice();
    if (!Out) Out = TakeControl();
    if (!Out) return nullptr;
  }
  // Comes after the Take methods, which have by now written the sequence or counter, the key and
  // the resend count.
  SetPacketCRC(*Out);
  Out->PeerIP = PeerIP;
  Out->PeerPort = PeerPort;
  Out->LocalIP = LocalIP;
  Out->PeerAddress = PeerAddress;
  LastSendTimer.Restart();
  ++PacketsSent;
  BytesSent += Out->Size();
  if (IsCommandPacket(*Out))
    Meter.AddCommandBytes(static_cast<int64_t>(Out->Size()), &Reference);
  else
    Meter.AddBytes(static_cast<int64_t>(Out->Size()), &Reference);
  return Out;
}

void TSingleConnection::StartOneSpeaker(uint32_t SpeakerId) {
  Speaker = SpeakerId;
  OneSpeaker = true;
  OneSpeakerTimer.Restart();
  // The count is read once before the loop, so the queue is gone through exactly once: kept
  // datagrams return in their old order, the others are freed.
  for (int32_t N = VoiceQueue.Count(); N > 0; --N) {
    std::unique_ptr<TPacket> Datagram = VoiceQueue.Pop();
    if (VoiceSender(*Datagram) == Speaker) VoiceQueue.Push(std::move(Datagram));
  }
}

void TSingleConnection::BeginClose() {
  State = State == csConnecting ? csClosingLogin : csClosing;
  // Bounds the close: with cfTimeouts set, IsDead ends it after CloseTimeout even if the last
  // acknowledgement never comes.
  CloseTimer = NewTimer();
}

// ---- receiving ----

bool TSingleConnection::HandleAck(uint32_t Sequence, uint16_t ResendCount) {
  ++PacketsReceived;
  BytesReceived += AckPacketSize;
  int32_t Slot = -1;
  for (int32_t I = 0; I < WindowSize && WindowSlots[static_cast<size_t>(I)]; ++I)
    if (WindowSlots[static_cast<size_t>(I)]->U32(12) == Sequence) {
      Slot = I;
      break;
    }
  // A repeated acknowledgement, whose slot is already free, is counted as traffic but changes
  // nothing else.
  if (Slot < 0) return false;
  size_t S = static_cast<size_t>(Slot);
  // Only a command sent once gives a clear round trip. After resends it is unknown which copy was
  // answered, so their number is booked as loss instead.
  if (ResendCount == 0) {
    int32_t Sample = FirstSendTimers[S].Elapsed(MaxMeasuredMs, true);
    if (Sample > 0) AddRoundTripSample(Sample);
  } else {
    AddLost(ResendCount);
  }
  // Must precede the shift below, which replaces the datagram in this slot.
  if (ServerSide && State == csConnecting && WindowSlots[S]->I16(2) == CMD_sc_LoginStep6) State = csEstablished;
  // Closes the gap together with the timers: if slots 0 to 4 are filled and slot 2 is freed, 3 and
  // 4 move down and 0 to 3 remain filled.
  for (size_t I = S; I + 1 < static_cast<size_t>(WindowSize); ++I) {
    WindowSlots[I] = std::move(WindowSlots[I + 1]);
    FirstSendTimers[I].CopyStart(FirstSendTimers[I + 1]);
    ResendTimers[I].CopyStart(ResendTimers[I + 1]);
  }
  WindowSlots[static_cast<size_t>(WindowSize - 1)].reset();
  if (State == csDraining && !WindowSlots[0]) State = csClosed;
  return true;
}

// Valid for sequences from ExpectedSequence up to 15 beyond it. With ExpectedSequence 20 and
// ReorderHead 3, sequence 22 belongs at (2 + 3) % 16 = 5.
int32_t TSingleConnection::RingPlace(uint32_t Sequence) const {
  return static_cast<int32_t>((Sequence - ExpectedSequence + static_cast<uint32_t>(ReorderHead)) % ReorderRingSize);
}

int32_t TSingleConnection::InOrderRunLength() const {
  // Starts at 1 for the command just arriving, whose own place is still empty. With ReorderHead 3
  // and places 4 and 5 filled, the run is 3.
  int32_t Run = 1;
  while (Run < ReorderRingSize && ReorderRing[static_cast<size_t>((ReorderHead + Run) % ReorderRingSize)]) ++Run;
  return Run;
}

TCommandVerdict TSingleConnection::AcceptCommand(uint32_t Sequence, uint16_t ResendCount, size_t Size,
                                                 int32_t FreeReceiveSlots) {
  ++PacketsReceived;
  BytesReceived += Size;
  // With ExpectedSequence 5, sequences up to 20 fit and 21 is dropped. The sum is made in 64 bits
  // so that it cannot wrap.
  if (static_cast<uint64_t>(Sequence) >= static_cast<uint64_t>(ExpectedSequence) + ReorderRingSize) return cvDrop;
  // Without room for the acknowledgement the command must not be kept either; the push below would
  // raise EFIFOList.
  if (!AckQueue.HasRoomFor(1)) return cvDrop;
  TCommandVerdict Verdict = cvStore;
  // A duplicate is acknowledged again because the first acknowledgement may have been lost. The
  // comparison comes first, since RingPlace has no meaning for older sequences.
  if (Sequence < ExpectedSequence || ReorderRing[static_cast<size_t>(RingPlace(Sequence))])
    Verdict = cvDuplicate;
  else if (State >= csClosing)
    Verdict = cvClosing;
  else if (Sequence == ExpectedSequence && InOrderRunLength() > FreeReceiveSlots)
    return cvDrop;
  AckQueue.Push(NewAckPacket(ResendCount, SessionKey, PlayerId, Sequence));
  return Verdict;
}

void TSingleConnection::StoreCommand(std::unique_ptr<TPacket> Datagram) {
  uint32_t Sequence = Datagram->U32(12);
  ReorderRing[static_cast<size_t>(RingPlace(Sequence))] = std::move(Datagram);
}

std::unique_ptr<TPacket> TSingleConnection::NextInOrder() {
  std::unique_ptr<TPacket>& Place = ReorderRing[static_cast<size_t>(ReorderHead)];
  if (!Place) return nullptr;
  std::unique_ptr<TPacket> Datagram = std::move(Place);
  // Both advance together, so datagrams still held keep their places: sequence 22 is at 5 with 20
  // and 3, and also with 21 and 4.
  ++ExpectedSequence;
  ReorderHead = (ReorderHead + 1) % ReorderRingSize;
  return Datagram;
}

void TSingleConnection::CountReceived(const TPacket& Datagram) {
  ++PacketsReceived;
  BytesReceived += Datagram.Size();
  // The client's counterpart to the step in HandleAck that establishes the server side.
  if (!ServerSide && State == csConnecting && IsCommandPacket(Datagram) && Datagram.I16(2) == CMD_sc_LoginStep6)
    State = csEstablished;
}

std::unique_ptr<TPacket> TSingleConnection::Reassemble(std::unique_ptr<TPacket> Datagram) {
  if (!IsCommandPacket(*Datagram)) return Datagram;
  uint8_t FragmentsToFollow = Datagram->U8(18);
  if (!Partial) {
    // A command that was never split passes straight through; otherwise the first fragment, header
    // included, becomes the base for the rest.
    if (FragmentsToFollow == 0) return Datagram;
    Partial = std::move(Datagram);
    return nullptr;
  }
  Partial->Seek(0, TPacketMemoryStream::soEnd);
  Partial->Write(Datagram->Memory() + CommandHeaderSize, Datagram->Size() - CommandHeaderSize);
  Datagram.reset();
  // Growth is bounded: above MaxReassembledSize the joined data is handed on without waiting for
  // further fragments.
  if (FragmentsToFollow != 0 && Partial->Size() <= MaxReassembledSize) return nullptr;
  Partial->SetPosition(0);
  // The move leaves Partial empty, so the next command starts afresh.
  return std::move(Partial);
}

void TSingleConnection::CountVoice(uint16_t Counter) {
  int32_t C = Counter;
  int32_t E = static_cast<int32_t>(ExpectedVoiceCounter);
  bool Wrapped = E > VoiceWrapZone && C < 16;
  // Late or repeated voice neither counts as loss nor moves the expectation back.
  if (C < E && !Wrapped) return;
  // Expecting 10 and getting 14 adds 4 and expects 15 next. Across a wrap, say 65530 to 3, the
  // distance is 65527, so nothing is added but the expectation still becomes 4.
  if (std::abs(C - E) < VoiceLossJumpLimit) AddLost(C - E);
  ExpectedVoiceCounter = static_cast<uint32_t>((C + 1) % VoiceCounterWrap);
}

bool TSingleConnection::HandleControl(TPacket& Datagram) {
  TControlHeader Header(Datagram);
  uint32_t Counter = Header.Counter();
  // A gap counts as loss; a late datagram leaves the expectation alone but is still handled below.
  if (Counter >= ExpectedControlCounter) {
    AddLost(static_cast<int64_t>(Counter) - ExpectedControlCounter);
    ExpectedControlCounter = Counter + 1;
  }
  if (State != csEstablished) return false;
  if (Header.Code() == CMD_cs_Ping) {
    Datagram.SetSize(0);
    Datagram.SetSize(PingReplySize);
    TControlHeader Reply(Datagram);
    Reply.SetKind(pkControl);
    Reply.SetCode(CMD_sc_PingReply);
    Reply.SetPlayerId(PlayerId);
    // Counter was read before the buffer was reused. The reply's own counter and session key are
    // stamped by TakeControl.
    Datagram.SetU32(PingReplyEchoOffset, Counter);
    Datagram.SetPosition(0);
    return true;
  }
  // Only a reply long enough to carry the echo is measured.
  if (Header.Code() == CMD_sc_PingReply && Datagram.Size() >= PingReplySize &&
      Datagram.U32(PingReplyEchoOffset) == ControlSendCounter) {
    // The echo matched the latest control counter, so a reply to an earlier ping is not timed
    // against the newer LastPingTimer.
    int32_t Sample = LastPingTimer.Elapsed(KeepAliveMs, false);
    if (Sample >= 0) AddRoundTripSample(Sample);
  }
  return false;
}

void TSingleConnection::SetConnectionPeer(const std::string& IP, uint16_t Port) {
  PeerIP = IP;
  PeerPort = Port;
  PeerAddress = PeerAddressOf(IP, Port);
}

void TSingleConnection::SetConnectionPeer(const TPacket& Datagram) {
  if (Datagram.PeerPort == PeerPort && Datagram.PeerIP == PeerIP && PeerAddress.sin_family != 0) return;
  // A family of 0 marks an address not filled in, which must be converted from the text.
  if (Datagram.PeerAddress.sin_family == 0) {
    SetConnectionPeer(Datagram.PeerIP, Datagram.PeerPort);
    return;
  }
  PeerIP = Datagram.PeerIP;
  PeerPort = Datagram.PeerPort;
  PeerAddress = Datagram.PeerAddress;
}

void TSingleConnection::AddRoundTripSample(int32_t Ms) {
  RttSamples[static_cast<size_t>(RttIndex)] = Ms;
  RttIndex = (RttIndex + 1) % static_cast<int32_t>(RttSamples.size());
  // The divisor must match the size of RttSamples. Fifteen samples of 50 and one of 210 give a
  // mean of 60: Ping 60, and ResendTimeout 100 rather than 90.
  double Mean = std::accumulate(RttSamples.begin(), RttSamples.end(), int64_t{0}) / 16.0;
  Ping = static_cast<int32_t>(std::nearbyint(Mean));
  ResendTimeout = std::max<int32_t>(100, static_cast<int32_t>(std::nearbyint(Mean * 1.5)));
}

// ---- time-outs ----

int32_t TSingleConnection::StateTimeout() const {
  switch (State) {
    case csConnecting:
    case csClosingLogin:
      return LoginTimeout;
    case csEstablished:
    case csClosing:
    case csDraining:
      return IdleTimeout;
    default:
      return 0;
  }
}

int32_t TSingleConnection::TimeLeft(const TPerformanceTime& Reference) {
  // Draining does not depend on the receive time; HandleAck or the close timer ends it.
  if ((Flags & cfTimeouts) == 0 || State == csDraining) return 1000;
  return std::max(0, StateTimeout() - LastReceiveTimer.ElapsedTo(MaxMeasuredMs, Reference));
}

// Not a pure query: it moves a connection whose close has taken too long to csClosed.
bool TSingleConnection::IsDead(const TPerformanceTime& Reference) {
  if ((Flags & cfTimeouts) != 0 && (State == csClosing || State == csClosingLogin || State == csDraining) &&
      CloseTimer && CloseTimer->ElapsedTo(MaxMeasuredMs, Reference) >= CloseTimeout)
    State = csClosed;
  return State == csClosed;
}
