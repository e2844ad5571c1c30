/*
 * Encodes channel and player requests as command payloads and decodes notices and replies. The
 * payload functions chain TWriter calls, whose order is the wire order, and leave the command code
 * to the sender. Each parser checks the code and then calls Fits with the end of the fixed part
 * before it reads, because TReader's fixed-offset reads check nothing themselves. nullopt covers
 * both a code the parser does not handle and a payload that is too short.
 */
#include "playercommands_u.h"

#include <algorithm>
#include <cstring>

namespace {

// Wire offsets as the protocol names them; a payload starts after the 24-byte header.
constexpr size_t Header = 24;
constexpr size_t ShortTextField = 30;
constexpr size_t ShortTextMax = 29;
constexpr size_t LongTextField = 256;

// Multi-byte values are copied in host byte order, so matching the little-endian wire relies on a
// little-endian host.
class TWriter {
public:
  TWriter& U8(uint8_t V) { return Raw(&V, 1); }
  TWriter& U16(uint16_t V) { return Raw(&V, 2); }
  TWriter& I32(int32_t V) { return Raw(&V, 4); }
  TWriter& NulText(const std::string& Text) {
    Bytes.insert(Bytes.end(), Text.begin(), Text.end());
    return U8(0);
  }
  // Fills exactly 30 bytes: a 5-character text becomes the byte 5, its characters and 24 zeros.
  // Longer texts are cut, and the length byte gives the cut length, unlike Wire::SetShortText.
  TWriter& ShortText(const std::string& Text) {
    const size_t Length = std::min(Text.size(), ShortTextMax);
    U8(static_cast<uint8_t>(Length));
    for (size_t I = 0; I < ShortTextMax; ++I) U8(I < Length ? static_cast<uint8_t>(Text[I]) : 0);
    return *this;
  }
  TBytes Bytes;

private:
  TWriter& Raw(const void* Data, size_t Size) {
    const auto* P = static_cast<const uint8_t*>(Data);
    Bytes.insert(Bytes.end(), P, P + Size);
    return *this;
  }
};

// Reads at wire offsets from a payload; every read past the end fails the whole parse.
class TReader {
public:
  // Holds a reference, so the payload must outlive the reader.
  explicit TReader(const TBytes& Payload) : P(Payload) {}
  // WireEnd is one past the last byte needed: Fits(28) asks for 4 payload bytes. Testing it
  // against Header first keeps the unsigned subtraction from wrapping.
  bool Fits(size_t WireEnd) const { return WireEnd >= Header && P.size() >= WireEnd - Header; }
  uint8_t U8(size_t At) const { return P[At - Header]; }
  uint16_t U16(size_t At) const { return static_cast<uint16_t>(P[At - Header] | P[At - Header + 1] << 8); }
  int32_t I32(size_t At) const {
    int32_t V;
    std::memcpy(&V, P.data() + At - Header, 4);
    return V;
  }
  // Fits must have covered the length byte and MaxLength characters, since the length is cut to
  // MaxLength and not to the payload.
  std::string Text(size_t At, size_t MaxLength) const {
    const size_t Length = std::min<size_t>(P[At - Header], MaxLength);
    return std::string(reinterpret_cast<const char*>(P.data() + At - Header + 1), Length);
  }
  // A NUL-ended text from At; At moves past its 0 byte. False when no 0 byte follows.
  bool NulText(size_t& At, std::string& Text) const {
    if (At < Header || At - Header > P.size()) return false;
    const auto* Start = P.data() + At - Header;
    const auto* End = static_cast<const uint8_t*>(std::memchr(Start, 0, P.size() - (At - Header)));
    if (!End) return false;
    Text.assign(reinterpret_cast<const char*>(Start), static_cast<size_t>(End - Start));
    At += Text.size() + 1;
    return true;
  }

private:
  const TBytes& P;
};

}  // namespace

// The fixed part is 16 bytes laid out like an entry in ParseChannelList, with 0 in the place of
// the id; the password follows the three texts.
TBytes ChannelCreatePayload(const TChannelCreateRequest& R) {
  return TWriter()
      .I32(0)
      .U16(R.Flags)
      .U16(R.Codec)
      .I32(R.ParentId)
      .U16(R.Order)
      .U16(R.MaxUsers)
      .NulText(R.Name)
      .NulText(R.Topic)
      .NulText(R.Description)
      .NulText(R.Password)
      .Bytes;
}

TBytes ChannelIdPayload(int32_t ChannelId) { return TWriter().I32(ChannelId).Bytes; }

TBytes ChannelPasswordPayload(int32_t ChannelId, const std::string& Password) {
  return TWriter().I32(ChannelId).ShortText(Password).Bytes;
}

TBytes ChannelPropertiesPayload(int32_t ChannelId, uint16_t Flags, uint16_t Codec) {
  return TWriter().I32(ChannelId).U16(Flags).U16(Codec).Bytes;
}

TBytes ChannelTextPayload(int32_t ChannelId, const std::string& Text) {
  return TWriter().I32(ChannelId).NulText(Text).Bytes;
}

TBytes ChannelValuePayload(int32_t ChannelId, uint16_t Value) { return TWriter().I32(ChannelId).U16(Value).Bytes; }

TBytes IdAndTextPayload(int32_t Id, const std::string& Text) { return TWriter().I32(Id).ShortText(Text).Bytes; }

TBytes MovePlayerPayload(int32_t PlayerId, int32_t ChannelId) { return TWriter().I32(PlayerId).I32(ChannelId).Bytes; }

TBytes PlayerFlagsPayload(uint16_t Flags) { return TWriter().U16(Flags).Bytes; }

TBytes RequestVoicePayload(const std::string& Text) { return TWriter().ShortText(Text).Bytes; }

// Action comes before Privilege; both are one byte, so swapping them would still compile.
TBytes PrivilegePayload(int32_t PlayerId, uint8_t Action, uint8_t Privilege) {
  return TWriter().I32(PlayerId).U8(Action).U8(Privilege).Bytes;
}

TBytes RegisterPayload(const std::string& LoginName, const std::string& Password) {
  return TWriter().ShortText(LoginName).ShortText(Password).Bytes;
}

TBytes AdminRegisterPayload(const std::string& LoginName, const std::string& Password, bool ServerAdmin) {
  return TWriter().ShortText(LoginName).ShortText(Password).U8(ServerAdmin ? 1 : 0).Bytes;
}

TBytes MutePayload(int32_t PlayerId, bool Mute) { return TWriter().I32(PlayerId).U8(Mute ? 1 : 0).Bytes; }

TBytes UploadBandwidthPayload(int32_t Rate) { return TWriter().I32(Rate).Bytes; }

// One struct serves all these codes. Only the fields a code carries are set, so the caller needs
// the code to know which to read.
std::optional<TChannelNotice> ParseChannelNotice(const TClientCommand& Command) {
  const TReader R(Command.Payload);
  TChannelNotice N;
  switch (Command.Code) {
    case CodeChannelPasswordChanged:
      if (!R.Fits(28)) return std::nullopt;
      N.ChannelId = R.I32(24);
      return N;
    case CodeChannelCreated: {
      if (!R.Fits(44)) return std::nullopt;
      // This notice puts the causing player before the channel; the others that name both have the
      // channel first.
      N.CausingPlayerId = R.I32(24);
      N.ChannelId = R.I32(28);
      N.Flags = R.U16(32);
      N.Codec = R.U16(34);
      N.ParentId = R.I32(36);
      N.Order = R.U16(40);
      N.MaxUsers = R.U16(42);
      size_t At = 44;
      if (!R.NulText(At, N.Name) || !R.NulText(At, N.Topic) || !R.NulText(At, N.Description)) return std::nullopt;
      return N;
    }
    case CodeChannelNameChanged:
    case CodeChannelTopicChanged:
    case CodeChannelDescriptionChanged: {
      if (!R.Fits(32)) return std::nullopt;
      N.ChannelId = R.I32(24);
      N.CausingPlayerId = R.I32(28);
      size_t At = 32;
      std::string& Text = Command.Code == CodeChannelNameChanged    ? N.Name
                          : Command.Code == CodeChannelTopicChanged ? N.Topic
                                                                    : N.Description;
      if (!R.NulText(At, Text)) return std::nullopt;
      return N;
    }
    case CodeChannelPropertiesChanged:
      if (!R.Fits(36)) return std::nullopt;
      N.ChannelId = R.I32(24);
      N.Flags = R.U16(28);
      N.Codec = R.U16(30);
      N.CausingPlayerId = R.I32(32);
      return N;
    case CodeChannelDestroyed:
      if (!R.Fits(30)) return std::nullopt;
      // The channel id is 2 bytes wide here, which puts the causing id at 26 and the end at 30; a
      // 4-byte read would take in half of the causing id.
      N.ChannelId = R.U16(24);
      N.CausingPlayerId = R.I32(26);
      return N;
    case CodeChannelMaxUsersChanged:
    case CodeChannelOrderChanged:
      // The 16-bit value at 28 goes to MaxUsers or Order depending on the code.
      if (!R.Fits(34)) return std::nullopt;
      N.ChannelId = R.I32(24);
      (Command.Code == CodeChannelMaxUsersChanged ? N.MaxUsers : N.Order) = R.U16(28);
      N.CausingPlayerId = R.I32(30);
      return N;
    default: return std::nullopt;
  }
}

std::optional<TMoveNotice> ParseMoveNotice(const TClientCommand& Command) {
  const TReader R(Command.Payload);
  TMoveNotice N;
  // A kick ends in a short text at 38, so 38 + 30 = 68; a move adds a 4-byte causing id to the
  // layout of a switch, so 38 + 4 = 42. An unknown code also gets 42 here, and the next test
  // rejects it.
  const size_t End = Command.Code == CodeKickedFromChannel ? 68 : Command.Code == CodeSwitchedChannel ? 38 : 42;
  if (Command.Code != CodeKickedFromChannel && Command.Code != CodeSwitchedChannel &&
      Command.Code != CodeMovedToChannel)
    return std::nullopt;
  if (!R.Fits(End)) return std::nullopt;
  N.PlayerId = R.I32(24);
  N.OldChannelId = R.I32(28);
  N.NewChannelId = R.I32(32);
  if (Command.Code == CodeMovedToChannel) {
    N.CausingPlayerId = R.I32(36);
    N.ChannelFlags = R.U16(40);
  } else {
    N.ChannelFlags = R.U16(36);
  }
  if (Command.Code == CodeKickedFromChannel) N.Reason = R.Text(38, ShortTextMax);
  return N;
}

std::optional<TPlayerNotice> ParsePlayerNotice(const TClientCommand& Command) {
  const TReader R(Command.Payload);
  TPlayerNotice N;
  if (Command.Code == CodeFlagsChanged && R.Fits(30)) {
    N.PlayerId = R.I32(24);
    N.PlayerFlags = R.U16(28);
    return N;
  }
  if (Command.Code == CodeRequestedVoice && R.Fits(28 + ShortTextField)) {
    N.PlayerId = R.I32(24);
    N.Text = R.Text(28, ShortTextMax);
    return N;
  }
  return std::nullopt;
}

std::optional<TPrivilegeNotice> ParsePrivilegeNotice(const TClientCommand& Command) {
  const TReader R(Command.Payload);
  if ((Command.Code != CodeChannelPrivilegeChanged && Command.Code != CodePrivilegesChanged) || !R.Fits(34))
    return std::nullopt;
  // The values go in by position, so they must keep the order of the struct's members.
  return TPrivilegeNotice{R.I32(24), R.U8(28), R.U8(29), R.I32(30)};
}

std::optional<TMuteReply> ParseMuteReply(const TClientCommand& Command) {
  const TReader R(Command.Payload);
  if (Command.Code != CodeMuteReply || !R.Fits(29)) return std::nullopt;
  return TMuteReply{R.I32(24), R.U8(28)};
}

std::optional<TServerProperties> ParseServerProperties(const TClientCommand& Command) {
  const TReader R(Command.Payload);
  // The name field at 360 ends the layout: 360 + 30 = 390, so the payload needs 366 bytes.
  if (Command.Code != CodeServerPropertiesChanged || !R.Fits(390)) return std::nullopt;
  TServerProperties P;
  P.CodecMask = static_cast<uint32_t>(R.I32(24));
  P.ServerType = R.U16(32);
  // The next field read starts at 100, so up to 66 bytes of Privileges fit before it.
  std::memcpy(P.Privileges.data(), Command.Payload.data() + 34 - Header, P.Privileges.size());
  P.MaxUsers = static_cast<uint32_t>(R.I32(100));
  P.WelcomeMessage = R.Text(104, LongTextField - 1);
  P.Name = R.Text(360, ShortTextMax);
  return P;
}

std::optional<int32_t> ParseWrongPasswordChannel(const TClientCommand& Command) {
  const TReader R(Command.Payload);
  if (Command.Code != CodeWrongChannelPassword || !R.Fits(34)) return std::nullopt;
  // The id lies at payload bytes 6 to 9, right after the six that WaitForError reads from an error
  // reply.
  return R.I32(30);
}
