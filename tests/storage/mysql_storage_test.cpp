// The MySQL back end against a real MariaDB server: scripts/mariadb-test-server.sh starts one and
// prints the VX_MYSQL_* settings these tests read. Every test works in a database of its own.
// Under CI=true a missing server fails the tests; elsewhere they are skipped.

#include "accounts_u.h"
#include "clientobject_u.h"
#include "failed_serveradd_check.h"
#include "globalstorage_u.h"
#include "serverobject_u.h"
#include "server_storage_dbexpress_u.h"
#include "serverpaths_u.h"
#include "storage_functions.h"
#include "storage_test_support.h"
#include "tcpquery_u.h"

#include <mysql.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <unistd.h>

namespace {

// The slash at the end is needed: file names are appended directly, as in MySQLDir +
// "new_ban.sql".
const std::string MySQLDir = std::string(VX_SOURCE_DIR) + "/mysql_sql/";

// getenv gives null for an unset variable, which a std::string can't be built from. Unset and
// set-to-nothing both come back as "", so callers need only test for empty().
std::string Env(const char* Name) {
  const char* Value = std::getenv(Name);
  return Value ? Value : "";
}

bool InCI() { return Env("CI") == "true"; }

// A connection of the test's own, beside the storage's, for making and dropping databases.
class TAdminConnection {
public:
  // A failed connection is kept in FError instead of thrown, so that SetUp can decide between
  // skipping and failing. No default database is named, since the test's own is only created
  // through this connection. An empty port becomes 0, which leaves the choice to the client
  // library.
  TAdminConnection() : FConnection(mysql_init(nullptr)) {
    const std::string Port = Env("VX_MYSQL_PORT");
    if (!mysql_real_connect(FConnection, Env("VX_MYSQL_HOST").c_str(), Env("VX_MYSQL_USER").c_str(),
                            Env("VX_MYSQL_PASSWORD").c_str(), nullptr,
                            Port.empty() ? 0 : static_cast<unsigned>(std::stoul(Port)), nullptr, 0))
      FError = mysql_error(FConnection);
  }
  // Also frees the handle when the connection failed: mysql_init allocated it before the attempt.
  ~TAdminConnection() { mysql_close(FConnection); }
  // A copy would hold the same handle, and the second destructor would close it again.
  TAdminConnection(const TAdminConnection&) = delete;
  TAdminConnection& operator=(const TAdminConnection&) = delete;

  const std::string& Error() const { return FError; }
  // Runs one statement and marks the test as failed on an error without throwing, so TearDown can
  // use it too. Several statements in one text would be refused, because the connection is opened
  // without the multi-statement flag.
  void Exec(const std::string& SQL) {
    if (mysql_query(FConnection, SQL.c_str())) ADD_FAILURE() << SQL << ": " << mysql_error(FConnection);
  }

private:
  MYSQL* FConnection;
  std::string FError;
};

// The process id separates test processes running side by side on one server, the counter
// separates the tests of one process. With the prefix "vx" and process 4711 the first two names
// are vx_4711_1 and vx_4711_2.
std::string NewDatabaseName() {
  static std::atomic<int> Counter{0};
  return Env("VX_MYSQL_DATABASE") + "_" + std::to_string(::getpid()) + "_" + std::to_string(++Counter);
}

std::string HostWithPort() {
  const std::string Port = Env("VX_MYSQL_PORT");
  return Env("VX_MYSQL_HOST") + (Port.empty() ? "" : ":" + Port);
}

// A fresh database per test, a server.ini pointing at it, and the storage on it.
class MySQLStorageTest : public ::testing::Test {
protected:
  // Log and IniFile are both made from Dir, so Dir has to stay declared before them: members are
  // initialized in the order of their declaration, not of this list.
  MySQLStorageTest() : Log(Dir), IniFile(Dir.File("database.ini")) {}

  // Where this ends early through Unavailable, gtest doesn't run the test body, so the tests use
  // Storage without checking it. TearDown still runs and must cope with whatever was not set up by
  // then.
  void SetUp() override {
    if (Env("VX_MYSQL_USER").empty()) return Unavailable("VX_MYSQL_USER is not set");
    Admin = std::make_unique<TAdminConnection>();
    if (!Admin->Error().empty()) return Unavailable(Admin->Error());
    Database = NewDatabaseName();
    Admin->Exec("CREATE DATABASE `" + Database + "`");
    WriteConfig(HostWithPort(), Env("VX_MYSQL_PASSWORD"));
    // The ini file has to be complete before this: the constructor connects with what it finds
    // there and throws when it can't.
    Storage = std::make_unique<TDBExpressStorage>(IniFile);
  }

  // The storage goes first, so that its connection is closed before its database is dropped. Admin
  // is null when no user was configured, and Database is empty when the connection failed. The
  // name is set before the database is created, hence IF EXISTS.
  void TearDown() override {
    Storage.reset();
    if (Admin && !Database.empty()) Admin->Exec("DROP DATABASE IF EXISTS `" + Database + "`");
  }

  // FAIL and GTEST_SKIP return from the function they stand in, here only from this one. SetUp
  // therefore has to return right after the call, or it would go on without a server.
  void Unavailable(const std::string& Why) {
    const std::string Text = "no MariaDB test server (" + Why +
                             "); start one with: eval \"$(scripts/mariadb-test-server.sh)\"";
    if (InCI()) FAIL() << Text;
    GTEST_SKIP() << Text;
  }

  // Host and password are parameters so that a test can write a wrong or different one; the
  // database name comes from the member and must have been chosen by then. The whole file is
  // replaced, so keys written earlier are lost.
  void WriteConfig(const std::string& Hostname, const std::string& Password) {
    WriteFile(IniFile, "[DBEXPRESS]\nActive=1\nDatabase=" + Database + "\nHostname=" + Hostname +
                           "\nUser_name=" + Env("VX_MYSQL_USER") + "\nPassword=" + Password + "\n");
  }

  // The result is not looked at, since a failing statement raises an exception and so ends the
  // test by itself.
  void Exec(const std::string& SQL) {
    Storage->SetSQL(SQL);
    Storage->ExecSQL();
  }
  // Gives null when the query finds no row, so a test has to check the result before it reads from
  // it.
  std::unique_ptr<TStorageContainer> Open(const std::string& SQL) {
    Storage->SetSQL(SQL);
    return Storage->OpenSQL();
  }
  void CreateSchema() { ASSERT_TRUE(CreateTables(*Storage, MySQLDir)); }

  // Declared first and so destroyed last, after the members that work with files in this
  // directory.
  TTempDir Dir;
  TLogCapture Log;
  std::string IniFile;
  std::unique_ptr<TAdminConnection> Admin;
  std::string Database;
  std::unique_ptr<TDBExpressStorage> Storage;
};

// ---- statement texts (no server needed)

struct TSplitCase {
  const char* Name;
  const char* SQL;
  std::vector<std::string> Texts;
  std::vector<std::vector<std::string>> Params;
};

// Each statement comes back as a text with "?" for every name, and the names in the order of their
// placeholders: "SELECT :iA, :sB;" gives "SELECT ?, ?" with :iA and :sB, colons included. The
// semicolon is dropped, while blanks and comments before a statement stay, as the leading line
// break of the second DELETE shows.
TEST(SplitStatementsTest, CutsAtSemicolonsOutsideQuotesAndCommentsAndTurnsNamesIntoPlaceholders) {
  const std::vector<TSplitCase> Cases = {
      {"one statement", "SELECT :iA, :sB;", {"SELECT ?, ?"}, {{":iA", ":sB"}}},
      {"two statements", "DELETE FROM t;\nDELETE FROM u;\n", {"DELETE FROM t", "\nDELETE FROM u"}, {{}, {}}},
      {"no semicolon at the end", "SELECT :iA", {"SELECT ?"}, {{":iA"}}},
      {"quoted semicolon and name", "SELECT ';:iA', \":sB;\", `c;:d`;", {"SELECT ';:iA', \":sB;\", `c;:d`"}, {{}}},
      {"escaped and doubled quotes", R"(SELECT 'it''s;', 'a\';:iX';)", {R"(SELECT 'it''s;', 'a\';:iX')"}, {{}}},
      {"a double quote inside single quotes", "SELECT 'say \"hi;' , :iA;", {"SELECT 'say \"hi;' , ?"}, {{":iA"}}},
      {"comments", "-- a; :iA\n# b; :iB\n/* c; :iC */ SELECT :iD;", {"-- a; :iA\n# b; :iB\n/* c; :iC */ SELECT ?"},
       {{":iD"}}},
      {"blank and comment-only statements", " ; -- only\n ;", {}, {}},
      {"assignment and time are no names", "SET @a := 1, @b = '10:30';", {"SET @a := 1, @b = '10:30'"}, {{}}},
      {"a name's letter case is kept", "SELECT :iServerID, :dtCreated;", {"SELECT ?, ?"},
       {{":iServerID", ":dtCreated"}}},
  };
  for (const TSplitCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    const auto Statements = SplitStatements(Case.SQL);
    // Fatal, because the loop below indexes the expected lists by the number of statements
    // actually found.
    ASSERT_EQ(Statements.size(), Case.Texts.size());
    for (size_t I = 0; I < Statements.size(); ++I) {
      EXPECT_EQ(Statements[I].Text, Case.Texts[I]);
      EXPECT_EQ(Statements[I].Params, Case.Params[I]);
    }
  }
}

// A leading "/" makes the value a socket path. An IPv6 address needs brackets to carry a port:
// "::1" is all host, "[::1]:3307" is host ::1 with port 3307. Port 0 in the result means that none
// was given.
TEST(ParseMySQLHostnameTest, TakesHostPortAndSocketForms) {
  struct TCase {
    const char* Hostname;
    const char* Host;
    unsigned Port;
    const char* Socket;
  };
  for (const TCase& Case : std::vector<TCase>{{"", "", 0, ""},
                                              {"db.example", "db.example", 0, ""},
                                              {"127.0.0.1:3307", "127.0.0.1", 3307, ""},
                                              {"::1", "::1", 0, ""},
                                              {"[::1]:3307", "::1", 3307, ""},
                                              {"/run/mysqld/mysqld.sock", "", 0, "/run/mysqld/mysqld.sock"}}) {
    const TMySQLAddress Address = ParseMySQLHostname(Case.Hostname);
    EXPECT_EQ(Address.Host, Case.Host) << Case.Hostname;
    EXPECT_EQ(Address.Port, Case.Port) << Case.Hostname;
    EXPECT_EQ(Address.Socket, Case.Socket) << Case.Hostname;
  }
  // A colon must be followed by a whole number from 1 to 65535, so 0 and 65536 are the values just
  // outside the range. After a closing bracket only a port may follow, and a bracket left open is
  // refused too.
  for (const char* Bad : {"db:", "db:x", "db:0", "db:65536", "[::1]x", "[::1"})
    EXPECT_THROW(ParseMySQLHostname(Bad), EDatabaseError) << Bad;
}

// ---- opening and closing

TEST_F(MySQLStorageTest, OpensByHostAndPortAndBySocketAndCloses) {
  // An answer of false already proves the connection: a storage without one raises EInvalidField
  // on the same call.
  EXPECT_FALSE(Storage->TableExists("vx2_servers"));
  Storage.reset();
  // The socket half needs a setting of its own; without it the test ends here as passed, having
  // covered host and port only.
  if (Env("VX_MYSQL_SOCKET").empty()) return;
  WriteConfig(Env("VX_MYSQL_SOCKET"), Env("VX_MYSQL_PASSWORD"));
  Storage = std::make_unique<TDBExpressStorage>(IniFile);
  // DATABASE() names the database the session is really in, which shows that the Database key is
  // also honoured over the socket. The alias is needed because a result column must begin with a
  // type prefix such as "s_".
  const auto Rows = Open("SELECT DATABASE() AS s_name;");
  ASSERT_TRUE(Rows);
  EXPECT_EQ(Rows->CurrentRow().FieldByName("s_name").GetAsString(), Database);
}

TEST_F(MySQLStorageTest, ABadPasswordFailsWithTheInitializationErrorAndIsNeverLogged) {
  // The prefix makes the password wrong and the searched text non-empty even when the real
  // password is empty; a search for "" would match anywhere.
  const std::string Wrong = "wrong-" + Env("VX_MYSQL_PASSWORD");
  WriteConfig(HostWithPort(), Wrong);
  try {
    TDBExpressStorage Failing(IniFile);
    FAIL() << "opened with a bad password";
  } catch (const EInvalidField& E) {
    // rfind with position 0 matches only at the start. Just this much is compared, since the rest
    // of the server's message names the user and host and so differs between machines.
    EXPECT_EQ(std::string(E.what()).rfind("Database initialization error: EDatabaseError.Access denied", 0), 0u)
        << E.what();
    EXPECT_EQ(std::string(E.what()).find(Wrong), std::string::npos);
  }
  EXPECT_NE(Log.Text().find("Database initialization error: EDatabaseError.Access denied"), std::string::npos);
  EXPECT_EQ(Log.Text().find(Wrong), std::string::npos);
}

// An empty Database counts as not configured yet: the constructor fills in the missing keys, logs
// it and returns without a connection instead of throwing. Only later use of the storage raises.
TEST_F(MySQLStorageTest, ASectionWithoutDatabaseGetsTheTemplateAndNoConnection) {
  WriteFile(IniFile, "[DBEXPRESS]\nActive=1\nHostname=db.example\n");
  Storage = std::make_unique<TDBExpressStorage>(IniFile);
  const TIniFile Written(IniFile);
  // The default "?" tells a key that was written with an empty value from one that is not in the
  // file at all.
  EXPECT_EQ(Written.ReadString("DBEXPRESS", "Drivername", "?"), "mysql");
  EXPECT_EQ(Written.ReadString("DBEXPRESS", "Database", "?"), "");
  EXPECT_EQ(Written.ReadString("DBEXPRESS", "Hostname", "?"), "db.example");  // the operator's value stays
  EXPECT_EQ(Written.ReadString("DBEXPRESS", "User_name", "?"), "");
  EXPECT_EQ(Written.ReadString("DBEXPRESS", "Password", "?"), "");
  EXPECT_EQ(Written.ReadString("DBEXPRESS", "GetDriverFunc", "?"), "getSQLDriverMYSQL");
  EXPECT_EQ(Written.ReadString("DBEXPRESS", "LibraryName", "?"), "libsqlmy.so");
  EXPECT_EQ(Written.ReadString("DBEXPRESS", "VendorLib", "?"), "libmysqlclient.so");
  EXPECT_NE(Log.Text().find("Database configfile contains invalid data"), std::string::npos);
  // The object exists but has no connection, so each use of it must raise instead of answering "no
  // such table".
  EXPECT_THROW(Storage->TableExists("vx2_servers"), EInvalidField);
  EXPECT_THROW(CreateTables(*Storage, MySQLDir), EInvalidField);
}

// 99999 is above 65535, so the value is refused while the settings are read. The message says
// "configfile initialization error", unlike the "Database initialization error" of a login that
// the server turned down.
TEST_F(MySQLStorageTest, AnUnusableHostnameIsAConfigurationError) {
  WriteConfig("db.example:99999", Env("VX_MYSQL_PASSWORD"));
  try {
    TDBExpressStorage Failing(IniFile);
    FAIL() << "accepted port 99999";
  } catch (const EInvalidField& E) {
    EXPECT_STREQ(E.what(),
                 "Database configfile initialization error: EDatabaseError.invalid port in Hostname db.example:99999");
  }
}

TEST_F(MySQLStorageTest, TheStartUpOpensTheMySQLStorageWithItsOwnStatementDirectory) {
  TIniFile Ini(IniFile);
  // The start-up has to add the missing slash, as the comparison of SQLDir with MySQLDir below
  // shows; statement files are found by plain concatenation.
  Ini.WriteString("DBEXPRESS", "sqldir", MySQLDir.substr(0, MySQLDir.size() - 1));  // without the "/"
  // SQLDir is global and the start-up overwrites it. It is put back at the end so that later tests
  // in this process find their own directory.
  const std::string SavedSQLDir = SQLDir;
  ASSERT_TRUE(OpenGlobalStorage(Ini));
  EXPECT_TRUE(MySQLStorage);
  EXPECT_EQ(SQLDir, MySQLDir);
  EXPECT_NE(dynamic_cast<TDBExpressStorage*>(GlobalStorage.get()), nullptr);
  EXPECT_TRUE(GlobalStorage->TableExists("vx2_bans"));
  // Tables made fresh already have the columns that the upgrade files add, so no upgrade may run
  // on them.
  EXPECT_EQ(Log.Text().find("Upgrading"), std::string::npos);
  FreeGlobalStorage();
  SQLDir = SavedSQLDir;

  // Active but without a Database: the storage writes its template into this file, and the
  // start-up must then report failure instead of going on without a connection.
  TIniFile Unconfigured(Dir.File("other.ini"));
  Unconfigured.WriteString("DBEXPRESS", "Active", "1");
  EXPECT_FALSE(OpenGlobalStorage(Unconfigured));
  EXPECT_EQ(Unconfigured.ReadString("DBEXPRESS", "Drivername", ""), "mysql");  // written back by the start-up
  EXPECT_NE(Log.Text().find("Start_Server: unable to open database"), std::string::npos);
  FreeGlobalStorage();
}

// ---- tables

TEST_F(MySQLStorageTest, CreatesTheSixTablesOnceAndFindsTablesAndColumnsWithoutRegardToCase) {
  CreateSchema();
  // The log serves as the record of what was created. It must name all six tables after the first
  // call and be unchanged after the second, which proves that existing tables are left alone.
  const std::string First = Log.Text();
  for (const char* Table : {"vx2_servers", "vx2_server_privileges", "vx2_channels", "vx2_channel_privileges",
                            "vx2_clients", "vx2_bans"})
    EXPECT_NE(First.find(std::string("created table ") + Table), std::string::npos) << Table;
  CreateSchema();
  EXPECT_EQ(Log.Text(), First);
  EXPECT_TRUE(Storage->TableExists("VX2_Servers"));
  // One letter short of a real name, as is the column below: a match must cover the whole name,
  // not just its beginning.
  EXPECT_FALSE(Storage->TableExists("vx2_server"));
  EXPECT_TRUE(Storage->ColumnExists("vx2_clients", "DT_CLIENT_LASTONLINE"));
  EXPECT_FALSE(Storage->ColumnExists("vx2_clients", "dt_client_lastonlin"));
}

// ---- every statement file, side by side with the SQLite back end

enum class TKind { Create, Upgrade, Exec, Open };

// One statement file as a test parameter. Kind decides what StatementFileParityTest::Run prepares
// before the file and what it returns afterwards.
struct TFileCase {
  std::string File;
  TKind Kind;
};

// gtest uses this to print the parameter in its messages; without it a failure would show the raw
// bytes of the struct.
std::ostream& operator<<(std::ostream& Out, const TFileCase& Case) { return Out << Case.File; }

// Called while gtest registers the tests, before any SetUp, so it may use the files but no server.
// The name decides first, then the text: a query file must begin with SELECT, in capitals and at
// its very first byte. With a comment before it, the file would be run as Exec and its rows never
// compared.
std::vector<TFileCase> StatementFiles() {
  std::vector<TFileCase> Cases;
  for (const auto& Entry : std::filesystem::directory_iterator(MySQLDir)) {
    const std::string File = Entry.path().filename().string();
    const std::string Text = ReadFile(Entry.path().string());
    TKind Kind = TKind::Exec;
    if (File.rfind("create_", 0) == 0) Kind = TKind::Create;
    else if (File.rfind("upgrade_", 0) == 0) Kind = TKind::Upgrade;
    else if (Text.rfind("SELECT", 0) == 0) Kind = TKind::Open;
    Cases.push_back({File, Kind});
  }
  // A directory is listed in no particular order; sorting keeps the order of the tests the same
  // everywhere.
  std::sort(Cases.begin(), Cases.end(), [](const TFileCase& A, const TFileCase& B) { return A.File < B.File; });
  return Cases;
}

// Each table with its id column. Run sorts by that column, because without ORDER BY the two back
// ends need not return rows in the same order.
const std::vector<std::pair<std::string, std::string>> Tables = {
    {"vx2_servers", "i_server_id"},   {"vx2_server_privileges", "i_sp_id"}, {"vx2_channels", "i_channel_id"},
    {"vx2_channel_privileges", "i_cp_id"}, {"vx2_clients", "i_client_id"},  {"vx2_bans", "i_ban_id"}};

// The column each upgrade file adds, as "table.column". Run drops it before the upgrade and
// expects it back afterwards, so a new upgrade file needs an entry here.
const std::vector<std::pair<std::string, std::string>> UpgradeMarkers = {
    {"upgrade_1.sql", "vx2_servers.b_server_allow_codec_speex2150"},
    {"upgrade_2.sql", "vx2_servers.b_server_allow_codec_speex15000"},
    {"upgrade_3.sql", "vx2_clients.dt_client_lastonline"}};

// Every row as "name=value" texts, fields in name order.
std::vector<std::string> Dump(std::unique_ptr<TStorageContainer> Rows) {
  std::vector<std::string> Lines;
  // Null stands for a query without rows and becomes an empty list.
  if (!Rows) return Lines;
  for (Rows->First(); !Rows->Eof(); Rows->Next()) {
    const TStorageRow& Row = Rows->CurrentRow();
    std::string Line;
    // Every pair is followed by a blank, the last one too, which is why expected texts in this
    // file end in one: "i_n=1 ".
    for (int I = 0; I < Row.FieldCount(); ++I)
      Line += Row.GetFieldName(I) + "=" + Row.FieldByName(Row.GetFieldName(I)).GetAsString() + " ";
    Lines.push_back(Line);
  }
  return Lines;
}

// One test per statement file. Each gets its own MySQL database from the base fixture and a SQLite
// file in the same temporary directory, and both go through the same Run.
class StatementFileParityTest : public MySQLStorageTest, public ::testing::WithParamInterface<TFileCase> {
protected:
  // The same rows in both databases, all of server 1, so that every query finds one.
  static void Seed(TCustomStorage& Target) {
    // The order counts: in fresh tables the first server, client and channel each get id 1, and
    // the later rows refer to them by that number. The admin flag is written as -1, the stored
    // form of true.
    for (const char* SQL :
         {"INSERT INTO vx2_servers (i_server_udpport, s_server_name, dt_server_created) "
          "VALUES (8767, 'Server', '01012020000000000');",
          "INSERT INTO vx2_clients (i_client_server_id, s_client_name, s_client_password, dt_client_created) "
          "VALUES (1, 'alice', 'stored', '01012020000000000');",
          "INSERT INTO vx2_channels (i_channel_server_id, s_channel_name, s_channel_description, dt_channel_created) "
          "VALUES (1, 'Lobby', 'The lobby', '01012020000000000');",
          "INSERT INTO vx2_channel_privileges (i_cp_server_id, i_cp_channel_id, i_cp_client_id, b_cp_flag_admin) "
          "VALUES (1, 1, 1, -1);",
          "INSERT INTO vx2_server_privileges (i_sp_server_id, s_sp_usergroup) VALUES (1, '_ugSA');",
          "INSERT INTO vx2_bans (i_ban_server_id, s_ban_ip, dt_ban_created) VALUES (1, '192.0.2.1', '');"}) {
      Target.SetSQL(SQL);
      Target.ExecSQL();
    }
  }

  static void Bind(TCustomStorage& Target, const std::string& Param) {
    // The letter after the colon gives the type, so ":iServerID" is bound as an integer. The
    // values are those of the seeded rows (port 8767, "alice", "_ugSA", otherwise 1), so that
    // queries find something. Dates get a fixed time instead of the current one, or the two back
    // ends would store different texts.
    switch (Param[1]) {
      case 'i': Target.SetParamInteger(Param, Param == ":iPort" || Param == ":iServerPort" ? 8767 : 1); break;
      case 's': Target.SetParamString(Param, Param == ":sName" ? "alice" : Param == ":sGroup" ? "_ugSA" : "x"); break;
      case 'b': Target.SetParamBool(Param, true); break;
      default: Target.SetParamDateTime(Param, EncodeDateTime(2004, 3, 5, 14, 7, 9, 123));
    }
  }

  // Runs the file from Dir on Target the way its callers do; the rows of a query, or every table
  // afterwards.
  static std::vector<std::string> Run(TCustomStorage& Target, const std::string& Dir, const TFileCase& Case) {
    std::vector<std::string> Result;
    // Stays empty for every file that is not an upgrade, and is used only when Kind is Upgrade.
    const std::string Marker = [&] {
      for (const auto& [File, Column] : UpgradeMarkers)
        if (File == Case.File) return Column;
      return std::string();
    }();
    // CreateTables makes the tables with the newest columns, so the column is dropped again to get
    // the state the upgrade starts from. For upgrade_3.sql the dot is at position 11, giving table
    // vx2_clients and column dt_client_lastonline. No rows are seeded here.
    if (Case.Kind == TKind::Upgrade) {
      EXPECT_TRUE(CreateTables(Target, Dir));
      const size_t Dot = Marker.find('.');
      Target.SetSQL("ALTER TABLE " + Marker.substr(0, Dot) + " DROP COLUMN " + Marker.substr(Dot + 1) + ";");
      Target.ExecSQL();
    } else if (Case.Kind != TKind::Create) {
      EXPECT_TRUE(CreateTables(Target, Dir));
      Seed(Target);
    }
    EXPECT_TRUE(Target.LoadSQL(Dir + Case.File));
    // The names are taken from the loaded text itself, so a new parameter needs no change here as
    // long as its prefix gives the type and the default value suits the statement.
    for (const TMySQLStatement& Statement : SplitStatements(Target.SQL()))
      for (const std::string& Param : Statement.Params) Bind(Target, Param);
    // One permission row per server and group: the seeded group is taken.
    if (Case.File == "new_server_privilege.sql") Target.SetParamString(":sGroup", "_ugCA");
    // A query is judged by its rows alone.
    if (Case.Kind == TKind::Open) return Dump(Target.OpenSQL());
    EXPECT_TRUE(Target.ExecSQL());
    if (Case.Kind == TKind::Upgrade) {
      const size_t Dot = Marker.find('.');
      EXPECT_TRUE(Target.ColumnExists(Marker.substr(0, Dot), Marker.substr(Dot + 1)));
    }
    // All tables are compared, not just the one the file is about, so a statement that also
    // touches another table shows up.
    for (const auto& [Table, Id] : Tables) {
      // A create file makes its own table only, so the others may be missing. The name is added to
      // the result before the rows, which tells an empty table from a missing one.
      if (!Target.TableExists(Table)) continue;
      Result.push_back(Table);
      Target.SetSQL("SELECT * FROM " + Table + " ORDER BY " + Id + ";");
      for (const std::string& Line : Dump(Target.OpenSQL())) Result.push_back(Line);
    }
    return Result;
  }
};

TEST_P(StatementFileParityTest, RunsWithItsParametersAndLeavesWhatTheSQLiteFileLeaves) {
  const TFileCase& Case = GetParam();
  // Compared as sets, since the two dialects may use a name in another order or more than once;
  // what must agree is which names a caller has to bind.
  std::set<std::string> MySQLParams, SQLiteParams;
  for (const auto& Statement : SplitStatements(ReadFile(MySQLDir + Case.File)))
    MySQLParams.insert(Statement.Params.begin(), Statement.Params.end());
  for (const auto& Statement : SplitStatements(ReadFile(SourceSQLDir + Case.File)))
    SQLiteParams.insert(Statement.Params.begin(), Statement.Params.end());
  EXPECT_EQ(MySQLParams, SQLiteParams);

  TSQLiteStorage SQLite(Dir.File("server.dbs"));
  const std::vector<std::string> Expected = Run(SQLite, SourceSQLDir, Case);
  const std::vector<std::string> Actual = Run(*Storage, MySQLDir, Case);
  // Two empty results would pass as equal, although the query had found nothing to compare.
  if (Case.Kind == TKind::Open) {
    EXPECT_FALSE(Actual.empty()) << "no row";
  }
  EXPECT_EQ(Actual, Expected);
}

INSTANTIATE_TEST_SUITE_P(AllFiles, StatementFileParityTest, ::testing::ValuesIn(StatementFiles()),
                         [](const ::testing::TestParamInfo<TFileCase>& Info) {
                           // Cuts off ".sql", four characters, because gtest allows only letters,
                           // digits and underscores here: "new_ban.sql" becomes "new_ban".
                           return Info.param.File.substr(0, Info.param.File.size() - 4);
                         });

TEST(MySQLStatementFilesTest, EveryStatementFileHasItsMySQLCounterpart) {
  std::set<std::string> SQLite, MySQL;
  for (const auto& Entry : std::filesystem::directory_iterator(SourceSQLDir)) SQLite.insert(Entry.path().filename());
  for (const auto& Entry : std::filesystem::directory_iterator(MySQLDir)) MySQL.insert(Entry.path().filename());
  EXPECT_EQ(MySQL, SQLite);
  // The fixed number catches what the comparison can't: a file removed from both directories, or
  // added to both. Adjust it whenever a statement file comes or goes.
  EXPECT_EQ(MySQL.size(), 44u);
}

// ---- binding

TEST_F(MySQLStorageTest, BindsNamesWithoutRegardToCaseIgnoresExtraNamesAndRefusesUnboundOnes) {
  CreateSchema();
  Storage->LoadSQL(MySQLDir + "new_ban.sql");
  // The file spells this name :iServerID; the value must arrive all the same, as the check for 7
  // below shows.
  Storage->SetParamInteger(":ISERVERID", 7);
  Storage->SetParamString(":sby", ":sIP");  // a value holding another parameter's name stays a value
  Storage->SetParamString(":sIP", "192.0.2.9");
  // A date may also be bound as a text in its stored form: day, month, year, hour, minute, second
  // and milliseconds without separators, here 5 March 2004, 14:07:09.123.
  Storage->SetParamString(":dtcreated", "05032004140709123");
  Storage->SetParamInteger(":iMinutes", 5);
  Storage->SetParamInteger(":iNotInTheStatement", 1);
  ASSERT_TRUE(Storage->ExecSQL());
  auto Rows = Open("SELECT s_ban_by, s_ban_ip, i_ban_server_id FROM vx2_bans;");
  ASSERT_TRUE(Rows);
  EXPECT_EQ(Rows->CurrentRow().FieldByName("s_ban_by").GetAsString(), ":sIP");
  EXPECT_EQ(Rows->CurrentRow().FieldByName("s_ban_ip").GetAsString(), "192.0.2.9");
  EXPECT_EQ(Rows->CurrentRow().FieldByName("i_ban_server_id").GetAsInteger(), 7);

  Storage->LoadSQL(MySQLDir + "delete_ban_ip.sql");
  // Only one of the two parameters is bound. The :sIP value given for the insert above must not
  // carry over, or the statement would delete that ban.
  Storage->SetParamInteger(":iServerID", 7);
  try {
    Storage->ExecSQL();
    FAIL() << "ran with :sIP unbound";
  } catch (const EInvalidField& E) {
    EXPECT_STREQ(E.what(), "DatabaseError: parameter :sIP not bound");
  }
  EXPECT_NE(Log.Text().find("ExecSQL Error: EDatabaseError.parameter :sIP not bound in query: DELETE FROM vx2_bans"),
            std::string::npos);
  // The row is still there, so the refused statement never reached the server. Without rows this
  // would be null.
  EXPECT_TRUE(Open("SELECT i_ban_id FROM vx2_bans;"));
}

TEST_F(MySQLStorageTest, StoresBooleansAndDateTimesInTheirStoredFormsAndReadsThemTyped) {
  CreateSchema();
  const TDateTime When = EncodeDateTime(2004, 3, 5, 14, 7, 9, 123);
  Storage->LoadSQL(MySQLDir + "new_client.sql");
  Storage->SetParamString(":sName", "alice");
  Storage->SetParamString(":sPassword", "hash");
  Storage->SetParamInteger(":iServerID", 1);
  Storage->SetParamDateTime(":dtCreated", When);
  Storage->SetParamBool(":bServerAdmin", true);
  ASSERT_TRUE(Storage->ExecSQL());
  // The same columns are read twice. The prefix of a result column decides how its value is
  // converted, so the aliases i_admin and s_created show what is really stored, while the original
  // names b_ and dt_ give the typed values.
  auto Raw = Open("SELECT b_client_privilege_serveradmin AS i_admin, dt_client_created AS s_created, "
                  "b_client_privilege_serveradmin, dt_client_created, dt_client_lastonline, "
                  "NULL AS b_null, NULL AS i_null, NULL AS s_null FROM vx2_clients;");
  ASSERT_TRUE(Raw);
  const TStorageRow& Row = Raw->CurrentRow();
  // True is stored as -1, not 1, so SQL that compares such a column with 1 would miss it. False is
  // stored as 0, as the edit below shows.
  EXPECT_EQ(Row.FieldByName("i_admin").GetAsInteger(), -1);
  EXPECT_EQ(Row.FieldByName("s_created").GetAsString(), "05032004140709123");
  EXPECT_TRUE(Row.FieldByName("b_client_privilege_serveradmin").GetAsBoolean());
  EXPECT_EQ(Row.FieldByName("dt_client_created").GetAsDateTime(), StorageTextToDateTime("05032004140709123"));
  EXPECT_EQ(Row.FieldByName("dt_client_lastonline").GetAsDateTime(), 0.0);  // NULL
  EXPECT_FALSE(Row.FieldByName("b_null").GetAsBoolean());
  EXPECT_EQ(Row.FieldByName("i_null").GetAsInteger(), 0);
  EXPECT_EQ(Row.FieldByName("s_null").GetAsString(), "");

  Storage->LoadSQL(MySQLDir + "edit_client.sql");
  Storage->SetParamInteger(":iClientId", 1);
  Storage->SetParamString(":sName", "alice");
  Storage->SetParamString(":sPassword", "hash");
  Storage->SetParamBool(":bServerAdmin", false);
  Storage->SetParamInteger(":iServerID", 1);
  ASSERT_TRUE(Storage->ExecSQL());
  EXPECT_EQ(Open("SELECT b_client_privilege_serveradmin AS i_admin FROM vx2_clients;")
                ->CurrentRow().FieldByName("i_admin").GetAsInteger(),
            0);
}

TEST_F(MySQLStorageTest, ResultRulesMatchTheOtherBackEnd) {
  // No row means a null result, not an empty container.
  EXPECT_EQ(Open("SELECT 1 AS i_one FROM DUAL WHERE 1 = 0;"), nullptr);
  // The prefix must be a known type in lower case: "S_" is refused like a name without any prefix.
  // A known prefix whose value doesn't convert raises EConvertError instead.
  EXPECT_THROW(Open("SELECT 1 AS S_upper;"), EDB);
  EXPECT_THROW(Open("SELECT 1 AS plain;"), EDB);
  EXPECT_THROW(Open("SELECT 'x' AS i_number;"), EConvertError);
  // A value longer than the first read buffer comes whole, also in the rows after it.
  const auto Rows = Open("SELECT REPEAT('a', 5000) AS s_long UNION ALL SELECT REPEAT('b', 7000);");
  ASSERT_TRUE(Rows);
  EXPECT_EQ(Rows->CurrentRow().FieldByName("s_long").GetAsString(), std::string(5000, 'a'));
  // The second value is longer than the first, so room that was enough for 5000 bytes has to grow
  // again for 7000.
  Rows->Next();
  EXPECT_EQ(Rows->CurrentRow().FieldByName("s_long").GetAsString(), std::string(7000, 'b'));
  Storage->SetSQL("");
  EXPECT_FALSE(Storage->ExecSQL());
  EXPECT_EQ(Storage->OpenSQL(), nullptr);
  // A failed load must also clear the statement: if the previous text stayed, the next ExecSQL
  // would run it again.
  EXPECT_FALSE(Storage->LoadSQL(MySQLDir + "missing.sql"));
  EXPECT_FALSE(Storage->ExecSQL());
}

TEST_F(MySQLStorageTest, TextsOfAnyBytesAreStoredAndReadBackUnchanged) {
  CreateSchema();
  // The text with the zero byte is given its length, 3 + 1 + 4 = 8, since a plain literal would
  // end at that byte and the case would test only "nul".
  const std::vector<std::string> Texts = {
      "it's",          "back\\slash",  "two\\\\backslashes", std::string("nul\0byte", 8), "'; DROP TABLE vx2_clients; --",
      "\" OR \"1\"=\"1", ":sPassword",  "\xE4\xF6\xFC\xFF\x80 latin-1 bytes", "\xC3\xA4 utf-8", "100% _under_"};
  // Each text passes through a parameter three times: stored as name, stored as password, and used
  // as the search value. Finding exactly one row shows that it matches itself and none of the
  // earlier texts.
  for (const std::string& Text : Texts) {
    Storage->LoadSQL(MySQLDir + "new_client.sql");
    Storage->SetParamString(":sName", Text);
    Storage->SetParamString(":sPassword", Text);
    Storage->SetParamInteger(":iServerID", 1);
    Storage->SetParamDateTime(":dtCreated", Now());
    Storage->SetParamBool(":bServerAdmin", false);
    ASSERT_TRUE(Storage->ExecSQL());
    Storage->LoadSQL(MySQLDir + "read_clients_name.sql");
    Storage->SetParamString(":sName", Text);
    Storage->SetParamInteger(":iServerID", 1);
    const auto Rows = Storage->OpenSQL();
    ASSERT_TRUE(Rows);
    EXPECT_EQ(Rows->Count(), 1);
    EXPECT_EQ(Rows->CurrentRow().FieldByName("s_client_name").GetAsString(), Text);
    EXPECT_EQ(Rows->CurrentRow().FieldByName("s_client_password").GetAsString(), Text);
  }
  EXPECT_TRUE(Storage->TableExists("vx2_clients"));
  EXPECT_EQ(Open("SELECT COUNT(*) AS i_count FROM vx2_clients;")->CurrentRow().FieldByName("i_count").GetAsInteger(),
            static_cast<int32_t>(Texts.size()));
  // Login names and passwords compare by their bytes: letter case counts.
  Storage->LoadSQL(MySQLDir + "read_clients_name.sql");
  // The first text stored was "it's"; in capitals it must find nothing.
  Storage->SetParamString(":sName", "IT'S");
  Storage->SetParamInteger(":iServerID", 1);
  EXPECT_EQ(Storage->OpenSQL(), nullptr);
}

TEST_F(MySQLStorageTest, SearchClientTakesALikePatternWithoutRegardToLetterCase) {
  CreateSchema();
  for (const char* Name : {"alice", "Malice", "bob"}) {
    Storage->LoadSQL(MySQLDir + "new_client.sql");
    Storage->SetParamString(":sName", Name);
    Storage->SetParamString(":sPassword", "");
    Storage->SetParamInteger(":iServerID", 1);
    Storage->SetParamDateTime(":dtCreated", Now());
    Storage->SetParamBool(":bServerAdmin", false);
    Storage->ExecSQL();
  }
  // Turns the null of an empty result into 0, so that the callers can compare plain numbers.
  const auto Count = [&](const std::string& Pattern) {
    Storage->LoadSQL(MySQLDir + "search_client.sql");
    Storage->SetParamInteger(":iServerID", 1);
    Storage->SetParamString(":sName", Pattern);
    const auto Rows = Storage->OpenSQL();
    return Rows ? Rows->Count() : 0;
  };
  // Both alice and Malice contain "lic" in some letter case. Without "%" the pattern must cover
  // the whole name, so "alice" finds only one of them.
  EXPECT_EQ(Count("%LIC%"), 2);
  EXPECT_EQ(Count("alice"), 1);
  EXPECT_EQ(Count("%"), 3);
}

// ---- statements, ids, failures

TEST_F(MySQLStorageTest, GivesTheIdOfTheLastInsertedRow) {
  CreateSchema();
  for (int Expected = 1; Expected <= 2; ++Expected) {
    Storage->LoadSQL(MySQLDir + "new_ban.sql");
    Storage->SetParamInteger(":iServerID", 1);
    Storage->SetParamString(":sBy", "admin");
    Storage->SetParamString(":sIP", "192.0.2." + std::to_string(Expected));
    Storage->SetParamDateTime(":dtCreated", Now());
    Storage->SetParamInteger(":iMinutes", 0);
    ASSERT_TRUE(Storage->ExecSQL());
    EXPECT_EQ(Storage->GetLastInsertID(), Expected);
  }
  // An UPDATE creates no id, and the one from the last INSERT must survive it.
  Exec("UPDATE vx2_bans SET i_ban_minutes = 5;");
  EXPECT_EQ(Storage->GetLastInsertID(), 2);
  EXPECT_EQ(NewBan(*Storage, 1, MySQLDir, "admin", "198.51.100.1", 10), 3);
  Storage->LoadSQL(MySQLDir + "read_bans.sql");
  Storage->SetParamInteger(":iServerID", 1);
  const auto Rows = Storage->OpenSQL();
  ASSERT_TRUE(Rows);
  ASSERT_EQ(Rows->Count(), 3);
  // The result starts at its first row, so two steps lead to the third, the ban that NewBan
  // stored.
  for (int I = 0; I < 2; ++I) Rows->Next();
  EXPECT_EQ(Rows->CurrentRow().FieldByName("i_ban_id").GetAsInteger(), 3);
}

TEST_F(MySQLStorageTest, RunsEveryStatementOfATextInOrderAndSplitsOnlyOutsideQuotes) {
  // Semicolons inside quotes must not split, a double quote inside single quotes must not open a
  // new string, and the last statement has to run although no semicolon ends it.
  Exec("CREATE TABLE t (i_n INT, s_text VARBINARY(64)); INSERT INTO t VALUES (1, 'a;b'); "
       "INSERT INTO t VALUES (2, 'say \"hi;'); INSERT INTO t VALUES (3, 'no semicolon after me')");
  Storage->SetSQL("UPDATE t SET s_text = :sText WHERE i_n = 1;");
  // The value looks like the end of one statement and the start of another. The text is split
  // before values are put in, so it is stored as it is and all three rows remain.
  Storage->SetParamString(":sText", "x; DELETE FROM t;");
  ASSERT_TRUE(Storage->ExecSQL());
  EXPECT_EQ(Dump(Open("SELECT i_n, s_text FROM t ORDER BY i_n;")),
            (std::vector<std::string>{"i_n=1 s_text=x; DELETE FROM t; ", "i_n=2 s_text=say \"hi; ",
                                      "i_n=3 s_text=no semicolon after me "}));
}

TEST_F(MySQLStorageTest, AFailingStatementIsLoggedOnceAndRaisesWhileTheStatementsAfterItDoNotRun) {
  Exec("CREATE TABLE t (i_n INT PRIMARY KEY);");
  // The first INSERT succeeds, the second breaks the primary key and the third is never reached.
  // What has already run is not rolled back, so exactly the row 1 is left.
  Storage->SetSQL("INSERT INTO t VALUES (1); INSERT INTO t VALUES (1); INSERT INTO t VALUES (2);");
  try {
    Storage->ExecSQL();
    FAIL() << "a duplicate key passed";
  } catch (const EInvalidField& E) {
    EXPECT_EQ(std::string(E.what()).rfind("DatabaseError: Duplicate entry", 0), 0u) << E.what();
  }
  const std::string Text = Log.Text();
  const size_t First = Text.find("ExecSQL Error: EDatabaseError.Duplicate entry");
  ASSERT_NE(First, std::string::npos);
  // Searching from just after the first hit finds a second log line, if there were one.
  EXPECT_EQ(Text.find("ExecSQL Error", First + 1), std::string::npos);
  EXPECT_EQ(Dump(Open("SELECT i_n FROM t;")), std::vector<std::string>{"i_n=1 "});

  try {
    Open("SELECT i_n FROM missing_table;");
    FAIL() << "a missing table passed";
  } catch (const EInvalidField& E) {
    // A failed query raises another text than a failed ExecSQL: it begins with "OpenSQL Error" and
    // carries the statement.
    EXPECT_EQ(std::string(E.what()).rfind("OpenSQL Error: EDatabaseError.Table", 0), 0u) << E.what();
    EXPECT_NE(std::string(E.what()).find(" in query: SELECT i_n FROM missing_table;"), std::string::npos);
  }
}

TEST_F(MySQLStorageTest, ALostConnectionIsOpenedAgainWithoutALogLine) {
  CreateSchema();
  const auto Id = Open("SELECT CONNECTION_ID() AS i_id;");
  ASSERT_TRUE(Id);
  // Ended from the second connection, so the storage learns of the loss only with its next
  // statement.
  Admin->Exec("KILL CONNECTION " + Id->CurrentRow().FieldByName("i_id").GetAsString());
  const std::string Before = Log.Text();
  Storage->LoadSQL(MySQLDir + "new_server.sql");
  Storage->SetParamInteger(":iServerPort", 9000);
  Storage->SetParamDateTime(":dtServerCreated", Now());
  EXPECT_TRUE(Storage->ExecSQL());
  EXPECT_EQ(Storage->GetLastInsertID(), 1);
  EXPECT_EQ(Log.Text(), Before);
  // Another connection id proves that the storage really reconnected, and did not merely survive
  // the KILL.
  EXPECT_NE(Open("SELECT CONNECTION_ID() AS i_id;")->CurrentRow().FieldByName("i_id").GetAsString(),
            Id->CurrentRow().FieldByName("i_id").GetAsString());
}

TEST_F(MySQLStorageTest, ARowLimitStopsTheReadAndMarksTheResultOnce) {
  const std::string Three = "SELECT 1 AS i_n UNION ALL SELECT 2 UNION ALL SELECT 3;";
  Storage->SetSQL(Three);
  // The limit counts for the next statement only. Of three rows two are kept, and RowsLeftOut
  // tells that there was more; the same query run again without a limit gives all three and no
  // mark.
  Storage->SetRowLimit(2);
  auto Rows = Storage->OpenSQL();
  ASSERT_TRUE(Rows);
  EXPECT_EQ(Rows->Count(), 2);
  EXPECT_TRUE(Rows->RowsLeftOut());
  Storage->SetSQL(Three);
  Rows = Storage->OpenSQL();
  ASSERT_TRUE(Rows);
  EXPECT_EQ(Rows->Count(), 3);
  EXPECT_FALSE(Rows->RowsLeftOut());
  // A limit whose statement never ran (an empty text) does not reach the next statement.
  Storage->SetSQL("");
  Storage->SetRowLimit(2);
  EXPECT_FALSE(Storage->OpenSQL());
  Storage->SetSQL(Three);
  Rows = Storage->OpenSQL();
  ASSERT_TRUE(Rows);
  EXPECT_EQ(Rows->Count(), 3);
}

// ---- the query's serveradd on this back end

TEST_F(MySQLStorageTest, AServerAddThatCannotStartStoresNothing) {
  CreateSchema();
  // Both are globals that the server code reads; they point at this test's directory for its
  // duration and are restored at the end.
  const std::string SavedSQLDir = SQLDir, SavedIniFileName = IniFileName;
  SQLDir = MySQLDir;
  IniFileName = Dir.File("main.ini");
  WriteFile(IniFileName, "[Main Config]\nBoundToIp=127.0.0.1\n");
  VirtualServerList = std::make_unique<TVirtualServerList>();
  TClientRecord* Account = NewClient();
  Account->LoginName = "root";
  // The account has to be stored before the query starts: the check logs in with this name and
  // password to send its serveradd.
  Account->ServerFlags = sfSuperAdmin;
  Account->SetNewPassword("rootpw");
  EXPECT_EQ(DBAddSuperUser(*Storage, Account), 0);
  FreeAndClearClient(Account);
  {
    // The block ends the query before the server list is torn down below. Port 0 lets the system
    // choose a free port, which BoundPort then reports, so tests running at once don't collide.
    TTCPQuery Query(Storage.get(), 0);
    ASSERT_TRUE(Query.Active());
    ExpectFailedServerAddStoresNothing(Query.BoundPort(), "root", "rootpw");
  }
  StopVirtualServer(0);
  VirtualServerList.reset();
  SQLDir = SavedSQLDir;
  IniFileName = SavedIniFileName;
}

}  // namespace
