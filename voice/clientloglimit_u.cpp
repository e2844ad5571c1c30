/*
 * Keeps, per player and line key, when the line was last written; refusals within a minute raise a
 * count that the next admitted line reports and resets.
 */
#include "clientloglimit_u.h"

bool TClientLogLimit::Admit(int32_t PlayerId, const std::string& Key, TClock::time_point Now, uint64_t& LeftOut) {
  LeftOut = 0;
  const auto [Entry, Added] = FEntries.try_emplace({PlayerId, Key}, TEntry{Now, 0});
  if (Added) {
    // The entry just added has age zero, so the purge keeps it.
    if (FEntries.size() > PurgeAbove) Purge(Now);
    return true;
  }
  if (Now - Entry->second.Written < Period) {
    ++Entry->second.LeftOut;
    return false;
  }
  LeftOut = Entry->second.LeftOut;
  Entry->second = TEntry{Now, 0};
  return true;
}

void TClientLogLimit::Purge(TClock::time_point Now) {
  std::erase_if(FEntries, [Now](const auto& Item) { return Now - Item.second.Written >= Period; });
}
