// The protocol client: the client end of the voice protocol over a real UDP socket, for tests,
// end-to-end runs and load benchmarks.
//
// It keeps its own, deliberately simple reading of the reliable layer (sequence numbers, window of
// eight, acknowledgements, resends, reordering, fragments, keep-alive pings) so that it checks the
// server's layer instead of mirroring it; the byte layouts and the CRC rule are its own
// (clientwire_u.h), never the server's.
// Faults can be injected on the way out and on the way in.
//
// One thread drives a client: every Wait... call pumps the socket (receives, acknowledges, resends,
// pings, sends what is due) until its answer arrives or the time-out passes. Not thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "clientsocket_u.h"
#include "clientwire_u.h"

// What happens to a datagram that a fault rule catches.
enum class TFaultAction : uint8_t {
  faDrop,       // never sent (outgoing) or never seen (incoming)
  faDuplicate,  // sent twice (outgoing only)
  faDelay,      // sent DelayMs later (outgoing only)
  faHold,       // kept until ReleaseHeld (outgoing only), which can send them in reverse order
};

enum class TFaultDirection : uint8_t { fdOutgoing, fdIncoming };

// Catches the next Count datagrams of Kind (0: of any kind) travelling in Direction.
struct TFaultRule {
  TFaultAction Action = TFaultAction::faDrop;
  TFaultDirection Direction = TFaultDirection::fdOutgoing;
  uint16_t Kind = 0;
  int Count = 1;
  int DelayMs = 0;
};

// Faults of a lossy network, drawn at random from a fixed seed, each a probability from 0 to 1 per
// datagram and direction: lost, sent or seen twice, or held back 1 to ReorderMaxMs so that later
// datagrams overtake it.
struct TRandomFaults {
  double LossOut = 0, LossIn = 0;
  double Duplicate = 0;
  double Reorder = 0;
  int ReorderMaxMs = 30;
  uint32_t Seed = 1;
};

struct TClientOptions {
  std::string ServerIP = "127.0.0.1";
  uint16_t ServerPort = 0;
  std::string LocalIP = "127.0.0.1";
  int ResendTimeoutMs = 200;  // the client waits this long for an acknowledgement before it resends
  int KeepAliveMs = 0;        // ping when nothing was sent for this long; 0: no keep-alive
  bool AutoAck = true;        // acknowledge received commands
  bool KeepLog = true;        // keep every received datagram for WaitForRaw / ReceivedLog
  TRandomFaults Faults{};     // after the fault rules, on every datagram neither rule caught
};

// A command as delivered: in order, once, fragments joined.
struct TClientCommand {
  int16_t Code = 0;
  uint32_t Sequence = 0;     // of the first fragment
  uint16_t ResendCount = 0;  // of the first fragment
  uint32_t Fragments = 1;
  TBytes Payload;  // everything after the 24-byte header, all fragments joined
};

struct TClientVoice {
  uint8_t TargetKind = 0;
  uint8_t Codec = 0;
  uint16_t VoiceCounter = 0;
  uint16_t VoiceInfo = 0;
  uint32_t SpeakerId = 0;
  uint16_t SpeakerCounter = 0;
  TBytes Data;
};

struct TClientAck {
  uint32_t Sequence = 0;
  uint16_t ResendCount = 0;
};

struct TClientStatistics {
  uint64_t DatagramsSent = 0, DatagramsReceived = 0;
  uint64_t AcksSent = 0, Resends = 0;
  uint64_t Duplicates = 0;       // commands received again after delivery or while waiting in the ring
  uint64_t BeyondWindow = 0;     // commands 16 or more ahead, dropped unacknowledged
  uint64_t Rejected = 0;         // datagrams of no kind, bad CRC or another session
  uint64_t PingReplies = 0;
  uint64_t LostOut = 0, LostIn = 0;  // dropped by the random faults
  uint64_t LoginRequests = 0;
};

// The fields of the login request a client chooses; the rest of the 180 bytes is fixed by the layout.
struct TLoginRequest {
  std::string Platform = "Linux";
  std::string OS = "Voxmantle test client";
  uint16_t Version[4] = {2, 0, 32, 60};
  uint8_t AutoNick = 0;
  uint8_t LoginKind = 1;  // 1 anonymous, 2 registered
  std::string LoginName;
  std::string LoginPassword;
  std::string Nickname = "tester";
};

struct TLoginReply {
  int32_t LoginResult = 0;
  uint32_t SessionKey = 0;
  uint32_t PlayerId = 0;
  std::string ServerName;
  std::string MessageText;
  TBytes Bytes;  // the whole 436-byte reply
};

class TProtocolClient {
public:
  explicit TProtocolClient(const TClientOptions& Options);

  uint16_t LocalPort() const { return FSocket.LocalPort(); }
  const TClientOptions& Options() const { return FOptions; }
  TClientOptions& Options() { return FOptions; }

  // The connection's identity, set by Login or by hand.
  void SetSession(uint32_t PlayerId, uint32_t SessionKey);
  uint32_t PlayerId() const { return FPlayerId; }
  uint32_t SessionKey() const { return FSessionKey; }

  // --- reliable commands
  // Queues a command (split into fragments above 560 bytes) and sends what the window allows.
  // Returns the sequence number of its first fragment.
  uint32_t SendCommand(int16_t Code, const TBytes& Payload);
  std::optional<TClientCommand> WaitForCommand(int TimeoutMs);
  // The first command with this code; commands of other codes stay queued for later calls.
  std::optional<TClientCommand> WaitForCommandCode(int16_t Code, int TimeoutMs);
  // True once every command sent so far has been acknowledged.
  bool WaitUntilAcked(int TimeoutMs);
  size_t Unacknowledged() const { return FWindow.size() + FPending.size(); }
  // Acknowledgements received from the server, in arrival order.
  const std::vector<TClientAck>& AcksReceived() const { return FAcksReceived; }

  // --- voice and control
  void SendVoice(uint8_t TargetKind, uint8_t Codec, uint16_t VoiceInfo, const TBytes& Data);
  std::optional<TClientVoice> WaitForVoice(int TimeoutMs);
  void SendPing();
  // The next control datagram with this code (ping reply, login reply).
  std::optional<TBytes> WaitForControl(uint16_t Code, int TimeoutMs);

  // --- login
  // LoginResult 0: no reply in time. With RetryMs the request is sent again after every RetryMs
  // without a reply, as a client does on a lossy network.
  TLoginReply Login(const TLoginRequest& Request, int TimeoutMs, int RetryMs = 0);
  // Command 5; returns true when the end of login (command 8) arrived. Earlier commands stay queued.
  bool EnterServer(const std::string& Channel, const std::string& SubChannel, const std::string& Password,
                   uint32_t UploadBandwidth, int TimeoutMs);

  // --- raw traffic and faults
  // Sends bytes as they are, past the fault rules and the reliable layer.
  void SendRaw(const TBytes& Bytes);
  // Any datagram object for which the caller's code has a PacketBytes function (found by
  // argument-dependent lookup): the tests' packets built with the server's builders.
  template <class TDatagram>
  void SendRaw(const TDatagram& Datagram) {
    SendRaw(PacketBytes(Datagram));
  }
  void AddFault(const TFaultRule& Rule) { FFaults.push_back(Rule); }
  void ClearFaults() { FFaults.clear(); }
  // Sends the held datagrams, oldest first or, with Reverse, newest first.
  void ReleaseHeld(bool Reverse);
  // Receives and acts for TimeoutMs.
  void Pump(int TimeoutMs);
  // Waits for a received datagram of this kind (0: any) that came after the last call; from the log.
  std::optional<TBytes> WaitForRaw(uint16_t Kind, int TimeoutMs);
  const std::vector<TBytes>& ReceivedLog() const { return FLog; }
  void ClearLog() { FLog.clear(); FLogRead = 0; }

  const TClientStatistics& Statistics() const { return FStats; }

private:
  using TClock = std::chrono::steady_clock;
  struct TInFlight {
    TBytes Bytes;
    uint32_t Sequence;
    TClock::time_point LastSent;
  };
  struct TDelayed {
    TClock::time_point Due;
    TBytes Bytes;
  };

  // Fills what the send path owns (session key, counters, CRC) and transmits through the fault rules.
  void Transmit(const TBytes& Bytes);
  void Put(const TBytes& Bytes);
  std::optional<TFaultRule> Catch(TFaultDirection Direction, uint16_t Kind);  // and counts the catch
  void FillWindow();
  void Resend(TClock::time_point Now);
  void Housekeeping();
  // Waits at most until Deadline for one datagram and handles it; false when none came.
  bool PumpOnce(TClock::time_point Deadline);
  // A received datagram through the incoming faults, then Accept.
  void Handle(TBytes Bytes);
  void Accept(TBytes Bytes);
  bool Chance(double Probability);
  int RandomDelayMs();
  void HandleCommand(TBytes Bytes);
  void Deliver(const TBytes& Bytes);
  template <class Found> bool WaitFor(int TimeoutMs, Found&& Check);

  TClientOptions FOptions;
  TClientSocket FSocket;
  uint32_t FPlayerId = 0;
  uint32_t FSessionKey = 0;

  uint32_t FSendSequence = 0;
  uint32_t FExpectedSequence = 1;
  uint16_t FVoiceCounter = 0;
  uint32_t FControlCounter = 0;
  TClock::time_point FLastSend;

  std::deque<TBytes> FPending;  // commands waiting for a window slot
  std::deque<TInFlight> FWindow;              // sent, not yet acknowledged, oldest first
  std::map<uint32_t, TBytes> FReorder;  // arrived, not yet in order
  std::optional<TClientCommand> FPartial;

  std::deque<TClientCommand> FCommands;
  std::deque<TClientVoice> FVoice;
  std::deque<TBytes> FControl;
  std::vector<TClientAck> FAcksReceived;

  std::vector<TFaultRule> FFaults;
  std::vector<TBytes> FHeld;
  std::vector<TDelayed> FDelayed;
  std::vector<TDelayed> FDelayedIn;  // received, held back by the random faults
  std::mt19937 FRandom;

  std::vector<TBytes> FLog;
  size_t FLogRead = 0;
  TClientStatistics FStats;
};
