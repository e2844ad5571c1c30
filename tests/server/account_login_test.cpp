// Account logins against an in-process virtual server: the password checks run beside the
// listener, so the voice of the players already in goes on while a burst of them is verified;
// every correct login of a burst gets in, and a database that refuses the last-online stamp does
// not keep an account from completing its login.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "clientsession_u.h"
#include "database_write_lock.h"
#include "local_voice_server.h"
#include "testpackets_u.h"

namespace {

using TClock = std::chrono::steady_clock;

constexpr int Wait = 5000;
constexpr int Forged = 12;  // below the checks allowed in flight, so none is dropped

TLoginRequest AccountRequest(const std::string& Nick, const std::string& Password, const std::string& Account = "owner") {
  TLoginRequest R;
  R.LoginKind = 2;
  R.Nickname = Nick;
  R.LoginName = Account;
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

TEST(AccountLogin, ALoginCompletesWhenTheLastOnlineStampCannotBeWritten) {
  TLocalVoiceServer Server({.StatementDir = std::string(VX_SOURCE_DIR) + "/sqlite_sql/",
                            .Accounts = {{"owner", "right password"}}});
  TClientOptions Options;
  Options.ServerPort = Server.Port();
  Options.KeepLog = false;
  TClientSession Observer(Options);
  TLoginRequest Anonymous;
  Anonymous.Nickname = "observer";
  ASSERT_TRUE(Observer.Join(Anonymous));

  const TDatabaseWriteLock Lock(Server.DatabaseFile());
  ASSERT_TRUE(Lock.Locked());
  TClientSession Owner(Options);
  ASSERT_TRUE(Owner.Join(AccountRequest("owner", "right password")));
  ASSERT_TRUE(Observer.WaitForEnteredScope(Wait));
  // Only a client that is in has its quit carried out and seen by the others.
  Owner.Quit();
  const auto Left = Observer.WaitForLeftScope(Wait);
  ASSERT_TRUE(Left);
  EXPECT_EQ(Left->PlayerId, static_cast<int32_t>(Owner.PlayerId()));
}

// Wrong passwords sent at once from one address, each from a port of its own, to a server whose
// account table is gone: every password check that runs fails in the database and says so in the
// log. Only as many run as the failed-login guard allows one after another; the rest get its reply.
TEST(AccountLogin, GuessesBeyondTheGuardsAllowanceAreNotChecked) {
  TLocalVoiceServer Server({.StatementDir = std::string(VX_SOURCE_DIR) + "/sqlite_sql/",
                            .Accounts = {{"owner", "right password"}}});
  {
    sqlite3* Database = nullptr;
    ASSERT_EQ(sqlite3_open(Server.DatabaseFile().c_str(), &Database), SQLITE_OK);
    const int Renamed = sqlite3_exec(Database, "ALTER TABLE vx2_clients RENAME TO vx2_clients_away;", nullptr, nullptr, nullptr);
    sqlite3_close(Database);
    ASSERT_EQ(Renamed, SQLITE_OK);
  }
  constexpr int Guesses = 10;
  constexpr int Allowed = 4;
  std::vector<std::unique_ptr<TProtocolClient>> Guessers;
  for (int I = 0; I < Guesses; ++I) {
    TClientOptions From;
    From.ServerPort = Server.Port();
    From.KeepLog = false;
    From.LocalIP = "127.0.11.1";
    Guessers.push_back(std::make_unique<TProtocolClient>(From));
  }
  for (int I = 0; I < Guesses; ++I) Guessers[I]->Login(AccountRequest("guess" + std::to_string(I), "wrong"), 0);
  std::vector<int32_t> Results(Guesses, 0);
  const auto Deadline = TClock::now() + std::chrono::seconds(30);
  while (std::count(Results.begin(), Results.end(), 0) > 0 && TClock::now() < Deadline)
    for (int I = 0; I < Guesses; ++I)
      if (Results[I] == 0) {
        Guessers[I]->Pump(1);
        if (auto Reply = Guessers[I]->WaitForControl(4, 0)) Results[I] = PacketFromBytes(*Reply)->I32(88);
      }
  EXPECT_EQ(std::count(Results.begin(), Results.end(), -21), Allowed);
  EXPECT_EQ(std::count(Results.begin(), Results.end(), -6), Guesses - Allowed);

  std::ifstream Log(std::filesystem::path(Server.DatabaseFile()).replace_filename("server.log"));
  int Checks = 0;
  for (std::string Line; std::getline(Log, Line);) Checks += Line.find("DBValidLogin") != std::string::npos;
  EXPECT_EQ(Checks, Allowed);
}

// Correct account logins that arrive together, more than the checks that run at once, each sent
// once: every one is answered and accepted, from many addresses and from one behind a router.
TEST(AccountLogin, EveryCorrectLoginOfABurstGetsIn) {
  struct TCase {
    const char* Name;
    int Addresses;
    int PerAddress;
  };
  const TCase Cases[] = {{"64 addresses", 64, 1}, {"8 from one address", 1, 8}};
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    const int Count = Case.Addresses * Case.PerAddress;
    std::vector<TLocalAccount> Accounts;
    for (int I = 0; I < Count; ++I) Accounts.push_back({"user" + std::to_string(I), "password " + std::to_string(I)});
    TLocalVoiceServer Server({.StatementDir = std::string(VX_SOURCE_DIR) + "/sqlite_sql/",
                              .MaxUsers = static_cast<uint16_t>(Count + 1),
                              .Accounts = Accounts});
    std::vector<std::unique_ptr<TProtocolClient>> Clients;
    for (int I = 0; I < Count; ++I) {
      TClientOptions From;
      From.ServerPort = Server.Port();
      From.KeepLog = false;
      From.LocalIP = "127.0.10." + std::to_string(I / Case.PerAddress + 1);
      Clients.push_back(std::make_unique<TProtocolClient>(From));
    }
    for (int I = 0; I < Count; ++I)
      Clients[I]->Login(AccountRequest("player" + std::to_string(I), Accounts[I].Password, Accounts[I].LoginName), 0);

    std::vector<int32_t> Results(static_cast<size_t>(Count), 0);
    const auto Deadline = TClock::now() + std::chrono::seconds(30);
    while (std::count(Results.begin(), Results.end(), 0) > 0 && TClock::now() < Deadline) {
      bool Progress = false;
      for (int I = 0; I < Count; ++I) {
        if (Results[I] != 0) continue;
        Clients[I]->Pump(0);
        if (auto Reply = Clients[I]->WaitForControl(4, 0)) {
          Results[I] = PacketFromBytes(*Reply)->I32(88);
          Progress = true;
        }
      }
      if (!Progress) Clients[std::find(Results.begin(), Results.end(), 0) - Results.begin()]->Pump(5);
    }
    EXPECT_EQ(Results, std::vector<int32_t>(static_cast<size_t>(Count), 1));
  }
}

}  // namespace
