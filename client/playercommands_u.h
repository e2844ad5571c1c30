// The client commands a player sends to manage channels, move and kick players, change flags and
// privileges and register accounts, and the server's replies and notifications to them, read
// with this client's own offsets. Requests are built as payloads (what follows the 24-byte
// header) for TProtocolClient::SendCommand; replies are read from the delivered commands.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "protocolclient_u.h"

// Client-to-server codes.
inline constexpr int16_t CodeChannelCreate = 201;
inline constexpr int16_t CodeChannelChangePassword = 203;
inline constexpr int16_t CodeChannelChangeProperties = 205;
inline constexpr int16_t CodeChannelChangeName = 206;
inline constexpr int16_t CodeChannelChangeTopic = 207;
inline constexpr int16_t CodeChannelChangeDescription = 208;
inline constexpr int16_t CodeChannelDestroy = 209;
inline constexpr int16_t CodeChannelChangeMaxUsers = 210;
inline constexpr int16_t CodeChannelChangeOrder = 212;
inline constexpr int16_t CodePlayerKick = 301;
inline constexpr int16_t CodePlayerKickFromChannel = 302;
inline constexpr int16_t CodePlayerChannelSwitch = 303;
inline constexpr int16_t CodePlayerFlags = 304;
inline constexpr int16_t CodePlayerRequestVoice = 305;
inline constexpr int16_t CodePlayerChannelPrivilege = 306;
inline constexpr int16_t CodePlayerPrivilege = 307;
inline constexpr int16_t CodePlayerRegister = 308;
inline constexpr int16_t CodePlayerAdminRegister = 310;
inline constexpr int16_t CodePlayerMute = 320;
inline constexpr int16_t CodePlayerMove = 330;
inline constexpr int16_t CodePlayerUploadBandwidth = 340;

// Server-to-client codes.
inline constexpr int16_t CodeKickedFromChannel = 102;
inline constexpr int16_t CodeSwitchedChannel = 103;
inline constexpr int16_t CodeFlagsChanged = 104;
inline constexpr int16_t CodeRequestedVoice = 105;
inline constexpr int16_t CodeChannelPrivilegeChanged = 106;
inline constexpr int16_t CodePrivilegesChanged = 107;
inline constexpr int16_t CodeSwitchedPlayerList = 108;
inline constexpr int16_t CodeMovedToChannel = 109;
inline constexpr int16_t CodeChannelCreated = 110;
inline constexpr int16_t CodeChannelNameChanged = 111;
inline constexpr int16_t CodeChannelTopicChanged = 112;
inline constexpr int16_t CodeChannelPropertiesChanged = 113;
inline constexpr int16_t CodeChannelDescriptionChanged = 114;
inline constexpr int16_t CodeChannelDestroyed = 115;
inline constexpr int16_t CodeChannelMaxUsersChanged = 116;
inline constexpr int16_t CodeChannelOrderChanged = 117;
inline constexpr int16_t CodeServerPropertiesChanged = 140;
// This code answers 203 and lies outside the 110 to 117 run, so a range test on the notices misses
// it; ParseChannelNotice reads it as well.
inline constexpr int16_t CodeChannelPasswordChanged = 204;
inline constexpr int16_t CodeAdminRegisteredOK = 311;
inline constexpr int16_t CodeMuteReply = 321;
// On the wire the code is 16 bits, where -111 is 65425 (0xFF91). TProtocolClient::Deliver casts it
// back to int16_t, so it compares equal to this constant; compared as an unsigned number it would
// not match.
inline constexpr int16_t CodeWrongChannelPassword = -111;

struct TChannelCreateRequest {
  uint16_t Flags = 0;
  uint16_t Codec = 0;
  int32_t ParentId = -1;
  uint16_t Order = 0;
  uint16_t MaxUsers = 32;
  std::string Name, Topic, Description, Password;
};

// With four strings this can outgrow one datagram. SendCommand splits a long payload, so the
// builder's result is passed on whole.
TBytes ChannelCreatePayload(const TChannelCreateRequest& Request);
TBytes ChannelIdPayload(int32_t ChannelId);                                      // 209
TBytes ChannelPasswordPayload(int32_t ChannelId, const std::string& Password);  // 203
// Both values travel together: to change only one, pass the channel's current value for the other.
TBytes ChannelPropertiesPayload(int32_t ChannelId, uint16_t Flags, uint16_t Codec);
TBytes ChannelTextPayload(int32_t ChannelId, const std::string& Text);  // 206, 207, 208
TBytes ChannelValuePayload(int32_t ChannelId, uint16_t Value);         // 210, 212
// An id and a short text: 301 and 302 (player, reason), 303 (channel, password).
TBytes IdAndTextPayload(int32_t Id, const std::string& Text);
// Both ids are int32_t, so swapped arguments still compile: the player comes first.
TBytes MovePlayerPayload(int32_t PlayerId, int32_t ChannelId);
TBytes PlayerFlagsPayload(uint16_t Flags);
TBytes RequestVoicePayload(const std::string& Text);
// Action and Privilege have the same type, so mind the order. The same payload serves both codes,
// and only the code given to SendCommand tells a channel privilege from a server one.
TBytes PrivilegePayload(int32_t PlayerId, uint8_t Action, uint8_t Privilege);  // 306, 307
TBytes RegisterPayload(const std::string& LoginName, const std::string& Password);
TBytes AdminRegisterPayload(const std::string& LoginName, const std::string& Password, bool ServerAdmin);
// The server answers with 321, which ParseMuteReply reads.
TBytes MutePayload(int32_t PlayerId, bool Mute);
// The rate is signed here, while TProtocolClient::EnterServer takes its UploadBandwidth as
// uint32_t, so a value above 2147483647 does not carry over.
TBytes UploadBandwidthPayload(int32_t Rate);

// 110 to 117 and 204; the fields a code does not carry stay zero or empty.
struct TChannelNotice {
  int32_t ChannelId = 0;
  int32_t CausingPlayerId = 0;
  uint16_t Flags = 0, Codec = 0, Order = 0, MaxUsers = 0;
  // Zero may only mean that the code carries no parent. The create request starts from -1 instead.
  int32_t ParentId = 0;
  std::string Name, Topic, Description;
};
// The notice does not record which code it came from, so keep Command.Code beside it. An empty
// Topic from 111 was not carried, while from 112 it is the new topic.
std::optional<TChannelNotice> ParseChannelNotice(const TClientCommand& Command);

// 102, 103 and 109.
struct TMoveNotice {
  int32_t PlayerId = 0;
  int32_t OldChannelId = 0;
  int32_t NewChannelId = 0;
  int32_t CausingPlayerId = 0;  // 109 only
  uint16_t ChannelFlags = 0;
  std::string Reason;  // 102 only
};
// As the code is not stored, use Command.Code to tell a kick, a switch and a move apart, rather
// than guessing from the fields left at zero.
std::optional<TMoveNotice> ParseMoveNotice(const TClientCommand& Command);

// 104 (flags) and 105 (text).
struct TPlayerNotice {
  int32_t PlayerId = 0;
  // Also zero for 105, so zero means "no flags" only when the command was 104.
  uint16_t PlayerFlags = 0;
  std::string Text;
};
std::optional<TPlayerNotice> ParsePlayerNotice(const TClientCommand& Command);

// 106 and 107.
struct TPrivilegeNotice {
  // There is no channel id here, and 106 and 107 fill the same fields; Command.Code tells which of
  // the two changed.
  int32_t PlayerId = 0;
  uint8_t Action = 0;
  uint8_t Privilege = 0;
  int32_t CausingPlayerId = 0;
};
std::optional<TPrivilegeNotice> ParsePrivilegeNotice(const TClientCommand& Command);

struct TMuteReply {
  int32_t PlayerId = 0;
  // Zero is also the initial value, so rely on the optional from ParseMuteReply, not on this
  // field, to know whether a reply was read.
  uint8_t Result = 0;
};
std::optional<TMuteReply> ParseMuteReply(const TClientCommand& Command);

struct TServerProperties {
  uint32_t CodecMask = 0;
  uint16_t ServerType = 0;
  // The braces zero the array; without them a default-constructed object would hold indeterminate
  // bytes.
  std::array<uint8_t, 66> Privileges{};
  uint32_t MaxUsers = 0;
  std::string WelcomeMessage, Name;
};
std::optional<TServerProperties> ParseServerProperties(const TClientCommand& Command);

// The wrong-password reply of 303: the error reply followed by the channel id.
std::optional<int32_t> ParseWrongPasswordChannel(const TClientCommand& Command);
