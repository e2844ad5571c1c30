/*
 * Counted fields carry a length byte and zero-padded characters; both writers share one helper
 * that silently cuts overlong text, while the reader cuts it too but reports the overlong claim.
 */
#include "wiretext_u.h"

#include <algorithm>
#include <cstring>

namespace {

void WriteCountedText(TPacket& Packet, size_t Offset, const std::string& Text, size_t FieldSize) {
  const size_t Length = std::min(Text.size(), FieldSize - 1);
  // Checks that the datagram holds the whole field before anything is written.
  Packet.SetU8(Offset + FieldSize - 1, 0);
  Packet.SetU8(Offset, static_cast<uint8_t>(Length));
  std::memcpy(Packet.Memory() + Offset + 1, Text.data(), Length);
  std::memset(Packet.Memory() + Offset + 1 + Length, 0, FieldSize - 1 - Length);
}

}  // namespace

bool ReadShortTextField(const TPacket& Packet, size_t Offset, std::string& Text) {
  Text.clear();
  // Testing Offset first keeps the unsigned subtraction from wrapping. In a 39-byte datagram a
  // field at offset 10 has 29 bytes left, one short of 30, so Text stays empty.
  if (Offset >= Packet.Size() || Packet.Size() - Offset < ShortTextFieldSize) return false;
  const size_t Claimed = Packet.Memory()[Offset];
  const size_t Length = std::min(Claimed, ShortTextMaxLength);
  Text.assign(reinterpret_cast<const char*>(Packet.Memory() + Offset + 1), Length);
  return Claimed <= ShortTextMaxLength;
}

void WriteShortTextField(TPacket& Packet, size_t Offset, const std::string& Text) {
  WriteCountedText(Packet, Offset, Text, ShortTextFieldSize);
}

void WriteLongTextField(TPacket& Packet, size_t Offset, const std::string& Text) {
  WriteCountedText(Packet, Offset, Text, LongTextFieldSize);
}

void AppendNullText(TPacket& Packet, const std::string& Text) {
  Packet.Seek(0, TPacketMemoryStream::soEnd);
  WriteNullTerminatedString(Packet, Text);
}
