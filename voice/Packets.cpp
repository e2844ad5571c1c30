/*
 * Keeps a datagram in a growable byte stream over pooled memory and adds bounds-checked field
 * access, kind tests, a CRC and peer addresses. Received bytes enter through MakePacket, which
 * judges nothing; the kind tests then compare the first word and a minimum size, and IsValidPacket
 * adds the CRC. Outgoing datagrams start in a builder that zero-fills the buffer and sets the
 * header fields it is given. SetPacketCRC has to come after the last change to the bytes, because
 * the CRC covers the whole datagram. Asking a datagram of no kind for its ids or CRC raises
 * EPacket.
 */
#include "Packets.h"

#include <arpa/inet.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "packetpool_u.h"

namespace {

constexpr size_t MemoryDelta = 1024;
constexpr size_t MaxCrcLength = 65521;
constexpr size_t CommandCrcOffset = 20;
constexpr size_t ControlCrcOffset = 16;

uint16_t FirstWord(const TPacket& Packet) {
  return Packet.Size() >= 2 ? Packet.U16(0) : 0;
}

// The size test makes the fixed header offsets readable once a kind is confirmed: a datagram with
// the right first word but fewer than MinSize bytes counts as no kind at all.
bool IsKind(const TPacket& Packet, TPacketKind Kind, size_t MinSize) {
  return Packet.Size() >= MinSize && FirstWord(Packet) == Kind;
}

bool IsOfAnyKind(const TPacket& Packet) {
  return IsCommandPacket(Packet) || IsAckPacket(Packet) || IsVoiceC2SPacket(Packet) || IsVoiceS2CPacket(Packet) ||
         IsControlPacket(Packet);
}

[[noreturn]] void InvalidPacket() { throw EPacket("Invalid Packet"); }

// Offset of the CRC field, or 0 for the kinds that carry none.
size_t CrcOffset(const TPacket& Packet) {
  if (IsCommandPacket(Packet)) return CommandCrcOffset;
  if (IsControlPacket(Packet)) return ControlCrcOffset;
  // 0 is free to mean "no CRC" because offset 0 holds the kind word in every datagram.
  if (IsOfAnyKind(Packet)) return 0;
  InvalidPacket();
}

// CRC of the datagram with the four bytes at Offset taken as zero, without touching the bytes.
uint32_t CrcWithZeroField(const TPacket& Packet, size_t Offset) {
  // SetPacketCRC and CheckPacketCRC both get this constant for an overlong datagram, so a stamped
  // one still compares equal.
  if (Packet.Size() > MaxCrcLength) return 0xFFFFFFFFu;
  static const uint8_t Zero[4] = {0, 0, 0, 0};
  const uint8_t* Data = Packet.Memory();
  uLong Crc = crc32(0L, Z_NULL, 0);
  Crc = crc32(Crc, Data, static_cast<uInt>(Offset));
  Crc = crc32(Crc, Zero, 4);
  // Size() must be at least Offset + 4 or this length wraps around; the header size constants
  // therefore have to cover the CRC field. For a 40-byte command the three pieces are 20 bytes, 4
  // zeros and the last 16 bytes.
  Crc = crc32(Crc, Data + Offset + 4, static_cast<uInt>(Packet.Size() - Offset - 4));
  return static_cast<uint32_t>(Crc);
}

// Size zero bytes with the fields every kind has: kind, session key and player id.
std::unique_ptr<TPacket> NewHeaderPacket(TPacketKind Kind, size_t Size, uint32_t SessionKey, uint32_t PlayerId) {
  // Fields not set here, the CRC among them, stay zero from Allocate until a builder or the caller
  // fills them.
  auto Packet = std::make_unique<TPacket>();
  Packet->Allocate(Size);
  Packet->SetU16(0, Kind);
  Packet->SetU32(4, SessionKey);
  Packet->SetU32(8, PlayerId);
  return Packet;
}

// Both voice directions share the first 16 bytes; the voice data follows the header.
std::unique_ptr<TPacket> NewVoicePacket(TPacketKind Kind, size_t HeaderSize, uint8_t TargetKind, uint8_t Codec,
                                        uint32_t SessionKey, uint32_t PlayerId, uint16_t VoiceInfo, const void* Voice,
                                        size_t VoiceSize) {
  auto Packet = NewHeaderPacket(Kind, HeaderSize + VoiceSize, SessionKey, PlayerId);
  TVoiceC2SHeader H(*Packet);
  H.SetTargetKind(TargetKind);
  H.SetCodec(Codec);
  H.SetVoiceInfo(VoiceInfo);
  // The size test permits a null Voice when there is no voice data.
  if (VoiceSize > 0) std::memcpy(Packet->Memory() + HeaderSize, Voice, VoiceSize);
  return Packet;
}

}  // namespace

// ---- TPacketMemoryStream ----

TPacketMemoryStream::~TPacketMemoryStream() { PoolFree(FMemory, FCapacity); }

// Changes the block and its capacity but not FSize, which the caller must bring in line. The new
// block is obtained and filled before the old one is freed, so a failed allocation leaves the
// stream as it was.
void TPacketMemoryStream::Replace(size_t NewCapacity) {
  uint8_t* Block = nullptr;
  if (NewCapacity > 0) {
    Block = static_cast<uint8_t*>(PoolAllocate(NewCapacity));
    if (!Block) throw EStreamError("Result=nil");
    const size_t Keep = std::min(FSize, NewCapacity);
    if (Keep > 0) std::memcpy(Block, FMemory, Keep);
  }
  // The pool is given the size with the block, so FMemory and FCapacity must always change
  // together.
  PoolFree(FMemory, FCapacity);
  FMemory = Block;
  FCapacity = NewCapacity;
}

void TPacketMemoryStream::Realloc(size_t NewCapacity) {
  // Rounds up to whole steps of MemoryDelta: 1500 becomes (1500 + 1023) / 1024 = 2 steps, 2048
  // bytes. A request equal to the current size is left exact, so SetSize to the present size trims
  // spare capacity.
  if (NewCapacity > 0 && NewCapacity != FSize) NewCapacity = (NewCapacity + MemoryDelta - 1) / MemoryDelta * MemoryDelta;
  if (NewCapacity != FCapacity) Replace(NewCapacity);
}

size_t TPacketMemoryStream::Read(void* Buffer, size_t Count) {
  if (FPosition >= FSize || Count == 0) return 0;
  size_t N = std::min(Count, FSize - FPosition);
  std::memcpy(Buffer, FMemory + FPosition, N);
  FPosition += N;
  return N;
}

// Buffer must not point into this stream: growing frees the old block before the bytes are copied.
size_t TPacketMemoryStream::Write(const void* Buffer, size_t Count) {
  if (Count == 0) return 0;
  size_t End = FPosition + Count;
  if (End > FSize) {
    if (End > FCapacity) Realloc(End);
    // Clears the gap that a Seek past the end leaves. With size 10, position 20 and 4 bytes to
    // write, End is 24; bytes 10 to 23 are zeroed, then 20 to 23 overwritten.
    std::memset(FMemory + FSize, 0, End - FSize);
    FSize = End;
  }
  std::memcpy(FMemory + FPosition, Buffer, Count);
  FPosition = End;
  return Count;
}

// A target before the start is clamped to 0, but one past the end is kept: Read then returns 0 and
// Write fills the gap.
size_t TPacketMemoryStream::Seek(int64_t Offset, TSeekOrigin Origin) {
  int64_t Base = 0;
  if (Origin == soCurrent) Base = static_cast<int64_t>(FPosition);
  if (Origin == soEnd) Base = static_cast<int64_t>(FSize);
  int64_t Target = Base + Offset;
  FPosition = Target < 0 ? 0 : static_cast<size_t>(Target);
  return FPosition;
}

void TPacketMemoryStream::SetSize(size_t NewSize) {
  size_t OldSize = FSize;
  // Runs while FSize still holds the old size, which Replace needs to know how many bytes to carry
  // over.
  Realloc(NewSize);
  if (NewSize > OldSize) std::memset(FMemory + OldSize, 0, NewSize - OldSize);
  FSize = NewSize;
  if (FPosition > NewSize) FPosition = NewSize;
}

void TPacketMemoryStream::Allocate(size_t NewSize) {
  // With the size at 0, Replace copies none of the old contents, and if it throws the stream is
  // left empty but consistent. Unlike SetSize, the capacity is exactly NewSize, without rounding.
  FSize = 0;
  FPosition = 0;
  Replace(NewSize);
  if (NewSize > 0) std::memset(FMemory, 0, NewSize);
  FSize = NewSize;
}

// ---- TPacket ----

void* TPacket::operator new(size_t Size) {
  void* Block = PoolAllocate(Size);
  if (!Block) throw std::bad_alloc();
  return Block;
}

void TPacket::operator delete(void* Block, size_t Size) noexcept { PoolFree(Block, Size); }

void TPacketMemoryStream::Clear() {
  // Must precede Realloc, so that the size never exceeds the released block.
  FSize = 0;
  FPosition = 0;
  Realloc(0);
}

// ---- TPacket field access ----

void TPacket::CheckRange(size_t Offset, size_t Width) const {
  // Subtracting instead of adding Offset and Width keeps a huge offset from wrapping past the
  // test. Size 10, offset 8, width 4 leaves 2 bytes, so it throws.
  if (Offset > Size() || Size() - Offset < Width) throw EPacket("Packet too short");
}

uint8_t TPacket::U8(size_t Offset) const {
  CheckRange(Offset, 1);
  return Memory()[Offset];
}

uint16_t TPacket::U16(size_t Offset) const {
  CheckRange(Offset, 2);
  uint16_t V;
  // memcpy allows any alignment. No bytes are swapped here or in the other multi-byte accessors,
  // so fields travel in the host's byte order.
  std::memcpy(&V, Memory() + Offset, 2);
  return V;
}

uint32_t TPacket::U32(size_t Offset) const {
  CheckRange(Offset, 4);
  uint32_t V;
  std::memcpy(&V, Memory() + Offset, 4);
  return V;
}

void TPacket::SetU8(size_t Offset, uint8_t Value) {
  CheckRange(Offset, 1);
  Memory()[Offset] = Value;
}

void TPacket::SetU16(size_t Offset, uint16_t Value) {
  CheckRange(Offset, 2);
  std::memcpy(Memory() + Offset, &Value, 2);
}

void TPacket::SetU32(size_t Offset, uint32_t Value) {
  CheckRange(Offset, 4);
  std::memcpy(Memory() + Offset, &Value, 4);
}

// ---- kinds ----

bool IsCommandPacket(const TPacket& Packet) { return IsKind(Packet, pkCommand, CommandHeaderSize); }
bool IsAckPacket(const TPacket& Packet) { return IsKind(Packet, pkAck, AckPacketSize); }
bool IsVoiceC2SPacket(const TPacket& Packet) { return IsKind(Packet, pkVoiceC2S, VoiceC2SHeaderSize); }
bool IsVoiceS2CPacket(const TPacket& Packet) { return IsKind(Packet, pkVoiceS2C, VoiceS2CHeaderSize); }
bool IsControlPacket(const TPacket& Packet) { return IsKind(Packet, pkControl, ControlHeaderSize); }

bool IsValidPacket(const TPacket& Packet) {
  // Comes first because CheckPacketCRC throws for a datagram of no kind, while this function
  // should just answer false. Acknowledgements and voice carry no CRC and pass on kind and size
  // alone.
  if (!IsOfAnyKind(Packet)) return false;
  return CheckPacketCRC(Packet);
}

uint32_t GetPlayerId(const TPacket& Packet) {
  if (!IsOfAnyKind(Packet)) InvalidPacket();
  return Packet.U32(8);
}

uint32_t GetSessionKey(const TPacket& Packet) {
  if (!IsOfAnyKind(Packet)) InvalidPacket();
  return Packet.U32(4);
}

// ---- CRC ----

uint32_t CRC32(const void* Data, size_t Length) {
  if (Length > MaxCrcLength) return 0xFFFFFFFFu;
  uLong Crc = crc32(0L, Z_NULL, 0);
  return static_cast<uint32_t>(crc32(Crc, static_cast<const Bytef*>(Data), static_cast<uInt>(Length)));
}

void SetPacketCRC(TPacket& Packet) {
  size_t Offset = CrcOffset(Packet);
  if (Offset == 0) return;
  Packet.SetU32(Offset, CrcWithZeroField(Packet, Offset));
}

bool CheckPacketCRC(const TPacket& Packet) {
  size_t Offset = CrcOffset(Packet);
  if (Offset == 0) return true;
  return Packet.U32(Offset) == CrcWithZeroField(Packet, Offset);
}

// ---- addresses, copies, texts ----

void SetPeer(TPacket& Packet, const std::string& PeerIP, uint16_t PeerPort, const std::string& LocalIP) {
  Packet.PeerIP = PeerIP;
  Packet.PeerPort = PeerPort;
  Packet.LocalIP = LocalIP;
  // The text and the binary address are set together; if the text is not a dotted IPv4 address,
  // PeerIP keeps it while PeerAddress is all zero.
  Packet.PeerAddress = PeerAddressOf(PeerIP, PeerPort);
}

sockaddr_in PeerAddressOf(const std::string& PeerIP, uint16_t PeerPort) {
  sockaddr_in Address{};
  // A failed parse is recognisable by sin_family 0 instead of AF_INET.
  if (inet_pton(AF_INET, PeerIP.c_str(), &Address.sin_addr) != 1) return sockaddr_in{};
  Address.sin_family = AF_INET;
  Address.sin_port = htons(PeerPort);
  return Address;
}

// Source is not const because it is rewound. The two must be different objects, since Allocate
// discards Target's bytes before the copy.
void AssignPacket(TPacket& Target, TPacket& Source) {
  Source.SetPosition(0);
  Target.Allocate(Source.Size());
  if (Source.Size() > 0) std::memcpy(Target.Memory(), Source.Memory(), Source.Size());
  Target.PeerIP = Source.PeerIP;
  Target.PeerPort = Source.PeerPort;
  Target.LocalIP = Source.LocalIP;
  Target.PeerAddress = Source.PeerAddress;
}

// A zero byte inside Text would end the string early when read back.
void WriteNullTerminatedString(TPacketMemoryStream& Stream, const std::string& Text) {
  Stream.Write(Text.data(), Text.size());
  const uint8_t Nul = 0;
  Stream.Write(&Nul, 1);
}

std::string ReadNullTerminatedString(TPacketMemoryStream& Stream) {
  std::string Result;
  if (Stream.Position() >= Stream.Size()) return Result;
  for (;;) {
    uint8_t Byte = 0;
    if (Stream.Read(&Byte, 1) == 0 || Byte == 0) break;
    Result.push_back(static_cast<char>(Byte));
    // Stops once at most one byte is left. If the stream is just "ab" and its zero, the loop ends
    // after b at position 2 with the zero unread; with more data behind the string, the zero is
    // consumed.
    if (Stream.Position() + 1 >= Stream.Size()) break;
  }
  return Result;
}

// ---- header views ----

TPacketHeader::TPacketHeader(TPacket& Packet, size_t HeaderSize) : P(Packet) {
  // Checks the size only, not the kind, which lets NewVoicePacket lay the client-to-server view
  // over either voice direction.
  if (P.Size() < HeaderSize) InvalidPacket();
}

// ---- builders ----

std::unique_ptr<TPacket> NewCommandPacket(int16_t Code, uint32_t SessionKey, uint32_t PlayerId, size_t PayloadSize) {
  // The payload starts as PayloadSize zero bytes after the header; the caller fills it and stamps
  // the CRC afterwards.
  auto Packet = NewHeaderPacket(pkCommand, CommandHeaderSize + PayloadSize, SessionKey, PlayerId);
  TCommandHeader(*Packet).SetCode(Code);
  return Packet;
}

std::unique_ptr<TPacket> NewControlPacket(uint16_t Code, uint32_t SessionKey, uint32_t PlayerId, size_t PayloadSize) {
  auto Packet = NewHeaderPacket(pkControl, ControlHeaderSize + PayloadSize, SessionKey, PlayerId);
  TControlHeader(*Packet).SetCode(Code);
  return Packet;
}

std::unique_ptr<TPacket> NewAckPacket(uint16_t ResendCount, uint32_t SessionKey, uint32_t PlayerId, uint32_t Sequence) {
  auto Packet = NewHeaderPacket(pkAck, AckPacketSize, SessionKey, PlayerId);
  TAckHeader H(*Packet);
  H.SetResendCount(ResendCount);
  H.SetSequence(Sequence);
  return Packet;
}

std::unique_ptr<TPacket> NewVoiceC2SPacket(uint8_t TargetKind, uint8_t Codec, uint32_t SessionKey, uint32_t PlayerId,
                                           uint16_t VoiceInfo, const void* Voice, size_t VoiceSize) {
  return NewVoicePacket(pkVoiceC2S, VoiceC2SHeaderSize, TargetKind, Codec, SessionKey, PlayerId, VoiceInfo, Voice,
                        VoiceSize);
}

std::unique_ptr<TPacket> NewVoiceS2CPacket(uint8_t TargetKind, uint8_t Codec, uint32_t PlayerId, uint16_t VoiceInfo,
                                           uint32_t SpeakerId, uint16_t SpeakerCounter, const void* Voice,
                                           size_t VoiceSize) {
  // The session key field is 0 in this direction; the receiver is named by PlayerId and the talker
  // by SpeakerId.
  auto Packet =
      NewVoicePacket(pkVoiceS2C, VoiceS2CHeaderSize, TargetKind, Codec, 0, PlayerId, VoiceInfo, Voice, VoiceSize);
  TVoiceS2CHeader H(*Packet);
  H.SetSpeakerId(SpeakerId);
  H.SetSpeakerCounter(SpeakerCounter);
  return Packet;
}

std::unique_ptr<TPacket> MakePacket(const void* Data, size_t Size, const std::string& PeerIP, uint16_t PeerPort,
                                    const std::string& LocalIP) {
  auto Packet = std::make_unique<TPacket>();
  Packet->Allocate(Size);
  if (Size > 0) std::memcpy(Packet->Memory(), Data, Size);
  SetPeer(*Packet, PeerIP, PeerPort, LocalIP);
  return Packet;
}

std::unique_ptr<TPacket> MakePacket(const void* Data, size_t Size, const sockaddr_in& Peer, const std::string& PeerIP,
                                    const std::string& LocalIP) {
  auto Packet = std::make_unique<TPacket>();
  Packet->Allocate(Size);
  if (Size > 0) std::memcpy(Packet->Memory(), Data, Size);
  // Peer is copied as it came, sparing the text parse of the other overload. PeerIP is not
  // compared with it, so the caller must pass the text of the same address.
  Packet->PeerIP = PeerIP;
  Packet->PeerPort = ntohs(Peer.sin_port);
  Packet->LocalIP = LocalIP;
  Packet->PeerAddress = Peer;
  return Packet;
}
