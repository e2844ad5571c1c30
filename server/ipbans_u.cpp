/*
 * Matches addresses against a server's ban rows and reloads those rows from storage. IsBanned and
 * ExpiredBanIDs walk the rows and share BanOverrunSeconds, so both measure a ban's end the same
 * way. A reload has two steps, joined by LoadServerBans: the read gets its number under the
 * storage lock, and the install compares that number under BansLock.
 */
#include "ipbans_u.h"

#include "serverfunctions_u.h"
#include "serverpaths_u.h"

#include <limits>

void SplitIP(const std::string& Text, TSplitIP& Parts) {
  constexpr size_t MaxPieceLength = 15;
  size_t Position = 0;
  for (auto& Part : Parts) {
    const std::string Piece = Text.substr(Position, MaxPieceLength);
    const size_t Dot = Piece.find('.');
    if (Dot != std::string::npos) {
      Part = Piece.substr(0, Dot);
      // At most Text.size(), where substr gives an empty piece and does not throw: "192.0.2." ends
      // at Position 8, so the fourth part becomes "*".
      Position += Dot + 1;
    } else {
      Part = Piece.empty() ? "*" : Piece;
    }
  }
}

bool MatchIP(const TSplitIP& Address, const TSplitIP& Pattern) {
  for (size_t I = 0; I < Pattern.size(); ++I)
    if (Pattern[I] != "*" && Pattern[I] != Address[I]) return false;
  return true;
}

int64_t BanOverrunSeconds(TDateTime Created, int32_t Minutes, TDateTime NowTime) {
  return int64_t{DateTimeDiffSeconds(Created, NowTime)} - int64_t{Minutes} * 60;
}

std::vector<int32_t> ExpiredBanIDs(TStorageContainer* Bans, TDateTime NowTime) {
  std::vector<int32_t> IDs;
  if (!Bans) return IDs;
  for (Bans->First(); !Bans->Eof(); Bans->Next()) {
    const TStorageRow& Ban = Bans->CurrentRow();
    const int32_t Minutes = Ban.FieldByName("i_ban_minutes").GetAsInteger();
    if (Minutes > 0 && BanOverrunSeconds(Ban.FieldByName("dt_ban_created").GetAsDateTime(), Minutes, NowTime) >= 0)
      IDs.push_back(Ban.FieldByName("i_ban_id").GetAsInteger());
  }
  return IDs;
}

bool IsBanned(const std::string& IP, TStorageContainer* Bans, std::string& Remaining, TDateTime NowTime) {
  Remaining.clear();
  if (!Bans || Bans->Count() == 0) return false;
  TSplitIP Address;
  SplitIP(IP, Address);
  bool Banned = false;
  try {
    for (Bans->First(); !Bans->Eof(); Bans->Next()) {
      const TStorageRow& Ban = Bans->CurrentRow();
      TSplitIP Pattern;
      SplitIP(Ban.FieldByName("s_ban_ip").GetAsString(), Pattern);
      if (!MatchIP(Address, Pattern)) continue;
      // Set before the time fields are read, so a matching row whose fields throw still counts as
      // a ban, with Remaining empty.
      Banned = true;
      const int32_t Minutes = Ban.FieldByName("i_ban_minutes").GetAsInteger();
      if (Minutes <= 0) break;
      const int64_t Overrun = BanOverrunSeconds(Ban.FieldByName("dt_ban_created").GetAsDateTime(), Minutes, NowTime);
      if (Overrun > 0) break;
      // Overrun is zero or negative here: with 90 seconds left, 5 - (-90) gives 95. The cap below
      // matters for huge bans, since 100000000 minutes are 6000000000 seconds and would wrap in 32
      // bits.
      const int64_t Wait = 5 - Overrun;
      constexpr int64_t MaxSeconds = std::numeric_limits<uint32_t>::max();
      Remaining = UptimeToStr(static_cast<uint32_t>(Wait < MaxSeconds ? Wait : MaxSeconds));
      break;
    }
  } catch (const std::exception&) {
    // a row that cannot be read ends the test with what it found so far
  }
  return Banned;
}

TBanRowsRead ReadServerBans(TServerRecord& Server) {
  TBanRowsRead Read;
  const TStorageLock StorageGuard(*Server.Storage);
  if (!Server.Storage->LoadSQL(SQLDir + "read_bans.sql")) return Read;
  Server.Storage->SetParamInteger(":iServerID", Server.ServerID);
  Read.Rows = Server.Storage->OpenSQL();
  // Numbered once the read has run: a failed read takes no number.
  Read.Number = ++Server.BansReads;
  return Read;
}

void InstallServerBans(TServerRecord& Server, TBanRowsRead Read) {
  if (Read.Number == 0) return;
  const std::lock_guard<std::mutex> BansGuard(Server.BansLock);
  // With read 5 installed, a late read 4 stops here.
  if (Read.Number <= Server.BansRead) return;
  // Read is a parameter and outlives BansGuard, so the old rows it now holds are destroyed after
  // the unlock.
  Server.Bans.swap(Read.Rows);
  Server.BansRead = Read.Number;
}

void LoadServerBans(TServerRecord& Server) { InstallServerBans(Server, ReadServerBans(Server)); }

int32_t ServerBanCount(TServerRecord& Server) {
  const std::lock_guard<std::mutex> BansGuard(Server.BansLock);
  return Server.Bans ? Server.Bans->Count() : 0;
}
