// The flood guard against a burst of private texts: the command that trips it kicks the sender,
// and the rest of the burst, already on its way to the listener, goes with the sender; the hearer
// gets no more texts than the guard allows.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "clientcommands_u.h"
#include "clientsession_u.h"
#include "local_voice_server.h"
#include "mailbox_u.h"

namespace {

using TClock = std::chrono::steady_clock;

constexpr int Wait = 15000;
constexpr int Burst = 200;
constexpr int MaxCommands = 10;

TEST(FloodGuard, AHearerOfATextBurstGetsAtMostTheAllowance) {
  TLocalVoiceServer Server({.StatementDir = std::string(VX_SOURCE_DIR) + "/sqlite_sql/"});
  SpamSettings.max_commands.Set(MaxCommands);
  SpamSettings.in_seconds.Set(2);
  TServerRecord& Rec = Server.Server().Rec;
  UnderSettingsLock(Rec, [&] { Rec.Privileges[ugAnonymous].Include(upSendTextToPlayer); });
  TClientOptions Options;
  Options.ServerPort = Server.Port();
  TClientSession Flooder(Options), Hearer(Options), Witness(Options);
  for (auto [Session, Nick] : {std::pair{&Flooder, "flooder"}, {&Hearer, "hearer"}, {&Witness, "witness"}}) {
    TLoginRequest Request;
    Request.Nickname = Nick;
    ASSERT_TRUE(Session->Join(Request)) << Nick;
  }
  const auto HearerId = static_cast<int32_t>(Hearer.PlayerId());
  for (int I = 0; I < Burst; ++I)
    Flooder.Client().SendCommand(CodeSendText, TextMessageRequest(0, TextToPlayer, HearerId, "burst " + std::to_string(I)));

  // Once the flooder's connection is gone, nothing more of it can be relayed.
  const auto Deadline = TClock::now() + std::chrono::milliseconds(Wait);
  auto Connected = [&] { return Server.WithConnection(Flooder.PlayerId(), [](TSingleConnection&) {}); };
  while (Connected() && TClock::now() < Deadline) Flooder.Client().Pump(10);
  ASSERT_FALSE(Connected()) << "the flooder was not kicked";

  // One connection delivers in order: what was relayed of the burst arrives before the witness's text.
  Witness.Client().SendCommand(CodeSendText, TextMessageRequest(0, TextToPlayer, HearerId, "witness"));
  int Heard = 0;
  for (;;) {
    const auto Message = WaitForTextMessage(Hearer.Client(), Wait);
    ASSERT_TRUE(Message) << "the witness's text did not arrive";
    if (Message->Text == "witness") break;
    ++Heard;
  }
  EXPECT_GT(Heard, 0);
  EXPECT_LE(Heard, MaxCommands);
}

}  // namespace
