#pragma once
// The SQLite 3 back end of the storage: one database file, real prepared statements, the
// statement files' named parameters bound natively.

#include "server_storage_u.h"

#include <memory>
#include <string>

struct sqlite3;

// A thin binding to one open SQLite database.
class TSQLite {
public:
  // Opens (or creates) FileName and reads it once, so that a file that is not an SQLite 3
  // database fails here and not at the first statement. Throws EInvalidField with SQLite's text.
  explicit TSQLite(const std::string& FileName);
  ~TSQLite();
  TSQLite(const TSQLite&) = delete;
  TSQLite& operator=(const TSQLite&) = delete;

  // Runs every statement of SQL in order, each with the parameters it names taken from Params;
  // the rows of every statement that yields rows are added to Rows when it is given. True when a
  // statement failed (LastErrorText then tells why); the statements after it do not run.
  bool Query(const std::string& SQL, const TStorageParams& Params, TStorageContainer* Rows);
  // Whether the last Query found a statement at all, not only blanks and comments.
  bool RanStatement() const { return FRanStatement; }
  int64_t LastInsertRowid() const;
  const std::string& LastErrorText() const { return FLastErrorText; }

private:
  bool Fail(int Code);
  bool Fail(const std::string& Text);

  sqlite3* FDatabase = nullptr;
  std::string FLastErrorText;
  bool FRanStatement = false;
};

class TSQLiteStorage : public TCustomStorage {
public:
  // Opens the database, switches it to write-ahead logging with synchronous NORMAL and vacuums
  // it; a file that cannot be opened is logged and raises EInvalidField
  // "Database initialization error: <text>".
  explicit TSQLiteStorage(const std::string& DatabaseFile);
  ~TSQLiteStorage() override;

  bool ExecSQL() override;
  std::unique_ptr<TStorageContainer> OpenSQL() override;
  int32_t GetLastInsertID() override;
  bool TableExists(const std::string& Table) override;
  bool ColumnExists(const std::string& Table, const std::string& Column) override;

private:
  std::unique_ptr<TSQLite> FDatabase;
};
