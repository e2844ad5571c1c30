#pragma once
// IP bans of a virtual server: the address patterns with their "*" parts, the ban test and the
// choice of expired rows, over the server's loaded ban rows ("read_bans.sql").

#include "server_storage_u.h"
#include "serverrecord_u.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// The four parts of an address or pattern, in their order.
using TSplitIP = std::array<std::string, 4>;

// "192.0.2." gives 192, 0, 2, *; "192.0" gives 192, 0, 0, 0 (the last part repeats); an empty
// text gives four "*"; anything after the fourth "." is ignored.
void SplitIP(const std::string& Text, TSplitIP& Parts);
// True when every part of Pattern is "*" or the same text as Address's part.
bool MatchIP(const TSplitIP& Address, const TSplitIP& Pattern);

// Seconds that a ban of Minutes set at Created has run past its end at NowTime; negative while
// it still runs. In 64 bits: neither minutes x 60 nor the seconds since a zero date-time fit 32.
int64_t BanOverrunSeconds(TDateTime Created, int32_t Minutes, TDateTime NowTime);
// The ids of the time bans (more than 0 minutes) whose time is up, in row order: the rows the
// periodic clean-up deletes. Walks the rows' cursor: the caller holds BansLock, and deletes the
// rows after letting go of it, since BansLock is never held together with the storage lock.
std::vector<int32_t> ExpiredBanIDs(TStorageContainer* Bans, TDateTime NowTime = Now());

// The first row of Bans whose pattern matches IP decides: a permanent ban (0 minutes or fewer)
// and a time ban already over but not yet removed leave Remaining empty; a running time ban sets
// Remaining to the time still to wait plus 5 seconds, as UptimeToStr formats it. Walks the rows'
// cursor: the caller holds BansLock of the server whose rows it passes.
bool IsBanned(const std::string& IP, TStorageContainer* Bans, std::string& Remaining, TDateTime NowTime = Now());

// One read of a server's ban rows, numbered in the order the reads ran.
struct TBanRowsRead {
  uint64_t Number = 0;  // 0: nothing was read
  std::unique_ptr<TStorageContainer> Rows;
};
// Reads "read_bans.sql" under the storage lock. Without its statement file nothing is read.
TBanRowsRead ReadServerBans(TServerRecord& Server);
// Swaps the read in under BansLock unless the server holds the rows of a later read already: two
// reloads that finish out of order keep the newer rows. The rows let go are freed after the lock.
void InstallServerBans(TServerRecord& Server, TBanRowsRead Read);
// The server's ban rows replaced by a fresh read: read under the storage lock, installed under
// BansLock afterwards (the two are never held together). Without its statement file the old rows
// stay: that beats unbanning everybody.
void LoadServerBans(TServerRecord& Server);
// The number of the server's loaded ban rows, 0 when there are none.
int32_t ServerBanCount(TServerRecord& Server);
