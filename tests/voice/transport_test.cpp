// The reliable-datagram layer over real loopback UDP: the packet buffer, the UDP server and the
// sender thread, with the harness in the listener's place and the protocol client at the far end.
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <set>
#include <thread>

#include "voiceharness_u.h"

namespace {

using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;

constexpr int Wait = 3000;  // generous: nothing here should take more than a few milliseconds

// Truncates to whole milliseconds, so 9.9 ms counts as 9. The steady clock keeps a change of the
// system time from upsetting the limits measured with it.
long long MsSince(TClock::time_point Start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(TClock::now() - Start).count();
}

TBytes Marked(size_t Size, uint8_t Seed) {
  TBytes B(Size);
  for (size_t I = 0; I < Size; ++I) B[I] = static_cast<uint8_t>(Seed + I * 7);
  return B;
}

// Copies what follows the header. The packet must hold at least HeaderSize bytes, or the end of
// the range would lie before its start.
TBytes PayloadOf(const TPacket& P, size_t HeaderSize) { return TBytes(P.Memory() + HeaderSize, P.Memory() + P.Size()); }

// A command to the client, as the listener builds one.
std::unique_ptr<TPacket> CommandTo(const TProtocolClient& Client, int16_t Code, const TBytes& Payload = {}) {
  // The payload size given here makes the room that the copy below writes into. No sequence number
  // is passed, which is why the tests read it from the copies that the client receives.
  auto P = NewCommandPacket(Code, Client.SessionKey(), Client.PlayerId(), Payload.size());
  std::copy(Payload.begin(), Payload.end(), P->Memory() + CommandHeaderSize);
  return P;
}

// The speaker's low byte seeds the data. The voice header takes 22 bytes, so a Size of 200 makes a
// datagram of 222.
std::unique_ptr<TPacket> VoiceTo(const TProtocolClient& Client, uint32_t Speaker, size_t Size = 100) {
  TBytes Data = Marked(Size, static_cast<uint8_t>(Speaker));
  return NewVoiceS2CPacket(0, 3, Client.PlayerId(), 0, Speaker, 1, Data.data(), Data.size());
}

// Command datagrams in the client's log since the last ClearLog; with FirstCopies, resends left out.
std::vector<std::unique_ptr<TPacket>> LoggedCommands(const TProtocolClient& Client, bool FirstCopies = false) {
  // The result follows the order of arrival. Seen is filled only when FirstCopies is set: insert
  // reports false for a sequence number already there, and that copy is skipped as a resend.
  std::vector<std::unique_ptr<TPacket>> Result;
  std::set<uint32_t> Seen;
  for (const auto& B : Client.ReceivedLog()) {
    auto P = PacketFromBytes(B);
    if (!IsCommandPacket(*P) || (FirstCopies && !Seen.insert(CommandHeader(*P).Sequence()).second)) continue;
    Result.push_back(std::move(P));
  }
  return Result;
}

// Waits for the listener to get a datagram of the client while the client goes on resending.
std::optional<TListenerEvent> DeliveredFrom(TVoiceHarness& Server, TProtocolClient& Client, int TimeoutMs = Wait) {
  // The server is polled with no wait and the client pumped for 10 ms in turn, because a plain
  // blocking wait would leave the client no chance to resend a lost datagram. The time-out is
  // tested after the poll, so at least one poll takes place.
  const auto Start = TClock::now();
  for (;;) {
    if (auto E = Server.WaitForPacket(Client.PlayerId(), 0)) return E;
    if (MsSince(Start) > TimeoutMs) return std::nullopt;
    Client.Pump(10);
  }
}

// The framework builds a new fixture for each test, so sequence numbers and drop counts start
// afresh. Clients are locals of the test bodies and go before the server does.
struct Transport : ::testing::Test {
  TVoiceHarness Server;
};

TEST_F(Transport, AcknowledgementRepeatsTheCommandsFields) {
  auto Client = Server.Connect();
  Client->ClearLog();
  // Sequence 1 with a resend count of 3: a count other than zero shows that the acknowledgement
  // copies the field and does not just leave it at its default.
  Client->SendRaw(*StampedCommand(430, Client->SessionKey(), Client->PlayerId(), 1, 3, 0, {}));
  auto Ack = Client->WaitForRaw(pkAck, Wait);
  ASSERT_TRUE(Ack);
  auto A = PacketFromBytes(*Ack);
  ASSERT_EQ(A->Size(), AckPacketSize);
  EXPECT_EQ(AckHeader(*A).ResendCount(), 3);
  EXPECT_EQ(AckHeader(*A).SessionKey(), Client->SessionKey());
  EXPECT_EQ(AckHeader(*A).PlayerId(), Client->PlayerId());
  EXPECT_EQ(AckHeader(*A).Sequence(), 1u);
  // A command that calls itself a resend is still delivered if its sequence number has not been
  // received before.
  EXPECT_TRUE(Server.WaitForPacket(Client->PlayerId(), Wait));
}

TEST_F(Transport, CommandsSentOutOfOrderAreDeliveredInOrderAndOnce) {
  auto Client = Server.Connect();
  // All five commands are kept back in the client, so that they can be let go in reverse.
  Client->AddFault({.Action = TFaultAction::faHold, .Kind = pkCommand, .Count = 5});
  for (uint8_t I = 1; I <= 5; ++I) Client->SendCommand(430, {I});
  Client->ReleaseHeld(true);  // 5, 4, 3, 2, 1
  // The payload of each command equals its sequence number, so a swap of contents would show as
  // well as a swap of order. Commands 5 to 2 arrive too early and have to wait in the server until
  // 1 is there.
  for (uint32_t Seq = 1; Seq <= 5; ++Seq) {
    auto E = DeliveredFrom(Server, *Client);
    ASSERT_TRUE(E) << "sequence " << Seq;
    EXPECT_EQ(CommandHeader(*E->Datagram).Sequence(), Seq);
    EXPECT_EQ(PayloadOf(*E->Datagram, CommandHeaderSize), TBytes{uint8_t(Seq)});
  }
  // The acknowledgements of 1 to 5 must be in before they are counted below, or late ones would be
  // taken for answers to the copies that follow.
  ASSERT_TRUE(Client->WaitUntilAcked(Wait));

  // A late copy of an old command is acknowledged again but not delivered again.
  const size_t AcksBefore = Client->AcksReceived().size();
  Client->SendRaw(*StampedCommand(430, Client->SessionKey(), Client->PlayerId(), 2, 1, 0, {2}));
  // Command 6 goes out twice, which should bring two acknowledgements but one delivery.
  Client->AddFault({.Action = TFaultAction::faDuplicate, .Kind = pkCommand});
  Client->SendCommand(430, {6});
  auto Sixth = DeliveredFrom(Server, *Client);
  ASSERT_TRUE(Sixth);
  EXPECT_EQ(CommandHeader(*Sixth->Datagram).Sequence(), 6u);
  // Gives the client time to read the last acknowledgements and the server time to deliver a
  // second copy, if it wrongly would.
  Client->Pump(200);
  EXPECT_FALSE(Server.WaitForPacket(Client->PlayerId(), 100));
  // A multiset keeps repeated numbers apart: the late copy of 2 must add one acknowledgement, the
  // doubled 6 must add two.
  std::multiset<uint32_t> Acked;
  for (size_t I = AcksBefore; I < Client->AcksReceived().size(); ++I) Acked.insert(Client->AcksReceived()[I].Sequence);
  EXPECT_EQ(Acked.count(2), 1u);
  EXPECT_EQ(Acked.count(6), 2u);
}

TEST_F(Transport, UnacknowledgedCommandIsResentWithRisingCountUntilAcknowledged) {
  auto Client = Server.Connect();
  // With automatic acknowledgement off the client only records what it gets, so the server has to
  // go on resending.
  Client->Options().AutoAck = false;
  Client->ClearLog();
  Server.Send(CommandTo(*Client, 130, {42}));
  std::vector<std::unique_ptr<TPacket>> Copies;
  // Up to 100 rounds of 20 ms, about two seconds, for the first copy and three resends.
  for (int I = 0; I < 100 && Copies.size() < 4; ++I) {
    Client->Pump(20);
    Copies = LoggedCommands(*Client);
  }
  ASSERT_GE(Copies.size(), 4u);
  const uint32_t Seq = CommandHeader(*Copies[0]).Sequence();
  for (size_t I = 0; I < Copies.size(); ++I) {
    EXPECT_EQ(CommandHeader(*Copies[I]).Sequence(), Seq);
    // The first copy carries count 0, the next 1, and so on without a gap. The header changes with
    // each resend, so the checksum has to be valid for each copy by itself.
    EXPECT_EQ(CommandHeader(*Copies[I]).ResendCount(), I);
    EXPECT_TRUE(CheckPacketCRC(*Copies[I]));
    EXPECT_EQ(PayloadOf(*Copies[I], CommandHeaderSize), TBytes{42});
  }
  Client->SendRaw(*NewAckPacket(CommandHeader(*Copies.back()).ResendCount(), Client->SessionKey(), Client->PlayerId(), Seq));
  Client->Pump(150);  // a copy already under way may still land
  Client->ClearLog();
  // Half a second of silence is the proof: a command still held as unacknowledged would show up
  // again in the cleared log.
  Client->Pump(500);
  EXPECT_TRUE(LoggedCommands(*Client).empty());
  TConnectionInfo Info;
  ASSERT_TRUE(Server.Buffer().GetConnectionInfo(Client->PlayerId(), Info));
  EXPECT_GT(Info.Loss, 0);  // the resends count as loss
}

TEST_F(Transport, AtMostEightCommandsAreUnacknowledged) {
  auto Client = Server.Connect();
  Client->Options().AutoAck = false;
  Client->ClearLog();
  for (int I = 0; I < 12; ++I) Server.Send(CommandTo(*Client, 130));
  // Collecting sequence numbers in a set folds the resends, which keep coming as nothing is
  // acknowledged, into one entry per command.
  auto Sequences = [&] {
    std::set<uint32_t> S;
    for (const auto& P : LoggedCommands(*Client)) S.insert(CommandHeader(*P).Sequence());
    return S;
  };
  Client->Pump(400);
  const std::set<uint32_t> First = Sequences();
  ASSERT_EQ(First.size(), 8u);
  // The login has used sequence numbers already, so the window is measured from the lowest one
  // seen and not from 1.
  const uint32_t Lowest = *First.begin();
  // Eight different numbers whose highest is Lowest + 7 can have no gap between them.
  EXPECT_EQ(*First.rbegin(), Lowest + 7);

  // Acknowledging the lowest moves the window on by one: Lowest + 1 to Lowest + 8 may now be under
  // way, while Lowest + 9 still has to wait.
  Client->SendRaw(*NewAckPacket(0, Client->SessionKey(), Client->PlayerId(), Lowest));
  std::set<uint32_t> Next;
  for (int I = 0; I < 100 && !Next.count(Lowest + 8); ++I) {
    Client->Pump(20);
    Next = Sequences();
  }
  EXPECT_TRUE(Next.count(Lowest + 8));
  EXPECT_FALSE(Next.count(Lowest + 9));
}

TEST_F(Transport, LongCommandsTravelAsFragmentsBothWays) {
  auto Client = Server.Connect();
  // A fragment carries up to 536 bytes behind its 24-byte header, so 1200 bytes go as 536 + 536 +
  // 128: three fragments, the first with two to follow.
  const TBytes Up = Marked(1200, 1);
  Client->SendCommand(430, Up);
  auto E = DeliveredFrom(Server, *Client);
  ASSERT_TRUE(E);
  EXPECT_EQ(CommandHeader(*E->Datagram).Code(), 430);
  EXPECT_EQ(CommandHeader(*E->Datagram).FragmentsToFollow(), 2);  // the first fragment's header
  // The listener gets one datagram with the whole payload joined, not three pieces.
  EXPECT_EQ(PayloadOf(*E->Datagram, CommandHeaderSize), Up);

  Client->ClearLog();
  // The 4976 bytes of payload fill nine fragments of 536, which is 4824, and leave 152 for the
  // tenth.
  const TBytes Down = Marked(5000 - CommandHeaderSize, 9);
  Server.Send(CommandTo(*Client, 130, Down));
  auto C = Client->WaitForCommandCode(130, Wait);
  ASSERT_TRUE(C);
  EXPECT_EQ(C->Fragments, 10u);
  EXPECT_EQ(C->Payload, Down);
  // First copies only, since a resend on a slow machine would add a datagram and upset the count
  // of ten.
  auto Fragments = LoggedCommands(*Client, true);
  ASSERT_EQ(Fragments.size(), 10u);
  for (size_t I = 0; I < Fragments.size(); ++I) {
    // The number to follow counts down from 9 to 0, so the last fragment can be told by its zero.
    EXPECT_EQ(CommandHeader(*Fragments[I]).FragmentsToFollow(), 9 - I);
    EXPECT_EQ(Fragments[I]->Size(), I < 9 ? 560u : 24u + 152u);
  }
}

TEST_F(Transport, CommandsAreSplitOnlyAbove560Bytes) {
  auto Client = Server.Connect();
  // DatagramSize is the header plus the whole payload before splitting. 560 leaves 536 bytes, just
  // one fragment; 561 leaves 537, so one byte spills into a second. Two full fragments hold 1072
  // bytes, and one more byte starts a third.
  const struct {
    size_t DatagramSize;
    uint32_t Fragments;
  } Cases[] = {{560, 1}, {561, 2}, {24 + 2 * 536, 2}, {24 + 2 * 536 + 1, 3}};
  for (const auto& T : Cases) {
    const TBytes Payload = Marked(T.DatagramSize - CommandHeaderSize, 3);
    Server.Send(CommandTo(*Client, 130, Payload));
    auto C = Client->WaitForCommandCode(130, Wait);
    ASSERT_TRUE(C) << T.DatagramSize;
    EXPECT_EQ(C->Fragments, T.Fragments) << T.DatagramSize;
    EXPECT_EQ(C->Payload, Payload) << T.DatagramSize;
  }
}

TEST_F(Transport, PingIsAnsweredWithItsCounter) {
  auto Client = Server.Connect();
  Client->ClearLog();
  Client->SendPing();
  auto Reply = Client->WaitForControl(CMD_sc_PingReply, Wait);
  ASSERT_TRUE(Reply);
  auto R = PacketFromBytes(*Reply);
  // The exact size is settled first, because the checks below read fields at fixed offsets.
  ASSERT_EQ(R->Size(), PingReplySize);
  EXPECT_TRUE(CheckPacketCRC(*R));
  EXPECT_EQ(ControlHeader(*R).SessionKey(), Client->SessionKey());
  EXPECT_EQ(ControlHeader(*R).PlayerId(), Client->PlayerId());
  // The login request carried counter 1, so this ping carried 2.
  EXPECT_EQ(R->U32(PingReplyEchoOffset), 2u);
}

TEST(TransportTimeouts, KeepAlivePingsHoldAnIdleConnection) {
  TVoiceHarness Server({.Tune = [](TSingleConnection& C) { C.IdleTimeout = 400; }});
  auto Client = Server.Connect({.KeepAliveMs = 100});
  // 1500 ms is more than three times the idle time-out, so the connection would be gone without
  // the pings. At one per 100 ms about 15 replies are due; asking for more than 5 leaves room for
  // a slow machine.
  Client->Pump(1500);
  EXPECT_EQ(Server.State(Client->PlayerId()), csEstablished);
  EXPECT_GT(Client->Statistics().PingReplies, 5u);
  // A wait of 0 looks just at the events that have already come in.
  EXPECT_FALSE(Server.WaitForStatus(Client->PlayerId(), bsTimedOut, 0));
}

// How a connection ends: by a time-out of the listener's scan, or closed by the buffer.
struct TEndCase {
  const char* Name;
  // What the server answers to the login: 1 lets the client in, and the refused case uses -1.
  int LoginResult;
  bool AckEndOfLogin;     // the client acknowledges command 8 (and so is established)
  bool CloseWithCommand;  // the server sends a command with close-after
  bool AckClose;          // the client acknowledges that command
  TBufferStatus Expected;
  int NotBeforeMs;        // the time-out in force; the event must not come earlier
};

void PrintTo(const TEndCase& T, std::ostream* Out) { *Out << T.Name; }

class TransportEnds : public ::testing::TestWithParam<TEndCase> {};

// Brings a connection to the point the case asks for, then waits for the first event of that
// connection that is not a datagram. Its status tells how the connection ended and the time since
// Start whether a time-out was kept.
TEST_P(TransportEnds, ConnectionEndsAsExpected) {
  const TEndCase& T = GetParam();
  // The two time-outs differ from each other and from the login time-out of 2000 ms, so the
  // earliest moment allowed shows which of them was in force.
  TVoiceHarness Server({.LoginResult = T.LoginResult, .Tune = [](TSingleConnection& C) {
                          C.IdleTimeout = 500;
                          C.CloseTimeout = 700;
                        }});
  // Has to be set before the login, as the command that ends the login arrives during it and would
  // otherwise be acknowledged.
  TProtocolClient Client({.ServerPort = Server.Port(), .AutoAck = T.AckEndOfLogin});
  const TLoginReply Reply = Client.Login(TLoginRequest{}, Wait);
  ASSERT_EQ(Reply.LoginResult, T.LoginResult);
  const uint32_t Id = Reply.PlayerId;
  // A refused login gets an id as well; without one its closing event could not be picked out
  // below.
  ASSERT_NE(Id, 0u);
  if (T.LoginResult == 1) {
    ASSERT_TRUE(Client.WaitForCommandCode(CMD_sc_LoginStep6, Wait));
    // The close must start from an established connection, so the acknowledgement has to have
    // reached the server first.
    if (T.AckEndOfLogin) {
      ASSERT_TRUE(Server.WaitForState(Id, csEstablished, Wait));
    }
  }
  if (T.CloseWithCommand) {
    // Changed only now: the end of login needed its acknowledgement, while the closing command may
    // have to go without.
    Client.Options().AutoAck = T.AckClose;
    Server.Send(NewCommandPacket(101, Client.SessionKey(), Id), true);
  }
  // The time-out may have begun a little before this, which is what the margins are for: the idle
  // case asks for 500 - 100 and the check takes off 50 more, so an end after 350 ms still passes.
  const auto Start = TClock::now();
  std::optional<TListenerEvent> E;
  while (!E && MsSince(Start) < T.NotBeforeMs + 4000) {
    Client.Pump(20);
    // The client has to be pumped between the looks at the server, or it would not acknowledge the
    // closing command in the case that needs it.
    E = Server.WaitForEvent([&](const TListenerEvent& X) { return X.PlayerId == Id && X.Status != bsPacket; }, 0);
  }
  ASSERT_TRUE(E) << T.Name;
  EXPECT_EQ(E->Status, T.Expected) << T.Name;
  EXPECT_GE(MsSince(Start), T.NotBeforeMs - 50) << T.Name;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TransportEnds,
    ::testing::Values(
        // Login time-out as the server has it: end of login never acknowledged.
        TEndCase{"login", 1, false, false, false, bsTimedOut, 2000 - 100},
        TEndCase{"idle", 1, true, false, false, bsTimedOut, 500 - 100},
        TEndCase{"close, client silent", 1, true, true, false, bsClosed, 700 - 100},
        TEndCase{"close, acknowledged", 1, true, true, true, bsClosed, 0},
        TEndCase{"refused login", -1, false, false, false, bsClosed, 0}),
    [](const auto& Info) {
      // Test names may hold only letters, digits and underscores, so "close, client silent"
      // becomes "close__client_silent". Names must still differ after this change. The cast is
      // needed because isalnum is undefined for negative characters.
      std::string N = Info.param.Name;
      for (char& Ch : N) if (!isalnum(static_cast<unsigned char>(Ch))) Ch = '_';
      return N;
    });

TEST_F(Transport, VoiceIsNeverResent) {
  auto Client = Server.Connect();
  // Server to client: the first of three is lost and never comes again.
  Client->AddFault({.Action = TFaultAction::faDrop, .Direction = TFaultDirection::fdIncoming, .Kind = pkVoiceS2C});
  for (int I = 0; I < 3; ++I) Server.Send(VoiceTo(*Client, 77));
  // The dropped datagram had counter 1. Getting 2 and 3 shows that the gap is left as it is and
  // does not hold up what follows.
  for (uint16_t Counter : {2, 3}) {
    auto V = Client->WaitForVoice(Wait);
    ASSERT_TRUE(V);
    EXPECT_EQ(V->VoiceCounter, Counter);
    EXPECT_EQ(V->SpeakerId, 77u);
  }
  // Long enough for a resend to arrive, if voice were resent as commands are.
  EXPECT_FALSE(Client->WaitForVoice(500));

  // Client to server: each voice datagram is delivered once and not acknowledged.
  const size_t Acks = Client->AcksReceived().size();
  for (int I = 0; I < 3; ++I) Client->SendVoice(0, 3, 0, Marked(40, 5));
  for (int I = 0; I < 3; ++I) {
    auto E = Server.WaitForPacket(Client->PlayerId(), Wait);
    ASSERT_TRUE(E);
    EXPECT_TRUE(IsVoiceC2SPacket(*E->Datagram));
  }
  // Lets any acknowledgement arrive before the count is compared with the one taken ahead of the
  // voice.
  Client->Pump(200);
  EXPECT_FALSE(Server.WaitForPacket(Client->PlayerId(), 0));
  EXPECT_EQ(Client->AcksReceived().size(), Acks);
}

struct TLimitCase {
  // A limit of 0 means none.
  int64_t KiloBits;
  size_t MaxInFirstSecond;
};

void PrintTo(const TLimitCase& T, std::ostream* Out) { *Out << T.KiloBits << " kbit/s"; }

class TransportLimit : public ::testing::TestWithParam<TLimitCase> {};

TEST_P(TransportLimit, ByteRateLimitPacesVoice) {
  TVoiceHarness Server;
  auto Client = Server.Connect();
  Server.Buffer().SetConnectionBandwidth(Client->PlayerId(), GetParam().KiloBits);
  const auto Start = TClock::now();
  // Twenty datagrams make 4440 bytes. At 1024 bytes per second between four and five fit into the
  // first second, so the bound of 8 leaves slack for what is let through at the start.
  for (int I = 0; I < 20; ++I) Server.Send(VoiceTo(*Client, 5, 200));  // 222 bytes each
  size_t Received = 0;
  while (MsSince(Start) < 1000)
    if (Client->WaitForVoice(10)) ++Received;
  // The limit may delay voice but must not silence the connection.
  EXPECT_GE(Received, 1u);
  EXPECT_LE(Received, GetParam().MaxInFirstSecond);
}

INSTANTIATE_TEST_SUITE_P(Cases, TransportLimit,
                         ::testing::Values(TLimitCase{0, 20},    // no limit: everything at once
                                           TLimitCase{8, 8}));   // 1024 bytes per second: a handful

TEST(TransportOneSpeaker, UnderALimitOnlyTheFirstSpeakerIsHeard) {
  TVoiceHarness Server;
  auto Client = Server.Connect();
  Server.Buffer().SetConnectionBandwidth(Client->PlayerId(), 8);
  // 2220 bytes are more than two seconds' worth at this limit, so speaker 100 still has voice
  // pending when speaker 200 begins.
  for (int I = 0; I < 10; ++I) Server.Send(VoiceTo(*Client, 100, 200));
  Client->Pump(300);  // the limit bites and one-speaker mode starts for speaker 100
  for (int I = 0; I < 5; ++I) Server.Send(VoiceTo(*Client, 200, 200));
  std::set<uint32_t> Speakers;
  const auto Start = TClock::now();
  while (MsSince(Start) < 2000)
    if (auto V = Client->WaitForVoice(10)) Speakers.insert(V->SpeakerId);
  EXPECT_TRUE(Speakers.count(100));
  EXPECT_FALSE(Speakers.count(200));
}

// Every kind of junk, sent from a stranger's socket (or, when it carries the right key and so
// moves the connection's address, from the client's own); the established client must not notice.
struct TJunkCase {
  const char* Name;
  // Gets the real client, so that a datagram can carry its valid key and id and be wrong in just
  // one respect.
  std::function<TBytes(const TProtocolClient&)> Make;
  // The reason under which the server must count the drop, which tells a datagram refused by the
  // intended check from one that fell to another.
  TReceiveResult Expected;
  bool FromClient = false;
};

void PrintTo(const TJunkCase& T, std::ostream* Out) { *Out << T.Name; }

class TransportJunk : public ::testing::TestWithParam<TJunkCase> {};

TEST_P(TransportJunk, IsDroppedAndTheServerCarriesOn) {
  const TJunkCase& T = GetParam();
  TVoiceHarness Server;
  auto Client = Server.Connect();
  TConnectionInfo Before;
  ASSERT_TRUE(Server.Buffer().GetConnectionInfo(Client->PlayerId(), Before));
  TProtocolClient Stranger({.ServerPort = Server.Port()});
  // Taken before the junk is sent, as the server counts on its own thread and could be done at
  // once.
  const uint64_t Drops = Server.Buffer().GetDropCount(T.Expected);
  if (T.FromClient) Client->SendRaw(T.Make(*Client));
  else Stranger.SendRaw(T.Make(*Client));
  // Polls for up to a second; the check below then demands exactly one drop more.
  for (int I = 0; I < 200 && Server.Buffer().GetDropCount(T.Expected) == Drops; ++I) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(Server.Buffer().GetDropCount(T.Expected), Drops + 1) << T.Name;
  EXPECT_FALSE(Server.WaitForPacket(Client->PlayerId(), 100)) << T.Name;

  // Unharmed: the connection still answers at its old address.
  TConnectionInfo After;
  ASSERT_TRUE(Server.Buffer().GetConnectionInfo(Client->PlayerId(), After));
  // A dropped datagram must not redirect the connection to the stranger's port, or the real client
  // would get no more answers.
  EXPECT_EQ(After.Port, Before.Port) << T.Name;
  // The client's first command, so its sequence number is 1, the same as in most of the forged
  // commands. Had one of those been accepted, this one would pass for a repeat and not be
  // delivered.
  Client->SendCommand(430, {1});
  EXPECT_TRUE(DeliveredFrom(Server, *Client)) << T.Name;
  EXPECT_TRUE(Client->WaitUntilAcked(Wait)) << T.Name;
  EXPECT_EQ(Server.State(Client->PlayerId()), csEstablished) << T.Name;
}

// A command the server would accept as it stands: right key, right id and, by default, the
// sequence number due next. The cases below spoil one thing in it.
std::unique_ptr<TPacket> CommandFrom(const TProtocolClient& C, uint32_t Seq = 1) {
  return StampedCommand(430, C.SessionKey(), C.PlayerId(), Seq, 0, 0, {1, 2, 3});
}

// Where a case is about a field and not the checksum, the checksum has to be right, or the
// datagram would be dropped as invalid before that field is looked at. So "unknown player" sets it
// again after changing the id. The last case sends sequence 17 while 1 is due, 16 ahead, and comes
// from the client's own socket because its key is right.
INSTANTIATE_TEST_SUITE_P(
    Cases, TransportJunk,
    ::testing::Values(
        TJunkCase{"empty", [](auto&) { return TBytes{}; }, rrInvalidPacket},
        TJunkCase{"one byte", [](auto&) { return TBytes{0xF0}; }, rrInvalidPacket},
        TJunkCase{"unknown kind", [](auto& C) { auto B = PacketBytes(*CommandFrom(C)); B[0] = 0xF5; return B; }, rrInvalidPacket},
        TJunkCase{"command of 23 bytes", [](auto& C) { return Truncated(*CommandFrom(C), 23); }, rrInvalidPacket},
        TJunkCase{"ack of 15 bytes", [](auto& C) { return Truncated(*NewAckPacket(0, C.SessionKey(), C.PlayerId(), 1), 15); }, rrInvalidPacket},
        TJunkCase{"command with bad CRC", [](auto& C) { return WithBadCrc(*CommandFrom(C)); }, rrInvalidPacket},
        TJunkCase{"ping with bad CRC", [](auto& C) { return WithBadCrc(*StampedControl(CMD_cs_Ping, C.SessionKey(), C.PlayerId(), 9, {})); }, rrInvalidPacket},
        TJunkCase{"command padded to 65000 bytes", [](auto& C) { return Padded(*CommandFrom(C), 65000); }, rrInvalidPacket},
        TJunkCase{"ping padded by one byte", [](auto& C) { return Padded(*StampedControl(CMD_cs_Ping, C.SessionKey(), C.PlayerId(), 9, {}), 21); }, rrInvalidPacket},
        TJunkCase{"command with wrong key", [](auto& C) { return WithSessionKey(*CommandFrom(C), C.SessionKey() + 1); }, rrWrongSession},
        TJunkCase{"voice with wrong key", [](auto& C) {
                    // The content is of no interest here; flipping the lowest bit of the key is
                    // enough to make it a wrong one.
                    TBytes D(20);
                    return PacketBytes(*NewVoiceC2SPacket(0, 3, C.SessionKey() ^ 1, C.PlayerId(), 0, D.data(), D.size()));
                  }, rrWrongSession},
        TJunkCase{"ack with wrong key", [](auto& C) { return PacketBytes(*NewAckPacket(0, 0, C.PlayerId(), 1)); }, rrWrongSession},
        TJunkCase{"unknown player", [](auto& C) { auto P = CommandFrom(C); P->SetU32(8, 999); SetPacketCRC(*P); return PacketBytes(*P); }, rrNoConnection},
        TJunkCase{"voice to a client", [](auto& C) {
                    TBytes D(20);
                    auto P = NewVoiceS2CPacket(0, 3, C.PlayerId(), 0, 1, 1, D.data(), D.size());
                    // With the right key in place, the direction is the one thing wrong with this
                    // datagram.
                    VoiceS2CHeader(*P).SetSessionKey(C.SessionKey());
                    return PacketBytes(*P);
                  }, rrS2COnServer},
        TJunkCase{"command 16 ahead", [](auto& C) { return PacketBytes(*CommandFrom(C, 17)); }, rrNotAcknowledged, true}),
    [](const auto& Info) {
      std::string N = Info.param.Name;
      for (char& Ch : N) if (!isalnum(static_cast<unsigned char>(Ch))) Ch = '_';
      return N;
    });

TEST_F(Transport, RandomJunkLeavesTheServerUnharmed) {
  auto Client = Server.Connect();
  TProtocolClient Stranger({.ServerPort = Server.Port()});
  // The fixed seed gives the same junk in each run, so a failure can be repeated.
  std::mt19937 Random(12345);
  const uint16_t Kinds[] = {pkCommand, pkAck, pkVoiceC2S, pkVoiceS2C, pkControl, 0x1234};
  for (int I = 0; I < 2000; ++I) {
    TBytes B(Random() % 700);
    for (auto& Byte : B) Byte = static_cast<uint8_t>(Random());
    // The id takes bytes 8 to 11, so a shorter datagram has no room for it and stays wholly
    // random.
    if (B.size() >= 12 && I % 2 == 0) {  // half of it aimed at the real connection
      // Kind and id are written low byte first: an id of 0x0102 puts 0x02 at offset 8 and 0x01 at
      // offset 9.
      B[0] = static_cast<uint8_t>(Kinds[I % 6]);
      B[1] = static_cast<uint8_t>(Kinds[I % 6] >> 8);
      for (int K = 0; K < 4; ++K) B[8 + K] = static_cast<uint8_t>(Client->PlayerId() >> (8 * K));
    }
    Stranger.SendRaw(B);
    if (I % 100 == 0) std::this_thread::sleep_for(1ms);  // the kernel's buffer is no test subject
  }
  Client->SendCommand(430, {7});
  auto E = DeliveredFrom(Server, *Client);  // the kernel may have dropped the first copy in the flood
  ASSERT_TRUE(E);
  EXPECT_EQ(PayloadOf(*E->Datagram, CommandHeaderSize), TBytes{7});
  // The way back is tried too, since the flood must not have moved the connection's address.
  Server.Send(CommandTo(*Client, 130, {8}));
  EXPECT_TRUE(Client->WaitForCommandCode(130, Wait));
}

TEST_F(Transport, FullReceiveQueueNeverLosesAnAcknowledgedCommand) {
  auto Client = Server.Connect();
  Server.Pause(true);
  // Whatever the listener had in hand is taken; from now on the queue only fills.
  std::this_thread::sleep_for(50ms);
  TBytes Voice(20);
  int Counter = 0;
  // Puts voice straight into the buffer, past the socket, where the kernel could drop it unseen.
  // It stops at the first datagram refused for lack of room, and 5000 is a limit in case that does
  // not happen. Voice is used because it is neither acknowledged nor resent, so a refused one
  // leaves nothing behind.
  auto FillUntilFull = [&] {
    const uint64_t Before = Server.Buffer().GetDropCount(rrReceiveQueueFull);
    for (int I = 0; I < 5000 && Server.Buffer().GetDropCount(rrReceiveQueueFull) == Before; ++I) {
      auto P = NewVoiceC2SPacket(0, 3, Client->SessionKey(), Client->PlayerId(), 0, Voice.data(), Voice.size());
      VoiceC2SHeader(*P).SetVoiceCounter(static_cast<uint16_t>(++Counter));
      // The client's own address, because a datagram with the right key moves the connection to
      // wherever it came from.
      SetPeer(*P, "127.0.0.1", Client->LocalPort(), "127.0.0.1");
      Server.Buffer().ReceivePacket(std::move(P));
    }
  };
  FillUntilFull();
  // The first voice wakes the listener, which takes one datagram before it stops: once it has
  // (before or after the queue filled), the queue is filled again.
  ASSERT_TRUE(Server.WaitForPacket(Client->PlayerId(), Wait));
  FillUntilFull();
  ASSERT_GT(Server.Buffer().GetDropCount(rrReceiveQueueFull), 0u);

  // This command finds the queue full. The server must stay silent about it, since an
  // acknowledgement would end the resends and the command would be lost.
  Client->SendCommand(430, {9});
  Client->Pump(400);
  EXPECT_GT(Client->Statistics().Resends, 0u);
  for (const auto& A : Client->AcksReceived()) EXPECT_NE(A.Sequence, 1u) << "acknowledged with no room to deliver it";

  Server.Pause(false);
  // Once the listener takes datagrams again there is room, and the next resend is accepted and
  // acknowledged.
  ASSERT_TRUE(Client->WaitUntilAcked(Wait));
  bool Delivered = false;
  // The queued voice comes out ahead of the command, so events are taken until the command turns
  // up.
  for (int I = 0; I < 5000 && !Delivered; ++I) {
    auto E = Server.WaitForPacket(Client->PlayerId(), Wait);
    ASSERT_TRUE(E);
    Delivered = IsCommandPacket(*E->Datagram);
    if (Delivered) {
      EXPECT_EQ(PayloadOf(*E->Datagram, CommandHeaderSize), TBytes{9});
    }
  }
  EXPECT_TRUE(Delivered);
  // Several copies were sent, yet the listener may see the command just once.
  EXPECT_FALSE(Server.WaitForEvent([](const TListenerEvent& E) { return E.Datagram && IsCommandPacket(*E.Datagram); }, 200));
}

TEST_F(Transport, LoginFloodDoesNotStarveAnEstablishedConnection) {
  auto Client = Server.Connect();
  Server.SetAcceptLogins(false);
  Server.Pause(true);
  std::this_thread::sleep_for(50ms);
  TProtocolClient Flooder({.ServerPort = Server.Port()});
  for (int I = 0; I < 2000 && Server.Buffer().GetDropCount(rrTooManyLogins) == 0; ++I) {
    // A time-out of 0 sends the request without waiting for a reply, which is what makes this a
    // flood.
    Flooder.Login(TLoginRequest{}, 0);
    if (I % 100 == 0) std::this_thread::sleep_for(1ms);
  }
  // The last requests may still be on their way when the loop ends, so the count gets up to
  // another second to rise.
  for (int I = 0; I < 200 && Server.Buffer().GetDropCount(rrTooManyLogins) == 0; ++I) std::this_thread::sleep_for(5ms);
  ASSERT_GT(Server.Buffer().GetDropCount(rrTooManyLogins), 0u);

  // The established client's command still finds room, is acknowledged and reaches the listener.
  Client->SendCommand(430, {3});
  // Checked while the listener is still paused: the acknowledgement depends on room in the queue,
  // not on the listener having taken the command.
  EXPECT_TRUE(Client->WaitUntilAcked(Wait));
  Server.Pause(false);
  // Login requests may come out ahead of the command, so the event is picked by player and kind
  // and not by its place.
  EXPECT_TRUE(Server.WaitForEvent([&](const TListenerEvent& E) {
    return E.PlayerId == Client->PlayerId() && E.Datagram && IsCommandPacket(*E.Datagram);
  }, Wait));
}

}  // namespace
