// Datagram kinds, CRC stamping and checking, the datagram stream and NUL-terminated texts.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "Packets.h"

namespace {

std::unique_ptr<TPacket> BytesPacket(const std::vector<uint8_t>& Bytes) {
  return MakePacket(Bytes.data(), Bytes.size(), "127.0.0.1", 1, "127.0.0.1");
}

// Everything after the kind is zero, the CRC field included. A Size below 2 leaves no room for the
// kind and gives a datagram without one.
std::unique_ptr<TPacket> KindPacket(uint16_t Kind, size_t Size) {
  std::vector<uint8_t> Bytes(Size, 0);
  if (Size >= 2) std::memcpy(Bytes.data(), &Kind, 2);
  return BytesPacket(Bytes);
}

}  // namespace

TEST(Crc32, KnownValues) {
  EXPECT_EQ(CRC32("123456789", 9), 0xCBF43926u);
  EXPECT_EQ(CRC32("", 0), 0u);
  std::vector<uint8_t> Long(65522, 0);
  // The CRC of a run of zeros depends only on its length, so this value shows that a long buffer
  // is processed to its last byte.
  EXPECT_EQ(CRC32(Long.data(), Long.size()), 0xFFFFFFFFu);
}

TEST(PacketKinds, MinimumLengthsDecideTheKind) {
  struct Case {
    uint16_t Kind;
    size_t MinSize;
    bool (*Test)(const TPacket&);
  };
  const Case Cases[] = {{pkCommand, 24, IsCommandPacket},   {pkAck, 16, IsAckPacket},
                        {pkVoiceC2S, 16, IsVoiceC2SPacket}, {pkVoiceS2C, 22, IsVoiceS2CPacket},
                        {pkControl, 20, IsControlPacket}};
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Kind);
    EXPECT_TRUE(C.Test(*KindPacket(C.Kind, C.MinSize)));
    // One byte below the minimum the datagram is no longer of its kind, and reading an id from it
    // throws instead of returning bytes from beyond the end.
    auto Short = KindPacket(C.Kind, C.MinSize - 1);
    EXPECT_FALSE(C.Test(*Short));
    EXPECT_FALSE(IsValidPacket(*Short));
    EXPECT_THROW(GetPlayerId(*Short), EPacket);
    EXPECT_THROW(GetSessionKey(*Short), EPacket);
  }
  EXPECT_FALSE(IsValidPacket(*KindPacket(0x1234, 64)));
  EXPECT_FALSE(IsValidPacket(*KindPacket(0, 1)));
  EXPECT_FALSE(IsValidPacket(*KindPacket(0, 0)));
}

TEST(PacketKinds, AckAndVoiceAreValidByKindAlone) {
  auto Ack = KindPacket(pkAck, 16);
  // Acknowledgements have no CRC, so changing the sequence without stamping anything must leave
  // the datagram valid.
  Ack->SetU32(12, 0xDEADBEEF);
  EXPECT_TRUE(IsValidPacket(*Ack));
  EXPECT_TRUE(IsValidPacket(*KindPacket(pkVoiceC2S, 40)));
  EXPECT_TRUE(IsValidPacket(*KindPacket(pkVoiceS2C, 22)));
}

TEST(PacketCrc, StampedDatagramsCheckAndOneFlippedBitFails) {
  auto Command = NewCommandPacket(201, 77, 5, 10);
  auto Control = NewControlPacket(CMD_cs_Ping, 77, 5);
  for (TPacket* P : {Command.get(), Control.get()}) {
    // The builders do not stamp the CRC, because senders may still change header fields. Until
    // SetPacketCRC runs, the check fails.
    EXPECT_FALSE(CheckPacketCRC(*P));
    SetPacketCRC(*P);
    EXPECT_TRUE(IsValidPacket(*P));
    // The CRC is calculated as if its own field were zero. This copy proves that checking leaves
    // the stored field and all other bytes as they were.
    std::vector<uint8_t> Before(P->Memory(), P->Memory() + P->Size());
    // For the command this is a payload byte; the control datagram has no payload, so there the
    // bit lies in its header.
    P->Memory()[P->Size() - 1] ^= 0x01;
    EXPECT_FALSE(CheckPacketCRC(*P));
    P->Memory()[P->Size() - 1] ^= 0x01;
    EXPECT_TRUE(CheckPacketCRC(*P));
    EXPECT_EQ(Before, std::vector<uint8_t>(P->Memory(), P->Memory() + P->Size()));
  }
  // The CRC covers the datagram with the CRC field as zero, stored little-endian.
  uint32_t Stored = Command->U32(20);
  Command->SetU32(20, 0);
  EXPECT_EQ(Stored, CRC32(Command->Memory(), Command->Size()));
  // With 23 bytes the CRC field at 20 to 23 is not complete, so stamping throws instead of writing
  // past the end.
  EXPECT_THROW(SetPacketCRC(*KindPacket(pkCommand, 23)), EPacket);
}

TEST(PacketFields, ReadsBeyondTheEndThrowInsteadOfReadingMemory) {
  auto P = KindPacket(pkControl, 20);
  // Bytes 16 to 19 are the last four of 20, so this read just fits, and the one at 17 goes one
  // byte too far.
  EXPECT_NO_THROW(P->U32(16));
  EXPECT_THROW(P->U32(17), EPacket);
  EXPECT_THROW(P->U8(20), EPacket);
  // Offset plus 2 would wrap around to 1 and look like a valid position, so the range check must
  // not rely on that sum.
  EXPECT_THROW(P->U16(SIZE_MAX), EPacket);
  EXPECT_THROW(P->SetU32(18, 1), EPacket);
}

TEST(PacketStream, CapacityGrowsInSteps) {
  TPacket P;
  uint8_t Byte = 7;
  // Writing without a known size allocates in steps of 1024: one byte takes the first step, and
  // byte 1025 the second.
  P.Write(&Byte, 1);
  EXPECT_EQ(P.Capacity(), 1024u);
  std::vector<uint8_t> More(1024, 1);
  P.Write(More.data(), More.size());
  EXPECT_EQ(P.Size(), 1025u);
  EXPECT_EQ(P.Capacity(), 2048u);
  // Setting the size to 0 also gives the memory back; it does not just reset the length.
  P.SetSize(0);
  EXPECT_EQ(P.Capacity(), 0u);
}

TEST(PacketStream, ReadStopsAtTheEndAndAssignCopiesAddresses) {
  auto Source = NewCommandPacket(5, 1, 2, 4);
  SetPeer(*Source, "10.0.0.1", 9000, "10.0.0.2");
  Source->SetPosition(20);
  TPacket Target;
  AssignPacket(Target, *Source);
  // Assigning rewinds both streams, the source included, so a caller that still needs its read
  // position has to save it first.
  EXPECT_EQ(Source->Position(), 0u);
  EXPECT_EQ(Target.Position(), 0u);
  EXPECT_EQ(Target.Size(), 28u);
  EXPECT_EQ(0, std::memcmp(Target.Memory(), Source->Memory(), 28));
  EXPECT_EQ(Target.PeerIP, "10.0.0.1");
  EXPECT_EQ(Target.PeerPort, 9000);
  EXPECT_EQ(Target.LocalIP, "10.0.0.2");
  uint8_t Buffer[64];
  Target.SetPosition(20);
  // Only 28 - 20 = 8 bytes are left. A read at the end returns 0 and does not throw.
  EXPECT_EQ(Target.Read(Buffer, sizeof Buffer), 8u);
  EXPECT_EQ(Target.Read(Buffer, sizeof Buffer), 0u);
}

TEST(PacketStream, DatagramsOfKnownSizeHoldNoSlackAndMayBeFreedOnAnotherThread) {
  const uint8_t Bytes[1500] = {7};
  auto Received = MakePacket(Bytes, 100, "127.0.0.1", 9, "127.0.0.1");
  // The size is known when the datagram is made, so exactly that much is allocated, without the
  // steps of 1024 used for writing.
  EXPECT_EQ(Received->Capacity(), 100u);
  EXPECT_EQ(NewVoiceS2CPacket(0, 5, 1, 0, 2, 0, Bytes, 30)->Capacity(), VoiceS2CHeaderSize + 30);
  // Made here, freed there and made again here: the blocks travel between threads' caches.
  for (int Round = 0; Round < 20; ++Round) {
    std::vector<std::unique_ptr<TPacket>> Made;
    // The sizes vary between 1 and 1500, so blocks of many lengths pass from one thread to the
    // other.
    for (int I = 0; I < 200; ++I) Made.push_back(MakePacket(Bytes, 1 + (I * 37) % sizeof Bytes, "", 0, ""));
    // The join comes before the next round, so Made is used by one thread at a time.
    std::thread([&] { Made.clear(); }).join();
  }
  auto Again = MakePacket(Bytes, 100, "", 0, "");
  EXPECT_EQ(Again->U8(0), 7);
  // A block that was used before must show the new content up to its end: byte 99 comes from the
  // zeros in Bytes, not from an earlier datagram.
  EXPECT_EQ(Again->U8(99), 0);
}

TEST(NullTerminatedStrings, ReadingFollowsTheTerminatorRules) {
  struct Case {
    std::vector<uint8_t> Bytes;
    std::vector<std::string> Texts;
    size_t EndPosition;
  };
  // A terminator is skipped only when something follows it. In the second case "ab" ends at 2, the
  // 0 is passed, "c" ends at 4, and the last 0 stays unread.
  const Case Cases[] = {
      {{'a', 'b', 0}, {"ab"}, 2},             // the final 0 stays unread
      {{'a', 'b', 0, 'c', 0}, {"ab", "c"}, 4},
      {{'x'}, {"x"}, 1},
      {{}, {""}, 0},
      {{0, 'z'}, {"", "z"}, 2},
  };
  for (const Case& C : Cases) {
    TPacket P;
    // data() of an empty vector may be null, so the case without bytes writes nothing at all.
    if (!C.Bytes.empty()) P.Write(C.Bytes.data(), C.Bytes.size());
    P.SetPosition(0);
    for (const std::string& Expected : C.Texts) EXPECT_EQ(ReadNullTerminatedString(P), Expected);
    EXPECT_EQ(P.Position(), C.EndPosition);
  }
}

TEST(NullTerminatedStrings, WritingAddsOneZero) {
  TPacket P;
  WriteNullTerminatedString(P, "");
  // An empty text still takes one byte for its terminator; "hi" then adds three, which makes 4.
  EXPECT_EQ(P.Size(), 1u);
  WriteNullTerminatedString(P, "hi");
  EXPECT_EQ(P.Size(), 4u);
  EXPECT_EQ(P.Memory()[3], 0);
}

TEST(PacketBuilders, HeadersCarryTheBuilderFields) {
  auto Ack = NewAckPacket(3, 11, 22, 33);
  TAckHeader A(*Ack);
  EXPECT_EQ(Ack->Size(), 16u);
  EXPECT_EQ(A.Kind(), pkAck);
  EXPECT_EQ(A.ResendCount(), 3);
  EXPECT_EQ(A.SessionKey(), 11u);
  EXPECT_EQ(A.PlayerId(), 22u);
  EXPECT_EQ(A.Sequence(), 33u);
  const uint8_t Voice[3] = {1, 2, 3};
  auto S2C = NewVoiceS2CPacket(1, 9, 4, 0x55, 8, 1234, Voice, 3);
  TVoiceS2CHeader V(*S2C);
  EXPECT_EQ(S2C->Size(), 25u);
  EXPECT_EQ(V.SpeakerId(), 8u);
  EXPECT_EQ(V.SpeakerCounter(), 1234);
  EXPECT_EQ(S2C->U8(24), 3);
  // The player id of relayed voice is the receiver, 4, and not the speaker, 8.
  EXPECT_EQ(GetPlayerId(*S2C), 4u);
}
