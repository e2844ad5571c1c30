#pragma once
// The storage abstraction: one object shared by every thread, running statement files from the
// statement directory with named parameters, and returning typed result rows.

#include "datetime_u.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// Missing result column, database initialisation failure, failed statement.
class EInvalidField : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// A result column whose name carries none of the known type prefixes.
class EDB : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// A stored value that its column's type cannot hold, or a read the field's type does not offer.
class EConvertError : public std::invalid_argument {
public:
  using std::invalid_argument::invalid_argument;
};

// Whether E is one of the three above: the database refused a statement or gave a result the
// caller cannot read. The query and the web administration answer it as a database error.
bool IsStorageFailure(const std::exception& E);

// One typed value of a result column; the column name's prefix chose the class.
class TCustomStorageField {
public:
  explicit TCustomStorageField(std::string FieldName) : Name(std::move(FieldName)) {}
  virtual ~TCustomStorageField() = default;
  TCustomStorageField(const TCustomStorageField&) = delete;
  TCustomStorageField& operator=(const TCustomStorageField&) = delete;

  const std::string Name;

  virtual std::string GetAsString() const = 0;
  virtual bool GetAsBoolean() const;
  virtual int32_t GetAsInteger() const;
  virtual void SetAsString(const std::string& Value) = 0;
  virtual void SetAsBoolean(bool Value);
  virtual void SetAsInteger(int32_t Value);
  virtual void SetAsDateTime(TDateTime Value);
  virtual TDateTime GetAsDateTime() const;

protected:
  [[noreturn]] void Unsupported(const char* Operation) const;
};

class TStringStorageField : public TCustomStorageField {
public:
  using TCustomStorageField::TCustomStorageField;
  std::string GetAsString() const override { return FValue; }
  void SetAsString(const std::string& Value) override { FValue = Value; }

private:
  std::string FValue;
};

class TIntegerStorageField : public TCustomStorageField {
public:
  using TCustomStorageField::TCustomStorageField;
  std::string GetAsString() const override { return std::to_string(FValue); }
  void SetAsString(const std::string& Value) override;
  int32_t GetAsInteger() const override { return FValue; }
  void SetAsInteger(int32_t Value) override { FValue = Value; }

private:
  int32_t FValue = 0;
};

class TBooleanStorageField : public TCustomStorageField {
public:
  using TCustomStorageField::TCustomStorageField;
  std::string GetAsString() const override { return FValue ? "-1" : "0"; }
  void SetAsString(const std::string& Value) override;
  bool GetAsBoolean() const override { return FValue; }
  int32_t GetAsInteger() const override { return FValue ? 1 : 0; }
  void SetAsBoolean(bool Value) override { FValue = Value; }
  void SetAsInteger(int32_t Value) override { FValue = Value != 0; }

private:
  bool FValue = false;
};

class TDateTimeStorageField : public TCustomStorageField {
public:
  using TCustomStorageField::TCustomStorageField;
  std::string GetAsString() const override { return DateTimeToStorageText(FValue); }
  // The zero date-time for a text of any length but 17.
  void SetAsString(const std::string& Value) override;
  TDateTime GetAsDateTime() const override { return FValue; }
  void SetAsDateTime(TDateTime Value) override { FValue = Value; }

private:
  TDateTime FValue = 0;
};

// How a back end reads a NULL in a Boolean column.
enum class TNullBoolean { ReadsTrue, ReadsFalse };

// The field for one result column by its name's prefix ("s_", "i_", "b_", "dt_", letter case
// significant), filled with Value (nullptr for NULL). A name without a known prefix is logged and
// raises EDB.
std::unique_ptr<TCustomStorageField> BuildStorageField(const std::string& Name, const std::string* Value,
                                                       TNullBoolean NullBoolean);

// One result row: its fields sorted by name, names compared without regard to letter case.
class TStorageRow {
public:
  // A second field under a name already present is discarded.
  void AddField(std::unique_ptr<TCustomStorageField> Field);
  // EInvalidField "field <name> not found" when the row lacks the column.
  TCustomStorageField& FieldByName(std::string_view Name) const;
  int FieldCount() const { return static_cast<int>(FFields.size()); }
  // The name at Index in name order; empty for an index out of range.
  std::string GetFieldName(int Index) const;

private:
  std::vector<std::unique_ptr<TCustomStorageField>> FFields;
};

// One result set with a cursor; -1 until the first row is added.
class TStorageContainer {
public:
  TStorageRow& AddRow();
  void First() { FCursor = 0; }
  void Next() { ++FCursor; }
  int Count() const { return static_cast<int>(FRows.size()); }
  bool Eof() const { return FCursor >= Count(); }
  // std::out_of_range when the cursor is not on a row.
  TStorageRow& CurrentRow() const;

  // A back end stops reading a result once the container holds MaxRows rows (0: no limit) and
  // marks that rows were left out.
  void LimitRows(int MaxRows) { FMaxRows = MaxRows; }
  bool Full() const { return FMaxRows > 0 && Count() >= FMaxRows; }
  void MarkRowsLeftOut() { FRowsLeftOut = true; }
  bool RowsLeftOut() const { return FRowsLeftOut; }

private:
  std::vector<std::unique_ptr<TStorageRow>> FRows;
  int32_t FCursor = -1;
  int FMaxRows = 0;
  bool FRowsLeftOut = false;
};

// A bound parameter in its stored form: integers and Booleans (-1/0) as integers, texts and
// date-times (the 17-digit form) as text.
using TStorageParamValue = std::variant<int64_t, std::string>;

struct TCaseInsensitiveLess {
  using is_transparent = void;
  bool operator()(std::string_view A, std::string_view B) const;
};

// Parameter name (with its colon) to value; names match without regard to letter case. A back end
// binds, for each statement it runs, the parameters that statement names; a name the statement
// lacks is ignored, and a parameter of the statement without a value fails the statement.
using TStorageParams = std::map<std::string, TStorageParamValue, TCaseInsensitiveLess>;

// The storage, one object shared by every thread. The statement text and the bindings belong to
// whoever holds Lock, so every sequence of load, bind, run and last insert id is made under it.
// The lock is recursive: a routine holding it may call another that takes it again, and the
// back ends take it themselves around each use of the connection. It is the last lock in the
// process's lock order: its holder takes no other lock but the log writer's.
class TCustomStorage {
public:
  explicit TCustomStorage(std::string Config);
  virtual ~TCustomStorage() = default;
  TCustomStorage(const TCustomStorage&) = delete;
  TCustomStorage& operator=(const TCustomStorage&) = delete;

  void Lock() { FLock.lock(); }
  void Unlock() { FLock.unlock(); }

  // Makes the file's text the statement text and forgets every binding; a missing or unreadable
  // file is logged and leaves the statement text empty, so the run that follows does nothing.
  bool LoadSQL(const std::string& FileName);
  // Sets a statement text without a file and without bindings.
  void SetSQL(std::string Text);
  const std::string& SQL() const { return FSQL; }

  void SetParamString(const std::string& Name, const std::string& Value);
  void SetParamBool(const std::string& Name, bool Value);
  void SetParamDateTime(const std::string& Name, TDateTime Value);
  void SetParamInteger(const std::string& Name, int32_t Value);

  // Runs every statement of the statement text. False for a text without any statement (empty, or
  // blanks and comments only: nothing ran); a failing statement is logged under "SQL" and raises
  // EInvalidField, it never returns False.
  virtual bool ExecSQL() = 0;
  // Runs the statement text as a query: nullptr for an empty text or when no row comes back.
  virtual std::unique_ptr<TStorageContainer> OpenSQL() = 0;
  // The next OpenSQL of the statement now set reads at most MaxRows rows of its result (0: all) and
  // marks its container when it left rows out. Set under the lock, after SetSQL or LoadSQL (which
  // clear it), right before that OpenSQL.
  void SetRowLimit(int MaxRows) { FRowLimit = MaxRows; }
  // The id that the database gave the row most recently inserted through this storage.
  virtual int32_t GetLastInsertID() = 0;
  virtual bool TableExists(const std::string& Table) = 0;
  virtual bool ColumnExists(const std::string& Table, const std::string& Column) = 0;

  const std::string& Config() const { return FConfig; }

  bool LogSlowQueries = false;
  int32_t SlowQueryThreshold = 20;  // milliseconds

protected:
  const TStorageParams& Params() const { return FParams; }
  // A container for OpenSQL, with the row limit set for it (which is then used up).
  std::unique_ptr<TStorageContainer> NewResult();
  void StartQueryTimer();
  // Logs the statement text (its parameter names, never the bound values) when slow.
  void LogQueryTime();

private:
  std::string FSQL;
  TStorageParams FParams;
  int FRowLimit = 0;
  std::recursive_mutex FLock;
  std::chrono::steady_clock::time_point FQueryStart;
  std::string FConfig;
};

// Holds the storage lock for one scope.
class TStorageLock {
public:
  explicit TStorageLock(TCustomStorage& Storage) : FStorage(Storage) { FStorage.Lock(); }
  ~TStorageLock() { FStorage.Unlock(); }
  TStorageLock(const TStorageLock&) = delete;
  TStorageLock& operator=(const TStorageLock&) = delete;

private:
  TCustomStorage& FStorage;
};
