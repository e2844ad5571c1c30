// The voice protocol on a lossy network: a fifth of the datagrams lost each way, some sent twice,
// some overtaken by later ones, from a fixed random seed per client. Twenty clients log in, five
// of them with accounts (repeating the login request as a client does when no reply comes), enter
// and see each other; commands and their notices arrive once and in order, long ones in fragments
// whole; a client that falls silent times out and is seen to leave; a client whose login reply
// was lost and who repeats its request late still gets in.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "clientsession_u.h"
#include "local_voice_server.h"

namespace {

constexpr int Wait = 15000;
constexpr int LoginRetryMs = 200;
constexpr int Clients = 20;
constexpr int ExtraChannels = 30;
constexpr size_t LongDescription = 1500;  // the channel list entry travels in three fragments
constexpr int16_t CodePlayerFlags = 304;
constexpr int16_t CodeFlagsChanged = 104;
constexpr int16_t CodeMutePlayer = 320;
constexpr int16_t CodeMuteReply = 321;

using TSession = std::unique_ptr<TClientSession>;

class LossyNetworkTest : public ::testing::Test {
protected:
  TLocalVoiceServer Server{{.StatementDir = std::string(VX_SOURCE_DIR) + "/sqlite_sql/",
                            .ExtraChannels = ExtraChannels,
                            .LongDescription = LongDescription,
                            .Accounts = Members()}};

  // The first players log in with accounts of their own (all from one address, as behind a router).
  static constexpr int AccountPlayers = 5;
  static std::vector<TLocalAccount> Members() {
    std::vector<TLocalAccount> Accounts;
    for (int I = 0; I < AccountPlayers; ++I) Accounts.push_back({Nick(I), "password " + Nick(I)});
    return Accounts;
  }

  TClientOptions Lossy(int Seed) const {
    TClientOptions Options;
    Options.ServerPort = Server.Port();
    Options.KeepLog = false;
    Options.Faults = {.LossOut = 0.2, .LossIn = 0.2, .Duplicate = 0.05, .Reorder = 0.1, .ReorderMaxMs = 30,
                      .Seed = static_cast<uint32_t>(1000 + Seed)};
    return Options;
  }

  // Logs in, repeating the request, and enters; nullptr when either failed.
  TSession Enter(int Seed, const std::string& Nick) {
    auto Session = std::make_unique<TClientSession>(Lossy(Seed));
    TLoginRequest Request;
    Request.Nickname = Nick;
    for (const TLocalAccount& Account : Members())
      if (Account.LoginName == Nick) {
        Request.LoginKind = 2;
        Request.LoginName = Account.LoginName;
        Request.LoginPassword = Account.Password;
      }
    if (Session->Login(Request, Wait, LoginRetryMs).LoginResult != 1) return nullptr;
    if (!Session->EnterServer("", "", "", 0, Wait)) return nullptr;
    return Session;
  }

  // Runs Body(I) for every client in a thread of its own, all at once.
  static void Together(int Count, const std::function<void(int)>& Body) {
    std::vector<std::thread> Threads;
    for (int I = 0; I < Count; ++I) Threads.emplace_back(Body, I);
    for (std::thread& T : Threads) T.join();
  }

  // Enters all at once; each goes on answering until the last is in, as a client does while it
  // waits (its acknowledgement of the end of login may have been lost, and the server resends it).
  // Then, in the same thread, After(I) if it got in.
  std::vector<TSession> EnterAll(const std::vector<std::string>& Nicks,
                                 const std::function<void(int, TClientSession&)>& After = {}) {
    const int Count = static_cast<int>(Nicks.size());
    std::vector<TSession> Sessions(Nicks.size());
    std::atomic<int> Done{0};
    Together(Count, [&](int I) {
      Sessions[I] = Enter(I, Nicks[I]);
      ++Done;
      if (!Sessions[I]) return;
      while (Done.load() < Count) Sessions[I]->Client().Pump(20);
      if (After) After(I, *Sessions[I]);
    });
    return Sessions;
  }

  static std::string Nick(int I) { return "player" + std::to_string(I); }
};

// Players a session knows: its player list, then those announced as entering, until all N are known.
std::set<std::string> KnownPlayers(TClientSession& Session, size_t N, int TimeoutMs) {
  std::set<std::string> Known;
  for (const TPlayerEntry& P : Session.Players()) Known.insert(P.Nickname);
  while (Known.size() < N) {
    auto Entered = Session.WaitForEnteredScope(TimeoutMs);
    if (!Entered) break;
    Known.insert(Entered->Nickname);
  }
  return Known;
}

TEST_F(LossyNetworkTest, TwentyClientsLogInEnterAndSeeEveryone) {
  std::vector<std::string> Nicks;
  for (int I = 0; I < Clients; ++I) Nicks.push_back(Nick(I));
  std::vector<std::set<std::string>> Known(Clients);
  std::vector<TSession> Sessions =
      EnterAll(Nicks, [&](int I, TClientSession& S) { Known[I] = KnownPlayers(S, Clients, Wait); });

  const std::set<std::string> Everyone(Nicks.begin(), Nicks.end());
  std::set<uint32_t> Ids;
  uint64_t LoginRequests = 0;
  for (int I = 0; I < Clients; ++I) {
    ASSERT_TRUE(Sessions[I]) << Nick(I) << " did not get in";
    TClientSession& S = *Sessions[I];
    Ids.insert(S.PlayerId());
    LoginRequests += S.Client().Statistics().LoginRequests;
    ASSERT_TRUE(S.Self()) << Nick(I);
    EXPECT_EQ(S.Self()->PlayerId, static_cast<int32_t>(S.PlayerId())) << Nick(I);
    EXPECT_EQ((S.Self()->ServerFlags & 4) != 0, I < AccountPlayers) << Nick(I) << " registered";
    // Every channel, the long one whole.
    EXPECT_EQ(S.Channels().size(), static_cast<size_t>(ExtraChannels + 2)) << Nick(I);
    const TChannelEntry* Long = S.FindChannel("long");
    ASSERT_TRUE(Long) << Nick(I);
    EXPECT_EQ(Long->Description, TLocalVoiceServer::LongText(LongDescription)) << Nick(I);
    EXPECT_EQ(Known[I], Everyone) << Nick(I);
  }
  EXPECT_EQ(Ids.size(), static_cast<size_t>(Clients));
  // Requests and replies were lost on the way: logins were repeated, and every repeat was answered
  // as the client's own instead of making it a second player.
  EXPECT_GT(LoginRequests, static_cast<uint64_t>(Clients));
  Server.Server().Rec.Clients->Lock();
  EXPECT_EQ(Server.Server().Rec.Clients->Clients.Count(), Clients);
  Server.Server().Rec.Clients->Unlock();
}

TEST_F(LossyNetworkTest, CommandsAndTheirNoticesArriveOnceInOrderLongOnesWhole) {
  constexpr int Watchers = 4;
  constexpr uint16_t Changes = 60;
  std::vector<TSession> Sessions = EnterAll({"talker", Nick(1), Nick(2), Nick(3), Nick(4)});
  for (const TSession& S : Sessions) ASSERT_TRUE(S);
  TClientSession* Talker = Sessions[0].get();
  std::vector<TClientSession*> Watching;
  for (int I = 1; I <= Watchers; ++I) Watching.push_back(Sessions[I].get());
  const auto TalkerId = static_cast<int32_t>(Talker->PlayerId());
  // Flags above the two the server looks at number the changes; the last command is long enough
  // for four fragments, and only its whole arrival lets the server act on it.
  auto FlagsOf = [](uint16_t N) { return static_cast<uint16_t>(N << 2); };
  std::vector<uint16_t> Sent;
  for (uint16_t N = 1; N <= Changes; ++N) {
    TBytes Payload(N == Changes ? 2000 : 2, 0);
    Payload[0] = static_cast<uint8_t>(FlagsOf(N));
    Payload[1] = static_cast<uint8_t>(FlagsOf(N) >> 8);
    Talker->Client().SendCommand(CodePlayerFlags, Payload);
    Sent.push_back(FlagsOf(N));
  }
  // Mute and unmute one watcher, four times: each reply tells whether that call changed the list.
  const auto Muted = static_cast<int32_t>(Watching[0]->PlayerId());
  for (int I = 0; I < 8; ++I) {
    TBytes Payload(5, 0);
    std::memcpy(Payload.data(), &Muted, 4);
    Payload[4] = static_cast<uint8_t>(I % 2 == 0 ? 1 : 0);
    Talker->Client().SendCommand(CodeMutePlayer, Payload);
  }

  std::vector<std::vector<uint16_t>> Seen(Watchers + 1);
  std::vector<uint8_t> MuteResults;
  Together(Watchers + 1, [&](int I) {
    TClientSession& S = I == 0 ? *Talker : *Watching[I - 1];
    while (Seen[I].size() < Sent.size()) {
      auto Notice = S.Client().WaitForCommandCode(CodeFlagsChanged, Wait);
      if (!Notice) break;
      if (Notice->Payload.size() >= 6 && static_cast<int32_t>(Notice->Payload[0] | Notice->Payload[1] << 8 |
                                                               Notice->Payload[2] << 16 | Notice->Payload[3] << 24) ==
                                             TalkerId)
        Seen[I].push_back(static_cast<uint16_t>(Notice->Payload[4] | Notice->Payload[5] << 8));
    }
    if (I == 0)
      while (MuteResults.size() < 8) {
        auto Reply = S.Client().WaitForCommandCode(CodeMuteReply, Wait);
        if (!Reply) break;
        MuteResults.push_back(Reply->Payload.at(4));
      }
    // Anything more would be a notice delivered twice.
    S.Client().Pump(300);
    if (S.Client().WaitForCommandCode(CodeFlagsChanged, 0)) Seen[I].push_back(0xFFFF);
  });
  for (int I = 0; I <= Watchers; ++I) EXPECT_EQ(Seen[I], Sent) << "receiver " << I;
  EXPECT_EQ(MuteResults, (std::vector<uint8_t>{1, 0, 1, 0, 1, 0, 1, 0}));
  EXPECT_GT(Talker->Client().Statistics().Resends, 0u);
}

TEST_F(LossyNetworkTest, ASilentClientTimesOutAndIsSeenToLeave) {
  std::vector<TSession> Sessions = EnterAll({"silent", "watcher"});
  ASSERT_TRUE(Sessions[0] && Sessions[1]);
  TClientSession* Silent = Sessions[0].get();
  TClientSession* Watcher = Sessions[1].get();
  const uint32_t SilentId = Silent->PlayerId();
  // The receive time-out of an established connection, thirty seconds, shortened for this one so
  // that the test takes a second.
  ASSERT_TRUE(Server.WithConnection(SilentId, [](TSingleConnection& C) { C.IdleTimeout = 1000; }));
  Silent->Client().Pump(200);  // acknowledges what is on its way, then falls silent
  std::optional<TLeftNotice> Left;
  while (auto Notice = Watcher->WaitForLeftScope(Wait)) {
    if (Notice->PlayerId == static_cast<int32_t>(SilentId)) {
      Left = Notice;
      break;
    }
  }
  ASSERT_TRUE(Left);
  EXPECT_EQ(Left->Reason, 1);
  // The notice leaves before the listener drops the connection, so give it a moment to.
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (Server.WithConnection(SilentId, [](TSingleConnection&) {}) && std::chrono::steady_clock::now() < Deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(Server.WithConnection(SilentId, [](TSingleConnection&) {}));
}

// The first reply is lost and the client repeats its request 1.9 s later, just before the 2 s
// login time-out of the first one runs out; the repeat restarts it, so the command 5 sent half a
// second after the reply is still answered.
TEST(LateLoginRepeat, ARepeatedRequestRestartsTheLoginTimeOut) {
  TLocalVoiceServer Server({.StatementDir = std::string(VX_SOURCE_DIR) + "/sqlite_sql/"});
  TClientOptions Options;
  Options.ServerPort = Server.Port();
  TProtocolClient Client(Options);
  Client.AddFault({.Action = TFaultAction::faDrop, .Direction = TFaultDirection::fdIncoming, .Kind = Wire::KindControl});
  TLoginRequest Request;
  Request.Nickname = "late";
  const TLoginReply Reply = Client.Login(Request, Wait, 1900);
  ASSERT_EQ(Reply.LoginResult, 1);
  ASSERT_EQ(Client.Statistics().LoginRequests, 2u);
  Client.Pump(500);
  EXPECT_TRUE(Client.EnterServer("", "", "", 0, Wait));
}

}  // namespace
