#include "globalstorage_u.h"

#include <exception>
#include <string>

#include "logdebug.h"
#include "server_storage_sqlite_u.h"
#include "serverpaths_u.h"
#include "storage_schema.h"

std::unique_ptr<TCustomStorage> GlobalStorage;
bool MySQLStorage = false;

namespace {

void LogStartError(const std::string& Text) {
  if (GlobalLog) GlobalLog->Log(lmtError, lmdAll, "SERVER", Text);
}

}  // namespace

bool OpenGlobalStorage(const TIniFile& Ini) {
  try {
    // Only the exact text "1" selects MySQL; its back end is not part of this build, so such a
    // configuration is a storage that cannot be opened rather than a silent switch to SQLite.
    MySQLStorage = Ini.ReadString("DBEXPRESS", "Active", "") == "1";
    if (MySQLStorage) {
      LogStartError("Start_Server: unable to open database");
      return false;
    }
    GlobalStorage = std::make_unique<TSQLiteStorage>(DatabaseFileName);
    GlobalStorage->LogSlowQueries = false;
    if (!CreateTables(*GlobalStorage, SQLDir)) {
      LogStartError("Start_Server: unable to create tables");
      return false;
    }
  } catch (const std::exception&) {
    LogStartError("Start_Server: unable to open database");
    return false;
  }
  // The upgrade writes its own log lines.
  return UpgradeDatabase(*GlobalStorage, SQLDir);
}

void FreeGlobalStorage() { GlobalStorage.reset(); }
