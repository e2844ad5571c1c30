// Receive rules of the packet buffer and of one connection, driven directly (no sockets, no
// threads): what is acknowledged, delivered, refused and sent.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <chrono>
#include <limits>
#include <vector>

#include "PacketBuffers.h"

namespace {

constexpr uint32_t Key = 0xA5A5;
const char* const Peer = "127.0.0.1";

// Builds a command as a client would send it. More is the number of fragments still to come after
// this one, so 0 marks a whole command or the last piece.
std::unique_ptr<TPacket> ClientCommand(uint32_t PlayerId, uint32_t Sequence, size_t Payload = 0, uint8_t More = 0,
                                       uint32_t SessionKey = Key) {
  auto P = NewCommandPacket(300, SessionKey, PlayerId, Payload);
  TCommandHeader H(*P);
  H.SetSequence(Sequence);
  H.SetFragmentsToFollow(More);
  // The CRC covers the header too, so it is stamped after the sequence and fragment count are set.
  // Stamped earlier, the datagram would be refused as invalid.
  SetPacketCRC(*P);
  SetPeer(*P, Peer, 4000, Peer);
  return P;
}

std::unique_ptr<TPacket> ClientVoice(uint32_t PlayerId, uint16_t Counter, uint32_t SessionKey = Key) {
  const uint8_t Data[4] = {1, 2, 3, 4};
  auto P = NewVoiceC2SPacket(0, 5, SessionKey, PlayerId, 0, Data, sizeof Data);
  // Voice carries no CRC, so the counter can be changed after building without stamping anything
  // again.
  VoiceC2SHeader(*P).SetVoiceCounter(Counter);
  SetPeer(*P, Peer, 4000, Peer);
  return P;
}

std::unique_ptr<TPacket> ClientControl(uint32_t PlayerId, uint16_t Code, uint32_t Counter, size_t Payload = 0,
                                       uint32_t SessionKey = Key) {
  auto P = NewControlPacket(Code, SessionKey, PlayerId, Payload);
  ControlHeader(*P).SetCounter(Counter);
  SetPacketCRC(*P);
  SetPeer(*P, Peer, 4000, Peer);
  return P;
}

std::unique_ptr<TPacket> LoginRequest() {
  // Session key and player id are both 0 because no connection exists yet when a login starts.
  auto P = NewControlPacket(CMD_cs_LoginStep1, 0, 0, 160);
  SetPacketCRC(*P);
  SetPeer(*P, Peer, 4000, Peer);
  return P;
}

// Fixture that plays both threads by hand: tests feed datagrams in with ReceivePacket, read the
// listener's side with Next and the sender's side with Drain. Everything happens in the test's own
// thread, so results depend only on the order of the calls.
class PacketBufferTest : public ::testing::Test {
 protected:
  PacketBufferTest() : Buffer(true, cfResends | cfTimeouts | 4) {}
  // No listener or sender thread exists to report its end, so both are marked done here, before
  // the Buffer member is destroyed.
  ~PacketBufferTest() override {
    Buffer.MarkThreadDone(1);
    Buffer.MarkThreadDone(0);
  }

  // Sets the state directly, which lets a test start in the middle of a login or after a close
  // without playing the exchange that leads there.
  void Connect(uint32_t Id, uint8_t State = csEstablished) {
    Buffer.AddConnection(Id, Key, Peer, 4000, 1, Peer);
    Conn(Id).State = State;
  }
  // The id must belong to a connection added before, since the result is dereferenced without a
  // check.
  TSingleConnection& Conn(uint32_t Id) { return *Buffer.FindConnection(Id); }

  // The next report of the listener's call (the buffer has something to report in every use here).
  std::unique_ptr<TPacket> Next(TBufferStatus ExpectedStatus = bsPacket) {
    uint32_t Id = 0;
    // Preset to a value that most tests do not expect, so a call that failed to set the status
    // would show up.
    TBufferStatus Status = bsShutDown;
    std::unique_ptr<TPacket> Datagram;
    Buffer.GetNextPacket(Id, Status, Datagram);
    EXPECT_EQ(Status, ExpectedStatus);
    return Datagram;
  }

  // Everything the sender would put on the wire now.
  std::vector<std::unique_ptr<TPacket>> Drain() {
    // Stops at the first null. Commands held back by the send window stay queued and come out of a
    // later Drain, once an acknowledgement has made room.
    std::vector<std::unique_ptr<TPacket>> Out;
    while (auto P = Buffer.GetPacket(0)) Out.push_back(std::move(P));
    return Out;
  }

  TCustomPacketBuffer Buffer;
};

}  // namespace

TEST_F(PacketBufferTest, BadDatagramsAreDroppedWithTheirReason) {
  Connect(1);
  Connect(2, csConnecting);
  Connect(3, csClosed);
  auto BadCrc = ClientCommand(1, 1);
  // Flips one bit after stamping. This command has no payload, so its last byte belongs to the
  // stored CRC itself, and the check must fail on that as well.
  BadCrc->Memory()[BadCrc->Size() - 1] ^= 0x40;
  auto ServerVoice = NewVoiceS2CPacket(0, 1, 1, 0, 2, 0, nullptr, 0);
  const uint8_t Junk[3] = {0xF0, 0xBE, 0};
  struct Case {
    const char* Name;
    std::unique_ptr<TPacket> Datagram;
    TReceiveResult Expected;
  };
  // Each case names the one reason expected. In the last one a fresh connection expects sequence
  // 1, so 17 lies 16 ahead and falls outside what the reorder ring can keep.
  Case Cases[] = {
      {"bad CRC", std::move(BadCrc), rrInvalidPacket},
      {"too short for its kind", MakePacket(Junk, sizeof Junk, Peer, 1, Peer), rrInvalidPacket},
      {"empty", MakePacket(Junk, 0, Peer, 1, Peer), rrInvalidPacket},
      {"server voice on the server", std::move(ServerVoice), rrS2COnServer},
      {"unknown player", ClientCommand(9, 1), rrNoConnection},
      {"wrong session key", ClientCommand(1, 1, 0, 0, Key + 1), rrWrongSession},
      {"voice during login", ClientVoice(2, 1), rrVoiceDuringLogin},
      {"after close", ClientVoice(3, 1), rrAfterClose},
      {"far ahead of the window", ClientCommand(1, 17), rrNotAcknowledged},
  };
  for (Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    // Several cases share rrInvalidPacket, so the count is compared with its value just before the
    // call and not with a fixed number.
    uint64_t Before = Buffer.GetDropCount(C.Expected);
    EXPECT_EQ(Buffer.ReceivePacket(std::move(C.Datagram)), C.Expected);
    EXPECT_EQ(Buffer.GetDropCount(C.Expected), Before + 1);
  }
  EXPECT_EQ(Buffer.ReceivePacket(nullptr), rrInvalidPacket);
  // A wrong key does not move the connection to the sender's address.
  auto Moved = ClientCommand(1, 1, 0, 0, Key + 1);
  SetPeer(*Moved, "10.9.9.9", 1, Peer);
  Buffer.ReceivePacket(std::move(Moved));
  // The address may only follow a datagram whose key matched; otherwise a stranger could redirect
  // the player's traffic by guessing an id.
  EXPECT_EQ(Conn(1).PeerIP, Peer);
  // None of the refused commands for this connection, the one too far ahead included, left an
  // acknowledgement behind.
  EXPECT_EQ(Conn(1).AckQueue.Count(), 0);
}

TEST_F(PacketBufferTest, LoginRequestReachesTheListenerWithPlayerIdZero) {
  EXPECT_EQ(Buffer.ReceivePacket(LoginRequest()), rrAccepted);
  // Starts at 99 so that the 0 checked below must have been written by the call.
  uint32_t Id = 99;
  TBufferStatus Status = bsShutDown;
  std::unique_ptr<TPacket> Datagram;
  Buffer.GetNextPacket(Id, Status, Datagram);
  EXPECT_EQ(Status, bsPacket);
  EXPECT_EQ(Id, 0u);
  ASSERT_TRUE(Datagram);
  // 20 bytes of control header plus the 160 bytes of payload.
  EXPECT_EQ(Datagram->Size(), 180u);
}

TEST_F(PacketBufferTest, LoginFloodCannotCrowdOutConnections) {
  Connect(1);
  int Accepted = 0;
  // Sends twice the limit, so exactly half must be accepted and the other half counted as
  // rrTooManyLogins.
  for (int I = 0; I < 2 * TCustomPacketBuffer::MaxQueuedLogins; ++I)
    if (Buffer.ReceivePacket(LoginRequest()) == rrAccepted) ++Accepted;
  EXPECT_EQ(Accepted, TCustomPacketBuffer::MaxQueuedLogins);
  EXPECT_EQ(Buffer.GetDropCount(rrTooManyLogins), uint64_t(TCustomPacketBuffer::MaxQueuedLogins));
  // The limit applies to login requests alone: a command of a connected player still gets in while
  // it is reached.
  EXPECT_EQ(Buffer.ReceivePacket(ClientCommand(1, 1)), rrAccepted);
  // Taking one login request off the queue makes room for one more.
  Next();
  EXPECT_EQ(Buffer.ReceivePacket(LoginRequest()), rrAccepted);
  EXPECT_EQ(Buffer.ReceivePacket(LoginRequest()), rrTooManyLogins);
}

TEST_F(PacketBufferTest, ACommandIsAcknowledgedOnlyWhenItCanBeDelivered) {
  Connect(1);
  // The loop ends on the first refusal, so Counter finishes on the refused datagram: 4096 were
  // accepted and 4097 was not.
  uint16_t Counter = 1;
  while (Buffer.ReceivePacket(ClientVoice(1, Counter)) == rrAccepted) ++Counter;
  ASSERT_EQ(Counter, 4097);  // the receive queue holds 4096
  // An acknowledgement tells the client to stop resending. Given for a command that has no place
  // in the queue, it would lose that command for good.
  EXPECT_EQ(Buffer.ReceivePacket(ClientCommand(1, 1)), rrNotAcknowledged);
  EXPECT_EQ(Conn(1).AckQueue.Count(), 0);
  // The expected number stays at 1, so a later copy of the command is treated as new and not as a
  // duplicate.
  EXPECT_EQ(Conn(1).ExpectedSequence, 1u);
  // Out of order it is kept (and acknowledged): it waits in the reorder ring.
  EXPECT_EQ(Buffer.ReceivePacket(ClientCommand(1, 2)), rrAccepted);
  EXPECT_EQ(Conn(1).AckQueue.Count(), 1);
  Next();
  // One place free is not enough for 1 and the 2 behind it.
  EXPECT_EQ(Buffer.ReceivePacket(ClientCommand(1, 1)), rrNotAcknowledged);
  Next();
  // With two places free, command 1 goes in and takes the waiting 2 with it, which moves the
  // expected sequence from 1 to 3.
  EXPECT_EQ(Buffer.ReceivePacket(ClientCommand(1, 1)), rrAccepted);
  EXPECT_EQ(Conn(1).ExpectedSequence, 3u);
  EXPECT_EQ(Conn(1).AckQueue.Count(), 2);
}

TEST_F(PacketBufferTest, CommandsAreDeliveredInOrderAndDuplicatesAcknowledgedAgain) {
  Connect(1);
  // Sent in reverse: 3 and 2 wait in the reorder ring until 1 arrives and releases all three.
  for (uint32_t S : {3u, 2u, 1u}) EXPECT_EQ(Buffer.ReceivePacket(ClientCommand(1, S)), rrAccepted);
  for (uint32_t S : {1u, 2u, 3u}) {
    auto P = Next();
    ASSERT_TRUE(P);
    EXPECT_EQ(P->U32(12), S);
  }
  // A duplicate means the client may not have received the first acknowledgement. It is accepted
  // so that another one goes out, but it is not delivered again.
  EXPECT_EQ(Buffer.ReceivePacket(ClientCommand(1, 2)), rrAccepted);
  std::vector<uint32_t> Acked;
  for (auto& P : Drain())
    if (IsAckPacket(*P)) Acked.push_back(P->U32(12));
  // Acknowledgements follow the order of arrival, not of delivery, and the last 2 answers the
  // duplicate.
  EXPECT_EQ(Acked, (std::vector<uint32_t>{3, 2, 1, 2}));
  // The next expected number is 4, so 20 is again 16 ahead and is refused.
  EXPECT_EQ(Buffer.ReceivePacket(ClientCommand(1, 4 + 16)), rrNotAcknowledged);
}

// A kicked client's command gets its acknowledgement, or the client would resend it until it
// times out; the command itself is not taken.
TEST_F(PacketBufferTest, AClosingConnectionAcknowledgesButTakesNoNewCommand) {
  Connect(1);
  EXPECT_EQ(Buffer.ReceivePacket(ClientCommand(1, 1)), rrAccepted);
  Next();
  Buffer.SendPacket(NewCommandPacket(110, 0, 1), true);
  ASSERT_EQ(Conn(1).State, csClosing);
  Drain();
  // New commands, in order or ahead, are refused but acknowledged ...
  EXPECT_EQ(Buffer.ReceivePacket(ClientCommand(1, 2)), rrCommandWhileClosing);
  EXPECT_EQ(Buffer.ReceivePacket(ClientCommand(1, 4)), rrCommandWhileClosing);
  // ... as is a copy of one taken before, again; one beyond the window still is not.
  EXPECT_EQ(Buffer.ReceivePacket(ClientCommand(1, 1)), rrAccepted);
  EXPECT_EQ(Buffer.ReceivePacket(ClientCommand(1, 2 + 16)), rrNotAcknowledged);
  std::vector<uint32_t> Acked;
  for (auto& P : Drain())
    if (IsAckPacket(*P)) Acked.push_back(P->U32(12));
  EXPECT_EQ(Acked, (std::vector<uint32_t>{2, 4, 1}));
  EXPECT_EQ(Buffer.GetDropCount(rrCommandWhileClosing), 2u);
}

TEST_F(PacketBufferTest, FragmentsAreJoinedIntoOneCommand) {
  Connect(1);
  // The fragments count down 2, 1, 0 and carry 536 + 536 + 128 = 1200 bytes. The joined command
  // keeps one 24-byte header and the sequence of the first fragment.
  Buffer.ReceivePacket(ClientCommand(1, 1, 536, 2));
  Buffer.ReceivePacket(ClientCommand(1, 2, 536, 1));
  Buffer.ReceivePacket(ClientCommand(1, 3, 128, 0));
  auto P = Next();
  ASSERT_TRUE(P);
  EXPECT_EQ(P->Size(), 24u + 1200u);
  EXPECT_EQ(P->U32(12), 1u);
}

TEST_F(PacketBufferTest, PingIsAnsweredAndAShortPingReplyIsIgnored) {
  Connect(1);
  // The counter 3 of the ping must come back in the reply's echo field, which is how the other
  // side matches a reply to its ping.
  EXPECT_EQ(Buffer.ReceivePacket(ClientControl(1, CMD_cs_Ping, 3)), rrAccepted);
  auto Sent = Drain();
  ASSERT_EQ(Sent.size(), 1u);
  EXPECT_EQ(Sent[0]->Size(), PingReplySize);
  EXPECT_EQ(Sent[0]->U16(2), CMD_sc_PingReply);
  EXPECT_EQ(Sent[0]->U32(PingReplyEchoOffset), 3u);
  EXPECT_TRUE(IsValidPacket(*Sent[0]));
  // A code-2 datagram of only the 20-byte header carries no echo to read.
  int32_t PingBefore = Conn(1).Ping;
  // Accepted as a valid control datagram, yet the round trip time must stay as it was.
  EXPECT_EQ(Buffer.ReceivePacket(ClientControl(1, CMD_sc_PingReply, 4)), rrAccepted);
  EXPECT_EQ(Conn(1).Ping, PingBefore);
}

TEST_F(PacketBufferTest, WindowOfEightAndSplitOfLongCommands) {
  Connect(1);
  // Nine commands against a window of eight: the ninth waits until one of the others is
  // acknowledged.
  for (int I = 0; I < 9; ++I) Buffer.SendPacket(NewCommandPacket(110, 0, 1, 4), false);
  auto Sent = Drain();
  ASSERT_EQ(Sent.size(), 8u);
  for (uint32_t I = 0; I < 8; ++I) {
    EXPECT_EQ(Sent[I]->U32(12), I + 1);
    // The caller passed 0 as the session key; the buffer fills in the connection's own key, and
    // the CRC checked next has to match that final content.
    EXPECT_EQ(Sent[I]->U32(4), Key);
    EXPECT_TRUE(IsValidPacket(*Sent[I]));
  }
  // Acknowledging sequence 1 moves the window on by one place, which lets out exactly one command,
  // number 9.
  auto Ack = NewAckPacket(0, Key, 1, 1);
  SetPeer(*Ack, Peer, 4000, Peer);
  EXPECT_EQ(Buffer.ReceivePacket(std::move(Ack)), rrAccepted);
  Sent = Drain();
  ASSERT_EQ(Sent.size(), 1u);
  EXPECT_EQ(Sent[0]->U32(12), 9u);

  Connect(2);
  // The payload is 4976 bytes: nine fragments of 536 hold 4824, and the remaining 152 need a
  // tenth.
  Buffer.SendPacket(NewCommandPacket(6, 0, 2, 5000 - 24), false);
  EXPECT_EQ(Conn(2).CommandQueue.Count(), 10);
  // FragmentsToFollow is one byte: 256 fragments at most.
  Connect(4);
  // Exactly 256 full fragments. The first one announces 255 to follow, the highest value one byte
  // can hold.
  Buffer.SendPacket(NewCommandPacket(6, 0, 4, 256 * 536), false);
  ASSERT_EQ(Conn(4).CommandQueue.Count(), 256);
  auto First = Conn(4).CommandQueue.Pop();
  EXPECT_EQ(CommandHeader(*First).FragmentsToFollow(), 255);
  // One byte more would need a 257th fragment. The command is refused as a whole, so the queue
  // keeps the 255 left after the Pop above.
  EXPECT_THROW(Buffer.SendPacket(NewCommandPacket(6, 0, 4, 256 * 536 + 1), false), EFIFOList);
  EXPECT_EQ(Conn(4).CommandQueue.Count(), 255);
  // A command that does not fit whole is not queued in part, and the error is the full queue's.
  Connect(3);
  // Leaves 4 of the 1024 places free, fewer than the 10 fragments the next command needs.
  for (int I = 0; I < 1020; ++I) Buffer.SendPacket(NewCommandPacket(110, 0, 3), false);
  try {
    Buffer.SendPacket(NewCommandPacket(6, 0, 3, 5000 - 24), false);
    ADD_FAILURE() << "no error for a full command queue";
  } catch (const EFIFOList& E) {
    EXPECT_STREQ(E.what(), "TFIFOList max items reached( 1024, 8, 1024)");
  }
  EXPECT_EQ(Conn(3).CommandQueue.Count(), 1020);
}

TEST_F(PacketBufferTest, TheSenderTakesConnectionsInTurn) {
  Connect(1);
  Connect(2);
  for (int I = 0; I < 3; ++I)
    for (uint32_t Id : {1u, 2u}) Buffer.SendPacket(NewCommandPacket(110, 0, Id), false);
  auto Sent = Drain();
  ASSERT_EQ(Sent.size(), 6u);
  // Only the first four datagrams are looked at. Taking turns gives two from each connection,
  // whereas emptying one queue first would give three from connection 1.
  int FromFirst = 0;
  for (size_t I = 0; I < 4; ++I) FromFirst += GetPlayerId(*Sent[I]) == 1;
  EXPECT_EQ(FromFirst, 2);
}

TEST_F(PacketBufferTest, AFanOutIsQueuedInOneCallAndSentInTurnInOneBatch) {
  for (uint32_t Id : {1u, 2u, 3u}) Connect(Id);
  Conn(2).State = csClosing;  // refused silently; the others still get theirs
  std::vector<std::unique_ptr<TPacket>> FanOut;
  for (int Round = 0; Round < 2; ++Round)
    for (uint32_t Id : {1u, 2u, 3u}) FanOut.push_back(NewVoiceS2CPacket(0, 5, Id, 0, 9, 0, nullptr, 0));
  uint8_t Junk[2] = {1, 2};
  FanOut.push_back(MakePacket(Junk, 2, Peer, 1, Peer));  // no kind: raises, reported, not queued
  int Errors = 0;
  // The callback receives what a single SendPacket would have thrown, so one bad datagram does not
  // stop the rest of the batch.
  Buffer.SendPackets(FanOut, [&](const std::exception&) { ++Errors; });
  EXPECT_TRUE(FanOut.empty());
  // Only the datagram without a kind counts as an error; the two for the closing connection vanish
  // without a report.
  EXPECT_EQ(Errors, 1);
  std::vector<std::unique_ptr<TPacket>> Batch;
  ASSERT_TRUE(Buffer.GetPackets(Batch, TCustomPacketBuffer::SendBatchSize, 0));
  // Two rounds for the two connections that still take voice, 1 and 3.
  ASSERT_EQ(Batch.size(), 4u);
  // Round robin between the connections within the batch, each connection's own order kept.
  std::vector<uint32_t> Order;
  for (const auto& P : Batch) Order.push_back(GetPlayerId(*P));
  EXPECT_EQ(Order, (std::vector<uint32_t>{1, 3, 1, 3}));
  // The number at offset 12 runs separately for each connection: entries 0 and 2 both go to
  // connection 1 and carry 1 and 2.
  EXPECT_EQ(Batch[0]->U16(12), 1);
  EXPECT_EQ(Batch[2]->U16(12), 2);
  // The socket address is filled in by the time a batch is handed over, with the port in network
  // byte order.
  EXPECT_EQ(Batch[0]->PeerAddress.sin_family, AF_INET);
  EXPECT_EQ(ntohs(Batch[0]->PeerAddress.sin_port), 4000);
  EXPECT_FALSE(Buffer.GetPackets(Batch, 8, 0));
}

TEST_F(PacketBufferTest, VoiceQueueHoldsAtMostItsByteCapButCommandsAlwaysGo) {
  Connect(1);
  std::vector<uint8_t> Voice(400);
  int Queued = 0;
  for (int I = 0; I < 200; ++I) {
    Buffer.SendPacket(NewVoiceS2CPacket(0, 5, 1, 0, 9, 0, Voice.data(), Voice.size()), false);
    Queued = Conn(1).VoiceQueue.Count();
  }
  EXPECT_LT(Queued, 200);
  // The cap counts the packet object as well as its bytes, so many tiny datagrams cannot use up
  // far more memory than the limit suggests.
  EXPECT_LE(Conn(1).VoiceQueue.Bytes() + Queued * int64_t{sizeof(TPacket)}, TCustomPacketBuffer::VoiceQueueByteCap);
  // Each voice datagram that was not queued must appear in the drop count, so none is lost
  // unnoticed.
  EXPECT_EQ(Buffer.GetVoiceCapDrops(), static_cast<uint64_t>(200 - Queued));
  // Commands have a queue of their own, which the voice cap does not touch.
  Buffer.SendPacket(NewCommandPacket(110, 0, 1, 400), false);
  EXPECT_EQ(Conn(1).CommandQueue.Count(), 1);
}

// Under a limit, more voice than a second's worth waiting starts one-speaker mode; the voice
// queue's byte cap must not stop the queue short of that, whatever limit a real client declares
// (up to HighestDeclaredRate; above it the cap gives way no further than the ceiling).
struct TOneSpeakerCase {
  int64_t KiloBits;
  size_t VoiceBytes;
  int Datagrams;  // more than the first tick's allowance and the limit after it, at most twice the limit
};

TEST_F(PacketBufferTest, OneSpeakerModeStartsUnderAnyLimit) {
  // Small datagrams weigh more with their objects than with their bytes: the cap counts the
  // objects, the limit only the bytes.
  const TOneSpeakerCase Cases[] = {{8, 200, 20},
                                   {256, 40, 1000},
                                   {1024, 1000, 250},
                                   {TCustomPacketBuffer::HighestDeclaredRate, 8000, 32}};
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.KiloBits);
    Connect(1);
    Buffer.SetConnectionBandwidth(1, Case.KiloBits);
    const std::vector<uint8_t> Voice(Case.VoiceBytes);
    for (int I = 0; I < Case.Datagrams; ++I)
      Buffer.SendPacket(NewVoiceS2CPacket(0, 5, 1, 0, 100, 0, Voice.data(), Voice.size()), false);
    Drain();
    EXPECT_TRUE(Conn(1).OneSpeaker);
    EXPECT_EQ(Conn(1).Speaker, 100u);
    Buffer.RemoveConnection(1);
  }
}

// Whatever rate a client declares (command 5 carries 32 unsigned bits, command 340 31), relayed
// voice to a receiver that reads nothing waits only up to a fixed ceiling: the byte cap gives way
// to what one-speaker mode needs, and no further.
TEST_F(PacketBufferTest, VoiceForAReceiverThatReadsNothingStaysUnderACeilingAtAnyDeclaredRate) {
  // The largest voice datagram the relay builds: a 22-byte header and 16385 voice bytes.
  const std::vector<uint8_t> Voice(16385);
  constexpr int64_t Ceiling = TCustomPacketBuffer::OneSpeakerVoiceCeiling;
  const struct {
    int64_t Declared;  // kilobits per second
    int64_t MaxVoiceBytes;
  } Cases[] = {{0, TCustomPacketBuffer::VoiceQueueByteCap},
               {8, TCustomPacketBuffer::VoiceQueueByteCap},
               {TCustomPacketBuffer::HighestDeclaredRate, Ceiling},
               {4096, Ceiling},
               {std::numeric_limits<int32_t>::max(), Ceiling},
               {std::numeric_limits<uint32_t>::max(), Ceiling}};
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Declared);
    Connect(1);
    Buffer.SetConnectionBandwidth(1, Case.Declared);
    const uint64_t DropsBefore = Buffer.GetVoiceCapDrops();
    for (int I = 0; I < 1100; ++I)
      Buffer.SendPacket(NewVoiceS2CPacket(0, 5, 1, 0, 100, 0, Voice.data(), Voice.size()), false);
    EXPECT_LE(Conn(1).VoiceQueue.Bytes(), Case.MaxVoiceBytes);
    EXPECT_GT(Buffer.GetVoiceCapDrops(), DropsBefore);
    Buffer.RemoveConnection(1);
  }
}

TEST_F(PacketBufferTest, ReceiveQueueDropsVoiceAtItsByteCapNeverCommands) {
  Connect(1);
  std::vector<uint8_t> Data(4000);
  std::vector<std::unique_ptr<TPacket>> Batch;
  for (uint16_t Counter = 1; Counter <= 400; ++Counter) {
    auto P = NewVoiceC2SPacket(0, 5, Key, 1, 0, Data.data(), Data.size());
    VoiceC2SHeader(*P).SetVoiceCounter(Counter);
    SetPeer(*P, Peer, 4000, Peer);
    Batch.push_back(std::move(P));
  }
  // The command comes last, after voice has already been dropped at the cap, and must still find
  // room.
  Batch.push_back(ClientCommand(1, 1));
  Buffer.ReceivePackets(Batch);
  EXPECT_TRUE(Batch.empty());
  const uint64_t Dropped = Buffer.GetDropCount(rrVoiceOverCap);
  EXPECT_GT(Dropped, 0u);
  // 400 - Dropped is the number of voice datagrams kept; each is charged with its data, its header
  // and the packet object.
  EXPECT_LE((400 - Dropped) * (Data.size() + VoiceC2SHeaderSize + sizeof(TPacket)),
            static_cast<uint64_t>(TCustomPacketBuffer::ReceiveQueueByteCap));
  // Voice dropped at the cap is still counted as received for the loss figures.
  EXPECT_EQ(Conn(1).Lost, 0);
  int Commands = 0;
  // Reads exactly what was kept, the remaining voice plus one command, because Next relies on
  // there being something to report.
  for (uint64_t I = 0; I < 400 - Dropped + 1; ++I) Commands += IsCommandPacket(*Next());
  EXPECT_EQ(Commands, 1);
}

TEST_F(PacketBufferTest, RefusedSendsAreDroppedSilently) {
  Connect(1, csConnecting);
  // Three refusals without an exception: voice before the login is complete, an acknowledgement,
  // which is not a kind callers may send, and a player id with no connection.
  Buffer.SendPacket(NewVoiceS2CPacket(0, 1, 1, 0, 2, 0, nullptr, 0), false);
  Buffer.SendPacket(NewAckPacket(0, Key, 1, 1), false);
  Buffer.SendPacket(NewCommandPacket(110, 0, 77), false);
  EXPECT_EQ(Conn(1).VoiceQueue.Count(), 0);
  EXPECT_TRUE(Drain().empty());
  uint8_t Junk[2] = {1, 2};
  EXPECT_THROW(Buffer.SendPacket(MakePacket(Junk, 2, Peer, 1, Peer), false), EPacket);
  // A kind that cannot be sent is refused before close-after takes effect.
  Connect(2);
  Buffer.SendPacket(NewAckPacket(0, Key, 2, 1), true);
  EXPECT_EQ(Conn(2).State, csEstablished);
  EXPECT_FALSE(Conn(2).CloseTimer);
}

TEST_F(PacketBufferTest, CloseAfterOnALoginReplyClosesOnceSent) {
  Connect(1, csConnecting);
  // With close-after set during the login, the state becomes csClosingLogin and not csClosing.
  Buffer.SendPacket(NewControlPacket(CMD_sc_LoginStep2, 0, 1, 416), true);
  EXPECT_EQ(Conn(1).State, csClosingLogin);
  auto Sent = Drain();
  ASSERT_EQ(Sent.size(), 1u);
  EXPECT_EQ(Sent[0]->U32(4), 0u);  // the login reply carries no session key
  // A control reply is not acknowledged, so handing it to the sender is enough to close the
  // connection, and the listener is then told.
  EXPECT_EQ(Conn(1).State, csClosed);
  Next(bsClosed);
}

TEST_F(PacketBufferTest, CloseAfterOnACommandDuringTheLoginClosesOnceAcknowledged) {
  Connect(1, csConnecting);
  Buffer.SendPacket(NewCommandPacket(101, 0, 1, 40), true);
  EXPECT_EQ(Conn(1).State, csClosingLogin);
  auto Sent = Drain();
  ASSERT_EQ(Sent.size(), 1u);
  // Unlike a login reply, a command has to arrive: the connection stays in csDraining after
  // sending and closes only on the acknowledgement.
  EXPECT_EQ(Conn(1).State, csDraining);
  // The sequence is read from the datagram that was sent, since an acknowledgement for another
  // number would not end the draining.
  auto Ack = NewAckPacket(0, Key, 1, TCommandHeader(*Sent[0]).Sequence());
  SetPeer(*Ack, Peer, 4000, Peer);
  EXPECT_EQ(Buffer.ReceivePacket(std::move(Ack)), rrAccepted);
  EXPECT_EQ(Conn(1).State, csClosed);
  Next(bsClosed);
}

TEST_F(PacketBufferTest, BandwidthFromTheClientCannotOverflow) {
  Connect(1);
  Buffer.SetConnectionBandwidth(1, 8);
  EXPECT_EQ(Conn(1).Meter.GetLimit(), 1024);
  // Does not fit a signed 32-bit value. Wrapped to a negative number, it would reach the meter as
  // no limit at all.
  Buffer.SetConnectionBandwidth(1, 0xFFFFFFFFll);
  EXPECT_GT(Conn(1).Meter.GetLimit(), 0);
  Buffer.SetConnectionBandwidth(1, -1);
  EXPECT_GT(Conn(1).Meter.GetLimit(), 0);
}

TEST_F(PacketBufferTest, ConnectionInfoReportsLossInHundredthsOfAPercent) {
  Connect(1);
  // 100 lost of 10000 in total is 1 percent, which is reported as 100.
  Conn(1).PacketsReceived = 9900;
  Conn(1).Lost = 100;
  TConnectionInfo Info;
  ASSERT_TRUE(Buffer.GetConnectionInfo(1, Info));
  EXPECT_EQ(Info.Loss, 100);
  EXPECT_EQ(Info.SessionKey, Key);
  // Adding the received count to this value would overflow 64 bits, so the result must be held at
  // 10000, which is 100 percent.
  Conn(1).Lost = INT64_MAX;
  ASSERT_TRUE(Buffer.GetConnectionInfo(1, Info));
  EXPECT_EQ(Info.Loss, 10000);
  EXPECT_FALSE(Buffer.GetConnectionInfo(5, Info));
  // Info still held the data of connection 1; a failed lookup clears it so that the caller cannot
  // go on with old values.
  EXPECT_EQ(Info.SessionKey, 0u);
  // An id can be in use only once, so adding a second connection under it throws.
  EXPECT_THROW(Buffer.AddConnection(1, Key, Peer, 1, 1, Peer), ECustomPacketBuffer);
}

TEST_F(PacketBufferTest, ShutDownNeedsBothThreadsMarked) {
  Buffer.MarkThreadDone(1);
  EXPECT_FALSE(Buffer.IsShutDown());
  // With only one thread marked the buffer is still working and goes on reporting events.
  Buffer.SignalExternalCommand();
  Next(bsExternalCommand);
  Buffer.MarkThreadDone(0);
  EXPECT_TRUE(Buffer.IsShutDown());
  Next(bsShutDown);
  EXPECT_EQ(Buffer.GetPacket(-1), nullptr);
}

TEST(SingleConnection, VoiceLossCounting) {
  TSingleConnection C(true, Peer);
  C.ExpectedVoiceCounter = 5;
  struct Step {
    uint16_t Counter;
    int64_t Lost;
  };
  // Starting from 5: 5 arrives as expected, 9 skips 6, 7 and 8 and adds three losses, and 3 is a
  // late datagram that changes nothing.
  for (Step S : {Step{5, 0}, Step{9, 3}, Step{3, 3}}) {
    C.CountVoice(S.Counter);
    EXPECT_EQ(C.Lost, S.Lost);
  }
  // The counter wraps after 65535, so 0 is expected next. When 2 arrives, 0 and 1 are lost, which
  // takes the total from 3 to 5.
  C.ExpectedVoiceCounter = 65535;
  C.CountVoice(65535);
  C.CountVoice(2);
  EXPECT_EQ(C.Lost, 5);
  // From 65530 to 3 nine numbers are skipped. This jump is not counted as loss, but the expected
  // counter still follows to 4.
  C.ExpectedVoiceCounter = 65530;
  C.CountVoice(3);
  EXPECT_EQ(C.Lost, 5);
  EXPECT_EQ(C.ExpectedVoiceCounter, 4u);
}

TEST(SingleConnection, OneSpeakerModeUnderALimitEndsASecondAfterTheQueuesRanDry) {
  TSingleConnection C(true, Peer);
  C.State = csEstablished;
  C.Meter.SetLimit(1000);  // 251 bytes a tick
  const uint8_t Data[400] = {};
  // Each datagram is 22 + 400 = 422 bytes. After the first is sent, 1266 bytes wait, more than the
  // 1000 allowed in a second.
  for (uint32_t Speaker : {100u, 200u, 100u, 200u})
    C.VoiceQueue.Push(NewVoiceS2CPacket(0, 1, 1, 0, Speaker, 0, Data, sizeof Data));
  TDefaultPerformanceTime Reference;
  int32_t Delay = 0;
  auto First = C.GetPacketToSend(Reference, Delay);
  ASSERT_TRUE(First);
  EXPECT_EQ(VoiceS2CHeader(*First).SpeakerId(), 100u);
  // Above the allowance now, with more voice queued than a second's worth: the oldest speaker
  // waiting keeps the floor and the other one's voice goes.
  EXPECT_FALSE(C.GetPacketToSend(Reference, Delay));
  EXPECT_GT(Delay, 0);
  EXPECT_TRUE(C.OneSpeaker);
  EXPECT_EQ(C.Speaker, 200u);
  // Waiting were 200, 100 and 200; only the datagram of speaker 100 is thrown out.
  EXPECT_EQ(C.VoiceQueue.Count(), 2);
  while (C.VoiceQueue.Pop()) {
  }
  // Two seconds on (as the sender's step reference reads them) the limit has let go and the mode ends.
  Reference.SetStartTime(Reference.StartTime() + std::chrono::seconds(2));
  EXPECT_FALSE(C.GetPacketToSend(Reference, Delay));
  EXPECT_EQ(Delay, 0);
  EXPECT_FALSE(C.OneSpeaker);
}

TEST_F(PacketBufferTest, AClientThatStopsAcknowledgingIsReportedPast512WaitingCommands) {
  Connect(1);
  // The <= sends one command more than the limit, which is what triggers the report.
  for (int I = 0; I <= TCustomPacketBuffer::MaxWaitingCommands; ++I)
    Buffer.SendPacket(NewCommandPacket(110, 0, 1), false);
  uint32_t Id = 0;
  TBufferStatus Status = bsPacket;
  std::unique_ptr<TPacket> Datagram;
  Buffer.GetNextPacket(Id, Status, Datagram);
  // The status is the same as for a real timeout, though hardly any time has passed: the number of
  // waiting commands alone decides.
  EXPECT_EQ(Status, bsTimedOut);
  EXPECT_EQ(Id, 1u);
}

TEST(SingleConnection, RoundTripSamplesSetTheResendTimeout) {
  TSingleConnection C(true, Peer);
  EXPECT_EQ(C.Ping, 50);
  EXPECT_EQ(C.ResendTimeout, 100);
  // Sixteen equal samples push out the starting value completely: the ping reads exactly 400, and
  // the resend timeout rises with it from 100 to 600.
  for (int I = 0; I < 16; ++I) C.AddRoundTripSample(400);
  EXPECT_EQ(C.Ping, 400);
  EXPECT_EQ(C.ResendTimeout, 600);
}
