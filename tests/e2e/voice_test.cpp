// Voice through the real daemon on the three routes, in moderated channels, past mute lists and
// the players' own refusal flags.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "daemon_fixture.h"

namespace {

constexpr int Wait = 5000;
constexpr int Quiet = 400;
constexpr int16_t CodeFlagsChanged = 104;
constexpr int16_t CodeMuteReply = 321;

using TSession = std::unique_ptr<TClientSession>;

TSession Joined(const TDaemon& Daemon, const TLoginRequest& Request, const std::string& Channel = "",
                const std::string& Sub = "") {
  auto Session = std::make_unique<TClientSession>(Daemon.ClientOptions());
  if (Session->Login(Request, Wait).LoginResult != 1) return nullptr;
  if (!Session->EnterServer(Channel, Sub, "", 0, Wait)) return nullptr;
  return Session;
}

int32_t IdOf(const TClientSession& S) { return static_cast<int32_t>(S.PlayerId()); }

void ExpectVoiceFrom(TClientSession& Receiver, const TClientSession& Speaker, uint32_t Sequence, uint8_t Route) {
  const auto Voice = Receiver.WaitForVoice(Wait);
  ASSERT_TRUE(Voice) << "no voice";
  EXPECT_EQ(Voice->Voice.SpeakerId, Speaker.PlayerId());
  EXPECT_EQ(Voice->Voice.TargetKind, Route);
  EXPECT_EQ(Voice->Probe.Sequence, Sequence);
  EXPECT_GE(Voice->ReceivedMicroseconds, Voice->Probe.SentMicroseconds);
}

void SetPlayerFlags(TClientSession& S, uint16_t Flags) {
  TBytes Payload(2);
  std::memcpy(Payload.data(), &Flags, 2);
  S.Client().SendCommand(304, Payload);
  ASSERT_TRUE(S.Client().WaitForCommandCode(CodeFlagsChanged, Wait));
}

void Mute(TClientSession& S, int32_t PlayerId) {
  TBytes Payload(5, 0);
  std::memcpy(Payload.data(), &PlayerId, 4);
  Payload[4] = 1;
  S.Client().SendCommand(320, Payload);
  ASSERT_TRUE(S.Client().WaitForCommandCode(CodeMuteReply, Wait));
}

TServerSetup TreeSetup(bool Clan) {
  TServerSetup Setup;
  Setup.Clan = Clan;
  Setup.Channels = {{"Lobby", "", "", 8, 32},   {"Corner", "Lobby", "", 0, 32}, {"Nook", "Lobby", "", 0, 32},
                    {"Stage", "", "", 2, 32},   {"Other", "", "", 0, 32}};
  Setup.Accounts = {{"voiced", "v-pass", false}, {"admin", "a-pass", true}};
  Setup.ChannelPrivileges = {{"voiced", "Stage", 16}};  // auto-voice: voice on entering
  return Setup;
}

TEST(E2EVoice, ChannelRouteReachesTheOtherMembersOnly) {
  TDaemon Daemon(TreeSetup(true));
  auto Alone = Joined(Daemon, AnonymousLogin("alone"), "Other");
  ASSERT_TRUE(Alone);
  Alone->SendVoice(0);
  auto A = Joined(Daemon, AnonymousLogin("a"));
  auto B = Joined(Daemon, AnonymousLogin("b"));
  auto C = Joined(Daemon, AnonymousLogin("c"));
  auto Elsewhere = Joined(Daemon, AnonymousLogin("elsewhere"), "Lobby");
  ASSERT_TRUE(A && B && C && Elsewhere);

  for (int I = 0; I < 3; ++I) {
    const uint32_t Sequence = A->SendVoice(0, 200);
    ExpectVoiceFrom(*B, *A, Sequence, 0);
    ExpectVoiceFrom(*C, *A, Sequence, 0);
  }
  EXPECT_TRUE(A->NoVoiceFor(Quiet));
  EXPECT_TRUE(Elsewhere->NoVoiceFor(0));
  EXPECT_TRUE(Alone->NoVoiceFor(0));
  // A target byte beyond the three routes sends nothing.
  A->SendVoice(3);
  EXPECT_TRUE(B->NoVoiceFor(Quiet));
}

// A channel larger than the chunks in which a fan-out is handed to the sender: every listener
// still gets every datagram, once and in order.
TEST(E2EVoice, EveryListenerOfALargeChannelHearsEachDatagramOnceInOrder) {
  constexpr int Listeners = 150;
  TServerSetup Setup;
  Setup.MaxUsers = Listeners + 2;
  TDaemon Daemon(Setup);
  auto Speaker = Joined(Daemon, AnonymousLogin("speaker"));
  ASSERT_TRUE(Speaker);
  std::vector<TSession> Hearers;
  for (int I = 0; I < Listeners; ++I) {
    Hearers.push_back(Joined(Daemon, AnonymousLogin("hearer" + std::to_string(I))));
    ASSERT_TRUE(Hearers.back()) << I;
    // Those already in acknowledge the notice of each newcomer, as live clients do.
    for (const TSession& H : Hearers) H->Client().Pump(0);
    Speaker->Client().Pump(0);
  }
  std::vector<uint32_t> Sent;
  for (int I = 0; I < 3; ++I) Sent.push_back(Speaker->SendVoice(0));
  for (int I = 0; I < Listeners; ++I) {
    std::vector<uint32_t> Heard;
    while (Heard.size() < Sent.size()) {
      const auto Voice = Hearers[I]->WaitForVoice(Wait);
      if (!Voice) break;
      if (Voice->Voice.SpeakerId == Speaker->PlayerId()) Heard.push_back(Voice->Probe.Sequence);
    }
    ASSERT_EQ(Heard, Sent) << "hearer " << I;
  }
  for (const TSession& H : Hearers) EXPECT_TRUE(H->NoVoiceFor(0));
  EXPECT_TRUE(Speaker->NoVoiceFor(0));
}

// The parent channel gives the rights test and the route byte; the speaker's own channel hears it.
TEST(E2EVoice, ParentRouteReachesTheOwnChannelUnderTheParentsRights) {
  TDaemon Daemon(TreeSetup(true));
  auto Speaker = Joined(Daemon, AnonymousLogin("speaker"), "Lobby", "Corner");
  auto Sibling = Joined(Daemon, AnonymousLogin("sibling"), "Lobby", "Corner");
  auto Parent = Joined(Daemon, AnonymousLogin("parent"), "Lobby");
  auto Cousin = Joined(Daemon, AnonymousLogin("cousin"), "Lobby", "Nook");
  auto Top = Joined(Daemon, AnonymousLogin("top"), "Other");
  ASSERT_TRUE(Speaker && Sibling && Parent && Cousin && Top);

  const uint32_t Sequence = Speaker->SendVoice(2);
  ExpectVoiceFrom(*Sibling, *Speaker, Sequence, 2);
  EXPECT_TRUE(Parent->NoVoiceFor(Quiet));
  EXPECT_TRUE(Cousin->NoVoiceFor(0));
  EXPECT_TRUE(Top->NoVoiceFor(0));
  EXPECT_TRUE(Speaker->NoVoiceFor(0));

  // From a top-level channel there is no parent: nothing is relayed.
  auto Neighbour = Joined(Daemon, AnonymousLogin("neighbour"), "Other");
  ASSERT_TRUE(Neighbour);
  Top->SendVoice(2);
  EXPECT_TRUE(Neighbour->NoVoiceFor(Quiet));
  EXPECT_NE(Daemon.LogText().find("unable to get parentchannel"), std::string::npos);
}

TEST(E2EVoice, WhisperToPlayersAndChannels) {
  TDaemon Daemon(TreeSetup(false));
  auto Speaker = Joined(Daemon, AnonymousLogin("speaker"), "Lobby", "Corner");
  auto InNook = Joined(Daemon, AnonymousLogin("innook"), "Lobby", "Nook");
  auto InLobby = Joined(Daemon, AnonymousLogin("inlobby"), "Lobby");
  auto InOther = Joined(Daemon, AnonymousLogin("inother"), "Other");
  ASSERT_TRUE(Speaker && InNook && InLobby && InOther);

  // A sibling subchannel and the parent may be whispered to on a public server; another tree not.
  const uint32_t ToChannels = Speaker->SendWhisper({{0, InNook->Self()->ChannelId}, {0, InLobby->Self()->ChannelId},
                                                    {0, InOther->Self()->ChannelId}});
  ExpectVoiceFrom(*InNook, *Speaker, ToChannels, 0);
  ExpectVoiceFrom(*InLobby, *Speaker, ToChannels, 0);
  EXPECT_TRUE(InOther->NoVoiceFor(Quiet));

  // Players take no rights test, wherever they are; a player named twice hears it once, the
  // speaker itself never.
  const uint32_t ToPlayers = Speaker->SendWhisper({{1, IdOf(*InOther)}, {1, IdOf(*InOther)}, {1, IdOf(*Speaker)}});
  ExpectVoiceFrom(*InOther, *Speaker, ToPlayers, 1);
  EXPECT_TRUE(InOther->NoVoiceFor(Quiet));
  EXPECT_TRUE(Speaker->NoVoiceFor(Quiet));

  // A channel named 255 times, and its member named as a player too: one copy, by the route of
  // the first mention.
  std::vector<TWhisperTarget> Repeated(254, TWhisperTarget{0, InNook->Self()->ChannelId});
  Repeated.push_back({1, IdOf(*InNook)});
  const uint32_t ToRepeated = Speaker->SendWhisper(Repeated);
  ExpectVoiceFrom(*InNook, *Speaker, ToRepeated, 0);
  EXPECT_TRUE(InNook->NoVoiceFor(Quiet));

  // A whisper cut short before its targets relays nothing.
  TBytes Short = {5, 1};
  Speaker->Client().SendVoice(1, 5, 0, Short);
  EXPECT_TRUE(InOther->NoVoiceFor(Quiet));
}

TEST(E2EVoice, WhisperFromATopLevelChannel) {
  // On a public server a top-level channel reaches the other top-level channels but none of the
  // subchannels, its own included; a clan server refuses none of them.
  for (const bool Clan : {false, true}) {
    SCOPED_TRACE(Clan ? "clan server" : "public server");
    TDaemon Daemon(TreeSetup(Clan));
    auto Speaker = Joined(Daemon, AnonymousLogin("speaker"), "Lobby");
    auto InCorner = Joined(Daemon, AnonymousLogin("incorner"), "Lobby", "Corner");
    auto InOther = Joined(Daemon, AnonymousLogin("inother"), "Other");
    ASSERT_TRUE(Speaker && InCorner && InOther);
    const uint32_t Sequence =
        Speaker->SendWhisper({{0, InCorner->Self()->ChannelId}, {0, InOther->Self()->ChannelId}});
    ExpectVoiceFrom(*InOther, *Speaker, Sequence, 0);
    if (Clan)
      ExpectVoiceFrom(*InCorner, *Speaker, Sequence, 0);
    else
      EXPECT_TRUE(InCorner->NoVoiceFor(Quiet));
  }
}

TEST(E2EVoice, ModeratedChannelNeedsVoice) {
  TDaemon Daemon(TreeSetup(true));
  auto Plain = Joined(Daemon, AnonymousLogin("plain"), "Stage");
  auto Voiced = Joined(Daemon, AccountLogin("voiced", "voiced", "v-pass"), "Stage");
  auto Admin = Joined(Daemon, AccountLogin("admin", "admin", "a-pass"), "Stage");
  auto Listener = Joined(Daemon, AnonymousLogin("listener"), "Stage");
  ASSERT_TRUE(Plain && Voiced && Admin && Listener);
  ASSERT_NE(Voiced->Self(), nullptr);
  EXPECT_EQ(Voiced->Self()->ChannelFlags & 4, 4);

  Plain->SendVoice(0);
  EXPECT_TRUE(Listener->NoVoiceFor(Quiet));
  const uint32_t FromVoiced = Voiced->SendVoice(0);
  ExpectVoiceFrom(*Listener, *Voiced, FromVoiced, 0);
  ExpectVoiceFrom(*Plain, *Voiced, FromVoiced, 0);
  const uint32_t FromAdmin = Admin->SendVoice(0);
  ExpectVoiceFrom(*Listener, *Admin, FromAdmin, 0);
}

TEST(E2EVoice, MuteListsAndRefusalFlags) {
  TDaemon Daemon(TreeSetup(true));
  auto Speaker = Joined(Daemon, AnonymousLogin("speaker"));
  auto Muter = Joined(Daemon, AnonymousLogin("muter"));
  auto NoWhispers = Joined(Daemon, AnonymousLogin("nowhispers"));
  auto Deaf = Joined(Daemon, AnonymousLogin("deaf"));
  ASSERT_TRUE(Speaker && Muter && NoWhispers && Deaf);
  Mute(*Muter, IdOf(*Speaker));
  SetPlayerFlags(*NoWhispers, 4);
  SetPlayerFlags(*Deaf, 32);

  const uint32_t Channel = Speaker->SendVoice(0);
  ExpectVoiceFrom(*NoWhispers, *Speaker, Channel, 0);
  EXPECT_TRUE(Muter->NoVoiceFor(Quiet));
  EXPECT_TRUE(Deaf->NoVoiceFor(0));

  Speaker->SendWhisper({{1, IdOf(*Muter)}, {1, IdOf(*NoWhispers)}, {1, IdOf(*Deaf)}});
  Speaker->SendVoice(2);
  EXPECT_TRUE(Muter->NoVoiceFor(Quiet));
  EXPECT_TRUE(NoWhispers->NoVoiceFor(0));
  EXPECT_TRUE(Deaf->NoVoiceFor(0));
}

TEST(E2EVoice, NothingFromAQuittingSpeaker) {
  TDaemon Daemon(TreeSetup(true));
  auto Speaker = Joined(Daemon, AnonymousLogin("speaker"));
  auto Hearer = Joined(Daemon, AnonymousLogin("hearer"));
  ASSERT_TRUE(Speaker && Hearer);
  Speaker->Client().Options().AutoAck = false;  // keeps its connection open after the quit notice
  Speaker->Quit();
  ASSERT_TRUE(Hearer->WaitForLeftScope(Wait));
  Speaker->SendVoice(0);
  Speaker->SendWhisper({{1, IdOf(*Hearer)}});
  EXPECT_TRUE(Hearer->NoVoiceFor(Quiet));
}

TEST(E2EPlayerFlags, RefusedFlagIsAnsweredWithTheErrorReply) {
  TServerSetup Setup;
  Setup.AdjustPrivileges = [](TServerPrivileges& P) {
    for (int G = ugCA; G <= ugAnonymous; ++G) P[static_cast<size_t>(G)].Exclude(upAllowChannelCommanderStatus);
  };
  TDaemon Daemon(Setup);
  auto Player = Joined(Daemon, AnonymousLogin("player"));
  ASSERT_TRUE(Player);
  const uint32_t Sequence = Player->Client().SendCommand(304, TBytes{1, 0});  // channel commander
  const auto Error = Player->WaitForError(Wait);
  ASSERT_TRUE(Error);
  EXPECT_EQ(Error->ErrorCode, -1009);
  EXPECT_EQ(Error->FailedCode, 304);
  EXPECT_EQ(Error->FailedSequence, Sequence);
  // Flags the player may set are taken and announced.
  SetPlayerFlags(*Player, 4);
}

}  // namespace

// Voice on the parent-channel route from a top-level channel has no parent to go to: the warning
// it causes is written once a minute for that client, not once per datagram.
TEST(E2EVoice, APerDatagramWarningIsWrittenOncePerClientAMinute) {
  TDaemon Daemon(TreeSetup(true));
  auto Speaker = Joined(Daemon, AnonymousLogin("speaker"), "Other");
  auto Hearer = Joined(Daemon, AnonymousLogin("hearer"), "Other");
  ASSERT_TRUE(Speaker && Hearer);
  for (int I = 0; I < 200; ++I) {
    Speaker->SendVoice(2);
    if (I % 16 == 0) Speaker->Client().Pump(1);
  }
  // Voice is handled in order: once this one is heard, the 200 before it were handled.
  const uint32_t Last = Speaker->SendVoice(0);
  ExpectVoiceFrom(*Hearer, *Speaker, Last, 0);
  const std::string Log = Daemon.LogText();
  size_t Lines = 0;
  for (size_t At = Log.find("unable to get parentchannel"); At != std::string::npos;
       At = Log.find("unable to get parentchannel", At + 1))
    ++Lines;
  EXPECT_EQ(Lines, 1u) << Log.substr(Log.size() > 4000 ? Log.size() - 4000 : 0);
}
