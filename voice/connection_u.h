// One client as the reliable-datagram layer sees it: send queues, a window of eight unacknowledged
// commands with resends, a ring of sixteen that restores the order of arriving commands,
// reassembly of split commands, keep-alive answers, round-trip and loss figures, a byte-rate limit
// with a one-speaker mode for voice, and the receive time-outs.
//
// A connection has no lock of its own: every call runs under the packet buffer's connection-list
// lock. Nothing here blocks.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "Packets.h"
#include "bandwidth_u.h"
#include "fifolist_u.h"
#include "perftimer_u.h"

enum TConnectionState : uint8_t {
  csConnecting = 0,    // login request accepted, login reply queued
  csEstablished = 1,   // server: the client acknowledged the end of login; client: it was delivered
  csClosing = 2,       // close-after in state 1: the last commands still go out
  csClosingLogin = 3,  // close-after in state 0: the refused login reply or the last commands still go out
  csDraining = 4,      // the last command was sent, waiting for its acknowledgement
  csClosed = 5         // the listener removes the connection
};

// Connection flags (copied from the packet buffer).
inline constexpr uint8_t cfResends = 1;   // resend unacknowledged commands
inline constexpr uint8_t cfTimeouts = 2;  // receive and close time-outs; client keep-alive pings

// What becomes of a received command datagram.
enum TCommandVerdict : uint8_t {
  cvDrop,       // not acknowledged and not kept: the peer resends it
  cvDuplicate,  // acknowledged again, already held or delivered: freed
  cvClosing,    // acknowledged, so that the peer stops resending it, and freed: the connection is closing
  cvStore       // acknowledged: goes to its place in the reorder ring
};

class TSingleConnection {
 public:
  static constexpr int32_t MaxWindowSlots = 10;
  static constexpr int32_t ReorderRingSize = 16;
  static constexpr size_t MaxUnsplitCommand = 560;
  static constexpr size_t FragmentPayload = 536;
  static constexpr size_t MaxReassembledSize = 107200;

  TSingleConnection(bool ServerSide, const std::string& LocalIP);
  TSingleConnection(const TSingleConnection&) = delete;
  TSingleConnection& operator=(const TSingleConnection&) = delete;

  // The next datagram of this connection, stamped (sequence or counter, session key, CRC) and
  // addressed, or nullptr. Delay receives the meter's SendDelay.
  std::unique_ptr<TPacket> GetPacketToSend(const TPerformanceTime& Reference, int32_t& Delay);
  // A received acknowledgement; true when it freed a window slot.
  bool HandleAck(uint32_t Sequence, uint16_t ResendCount);
  // A received command datagram is counted and, when it can be kept, acknowledged (the
  // acknowledgement is queued on AckQueue). FreeReceiveSlots is the room left in the buffer's
  // receive queue: a command that would complete an in-order run is acknowledged only when the
  // whole run fits there, so an acknowledged command is never lost to a full queue. A closing
  // connection acknowledges only duplicates of what it took before.
  TCommandVerdict AcceptCommand(uint32_t Sequence, uint16_t ResendCount, size_t Size, int32_t FreeReceiveSlots);
  // Puts an accepted datagram (cvStore) at its ring place.
  void StoreCommand(std::unique_ptr<TPacket> Datagram);
  // The datagram at the ring place of ExpectedSequence, taken out (ExpectedSequence advances), or nullptr.
  std::unique_ptr<TPacket> NextInOrder();
  void CountReceived(const TPacket& Datagram);
  // Joins fragments: returns the datagram to deliver, or nullptr while fragments are missing.
  std::unique_ptr<TPacket> Reassemble(std::unique_ptr<TPacket> Datagram);
  // Loss counting of a received voice datagram.
  void CountVoice(uint16_t Counter);
  // A received control datagram: counts it; a ping in state 1 is turned, in place, into the ping
  // reply (true: the caller queues it on ControlQueue); a ping reply gives a round-trip sample.
  bool HandleControl(TPacket& Datagram);
  void SetConnectionPeer(const std::string& IP, uint16_t Port);
  // The peer of an accepted datagram; converts nothing when it is the peer already known.
  void SetConnectionPeer(const TPacket& Datagram);
  void AddRoundTripSample(int32_t Ms);
  // Close-after: state 0 becomes 3, any other 2; the close timer starts.
  void BeginClose();
  // Voice under a limit: keep only the given speaker's queued voice.
  void StartOneSpeaker(uint32_t SpeakerId);

  bool IsDead(const TPerformanceTime& Reference);
  int32_t TimeLeft(const TPerformanceTime& Reference);
  int32_t StateTimeout() const;

  uint8_t Flags = 0;
  uint32_t PlayerId = 0;
  uint32_t SessionKey = 0;
  std::string PeerIP;
  uint16_t PeerPort = 0;
  sockaddr_in PeerAddress{};  // PeerIP and PeerPort as the sender hands them to the socket
  // Held in the packet buffer's work list: the buffer appends the id only while this is clear.
  bool InWorkList = false;
  uint8_t State = csConnecting;
  const bool ServerSide;
  const int32_t WindowSize = 8;
  TFIFOList AckQueue{16, 4, 1024};
  TFIFOList CommandQueue{16, 8, 1024};
  TFIFOList VoiceQueue{64, 32, 1024};
  TFIFOList ControlQueue{32, 16, 1024};
  uint32_t SendSequence = 0;
  uint32_t VoiceSendCounter = 0;
  uint32_t ControlSendCounter = 0;
  uint32_t ExpectedSequence = 1;
  uint32_t ExpectedVoiceCounter = 1;
  uint32_t ExpectedControlCounter = 2;
  std::array<std::unique_ptr<TPacket>, ReorderRingSize> ReorderRing;
  int32_t ReorderHead = 0;
  std::array<std::unique_ptr<TPacket>, MaxWindowSlots> WindowSlots;
  std::array<TDefaultPerformanceTime, MaxWindowSlots> FirstSendTimers;
  std::array<TDefaultPerformanceTime, MaxWindowSlots> ResendTimers;
  int32_t ResendTimeout = 100;
  std::array<int32_t, 16> RttSamples;
  int32_t RttIndex = 0;
  int32_t Ping = 50;
  TDefaultPerformanceTime LastReceiveTimer;
  TDefaultPerformanceTime LastSendTimer;
  TDefaultPerformanceTime LastPingTimer;
  std::unique_ptr<TPerformanceTime> CloseTimer;
  int32_t CloseTimeout = 10000;
  int32_t LoginTimeout = 2000;
  int32_t IdleTimeout = 30000;
  uint32_t PacketsSent = 0;
  uint64_t BytesSent = 0;
  uint32_t PacketsReceived = 0;
  uint64_t BytesReceived = 0;
  int64_t Lost = 0;
  std::unique_ptr<TPacket> Partial;
  TClientBandWidthCalc Meter;
  bool OneSpeaker = false;
  uint32_t Speaker = 0;
  TDefaultPerformanceTime OneSpeakerTimer;
  std::string LocalIP;

 private:
  int32_t RingPlace(uint32_t Sequence) const;
  // Datagrams that delivering ExpectedSequence now would hand on: it and the run held behind it.
  int32_t InOrderRunLength() const;
  void AddLost(int64_t Count);
  std::unique_ptr<TPacket> TakeResend(const TPerformanceTime& Reference);
  std::unique_ptr<TPacket> TakeNewCommand();
  std::unique_ptr<TPacket> MakeKeepAlivePing();
  std::unique_ptr<TPacket> TakeVoice();
  std::unique_ptr<TPacket> TakeControl();
};
