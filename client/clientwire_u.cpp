/*
 * Builds and reads datagrams as byte vectors, putting integers together byte by byte so that the
 * host's byte order does not matter. Readers answer 0 or empty outside the bytes, while setters
 * grow the vector. KindOf judges a datagram by its first word and length, and the CRC functions
 * rely on it to find their field. Command and Control leave that field zero, so StampCrc has to
 * run after the last change to a datagram.
 */
#include "clientwire_u.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace Wire {

uint16_t U16(const TBytes& B, size_t At) {
  return At + 2 <= B.size() ? static_cast<uint16_t>(B[At] | B[At + 1] << 8) : 0;
}

uint32_t U32(const TBytes& B, size_t At) {
  // The check spans all four bytes first; otherwise a field half inside would read as its low word
  // instead of 0.
  return At + 4 <= B.size() ? static_cast<uint32_t>(U16(B, At)) | static_cast<uint32_t>(U16(B, At + 2)) << 16 : 0;
}

uint64_t U64(const TBytes& B, size_t At) {
  return At + 8 <= B.size() ? static_cast<uint64_t>(U32(B, At)) | static_cast<uint64_t>(U32(B, At + 4)) << 32 : 0;
}

std::string ShortText(const TBytes& B, size_t At) {
  // The whole 30-byte field must be present even for a short text. A length byte of 200 is cut to
  // 29 characters.
  if (At + ShortTextSize > B.size()) return {};
  const size_t Length = std::min<size_t>(B[At], ShortTextSize - 1);
  return std::string(reinterpret_cast<const char*>(B.data() + At + 1), Length);
}

bool NullText(const TBytes& B, size_t& At, std::string& Text) {
  // At equal to the size fails here. On failure At and Text stay unchanged; an empty text succeeds
  // and moves At by 1.
  if (At >= B.size()) return false;
  const auto* Start = B.data() + At;
  const auto* End = static_cast<const uint8_t*>(std::memchr(Start, 0, B.size() - At));
  if (!End) return false;
  Text.assign(reinterpret_cast<const char*>(Start), static_cast<size_t>(End - Start));
  At += Text.size() + 1;
  return true;
}

void SetU16(TBytes& B, size_t At, uint16_t V) {
  if (B.size() < At + 2) B.resize(At + 2);
  B[At] = static_cast<uint8_t>(V);
  B[At + 1] = static_cast<uint8_t>(V >> 8);
}

void SetU32(TBytes& B, size_t At, uint32_t V) {
  SetU16(B, At, static_cast<uint16_t>(V));
  SetU16(B, At + 2, static_cast<uint16_t>(V >> 16));
}

void SetShortText(TBytes& B, size_t At, const std::string& Text) {
  if (B.size() < At + ShortTextSize) B.resize(At + ShortTextSize);
  // Clearing the field first keeps the tail of a longer earlier text from staying behind a shorter
  // one.
  std::fill(B.begin() + static_cast<std::ptrdiff_t>(At), B.begin() + static_cast<std::ptrdiff_t>(At + ShortTextSize), 0);
  B[At] = static_cast<uint8_t>(std::min<size_t>(Text.size(), 255));
  std::memcpy(B.data() + At + 1, Text.data(), std::min<size_t>(Text.size(), ShortTextSize - 1));
}

uint32_t Crc32(const uint8_t* Data, size_t Size) {
  return static_cast<uint32_t>(crc32(0, Data, static_cast<uInt>(Size)));
}

namespace {
// Where the CRC of a command or control datagram lies; 0 for the other kinds.
size_t CrcOffset(const TBytes& B) {
  // Offset 0 holds the kind word, so 0 is free to mean that there is no CRC.
  const uint16_t Kind = KindOf(B);
  return Kind == KindCommand ? CmdCrc : Kind == KindControl ? CtlCrc : 0;
}

// B is taken by value, so zeroing the field leaves the caller's datagram and its stored CRC intact
// for the comparison.
uint32_t CrcWithFieldZero(TBytes B, size_t At) {
  SetU32(B, At, 0);
  return Crc32(B.data(), B.size());
}
}  // namespace

void StampCrc(TBytes& B) {
  if (const size_t At = CrcOffset(B)) SetU32(B, At, CrcWithFieldZero(B, At));
}

bool CrcChecks(const TBytes& B) {
  const size_t At = CrcOffset(B);
  return At == 0 || U32(B, At) == CrcWithFieldZero(B, At);
}

uint16_t KindOf(const TBytes& B) {
  const uint16_t Kind = U16(B, 0);
  const size_t Minimum = Kind == KindCommand    ? CommandHeaderSize
                         : Kind == KindAck      ? AckSize
                         : Kind == KindVoiceC2S ? VoiceC2SHeaderSize
                         : Kind == KindVoiceS2C ? VoiceS2CHeaderSize
                         : Kind == KindControl  ? ControlHeaderSize
                                                : 0;
  // A 23-byte datagram with the command word gives 0, as does an unknown first word, whose Minimum
  // is 0.
  return Minimum != 0 && B.size() >= Minimum ? Kind : 0;
}

TBytes Command(int16_t Code, uint32_t Key, uint32_t Player, uint32_t Sequence, uint16_t Resends, uint8_t Fragments,
               const TBytes& Payload) {
  // The zero fill also settles the reserved byte at 19 and the CRC at 20, which no setter below
  // touches.
  TBytes B(CommandHeaderSize, 0);
  SetU16(B, 0, KindCommand);
  SetU16(B, CmdCode, static_cast<uint16_t>(Code));
  SetU32(B, CmdKey, Key);
  SetU32(B, CmdPlayer, Player);
  SetU32(B, CmdSequence, Sequence);
  SetU16(B, CmdResends, Resends);
  B[CmdFragments] = Fragments;
  B.insert(B.end(), Payload.begin(), Payload.end());
  return B;
}

TBytes Control(uint16_t Code, uint32_t Key, uint32_t Player, uint32_t Counter, const TBytes& Payload) {
  TBytes B(ControlHeaderSize, 0);
  SetU16(B, 0, KindControl);
  SetU16(B, CtlCode, Code);
  SetU32(B, CtlKey, Key);
  SetU32(B, CtlPlayer, Player);
  SetU32(B, CtlCounter, Counter);
  B.insert(B.end(), Payload.begin(), Payload.end());
  return B;
}

TBytes Ack(uint16_t Resends, uint32_t Key, uint32_t Player, uint32_t Sequence) {
  TBytes B(AckSize, 0);
  SetU16(B, 0, KindAck);
  SetU16(B, AckResends, Resends);
  SetU32(B, AckKey, Key);
  SetU32(B, AckPlayer, Player);
  SetU32(B, AckSequence, Sequence);
  return B;
}

// Voice has no CRC field, so the result is complete without StampCrc.
TBytes VoiceC2S(uint8_t Target, uint8_t Codec, uint32_t Key, uint32_t Player, uint16_t Counter, uint16_t Info,
                const TBytes& Data) {
  TBytes B(VoiceC2SHeaderSize, 0);
  SetU16(B, 0, KindVoiceC2S);
  B[VoiceTarget] = Target;
  B[VoiceCodec] = Codec;
  SetU32(B, VoiceKey, Key);
  SetU32(B, VoicePlayer, Player);
  SetU16(B, VoiceCounter, Counter);
  SetU16(B, VoiceInfo, Info);
  B.insert(B.end(), Data.begin(), Data.end());
  return B;
}

}  // namespace Wire
