// Lines a client can cause with every datagram it sends (a voice datagram of a wrong shape, say)
// would grow the log at the client's rate: each such line is written at most once per client per
// minute, and the next one written says how many were left out. Owned by the listener thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <utility>

class TClientLogLimit {
public:
  using TClock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds Period{60};

  // Whether the line Key of that player may be written now; LeftOut is then the number of its
  // copies left out since the last one written.
  bool Admit(int32_t PlayerId, const std::string& Key, TClock::time_point Now, uint64_t& LeftOut);

private:
  struct TEntry {
    TClock::time_point Written;
    uint64_t LeftOut = 0;
  };
  // Entries a minute old hold nothing that Admit still needs but their counts; beyond this many
  // they are dropped.
  static constexpr size_t PurgeAbove = 1024;
  void Purge(TClock::time_point Now);

  std::map<std::pair<int32_t, std::string>, TEntry> FEntries;
};
