// What the end-to-end tests of the client commands share: players joined in one call, the
// outcome of one request (its answer or its error reply), tables of such requests, and waits for
// notices of one code.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon_fixture.h"
#include "playercommands_u.h"

inline constexpr int CommandWait = 5000;
inline constexpr int CommandQuiet = 400;

using TPlayer = std::unique_ptr<TClientSession>;

inline TPlayer JoinAs(const TDaemon& Daemon, const TLoginRequest& Login, const std::string& Channel = "",
                      const std::string& SubChannel = "", const std::string& Password = "") {
  auto Player = std::make_unique<TClientSession>(Daemon.ClientOptions());
  if (Player->Login(Login, CommandWait).LoginResult != 1) return nullptr;
  if (!Player->EnterServer(Channel, SubChannel, Password, 0, CommandWait)) return nullptr;
  return Player;
}

inline TPlayer JoinAnonymous(const TDaemon& Daemon, const std::string& Nick, const std::string& Channel = "",
                             const std::string& SubChannel = "") {
  return JoinAs(Daemon, AnonymousLogin(Nick), Channel, SubChannel);
}

// Sends Code and waits for either a command of SuccessCode (0 is returned) or the error reply to
// this request (its error code); commands of other codes that come first are passed over. 1: no
// answer in time. With SuccessCode 0 a request that gets no error reply within CommandQuiet
// counts as done.
inline int32_t Outcome(TClientSession& Player, int16_t Code, const TBytes& Payload, int16_t SuccessCode,
                       std::optional<TClientCommand>* Answer = nullptr) {
  TProtocolClient& Client = Player.Client();
  const uint32_t Sequence = Client.SendCommand(Code, Payload);
  const int Timeout = SuccessCode == 0 ? CommandQuiet : CommandWait;
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(Timeout);
  for (;;) {
    const auto Left =
        std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - std::chrono::steady_clock::now()).count();
    auto Command = Client.WaitForCommand(static_cast<int>(std::max<long long>(Left, 0)));
    if (!Command) return SuccessCode == 0 ? 0 : 1;
    if (Command->Code < 0 && Command->Payload.size() >= 6) {
      const auto Failed = static_cast<int16_t>(Command->Payload[0] | Command->Payload[1] << 8);
      uint32_t FailedSequence;
      std::memcpy(&FailedSequence, Command->Payload.data() + 2, 4);
      if (Failed == Code && FailedSequence == Sequence) {
        if (Answer) *Answer = Command;
        return Command->Code;
      }
    }
    if (SuccessCode != 0 && Command->Code == SuccessCode) {
      if (Answer) *Answer = Command;
      return 0;
    }
  }
}

// One request of a table of cases and the outcome it must have (0: done, else its error code).
struct TCommandCase {
  const char* What;
  int16_t Code;
  TBytes Payload;
  int32_t Expected;
};

// Runs the cases in order; a case expected to succeed waits for SuccessCode when it is not 0.
inline void RunCases(TClientSession& Player, const std::vector<TCommandCase>& Cases, int16_t SuccessCode = 0) {
  for (const TCommandCase& C : Cases)
    EXPECT_EQ(Outcome(Player, C.Code, C.Payload, C.Expected == 0 ? SuccessCode : 0), C.Expected) << C.What;
}

inline std::optional<TClientCommand> NextOf(TClientSession& Player, int16_t Code, int TimeoutMs = CommandWait) {
  return Player.Client().WaitForCommandCode(Code, TimeoutMs);
}

inline int32_t Id(const TClientSession& Player) { return static_cast<int32_t>(Player.PlayerId()); }

inline int32_t ChannelIdOf(const TClientSession& Player, const std::string& Name) {
  const TChannelEntry* Channel = Player.FindChannel(Name);
  return Channel ? Channel->Id : -1;
}

// Sends Code and pumps the sender until the server has acknowledged every fragment of it.
inline void SendAcked(TClientSession& Player, int16_t Code, const TBytes& Payload) {
  Player.Client().SendCommand(Code, Payload);
  Player.Client().WaitUntilAcked(CommandWait);
}
