// The protocol client against a bare loopback peer that the test scripts datagram by datagram, so
// that the tool the voice tests rely on is itself known to speak the protocol right.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "protocolclient_u.h"
#include "testpackets_u.h"

namespace {

constexpr int Wait = 2000;

// A loopback UDP socket that answers whoever sent to it last: Receive stores the sender's address
// in FClient and Send uses it as the destination. A Receive therefore has to succeed before the
// first Send.
class TRawPeer {
public:
  TRawPeer() {
    FSocket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(FSocket, reinterpret_cast<sockaddr*>(&A), sizeof A), 0);
    socklen_t Len = sizeof A;
    // The port in A was left 0, so bind picked a free one; reading the address back is how Port()
    // learns it.
    getsockname(FSocket, reinterpret_cast<sockaddr*>(&A), &Len);
    FPort = ntohs(A.sin_port);
  }
  ~TRawPeer() { close(FSocket); }
  uint16_t Port() const { return FPort; }

  // The next datagram from the client, or an empty one after TimeoutMs.
  std::unique_ptr<TPacket> Receive(int TimeoutMs = Wait) {
    pollfd P{FSocket, POLLIN, 0};
    // Both a time-out (0) and a poll error (-1) end here as a null packet, which is why tests
    // assert the pointer before using it.
    if (poll(&P, 1, TimeoutMs) <= 0) return nullptr;
    uint8_t Buffer[65536];
    socklen_t Len = sizeof FClient;
    ssize_t N = recvfrom(FSocket, Buffer, sizeof Buffer, 0, reinterpret_cast<sockaddr*>(&FClient), &Len);
    return N < 0 ? nullptr : MakePacket(Buffer, static_cast<size_t>(N), "127.0.0.1", 0, "127.0.0.1");
  }
  void Send(const TBytes& Bytes) {
    sendto(FSocket, Bytes.data(), Bytes.size(), 0, reinterpret_cast<sockaddr*>(&FClient), sizeof FClient);
  }
  void Send(const TPacket& Packet) { Send(PacketBytes(Packet)); }

private:
  int FSocket = -1;
  uint16_t FPort = 0;
  sockaddr_in FClient{};
};

constexpr uint32_t Player = 7, Key = 0xC0FFEE;

// Peer has to be declared before Client: members are initialised in declaration order, and the
// client's options read Peer.Port(). The 100 ms resend time-out keeps the resend tests short.
struct ClientAgainstPeer : ::testing::Test {
  TRawPeer Peer;
  TProtocolClient Client{TClientOptions{.ServerPort = Peer.Port(), .ResendTimeoutMs = 100}};
  ClientAgainstPeer() {
    Client.SetSession(Player, Key);
    Client.SendPing();  // so that the peer learns where the client is
    // Taking the ping off the socket here also means that the first Receive of a test sees the
    // test's own traffic.
    EXPECT_TRUE(Peer.Receive());
  }
};

// The client's own wire constants and builders, against bytes typed out from the layouts.
TEST(ClientWire, BuildersAndCrcGiveTheTypedBytes) {
  const std::string Check = "123456789";
  // 0xCBF43926 is the well-known CRC-32 check value for the text "123456789".
  EXPECT_EQ(Wire::Crc32(reinterpret_cast<const uint8_t*>(Check.data()), Check.size()), 0xCBF43926u);
  // Fields go low byte first: -5 is 0xFFFB as 16 bits and appears as FB FF. The four zeros before
  // the payload byte AA are the checksum field, empty until StampCrc fills it.
  TBytes Command = Wire::Command(-5, 0x04030201, 0x08070605, 0x0C0B0A09, 0x0E0D, 0x0F, {0xAA});
  EXPECT_EQ(Command, (TBytes{0xF0, 0xBE, 0xFB, 0xFF, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0x0D, 0x0E, 0x0F, 0,
                             0, 0, 0, 0, 0xAA}));
  Wire::StampCrc(Command);
  // The checksum covers the whole datagram with its own field (bytes 20 to 23) taken as zero, so
  // the copy is cleared there before the comparison value is computed.
  TBytes Zeroed = Command;
  for (size_t I = 20; I < 24; ++I) Zeroed[I] = 0;
  const uint32_t Crc = Wire::Crc32(Zeroed.data(), Zeroed.size());
  EXPECT_EQ(TBytes(Command.begin() + 20, Command.begin() + 24),
            (TBytes{static_cast<uint8_t>(Crc), static_cast<uint8_t>(Crc >> 8), static_cast<uint8_t>(Crc >> 16),
                    static_cast<uint8_t>(Crc >> 24)}));
  EXPECT_TRUE(Wire::CrcChecks(Command));
  // Byte 24 is the payload, so one flipped bit there shows that the checksum reaches past the
  // header.
  Command[24] ^= 1;
  EXPECT_FALSE(Wire::CrcChecks(Command));

  EXPECT_EQ(Wire::Ack(0x0201, 0x06050403, 0x0A090807, 0x0E0D0C0B),
            (TBytes{0xF1, 0xBE, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}));
  EXPECT_EQ(Wire::VoiceC2S(2, 5, 0x04030201, 0x08070605, 0x0A09, 0x0C0B, {0x77}),
            (TBytes{0xF2, 0xBE, 2, 5, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0x77}));
  EXPECT_EQ(Wire::Control(3, 0, 0, 0x04030201, {}),
            (TBytes{0xF4, 0xBE, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 0, 0, 0, 0}));
  // Kinds need their minimum lengths: 24, 16, 16, 22 and 20 bytes.
  for (const auto& [Kind, Minimum] : std::vector<std::pair<uint16_t, size_t>>{
           {0xBEF0, 24}, {0xBEF1, 16}, {0xBEF2, 16}, {0xBEF3, 22}, {0xBEF4, 20}}) {
    TBytes B(Minimum, 0);
    B[0] = static_cast<uint8_t>(Kind);
    B[1] = static_cast<uint8_t>(Kind >> 8);
    EXPECT_EQ(Wire::KindOf(B), Kind);
    // One byte under the minimum has to give kind 0 although the kind word itself is intact.
    B.pop_back();
    EXPECT_EQ(Wire::KindOf(B), 0) << Kind;
  }
  EXPECT_EQ(Wire::MaxUnsplitCommand, 560u);
  EXPECT_EQ(Wire::FragmentPayload, 536u);
  EXPECT_EQ(Wire::ReorderSpan, 16u);
}

// A reply shorter than the layout claims reads as zero fields, never beyond its bytes.
TEST(ClientWire, ReadersTakeLittleEndianFieldsAndNothingPastTheEnd) {
  TBytes B = {1, 2, 3, 4, 5, 6, 7, 8, 'a', 'b', 0, 40};
  B.resize(B.size() + 29, 'z');  // a short text claiming 40 characters
  EXPECT_EQ(Wire::U16(B, 0), 0x0201);
  EXPECT_EQ(Wire::U32(B, 0), 0x04030201u);
  EXPECT_EQ(Wire::U64(B, 0), 0x0807060504030201ull);
  EXPECT_EQ(Wire::ShortText(B, 11), std::string(29, 'z'));
  size_t At = 8;
  std::string Text;
  ASSERT_TRUE(Wire::NullText(B, At, Text));
  EXPECT_EQ(Text, "ab");
  EXPECT_EQ(At, 11u);
  // B has 41 bytes, so From is 40, 41 and 141. At 40 each read is exactly one byte short: U16 has
  // 1 byte left, U32 at 38 has 3 and U64 at 34 has 7. A short text takes 30 bytes, a length and 29
  // characters, but only 29 remain at 12. NullText finds no terminator.
  for (size_t From : {B.size() - 1, B.size(), B.size() + 100}) {
    EXPECT_EQ(Wire::U16(B, From), 0);
    EXPECT_EQ(Wire::U32(B, From - 2), 0u);
    EXPECT_EQ(Wire::U64(B, From - 6), 0u);
    EXPECT_EQ(Wire::ShortText(B, From - 28), "");
    size_t Past = From;
    EXPECT_FALSE(Wire::NullText(B, Past, Text));
  }
}

TEST_F(ClientAgainstPeer, LongCommandLeavesAsStampedFragments) {
  // With 536 payload bytes to a fragment, 1200 bytes leave as 536 + 536 + 128. They use sequences
  // 1, 2 and 3 with 2, 1 and 0 fragments to follow, hence the 3 - Expected below. SendCommand
  // returns the first of these sequences.
  TBytes Payload(1200);
  for (size_t I = 0; I < Payload.size(); ++I) Payload[I] = static_cast<uint8_t>(I);
  EXPECT_EQ(Client.SendCommand(300, Payload), 1u);
  TBytes Joined;
  for (uint8_t Expected : {2, 1, 0}) {
    auto P = Peer.Receive();
    ASSERT_TRUE(P);
    ASSERT_TRUE(IsCommandPacket(*P));
    EXPECT_TRUE(CheckPacketCRC(*P));
    TCommandHeader H(*P);
    EXPECT_EQ(H.Code(), 300);
    EXPECT_EQ(H.SessionKey(), Key);
    EXPECT_EQ(H.PlayerId(), Player);
    EXPECT_EQ(H.Sequence(), 3u - Expected);
    EXPECT_EQ(H.FragmentsToFollow(), Expected);
    Joined.insert(Joined.end(), P->Memory() + CommandHeaderSize, P->Memory() + P->Size());
  }
  EXPECT_EQ(Joined, Payload);
}

TEST_F(ClientAgainstPeer, WindowOfEightAndResendsWithRisingCount) {
  for (int I = 0; I < 9; ++I) Client.SendCommand(430, {});
  for (uint32_t Seq = 1; Seq <= 8; ++Seq) {
    auto P = Peer.Receive();
    ASSERT_TRUE(P);
    EXPECT_EQ(CommandHeader(*P).Sequence(), Seq);
  }
  // Unacknowledged, the first eight come again, one count higher each round; the ninth waits.
  Client.Pump(150);
  for (int I = 0; I < 8; ++I) {
    auto P = Peer.Receive();
    ASSERT_TRUE(P);
    EXPECT_EQ(CommandHeader(*P).ResendCount(), 1);
    EXPECT_LE(CommandHeader(*P).Sequence(), 8u);
  }
  Peer.Send(*NewAckPacket(1, Key, Player, 1));
  std::unique_ptr<TPacket> Ninth;
  // One acknowledgement frees one place in the window. Resends of commands still unacknowledged
  // may arrive first, so the loop passes over them until sequence 9 turns up. Its resend count
  // must be 0, because waiting for the window is not a resend.
  for (int I = 0; I < 40 && !Ninth; ++I) {
    Client.Pump(10);
    while (auto P = Peer.Receive(0))
      if (CommandHeader(*P).Sequence() == 9) Ninth = std::move(P);
  }
  ASSERT_TRUE(Ninth);
  EXPECT_EQ(CommandHeader(*Ninth).ResendCount(), 0);
}

TEST_F(ClientAgainstPeer, ReorderedAndDuplicatedCommandsAreDeliveredOnceInOrder) {
  // 3 and 2 arrive early and have to be held until 1 comes; the second 2 is a duplicate. The
  // payload repeats the sequence, which shows that each payload stayed with its own command.
  for (uint32_t Seq : {3u, 2u, 1u, 2u}) Peer.Send(*StampedCommand(100, Key, Player, Seq, 0, 0, {uint8_t(Seq)}));
  for (uint32_t Seq = 1; Seq <= 3; ++Seq) {
    auto C = Client.WaitForCommand(Wait);
    ASSERT_TRUE(C);
    EXPECT_EQ(C->Sequence, Seq);
    EXPECT_EQ(C->Payload, TBytes{uint8_t(Seq)});
  }
  EXPECT_FALSE(Client.WaitForCommand(100));
  // Every copy was acknowledged, in the acknowledgement's own 16-byte layout.
  for (uint32_t Seq : {3u, 2u, 1u, 2u}) {
    // Acknowledgements come in order of arrival (3, 2, 1, 2), not of delivery, and the dropped
    // duplicate gets one too. Without that, a sender whose first acknowledgement was lost would go
    // on resending.
    auto A = Peer.Receive();
    ASSERT_TRUE(A);
    ASSERT_EQ(A->Size(), AckPacketSize);
    EXPECT_EQ(AckHeader(*A).Kind(), pkAck);
    EXPECT_EQ(AckHeader(*A).Sequence(), Seq);
    EXPECT_EQ(AckHeader(*A).SessionKey(), Key);
    EXPECT_EQ(AckHeader(*A).PlayerId(), Player);
  }
}

TEST_F(ClientAgainstPeer, RefusesWhatIsNotForItsSession) {
  auto Good = StampedCommand(100, Key, Player, 1, 0, 0, {});
  // Three spoiled copies of one command: a wrong checksum, a foreign session key, and 23 bytes
  // where the header alone needs 24. They must be counted as rejected and not acknowledged.
  Peer.Send(WithBadCrc(*Good));
  Peer.Send(WithSessionKey(*Good, Key + 1));
  Peer.Send(Truncated(*Good, 23));
  EXPECT_FALSE(Client.WaitForCommand(200));
  EXPECT_EQ(Client.Statistics().Rejected, 3u);
  EXPECT_EQ(Client.Statistics().AcksSent, 0u);
  // The intact command uses the same sequence 1, so its delivery proves that the rejected copies
  // did not use up the number.
  Peer.Send(*Good);
  EXPECT_TRUE(Client.WaitForCommand(Wait));
}

TEST_F(ClientAgainstPeer, HeldDatagramsLeaveInReverse) {
  Client.AddFault({.Action = TFaultAction::faHold, .Kind = pkCommand, .Count = 3});
  for (int I = 0; I < 3; ++I) Client.SendCommand(430, {});
  // The wait stays below the 100 ms resend time-out, so silence here means that the datagrams are
  // being held.
  EXPECT_FALSE(Peer.Receive(50));
  Client.ReleaseHeld(true);
  for (uint32_t Seq : {3u, 2u, 1u}) {
    auto P = Peer.Receive();
    ASSERT_TRUE(P);
    EXPECT_EQ(CommandHeader(*P).Sequence(), Seq);
  }
}

TEST_F(ClientAgainstPeer, DelayedDatagramArrivesAfterLaterOnes) {
  Client.Options().ResendTimeoutMs = 5000;  // no resend gets in the way
  Client.AddFault({.Action = TFaultAction::faDelay, .Kind = pkCommand, .DelayMs = 100});
  Client.SendCommand(430, {});
  // The fault applies to the first command alone; this one leaves at once and overtakes it, so the
  // peer sees 2 before 1.
  Client.SendCommand(430, {});
  auto First = Peer.Receive();
  ASSERT_TRUE(First);
  EXPECT_EQ(CommandHeader(*First).Sequence(), 2u);
  // Pumping for longer than the 100 ms delay gives the first command time to leave.
  Client.Pump(150);
  auto Second = Peer.Receive();
  ASSERT_TRUE(Second);
  EXPECT_EQ(CommandHeader(*Second).Sequence(), 1u);
}

}  // namespace
