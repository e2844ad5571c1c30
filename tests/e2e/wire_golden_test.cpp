// The server's datagrams byte for byte, against layouts typed out here from the protocol's tables:
// nothing in this file reads a datagram through the server's or the protocol client's views,
// offsets or constants, so a wrong offset, width, CRC coverage or constant fails here even when
// both ends share it. One player is driven by raw datagrams built here; a second one, driven by
// the protocol client, only causes the notifications and the voice the first one receives.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "daemon_fixture.h"

namespace {

using TWire = std::vector<uint8_t>;
constexpr int Wait = 5000;

// Little-endian fields, appended in order.
class TBuild {
public:
  TBuild& U8(uint32_t V) {
    Bytes.push_back(static_cast<uint8_t>(V));
    return *this;
  }
  TBuild& U16(uint32_t V) { return U8(V).U8(V >> 8); }
  TBuild& U32(uint32_t V) { return U16(V).U16(V >> 16); }
  TBuild& Zeros(size_t N) {
    Bytes.insert(Bytes.end(), N, 0);
    return *this;
  }
  // Length byte and Width character bytes, zero after the text.
  TBuild& Text(const std::string& T, size_t Width = 29) {
    U8(static_cast<uint32_t>(T.size()));
    Bytes.insert(Bytes.end(), T.begin(), T.end());
    return Zeros(Width - T.size());
  }
  TBuild& Nul(const std::string& T) {
    Bytes.insert(Bytes.end(), T.begin(), T.end());
    return U8(0);
  }
  TWire Bytes;
};

uint32_t Crc(const TWire& Bytes) { return static_cast<uint32_t>(crc32(0, Bytes.data(), static_cast<uInt>(Bytes.size()))); }

// The CRC over the whole datagram with its four CRC bytes zero, stored little-endian at At.
TWire WithCrc(TWire Bytes, size_t At) {
  for (size_t I = 0; I < 4; ++I) Bytes[At + I] = 0;
  const uint32_t Value = Crc(Bytes);
  for (size_t I = 0; I < 4; ++I) Bytes[At + I] = static_cast<uint8_t>(Value >> (8 * I));
  return Bytes;
}
TWire CommandWithCrc(const TWire& Bytes) { return WithCrc(Bytes, 20); }
TWire ControlWithCrc(const TWire& Bytes) { return WithCrc(Bytes, 16); }

uint32_t U32At(const TWire& B, size_t At) {
  return static_cast<uint32_t>(B[At]) | static_cast<uint32_t>(B[At + 1]) << 8 | static_cast<uint32_t>(B[At + 2]) << 16 |
         static_cast<uint32_t>(B[At + 3]) << 24;
}
uint16_t U16At(const TWire& B, size_t At) { return static_cast<uint16_t>(B[At] | B[At + 1] << 8); }

TBuild CommandHeader(uint16_t Code, uint32_t Key, uint32_t Player, uint32_t Sequence) {
  TBuild B;
  B.U16(0xBEF0).U16(Code).U32(Key).U32(Player).U32(Sequence).U16(0).U8(0).U8(0).U32(0);
  return B;
}

TBuild ControlHeader(uint16_t Code, uint32_t Key, uint32_t Player, uint32_t Counter) {
  TBuild B;
  B.U16(0xBEF4).U16(Code).U32(Key).U32(Player).U32(Counter).U32(0);
  return B;
}

// A UDP socket on the loopback address talking to the daemon's port.
class TRawPeer {
public:
  explicit TRawPeer(uint16_t ServerPort) : FServerPort(ServerPort) {
    FFd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in Local{};
    Local.sin_family = AF_INET;
    Local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(FFd, reinterpret_cast<sockaddr*>(&Local), sizeof Local);
  }
  ~TRawPeer() { ::close(FFd); }
  TRawPeer(const TRawPeer&) = delete;
  TRawPeer& operator=(const TRawPeer&) = delete;

  void Send(const TWire& Bytes) const {
    sockaddr_in To{};
    To.sin_family = AF_INET;
    To.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    To.sin_port = htons(FServerPort);
    ::sendto(FFd, Bytes.data(), Bytes.size(), 0, reinterpret_cast<sockaddr*>(&To), sizeof To);
  }

  // The next datagram whose first four bytes are Kind and Code (commands are acknowledged on the
  // way, each once); others are kept for later calls.
  std::optional<TWire> Next(uint16_t Kind, uint16_t Code, int TimeoutMs = Wait) {
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
    for (;;) {
      for (auto It = FKept.begin(); It != FKept.end(); ++It)
        if (U16At(*It, 0) == Kind && U16At(*It, 2) == Code) {
          TWire Found = *It;
          FKept.erase(It);
          return Found;
        }
      const auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - std::chrono::steady_clock::now());
      if (Left.count() <= 0) return std::nullopt;
      pollfd Poll{FFd, POLLIN, 0};
      if (::poll(&Poll, 1, static_cast<int>(Left.count())) <= 0) return std::nullopt;
      TWire Data(70000);
      const ssize_t Got = ::recv(FFd, Data.data(), Data.size(), 0);
      if (Got < 4) continue;
      Data.resize(static_cast<size_t>(Got));
      if (U16At(Data, 0) == 0xBEF0 && Data.size() >= 24) {
        const uint32_t Sequence = U32At(Data, 12);
        // The acknowledgement, typed: kind, resend count, key, player, sequence.
        Send(TBuild().U16(0xBEF1).U16(U16At(Data, 16)).U32(U32At(Data, 4)).U32(U32At(Data, 8)).U32(Sequence).Bytes);
        if (!FAcked.insert(Sequence).second) continue;  // a resend of one already taken
      }
      FKept.push_back(std::move(Data));
    }
  }

  std::string KeptKinds() const {
    std::string Text;
    for (const TWire& W : FKept) Text += std::to_string(U16At(W, 0)) + "/" + std::to_string(static_cast<int16_t>(U16At(W, 2))) + " ";
    return Text;
  }

private:
  int FFd = -1;
  uint16_t FServerPort;
  std::vector<TWire> FKept;
  std::set<uint32_t> FAcked;
};

// The six permission sets as the test stores them: bytes that all differ, the three access bits
// (web, query, voice) set in each, and the placeholder permissions clear, since they have no
// column to be stored in (ordinals 3-7, 28-32, 48, 66-72 and 80).
std::vector<uint8_t> PrivilegePattern() {
  const uint8_t InUse[11] = {0x07, 0xFF, 0xFF, 0x0F, 0xFE, 0xFF, 0xFE, 0xFF, 0x03, 0xFE, 0x00};
  std::vector<uint8_t> Bytes(66);
  for (size_t I = 0; I < Bytes.size(); ++I)
    Bytes[I] = static_cast<uint8_t>((0x07 | (I << 3) | (I >> 5)) & InUse[I % 11]);
  return Bytes;
}

TServerSetup GoldenSetup() {
  TServerSetup Setup;
  Setup.Name = "golden server";
  Setup.Welcome = "golden welcome";
  Setup.MaxUsers = 20;
  Setup.ExtraIni = "[ISP]\nGFX URL=http://gfx.example/g\n";
  Setup.AdjustPrivileges = [](TServerPrivileges& P) {
    const std::vector<uint8_t> Pattern = PrivilegePattern();
    for (size_t G = 0; G < 6; ++G)
      for (size_t B = 0; B < 11; ++B) P[G].Bytes[B] = Pattern[G * 11 + B];
  };
  return Setup;
}

TWire LoginRequest(const std::string& Nick, size_t Size = 180) {
  TBuild B = ControlHeader(3, 0, 0, 1);
  B.Text("Linux").Text("golden os").U16(2).U16(0).U16(32).U16(60).U8(0).U8(1).Text("").Text("").Text(Nick);
  B.Bytes.resize(Size);
  return ControlWithCrc(B.Bytes);
}

::testing::AssertionResult SameBytes(const TWire& Actual, const TWire& Expected) {
  if (Actual == Expected) return ::testing::AssertionSuccess();
  auto Failure = ::testing::AssertionFailure();
  Failure << "size " << Actual.size() << " (expected " << Expected.size() << ")";
  for (size_t I = 0; I < std::max(Actual.size(), Expected.size()); ++I) {
    const int A = I < Actual.size() ? Actual[I] : -1;
    const int E = I < Expected.size() ? Expected[I] : -1;
    if (A != E) Failure << "\n  offset " << I << ": " << A << " (expected " << E << ")";
  }
  return Failure;
}

TEST(E2EWireGolden, TheCrcIsZlibsCrc32) {
  const std::string Check = "123456789";
  EXPECT_EQ(Crc(TWire(Check.begin(), Check.end())), 0xCBF43926u);
  EXPECT_EQ(Crc(TWire()), 0u);
  // A ping as a client sends it, CRC included, typed in full.
  const TWire Ping = {0xF4, 0xBE, 0x01, 0x00, 0x78, 0x56, 0x34, 0x12, 0x02, 0x00,
                      0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0, 0, 0, 0};
  const uint32_t Value = Crc(Ping);
  const TWire Stamped = ControlWithCrc(Ping);
  EXPECT_EQ(U32At(Stamped, 16), Value);
  EXPECT_EQ(TWire(Stamped.begin(), Stamped.begin() + 16), TWire(Ping.begin(), Ping.begin() + 16));
}

// A request that is not 180 bytes is refused before the server's block is filled in: everything
// but the header, the result, the two ids and the text is zero.
TEST(E2EWireGolden, AnEarlyRefusalIsZeroOutsideItsFields) {
  TDaemon Daemon(GoldenSetup());
  TRawPeer Peer(Daemon.Port());
  Peer.Send(LoginRequest("early", 179));
  const auto Reply = Peer.Next(0xBEF4, 4);
  ASSERT_TRUE(Reply);
  ASSERT_EQ(Reply->size(), 436u);
  const uint32_t Player = U32At(*Reply, 8);
  const uint32_t Key = U32At(*Reply, 172);
  // The connection's control counter starts at 1: its first datagram carries 2.
  TBuild B = ControlHeader(4, 0, Player, 2);
  B.Zeros(68).U32(static_cast<uint32_t>(-5)).Zeros(80).U32(Key).U32(Player);
  B.Bytes.insert(B.Bytes.end(), Reply->begin() + 180, Reply->end());  // the refusal text, checked below
  EXPECT_TRUE(SameBytes(*Reply, ControlWithCrc(B.Bytes)));
  EXPECT_NE(Key, 0u);
  const size_t Length = (*Reply)[180];
  for (size_t I = 181 + Length; I < 436; ++I) EXPECT_EQ((*Reply)[I], 0) << I;
}

TEST(E2EWireGolden, EveryReplyOfALoginAndOfThePlayersAround) {
  TDaemon Daemon(GoldenSetup());
  TRawPeer Peer(Daemon.Port());
  Peer.Send(LoginRequest("golden"));

  // Login reply: header, server name, platform, version, result, codecs, reserved, type,
  // privileges, maximum users, session key, player id, welcome text.
  const auto Reply = Peer.Next(0xBEF4, 4);
  ASSERT_TRUE(Reply);
  ASSERT_EQ(Reply->size(), 436u);
  const uint32_t Player = U32At(*Reply, 8);
  const uint32_t Key = U32At(*Reply, 172);
  const std::string Platform(Reply->begin() + 51, Reply->begin() + 51 + std::min<size_t>((*Reply)[50], 29));
  {
    TBuild B = ControlHeader(4, 0, Player, 2);
    B.Text("golden server").Text(Platform).U16(2).U16(0).U16(24).U16(1).U32(1).U32(0x1FFF).U32(0).U16(1 | 4);
    for (const uint8_t Byte : PrivilegePattern()) B.U8(Byte);
    B.U32(20).U32(Key).U32(Player).Text("golden welcome", 255);
    EXPECT_TRUE(SameBytes(*Reply, ControlWithCrc(B.Bytes)));
  }

  // Enter the server (command 5, 120 bytes): the acknowledgement comes back.
  Peer.Send(CommandWithCrc(CommandHeader(5, Key, Player, 1).U8(0).U8(0).Text("").Text("").Text("").U32(0).Bytes));
  const auto Ack = Peer.Next(0xBEF1, 0);
  ASSERT_TRUE(Ack);
  EXPECT_TRUE(SameBytes(*Ack, TBuild().U16(0xBEF1).U16(0).U32(Key).U32(Player).U32(1).Bytes));

  // Channel list: the default channel alone, as the test's database holds it (flag 16, codec 0,
  // the server's maximum of users).
  const auto Channels = Peer.Next(0xBEF0, 6);
  ASSERT_TRUE(Channels);
  {
    TBuild B = CommandHeader(6, Key, Player, 1);
    B.U32(1).U32(1).U16(16).U16(0).U32(0xFFFFFFFF).U16(0).U16(20).Nul("Default").Nul("Default").Nul("Default Channel");
    EXPECT_TRUE(SameBytes(*Channels, CommandWithCrc(B.Bytes)));
  }
  // Player list: 468 bytes, the player itself in the first of ten places.
  const auto Players = Peer.Next(0xBEF0, 7);
  ASSERT_TRUE(Players);
  ASSERT_EQ(Players->size(), 468u);
  {
    TBuild B = CommandHeader(7, Key, Player, 2);
    B.U32(1).U32(Player).U32(1).U16(0).U16(0).U16(0).Text("golden");
    B.Bytes.insert(B.Bytes.end(), Players->begin() + 72, Players->end());  // places without meaning
    EXPECT_TRUE(SameBytes(*Players, CommandWithCrc(B.Bytes)));
  }
  // End of login: the GFX URL as a text of 255 (280 bytes), then the ISP link ("na" unless set)
  // as a NUL text.
  const auto End = Peer.Next(0xBEF0, 8);
  ASSERT_TRUE(End);
  EXPECT_TRUE(SameBytes(
      *End, CommandWithCrc(CommandHeader(8, Key, Player, 3).Text("http://gfx.example/g", 255).Nul("na").Bytes)));

  // Ping and its reply: the reply repeats the ping's counter after its header.
  Peer.Send(ControlWithCrc(ControlHeader(1, Key, Player, 3).Bytes));
  const auto Pong = Peer.Next(0xBEF4, 2);
  ASSERT_TRUE(Pong);
  EXPECT_TRUE(SameBytes(*Pong, ControlWithCrc(ControlHeader(2, Key, Player, 3).U32(3).Bytes)));

  // Channel commander asked for without the right (the pattern leaves anonymous players without
  // it): the 30-byte error reply -1009 with the failed code and sequence.
  Peer.Send(CommandWithCrc(CommandHeader(304, Key, Player, 2).U16(1).Bytes));
  const auto Error = Peer.Next(0xBEF0, static_cast<uint16_t>(-1009));
  ASSERT_TRUE(Error) << Peer.KeptKinds();
  EXPECT_TRUE(SameBytes(*Error, CommandWithCrc(CommandHeader(static_cast<uint16_t>(-1009), Key, Player, 4)
                                                   .U16(304)
                                                   .U32(2)
                                                   .Bytes)));

  // Another player enters: 100 with its player entry.
  TClientSession Other(Daemon.ClientOptions());
  ASSERT_TRUE(Other.Join(AnonymousLogin("other")));
  const uint32_t OtherId = Other.PlayerId();
  const auto Entered = Peer.Next(0xBEF0, 100);
  ASSERT_TRUE(Entered);
  const uint32_t EnteredSequence = U32At(*Entered, 12);
  EXPECT_GT(EnteredSequence, 3u);
  EXPECT_TRUE(SameBytes(*Entered, CommandWithCrc(CommandHeader(100, Key, Player, EnteredSequence)
                                                     .U32(OtherId)
                                                     .U32(1)
                                                     .U16(0)
                                                     .U16(0)
                                                     .U16(0)
                                                     .Text("other")
                                                     .Bytes)));

  // Its voice in the shared channel: the 22-byte header with speaker id and counter, then the data.
  const TWire Voice = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  Other.Client().SendVoice(0, 5, 0x1234, Voice);
  const auto Heard = Peer.Next(0xBEF3, 0x0500);  // route 0, codec 5
  ASSERT_TRUE(Heard);
  {
    TBuild B;
    B.U16(0xBEF3).U8(0).U8(5).U32(Key).U32(Player).U16(U16At(*Heard, 12)).U16(0x1234).U32(OtherId).U16(1);
    B.Bytes.insert(B.Bytes.end(), Voice.begin(), Voice.end());
    EXPECT_TRUE(SameBytes(*Heard, B.Bytes));
  }

  // It quits: 101 with its id, reason 1, nobody as the cause and an empty text.
  Other.Client().SendCommand(300, {});
  const auto Left = Peer.Next(0xBEF0, 101);
  ASSERT_TRUE(Left);
  EXPECT_TRUE(SameBytes(*Left, CommandWithCrc(CommandHeader(101, Key, Player, U32At(*Left, 12))
                                                  .U32(OtherId)
                                                  .U16(1)
                                                  .U32(0)
                                                  .Text("")
                                                  .Bytes)));
}

}  // namespace
