// The protocol client's side of chat, the information requests and the ban commands: the request
// payloads a player sends and the replies and notices it reads back. Offsets are the wire
// offsets of the layouts; payloads start after the 24-byte header.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocolclient_u.h"

// Client-to-server codes.
inline constexpr int16_t CodeBanIp = 324;
inline constexpr int16_t CodeBanIpPlayer = 325;
inline constexpr int16_t CodeUnbanIp = 326;
inline constexpr int16_t CodeConnectionInfoRequest = 400;
inline constexpr int16_t CodeServerInfoRequest = 405;
inline constexpr int16_t CodeBanListRequest = 410;
inline constexpr int16_t CodeSendText = 430;
// Server-to-client codes.
inline constexpr int16_t CodeTextMessage = 130;
inline constexpr int16_t CodeConnectionInfoReply = 404;
inline constexpr int16_t CodeServerInfoReply = 406;
inline constexpr int16_t CodeBanListReply = 411;

// Kinds of a text message.
inline constexpr uint8_t TextToAll = 0;
inline constexpr uint8_t TextToChannel = 1;
inline constexpr uint8_t TextToPlayer = 2;

struct TTextMessage {
  int32_t SenderField = 0;
  uint8_t Kind = 0;
  std::string SenderNickname;
  std::string Text;
};

struct TPlayerConnectionInfo {
  int32_t PlayerId = 0;
  uint32_t SecondsOnline = 0;
  uint16_t Loss = 0;  // hundredths of a percent
  uint16_t Ping = 0;  // milliseconds
  uint32_t SecondsIdle = 0;
  std::array<uint16_t, 4> Version{};
  uint32_t PacketsSent = 0, BytesSent = 0, PacketsReceived = 0, BytesReceived = 0;
  std::string IP;
  uint16_t Port = 0;
  std::string LoginName;
  int32_t ChannelId = 0;
  uint16_t ChannelFlags = 0;
  uint16_t ServerFlags = 0;
  std::string OS;
};

struct TServerInfo {
  uint64_t SecondsUp = 0;
  std::array<uint16_t, 4> Version{};
  uint32_t Clients = 0;
  uint64_t PacketsSent = 0, BytesSent = 0, PacketsReceived = 0, BytesReceived = 0;
  uint32_t ReceivePerSecond = 0, SendPerSecond = 0, ReceivePerMinute = 0, SendPerMinute = 0;
  uint64_t Logins = 0;
};

struct TBanEntry {
  std::string IP;
  uint16_t Minutes = 0;
  std::string By;
  bool operator==(const TBanEntry&) const = default;
};

// Request payloads. Short texts carry their real length (up to 255) so that a test can send an
// over-long one.
TBytes TextMessageRequest(int32_t SenderField, uint8_t Kind, int32_t Target, const std::string& Text);
TBytes ConnectionInfoRequest(int32_t PlayerId);
TBytes BanIpRequest(uint16_t Minutes, const std::string& Pattern);
TBytes BanIpPlayerRequest(int32_t PlayerId, uint16_t Minutes, const std::string& Reason);
TBytes UnbanIpRequest(const std::string& Pattern);

// Parsers of the payloads; nullopt when the payload is too short for its layout.
std::optional<TTextMessage> ParseTextMessage(const TBytes& Payload);
std::optional<TPlayerConnectionInfo> ParseConnectionInfo(const TBytes& Payload);
std::optional<TServerInfo> ParseServerInfo(const TBytes& Payload);
// nullopt also when a row is cut short or the count does not match the rows.
std::optional<std::vector<TBanEntry>> ParseBanList(const TBytes& Payload);

// The next notice or reply of that kind, parsed; other commands stay queued.
std::optional<TTextMessage> WaitForTextMessage(TProtocolClient& Client, int TimeoutMs);
std::optional<TPlayerConnectionInfo> WaitForConnectionInfo(TProtocolClient& Client, int TimeoutMs);
std::optional<TServerInfo> WaitForServerInfo(TProtocolClient& Client, int TimeoutMs);
std::optional<std::vector<TBanEntry>> WaitForBanList(TProtocolClient& Client, int TimeoutMs);
