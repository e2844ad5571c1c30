// Malformed traffic from logged-in clients and strangers: the daemon answers what it can, drops
// the rest, and carries on serving.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <random>

#include "daemon_fixture.h"
#include "playercommands_u.h"

namespace {

constexpr int Wait = 5000;

TEST(E2EBadInput, ShortAndJunkDatagramsLeaveTheServerServing) {
  TDaemon Daemon;
  TClientSession Sender(Daemon.ClientOptions());
  ASSERT_TRUE(Sender.Join(AnonymousLogin("sender")));

  // Commands shorter than their fields, one of each code handled.
  for (const int16_t Code : {5, 304, 320}) Sender.Client().SendCommand(Code, {});
  Sender.Client().SendCommand(304, {1});
  Sender.Client().SendCommand(320, {1, 0, 0});
  ASSERT_TRUE(Sender.Client().WaitUntilAcked(Wait));
  // Whispers whose counts promise more targets than the datagram holds.
  Sender.Client().SendVoice(1, 5, 0, TBytes{255, 1, 2});
  Sender.Client().SendVoice(1, 5, 0, TBytes{});
  // Random bytes, with and without a known kind word in front.
  std::mt19937 Random(7);
  for (int I = 0; I < 200; ++I) {
    TBytes Junk(Random() % 600);
    for (auto& B : Junk) B = static_cast<uint8_t>(Random());
    if (Junk.size() >= 2 && I % 2 == 0) {
      Junk[0] = static_cast<uint8_t>(0xF0 + Random() % 5);
      Junk[1] = 0xBE;
    }
    Sender.Client().SendRaw(Junk);
  }
  // A login request of the right size with every length byte at its maximum.
  auto Request = NewControlPacket(CMD_cs_LoginStep1, 0, 0, 160);
  for (const size_t At : {20, 50, 90, 120, 150}) Request->SetU8(At, 255);
  Request->SetU16(84, 40);
  SetPacketCRC(*Request);
  // The burst may have filled the daemon's socket buffer: a login request (never resent by the
  // reliable layer) gets the time to drain it and a few tries.
  Sender.Client().Pump(300);
  TProtocolClient Stranger(Daemon.ClientOptions());
  std::optional<TBytes> Reply;
  for (int Try = 0; Try < 3 && !Reply; ++Try) {
    Stranger.SendRaw(*Request);
    Reply = Stranger.WaitForControl(CMD_sc_LoginStep2, Wait / 2);
  }
  ASSERT_TRUE(Reply);
  EXPECT_EQ(PacketFromBytes(*Reply)->I32(88), -1);

  TClientSession Hearer(Daemon.ClientOptions());
  ASSERT_TRUE(Hearer.Join(AnonymousLogin("hearer")));
  const uint32_t Sequence = Sender.SendVoice(0);
  const auto Voice = Hearer.WaitForVoice(Wait);
  ASSERT_TRUE(Voice);
  EXPECT_EQ(Voice->Probe.Sequence, Sequence);
}

// A request one byte short of its fixed part ends its handler with the one log line of a short
// datagram, whichever command it is.
TEST(E2EBadInput, EveryShortCommandLeavesItsLogLine) {
  const struct {
    int16_t Code;
    const char* Handler;
    size_t FixedSize;  // header included
  } Cases[] = {
      {304, "CMD_cs_PlayerFlagsChanged", 26},
      {305, "CMD_cs_PlayerRequestVoice", 54},
      {320, "CMD_cs_PlayerMutePlayer", 29},
      {324, "CMD_cs_PlayerBanIp", 27},
      {325, "CMD_cs_PlayerBanIpPlayer", 60},
      {326, "CMD_cs_PlayerUnbanIp", 25},
      {340, "CMD_cs_PlayerSetUploadBandwidth", 28},
      {400, "CMD_cs_InfoRequestPlayerConnectionInfoOnId", 28},
      {430, "CMD_cs_InfoSendText", 33},
  };
  TDaemon Daemon;
  TClientSession Sender(Daemon.ClientOptions());
  ASSERT_TRUE(Sender.Join(AnonymousLogin("sender")));
  for (const auto& Case : Cases) Sender.Client().SendCommand(Case.Code, TBytes(Case.FixedSize - 24 - 1, 0));
  // Commands are handled in order: once this one is answered, every short one before it was.
  constexpr int16_t CodeMuteReply = 321;
  Sender.Client().SendCommand(320, MutePayload(9999, true));
  ASSERT_TRUE(Sender.Client().WaitForCommandCode(CodeMuteReply, Wait));
  const std::string Log = Daemon.LogText();
  for (const auto& Case : Cases) {
    const std::string Line = std::string(Case.Handler) + " Exception: EPacket.Packet too short";
    size_t Count = 0;
    for (size_t At = Log.find(Line); At != std::string::npos; At = Log.find(Line, At + 1)) ++Count;
    EXPECT_EQ(Count, 1u) << Case.Code;
  }
}

}  // namespace
