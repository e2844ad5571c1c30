/*
 * Builds request payloads for a protocol client and turns reply payloads back into structs.
 * Builders fill a zeroed fixed part through TPayload at wire offsets, then append a
 * zero-terminated text where the layout has one. Parsers check the fixed size first, then read
 * fields without further size checks of their own. The waiting functions fetch a command by code
 * and pass its payload to the matching parser.
 */
#include "clientcommands_u.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr size_t Header = 24;
constexpr size_t TextMessageFixedSize = 59;
// End of the last field: the text at 134 takes 30 bytes, so 134 + 30 = 164.
constexpr size_t ConnectionInfoSize = 164;
constexpr size_t ServerInfoSize = 100;

// Builds a payload by wire offsets.
class TPayload {
public:
  // WireSize counts the header, which isn't stored: 33 gives 9 zero bytes.
  explicit TPayload(size_t WireSize) : FBytes(WireSize - Header, 0) {}
  TPayload& U16(size_t At, uint16_t V) { return Put(At, &V, 2); }
  TPayload& U32(size_t At, uint32_t V) { return Put(At, &V, 4); }
  TPayload& U8(size_t At, uint8_t V) { return Put(At, &V, 1); }
  // The slot is 30 bytes, a length byte and 29 characters. A 40-character text writes length 40
  // but copies 29, so the next field stays intact.
  TPayload& ShortText(size_t At, const std::string& Text) {
    U8(At, static_cast<uint8_t>(std::min<size_t>(Text.size(), 255)));
    return Put(At + 1, Text.data(), std::min<size_t>(Text.size(), 29));
  }
  // Grows the payload, so the text lands right after the fixed part whatever its length.
  TPayload& NullText(const std::string& Text) {
    FBytes.insert(FBytes.end(), Text.begin(), Text.end());
    FBytes.push_back(0);
    return *this;
  }
  // Moves the bytes out, so the builder is spent afterwards.
  TBytes Bytes() { return std::move(FBytes); }

private:
  // Has no bounds check: At must be at least 24, and At + Size must not exceed the constructor's
  // WireSize. Integers go out in the host's byte order.
  TPayload& Put(size_t At, const void* Data, size_t Size) {
    std::memcpy(FBytes.data() + At - Header, Data, Size);
    return *this;
  }
  TBytes FBytes;
};

std::array<uint16_t, 4> VersionAt(const TBytes& P, size_t At) {
  return {Wire::U16(P, At), Wire::U16(P, At + 2), Wire::U16(P, At + 4), Wire::U16(P, At + 6)};
}

}  // namespace

TBytes TextMessageRequest(int32_t SenderField, uint8_t Kind, int32_t Target, const std::string& Text) {
  // The casts keep the bit pattern, so -1 travels as 0xFFFFFFFF. With the text "hi" the payload is
  // 9 + 3 = 12 bytes.
  return TPayload(33).U32(24, static_cast<uint32_t>(SenderField)).U8(28, Kind).U32(29, static_cast<uint32_t>(Target))
      .NullText(Text).Bytes();
}

TBytes ConnectionInfoRequest(int32_t PlayerId) { return TPayload(28).U32(24, static_cast<uint32_t>(PlayerId)).Bytes(); }

TBytes BanIpRequest(uint16_t Minutes, const std::string& Pattern) {
  return TPayload(26).U16(24, Minutes).NullText(Pattern).Bytes();
}

TBytes BanIpPlayerRequest(int32_t PlayerId, uint16_t Minutes, const std::string& Reason) {
  return TPayload(60).U32(24, static_cast<uint32_t>(PlayerId)).U16(28, Minutes).ShortText(30, Reason).Bytes();
}

// A wire size of 24 leaves no fixed part; the payload is just the pattern and its zero.
TBytes UnbanIpRequest(const std::string& Pattern) { return TPayload(24).NullText(Pattern).Bytes(); }

std::optional<TTextMessage> ParseTextMessage(const TBytes& P) {
  if (P.size() < TextMessageFixedSize - Header) return std::nullopt;
  TTextMessage M;
  M.SenderField = static_cast<int32_t>(Wire::U32(P, 24 - Header));
  M.Kind = P[28 - Header];
  M.SenderNickname = Wire::ShortText(P, 29 - Header);
  // The nickname slot covers 29 to 58, so the text starts at 59, payload offset 35.
  size_t At = 59 - Header;
  if (!Wire::NullText(P, At, M.Text)) return std::nullopt;
  return M;
}

std::optional<TPlayerConnectionInfo> ParseConnectionInfo(const TBytes& P) {
  if (P.size() < ConnectionInfoSize - Header) return std::nullopt;
  // The parameter hides the Wire namespace inside the lambda only.
  auto At = [](size_t Wire) { return Wire - Header; };
  TPlayerConnectionInfo I;
  I.PlayerId = static_cast<int32_t>(Wire::U32(P, At(24)));
  I.SecondsOnline = Wire::U32(P, At(28));
  I.Loss = Wire::U16(P, At(32));
  I.Ping = Wire::U16(P, At(34));
  I.SecondsIdle = Wire::U32(P, At(36));
  I.Version = VersionAt(P, At(40));
  I.PacketsSent = Wire::U32(P, At(48));
  I.BytesSent = Wire::U32(P, At(52));
  I.PacketsReceived = Wire::U32(P, At(56));
  I.BytesReceived = Wire::U32(P, At(60));
  I.IP = Wire::ShortText(P, At(64));
  I.Port = Wire::U16(P, At(94));
  I.LoginName = Wire::ShortText(P, At(96));
  I.ChannelId = static_cast<int32_t>(Wire::U32(P, At(126)));
  I.ChannelFlags = Wire::U16(P, At(130));
  I.ServerFlags = Wire::U16(P, At(132));
  I.OS = Wire::ShortText(P, At(134));
  return I;
}

std::optional<TServerInfo> ParseServerInfo(const TBytes& P) {
  // The last field is 8 bytes at 92, so a payload needs at least 76 bytes; longer ones are
  // accepted and the rest ignored.
  if (P.size() < ServerInfoSize - Header) return std::nullopt;
  auto At = [](size_t Wire) { return Wire - Header; };
  TServerInfo I;
  I.SecondsUp = Wire::U64(P, At(24));
  I.Version = VersionAt(P, At(32));
  I.Clients = Wire::U32(P, At(40));
  I.PacketsSent = Wire::U64(P, At(44));
  I.BytesSent = Wire::U64(P, At(52));
  I.PacketsReceived = Wire::U64(P, At(60));
  I.BytesReceived = Wire::U64(P, At(68));
  I.ReceivePerSecond = Wire::U32(P, At(76));
  I.SendPerSecond = Wire::U32(P, At(80));
  I.ReceivePerMinute = Wire::U32(P, At(84));
  I.SendPerMinute = Wire::U32(P, At(88));
  I.Logins = Wire::U64(P, At(92));
  return I;
}

std::optional<std::vector<TBanEntry>> ParseBanList(const TBytes& P) {
  if (P.size() < 4) return std::nullopt;
  const uint32_t Count = Wire::U32(P, 0);
  std::vector<TBanEntry> Rows;
  size_t At = 4;
  // Runs to the end of the payload rather than to Count, so a wrong count can't steer the reads. A
  // payload of four zero bytes yields an empty list, not nullopt.
  while (At < P.size()) {
    TBanEntry Row;
    // The loop relies on NullText moving At past the text and its zero; the two bytes of Minutes
    // must still fit before they are read.
    if (!Wire::NullText(P, At, Row.IP) || At + 2 > P.size()) return std::nullopt;
    Row.Minutes = Wire::U16(P, At);
    At += 2;
    if (!Wire::NullText(P, At, Row.By)) return std::nullopt;
    Rows.push_back(std::move(Row));
  }
  if (Rows.size() != Count) return std::nullopt;
  return Rows;
}

namespace {
// A timeout and a payload the parser rejects both come back as nullopt, so callers can't tell them
// apart. The return type is the parser's own optional.
template <class TParse>
auto WaitAndParse(TProtocolClient& Client, int16_t Code, int TimeoutMs, TParse Parse)
    -> decltype(Parse(TBytes{})) {
  auto Command = Client.WaitForCommandCode(Code, TimeoutMs);
  if (!Command) return std::nullopt;
  return Parse(Command->Payload);
}
}  // namespace

std::optional<TTextMessage> WaitForTextMessage(TProtocolClient& Client, int TimeoutMs) {
  return WaitAndParse(Client, CodeTextMessage, TimeoutMs, ParseTextMessage);
}

std::optional<TPlayerConnectionInfo> WaitForConnectionInfo(TProtocolClient& Client, int TimeoutMs) {
  return WaitAndParse(Client, CodeConnectionInfoReply, TimeoutMs, ParseConnectionInfo);
}

std::optional<TServerInfo> WaitForServerInfo(TProtocolClient& Client, int TimeoutMs) {
  return WaitAndParse(Client, CodeServerInfoReply, TimeoutMs, ParseServerInfo);
}

std::optional<std::vector<TBanEntry>> WaitForBanList(TProtocolClient& Client, int TimeoutMs) {
  return WaitAndParse(Client, CodeBanListReply, TimeoutMs, ParseBanList);
}
