#pragma once
// Temporary directories, the process log and a database for the server core's tests.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include <unistd.h>

#include "logdebug.h"
#include "server_storage_sqlite_u.h"
#include "serverpaths_u.h"
#include "storage_schema.h"

// A directory of the test's own, removed afterwards; the process log can be written into it.
class ServerCoreTest : public ::testing::Test {
protected:
  void SetUp() override {
    const auto* Info = ::testing::UnitTest::GetInstance()->current_test_info();
    Dir = std::filesystem::temp_directory_path() /
          ("vx_server_core_" + std::to_string(::getpid()) + "_" + Info->test_suite_name() + "_" + Info->name());
    std::filesystem::remove_all(Dir);
    std::filesystem::create_directories(Dir);
  }

  void TearDown() override {
    if (GlobalLog) FreeLog();
    std::filesystem::remove_all(Dir);
  }

  void StartLog() { InitLog((Dir / "server.ini").string(), "debug", (Dir / "server.log").string()); }

  std::string LogText() const {
    std::ifstream In(Dir / "server.log", std::ios::binary);
    return {std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>()};
  }

  std::filesystem::path Dir;
};

// A fresh SQLite database with every table, and the statement directory of the source tree.
class ServerCoreStorageTest : public ServerCoreTest {
protected:
  void SetUp() override {
    ServerCoreTest::SetUp();
    SQLDir = std::string(VX_SOURCE_DIR) + "/sqlite_sql/";
    Storage = std::make_unique<TSQLiteStorage>((Dir / "server.dbs").string());
    ASSERT_TRUE(CreateTables(*Storage, SQLDir));
  }

  void TearDown() override {
    Storage.reset();
    ServerCoreTest::TearDown();
  }

  // Rows of a query written here, without a statement file.
  std::unique_ptr<TStorageContainer> Query(const std::string& SQL) {
    TStorageLock Guard(*Storage);
    Storage->SetSQL(SQL);
    return Storage->OpenSQL();
  }

  int RowCount(const std::string& SQL) {
    auto Rows = Query(SQL);
    return Rows ? Rows->Count() : 0;
  }

  std::unique_ptr<TSQLiteStorage> Storage;
};
