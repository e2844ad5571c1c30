// The reliable-datagram layer of one virtual server: owns the client connections, runs the receive
// rules for every datagram the UDP receive thread hands in, queues received datagrams for the
// listener, hands the sender thread one datagram at a time from a fair round robin over the
// connections, and offers SendPacket, statistics and the mailbox wake-up to every other thread.
//
// Driving it from a harness in the listener's place (tests, tools):
//   TCustomPacketBuffer Buffer(true, cfResends | cfTimeouts | 4);
//   TUDPServer Udp(0);  Udp.AddBinding("127.0.0.1", 0); // port 0: the system picks; Udp.BoundPort()
//   Udp.SetOnRead([&](const std::vector<TUDPDatagram>& Batch) {  // runs in the UDP receive thread
//     if (Buffer.IsShutDown()) return;
//     std::vector<std::unique_ptr<TPacket>> Datagrams;
//     for (const TUDPDatagram& D : Batch) Datagrams.push_back(MakePacket(D.Data, D.Size, D.Peer, D.PeerIP, D.LocalIP));
//     Buffer.ReceivePackets(Datagrams);
//   });
//   Udp.Activate();  TVXUDPSender Sender(ServerId, Buffer, Udp);  Sender.Resume();
//   loop: Buffer.GetNextPacket(Id, Status, Datagram);
//     bsPacket with Id 0 (a login request): Buffer.AddConnection(NewId, Key, Datagram->PeerIP,
//       Datagram->PeerPort, 1, Datagram->LocalIP), then SendPacket of the login reply (control code 4,
//       PlayerId NewId) and later the commands 6, 7 and 8; the client's acknowledgement of 8
//       establishes the connection;
//     bsPacket otherwise: a command or voice datagram of connection Id (owned by the caller now);
//     bsTimedOut / bsClosed: Buffer.RemoveConnection(Id);   bsShutDown: leave the loop.
//   stop: Buffer.MarkThreadDone(1); Buffer.MarkThreadDone(0);   // GetNextPacket then reports
//     bsShutDown and GetPacket returns nullptr; then Sender.Terminate(); Sender.WaitFor();
//     Udp.Deactivate() (joins the receive thread); only then destroy the buffer.
// Stop() shuts down as well but waits up to 2000 ms for both threads to be marked done.
//
// Locking: one recursive connection-list lock guards the connections, their queues, the receive
// queue, the work list, the scan state and the two sleeping flags. It is taken last (after the
// client-list and channel-list locks), only inside these calls, never across a wait, a call out or
// a system call: a thread that finds nothing marks itself sleeping under the lock and waits on its
// event after letting go; whoever gives it work clears the mark under the lock and sets the event
// after letting go, once per call, however many datagrams the call queued.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "HashList.h"
#include "Packets.h"
#include "bandwidth_u.h"
#include "connection_u.h"
#include "events.h"
#include "fifolist_u.h"
#include "perftimer_u.h"

class ECustomPacketBuffer : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What GetNextPacket reports.
enum TBufferStatus : uint8_t {
  bsPacket = 0,          // a received datagram, owned by the caller; PlayerId is its PlayerId (0: login request)
  bsTimedOut = 1,        // receive time-out, or more than 512 commands waiting to be sent; PlayerId: the connection
  bsClosed = 2,          // the connection is closed; PlayerId: the connection
  bsShutDown = 3,        // the buffer shut down
  bsExternalCommand = 4  // a mailbox command is waiting
};

// What became of a datagram handed to ReceivePacket. Every outcome but rrAccepted is a dropped
// datagram, counted per outcome (GetDropCount); none is thrown to the receive thread.
enum TReceiveResult : uint8_t {
  rrAccepted = 0,           // queued, stored, answered or consumed by the receive rules
  rrNoConnection,           // no connection of that player id: freed silently
  rrInvalidPacket,          // "Invalid Packet": no kind, or a bad CRC
  rrC2SOnClient,            // "C2S recv on Client"
  rrS2COnServer,            // "S2C recv on Server"
  rrWrongSession,           // "wrong Connection + player combo"
  rrAfterClose,             // "recv data after close"
  rrCommandWhileClosing,    // "recv command while closing.": acknowledged all the same, so the peer stops resending it
  rrVoiceDuringLogin,       // "Recv voice data during login"
  rrNotAcknowledged,        // a command outside the window, or no room to deliver it yet: the peer resends it
  rrReceiveQueueFull,       // the listener's queue is full
  rrTooManyLogins,          // too many login requests are waiting for the listener
  rrVoiceOverCap,           // voice while the listener's queue holds its byte cap
  rrResultCount
};

struct TConnectionInfo {
  uint32_t SessionKey = 0;
  uint32_t PacketsSent = 0;
  uint32_t BytesSent = 0;  // low 32 bits
  uint32_t PacketsReceived = 0;
  uint32_t BytesReceived = 0;  // low 32 bits
  std::string IP;
  uint16_t Port = 0;
  uint16_t Loss = 0;  // hundredths of a percent
  uint16_t Ping = 0;  // milliseconds
};

struct TBufferStatistics {
  uint32_t PacketsSent = 0;
  uint32_t PacketsReceived = 0;
  uint64_t BytesSent = 0;
  uint64_t BytesReceived = 0;
  float ReceivePerSecond = 0;  // bytes per second over the last second
  float ReceivePerMinute = 0;  // bytes per second averaged over the last minute
  float SendPerSecond = 0;
  float SendPerMinute = 0;
};

class TCustomPacketBuffer {
 public:
  // Login requests waiting for the listener at most; the rest of the receive queue stays free for
  // the datagrams of connections that exist.
  static constexpr int32_t MaxQueuedLogins = 256;
  // Commands waiting to be sent above which the listener is told to drop the connection.
  static constexpr int32_t MaxWaitingCommands = 512;
  // Bytes (datagrams with their bookkeeping) the receive queue may hold before voice is dropped;
  // commands are never dropped by it.
  static constexpr int64_t ReceiveQueueByteCap = 1024 * 1024;
  // Bytes one connection's voice queue may hold before relayed voice to it is dropped; under a
  // byte-rate limit the queue may also hold twice the limit in voice bytes, up to
  // OneSpeakerVoiceCeiling, so that one-speaker mode, which starts once more than the limit waits,
  // can start.
  static constexpr int64_t VoiceQueueByteCap = 32 * 1024;
  // The highest rate, in kilobits per second, at which a client needs one-speaker mode. The
  // fastest codec (speex at 24.6 kbit/s) takes well under 64 kbit/s a speaker with its datagram
  // headers, so this rate carries 16 speakers at once, more than the other players of a server of
  // the default size (16 users); a client that declares more has room for the voice it is sent.
  static constexpr int64_t HighestDeclaredRate = 1024;
  // What one-speaker mode needs at that rate: twice its limit in voice bytes (256 KiB). A larger
  // declared rate must not lift the cap further: the rate is the client's word, and without this
  // ceiling a receiver that reads nothing would have some 16 MiB queued for it.
  static constexpr int64_t OneSpeakerVoiceCeiling = 2 * HighestDeclaredRate * 128;
  // Datagrams the sender takes under one lock hold.
  static constexpr size_t SendBatchSize = 256;

  TCustomPacketBuffer(bool ServerSide, uint8_t Flags);
  ~TCustomPacketBuffer();
  TCustomPacketBuffer(const TCustomPacketBuffer&) = delete;
  TCustomPacketBuffer& operator=(const TCustomPacketBuffer&) = delete;

  // UDP receive thread. Takes the datagram on every path; never throws for a bad datagram.
  TReceiveResult ReceivePacket(std::unique_ptr<TPacket> Datagram);
  // The same for a batch read in one go, under one lock hold with at most one wake-up per thread;
  // takes every datagram (the vector is left empty).
  void ReceivePackets(std::vector<std::unique_ptr<TPacket>>& Datagrams);
  // Any thread. Takes the datagram on every path. A datagram for a missing, not yet established
  // (voice) or closing connection is dropped silently. EPacket for a datagram of no kind and
  // EFIFOList for a full send queue propagate (the datagram is freed, nothing is queued).
  // CloseAfter: the connection closes once this datagram (and all before it) is through.
  void SendPacket(std::unique_ptr<TPacket> Datagram, bool CloseAfter);
  // A fan-out: SendPacket(…, false) of each datagram in order under one lock hold, with one
  // wake-up of the sender. A datagram whose SendPacket would raise is freed and given to OnError
  // (after the lock is let go); the others are queued all the same. The vector is left empty.
  void SendPackets(std::vector<std::unique_ptr<TPacket>>& Datagrams,
                   const std::function<void(const std::exception&)>& OnError = nullptr);
  // Sender thread: the next datagram to put on the wire, stamped and addressed; waits up to
  // Timeout ms (-1: until a datagram is ready or the buffer shuts down, then nullptr).
  std::unique_ptr<TPacket> GetPacket(int32_t Timeout);
  // The same for up to Max datagrams chosen one after the other under one lock hold, appended to
  // Batch; waits only while none is ready. False when nothing was found.
  bool GetPackets(std::vector<std::unique_ptr<TPacket>>& Batch, size_t Max, int32_t Timeout);
  // Listener thread: waits until there is something to report (see TBufferStatus).
  void GetNextPacket(uint32_t& PlayerId, TBufferStatus& Status, std::unique_ptr<TPacket>& Datagram);

  // ECustomPacketBuffer when the player id has a connection already.
  void AddConnection(uint32_t PlayerId, uint32_t SessionKey, const std::string& PeerIP, uint16_t PeerPort,
                     uint32_t Counter, const std::string& LocalIP);
  void RemoveConnection(uint32_t PlayerId);
  // The peer of a connection still logging in sent its login request again (its reply was lost):
  // a datagram of that connection like any other, so its login time-out starts over.
  void NoteLoginRepeat(uint32_t PlayerId);
  // For callers holding the lock (Lock/Unlock); nullptr when there is none.
  TSingleConnection* FindConnection(uint32_t PlayerId);
  void Lock() { FLock.lock(); }
  void Unlock() { FLock.unlock(); }

  int32_t ConnectionCount();
  // False (SessionKey 0, IP empty, the rest untouched) for an id without a connection.
  bool GetConnectionInfo(uint32_t PlayerId, TConnectionInfo& Info);
  void GetStatistics(TBufferStatistics& Statistics);
  // Value in kilobits (1024 bits) per second, 0 no limit; a negative value is ignored. Ends the
  // one-speaker mode of the connection.
  void SetConnectionBandwidth(uint32_t PlayerId, int64_t Value);
  // Wakes the listener for a mailbox command.
  void SignalExternalCommand();
  // N 0 to 7; once bits 0 and 1 (exactly) are set the buffer shuts down and wakes both threads.
  void MarkThreadDone(int N);
  void Stop();
  bool IsShutDown() const { return ShutDown.load(); }
  uint64_t GetDropCount(TReceiveResult Result) const { return DropCounts[Result].load(); }
  // Relayed voice freed at the voice queue's byte cap of its connection.
  uint64_t GetVoiceCapDrops() const { return VoiceCapDrops.load(); }

 private:
  class TOperation;
  TReceiveResult ReceiveLocked(std::unique_ptr<TPacket> Datagram);
  void SendLocked(std::unique_ptr<TPacket> Datagram, bool CloseAfter);
  TReceiveResult Receive(TPacket& Datagram, std::unique_ptr<TPacket>& Owned);
  TReceiveResult ReceiveCommand(TSingleConnection& Connection, std::unique_ptr<TPacket>& Owned);
  TReceiveResult PushReceived(std::unique_ptr<TPacket>& Owned);
  // False for a kind that cannot be sent (freed, nothing queued).
  bool Enqueue(TSingleConnection& Connection, std::unique_ptr<TPacket>& Owned);
  void EnqueueCommand(TSingleConnection& Connection, std::unique_ptr<TPacket>& Owned);
  // Puts the connection at the back of the work list unless it is held there.
  void PushWork(TSingleConnection& Connection);
  // The same, and the sender is woken for it.
  void NoteWork(TSingleConnection& Connection);
  void NoteReceived() { ListenerWakeDue = true; }
  // The work list's front connection, taken off the list (its flag cleared); nullptr when empty.
  TSingleConnection* PopWork();
  int64_t ReceiveQueueFootprint() const;

  std::unique_ptr<TPacket> SelectToSend(int32_t& Wait);
  std::unique_ptr<TPacket> SendPass();
  std::unique_ptr<TPacket> ServeWorkList();
  bool PollListener(uint32_t& PlayerId, TBufferStatus& Status, std::unique_ptr<TPacket>& Datagram, int32_t& Wait);
  bool ListenPass(uint32_t& PlayerId, TBufferStatus& Status);
  void TakeReceived(uint32_t& PlayerId, TBufferStatus& Status, std::unique_ptr<TPacket>& Datagram);
  void RemoveAt(size_t Index);

  const uint8_t Flags;
  const bool ServerSide;
  std::recursive_mutex FLock;
  TFIFOList ReceiveQueue{512, 512, 4096};
  std::vector<std::unique_ptr<TSingleConnection>> Connections;
  THashList<TSingleConnection> ConnectionIndex{1024};
  TWindowsEvent ReceiveEvent;
  TWindowsEvent SendEvent;
  TWindowsEvent StopEvent;
  std::atomic<uint8_t> DoneMask{0};
  std::atomic<bool> ShutDown{false};
  std::atomic<uint32_t> PacketsSent{0};
  std::atomic<uint64_t> BytesSent{0};
  std::atomic<uint32_t> PacketsReceived{0};
  std::atomic<uint64_t> BytesReceived{0};
  size_t SendScanIndex = 0;
  size_t ListenScanIndex = 0;
  std::atomic<bool> ExternalCommand{false};
  TBandWidthCalc ReceiveMeter{true};
  TBandWidthCalc SendMeter{true};
  bool SendScanDone = true;
  TDefaultPerformanceTime SendScanTimer;
  TFIFOList_Playerid WorkList{256, 256, 100000};
  bool ListenScanDone = true;
  TDefaultPerformanceTime ListenScanTimer;
  TDefaultPerformanceTime ListenReference;
  TDefaultPerformanceTime SendReference;
  int32_t QueuedLogins = 0;
  // A thread that found nothing sleeps on its event; set and cleared under the lock.
  bool SenderSleeping = false;
  bool ListenerSleeping = false;
  // Work given to the sender or the listener by the operation now holding the lock.
  bool SenderWakeDue = false;
  bool ListenerWakeDue = false;
  std::atomic<uint64_t> VoiceCapDrops{0};
  std::array<std::atomic<uint64_t>, rrResultCount> DropCounts{};
};
