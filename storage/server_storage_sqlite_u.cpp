/*
 * Runs statement texts against one SQLite 3 database and turns the results into typed rows.
 * TSQLiteStorage takes the storage lock and hands its statement text and bindings to
 * TSQLite::Query, which prepares, binds and steps one statement after another and passes rows
 * through AddResultRow to BuildStorageField. Inside TSQLite a failure travels as a true return
 * with its text in FLastErrorText. ExecSQL and OpenSQL turn that into a log line and
 * EInvalidField, while TableExists and ColumnExists answer false.
 */
#include "server_storage_sqlite_u.h"

#include "logdebug.h"

#include <sqlite3.h>

#include <string>
#include <string_view>

namespace {

struct TStatementFinalizer {
  void operator()(sqlite3_stmt* Statement) const { sqlite3_finalize(Statement); }
};
using TStatement = std::unique_ptr<sqlite3_stmt, TStatementFinalizer>;

int BindValue(sqlite3_stmt* Statement, int Index, const TStorageParamValue& Value) {
  if (const auto* Number = std::get_if<int64_t>(&Value)) return sqlite3_bind_int64(Statement, Index, *Number);
  const auto& Text = std::get<std::string>(Value);
  // The explicit length keeps NUL bytes inside the text, and SQLITE_TRANSIENT makes SQLite take
  // its own copy, so the binding does not depend on the life of Value.
  return sqlite3_bind_text64(Statement, Index, Text.data(), Text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

constexpr size_t DateTimeDigits = 17;  // ddmmyyyyhhnnsszzz

// A date-time that went through a number (a file converted by the SQLite 2 shell's dump, which
// writes number-like values unquoted, or a column of an older schema declared as a date-time) has
// lost its leading zero: on days 1 to 9 it would read as the zero date.
void RestoreDateTimeDigits(std::string& Value) {
  // An empty value has to stay empty: padding it would produce seventeen zeros instead of no date
  // at all.
  if (Value.empty() || Value.size() >= DateTimeDigits) return;
  if (Value.find_first_not_of("0123456789") != std::string::npos) return;
  // 1 February 2024, 10:11:12.000 is 01022024101112000; as a number it shrinks to the 16 digits
  // 1022024101112000 and gets one zero back here.
  Value.insert(0, DateTimeDigits - Value.size(), '0');
}

void AddResultRow(TStorageContainer& Rows, sqlite3_stmt* Statement) {
  // A field that cannot be built throws out of here and through Query; the statement is still
  // finalized by its owner there.
  TStorageRow& Row = Rows.AddRow();
  const int Columns = sqlite3_column_count(Statement);
  for (int Column = 0; Column < Columns; ++Column) {
    const char* Name = sqlite3_column_name(Statement, Column);
    if (!Name) throw std::bad_alloc();
    if (sqlite3_column_type(Statement, Column) == SQLITE_NULL) {
      Row.AddField(BuildStorageField(Name, nullptr, TNullBoolean::ReadsTrue));
      continue;
    }
    const auto* Text = reinterpret_cast<const char*>(sqlite3_column_text(Statement, Column));
    // The length is asked after sqlite3_column_text, because that call may convert the value and
    // the count must be that of the converted text.
    const int Bytes = sqlite3_column_bytes(Statement, Column);
    std::string Value = Text ? std::string(Text, static_cast<size_t>(Bytes)) : std::string();
    if (std::string_view(Name).starts_with("dt_")) RestoreDateTimeDigits(Value);
    Row.AddField(BuildStorageField(Name, &Value, TNullBoolean::ReadsTrue));
  }
}

}  // namespace

// ---- TSQLite

TSQLite::TSQLite(const std::string& FileName) {
  const int Code = sqlite3_open_v2(FileName.c_str(), &FDatabase, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  // SQLite reads the file only at the first statement: a foreign file shows itself here.
  const bool Failed = Code != SQLITE_OK ? Fail(Code) : Query("SELECT count(*) FROM sqlite_master;", {}, nullptr);
  if (!Failed) return;
  // The destructor does not run for an object whose constructor throws, and SQLite can hand out a
  // handle even when opening fails, so it is closed here.
  sqlite3_close_v2(FDatabase);
  FDatabase = nullptr;
  throw EInvalidField(FLastErrorText);
}

TSQLite::~TSQLite() { sqlite3_close_v2(FDatabase); }

bool TSQLite::Fail(int Code) { return Fail(std::string(sqlite3_errstr(Code))); }

// Returns true in every case, so that a caller can record the text and report the failure in one
// return statement.
bool TSQLite::Fail(const std::string& Text) {
  FLastErrorText = Text;
  return true;
}

// Opens no transaction of its own: unless the text contains one, statements that ran before a
// failing one keep their effect.
bool TSQLite::Query(const std::string& SQL, const TStorageParams& Params, TStorageContainer* Rows) {
  const char* Next = SQL.data();
  const char* const End = SQL.data() + SQL.size();
  FRanStatement = false;
  while (Next < End) {
    sqlite3_stmt* Prepared = nullptr;
    const char* Tail = nullptr;
    // Compiles just the first statement at Next and sets Tail behind it. Since each one is
    // compiled after its predecessor ran, a statement can use a table created earlier in the same
    // text.
    int Code = sqlite3_prepare_v2(FDatabase, Next, static_cast<int>(End - Next), &Prepared, &Tail);
    TStatement Statement(Prepared);
    if (Code != SQLITE_OK) return Fail(Code);
    // SQLite stops reading at a NUL byte and would hand back the same place again and again.
    if (Tail == Next) return Fail(std::string(sqlite3_errstr(SQLITE_ERROR)) + ": NUL byte in the statement text");
    Next = Tail;
    if (!Statement) continue;  // only blanks or comments were left
    FRanStatement = true;

    // SQLite numbers parameters from 1, and a name used several times in a statement has a single
    // index.
    for (int Index = 1; Index <= sqlite3_bind_parameter_count(Statement.get()); ++Index) {
      const char* Name = sqlite3_bind_parameter_name(Statement.get(), Index);
      // The name includes its colon, as the keys of Params do. A nameless "?" has nothing to look
      // up and fails the statement.
      const auto Param = Name ? Params.find(std::string_view(Name)) : Params.end();
      if (Param == Params.end()) return Fail(std::string("parameter ") + (Name ? Name : "?") + " not bound");
      Code = BindValue(Statement.get(), Index, Param->second);
      if (Code != SQLITE_OK) return Fail(Code);
    }

    while ((Code = sqlite3_step(Statement.get())) == SQLITE_ROW) {
      if (!Rows) continue;
      // Tested only once a further row has arrived: with a limit of 2, a result of 2 rows ends
      // unmarked, while a third row sets the mark and is dropped. SQLITE_DONE then makes the early
      // stop pass as a normal end.
      if (Rows->Full()) {
        Rows->MarkRowsLeftOut();
        Code = SQLITE_DONE;
        break;
      }
      AddResultRow(*Rows, Statement.get());
    }
    if (Code != SQLITE_DONE) return Fail(Code);
  }
  FLastErrorText = sqlite3_errstr(SQLITE_OK);
  return false;
}

int64_t TSQLite::LastInsertRowid() const { return FDatabase ? sqlite3_last_insert_rowid(FDatabase) : -1; }

// ---- TSQLiteStorage

TSQLiteStorage::TSQLiteStorage(const std::string& DatabaseFile) : TCustomStorage(DatabaseFile) {
  try {
    FDatabase = std::make_unique<TSQLite>(DatabaseFile);
  } catch (const std::exception& E) {
    if (GlobalLog) GlobalLog->LogFmt(lmtError, lmdAll, "SQL", "Database initialization error: %1", {std::string(E.what())});
    throw EInvalidField(std::string("Database initialization error: ") + E.what());
  }
  // Write-ahead logging with synchronous NORMAL survives a crash of the process and keeps the
  // commits cheap; a power loss may drop the last commits, never corrupts the file.
  for (const char* Statement : {"PRAGMA journal_mode = WAL;", "PRAGMA synchronous = NORMAL;", "VACUUM;"}) {
    // Going through ExecSQL means that a failing statement is logged and raises EInvalidField out
    // of the constructor.
    SetSQL(Statement);
    ExecSQL();
  }
  SetSQL({});
}

TSQLiteStorage::~TSQLiteStorage() {
  SetSQL({});
  FDatabase.reset();
}

bool TSQLiteStorage::ExecSQL() {
  TStorageLock Guard(*this);
  if (SQL().empty()) return false;
  StartQueryTimer();
  if (FDatabase->Query(SQL(), Params(), nullptr)) {
    if (GlobalLog)
      GlobalLog->LogFmt(lmtError, lmdAll, "SQL", "ExcecSQL Error: %1 in query: %2", {FDatabase->LastErrorText(), SQL()});
    throw EInvalidField("DatabaseError: " + FDatabase->LastErrorText());
  }
  LogQueryTime();
  // A text of blanks and comments is as empty as no text: nothing ran.
  return FDatabase->RanStatement();
}

std::unique_ptr<TStorageContainer> TSQLiteStorage::OpenSQL() {
  TStorageLock Guard(*this);
  if (SQL().empty()) return nullptr;
  auto Rows = NewResult();
  StartQueryTimer();
  if (FDatabase->Query(SQL(), Params(), Rows.get())) {
    if (GlobalLog)
      GlobalLog->LogFmt(lmtError, lmdAll, "SQL", "OpenSQL Error: %1 in query: %2", {FDatabase->LastErrorText(), SQL()});
    throw EInvalidField("DatabaseError: " + FDatabase->LastErrorText());
  }
  LogQueryTime();
  // Callers need to test only the pointer: a container that is returned has its cursor on a first
  // row.
  if (Rows->Count() == 0) return nullptr;
  Rows->First();
  return Rows;
}

// The id belongs to the connection, not to a statement, so the caller must hold the lock from its
// insert until this call.
int32_t TSQLiteStorage::GetLastInsertID() {
  TStorageLock Guard(*this);
  return static_cast<int32_t>(FDatabase->LastInsertRowid());
}

// Asks the connection directly with its own bindings, so a statement text and parameters already
// set in the storage survive the check.
bool TSQLiteStorage::TableExists(const std::string& Table) {
  TStorageLock Guard(*this);
  TStorageContainer Rows;
  const bool Failed =
      FDatabase->Query("SELECT 1 AS i_found FROM sqlite_master WHERE type = 'table' AND name = :sTable COLLATE NOCASE;",
                       {{":sTable", Table}}, &Rows);
  return !Failed && Rows.Count() > 0;
}

bool TSQLiteStorage::ColumnExists(const std::string& Table, const std::string& Column) {
  TStorageLock Guard(*this);
  TStorageContainer Rows;
  const bool Failed = FDatabase->Query(
      "SELECT 1 AS i_found FROM pragma_table_info(:sTable) WHERE name = :sColumn COLLATE NOCASE;",
      {{":sTable", Table}, {":sColumn", Column}}, &Rows);
  return !Failed && Rows.Count() > 0;
}
