/*
 * Builds well-formed datagrams, converts them to and from plain bytes, and derives damaged
 * variants from them. The builders fill payload and header first and stamp the CRC last, because
 * it has to cover the finished datagram. The variants work on a copy, so one good packet can serve
 * several cases.
 */
#include "testpackets_u.h"

#include <algorithm>
#include <cstring>

namespace {
// Stamps the CRC where the datagram has one; bytes of no kind stay as they are.
void RestampCrc(TPacket& Packet) {
  if (IsCommandPacket(Packet) || IsControlPacket(Packet)) SetPacketCRC(Packet);
}
}  // namespace

TBytes PacketBytes(const TPacket& Packet) { return TBytes(Packet.Memory(), Packet.Memory() + Packet.Size()); }

std::unique_ptr<TPacket> PacketFromBytes(const TBytes& Bytes) { return MakePacket(Bytes.data(), Bytes.size(), "", 0, ""); }

void WriteShortText(TPacket& Packet, size_t Offset, const std::string& Text) {
  // The zeroed array makes the field always 30 bytes long, with zeros after a short text, so
  // nothing of an earlier text remains.
  uint8_t Field[30] = {};
  Field[0] = static_cast<uint8_t>(std::min<size_t>(Text.size(), 255));
  std::memcpy(Field + 1, Text.data(), std::min<size_t>(Text.size(), 29));
  Packet.SetPosition(Offset);
  Packet.Write(Field, sizeof Field);
  Packet.SetPosition(0);
}

std::string ReadShortText(const TPacket& Packet, size_t Offset) {
  // The whole field must fit: at offset 24 the datagram needs at least 54 bytes, otherwise the
  // result is empty.
  if (Offset + 30 > Packet.Size()) return {};
  // A length byte of 200 still reads only 29 characters, never the field behind.
  const size_t Length = std::min<size_t>(Packet.U8(Offset), 29);
  return std::string(reinterpret_cast<const char*>(Packet.Memory() + Offset + 1), Length);
}

std::unique_ptr<TPacket> StampedCommand(int16_t Code, uint32_t SessionKey, uint32_t PlayerId, uint32_t Sequence,
                                        uint16_t ResendCount, uint8_t FragmentsToFollow, const TBytes& Payload) {
  auto P = NewCommandPacket(Code, SessionKey, PlayerId, Payload.size());
  if (!Payload.empty()) std::memcpy(P->Memory() + CommandHeaderSize, Payload.data(), Payload.size());
  TCommandHeader H(*P);
  H.SetSequence(Sequence);
  H.SetResendCount(ResendCount);
  H.SetFragmentsToFollow(FragmentsToFollow);
  SetPacketCRC(*P);
  return P;
}

std::unique_ptr<TPacket> StampedControl(uint16_t Code, uint32_t SessionKey, uint32_t PlayerId, uint32_t Counter,
                                        const TBytes& Payload) {
  auto P = NewControlPacket(Code, SessionKey, PlayerId, Payload.size());
  if (!Payload.empty()) std::memcpy(P->Memory() + ControlHeaderSize, Payload.data(), Payload.size());
  ControlHeader(*P).SetCounter(Counter);
  SetPacketCRC(*P);
  return P;
}

TBytes WithBadCrc(const TPacket& Packet) {
  TBytes B = PacketBytes(Packet);
  // XOR with a nonzero value always changes the byte, so the CRC cannot stay right by chance.
  if (IsCommandPacket(Packet)) B[20] ^= 0x5A;
  else if (IsControlPacket(Packet)) B[16] ^= 0x5A;
  return B;
}

TBytes WithSessionKey(const TPacket& Packet, uint32_t Key) {
  auto P = PacketFromBytes(PacketBytes(Packet));
  P->SetU32(4, Key);
  // Stamped again so that the key is the only thing wrong.
  RestampCrc(*P);
  return PacketBytes(*P);
}

TBytes Truncated(const TPacket& Packet, size_t Size) {
  TBytes B = PacketBytes(Packet);
  // The CRC is left as it was; a Size that is not smaller changes nothing.
  if (Size < B.size()) B.resize(Size);
  return B;
}

TBytes Padded(const TPacket& Packet, size_t Size) {
  TBytes B = PacketBytes(Packet);
  if (Size > B.size()) B.resize(Size);
  return B;
}
