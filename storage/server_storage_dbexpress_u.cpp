/*
 * Runs statement texts on a MySQL or MariaDB server and reads their rows as text. ExecSQL and
 * OpenSQL take the SQL and parameters kept by the base class, SplitStatements cuts the text into
 * statements, and RunStatements passes them in turn to RunStatement, which connects if needed,
 * prepares, binds, executes and fetches. The public calls hold TStorageLock throughout, because
 * they share the connection, SQL text and last insert id. Database failures travel inside as
 * EDatabaseError, whose ConnectionLost flag decides about a second try, and leave as
 * EInvalidField, except in ColumnExists, which answers false.
 */
#include "server_storage_dbexpress_u.h"

#include "logdebug.h"

#include <errmsg.h>
#include <mysql.h>
#include <mysqld_error.h>

#include <algorithm>
#include <charconv>
#include <mutex>

namespace {

constexpr const char* Section = "DBEXPRESS";

// Space and the control characters. The cast matters where char is signed: a UTF-8 byte such as
// 0xC3 would be negative and pass for a blank.
bool IsBlank(char C) { return static_cast<unsigned char>(C) <= ' '; }
bool IsNameStart(char C) { return (C >= 'A' && C <= 'Z') || (C >= 'a' && C <= 'z') || C == '_'; }
bool IsNameChar(char C) { return IsNameStart(C) || (C >= '0' && C <= '9'); }

// The end of the quoted text that starts at Start (one past its closing quote). Backslashes escape
// inside '...' and "...", not inside `...`; a doubled quote stands for itself in all three.
size_t QuotedEnd(std::string_view SQL, size_t Start) {
  const char Quote = SQL[Start];
  size_t At = Start + 1;
  while (At < SQL.size()) {
    if (SQL[At] == '\\' && Quote != '`') {
      // Skips the escaped character, so \' does not close the text. A backslash at the very end
      // moves At past the size, which ends the loop and returns SQL.size().
      At += 2;
    } else if (SQL[At] == Quote) {
      if (At + 1 < SQL.size() && SQL[At + 1] == Quote) {
        At += 2;
      } else {
        return At + 1;
      }
    } else {
      ++At;
    }
  }
  return SQL.size();
}

// The end of the comment that starts at Start, or Start when none does.
size_t CommentEnd(std::string_view SQL, size_t Start) {
  // npos is the largest size_t, so min turns a missing line break into the end of the text. The
  // break itself stays outside the comment.
  const auto LineEnd = [&](size_t From) { return std::min(SQL.find('\n', From), SQL.size()); };
  if (SQL[Start] == '#') return LineEnd(Start);
  // MySQL takes -- as a comment only before a blank or the end of the text: in 5--:n the parameter
  // still has to be found.
  if (SQL.compare(Start, 2, "--") == 0 && (Start + 2 >= SQL.size() || IsBlank(SQL[Start + 2])))
    return LineEnd(Start);
  if (SQL.compare(Start, 2, "/*") == 0) {
    const size_t Close = SQL.find("*/", Start + 2);
    return Close == std::string_view::npos ? SQL.size() : Close + 2;
  }
  return Start;
}

bool IsConnectionLoss(unsigned Code) {
  return Code == CR_SERVER_GONE_ERROR || Code == CR_SERVER_LOST || Code == CR_SERVER_LOST_EXTENDED ||
         Code == ER_CONNECTION_KILLED;
}

// Connection and statement handles keep separate errors, hence the two overloads. Text and code go
// into the exception before unwinding can close the handle that holds them.
[[noreturn]] void Fail(MYSQL* Connection) {
  throw EDatabaseError(mysql_error(Connection), IsConnectionLoss(mysql_errno(Connection)));
}

[[noreturn]] void Fail(MYSQL_STMT* Statement) {
  throw EDatabaseError(mysql_stmt_error(Statement), IsConnectionLoss(mysql_stmt_errno(Statement)));
}

struct TStatementCloser {
  void operator()(MYSQL_STMT* Statement) const { mysql_stmt_close(Statement); }
};
struct TResultFreer {
  void operator()(MYSQL_RES* Result) const { mysql_free_result(Result); }
};

// The parameters of one execution, bound by position; the values stay in Values.
class TParamBinding {
public:
  // FBinds starts zero-filled, which the library reads as not NULL and signed. FLengths gets its
  // full size before any address is taken, since growing it later would leave dangling pointers.
  // The binds point into Values, which has to outlive the execution.
  TParamBinding(const TMySQLStatement& Statement, const TStorageParams& Values) : FBinds(Statement.Params.size()) {
    FLengths.resize(FBinds.size());
    for (size_t Index = 0; Index < FBinds.size(); ++Index) {
      // A name used twice in the statement has two entries in Params and is bound twice to the
      // same value. Values the statement does not name are ignored, so one set can serve several
      // statements.
      const auto Value = Values.find(std::string_view(Statement.Params[Index]));
      if (Value == Values.end()) throw EDatabaseError("parameter " + Statement.Params[Index] + " not bound");
      MYSQL_BIND& Bind = FBinds[Index];
      if (const auto* Number = std::get_if<int64_t>(&Value->second)) {
        Bind.buffer_type = MYSQL_TYPE_LONGLONG;
        Bind.buffer = const_cast<int64_t*>(Number);
      } else {
        const auto& Text = std::get<std::string>(Value->second);
        Bind.buffer_type = MYSQL_TYPE_STRING;
        Bind.buffer = const_cast<char*>(Text.data());
        Bind.buffer_length = Text.size();
        FLengths[Index] = Text.size();
        Bind.length = &FLengths[Index];
      }
    }
  }
  MYSQL_BIND* Binds() { return FBinds.data(); }

private:
  std::vector<MYSQL_BIND> FBinds;
  std::vector<unsigned long> FLengths;
};

// Every value of a result row as text: numbers as the client library writes them, texts as the
// bytes stored, NULL apart.
class TResultBinding {
public:
  // The vectors get their final size here, because Point hands out addresses of their elements.
  // my_bool is a char type in MariaDB Connector/C, so these elements have real addresses, unlike
  // those of vector<bool>.
  explicit TResultBinding(unsigned Columns)
      : FBinds(Columns), FBuffers(Columns, std::string(InitialSize, '\0')), FLengths(Columns), FNulls(Columns),
        FErrors(Columns) {
    for (unsigned Index = 0; Index < Columns; ++Index) Point(Index);
  }
  MYSQL_BIND* Binds() { return FBinds.data(); }

  // After a fetch: the value of Column, read whole when the buffer was too small for it.
  const std::string* Value(MYSQL_STMT* Statement, unsigned Column) {
    if (FNulls[Column]) return nullptr;
    const unsigned long Length = FLengths[Column];
    // For a text of 300 bytes the fetch fills the 256 of the first buffer but reports 300 in
    // FLengths. The buffer grows to 300, Point takes its new address, and the column is fetched
    // again from offset 0.
    if (Length > FBuffers[Column].size()) {
      FBuffers[Column].resize(Length);
      Point(Column);
      if (mysql_stmt_fetch_column(Statement, &FBinds[Column], Column, 0)) Fail(Statement);
    }
    // The buffer may be longer than this value, so the length decides, not a terminator. FValue is
    // reused: the returned pointer is good only until the next call.
    FValue.assign(FBuffers[Column].data(), Length);
    return &FValue;
  }

  // A value read whole leaves a bigger buffer behind for the next rows: bind it again.
  void Rebind(MYSQL_STMT* Statement) {
    // The statement keeps its own copy of the binds. Once Value has resized a buffer, that copy
    // holds the old address, and the next fetch would write to freed memory.
    if (mysql_stmt_bind_result(Statement, FBinds.data())) Fail(Statement);
  }

private:
  static constexpr size_t InitialSize = 256;

  void Point(unsigned Index) {
    MYSQL_BIND& Bind = FBinds[Index];
    Bind = MYSQL_BIND{};
    Bind.buffer_type = MYSQL_TYPE_STRING;
    Bind.buffer = FBuffers[Index].data();
    Bind.buffer_length = FBuffers[Index].size();
    Bind.length = &FLengths[Index];
    Bind.is_null = &FNulls[Index];
    Bind.error = &FErrors[Index];
  }

  std::vector<MYSQL_BIND> FBinds;
  std::vector<std::string> FBuffers;
  std::vector<unsigned long> FLengths;
  std::vector<my_bool> FNulls;
  std::vector<my_bool> FErrors;
  std::string FValue;
};

char LowerAscii(char C) { return (C >= 'A' && C <= 'Z') ? static_cast<char>(C - 'A' + 'a') : C; }

// Ignores case for ASCII letters only. The size test comes first because std::equal reads as many
// bytes from B as A has.
bool EqualsIgnoreCase(std::string_view A, std::string_view B) {
  return A.size() == B.size() &&
         std::equal(A.begin(), A.end(), B.begin(), [](char X, char Y) { return LowerAscii(X) == LowerAscii(Y); });
}

void LogSQLError(const std::string& Text, const TLogArgs& Args) {
  if (GlobalLog) GlobalLog->LogFmt(lmtError, lmdAll, "SQL", Text, Args);
}

}  // namespace

// ---- statement texts

std::vector<TMySQLStatement> SplitStatements(std::string_view SQL) {
  // The text "SELECT :a, ':b'; -- end" gives one statement, "SELECT ?, ':b'", with Params {":a"}.
  // The quoted name is copied untouched, and the rest is blank and comment, so Significant stays
  // false and it is dropped.
  std::vector<TMySQLStatement> Statements;
  TMySQLStatement Current;
  bool Significant = false;
  const auto Finish = [&] {
    if (Significant) Statements.push_back(std::move(Current));
    Current = {};
    Significant = false;
  };
  size_t At = 0;
  while (At < SQL.size()) {
    const char C = SQL[At];
    if (C == '\'' || C == '"' || C == '`') {
      const size_t End = QuotedEnd(SQL, At);
      Current.Text.append(SQL.substr(At, End - At));
      Significant = true;
      At = End;
    } else if (const size_t End = CommentEnd(SQL, At); End != At) {
      Current.Text.append(SQL.substr(At, End - At));
      At = End;
    } else if (C == ';') {
      Finish();
      ++At;
    } else if (C == ':' && At + 1 < SQL.size() && IsNameStart(SQL[At + 1])) {
      size_t NameEnd = At + 1;
      while (NameEnd < SQL.size() && IsNameChar(SQL[NameEnd])) ++NameEnd;
      // Order and repeats are kept, because TParamBinding matches names to placeholders by
      // position.
      Current.Params.emplace_back(SQL.substr(At, NameEnd - At));
      Current.Text += '?';
      Significant = true;
      At = NameEnd;
    } else {
      Significant = Significant || !IsBlank(C);
      Current.Text += C;
      ++At;
    }
  }
  Finish();
  return Statements;
}

TMySQLAddress ParseMySQLHostname(const std::string& Hostname) {
  TMySQLAddress Address;
  if (!Hostname.empty() && Hostname.front() == '/') {
    Address.Socket = Hostname;
    return Address;
  }
  size_t HostEnd = Hostname.size();
  size_t PortStart = std::string::npos;
  if (!Hostname.empty() && Hostname.front() == '[') {
    const size_t Close = Hostname.find(']');
    if (Close == std::string::npos) throw EDatabaseError("invalid Hostname " + Hostname);
    // In [::1]:3307 Close is 4: the host is the 3 characters from index 1, and the port starts at
    // 6.
    Address.Host = Hostname.substr(1, Close - 1);
    if (Close + 1 < Hostname.size()) {
      if (Hostname[Close + 1] != ':') throw EDatabaseError("invalid Hostname " + Hostname);
      PortStart = Close + 2;
    }
  } else {
    const size_t Colon = Hostname.find(':');
    // More than one colon: an IPv6 address without a port.
    if (Colon != std::string::npos && Hostname.find(':', Colon + 1) == std::string::npos) {
      HostEnd = Colon;
      PortStart = Colon + 1;
    }
    Address.Host = Hostname.substr(0, HostEnd);
  }
  if (PortStart != std::string::npos) {
    const char* Begin = Hostname.data() + PortStart;
    const char* End = Hostname.data() + Hostname.size();
    unsigned Port = 0;
    const auto [Ptr, Ec] = std::from_chars(Begin, End, Port);
    // from_chars accepts no sign and reports overflow through Ec. The Ptr test refuses 3307x, and
    // Begin == End a colon with nothing behind it. Port 0 is refused because Address.Port uses it
    // for the default.
    if (Begin == End || Ec != std::errc() || Ptr != End || Port == 0 || Port > 65535)
      throw EDatabaseError("invalid port in Hostname " + Hostname);
    Address.Port = Port;
  }
  return Address;
}

// ---- TDBExpressStorage

TDBExpressStorage::TDBExpressStorage(const std::string& ConfigFile) : TCustomStorage(ConfigFile) {
  TIniFile Ini(ConfigFile);
  if (!Configure(Ini)) {
    Ini.UpdateFile();
    return;
  }
  Connect();
}

TDBExpressStorage::TDBExpressStorage(TIniFile& Config) : TCustomStorage(Config.FileName()) {
  if (Configure(Config)) Connect();
}

TDBExpressStorage::~TDBExpressStorage() { Disconnect(); }

bool TDBExpressStorage::Configure(TIniFile& Ini) {
  FDatabase = Ini.ReadString(Section, "Database", "");
  if (FDatabase.empty()) {
    // The keys the operator has to fill in; values already there (a host, a user) are kept.
    static const std::pair<const char*, const char*> Template[] = {
        {"Drivername", "mysql"},   {"Database", ""},
        {"Hostname", ""},          {"User_name", ""},
        {"Password", ""},          {"GetDriverFunc", "getSQLDriverMYSQL"},
        {"LibraryName", "libsqlmy.so"}, {"VendorLib", "libmysqlclient.so"}};
    for (const auto& [Key, Value] : Template)
      if (!Ini.ValueExists(Section, Key)) Ini.WriteString(Section, Key, Value);
    LogSQLError("Database configfile contains invalid data", {});
    return false;
  }
  try {
    FAddress = ParseMySQLHostname(Ini.ReadString(Section, "Hostname", ""));
  } catch (const EDatabaseError& E) {
    LogSQLError("Database configfile initialization error: %1.%2", {ExceptionClassName(E), std::string(E.what())});
    throw EInvalidField("Database configfile initialization error: " + ExceptionClassName(E) + "." + E.what());
  }
  FUserName = Ini.ReadString(Section, "User_name", "");
  FPassword = Ini.ReadString(Section, "Password", "");
  // Tells RunStatement that a missing connection may be opened again; without a Database there is
  // nothing to connect to.
  FConfigured = true;
  return true;
}

void TDBExpressStorage::Connect() {
  // mysql_library_init is not thread-safe, so call_once runs it before the first mysql_init, which
  // would otherwise call it itself.
  static std::once_flag LibraryReady;
  std::call_once(LibraryReady, [] { mysql_library_init(0, nullptr, nullptr); });
  MYSQL* Connection = mysql_init(nullptr);
  if (!Connection) throw std::bad_alloc();
  const unsigned ConnectTimeout = 10;  // seconds
  mysql_options(Connection, MYSQL_OPT_CONNECT_TIMEOUT, &ConnectTimeout);
  // Texts are stored and read as the bytes given: no character set conversion on the way.
  mysql_options(Connection, MYSQL_SET_CHARSET_NAME, "binary");
  const char* Host = FAddress.Host.empty() ? nullptr : FAddress.Host.c_str();
  const char* Socket = FAddress.Socket.empty() ? nullptr : FAddress.Socket.c_str();
  if (!mysql_real_connect(Connection, Host, FUserName.c_str(), FPassword.c_str(), FDatabase.c_str(), FAddress.Port,
                          Socket, 0)) {
    // The message is copied before mysql_close frees the handle that holds it.
    const EDatabaseError Error(mysql_error(Connection));
    mysql_close(Connection);
    LogSQLError("Database initialization error: %1.%2", {ExceptionClassName(Error), std::string(Error.what())});
    throw EInvalidField("Database initialization error: " + ExceptionClassName(Error) + "." + Error.what());
  }
  FConnection = Connection;
}

void TDBExpressStorage::Disconnect() {
  if (FConnection) mysql_close(FConnection);
  FConnection = nullptr;
}

void TDBExpressStorage::RunStatement(const TMySQLStatement& Statement, const TStorageParams& Values,
                                     TStorageContainer* Rows) {
  if (!FConnection) {
    if (!FConfigured) throw EDatabaseError("no database configured in section DBEXPRESS");
    // Rewrapped into the type that the public methods catch. ConnectionLost stays false, so
    // RunStatements does not repeat a failed reconnect.
    try {
      Connect();
    } catch (const EInvalidField& E) {
      throw EDatabaseError(E.what());
    }
  }
  const std::unique_ptr<MYSQL_STMT, TStatementCloser> Prepared(mysql_stmt_init(FConnection));
  if (!Prepared) Fail(FConnection);
  MYSQL_STMT* Handle = Prepared.get();
  if (mysql_stmt_prepare(Handle, Statement.Text.data(), Statement.Text.size())) Fail(Handle);
  // A "?" outside quotes would be a placeholder without a name: "a = ? AND b = :x" has 2
  // placeholders but only 1 name.
  if (mysql_stmt_param_count(Handle) != Statement.Params.size())
    throw EDatabaseError("a statement file may hold named parameters only, no \"?\"");
  TParamBinding Params(Statement, Values);
  if (!Statement.Params.empty() && mysql_stmt_bind_param(Handle, Params.Binds())) Fail(Handle);
  if (mysql_stmt_execute(Handle)) Fail(Handle);
  // 0 means that the statement generated no id. The earlier one is kept, so a SELECT after an
  // INSERT does not lose it.
  if (const auto Id = mysql_stmt_insert_id(Handle); Id != 0) FLastInsertID = static_cast<int64_t>(Id);

  const std::unique_ptr<MYSQL_RES, TResultFreer> Metadata(mysql_stmt_result_metadata(Handle));
  if (!Metadata) return;
  // Brings the whole result to the client before a row is added. A connection lost on the way
  // throws while Rows has nothing of this statement, so the repeat cannot add rows twice.
  if (mysql_stmt_store_result(Handle)) Fail(Handle);
  if (!Rows) return;
  const unsigned Columns = mysql_num_fields(Metadata.get());
  const MYSQL_FIELD* Fields = mysql_fetch_fields(Metadata.get());
  TResultBinding Result(Columns);
  Result.Rebind(Handle);
  for (;;) {
    const int Code = mysql_stmt_fetch(Handle);
    if (Code == MYSQL_NO_DATA) break;
    if (Code == 1) Fail(Handle);
    // Tested after a successful fetch, so the mark is set only when there really is a row that
    // does not fit.
    if (Rows->Full()) {
      Rows->MarkRowsLeftOut();
      break;
    }
    TStorageRow& Row = Rows->AddRow();
    for (unsigned Column = 0; Column < Columns; ++Column)
      Row.AddField(BuildStorageField(Fields[Column].name, Result.Value(Handle, Column), TNullBoolean::ReadsFalse));
    if (Code == MYSQL_DATA_TRUNCATED) Result.Rebind(Handle);
  }
}

bool TDBExpressStorage::RunStatements(const std::vector<TMySQLStatement>& Statements, const TStorageParams& Values,
                                      TStorageContainer* Rows, bool Timed) {
  // Statements run in order and append to the same Rows. An error that reaches the caller ends the
  // loop, and later statements do not run.
  for (const TMySQLStatement& Statement : Statements) {
    if (Timed) StartQueryTimer();
    try {
      RunStatement(Statement, Values, Rows);
    } catch (const EDatabaseError& E) {
      if (!E.ConnectionLost()) throw;
      // Clears FConnection, so that RunStatement connects anew. The timer restarts to leave the
      // failed try out of the logged time, and an error in the second run goes to the caller.
      Disconnect();
      if (Timed) StartQueryTimer();
      RunStatement(Statement, Values, Rows);
    }
    if (Timed) LogQueryTime();
  }
  return !Statements.empty();
}

bool TDBExpressStorage::ExecSQL() {
  TStorageLock Guard(*this);
  if (SQL().empty()) return false;
  try {
    return RunStatements(SplitStatements(SQL()), Params(), nullptr, true);
  } catch (const EDatabaseError& E) {
    LogSQLError("ExecSQL Error: %1.%2 in query: %3", {ExceptionClassName(E), std::string(E.what()), SQL()});
    throw EInvalidField(std::string("DatabaseError: ") + E.what());
  }
}

std::unique_ptr<TStorageContainer> TDBExpressStorage::OpenSQL() {
  TStorageLock Guard(*this);
  if (SQL().empty()) return nullptr;
  auto Rows = NewResult();
  try {
    RunStatements(SplitStatements(SQL()), Params(), Rows.get(), true);
  } catch (const EDatabaseError& E) {
    LogSQLError("OpenSQL Error: %1.%2 in query: %3", {ExceptionClassName(E), std::string(E.what()), SQL()});
    throw EInvalidField("OpenSQL Error: " + ExceptionClassName(E) + "." + E.what() + " in query: " + SQL());
  }
  // No rows give nullptr, while a failure throws: StartStoredServers takes nullptr for an empty
  // database and then creates the default server.
  if (Rows->Count() == 0) return nullptr;
  Rows->First();
  return Rows;
}

// Answers from what RunStatement kept, so a reconnect does not lose the id; 0 before the first
// generated one.
int32_t TDBExpressStorage::GetLastInsertID() {
  TStorageLock Guard(*this);
  return static_cast<int32_t>(FLastInsertID);
}

bool TDBExpressStorage::TableExists(const std::string& Table) {
  TStorageLock Guard(*this);
  // A container of its own and a fixed query leave the caller's SQL text and parameters as they
  // are.
  TStorageContainer Tables;
  try {
    RunStatements(SplitStatements("SELECT TABLE_NAME AS s_name FROM information_schema.TABLES "
                                  "WHERE TABLE_SCHEMA = DATABASE()"),
                  {}, &Tables, false);
  } catch (const EDatabaseError& E) {
    LogSQLError("TableExists Error: %1.%2 in query: %3", {ExceptionClassName(E), std::string(E.what()), SQL()});
    throw EInvalidField("TableExists Error: " + ExceptionClassName(E) + "." + E.what() + " in query: " + SQL());
  }
  for (Tables.First(); !Tables.Eof(); Tables.Next())
    if (EqualsIgnoreCase(Tables.CurrentRow().FieldByName("s_name").GetAsString(), Table)) return true;
  return false;
}

bool TDBExpressStorage::ColumnExists(const std::string& Table, const std::string& Column) {
  TStorageLock Guard(*this);
  TStorageContainer Columns;
  try {
    RunStatements(SplitStatements("SELECT TABLE_NAME AS s_table, COLUMN_NAME AS s_name FROM information_schema.COLUMNS "
                                  "WHERE TABLE_SCHEMA = DATABASE()"),
                  {}, &Columns, false);
  } catch (const EDatabaseError&) {
    return false;  // asked only by the SQLite upgrades; a failure is no column
  }
  for (Columns.First(); !Columns.Eof(); Columns.Next()) {
    const TStorageRow& Row = Columns.CurrentRow();
    // Both names have to match in one row; a column of that name in another table does not count.
    if (EqualsIgnoreCase(Row.FieldByName("s_table").GetAsString(), Table) &&
        EqualsIgnoreCase(Row.FieldByName("s_name").GetAsString(), Column))
      return true;
  }
  return false;
}
