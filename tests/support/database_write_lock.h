#pragma once
// Another process's connection to a server's SQLite database holding its write lock, as a backup
// tool or a maintenance script would; reads go on beside it, every write is refused as busy.
#include <sqlite3.h>

#include <string>

class TDatabaseWriteLock {
public:
  explicit TDatabaseWriteLock(const std::string& File) {
    if (sqlite3_open(File.c_str(), &FDatabase) == SQLITE_OK)
      FLocked = sqlite3_exec(FDatabase, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  ~TDatabaseWriteLock() {
    if (FLocked) sqlite3_exec(FDatabase, "ROLLBACK;", nullptr, nullptr, nullptr);
    sqlite3_close(FDatabase);
  }
  TDatabaseWriteLock(const TDatabaseWriteLock&) = delete;
  TDatabaseWriteLock& operator=(const TDatabaseWriteLock&) = delete;
  bool Locked() const { return FLocked; }

private:
  sqlite3* FDatabase = nullptr;
  bool FLocked = false;
};
