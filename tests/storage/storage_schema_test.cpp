// Table creation on a new database and the upgrades of an older one.

#include "storage_test_support.h"

#include <algorithm>
#include <vector>

namespace {

// Returns each matching line from the first occurrence of Needle to its end, so whatever the log
// writes in front of the message stays out of the comparisons. A line counts once, however often
// it contains Needle.
std::vector<std::string> LinesWith(const std::string& Log, const std::string& Needle) {
  std::vector<std::string> Found;
  size_t Start = 0;
  while (Start < Log.size()) {
    size_t End = Log.find('\n', Start);
    // A last line without a newline ends at the end of the log; Start then becomes size + 1 and
    // the loop stops.
    if (End == std::string::npos) End = Log.size();
    const std::string Line = Log.substr(Start, End - Start);
    const size_t At = Line.find(Needle);
    if (At != std::string::npos) Found.push_back(Line.substr(At));
    Start = End + 1;
  }
  return Found;
}

// A statement directory of the test's own: the repository's files, then changes.
std::string CopyOfStatementFiles(const TTempDir& Dir) {
  const std::string SQLDir = Dir.File("sql") + "/";
  // The copy creates the target directory. Tests change or remove scripts only there, so the
  // repository's files stay intact for other tests.
  std::filesystem::copy(SourceSQLDir, SQLDir);
  return SQLDir;
}

using SchemaTest = StorageTest;

// The order matters: the first test compares the logged creations with this list element by
// element.
const char* const TableNames[] = {"vx2_servers",  "vx2_server_privileges", "vx2_channels",
                                  "vx2_channel_privileges", "vx2_clients", "vx2_bans"};

TEST_F(SchemaTest, NewDatabaseGetsTheSixTablesInOrderAndNeedsNoUpgrade) {
  for (const char* Table : TableNames) EXPECT_FALSE(Storage->TableExists(Table));
  ASSERT_TRUE(CreateTables(*Storage, SourceSQLDir));
  // The upgrade runs on the tables just created and must find every column present, which is why
  // no "Upgrading" line may appear below.
  ASSERT_TRUE(UpgradeDatabase(*Storage, SourceSQLDir));
  std::vector<std::string> Expected;
  for (const char* Table : TableNames) {
    EXPECT_TRUE(Storage->TableExists(Table));
    Expected.push_back(std::string("created table ") + Table);
  }
  EXPECT_EQ(LinesWith(Log.Text(), "created table "), Expected);
  EXPECT_TRUE(LinesWith(Log.Text(), "Upgrading").empty());

  // A second start changes nothing and logs nothing.
  const size_t LogSize = Log.Text().size();
  ASSERT_TRUE(CreateTables(*Storage, SourceSQLDir));
  ASSERT_TRUE(UpgradeDatabase(*Storage, SourceSQLDir));
  EXPECT_EQ(Log.Text().size(), LogSize);
}

// A script without any statement (missing, or only comments) creates nothing and says so.
TEST_F(SchemaTest, MissingCreateScriptStopsTheCreation) {
  const std::string SQLDir = CopyOfStatementFiles(Dir);
  std::filesystem::remove(SQLDir + "create_channels.sql");
  EXPECT_FALSE(CreateTables(*Storage, SQLDir));
  // Creation stops at the third table without undoing the earlier ones: the privileges table
  // before it stays, and the clients table after it is never reached.
  EXPECT_TRUE(Storage->TableExists("vx2_server_privileges"));
  EXPECT_FALSE(Storage->TableExists("vx2_clients"));
  EXPECT_EQ(LinesWith(Log.Text(), "unable to create table").size(), 1u);

  WriteFile(SQLDir + "create_channels.sql", "-- vx2_channels\n\n");
  EXPECT_FALSE(CreateTables(*Storage, SQLDir));
  EXPECT_FALSE(Storage->TableExists("vx2_channels"));
  EXPECT_EQ(LinesWith(Log.Text(), "created table vx2_channels").size(), 0u);
  // The log keeps growing over both runs, so the total of two is one line from the missing script
  // and one from the script with only a comment.
  EXPECT_EQ(LinesWith(Log.Text(), "unable to create table").size(), 2u);
}

TEST_F(SchemaTest, FailingCreateStatementRaises) {
  const std::string SQLDir = CopyOfStatementFiles(Dir);
  WriteFile(SQLDir + "create_servers.sql", "CREATE TABLE vx2_servers (;\n");
  // A script whose statement is rejected raises, while a script without a statement only makes the
  // result false.
  EXPECT_THROW(CreateTables(*Storage, SQLDir), EInvalidField);
}

// The schema before the three upgrades: no speex2150 and speex15000 codec columns, no last-online
// time of the accounts.
class OlderSchemaTest : public StorageTest {
protected:
  // The rows go in before the columns are dropped, so they are genuinely older than the columns
  // that the upgrades add. The current schema must exist first, since the older one is made by
  // taking columns away from it.
  void SetUp() override {
    CreateSchema();
    Exec("INSERT INTO vx2_servers (i_server_udpport, dt_server_created) VALUES (8767, '');");
    Exec("INSERT INTO vx2_clients (i_client_server_id, s_client_name, dt_client_created) VALUES (1, 'old', '');");
    Exec("ALTER TABLE vx2_servers DROP COLUMN b_server_allow_codec_speex2150;");
    Exec("ALTER TABLE vx2_servers DROP COLUMN b_server_allow_codec_speex15000;");
    Exec("ALTER TABLE vx2_clients DROP COLUMN dt_client_lastonline;");
  }
};

TEST_F(OlderSchemaTest, UpgradesAddTheMissingColumnsAndOldRowsReadTheirDefaults) {
  ASSERT_TRUE(UpgradeDatabase(*Storage, SourceSQLDir));
  const std::vector<std::string> Expected = {
      "Upgrading database script upgrade_1.sql", "Upgrading database script upgrade_2.sql",
      "Upgrading database script upgrade_3.sql"};
  EXPECT_EQ(LinesWith(Log.Text(), "Upgrading database script"), Expected);
  EXPECT_EQ(LinesWith(Log.Text(), "Upgrading successfully").size(), 3u);

  Storage->LoadSQL(SourceSQLDir + "read_server.sql");
  Storage->SetParamInteger(":iServerID", 1);
  auto Server = Storage->OpenSQL();
  // A fatal check, because the next lines dereference the result.
  ASSERT_TRUE(Server);
  EXPECT_TRUE(Server->CurrentRow().FieldByName("b_server_allow_codec_speex2150").GetAsBoolean());
  EXPECT_TRUE(Server->CurrentRow().FieldByName("b_server_allow_codec_speex15000").GetAsBoolean());

  Storage->LoadSQL(SourceSQLDir + "read_clients.sql");
  Storage->SetParamInteger(":iServerID", 1);
  auto Clients = Storage->OpenSQL();
  ASSERT_TRUE(Clients);
  // The row was written before this column existed, and its missing time must read as the zero
  // date-time instead of raising.
  EXPECT_EQ(Clients->CurrentRow().FieldByName("dt_client_lastonline").GetAsDateTime(), 0.0);

  ASSERT_TRUE(UpgradeDatabase(*Storage, SourceSQLDir));
  // Still three lines in the growing log, so the second call ran no script.
  EXPECT_EQ(LinesWith(Log.Text(), "Upgrading database script").size(), 3u);
}

TEST_F(OlderSchemaTest, OnlyTheMissingMarkerRunsItsScript) {
  // With both codec columns put back by hand, only the last-online column is missing. The choice
  // of scripts thus follows the columns found, each on its own, and does not depend on the earlier
  // scripts having run.
  Exec("ALTER TABLE vx2_servers ADD COLUMN b_server_allow_codec_speex2150 INTEGER;");
  Exec("ALTER TABLE vx2_servers ADD COLUMN b_server_allow_codec_speex15000 INTEGER;");
  ASSERT_TRUE(UpgradeDatabase(*Storage, SourceSQLDir));
  EXPECT_EQ(LinesWith(Log.Text(), "Upgrading database script"),
            std::vector<std::string>{"Upgrading database script upgrade_3.sql"});
}

TEST_F(OlderSchemaTest, AFailedUpgradeFailsTheResultButTheOthersStillRun) {
  const std::string SQLDir = CopyOfStatementFiles(Dir);
  // One script is broken and one is gone, leaving only upgrade_2.sql usable: two failures and one
  // success. Unlike in table creation, the rejected statement does not raise out of the call; it
  // only turns the result false.
  WriteFile(SQLDir + "upgrade_1.sql", "ALTER TABLE vx2_servers ADD COLUMN;\n");
  std::filesystem::remove(SQLDir + "upgrade_3.sql");
  EXPECT_FALSE(UpgradeDatabase(*Storage, SQLDir));
  EXPECT_EQ(LinesWith(Log.Text(), "Upgrading failed!").size(), 2u);
  EXPECT_EQ(LinesWith(Log.Text(), "Upgrading successfully").size(), 1u);
  // The columns confirm the log: the broken first script added nothing, and the second still added
  // its own.
  EXPECT_FALSE(Storage->ColumnExists("vx2_servers", "b_server_allow_codec_speex2150"));
  EXPECT_TRUE(Storage->ColumnExists("vx2_servers", "b_server_allow_codec_speex15000"));
}

}  // namespace
