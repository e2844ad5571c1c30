// Every statement file runs against a fresh schema with the parameters its callers bind, and a
// query returns the columns its callers read; then the contracts that a mere run cannot show.

#include "global_types.h"
#include "storage_test_support.h"

#include <vector>

namespace {

// Each catalogue entry names a statement file, its parameters and what to look for, and the kind
// picks both the preparation and the check. Create runs without CreateSchema, Upgrade runs on a
// schema from which one column was dropped, and Exec and Open run on the seeded rows. One
// parameterised test walks the entries, a count test ties them to the directory, and the contract
// tests at the end read back what statements stored or deleted.
enum class TKind { Create, Upgrade, Exec, Open };

// One catalogue row. Columns changes its meaning with Kind: the fields to read for Open, empty for
// Exec, otherwise the schema object that must exist afterwards.
struct TStatementCase {
  const char* File;
  TKind Kind;
  // Names keep their leading colon, because Bind takes the value type from the letters right after
  // it.
  std::vector<std::string> Params;
  std::vector<std::string> Columns;  // a create's table, or an upgrade's table and column
};

// GoogleTest finds this operator by argument lookup and prints the file name for a failing case;
// without it the report would show the raw bytes of the struct.
std::ostream& operator<<(std::ostream& Out, const TStatementCase& Case) { return Out << Case.File; }

const std::vector<std::string> CodecNames = {"celp51",    "celp63",    "gsm148",     "gsm164",     "celp52",
                                             "speex2150", "speex3950", "speex5950",  "speex8000",  "speex11000",
                                             "speex15000", "speex18200", "speex24600"};
const std::vector<std::string> CodecParams = {":bCelp51",     ":bCelp63",     ":bGSM148",     ":bGSM164",
                                              ":bCelp52",     ":bSpeex2150",  ":bSpeex3950",  ":bSpeex5950",
                                              ":bSpeex8000",  ":bSpeex11000", ":bSpeex15000", ":bSpeex18200",
                                              ":bSpeex24600"};

// The permissions that have a column, by identifier without "up".
std::vector<std::string> StoredPermissions() {
  // The order follows the enumeration, and the size is pinned to 62 by TheCatalogueIsComplete. The
  // parameter and the column lists are both derived from this one, so they cannot drift apart.
  std::vector<std::string> Names;
  // Reserved entries are passed over, and substr(2) cuts the prefix: "upSendTextToAll" becomes
  // "SendTextToAll". A name shorter than two characters would make substr throw.
  for (std::string_view Name : TEnumNames<TUserPermissions>::Names)
    if (Name.find("Reserved") == std::string_view::npos) Names.emplace_back(Name.substr(2));
  return Names;
}

// Serves both new_server_privilege.sql and edit_server_privilege.sql, which take the same two keys
// followed by one flag per stored permission.
std::vector<std::string> PermissionParams() {
  std::vector<std::string> Params = {":iServerID", ":sGroup"};
  // One permission breaks the pattern: SendTextToAll is bound as ":bSendTextToAllPlayers", while
  // its column stays b_sp_SendTextToAll. The others only get ":b" in front.
  for (const std::string& Name : StoredPermissions())
    Params.push_back(Name == "SendTextToAll" ? ":bSendTextToAllPlayers" : ":b" + Name);
  return Params;
}

// No exception is needed on the column side, so the names are used as StoredPermissions gives
// them.
std::vector<std::string> PermissionColumns() {
  std::vector<std::string> Columns;
  for (const std::string& Name : StoredPermissions()) Columns.push_back("b_sp_" + Name);
  return Columns;
}

// A is taken by value and serves as the result, so the shared constant lists passed in stay
// unchanged and calls can be nested, as the edit_server.sql entry does.
std::vector<std::string> Join(std::vector<std::string> A, const std::vector<std::string>& B) {
  A.insert(A.end(), B.begin(), B.end());
  return A;
}

// Builds names such as "b_server_allow_codec_celp51", which read_server.sql has to return for all
// the codecs in CodecNames.
std::vector<std::string> CodecColumns() {
  std::vector<std::string> Columns;
  for (const std::string& Codec : CodecNames) Columns.push_back("b_server_allow_codec_" + Codec);
  return Columns;
}

// Shared by read_channels.sql and read_channel.sql, so the list query and the single query must
// offer the same fields.
const std::vector<std::string> ChannelColumns = {
    "i_channel_id",       "i_channel_parent_id", "s_channel_name",          "s_channel_topic",
    "s_channel_description", "s_channel_password", "i_channel_codec",        "i_channel_maxusers",
    "i_channel_order",    "dt_channel_created",  "b_channel_flag_moderated", "b_channel_flag_hierarchical",
    "b_channel_flag_default"};
// The parameters common to creating and editing a channel. The parent and the creation date are
// added for new_channel.sql alone, and the channel id for edit_channel.sql alone.
const std::vector<std::string> ChannelValues = {":iServerID", ":sPassword",  ":sName",  ":sTopic",
                                                ":sDescription", ":iMaxUsers", ":iOrder", ":iCodec",
                                                ":bModerated", ":bHierarchical", ":bDefault"};
const std::vector<std::string> ChannelPrivilegeParams = {":iServerID", ":iClientID", ":iChannelID",
                                                         ":bAdmin",    ":bAutoOP",   ":bAutoVoice"};

// Adding a statement file takes an entry here and a higher number in both file counts of
// TheCatalogueIsComplete. The order of Params is free, since values are bound by name, but the
// order of Columns matters for an upgrade: table first, then column.
std::vector<TStatementCase> Catalogue() {
  return {
      {"create_servers.sql", TKind::Create, {}, {"vx2_servers"}},
      {"create_server_privileges.sql", TKind::Create, {}, {"vx2_server_privileges"}},
      {"create_channels.sql", TKind::Create, {}, {"vx2_channels"}},
      {"create_channel_privileges.sql", TKind::Create, {}, {"vx2_channel_privileges"}},
      {"create_clients.sql", TKind::Create, {}, {"vx2_clients"}},
      {"create_bans.sql", TKind::Create, {}, {"vx2_bans"}},
      {"upgrade_1.sql", TKind::Upgrade, {}, {"vx2_servers", "b_server_allow_codec_speex2150"}},
      {"upgrade_2.sql", TKind::Upgrade, {}, {"vx2_servers", "b_server_allow_codec_speex15000"}},
      {"upgrade_3.sql", TKind::Upgrade, {}, {"vx2_clients", "dt_client_lastonline"}},

      {"read_servers.sql", TKind::Open, {}, {"i_server_id", "b_server_active", "i_server_udpport", "s_server_name"}},
      {"read_server.sql", TKind::Open, {":iServerID"},
       Join({"s_server_name", "s_server_welcomemessage", "i_server_maxusers", "i_server_udpport", "s_server_password",
             "b_server_clan_server", "s_server_weblinkurl", "s_server_webposturl"},
            CodecColumns())},
      {"read_server_port.sql", TKind::Open, {":iPort"}, {"i_server_id"}},
      {"new_server.sql", TKind::Exec, {":iServerPort", ":dtServerCreated"}, {}},
      {"edit_server.sql", TKind::Exec,
       Join(Join({":iServerID", ":iMaxUser", ":iServerPort", ":bActive", ":bClanServer"}, CodecParams),
            {":sName", ":sWelcome", ":sPassword", ":sWebPostURL", ":sWebLinkURL"}),
       {}},
      {"delete_server.sql", TKind::Exec, {":iServerID"}, {}},
      {"read_server_privilege.sql", TKind::Open, {":iServerID", ":sGroup"}, PermissionColumns()},
      {"new_server_privilege.sql", TKind::Exec, PermissionParams(), {}},
      {"edit_server_privilege.sql", TKind::Exec, PermissionParams(), {}},

      {"read_channels.sql", TKind::Open, {":iServerID"}, ChannelColumns},
      {"read_channel.sql", TKind::Open, {":iServerID", ":iChannelID"}, ChannelColumns},
      {"new_channel.sql", TKind::Exec, Join({":iParentID", ":dtCreated"}, ChannelValues), {}},
      {"edit_channel.sql", TKind::Exec, Join({":iChannelID"}, ChannelValues), {}},
      {"delete_channel.sql", TKind::Exec, {":iServerID", ":iChannelID"}, {}},
      {"read_channel_privilege.sql", TKind::Open, {":iServerID", ":iClientID", ":iChannelID"},
       {"b_cp_flag_admin", "b_cp_flag_autoop", "b_cp_flag_autovoice"}},
      {"new_channel_privilege.sql", TKind::Exec, ChannelPrivilegeParams, {}},
      {"edit_channel_privilege.sql", TKind::Exec, ChannelPrivilegeParams, {}},
      {"delete_channel_privilege.sql", TKind::Exec, {":iServerID", ":iClientID", ":iChannelID"}, {}},
      {"remove_moderatedattribs.sql", TKind::Exec, {":iServerID", ":iChannelID"}, {}},
      {"read_channel_privileges.sql", TKind::Open, {":iServerID", ":iChannelID"},
       {"i_cp_client_id", "s_client_name", "b_cp_flag_admin", "b_cp_flag_autoop", "b_cp_flag_autovoice"}},
      {"read_client_channels_privileges.sql", TKind::Open, {":iServerID", ":iClientID"},
       {"i_cp_channel_id", "i_channel_parent_id", "s_channel_name", "b_cp_flag_admin", "b_cp_flag_autoop",
        "b_cp_flag_autovoice"}},

      {"read_client_login.sql", TKind::Open, {":sPassword", ":sName", ":iServerID"},
       {"i_client_id", "s_client_password", "b_client_privilege_serveradmin", "dt_client_created"}},
      {"read_clients.sql", TKind::Open, {":iServerID"},
       {"i_client_id", "s_client_name", "b_client_privilege_serveradmin", "dt_client_created", "dt_client_lastonline"}},
      {"read_clients_id.sql", TKind::Open, {":iClientID", ":iServerID"},
       {"i_client_id", "s_client_name", "s_client_password", "b_client_privilege_serveradmin", "dt_client_created",
        "dt_client_lastonline"}},
      {"read_clients_name.sql", TKind::Open, {":sName", ":iServerID"},
       {"i_client_id", "s_client_name", "s_client_password", "b_client_privilege_serveradmin", "dt_client_created"}},
      {"search_client.sql", TKind::Open, {":iServerID", ":sName"},
       {"i_client_id", "s_client_name", "b_client_privilege_serveradmin", "dt_client_created", "dt_client_lastonline"}},
      {"new_client.sql", TKind::Exec, {":sName", ":sPassword", ":iServerID", ":dtCreated", ":bServerAdmin"}, {}},
      {"edit_client.sql", TKind::Exec, {":iClientId", ":sName", ":sPassword", ":bServerAdmin", ":iServerID"}, {}},
      {"edit_client_lastonline.sql", TKind::Exec, {":iClientID", ":dtLastOnline"}, {}},
      {"delete_client.sql", TKind::Exec, {":iServerID", ":iClientID"}, {}},

      {"read_bans.sql", TKind::Open, {":iServerID"},
       {"i_ban_id", "s_ban_ip", "s_ban_by", "dt_ban_created", "i_ban_minutes"}},
      {"new_ban.sql", TKind::Exec, {":iServerID", ":sBy", ":sIP", ":dtCreated", ":iMinutes"}, {}},
      {"delete_ban.sql", TKind::Exec, {":iServerID", ":iBanID"}, {}},
      {"delete_ban_ip.sql", TKind::Exec, {":iServerID", ":sIP"}, {}},
      {"remove_bans.sql", TKind::Exec, {":iServerID"}, {}},
  };
}

// A schema holding one row of every table, all on server 1, so that every query finds a row.
class CatalogueTest : public StorageTest {
protected:
  // The rows refer to each other by id 1 without setting it, which holds because each table is new
  // and its first row gets id 1. A second row put in front of one of these would break the
  // references and the value 1 that Bind supplies.
  void Seed() {
    CreateSchema();
    // Port 8767 is also what Bind gives ":iPort", so read_server_port.sql finds this server.
    Exec("INSERT INTO vx2_servers (i_server_udpport, s_server_name, dt_server_created) "
         "VALUES (8767, 'Server', '01012020000000000');");
    // The password differs from the one Bind supplies, so read_client_login.sql gives a row in the
    // catalogue run only if it does not filter on the password.
    Exec("INSERT INTO vx2_clients (i_client_server_id, s_client_name, s_client_password, dt_client_created) "
         "VALUES (1, 'alice', 'stored', '01012020000000000');");
    Exec("INSERT INTO vx2_channels (i_channel_server_id, s_channel_name, dt_channel_created) "
         "VALUES (1, 'Lobby', '01012020000000000');");
    // True is stored as -1 here; RemoveModeratedAttribsKeepsTheChannelAdmin reads this flag back
    // through GetAsBoolean as true.
    Exec("INSERT INTO vx2_channel_privileges (i_cp_server_id, i_cp_channel_id, i_cp_client_id, b_cp_flag_admin) "
         "VALUES (1, 1, 1, -1);");
    // The group matches the value Bind uses for ":sGroup", so the read and the edit of server
    // privileges meet an existing row.
    Exec("INSERT INTO vx2_server_privileges (i_sp_server_id, s_sp_usergroup) VALUES (1, '_ugSA');");
    Exec("INSERT INTO vx2_bans (i_ban_server_id, s_ban_ip, dt_ban_created) VALUES (1, '192.0.2.1', '');");
  }

  // Picks a setter from the type prefix of the name and a value that fits the seeded rows. It must
  // run after LoadSQL, as the test below does, and a test may set a parameter again afterwards to
  // replace the value given here.
  void Bind(const std::string& Param) {
    // "dt" is tested before a single letter is taken: ":dtCreated" gives "dt" and ":iServerID"
    // gives "i". Without that test a date would come out as "d" and fall through to the assertion
    // below.
    const std::string Kind = Param.substr(1, Param.compare(1, 2, "dt") == 0 ? 2 : 1);
    if (Kind == "i") {
      // The ports get the seeded port; other integers get 1, which is the seeded id of the server,
      // client, channel and ban alike.
      Storage->SetParamInteger(Param, Param == ":iPort" || Param == ":iServerPort" ? 8767 : 1);
    } else if (Kind == "s") {
      // Strings without a value of their own get the address of the seeded ban, so ":sIP" matches
      // that row, while texts such as ":sWelcome" merely need some value.
      Storage->SetParamString(Param, Param == ":sName" ? "alice" : Param == ":sGroup" ? "_ugSA" : "192.0.2.1");
    } else if (Kind == "b") {
      Storage->SetParamBool(Param, true);
    } else {
      // An unknown prefix is a fatal failure, but it leaves only Bind; the caller's loop goes on
      // to the next parameter. The macro compiles here because Bind returns void.
      ASSERT_EQ(Kind, "dt") << Param;
      Storage->SetParamDateTime(Param, Now());
    }
  }
};

// The parameter interface is mixed in separately because CatalogueTest is a plain fixture, which
// StatementContractTest shares without parameters.
class StatementFileTest : public CatalogueTest, public ::testing::WithParamInterface<TStatementCase> {};

TEST_P(StatementFileTest, RunsWithItsParametersAndGivesItsColumns) {
  const TStatementCase& Case = GetParam();
  if (Case.Kind == TKind::Upgrade) {
    CreateSchema();
    // The full schema already has the column, so it is dropped first to give the upgrade something
    // to add. For upgrade_3.sql this is dt_client_lastonline in vx2_clients.
    Exec("ALTER TABLE " + Case.Columns[0] + " DROP COLUMN " + Case.Columns[1] + ";");
  } else if (Case.Kind != TKind::Create) {
    // A Create case gets neither schema nor rows from this test, so that the table found
    // afterwards comes from the statement itself.
    Seed();
  }
  // A fatal check, since binding and running mean nothing if the file did not load.
  ASSERT_TRUE(Storage->LoadSQL(SourceSQLDir + Case.File));
  for (const std::string& Param : Case.Params) Bind(Param);
  // One permission row per server and group: the seeded group is taken.
  if (Case.File == std::string("new_server_privilege.sql")) Storage->SetParamString(":sGroup", "_ugCA");
  switch (Case.Kind) {
    case TKind::Create:
      ASSERT_TRUE(Storage->ExecSQL());
      EXPECT_TRUE(Storage->TableExists(Case.Columns[0]));
      break;
    case TKind::Upgrade:
      ASSERT_TRUE(Storage->ExecSQL());
      EXPECT_TRUE(Storage->ColumnExists(Case.Columns[0], Case.Columns[1]));
      break;
    case TKind::Exec:
      // Asks only that the statement runs with these parameters. Which rows it touches is left to
      // the contract tests below.
      EXPECT_TRUE(Storage->ExecSQL());
      break;
    case TKind::Open: {
      // OpenSQL gives an empty pointer when no row matches, so this must be a fatal check before
      // CurrentRow is used. The seeded rows and the values of Bind are chosen to match each query.
      const auto Rows = Storage->OpenSQL();
      ASSERT_TRUE(Rows) << "no row";
      // Each field is read as text whatever its type, as only its presence is in question. The
      // loop does not stop at a missing column, so one run names them all.
      for (const std::string& Column : Case.Columns)
        EXPECT_NO_THROW(Rows->CurrentRow().FieldByName(Column).GetAsString()) << Column;
      break;
    }
  }
}

// GoogleTest accepts only letters, digits and underscores in these names and wants them unique, so
// a file can be listed just once.
INSTANTIATE_TEST_SUITE_P(AllFiles, StatementFileTest, ::testing::ValuesIn(Catalogue()),
                         [](const ::testing::TestParamInfo<TStatementCase>& Info) {
                           std::string Name = Info.param.File;
                           // Cuts the four characters of ".sql": "new_ban.sql" becomes "new_ban".
                           // A File shorter than four characters would make the subtraction wrap
                           // round.
                           Name.resize(Name.size() - 4);
                           return Name;
                         });

// The catalogue names 44 different files, each of which must load in the test above, so 44 files
// in the directory means that none is left without an entry.
TEST(StatementCatalogueTest, TheCatalogueIsComplete) {
  EXPECT_EQ(Catalogue().size(), 44u);
  // A permission added to or taken from the enumeration shows up here, as a reminder that the
  // privilege table and its statements must follow.
  EXPECT_EQ(StoredPermissions().size(), 62u);
  size_t Files = 0;
  // Counts the entries of this one directory and does not descend into subdirectories; the
  // comparison adds 1 for a .sql file and 0 otherwise.
  for (const auto& Entry : std::filesystem::directory_iterator(SourceSQLDir))
    Files += Entry.path().extension() == ".sql";
  EXPECT_EQ(Files, 44u);
}

// ---- contracts beyond a run

class StatementContractTest : public CatalogueTest {
protected:
  void SetUp() override { Seed(); }

  // Loads, binds and runs one statement. An empty result has two meanings: with Query false it is
  // always empty, and with Query true it says that no row matched.
  std::unique_ptr<TStorageContainer> Run(const std::string& File, const TStorageParams& Params, bool Query) {
    Storage->LoadSQL(SourceSQLDir + File);
    // Only integers and strings are carried, so flags go in as 0 or 1 and dates as text, as in the
    // new_client.sql calls below. Another type in the variant would make std::get throw.
    for (const auto& [Name, Value] : Params) {
      if (const auto* Number = std::get_if<int64_t>(&Value))
        Storage->SetParamInteger(Name, static_cast<int32_t>(*Number));
      else
        Storage->SetParamString(Name, std::get<std::string>(Value));
    }
    if (Query) return Storage->OpenSQL();
    Storage->ExecSQL();
    return nullptr;
  }
  // Turns the empty pointer of a query without rows into 0, so tests can compare counts directly.
  int Count(const std::string& File, const TStorageParams& Params) {
    auto Rows = Run(File, Params, true);
    return Rows ? Rows->Count() : 0;
  }
};

TEST_F(StatementContractTest, LoginReadsTheAccountOfThatServerAndNameWithItsStoredPassword) {
  // The password given is wrong, yet the row is expected: the statement hands back the stored
  // password and leaves the comparison to its caller.
  auto Rows = Run("read_client_login.sql", {{":sName", "alice"}, {":iServerID", 1}, {":sPassword", "guess"}}, true);
  ASSERT_TRUE(Rows);
  EXPECT_EQ(Rows->CurrentRow().FieldByName("s_client_password").GetAsString(), "stored");
  // Names are matched by case, so "Alice" does not find "alice".
  EXPECT_EQ(Count("read_client_login.sql", {{":sName", "Alice"}, {":iServerID", 1}}), 0);
  EXPECT_EQ(Count("read_client_login.sql", {{":sName", "alice"}, {":iServerID", 0}}), 0);
}

TEST_F(StatementContractTest, SearchClientTakesALikePattern) {
  // Together with the seeded alice there are now three accounts on server 1: one name contains
  // another, and the third shares nothing with them.
  Run("new_client.sql", {{":sName", "malice"}, {":sPassword", ""}, {":iServerID", 1}, {":dtCreated", ""},
                         {":bServerAdmin", 0}},
      false);
  Run("new_client.sql", {{":sName", "bob"}, {":sPassword", ""}, {":iServerID", 1}, {":dtCreated", ""},
                         {":bServerAdmin", 0}},
      false);
  // "%lic%" fits alice and malice but not bob.
  EXPECT_EQ(Count("search_client.sql", {{":iServerID", 1}, {":sName", "%lic%"}}), 2);
  // Without wildcards the whole name must fit, so malice is left out; the statement adds no
  // wildcards of its own.
  EXPECT_EQ(Count("search_client.sql", {{":iServerID", 1}, {":sName", "alice"}}), 1);
  // "%" fits any name, so the count of 0 comes from the server filter alone.
  EXPECT_EQ(Count("search_client.sql", {{":iServerID", 2}, {":sName", "%"}}), 0);
}

TEST_F(StatementContractTest, EditServerPrivilegeWritesSendTextToAllFromItsOddlyNamedParameter) {
  Storage->LoadSQL(SourceSQLDir + "edit_server_privilege.sql");
  // Sets all the flags to true first, so the single false bound next stands out from the rest.
  for (const std::string& Param : PermissionParams()) Bind(Param);
  Storage->SetParamBool(":bSendTextToAllPlayers", false);
  ASSERT_TRUE(Storage->ExecSQL());
  auto Rows = Run("read_server_privilege.sql", {{":iServerID", 1}, {":sGroup", "_ugSA"}}, true);
  ASSERT_TRUE(Rows);
  EXPECT_FALSE(Rows->CurrentRow().FieldByName("b_sp_SendTextToAll").GetAsBoolean());
  // A neighbouring flag that stayed true shows that the false reached its own column and did not
  // spread.
  EXPECT_TRUE(Rows->CurrentRow().FieldByName("b_sp_SendTextToOwnChannel").GetAsBoolean());
}

TEST_F(StatementContractTest, EditServerStoresEachValueInItsColumn) {
  Storage->LoadSQL(SourceSQLDir + "edit_server.sql");
  Storage->SetParamInteger(":iServerID", 1);
  Storage->SetParamInteger(":iMaxUser", 50);
  Storage->SetParamInteger(":iServerPort", 9000);
  Storage->SetParamBool(":bActive", true);
  Storage->SetParamBool(":bClanServer", false);
  // Alternating values expose a swap of neighbours: celp51 at index 0 is true, celp63 at index 1
  // is false, and speex24600 at index 12 is true again.
  for (size_t I = 0; I < CodecParams.size(); ++I) Storage->SetParamBool(CodecParams[I], I % 2 == 0);
  // Each text is different, so two exchanged columns would fail the comparisons below.
  Storage->SetParamString(":sName", "Name");
  Storage->SetParamString(":sWelcome", "Welcome");
  Storage->SetParamString(":sPassword", "pw");
  Storage->SetParamString(":sWebPostURL", "post");
  Storage->SetParamString(":sWebLinkURL", "link");
  ASSERT_TRUE(Storage->ExecSQL());
  auto Rows = Run("read_server.sql", {{":iServerID", 1}}, true);
  ASSERT_TRUE(Rows);
  // The reference points into the result, so Rows has to stay alive while Row is used.
  const TStorageRow& Row = Rows->CurrentRow();
  EXPECT_EQ(Row.FieldByName("i_server_maxusers").GetAsInteger(), 50);
  EXPECT_EQ(Row.FieldByName("i_server_udpport").GetAsInteger(), 9000);
  EXPECT_FALSE(Row.FieldByName("b_server_clan_server").GetAsBoolean());
  for (size_t I = 0; I < CodecNames.size(); ++I)
    EXPECT_EQ(Row.FieldByName("b_server_allow_codec_" + CodecNames[I]).GetAsBoolean(), I % 2 == 0) << CodecNames[I];
  EXPECT_EQ(Row.FieldByName("s_server_welcomemessage").GetAsString(), "Welcome");
  EXPECT_EQ(Row.FieldByName("s_server_webposturl").GetAsString(), "post");
  EXPECT_EQ(Row.FieldByName("s_server_weblinkurl").GetAsString(), "link");
  // The lookup by port has to follow the edit; the seeded row had 8767.
  EXPECT_EQ(Count("read_server_port.sql", {{":iPort", 9000}}), 1);
}

// The channel privileges go with their account or channel: ids are given again (an older
// installation's converted file, MySQL), and a new row would inherit them.
TEST_F(StatementContractTest, DeleteClientOfAnotherServerDeletesNothingAndOfItsOwnItsChannelPrivileges) {
  // Counts the whole table without a server filter, so a privilege row left behind under any
  // server would be seen.
  const auto PrivilegeRows = [&] {
    auto Rows = Open("SELECT i_cp_id FROM vx2_channel_privileges;");
    return Rows ? Rows->Count() : 0;
  };
  // Client 1 exists, but on server 1. The privilege row must survive as well, so both deletions
  // have to respect the server.
  Run("delete_client.sql", {{":iServerID", 2}, {":iClientID", 1}}, false);
  EXPECT_EQ(Count("read_clients.sql", {{":iServerID", 1}}), 1);
  EXPECT_EQ(PrivilegeRows(), 1);
  Run("delete_client.sql", {{":iServerID", 1}, {":iClientID", 1}}, false);
  EXPECT_EQ(Count("read_clients.sql", {{":iServerID", 1}}), 0);
  EXPECT_EQ(PrivilegeRows(), 0);
}

TEST_F(StatementContractTest, DeleteChannelOfAnotherServerDeletesNothingAndOfItsOwnItsPrivileges) {
  const auto PrivilegeRows = [&] {
    auto Rows = Open("SELECT i_cp_id FROM vx2_channel_privileges;");
    return Rows ? Rows->Count() : 0;
  };
  // The one seeded privilege row belongs to channel 1 as well as to client 1, so it serves here
  // just as it does for the client test.
  Run("delete_channel.sql", {{":iServerID", 2}, {":iChannelID", 1}}, false);
  EXPECT_EQ(Count("read_channels.sql", {{":iServerID", 1}}), 1);
  EXPECT_EQ(PrivilegeRows(), 1);
  Run("delete_channel.sql", {{":iServerID", 1}, {":iChannelID", 1}}, false);
  EXPECT_EQ(Count("read_channels.sql", {{":iServerID", 1}}), 0);
  EXPECT_EQ(PrivilegeRows(), 0);
}

TEST_F(StatementContractTest, RemoveModeratedAttribsKeepsTheChannelAdmin) {
  // The seed sets only the admin flag; both other flags are raised first so that their clearing
  // can be observed.
  Exec("UPDATE vx2_channel_privileges SET b_cp_flag_autoop = -1, b_cp_flag_autovoice = -1;");
  Run("remove_moderatedattribs.sql", {{":iServerID", 1}, {":iChannelID", 1}}, false);
  auto Rows = Run("read_channel_privilege.sql", {{":iServerID", 1}, {":iClientID", 1}, {":iChannelID", 1}}, true);
  // The row itself must still be there: the statement clears two flags and does not delete the
  // privilege.
  ASSERT_TRUE(Rows);
  EXPECT_TRUE(Rows->CurrentRow().FieldByName("b_cp_flag_admin").GetAsBoolean());
  EXPECT_FALSE(Rows->CurrentRow().FieldByName("b_cp_flag_autoop").GetAsBoolean());
  EXPECT_FALSE(Rows->CurrentRow().FieldByName("b_cp_flag_autovoice").GetAsBoolean());
}

TEST_F(StatementContractTest, NewServerRowTakesDefaultsThatReadBack) {
  Run("new_server.sql", {{":iServerPort", 8800}, {":dtServerCreated", "01012020000000000"}}, false);
  // Read straight after the insert, before another statement can change it. The seeded server has
  // id 1, so the new row needs its own id for the query.
  const int32_t Id = Storage->GetLastInsertID();
  auto Rows = Run("read_server.sql", {{":iServerID", Id}}, true);
  ASSERT_TRUE(Rows);
  EXPECT_EQ(Rows->CurrentRow().FieldByName("i_server_udpport").GetAsInteger(), 8800);
  // The name was not bound, and its default must read back as an empty string.
  EXPECT_EQ(Rows->CurrentRow().FieldByName("s_server_name").GetAsString(), "");
}

}  // namespace
