#pragma once
// Shared fixtures of the storage tests: a temporary directory per test, a database in it, the
// repository's statement files, and a capture of the process log.

#include "logdebug.h"
#include "server_storage_sqlite_u.h"
#include "storage_schema.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

inline const std::string SourceSQLDir = std::string(VX_SOURCE_DIR) + "/sqlite_sql/";

// The process log, written to a file of the test's directory for as long as the object lives.
class TLogCapture {
public:
  explicit TLogCapture(const TTempDir& Dir) : FFile(Dir.File("server.log")) {
    InitLog(Dir.File("server.ini"), "debug", FFile);
  }
  ~TLogCapture() { FreeLog(); }
  TLogCapture(const TLogCapture&) = delete;
  TLogCapture& operator=(const TLogCapture&) = delete;
  std::string Text() const { return ReadFile(FFile); }

private:
  std::string FFile;
};

// A database file of its own per test, with the log captured.
class StorageTest : public ::testing::Test {
protected:
  StorageTest() : Log(Dir), Storage(std::make_unique<TSQLiteStorage>(Dir.File("server.dbs"))) {}

  // Runs a statement text without bindings.
  void Exec(const std::string& SQL) {
    Storage->SetSQL(SQL);
    Storage->ExecSQL();
  }
  std::unique_ptr<TStorageContainer> Open(const std::string& SQL) {
    Storage->SetSQL(SQL);
    return Storage->OpenSQL();
  }
  void CreateSchema() { ASSERT_TRUE(CreateTables(*Storage, SourceSQLDir)); }

  TTempDir Dir;
  TLogCapture Log;
  std::unique_ptr<TSQLiteStorage> Storage;
};
