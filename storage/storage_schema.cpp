/*
 * Creates missing tables and brings an older database up to date by running script files through
 * the storage passed in. CreateTables walks a fixed table list and stops at the first script that
 * did not run, while UpgradeDatabase goes on to the next marker column after a failed script. Both
 * decide from what the database holds now, so a run on a complete database executes no script.
 */
#include "storage_schema.h"

#include "logdebug.h"

#include <array>

namespace {

// With GlobalLog null the line is dropped, so these routines also work before a log is set up.
void LogLine(TLogMessageType Type, TLogDepth Depth, const std::string& Category, const std::string& Text) {
  if (GlobalLog) GlobalLog->Log(Type, Depth, Category, Text);
}

struct TTableScript {
  const char* Table;
  const char* Script;
};

constexpr std::array<TTableScript, 6> Tables{{
    {"vx2_servers", "create_servers.sql"},
    {"vx2_server_privileges", "create_server_privileges.sql"},
    {"vx2_channels", "create_channels.sql"},
    {"vx2_channel_privileges", "create_channel_privileges.sql"},
    {"vx2_clients", "create_clients.sql"},
    {"vx2_bans", "create_bans.sql"},
}};

// Script is due while Table lacks MarkerColumn. A script therefore has to add its own marker, or
// it would run again at the next start.
struct TUpgrade {
  const char* Table;
  const char* MarkerColumn;
  const char* Script;
};

constexpr std::array<TUpgrade, 3> Upgrades{{
    {"vx2_servers", "b_server_allow_codec_speex2150", "upgrade_1.sql"},
    {"vx2_servers", "b_server_allow_codec_speex15000", "upgrade_2.sql"},
    {"vx2_clients", "dt_client_lastonline", "upgrade_3.sql"},
}};

bool RunUpgrade(TCustomStorage& Storage, const std::string& SQLDir, const std::string& Script) {
  LogLine(lmtAll, lmdInfo, "db", "Upgrading database script " + Script);
  bool Ran = false;
  // A raise counts as a failed script, so later upgrades still get their turn. CreateTable lets
  // the same exception pass to its caller.
  try {
    Storage.LoadSQL(SQLDir + Script);
    Ran = Storage.ExecSQL();
  } catch (const std::exception&) {
    // the storage has logged the statement's error
  }
  if (Ran)
    LogLine(lmtAll, lmdInfo, "db", "Upgrading successfully");
  else
    LogLine(lmtError, lmdAll, "db", "Upgrading failed!");
  return Ran;
}

}  // namespace

bool CreateTable(TCustomStorage& Storage, const std::string& Table, const std::string& FileName,
                 const std::string& SQLDir) {
  if (Storage.TableExists(Table)) return true;
  Storage.LoadSQL(SQLDir + FileName);
  if (!Storage.ExecSQL()) {
    LogLine(lmtError, lmdAll, "SQL", "unable to create table");
    return false;
  }
  if (GlobalLog) GlobalLog->LogFmt(lmtWarning, lmdInfo, "SQL", "created table %1", {Table});
  return true;
}

bool CreateTables(TCustomStorage& Storage, const std::string& SQLDir) {
  for (const auto& Entry : Tables)
    if (!CreateTable(Storage, Entry.Table, Entry.Script, SQLDir)) return false;
  return true;
}

bool UpgradeDatabase(TCustomStorage& Storage, const std::string& SQLDir) {
  bool Result = true;
  for (const auto& Upgrade : Upgrades)
    if (!Storage.ColumnExists(Upgrade.Table, Upgrade.MarkerColumn) && !RunUpgrade(Storage, SQLDir, Upgrade.Script))
      Result = false;
  return Result;
}
