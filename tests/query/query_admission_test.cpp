// A query interface in this process under many connections of one address at once: guesses sent
// together get no more password checks than guesses sent one after another, and connections
// without a login hold only their address's share of the places.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "in_process_query.h"
#include "query_client.h"

namespace {

using namespace std::chrono_literals;

using QueryAdmissionTest = InProcessQueryTest;

// The places one address has for connections without a login.
constexpr int Share = 8;
const std::string InvalidLogin = "ERROR, invalid login";
const std::string ThirdFailure = "Your password failed 3 consecutive times, please wait 10 minutes before trying again!";
const std::string Blocked = "You are still banned or a failed password try caused a 30 second delay!";
const std::string TooMany = "ERROR, too many connections from IP";

TEST_F(QueryAdmissionTest, GuessesSentAtOnceGetNoMoreChecksThanOneAfterAnother) {
  struct TCase {
    const char* Name;
    const char* From;  // an address of its own per case: the guard counts per address
    bool SelectFirst;
    std::string Guess;
    // The answers, as to the same guesses one after another: wrong ones get two failures
    // answered, two that close, then the block, unchecked; right ones each clear the address.
    int Ok, Invalid, Third, Refused;
  };
  const TCase Cases[] = {{"wrong login", "127.0.0.2", true, "login admin1 wrong", 0, 2, 2, Share - 4},
                         {"wrong slogin", "127.0.0.3", false, "slogin root wrong", 0, 2, 2, Share - 4},
                         {"right slogin", "127.0.0.4", false, "slogin root rootpw", Share, 0, 0, 0}};
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    std::vector<std::unique_ptr<TQueryClient>> Guessers;
    for (int I = 0; I < Share; ++I) {
      Guessers.push_back(Connect(Case.From));
      if (Case.SelectFirst) {
        ASSERT_EQ(Guessers.back()->Last("sel " + ServerPort), "OK");
      }
    }
    // Each password check takes milliseconds: all the guesses are in before the first is decided.
    for (auto& Guesser : Guessers) Guesser->Send(Case.Guess);
    int Ok = 0, Invalid = 0, Third = 0, Refused = 0;
    TQueryClient* StillOpen = nullptr;
    for (auto& Guesser : Guessers) {
      const std::string Answer = Guesser->ReadLine().value_or("<nothing>");
      if (Answer == InvalidLogin) StillOpen = Guesser.get();
      Ok += Answer == "OK";
      Invalid += Answer == InvalidLogin;
      Third += Answer == ThirdFailure;
      Refused += Answer == Blocked;
      if (Answer != InvalidLogin && Answer != "OK") {
        EXPECT_TRUE(Guesser->ClosedByServer()) << Answer;
      }
    }
    EXPECT_EQ(Ok, Case.Ok);
    EXPECT_EQ(Invalid, Case.Invalid);
    EXPECT_EQ(Third, Case.Third);
    EXPECT_EQ(Refused, Case.Refused);
    // After the block, the right password is not looked at either.
    if (StillOpen && Case.Refused > 0) {
      StillOpen->Send(Case.SelectFirst ? "login admin1 adminpw" : "slogin root rootpw");
      EXPECT_EQ(StillOpen->ReadLine().value_or("<nothing>"), Blocked);
    }
  }
}

// The first line of a new connection from LocalIP: the greeting, the refusal or nothing.
std::string FirstLine(uint16_t Port, const std::string& LocalIP) {
  TQueryClient Client(Port, LocalIP);
  return Client.ReadLine().value_or("<nothing>");
}

TEST_F(QueryAdmissionTest, ChatteringConnectionsOfOneAddressHoldOnlyItsShare) {
  // More connections than the whole interface serves, all from one address, each kept busy with
  // lines that ask for nothing: only the share is served, every other one is told and closed.
  std::vector<std::unique_ptr<TQueryClient>> Chatter;
  int Refusals = 0;
  for (int I = 0; I < 100; ++I) {
    auto Client = std::make_unique<TQueryClient>(Query->BoundPort(), "127.0.0.1");
    const std::string First = Client->ReadLine().value_or("<nothing>");
    if (First == "[VX]") {
      Chatter.push_back(std::move(Client));
      continue;
    }
    EXPECT_EQ(First, TooMany) << I;
    EXPECT_TRUE(Client->ClosedByServer()) << I;
    ++Refusals;
  }
  EXPECT_EQ(Chatter.size(), static_cast<size_t>(Share));
  EXPECT_EQ(Refusals, 100 - Share);
  for (auto& Client : Chatter) {
    Client->Send("");
    EXPECT_EQ(Client->Command("ver").back(), "OK");
  }

  // An administrator from another address gets in.
  auto Admin = Connect("127.0.0.2");
  EXPECT_EQ(Admin->Last("slogin root rootpw"), "OK");

  // One that quits has given its place up by the time its peer sees the close, so a script that
  // reconnects at once is let in.
  Chatter.back()->Send("quit");
  EXPECT_TRUE(Chatter.back()->ClosedByServer());
  Chatter.pop_back();
  EXPECT_EQ(FirstLine(Query->BoundPort(), "127.0.0.1"), "[VX]");

  // One of the address's connections logs in and leaves the share: a new one gets its place,
  // once the server has counted the login.
  EXPECT_EQ(Chatter.front()->Last("slogin root rootpw"), "OK");
  std::string Next = TooMany;
  const auto Deadline = std::chrono::steady_clock::now() + 10s;
  while (Next == TooMany && std::chrono::steady_clock::now() < Deadline) {
    Next = FirstLine(Query->BoundPort(), "127.0.0.1");
    if (Next == TooMany) std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(Next, "[VX]");
  EXPECT_EQ(Chatter.front()->Command("lc").back(), "OK");
}

}  // namespace
