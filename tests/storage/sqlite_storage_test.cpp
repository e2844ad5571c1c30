// The SQLite back end: opening, binding, multi-statement files, stored forms, failures.

#include "storage_test_support.h"

#include <sqlite3.h>

namespace {

// Fixture for the tests that need an open storage holding the empty table t. They set or load a
// statement, bind its parameters by name, run it with ExecSQL or OpenSQL, and then read the table
// back to see what SQLite really holds. The helpers cover the repeated parts: a statement file, a
// column's stored type, and the text of a failure.
class SQLiteStorageTest : public StorageTest {
protected:
  // GoogleTest builds a new fixture and calls this before each test, so row counts never depend on
  // another test. The declared types matter: the TEXT affinity of s_text and dt_when keeps leading
  // zeros that an INTEGER column would drop.
  void SetUp() override { Exec("CREATE TABLE t (i_id INTEGER PRIMARY KEY AUTOINCREMENT, s_text TEXT, i_num INTEGER, "
                               "b_flag INTEGER, dt_when TEXT);"); }

  // The statement file Name in the test's directory with Text.
  std::string StatementFile(const std::string& Name, const std::string& Text) {
    // The file is written before its path is returned, so the call can stand directly as the
    // argument of LoadSQL.
    WriteFile(Dir.File(Name), Text);
    return Dir.File(Name);
  }

  // The value and type that SQLite holds for one column of the row with that id.
  std::string Stored(const std::string& Column, int Id) {
    // typeof shows the storage class that a getter's conversion would hide, for example integer:-5
    // against text:-5. Column goes into the SQL as it stands, so pass a plain column name. The
    // alias needs its s_ prefix because a result column without a known prefix is refused. A NULL
    // column makes the whole concatenation NULL.
    auto Rows = Open("SELECT typeof(" + Column + ") || ':' || " + Column + " AS s_v FROM t WHERE i_id = " +
                     std::to_string(Id) + ";");
    return Rows ? Rows->CurrentRow().FieldByName("s_v").GetAsString() : "<no row>";
  }

  // Returns the message so that one comparison checks both that ExecSQL threw and what it said.
  // Only EInvalidField and types derived from it are caught; another exception escapes and fails
  // the test. A plain false from ExecSQL also ends as "<no error>".
  std::string ExpectDatabaseError() {
    try {
      Storage->ExecSQL();
    } catch (const EInvalidField& E) {
      return E.what();
    }
    return "<no error>";
  }
};

TEST_F(SQLiteStorageTest, StoredFormsOfTheFourBindings) {
  Storage->LoadSQL(StatementFile("ins.sql", "INSERT INTO t (s_text, i_num, b_flag, dt_when) "
                                            "VALUES (:sText, :iNum, :bFlag, :dtWhen);"));
  Storage->SetParamString(":sText", "007");
  Storage->SetParamInteger(":iNum", -5);
  Storage->SetParamBool(":bFlag", true);
  Storage->SetParamDateTime(":dtWhen", EncodeDateTime(2004, 3, 5, 14, 7, 9, 123));
  ASSERT_TRUE(Storage->ExecSQL());
  const int Id = Storage->GetLastInsertID();

  EXPECT_EQ(Stored("s_text", Id), "text:007");  // leading zeros stay text
  EXPECT_EQ(Stored("i_num", Id), "integer:-5");
  // True is stored as -1 and false as 0, so SQL that compares b_flag with 1 would miss the true
  // rows.
  EXPECT_EQ(Stored("b_flag", Id), "integer:-1");
  // The form is day, month, year, hour, minute, second and milliseconds without separators: 05 03
  // 2004 14 07 09 123, always seventeen digits here because each part is padded with zeros.
  EXPECT_EQ(Stored("dt_when", Id), "text:05032004140709123");

  auto Rows = Open("SELECT s_text, i_num, b_flag, dt_when FROM t;");
  ASSERT_TRUE(Rows);
  ASSERT_EQ(Rows->Count(), 1);
  const TStorageRow& Row = Rows->CurrentRow();
  EXPECT_EQ(Row.FieldByName("s_text").GetAsString(), "007");
  EXPECT_EQ(Row.FieldByName("i_num").GetAsInteger(), -5);
  EXPECT_TRUE(Row.FieldByName("b_flag").GetAsBoolean());
  EXPECT_EQ(Row.FieldByName("b_flag").GetAsString(), "-1");
  EXPECT_DOUBLE_EQ(Row.FieldByName("dt_when").GetAsDateTime(), EncodeDateTime(2004, 3, 5, 14, 7, 9, 123));

  // The second pass binds the empty and zero values; of these only the false flag is checked in
  // its stored form.
  Storage->LoadSQL(Dir.File("ins.sql"));
  Storage->SetParamString(":sText", "");
  Storage->SetParamInteger(":iNum", 0);
  Storage->SetParamBool(":bFlag", false);
  Storage->SetParamDateTime(":dtWhen", 0);
  Storage->ExecSQL();
  EXPECT_EQ(Stored("b_flag", Storage->GetLastInsertID()), "integer:0");
}

TEST_F(SQLiteStorageTest, TextsComeBackAsTheBytesGiven) {
  // Each text would be damaged by a different shortcut: pasting into SQL, replacing parameter
  // names inside values, checking for UTF-8, or stopping at a NUL. The length 10 is needed for
  // "nul\0inside" (3 + 1 + 6 bytes), since without it the string would end after "nul".
  const std::string Texts[] = {"it's", "a, \"quoted\" text", ":iNum inside", "line\nbreak", "\xff\xfe bytes",
                               std::string("nul\0inside", 10), "'; DROP TABLE t; --"};
  for (const std::string& Text : Texts) {
    Storage->SetSQL("INSERT INTO t (s_text, i_num) VALUES (:sText, :iNum);");
    Storage->SetParamString(":sText", Text);
    Storage->SetParamInteger(":iNum", 1);
    Storage->ExecSQL();
    Storage->SetSQL("SELECT s_text FROM t WHERE i_id = :iId;");
    // The id is asked for after the SELECT has been set, so this also relies on SetSQL leaving the
    // last insert id alone.
    Storage->SetParamInteger(":iId", Storage->GetLastInsertID());
    auto Rows = Storage->OpenSQL();
    ASSERT_TRUE(Rows);
    EXPECT_EQ(Rows->CurrentRow().FieldByName("s_text").GetAsString(), Text);
  }
  // The last text contains a DROP TABLE; the table still being there shows that it was stored and
  // not run.
  EXPECT_TRUE(Storage->TableExists("t"));
}

TEST_F(SQLiteStorageTest, ParameterNamesMatchWithoutRegardToCase) {
  Storage->SetSQL("INSERT INTO t (i_num, s_text) VALUES (:iClientId, :sNAME);");
  Storage->SetParamInteger(":iClientID", 9);
  Storage->SetParamString(":sName", "x");
  Storage->SetParamString(":sUnused", "ignored");  // a name the statement lacks is ignored
  ASSERT_TRUE(Storage->ExecSQL());
  EXPECT_EQ(Stored("i_num", Storage->GetLastInsertID()), "integer:9");
  // A later binding of the same name in another case replaces the first.
  Storage->SetSQL("INSERT INTO t (i_num) VALUES (:iNum);");
  Storage->SetParamInteger(":iNum", 1);
  Storage->SetParamInteger(":INUM", 2);
  Storage->ExecSQL();
  EXPECT_EQ(Stored("i_num", Storage->GetLastInsertID()), "integer:2");
}

TEST_F(SQLiteStorageTest, AParameterLeftUnboundFailsAndNamesItInTheLog) {
  Storage->SetSQL("INSERT INTO t (i_num, s_text) VALUES (:iNum, :sPassword);");
  Storage->SetParamString(":sPassword", "hunter2");
  EXPECT_EQ(ExpectDatabaseError(), "DatabaseError: parameter :iNum not bound");
  auto Rows = Open("SELECT i_id FROM t;");
  // The missing binding is found before the insert takes effect, so no partly filled row is left
  // behind.
  EXPECT_FALSE(Rows);
  const std::string Logged = Log.Text();
  EXPECT_NE(Logged.find("ExcecSQL Error: parameter :iNum not bound in query: INSERT INTO t"), std::string::npos);
  // The log quotes the statement with its placeholders, so the parameter's name appears while its
  // value does not.
  EXPECT_NE(Logged.find(":sPassword"), std::string::npos);
  EXPECT_EQ(Logged.find("hunter2"), std::string::npos);  // bound values never reach the log
}

TEST_F(SQLiteStorageTest, AFileOfSeveralStatementsRunsThemAllEachWithItsParameters) {
  // The parameter :iFirst occurs in the first and third statements and is bound once. No statement
  // uses all four names, so each must take only its own from the shared set.
  Storage->LoadSQL(StatementFile("multi.sql",
                                 "INSERT INTO t (i_num) VALUES (:iFirst);\n"
                                 "-- a comment between statements\n"
                                 "INSERT INTO t (i_num, s_text) VALUES (:iSecond, :sText);\n"
                                 "UPDATE t SET b_flag = :bFlag WHERE i_num = :iFirst;\n"));
  Storage->SetParamInteger(":iFirst", 1);
  Storage->SetParamInteger(":iSecond", 2);
  // The semicolon is inside a bound value and must not be taken for the end of a statement.
  Storage->SetParamString(":sText", "semi;colon");
  Storage->SetParamBool(":bFlag", true);
  ASSERT_TRUE(Storage->ExecSQL());
  auto Rows = Open("SELECT i_num, s_text, b_flag FROM t ORDER BY i_num;");
  ASSERT_TRUE(Rows);
  ASSERT_EQ(Rows->Count(), 2);
  EXPECT_TRUE(Rows->CurrentRow().FieldByName("b_flag").GetAsBoolean());
  Rows->Next();
  EXPECT_EQ(Rows->CurrentRow().FieldByName("s_text").GetAsString(), "semi;colon");
  // The UPDATE matched only the row with i_num 1, so b_flag was never set in this second row.
  EXPECT_TRUE(Rows->CurrentRow().FieldByName("b_flag").GetAsBoolean());  // NULL reads as true here

  // A query file of several statements returns the rows of each.
  Storage->SetSQL("SELECT i_num FROM t WHERE i_num = :iA; SELECT i_num FROM t WHERE i_num = :iB;");
  Storage->SetParamInteger(":iA", 1);
  Storage->SetParamInteger(":iB", 2);
  Rows = Storage->OpenSQL();
  ASSERT_TRUE(Rows);
  // One row comes from each SELECT, joined into a single result.
  EXPECT_EQ(Rows->Count(), 2);

  // The statement that fails stops the ones after it.
  Storage->SetSQL("INSERT INTO t (i_num) VALUES (3); INSERT INTO nowhere VALUES (1); INSERT INTO t (i_num) VALUES (4);");
  // This is SQLite's general text for the error code, not the detailed message that would name the
  // missing table.
  EXPECT_EQ(ExpectDatabaseError(), "DatabaseError: SQL logic error");
  Rows = Open("SELECT i_num FROM t WHERE i_num >= 3;");
  ASSERT_TRUE(Rows);
  // The 3 stays and the 4 is never inserted. Without a BEGIN in the text each statement commits by
  // itself, so a failure does not undo the ones before it.
  EXPECT_EQ(Rows->Count(), 1);
}

TEST_F(SQLiteStorageTest, EmptyAndMissingStatementsRunNothing) {
  // A valid INSERT is set first on purpose: if the failed load kept the old text, ExecSQL would
  // run it and the query below would find a row.
  Storage->SetSQL("INSERT INTO t (i_num) VALUES (1);");
  EXPECT_FALSE(Storage->LoadSQL(Dir.File("missing.sql")));
  EXPECT_EQ(Storage->SQL(), "");
  EXPECT_FALSE(Storage->ExecSQL());
  EXPECT_FALSE(Storage->OpenSQL());
  EXPECT_FALSE(Open("SELECT i_id FROM t;"));
  EXPECT_NE(Log.Text().find("SQL file not found " + Dir.File("missing.sql")), std::string::npos);
  // Blanks and comments are no statement either.
  Storage->SetSQL("\n  -- nothing to do\n/* at all */\n");
  // Text with nothing to run is reported by false, not by an exception.
  EXPECT_FALSE(Storage->ExecSQL());
}

// What the SQLite 2 shell's dump of an older installation leaves: the table as the old schema
// declared it and every number-like value unquoted, so a date-time of the days 1 to 9 arrives as
// a number (or, in a text column, as a text) without its leading zero.
TEST_F(SQLiteStorageTest, ADateTimeThatLostItsLeadingZeroInADumpReadsAsItsSeventeenDigits) {
  Storage->LoadSQL(StatementFile("dump.sql",
                                 "BEGIN TRANSACTION;\n"
                                 "CREATE TABLE old (i_id INTEGER PRIMARY KEY, dt_number DATETIME, dt_text VARCHAR(17), "
                                 "s_number VARCHAR(10));\n"
                                 "INSERT INTO old VALUES(1,5012025143000000,5012025143000000,0123);\n"
                                 "INSERT INTO old VALUES(2,15012025143000000,NULL,NULL);\n"
                                 "COMMIT;\n"));
  ASSERT_TRUE(Storage->ExecSQL());
  auto Rows = Open("SELECT typeof(dt_number) AS s_type, dt_number, dt_text, s_number FROM old ORDER BY i_id;");
  ASSERT_TRUE(Rows);
  const TStorageRow& Row = Rows->CurrentRow();
  // DATETIME gives the column NUMERIC affinity, so the unquoted literal is held as an integer. The
  // VARCHAR column turns the same literal into text, but its leading zero is already gone by then.
  EXPECT_EQ(Row.FieldByName("s_type").GetAsString(), "integer");
  // The stored 5012025143000000 has sixteen digits; one zero in front makes seventeen, which read
  // as 05 01 2025 14 30 00 000.
  EXPECT_EQ(Row.FieldByName("dt_number").GetAsString(), "05012025143000000");
  EXPECT_DOUBLE_EQ(Row.FieldByName("dt_number").GetAsDateTime(), EncodeDateTime(2025, 1, 5, 14, 30, 0, 0));
  EXPECT_EQ(Row.FieldByName("dt_text").GetAsString(), "05012025143000000");
  // The literal 0123 is parsed as the number 123 before it becomes text. The s_ prefix marks a
  // plain string, so no digit is put back.
  EXPECT_EQ(Row.FieldByName("s_number").GetAsString(), "123");  // only date-times are restored
  Rows->Next();
  // Days from 10 on already have seventeen digits and must come back unchanged.
  EXPECT_EQ(Rows->CurrentRow().FieldByName("dt_number").GetAsString(), "15012025143000000");
}

TEST_F(SQLiteStorageTest, ANulByteInTheStatementTextFailsWithTheSQLError) {
  using namespace std::string_literals;
  // The NUL stands at the start, between two statements and at the end inside a comment; all three
  // are refused alike. The s suffix keeps the full length, where a plain literal would be cut at
  // its first NUL.
  for (const std::string& SQL : {"\0INSERT INTO t (i_num) VALUES (1);"s,
                                 "INSERT INTO t (i_num) VALUES (1);\0INSERT INTO t (i_num) VALUES (2);"s,
                                 "INSERT INTO t (i_num) VALUES (1);  -- note\0"s}) {
    Storage->SetSQL(SQL);
    EXPECT_EQ(ExpectDatabaseError(), "DatabaseError: SQL logic error: NUL byte in the statement text");
  }
  auto Rows = Open("SELECT i_num FROM t WHERE i_num = 2;");
  EXPECT_FALSE(Rows);  // nothing after the NUL ran
}

TEST_F(SQLiteStorageTest, AQueryWithoutRowsGivesNothing) {
  // No rows means a null pointer and not an empty result, so callers must test the pointer before
  // using Count or CurrentRow.
  EXPECT_EQ(Open("SELECT i_id FROM t;"), nullptr);
  Exec("INSERT INTO t (i_num) VALUES (1);");
  auto Rows = Open("SELECT i_id FROM t;");
  ASSERT_TRUE(Rows);
  EXPECT_EQ(Rows->Count(), 1);
  // A new result already stands on its first row; no Next is needed before reading.
  EXPECT_FALSE(Rows->Eof());
}

TEST_F(SQLiteStorageTest, AColumnWithoutATypePrefixIsRefused) {
  Exec("INSERT INTO t (i_num) VALUES (1);");
  // The alias replaces the column's own name, so the prefix of i_num does not help. The prefix
  // decides how a value is read.
  EXPECT_THROW(Open("SELECT i_num AS num FROM t;"), EDB);
  EXPECT_NE(Log.Text().find("unknown field descriptor in header: num"), std::string::npos);
  // A text in an integer column is a conversion error of the read.
  Exec("INSERT INTO t (i_num) VALUES ('abc');");
  // INTEGER affinity leaves 'abc' as text because it is no number. The error comes while the rows
  // are being read, so one bad value costs the whole result, including the good first row.
  EXPECT_THROW(Open("SELECT i_num FROM t;"), EConvertError);
}

TEST_F(SQLiteStorageTest, TableAndColumnTests) {
  EXPECT_TRUE(Storage->TableExists("t"));
  EXPECT_TRUE(Storage->TableExists("T"));
  EXPECT_FALSE(Storage->TableExists("t2"));
  EXPECT_FALSE(Storage->TableExists(""));
  EXPECT_TRUE(Storage->ColumnExists("t", "s_text"));
  EXPECT_FALSE(Storage->ColumnExists("t", "s_other"));
  EXPECT_FALSE(Storage->ColumnExists("missing", "s_text"));
  // A name that contains SQL is simply not found; the check that follows shows that its DROP TABLE
  // did not run.
  EXPECT_FALSE(Storage->ColumnExists("t; DROP TABLE t", "s_text"));
  EXPECT_TRUE(Storage->TableExists("t"));
}

TEST_F(SQLiteStorageTest, SlowQueriesAreLoggedWithParameterNamesOnly) {
  Storage->LogSlowQueries = true;
  // A threshold below zero lets even a statement that takes 0 ms count as slow, so the test needs
  // no delay.
  Storage->SlowQueryThreshold = -1;
  Storage->SetSQL("INSERT INTO t (s_text)\nVALUES (:sPassword);");
  Storage->SetParamString(":sPassword", "secret-value");
  Storage->ExecSQL();
  const std::string Logged = Log.Text();
  EXPECT_NE(Logged.find("QueryTime: "), std::string::npos);
  // The line break in the statement appears as a space, which keeps the log entry on one line.
  EXPECT_NE(Logged.find("ms, SQL: INSERT INTO t (s_text) VALUES (:sPassword);"), std::string::npos);
  EXPECT_EQ(Logged.find("secret-value"), std::string::npos);
}

TEST_F(SQLiteStorageTest, DatabaseLockedByAnotherConnectionFailsAtOnce) {
  sqlite3* Other = nullptr;
  ASSERT_EQ(sqlite3_open(Dir.File("server.dbs").c_str(), &Other), SQLITE_OK);
  // The second connection holds the write lock on the same database file until its ROLLBACK, which
  // therefore has to come before the retry.
  ASSERT_EQ(sqlite3_exec(Other, "BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr), SQLITE_OK);
  Storage->SetSQL("INSERT INTO t (i_num) VALUES (1);");
  EXPECT_EQ(ExpectDatabaseError(), "DatabaseError: database is locked");
  sqlite3_exec(Other, "ROLLBACK;", nullptr, nullptr, nullptr);
  sqlite3_close(Other);
  // The statement is run again without a new SetSQL, so its text must survive the failed attempt.
  EXPECT_TRUE(Storage->ExecSQL());
}

TEST_F(SQLiteStorageTest, ReopenedDatabaseUsesWriteAheadLogging) {
  Exec("INSERT INTO t (i_num) VALUES (1);");
  // The old storage is destroyed first. With the assignment alone, the new one would be
  // constructed while the old connection was still open.
  Storage.reset();
  Storage = std::make_unique<TSQLiteStorage>(Dir.File("server.dbs"));
  auto Rows = Open("SELECT journal_mode AS s_mode FROM pragma_journal_mode; "
                   "SELECT synchronous AS i_sync FROM pragma_synchronous;");
  ASSERT_TRUE(Rows);
  EXPECT_EQ(Rows->CurrentRow().FieldByName("s_mode").GetAsString(), "wal");
  Rows->Next();
  // The WAL mode is kept in the database file, but synchronous belongs to the connection and has
  // to be set at each opening.
  EXPECT_EQ(Rows->CurrentRow().FieldByName("i_sync").GetAsInteger(), 1);  // NORMAL
  ASSERT_TRUE(Open("SELECT i_id FROM t;"));
}

// This test does without the fixture because the constructor itself is what must fail.
TEST(SQLiteOpenTest, AFileThatIsNotAnSQLite3DatabaseFailsToOpen) {
  TTempDir Dir;
  TLogCapture Log(Dir);
  struct Case {
    const char* Name;
    std::string Content;
  };
  const Case Cases[] = {
      {"sqlite2.dbs", std::string("** This file contains an SQLite 2.1 database **") + std::string(2000, '\0')},
      {"text.dbs", std::string(4096, 'x')},
  };
  for (const Case& C : Cases) {
    WriteFile(Dir.File(C.Name), C.Content);
    try {
      TSQLiteStorage Storage(Dir.File(C.Name));
      // ADD_FAILURE records the failure and lets the loop go on, so both files are tried; the name
      // tells which one opened.
      ADD_FAILURE() << C.Name << " opened";
    } catch (const EInvalidField& E) {
      EXPECT_STREQ(E.what(), "Database initialization error: file is not a database") << C.Name;
    }
  }
  EXPECT_NE(Log.Text().find("Database initialization error: file is not a database"), std::string::npos);
  // SQLite creates a missing database file but not missing directories, so this path cannot be
  // opened.
  EXPECT_THROW(TSQLiteStorage(Dir.File("no/such/dir/server.dbs")), EInvalidField);
}

TEST_F(SQLiteStorageTest, ARowLimitStopsTheReadAndMarksTheResultOnce) {
  // In a compound SELECT the first part names the columns, so one alias gives all three rows the
  // name i_n.
  const std::string Three = "SELECT 1 AS i_n UNION ALL SELECT 2 UNION ALL SELECT 3;";
  Storage->SetSQL(Three);
  Storage->SetRowLimit(2);
  auto Rows = Storage->OpenSQL();
  ASSERT_TRUE(Rows);
  EXPECT_EQ(Rows->Count(), 2);
  // Two of the three rows are kept, and the flag tells the caller that the result is incomplete.
  EXPECT_TRUE(Rows->RowsLeftOut());
  Storage->SetSQL(Three);
  Rows = Storage->OpenSQL();
  ASSERT_TRUE(Rows);
  // The limit held for one read only: the same text now gives all three rows and the flag is
  // clear.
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

}  // namespace
