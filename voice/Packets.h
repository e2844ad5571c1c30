// Wire formats of the voice protocol: the five datagram kinds, their headers, the CRC rule and
// the in-memory datagram TPacket that carries a datagram with its addresses through the server.
//
// All integers on the wire are little-endian. A datagram is of a kind only when its first word
// has that kind's value and it is at least that kind's minimum length; shorter ones are of no kind.
#pragma once

#include <netinet/in.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

static_assert(std::endian::native == std::endian::little, "the datagram views read fields in host order");

enum TPacketKind : uint16_t {
  pkCommand = 0xBEF0,   // reliable: acknowledged, resent, delivered in order, fragmented above 560 bytes
  pkAck = 0xBEF1,       // acknowledgement of one command datagram
  pkVoiceC2S = 0xBEF2,  // voice from a client; never resent
  pkVoiceS2C = 0xBEF3,  // voice to a client; never resent
  pkControl = 0xBEF4    // unacknowledged: ping, ping reply, login request and reply
};

// Minimum lengths (header sizes) of the kinds.
inline constexpr size_t CommandHeaderSize = 24;
inline constexpr size_t AckPacketSize = 16;
inline constexpr size_t VoiceC2SHeaderSize = 16;
inline constexpr size_t VoiceS2CHeaderSize = 22;
inline constexpr size_t ControlHeaderSize = 20;
// A ping reply repeats the pinged Counter at offset 20.
inline constexpr size_t PingReplySize = 24;
inline constexpr size_t PingReplyEchoOffset = 20;

// Control codes.
inline constexpr uint16_t CMD_cs_Ping = 1;
inline constexpr uint16_t CMD_sc_PingReply = 2;
inline constexpr uint16_t CMD_cs_LoginStep1 = 3;  // login request
inline constexpr uint16_t CMD_sc_LoginStep2 = 4;  // login reply
// The command whose acknowledgement establishes a connection (end of login).
inline constexpr int16_t CMD_sc_LoginStep6 = 8;

class EPacket : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Raised when a datagram stream cannot get memory.
class EStreamError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Growable byte stream. Capacity grows in steps of 1024 bytes so that building a datagram field
// by field does not reallocate on every write; capacity 0 releases the memory.
class TPacketMemoryStream {
 public:
  enum TSeekOrigin { soBeginning, soCurrent, soEnd };

  TPacketMemoryStream() = default;
  TPacketMemoryStream(const TPacketMemoryStream&) = delete;
  TPacketMemoryStream& operator=(const TPacketMemoryStream&) = delete;
  virtual ~TPacketMemoryStream();

  // Reads up to Count bytes from the position; stops at the end. Returns the bytes read.
  size_t Read(void* Buffer, size_t Count);
  // Writes Count bytes at the position, growing the stream past its end (a gap reads as zeros).
  size_t Write(const void* Buffer, size_t Count);
  // Returns the new position; a position before the start is taken as 0.
  size_t Seek(int64_t Offset, TSeekOrigin Origin);
  // New bytes read as zeros; the position is kept, but never beyond the new end.
  void SetSize(size_t NewSize);
  // An empty stream takes exactly NewSize zero bytes (capacity equal to the size): for datagrams
  // whose size is known before they are filled, so that queued copies hold no slack.
  void Allocate(size_t NewSize);
  void Clear();  // size, position and capacity 0

  size_t Size() const { return FSize; }
  size_t Position() const { return FPosition; }
  void SetPosition(size_t Position) { FPosition = Position; }
  size_t Capacity() const { return FCapacity; }
  uint8_t* Memory() { return FMemory; }
  const uint8_t* Memory() const { return FMemory; }

 private:
  void Realloc(size_t NewCapacity);
  // Replaces the block by one of NewCapacity bytes (from the datagram pool), keeping what fits.
  void Replace(size_t NewCapacity);

  uint8_t* FMemory = nullptr;  // FCapacity bytes from the datagram pool
  size_t FSize = 0;
  size_t FPosition = 0;
  size_t FCapacity = 0;
};

// One datagram with the addresses it came from or must go to. Ownership moves with the object
// (std::unique_ptr<TPacket> throughout): whoever hands a datagram on gives it up on every path.
class TPacket : public TPacketMemoryStream {
 public:
  // Datagram objects come from the datagram pool too.
  static void* operator new(size_t Size);
  static void operator delete(void* Block, size_t Size) noexcept;

  std::string PeerIP;     // dotted IPv4 address of the remote end
  uint16_t PeerPort = 0;  // remote UDP port
  std::string LocalIP;    // address of the local binding the datagram arrived on, or must leave by
  // PeerIP and PeerPort as a socket address (sin_family 0 when not known), so that neither the
  // receive nor the send path converts the text per datagram.
  sockaddr_in PeerAddress{};

  // Little-endian field access at a byte offset; a field beyond the end raises EPacket
  // "Packet too short", so a handler reading a short payload fails cleanly.
  uint8_t U8(size_t Offset) const;
  uint16_t U16(size_t Offset) const;
  int16_t I16(size_t Offset) const { return static_cast<int16_t>(U16(Offset)); }
  uint32_t U32(size_t Offset) const;
  int32_t I32(size_t Offset) const { return static_cast<int32_t>(U32(Offset)); }
  void SetU8(size_t Offset, uint8_t Value);
  void SetU16(size_t Offset, uint16_t Value);
  void SetI16(size_t Offset, int16_t Value) { SetU16(Offset, static_cast<uint16_t>(Value)); }
  void SetU32(size_t Offset, uint32_t Value);
  void SetI32(size_t Offset, int32_t Value) { SetU32(Offset, static_cast<uint32_t>(Value)); }

 private:
  void CheckRange(size_t Offset, size_t Width) const;
};

// Kind tests: true only for that kind with at least its minimum length.
bool IsCommandPacket(const TPacket& Packet);
bool IsAckPacket(const TPacket& Packet);
bool IsVoiceC2SPacket(const TPacket& Packet);
bool IsVoiceS2CPacket(const TPacket& Packet);
bool IsControlPacket(const TPacket& Packet);
// Command and control datagrams are valid when their CRC checks; acknowledgement and voice
// datagrams by their kind alone; anything else is invalid.
bool IsValidPacket(const TPacket& Packet);

// PlayerId (offset 8) and SessionKey (offset 4) of a datagram of any kind; EPacket "Invalid Packet"
// for a datagram of no kind.
uint32_t GetPlayerId(const TPacket& Packet);
uint32_t GetSessionKey(const TPacket& Packet);

// zlib's CRC-32; a length above 65521 bytes is not processed and gives 0xFFFFFFFF.
uint32_t CRC32(const void* Data, size_t Length);
// Stamps (or checks) the CRC of a command (offset 20) or control (offset 16) datagram, computed
// over the whole datagram with the CRC field taken as zero. Acknowledgement and voice datagrams
// carry none (stamping does nothing, checking is true). EPacket "Invalid Packet" for no kind.
void SetPacketCRC(TPacket& Packet);
bool CheckPacketCRC(const TPacket& Packet);

void SetPeer(TPacket& Packet, const std::string& PeerIP, uint16_t PeerPort, const std::string& LocalIP);
// PeerAddress from the text (family 0 when the text is no IPv4 address).
sockaddr_in PeerAddressOf(const std::string& PeerIP, uint16_t PeerPort);
// Target becomes a copy of Source (bytes and addresses), positioned at 0; Source's position is left at 0.
void AssignPacket(TPacket& Target, TPacket& Source);

// Writes the text's bytes and one 0 byte.
void WriteNullTerminatedString(TPacketMemoryStream& Stream, const std::string& Text);
// Reads up to and including a 0 byte; a text running to the end of the stream is read without
// its last byte, which is taken to be the terminator.
std::string ReadNullTerminatedString(TPacketMemoryStream& Stream);

// Header views: the first bytes of a datagram seen as the header of one kind, read and written in
// place. Constructing a view on a datagram shorter than the header raises EPacket "Invalid Packet".
//
// Every kind has its first word, SessionKey at offset 4 and PlayerId at offset 8; server voice
// repeats the client voice header and adds the speaker.
class TPacketHeader {
 public:
  uint16_t Kind() const { return P.U16(0); }
  uint32_t SessionKey() const { return P.U32(4); }
  uint32_t PlayerId() const { return P.U32(8); }
  void SetKind(uint16_t V) { P.SetU16(0, V); }
  void SetSessionKey(uint32_t V) { P.SetU32(4, V); }
  void SetPlayerId(uint32_t V) { P.SetU32(8, V); }

 protected:
  TPacketHeader(TPacket& Packet, size_t HeaderSize);
  TPacket& P;
};

class TCommandHeader : public TPacketHeader {
 public:
  explicit TCommandHeader(TPacket& Packet) : TPacketHeader(Packet, CommandHeaderSize) {}
  int16_t Code() const { return P.I16(2); }
  uint32_t Sequence() const { return P.U32(12); }
  uint16_t ResendCount() const { return P.U16(16); }
  uint8_t FragmentsToFollow() const { return P.U8(18); }
  uint8_t Reserved() const { return P.U8(19); }
  uint32_t Crc() const { return P.U32(20); }
  void SetCode(int16_t V) { P.SetI16(2, V); }
  void SetSequence(uint32_t V) { P.SetU32(12, V); }
  void SetResendCount(uint16_t V) { P.SetU16(16, V); }
  void SetFragmentsToFollow(uint8_t V) { P.SetU8(18, V); }
  void SetReserved(uint8_t V) { P.SetU8(19, V); }
  void SetCrc(uint32_t V) { P.SetU32(20, V); }
};

class TAckHeader : public TPacketHeader {
 public:
  explicit TAckHeader(TPacket& Packet) : TPacketHeader(Packet, AckPacketSize) {}
  uint16_t ResendCount() const { return P.U16(2); }
  uint32_t Sequence() const { return P.U32(12); }
  void SetResendCount(uint16_t V) { P.SetU16(2, V); }
  void SetSequence(uint32_t V) { P.SetU32(12, V); }
};

class TVoiceC2SHeader : public TPacketHeader {
 public:
  explicit TVoiceC2SHeader(TPacket& Packet) : TPacketHeader(Packet, VoiceC2SHeaderSize) {}
  uint8_t TargetKind() const { return P.U8(2); }
  uint8_t Codec() const { return P.U8(3); }
  uint16_t VoiceCounter() const { return P.U16(12); }
  uint16_t VoiceInfo() const { return P.U16(14); }
  void SetTargetKind(uint8_t V) { P.SetU8(2, V); }
  void SetCodec(uint8_t V) { P.SetU8(3, V); }
  void SetVoiceCounter(uint16_t V) { P.SetU16(12, V); }
  void SetVoiceInfo(uint16_t V) { P.SetU16(14, V); }

 protected:
  TVoiceC2SHeader(TPacket& Packet, size_t HeaderSize) : TPacketHeader(Packet, HeaderSize) {}
};

class TVoiceS2CHeader : public TVoiceC2SHeader {
 public:
  explicit TVoiceS2CHeader(TPacket& Packet) : TVoiceC2SHeader(Packet, VoiceS2CHeaderSize) {}
  uint32_t SpeakerId() const { return P.U32(16); }
  uint16_t SpeakerCounter() const { return P.U16(20); }
  void SetSpeakerId(uint32_t V) { P.SetU32(16, V); }
  void SetSpeakerCounter(uint16_t V) { P.SetU16(20, V); }
};

class TControlHeader : public TPacketHeader {
 public:
  explicit TControlHeader(TPacket& Packet) : TPacketHeader(Packet, ControlHeaderSize) {}
  uint16_t Code() const { return P.U16(2); }
  uint32_t Counter() const { return P.U32(12); }
  uint32_t Crc() const { return P.U32(16); }
  void SetCode(uint16_t V) { P.SetU16(2, V); }
  void SetCounter(uint32_t V) { P.SetU32(12, V); }
  void SetCrc(uint32_t V) { P.SetU32(16, V); }
};

inline TCommandHeader CommandHeader(TPacket& Packet) { return TCommandHeader(Packet); }
inline TAckHeader AckHeader(TPacket& Packet) { return TAckHeader(Packet); }
inline TVoiceC2SHeader VoiceC2SHeader(TPacket& Packet) { return TVoiceC2SHeader(Packet); }
inline TVoiceS2CHeader VoiceS2CHeader(TPacket& Packet) { return TVoiceS2CHeader(Packet); }
inline TControlHeader ControlHeader(TPacket& Packet) { return TControlHeader(Packet); }

// Builders. Each returns a datagram of header plus PayloadSize zero bytes, with the fields a
// builder writes; the send path stamps the rest (session key, sequence or counter, CRC).
// The position is 0.
std::unique_ptr<TPacket> NewCommandPacket(int16_t Code, uint32_t SessionKey, uint32_t PlayerId,
                                          size_t PayloadSize = 0);
std::unique_ptr<TPacket> NewControlPacket(uint16_t Code, uint32_t SessionKey, uint32_t PlayerId,
                                          size_t PayloadSize = 0);
std::unique_ptr<TPacket> NewAckPacket(uint16_t ResendCount, uint32_t SessionKey, uint32_t PlayerId,
                                      uint32_t Sequence);
std::unique_ptr<TPacket> NewVoiceC2SPacket(uint8_t TargetKind, uint8_t Codec, uint32_t SessionKey,
                                           uint32_t PlayerId, uint16_t VoiceInfo, const void* Voice,
                                           size_t VoiceSize);
std::unique_ptr<TPacket> NewVoiceS2CPacket(uint8_t TargetKind, uint8_t Codec, uint32_t PlayerId,
                                           uint16_t VoiceInfo, uint32_t SpeakerId, uint16_t SpeakerCounter,
                                           const void* Voice, size_t VoiceSize);
// A received datagram: a copy of the bytes with its addresses, positioned at 0.
std::unique_ptr<TPacket> MakePacket(const void* Data, size_t Size, const std::string& PeerIP, uint16_t PeerPort,
                                    const std::string& LocalIP);
// The same with the peer's socket address as it came from the socket.
std::unique_ptr<TPacket> MakePacket(const void* Data, size_t Size, const sockaddr_in& Peer, const std::string& PeerIP,
                                    const std::string& LocalIP);
