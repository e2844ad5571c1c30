#include "PacketBuffers.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

namespace {

constexpr int32_t ScanPeriodMs = 50;
constexpr int32_t ScanTimerMax = 10000;
constexpr int32_t WaitSlackMs = 2;
constexpr int32_t StopWaitMs = 2000;
// Server voice is refused this many places before the voice queue is full.
constexpr int32_t VoiceQueueHeadroom = 20;
constexpr size_t MaxFragments = 256;

using TGuard = std::lock_guard<std::recursive_mutex>;

int KeyOf(uint32_t PlayerId) { return static_cast<int>(PlayerId); }

bool IsLoginRequest(const TPacket& Datagram) {
  return IsControlPacket(Datagram) && Datagram.U32(8) == 0 && Datagram.U32(4) == 0 &&
         Datagram.U16(2) == CMD_cs_LoginStep1;
}

// The pass rule of the sender and the listener: a new pass over the connections starts at most
// every 50 ms and goes on in later steps until it reaches the end (Visit sets Done then). True when
// the pass found something; otherwise Wait is the time left to the next pass.
template <class TVisit>
bool RunScanPass(bool& Done, size_t& Index, TDefaultPerformanceTime& Timer, const TPerformanceTime& Reference,
                 int32_t& Wait, TVisit&& Visit) {
  if (Done) {
    int32_t Since = Timer.ElapsedTo(ScanTimerMax, Reference);
    if (Since <= ScanPeriodMs) {
      Wait = ScanPeriodMs - Since;
      return false;
    }
  } else {
    if (Visit()) return true;
    Wait = std::max(0, ScanPeriodMs - Timer.ElapsedTo(ScanTimerMax, Reference));
    if (Wait > 0) return false;
  }
  Index = 0;
  Done = false;
  Timer.Restart();
  Wait = ScanPeriodMs;
  return Visit();
}

// What a queued datagram costs in memory: its bytes and its object.
int64_t Footprint(const TPacket& Datagram) { return static_cast<int64_t>(Datagram.Size() + sizeof(TPacket)); }
int64_t Footprint(const TFIFOList& Queue) { return Queue.Bytes() + int64_t{Queue.Count()} * int64_t{sizeof(TPacket)}; }

int32_t RemainingMs(TTimerPoint Deadline) {
  auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - TTimerClock::now()).count();
  return static_cast<int32_t>(std::clamp<int64_t>(Left, 0, std::numeric_limits<int32_t>::max()));
}

}  // namespace

// One operation on the buffer: holds the lock; on leaving, lets go first and then wakes, once,
// each sleeping thread the operation gave work to.
class TCustomPacketBuffer::TOperation {
 public:
  explicit TOperation(TCustomPacketBuffer& Buffer) : FBuffer(Buffer), FGuard(Buffer.FLock) {}
  TOperation(const TOperation&) = delete;
  TOperation& operator=(const TOperation&) = delete;
  ~TOperation() {
    TCustomPacketBuffer& B = FBuffer;
    const bool WakeSender = B.SenderWakeDue && B.SenderSleeping;
    const bool WakeListener = B.ListenerWakeDue && B.ListenerSleeping;
    if (WakeSender) B.SenderSleeping = false;
    if (WakeListener) B.ListenerSleeping = false;
    B.SenderWakeDue = false;
    B.ListenerWakeDue = false;
    FGuard.unlock();
    if (WakeSender) B.SendEvent.SetEvent();
    if (WakeListener) B.ReceiveEvent.SetEvent();
  }

 private:
  TCustomPacketBuffer& FBuffer;
  std::unique_lock<std::recursive_mutex> FGuard;
};

TCustomPacketBuffer::TCustomPacketBuffer(bool ServerSide_, uint8_t Flags_) : Flags(Flags_), ServerSide(ServerSide_) {}

TCustomPacketBuffer::~TCustomPacketBuffer() {
  if (!ShutDown) Stop();
  TGuard Guard(FLock);
  ConnectionIndex.Clear();
  Connections.clear();
}

// ---- receiving ----

TReceiveResult TCustomPacketBuffer::ReceivePacket(std::unique_ptr<TPacket> Datagram) {
  TOperation Operation(*this);
  return ReceiveLocked(std::move(Datagram));
}

void TCustomPacketBuffer::ReceivePackets(std::vector<std::unique_ptr<TPacket>>& Datagrams) {
  {
    TOperation Operation(*this);
    for (std::unique_ptr<TPacket>& Datagram : Datagrams) ReceiveLocked(std::move(Datagram));
  }
  Datagrams.clear();
}

TReceiveResult TCustomPacketBuffer::ReceiveLocked(std::unique_ptr<TPacket> Datagram) {
  if (!Datagram) return rrInvalidPacket;
  ++PacketsReceived;
  BytesReceived += Datagram->Size();
  ReceiveMeter.AddBytes(static_cast<int64_t>(Datagram->Size()), nullptr);
  TReceiveResult Result;
  try {
    Result = Receive(*Datagram, Datagram);
  } catch (const std::exception&) {
    // A field read beyond the datagram or a full queue: dropped like any other bad datagram.
    Result = rrInvalidPacket;
  }
  if (Result != rrAccepted) ++DropCounts[Result];
  return Result;
}

int64_t TCustomPacketBuffer::ReceiveQueueFootprint() const { return Footprint(ReceiveQueue); }

TReceiveResult TCustomPacketBuffer::PushReceived(std::unique_ptr<TPacket>& Owned) {
  if (!ReceiveQueue.HasRoomFor(1)) return rrReceiveQueueFull;
  ReceiveQueue.Push(std::move(Owned));
  NoteReceived();
  return rrAccepted;
}

TReceiveResult TCustomPacketBuffer::Receive(TPacket& Datagram, std::unique_ptr<TPacket>& Owned) {
  if (!IsValidPacket(Datagram)) return rrInvalidPacket;
  if (!ServerSide && IsVoiceC2SPacket(Datagram)) return rrC2SOnClient;
  if (ServerSide && IsVoiceS2CPacket(Datagram)) return rrS2COnServer;
  if (ServerSide && IsLoginRequest(Datagram)) {
    // Unauthenticated: kept to a share of the queue so they cannot crowd out existing connections.
    if (QueuedLogins >= MaxQueuedLogins) return rrTooManyLogins;
    TReceiveResult Result = PushReceived(Owned);
    if (Result == rrAccepted) ++QueuedLogins;
    return Result;
  }
  TSingleConnection* Connection = ConnectionIndex.Get(KeyOf(GetPlayerId(Datagram)));
  if (!Connection) return rrNoConnection;
  if (GetSessionKey(Datagram) != Connection->SessionKey) return rrWrongSession;
  if (Connection->State == csClosed) return rrAfterClose;
  Connection->SetConnectionPeer(Datagram);
  Connection->LastReceiveTimer.Restart();

  if (IsAckPacket(Datagram)) {
    TAckHeader Ack(Datagram);
    if (Connection->HandleAck(Ack.Sequence(), Ack.ResendCount())) NoteWork(*Connection);
    Owned.reset();
    return rrAccepted;
  }
  if (IsCommandPacket(Datagram)) return ReceiveCommand(*Connection, Owned);
  if (IsVoiceC2SPacket(Datagram) || IsVoiceS2CPacket(Datagram)) {
    if (Connection->State == csConnecting) return rrVoiceDuringLogin;
    Connection->CountVoice(Datagram.U16(12));
    Connection->CountReceived(Datagram);
    // Voice waits for the listener only up to the cap; what comes beyond it is dropped and counted.
    if (ReceiveQueueFootprint() + Footprint(Datagram) > ReceiveQueueByteCap) return rrVoiceOverCap;
    return PushReceived(Owned);
  }
  // Control: counted; a ping is answered, a ping reply measured, the rest freed.
  if (Connection->HandleControl(Datagram)) {
    if (Connection->ControlQueue.HasRoomFor(1)) {
      Connection->ControlQueue.Push(std::move(Owned));
      NoteWork(*Connection);
    }
  }
  Owned.reset();
  return rrAccepted;
}

TReceiveResult TCustomPacketBuffer::ReceiveCommand(TSingleConnection& Connection, std::unique_ptr<TPacket>& Owned) {
  TCommandHeader Header(*Owned);
  TCommandVerdict Verdict =
      Connection.AcceptCommand(Header.Sequence(), Header.ResendCount(), Owned->Size(), ReceiveQueue.Room());
  if (Verdict != cvDrop) NoteWork(Connection);  // an acknowledgement is waiting
  if (Verdict == cvDrop) return rrNotAcknowledged;
  if (Verdict == cvDuplicate || Verdict == cvClosing) {
    Owned.reset();
    return Verdict == cvClosing ? rrCommandWhileClosing : rrAccepted;
  }
  Connection.StoreCommand(std::move(Owned));
  bool Delivered = false;
  while (std::unique_ptr<TPacket> InOrder = Connection.NextInOrder()) {
    Connection.CountReceived(*InOrder);
    std::unique_ptr<TPacket> Whole = Connection.Reassemble(std::move(InOrder));
    if (!Whole) continue;
    // Room for the whole run was checked before it was acknowledged.
    ReceiveQueue.Push(std::move(Whole));
    Delivered = true;
  }
  if (Delivered) NoteReceived();
  return rrAccepted;
}

// ---- sending ----

void TCustomPacketBuffer::PushWork(TSingleConnection& Connection) {
  if (Connection.InWorkList) return;
  Connection.InWorkList = true;
  WorkList.Push(KeyOf(Connection.PlayerId));
}

void TCustomPacketBuffer::NoteWork(TSingleConnection& Connection) {
  PushWork(Connection);
  SenderWakeDue = true;
}

TSingleConnection* TCustomPacketBuffer::PopWork() {
  int32_t Id = 0;
  while (WorkList.Pop(Id)) {
    TSingleConnection* Connection = ConnectionIndex.Get(Id);
    // An entry left by a removed connection whose id was given out again is not the new one's.
    if (!Connection || !Connection->InWorkList) continue;
    Connection->InWorkList = false;
    return Connection;
  }
  return nullptr;
}

void TCustomPacketBuffer::EnqueueCommand(TSingleConnection& Connection, std::unique_ptr<TPacket>& Owned) {
  TCommandHeader Header(*Owned);
  Header.SetFragmentsToFollow(0);
  Header.SetReserved(0);
  size_t Size = Owned->Size();
  if (Size <= TSingleConnection::MaxUnsplitCommand) {
    Connection.CommandQueue.Push(std::move(Owned));
    return;
  }
  size_t Payload = Size - CommandHeaderSize;
  size_t Count = (Payload + TSingleConnection::FragmentPayload - 1) / TSingleConnection::FragmentPayload;
  // FragmentsToFollow is one byte: at most 256 fragments.
  if (Count > MaxFragments) throw EFIFOList("A command of " + std::to_string(Count) + " fragments is too long");
  // All fragments or none: a command cut short would be joined with the next one by the peer.
  Connection.CommandQueue.CheckRoomFor(static_cast<int32_t>(Count));
  const uint8_t* Bytes = Owned->Memory();
  for (size_t I = 0; I < Count; ++I) {
    size_t Offset = CommandHeaderSize + I * TSingleConnection::FragmentPayload;
    size_t Length = std::min(TSingleConnection::FragmentPayload, Size - Offset);
    auto Fragment = std::make_unique<TPacket>();
    Fragment->Write(Bytes, CommandHeaderSize);
    Fragment->Write(Bytes + Offset, Length);
    Fragment->SetPosition(0);
    SetPeer(*Fragment, Owned->PeerIP, Owned->PeerPort, Owned->LocalIP);
    CommandHeader(*Fragment).SetFragmentsToFollow(static_cast<uint8_t>(Count - 1 - I));
    Connection.CommandQueue.Push(std::move(Fragment));
  }
  Owned.reset();
}

bool TCustomPacketBuffer::Enqueue(TSingleConnection& Connection, std::unique_ptr<TPacket>& Owned) {
  TPacket& Datagram = *Owned;
  if (IsCommandPacket(Datagram)) {
    EnqueueCommand(Connection, Owned);
  } else if (ServerSide && IsVoiceS2CPacket(Datagram)) {
    const int64_t TwiceTheLimit = 2 * int64_t{Connection.Meter.GetLimit()};
    bool Fits = Connection.State == csEstablished &&
                Connection.VoiceQueue.Count() < 1024 - VoiceQueueHeadroom &&
                (!Connection.OneSpeaker ||
                 (Datagram.U32(16) == Connection.Speaker && Connection.VoiceQueue.Bytes() <= TwiceTheLimit));
    // The cap gives way up to twice the limit, as far as the ceiling: one-speaker mode starts only
    // once more than the limit waits.
    if (Fits && Footprint(Connection.VoiceQueue) + Footprint(Datagram) > VoiceQueueByteCap &&
        Connection.VoiceQueue.Bytes() + static_cast<int64_t>(Datagram.Size()) >
            std::min(TwiceTheLimit, OneSpeakerVoiceCeiling)) {
      ++VoiceCapDrops;
      Fits = false;
    }
    if (!Fits) {
      Owned.reset();
      return true;
    }
    Connection.VoiceQueue.Push(std::move(Owned));
  } else if (!ServerSide && IsVoiceC2SPacket(Datagram)) {
    bool Fits = Connection.State == csEstablished &&
                (!Connection.OneSpeaker || Connection.VoiceQueue.Bytes() < 2 * int64_t{Connection.Meter.GetLimit()});
    if (!Fits) {
      Owned.reset();
      return true;
    }
    Connection.VoiceQueue.Push(std::move(Owned));
  } else if (IsControlPacket(Datagram)) {
    Connection.ControlQueue.Push(std::move(Owned));
  } else {
    // "Invalid packet on buffer": a kind that cannot be sent; not passed on.
    Owned.reset();
    return false;
  }
  NoteWork(Connection);
  return true;
}

void TCustomPacketBuffer::SendPacket(std::unique_ptr<TPacket> Datagram, bool CloseAfter) {
  TOperation Operation(*this);
  SendLocked(std::move(Datagram), CloseAfter);
}

void TCustomPacketBuffer::SendPackets(std::vector<std::unique_ptr<TPacket>>& Datagrams,
                                      const std::function<void(const std::exception&)>& OnError) {
  std::vector<std::exception_ptr> Errors;
  {
    TOperation Operation(*this);
    for (std::unique_ptr<TPacket>& Datagram : Datagrams) {
      try {
        SendLocked(std::move(Datagram), false);
      } catch (const std::exception&) {
        // One receiver whose queue is full must not cost the others their copy.
        Errors.push_back(std::current_exception());
      }
    }
  }
  Datagrams.clear();
  if (!OnError) return;
  for (const std::exception_ptr& Error : Errors) {
    try {
      std::rethrow_exception(Error);
    } catch (const std::exception& E) {
      OnError(E);
    }
  }
}

void TCustomPacketBuffer::SendLocked(std::unique_ptr<TPacket> Datagram, bool CloseAfter) {
  if (!Datagram) return;
  TSingleConnection* Connection = ConnectionIndex.Get(KeyOf(GetPlayerId(*Datagram)));
  if (!Connection) return;
  bool IsVoice = IsVoiceC2SPacket(*Datagram) || IsVoiceS2CPacket(*Datagram);
  // "Sending voice packet to pre connected, closing or closed connection" and
  // "Sending packet to closing or closed connection": dropped, so a caller sending to many goes on.
  if (IsVoice && Connection->State != csEstablished) return;
  if (Connection->State >= csClosing) return;
  // A kind that cannot be sent does not close the connection.
  if (Enqueue(*Connection, Datagram) && CloseAfter) Connection->BeginClose();
}

std::unique_ptr<TPacket> TCustomPacketBuffer::SendPass() {
  while (SendScanIndex < Connections.size()) {
    TSingleConnection& Connection = *Connections[SendScanIndex++];
    if (Connection.State == csClosed) continue;
    int32_t Delay = 0;
    if (std::unique_ptr<TPacket> Found = Connection.GetPacketToSend(SendReference, Delay)) {
      PushWork(Connection);
      return Found;
    }
  }
  SendScanDone = true;
  return nullptr;
}

std::unique_ptr<TPacket> TCustomPacketBuffer::ServeWorkList() {
  while (TSingleConnection* Connection = PopWork()) {
    if (Connection->State == csClosed) continue;
    int32_t Delay = 0;
    if (std::unique_ptr<TPacket> Found = Connection->GetPacketToSend(SendReference, Delay)) {
      PushWork(*Connection);
      return Found;
    }
  }
  return nullptr;
}

std::unique_ptr<TPacket> TCustomPacketBuffer::SelectToSend(int32_t& Wait) {
  std::unique_ptr<TPacket> Found;
  auto Pass = [&] { return (Found = SendPass()) != nullptr; };
  if (RunScanPass(SendScanDone, SendScanIndex, SendScanTimer, SendReference, Wait, Pass)) return Found;
  return ServeWorkList();
}

std::unique_ptr<TPacket> TCustomPacketBuffer::GetPacket(int32_t Timeout) {
  std::vector<std::unique_ptr<TPacket>> Batch;
  if (!GetPackets(Batch, 1, Timeout)) return nullptr;
  return std::move(Batch.front());
}

bool TCustomPacketBuffer::GetPackets(std::vector<std::unique_ptr<TPacket>>& Batch, size_t Max, int32_t Timeout) {
  SendReference.Restart();
  if (ShutDown || Max == 0) return false;
  TTimerPoint Deadline = TTimerClock::now() + std::chrono::milliseconds(std::max(Timeout, 0));
  const size_t Before = Batch.size();
  for (;;) {
    int32_t Wait = ScanPeriodMs;
    {
      TOperation Operation(*this);
      SenderSleeping = false;
      while (Batch.size() - Before < Max) {
        std::unique_ptr<TPacket> Found = SelectToSend(Wait);
        if (!Found) break;
        ++PacketsSent;
        BytesSent += Found->Size();
        SendMeter.AddBytes(static_cast<int64_t>(Found->Size()), nullptr);
        Batch.push_back(std::move(Found));
      }
      if (Batch.size() > Before || ShutDown || Timeout == 0) break;
      if (Timeout != -1) {
        int32_t Left = RemainingMs(Deadline);
        if (Left == 0) break;
        Wait = std::min(Wait, Left);
      }
      SenderSleeping = true;
    }
    SendEvent.WaitFor(Wait + WaitSlackMs);
    SendReference.Restart();
  }
  return Batch.size() > Before;
}

// ---- listener ----

void TCustomPacketBuffer::TakeReceived(uint32_t& PlayerId, TBufferStatus& Status, std::unique_ptr<TPacket>& Datagram) {
  Datagram = ReceiveQueue.Pop();
  if (!Datagram) return;
  PlayerId = GetPlayerId(*Datagram);
  Status = bsPacket;
  if (ServerSide && IsLoginRequest(*Datagram) && QueuedLogins > 0) --QueuedLogins;
}

bool TCustomPacketBuffer::ListenPass(uint32_t& PlayerId, TBufferStatus& Status) {
  while (ListenScanIndex < Connections.size()) {
    TSingleConnection& Connection = *Connections[ListenScanIndex++];
    if (Connection.IsDead(ListenReference)) {
      PlayerId = Connection.PlayerId;
      Status = bsClosed;
      return true;
    }
    if (Connection.TimeLeft(ListenReference) == 0 || Connection.CommandQueue.Count() > MaxWaitingCommands) {
      PlayerId = Connection.PlayerId;
      Status = bsTimedOut;
      return true;
    }
  }
  ListenScanDone = true;
  return false;
}

bool TCustomPacketBuffer::PollListener(uint32_t& PlayerId, TBufferStatus& Status, std::unique_ptr<TPacket>& Datagram,
                                       int32_t& Wait) {
  TOperation Operation(*this);
  ListenerSleeping = false;
  PlayerId = 0;
  Datagram.reset();
  if (ShutDown) {
    Status = bsShutDown;
    return true;
  }
  if (ExternalCommand.exchange(false)) {
    Status = bsExternalCommand;
    return true;
  }
  auto Pass = [&] { return ListenPass(PlayerId, Status); };
  if (RunScanPass(ListenScanDone, ListenScanIndex, ListenScanTimer, ListenReference, Wait, Pass)) return true;
  TakeReceived(PlayerId, Status, Datagram);
  if (Datagram) return true;
  ListenerSleeping = true;
  return false;
}

void TCustomPacketBuffer::GetNextPacket(uint32_t& PlayerId, TBufferStatus& Status, std::unique_ptr<TPacket>& Datagram) {
  ListenReference.Restart();
  int32_t Wait = ScanPeriodMs;
  while (!PollListener(PlayerId, Status, Datagram, Wait)) {
    ReceiveEvent.WaitFor(Wait + WaitSlackMs);
    ListenReference.Restart();
  }
}

// ---- connections ----

void TCustomPacketBuffer::AddConnection(uint32_t PlayerId, uint32_t SessionKey, const std::string& PeerIP,
                                        uint16_t PeerPort, uint32_t Counter, const std::string& LocalIP) {
  TGuard Guard(FLock);
  if (ConnectionIndex.Exists(KeyOf(PlayerId)))
    throw ECustomPacketBuffer("PlayerId " + std::to_string(PlayerId) + " has a connection already");
  auto Connection = std::make_unique<TSingleConnection>(ServerSide, LocalIP);
  Connection->Flags = Flags;
  Connection->PlayerId = PlayerId;
  Connection->SessionKey = SessionKey;
  Connection->SetConnectionPeer(PeerIP, PeerPort);
  Connection->ControlSendCounter = Counter;
  Connection->ExpectedControlCounter = Counter + 2;
  Connections.reserve(Connections.size() + 1);
  ConnectionIndex.Add(KeyOf(PlayerId), Connection.get());
  Connections.push_back(std::move(Connection));
}

void TCustomPacketBuffer::RemoveAt(size_t Index) {
  ConnectionIndex.Remove(KeyOf(Connections[Index]->PlayerId));
  Connections.erase(Connections.begin() + static_cast<std::ptrdiff_t>(Index));
  // The passes go on with the connection that took the removed one's place.
  if (SendScanIndex > Index) --SendScanIndex;
  if (ListenScanIndex > Index) --ListenScanIndex;
}

void TCustomPacketBuffer::RemoveConnection(uint32_t PlayerId) {
  TGuard Guard(FLock);
  TSingleConnection* Connection = ConnectionIndex.Get(KeyOf(PlayerId));
  if (!Connection) return;
  for (size_t I = 0; I < Connections.size(); ++I)
    if (Connections[I].get() == Connection) {
      RemoveAt(I);
      return;
    }
}

TSingleConnection* TCustomPacketBuffer::FindConnection(uint32_t PlayerId) {
  TGuard Guard(FLock);
  return ConnectionIndex.Get(KeyOf(PlayerId));
}

int32_t TCustomPacketBuffer::ConnectionCount() {
  TGuard Guard(FLock);
  return static_cast<int32_t>(Connections.size());
}

bool TCustomPacketBuffer::GetConnectionInfo(uint32_t PlayerId, TConnectionInfo& Info) {
  TGuard Guard(FLock);
  TSingleConnection* Connection = ConnectionIndex.Get(KeyOf(PlayerId));
  if (!Connection) {
    Info.SessionKey = 0;
    Info.IP.clear();
    return false;
  }
  Info.SessionKey = Connection->SessionKey;
  Info.PacketsSent = Connection->PacketsSent;
  Info.BytesSent = static_cast<uint32_t>(Connection->BytesSent);
  Info.PacketsReceived = Connection->PacketsReceived;
  Info.BytesReceived = static_cast<uint32_t>(Connection->BytesReceived);
  Info.IP = Connection->PeerIP;
  Info.Port = Connection->PeerPort;
  Info.Ping = static_cast<uint16_t>(std::clamp(Connection->Ping, 0, 65535));
  double Loss = 0;
  if (Connection->PacketsReceived > 0)
    Loss = std::nearbyint(static_cast<double>(Connection->Lost) * 10000.0 /
                          (static_cast<double>(Connection->PacketsReceived) + static_cast<double>(Connection->Lost)));
  Info.Loss = static_cast<uint16_t>(std::clamp(Loss, 0.0, 10000.0));
  return true;
}

void TCustomPacketBuffer::GetStatistics(TBufferStatistics& Statistics) {
  Statistics.PacketsSent = PacketsSent;
  Statistics.PacketsReceived = PacketsReceived;
  Statistics.BytesSent = BytesSent;
  Statistics.BytesReceived = BytesReceived;
  ReceiveMeter.GetRates(Statistics.ReceivePerSecond, Statistics.ReceivePerMinute, nullptr);
  SendMeter.GetRates(Statistics.SendPerSecond, Statistics.SendPerMinute, nullptr);
}

void TCustomPacketBuffer::NoteLoginRepeat(uint32_t PlayerId) {
  TGuard Guard(FLock);
  TSingleConnection* Connection = ConnectionIndex.Get(KeyOf(PlayerId));
  if (Connection && Connection->State == csConnecting) Connection->LastReceiveTimer.Restart();
}

void TCustomPacketBuffer::SetConnectionBandwidth(uint32_t PlayerId, int64_t Value) {
  if (Value < 0) return;
  TGuard Guard(FLock);
  TSingleConnection* Connection = ConnectionIndex.Get(KeyOf(PlayerId));
  if (!Connection) return;
  // The value comes from the client: a huge one means no practical limit, not an overflow.
  int64_t BytesPerSecond = std::min<int64_t>(Value, std::numeric_limits<int32_t>::max() / 128) * 128;
  Connection->Meter.SetLimit(static_cast<int32_t>(BytesPerSecond));
  Connection->OneSpeaker = false;
}

void TCustomPacketBuffer::SignalExternalCommand() {
  TOperation Operation(*this);
  ExternalCommand = true;
  NoteReceived();
}

void TCustomPacketBuffer::MarkThreadDone(int N) {
  if (N < 0 || N > 7) return;
  uint8_t Mask = DoneMask.fetch_or(static_cast<uint8_t>(1u << N)) | static_cast<uint8_t>(1u << N);
  if (Mask != 3) return;
  ShutDown = true;
  StopEvent.SetEvent();
  ReceiveEvent.SetEvent();
  SendEvent.SetEvent();
}

void TCustomPacketBuffer::Stop() {
  ShutDown = true;
  ReceiveEvent.SetEvent();
  SendEvent.SetEvent();
  if (DoneMask != 3) StopEvent.WaitFor(StopWaitMs);
}
