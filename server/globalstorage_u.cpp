#include "globalstorage_u.h"

#include <exception>
#include <string>

#include "logdebug.h"
#include "server_storage_dbexpress_u.h"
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

bool OpenGlobalStorage(TIniFile& Ini) {
  try {
    // Only the exact text "1" selects MySQL.
    MySQLStorage = Ini.ReadString("DBEXPRESS", "Active", "") == "1";
    if (MySQLStorage) {
      const std::string MySQLDir = Ini.ReadString("DBEXPRESS", "sqldir", "");
      if (!MySQLDir.empty()) SQLDir = MySQLDir.back() == '/' ? MySQLDir : MySQLDir + "/";
      // The template that a section without a Database gets is written back with the file.
      GlobalStorage = std::make_unique<TDBExpressStorage>(Ini);
    } else {
      GlobalStorage = std::make_unique<TSQLiteStorage>(DatabaseFileName);
    }
    GlobalStorage->LogSlowQueries = false;
    if (!CreateTables(*GlobalStorage, SQLDir)) {
      LogStartError("Start_Server: unable to create tables");
      return false;
    }
  } catch (const std::exception&) {
    LogStartError("Start_Server: unable to open database");
    return false;
  }
  // The upgrades are for SQLite databases only; they write their own log lines.
  return MySQLStorage || UpgradeDatabase(*GlobalStorage, SQLDir);
}

void FreeGlobalStorage() { GlobalStorage.reset(); }
