// Account logins against an in-process virtual server: the password checks run beside the
// listener, so the voice of the players already in goes on while a burst of them is verified.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "clientsession_u.h"
#include "local_voice_server.h"
#include "testpackets_u.h"

namespace {

using TClock = std::chrono::steady_clock;

constexpr int Wait = 5000;
constexpr int Forged = 12;  // below the checks allowed in flight, so none is dropped

TLoginRequest AccountRequest(const std::string& Nick, const std::string& Password) {
  TLoginRequest R;
  R.LoginKind = 2;
  R.Nickname = Nick;
  R.LoginName = "owner";
  R.LoginPassword = Password;
  return R;
}

TEST(AccountLogin, VoiceGoesOnWhileABurstOfAccountLoginsIsChecked) {
  TLocalVoiceServer Server({.StatementDir = std::string(VX_SOURCE_DIR) + "/sqlite_sql/",
                            .Accounts = {{"owner", "right password"}}});
  TClientOptions Options;
  Options.ServerPort = Server.Port();
  Options.KeepLog = false;
  TClientSession Speaker(Options), Listener(Options);
  TLoginRequest Anonymous;
  Anonymous.Nickname = "speaker";
  ASSERT_TRUE(Speaker.Join(Anonymous));
  Anonymous.Nickname = "listener";
  ASSERT_TRUE(Listener.Join(Anonymous));

  // Wrong passwords from addresses of their own, all at once: each costs a full hash.
  std::vector<std::unique_ptr<TProtocolClient>> Guessers;
  for (int I = 0; I < Forged; ++I) {
    TClientOptions From = Options;
    From.LocalIP = "127.0.9." + std::to_string(I + 1);
    Guessers.push_back(std::make_unique<TProtocolClient>(From));
  }
  const auto Start = TClock::now();
  for (int I = 0; I < Forged; ++I) Guessers[I]->Login(AccountRequest("guess" + std::to_string(I), "guess"), 0);

  int64_t WorstDelay = 0;
  std::vector<int32_t> Results(Forged, 0);
  auto Answered = [&] { return std::count(Results.begin(), Results.end(), 0) == 0; };
  while (!Answered() && TClock::now() - Start < std::chrono::milliseconds(Wait)) {
    Speaker.SendVoice(0);
    auto Voice = Listener.WaitForVoice(Wait);
    ASSERT_TRUE(Voice);
    WorstDelay = std::max(WorstDelay, Voice->ReceivedMicroseconds - Voice->Probe.SentMicroseconds);
    for (int I = 0; I < Forged; ++I)
      if (Results[I] == 0) {
        Guessers[I]->Pump(0);
        if (auto Reply = Guessers[I]->WaitForControl(4, 0)) Results[I] = PacketFromBytes(*Reply)->I32(88);
      }
  }
  const auto AllAnswered = std::chrono::duration_cast<std::chrono::microseconds>(TClock::now() - Start).count();
  EXPECT_EQ(Results, std::vector<int32_t>(Forged, -21));
  // Checked in the listener, a voice datagram would wait behind the queue of checks.
  EXPECT_LT(WorstDelay, AllAnswered / 2) << "worst voice delay " << WorstDelay << " us, all checks done after "
                                         << AllAnswered << " us";

  // The right password still gets in.
  TClientSession Owner(Options);
  EXPECT_EQ(Owner.Login(AccountRequest("owner", "right password"), Wait).LoginResult, 1);
}

}  // namespace
