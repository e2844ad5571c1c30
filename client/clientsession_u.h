// A logged-in player on top of the protocol client: the login, the command to enter the server
// with the channel and player lists it brings, the notices about other players with waits and
// time-outs, the quit command, and voice on every route carrying a probe (a sequence number and
// the send time) so that a receiver can tell which datagram arrived and how long it took.
//
// Not thread-safe, like the protocol client it drives.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocolclient_u.h"

struct TChannelEntry {
  int32_t Id = 0;
  uint16_t Flags = 0;
  uint16_t Codec = 0;
  int32_t ParentId = -1;
  uint16_t Order = 0;
  uint16_t MaxUsers = 0;
  std::string Name, Topic, Description;
};

struct TPlayerEntry {
  int32_t PlayerId = 0;
  int32_t ChannelId = 0;
  uint16_t ChannelFlags = 0;
  uint16_t ServerFlags = 0;
  uint16_t PlayerFlags = 0;
  std::string Nickname;
};

struct TLeftNotice {
  int32_t PlayerId = 0;
  uint16_t Reason = 0;
  int32_t CausingPlayerId = 0;
  std::string Text;
};

struct TErrorReply {
  int16_t ErrorCode = 0;
  int16_t FailedCode = 0;
  uint32_t FailedSequence = 0;
};

// One whisper target: a channel (kind 0) or a player (kind 1) by runtime id.
struct TWhisperTarget {
  uint8_t Kind = 0;
  int32_t Id = 0;
};

// What the first bytes of every probe voice datagram hold.
struct TVoiceProbe {
  uint32_t Sequence = 0;
  int64_t SentMicroseconds = 0;  // steady clock of the sender
};

struct TReceivedVoice {
  TClientVoice Voice;
  TVoiceProbe Probe;
  int64_t ReceivedMicroseconds = 0;
};

// Server-to-client codes the session reads.
inline constexpr int16_t CodeChannelList = 6;
inline constexpr int16_t CodePlayerList = 7;
inline constexpr int16_t CodeEndOfLogin = 8;
inline constexpr int16_t CodeEnteredScope = 100;
inline constexpr int16_t CodeLeftScope = 101;
inline constexpr int16_t CodePlayerQuit = 300;

std::vector<TChannelEntry> ParseChannelList(const TBytes& Payload);
std::vector<TPlayerEntry> ParsePlayerList(const TBytes& Payload);
// A player entry of 44 bytes at Offset of Payload; nullopt when it does not fit.
std::optional<TPlayerEntry> ParsePlayerEntry(const TBytes& Payload, size_t Offset);
std::optional<TLeftNotice> ParseLeftNotice(const TBytes& Payload);

class TClientSession {
public:
  static constexpr size_t ProbeSize = 12;

  explicit TClientSession(const TClientOptions& Options);

  TProtocolClient& Client() { return FClient; }
  uint32_t PlayerId() const { return FClient.PlayerId(); }

  TLoginReply Login(const TLoginRequest& Request, int TimeoutMs, int RetryMs = 0);
  // Command 5; true when the end of login arrived. The lists that came before it are kept.
  bool EnterServer(const std::string& Channel, const std::string& SubChannel, const std::string& Password,
                   uint32_t UploadBandwidth, int TimeoutMs);
  // Login and enter in one; false when either failed.
  bool Join(const TLoginRequest& Request, const std::string& Channel = "", int TimeoutMs = 5000);

  const std::vector<TChannelEntry>& Channels() const { return FChannels; }
  const std::vector<TPlayerEntry>& Players() const { return FPlayers; }
  size_t ChannelListDatagrams() const { return FChannelListDatagrams; }
  // Entries per player-list datagram, in arrival order.
  const std::vector<size_t>& PlayerListSizes() const { return FPlayerListSizes; }
  const TChannelEntry* FindChannel(const std::string& Name) const;
  const TPlayerEntry* FindPlayer(const std::string& Nickname) const;
  const TPlayerEntry* Self() const;

  std::optional<TPlayerEntry> WaitForEnteredScope(int TimeoutMs);
  std::optional<TLeftNotice> WaitForLeftScope(int TimeoutMs);
  // The next error reply (a negative code); the commands that arrive before it are dropped.
  std::optional<TErrorReply> WaitForError(int TimeoutMs);
  // True when nothing of this code arrives within TimeoutMs.
  bool NoCommandFor(int16_t Code, int TimeoutMs);

  void Quit();

  // Voice with a probe and PadTo bytes in all (at least the probe); returns the probe's sequence.
  uint32_t SendVoice(uint8_t Route, size_t PadTo = ProbeSize, uint8_t Codec = 5);
  uint32_t SendWhisper(const std::vector<TWhisperTarget>& Targets, size_t PadTo = ProbeSize, uint8_t Codec = 5);
  std::optional<TReceivedVoice> WaitForVoice(int TimeoutMs);
  // True when no voice arrives within TimeoutMs.
  bool NoVoiceFor(int TimeoutMs);

  static int64_t NowMicroseconds();

private:
  TBytes NewProbe(size_t PadTo);

  TProtocolClient FClient;
  std::vector<TChannelEntry> FChannels;
  std::vector<TPlayerEntry> FPlayers;
  size_t FChannelListDatagrams = 0;
  std::vector<size_t> FPlayerListSizes;
  uint32_t FVoiceSequence = 0;
};
