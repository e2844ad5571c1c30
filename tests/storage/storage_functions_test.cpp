// The SQL helper routines, on a fresh schema.

#include "storage_functions.h"
#include "storage_test_support.h"

#include <thread>

namespace {

// Each test starts with the tables created but empty and calls the helper routines on the shared
// Storage, then checks the result through a returned record or a direct query. The fixture
// supplies the accounts, the list of bans and a copy of the statement directory lacking one file,
// which is how the tests see what a routine reports when its statement cannot be loaded.
class StorageFunctionsTest : public StorageTest {
protected:
  void SetUp() override { CreateSchema(); }

  int32_t AddClient(int32_t ServerID, const std::string& Name, const std::string& Password, bool Admin) {
    // Held until the return, so that the insert and the reading of its id form one step that no
    // other user of the storage can come between.
    TStorageLock Guard(*Storage);
    Storage->LoadSQL(SourceSQLDir + "new_client.sql");
    Storage->SetParamString(":sName", Name);
    Storage->SetParamString(":sPassword", Password);
    Storage->SetParamInteger(":iServerID", ServerID);
    Storage->SetParamDateTime(":dtCreated", EncodeDateTime(2020, 1, 2, 3, 4, 5, 6));
    Storage->SetParamBool(":bServerAdmin", Admin);
    Storage->ExecSQL();
    return Storage->GetLastInsertID();
  }

  // The pointer is empty when the server has no bans, which the deletion tests use as their check;
  // dereference it only where a row is sure to exist.
  std::unique_ptr<TStorageContainer> ReadBans(int32_t ServerID) {
    Storage->LoadSQL(SourceSQLDir + "read_bans.sql");
    Storage->SetParamInteger(":iServerID", ServerID);
    return Storage->OpenSQL();
  }

  // A statement directory in which Missing does not exist.
  std::string StatementsWithout(const std::string& Missing) {
    // The trailing slash is needed because file names are appended directly to the directory.
    const std::string SQLDir = Dir.File("sql") + "/";
    // A test may call this several times, as DeletingBans does. Starting afresh brings back the
    // file removed last time and keeps the copy from failing on files that already exist.
    std::filesystem::remove_all(SQLDir);
    std::filesystem::copy(SourceSQLDir, SQLDir);
    std::filesystem::remove(SQLDir + Missing);
    return SQLDir;
  }
};

TEST_F(StorageFunctionsTest, ReadClientByID) {
  // The name is longer than the record takes: 40 characters go in and 29 come back.
  const int32_t Id = AddClient(3, std::string(40, 'n'), "stored-hash", true);
  TDBClientData Account;
  ReadClientByID(*Storage, 3, SourceSQLDir, Account, Id);
  EXPECT_EQ(Account.ID, Id);
  EXPECT_EQ(Account.LoginName, std::string(29, 'n'));
  EXPECT_EQ(Account.Password, "stored-hash");
  EXPECT_EQ(Account.Flags, 1);
  EXPECT_DOUBLE_EQ(Account.Created, EncodeDateTime(2020, 1, 2, 3, 4, 5, 6));
  // No statement has set the last online time yet, and that reads as 0.
  EXPECT_EQ(Account.LastOnline, 0.0);

  // Another server's account, or no account: a zeroed record.
  ReadClientByID(*Storage, 4, SourceSQLDir, Account, Id);
  // Account still held the data of the successful read, so these checks show that a miss clears
  // the record and does not leave old values in it.
  EXPECT_EQ(Account.ID, 0);
  EXPECT_EQ(Account.LoginName, "");
  EXPECT_EQ(Account.Flags, 0);
}

TEST_F(StorageFunctionsTest, SetClientLastOnlineFindsTheAccountByIdAlone) {
  const int32_t Id = AddClient(3, "a", "", false);
  const TDateTime Before = Now();
  // The account is on server 3, yet the call with server 99 succeeds and the time is written.
  EXPECT_TRUE(SetClientLastOnline(*Storage, 99, SourceSQLDir, Id));
  TDBClientData Account;
  ReadClientByID(*Storage, 3, SourceSQLDir, Account, Id);
  // TDateTime counts days, so 1.0 / 86400 is one second of tolerance for rounding in the stored
  // time.
  EXPECT_GE(Account.LastOnline, Before - 1.0 / 86400);
  EXPECT_LE(Account.LastOnline, Now() + 1.0 / 86400);
  EXPECT_FALSE(SetClientLastOnline(*Storage, 3, StatementsWithout("edit_client_lastonline.sql"), Id));
}

TEST_F(StorageFunctionsTest, ReadChannel) {
  Storage->LoadSQL(SourceSQLDir + "new_channel.sql");
  Storage->SetParamInteger(":iParentID", -1);
  Storage->SetParamDateTime(":dtCreated", EncodeDateTime(2021, 6, 7, 8, 9, 10, 11));
  Storage->SetParamInteger(":iServerID", 2);
  // Blanks and the tab around the password must be gone when the channel is read.
  Storage->SetParamString(":sPassword", " \tsecret  ");
  Storage->SetParamString(":sName", std::string(35, 'c'));
  Storage->SetParamString(":sTopic", "topic");
  Storage->SetParamString(":sDescription", std::string(300, 'd'));
  Storage->SetParamInteger(":iMaxUsers", 12);
  Storage->SetParamInteger(":iOrder", 3);
  Storage->SetParamInteger(":iCodec", 5);
  Storage->SetParamBool(":bModerated", true);
  Storage->SetParamBool(":bHierarchical", false);
  Storage->SetParamBool(":bDefault", true);
  Storage->ExecSQL();
  const int32_t Id = Storage->GetLastInsertID();

  TDBChannelData Channel;
  ReadChannel(*Storage, 2, SourceSQLDir, Id, Channel);
  EXPECT_EQ(Channel.ID, Id);
  EXPECT_EQ(Channel.ParentID, -1);
  EXPECT_EQ(Channel.Password, "secret");
  // The whole value is compared, 22 in all, so an extra bit fails the test as surely as a missing
  // one.
  EXPECT_EQ(Channel.Flags, 2 | 4 | 16);
  EXPECT_EQ(Channel.Name, std::string(29, 'c'));
  // The description keeps its 300 characters, while the name of 35 is cut to 29.
  EXPECT_EQ(Channel.Description, std::string(300, 'd'));
  EXPECT_EQ(Channel.Codec, 5);
  EXPECT_EQ(Channel.Order, 3);
  EXPECT_EQ(Channel.MaxUsers, 12);
  EXPECT_DOUBLE_EQ(Channel.Created, EncodeDateTime(2021, 6, 7, 8, 9, 10, 11));

  // The channel is on server 2, so asking for server 1 must reset the record filled just before.
  ReadChannel(*Storage, 1, SourceSQLDir, Id, Channel);
  EXPECT_EQ(Channel.ID, 0);
  EXPECT_EQ(Channel.Flags, 0);
  EXPECT_EQ(Channel.Name, "");
}

TEST_F(StorageFunctionsTest, NewServerGivesFreshIdsAndFailsWhenItsStatementDidNotRun) {
  const int32_t First = NewServer(*Storage, 8767, SourceSQLDir);
  const int32_t Second = NewServer(*Storage, 8768, SourceSQLDir);
  EXPECT_GE(First, 1);
  EXPECT_GT(Second, First);
  // A deleted id is never given again.
  Storage->LoadSQL(SourceSQLDir + "delete_server.sql");
  Storage->SetParamInteger(":iServerID", Second);
  Storage->ExecSQL();
  // Second was the highest id when its row was deleted, the very case in which an id could come
  // round again.
  EXPECT_GT(NewServer(*Storage, 8769, SourceSQLDir), Second);

  // A missing new_server.sql must not hand out the id of an earlier insert (or 0, the scope of
  // the superadmin accounts).
  AddClient(0, "superadmin", "", true);
  // The client inserted just before leaves a valid last insert id behind, so returning that id
  // unchecked would look like success.
  EXPECT_THROW(NewServer(*Storage, 8770, StatementsWithout("new_server.sql")), EInvalidField);
  Storage->LoadSQL(SourceSQLDir + "read_server_port.sql");
  Storage->SetParamInteger(":iPort", 8770);
  // Confirms that no server row was left for the port either.
  EXPECT_FALSE(Storage->OpenSQL());
}

TEST_F(StorageFunctionsTest, NewBanGivesTheIdThatReadBansShows) {
  const int32_t Id = NewBan(*Storage, 5, SourceSQLDir, "admin", "192.0.2.*", 30);
  auto Bans = ReadBans(5);
  ASSERT_TRUE(Bans);
  ASSERT_EQ(Bans->Count(), 1);
  const TStorageRow& Row = Bans->CurrentRow();
  EXPECT_EQ(Row.FieldByName("i_ban_id").GetAsInteger(), Id);
  EXPECT_EQ(Row.FieldByName("s_ban_ip").GetAsString(), "192.0.2.*");
  EXPECT_EQ(Row.FieldByName("s_ban_by").GetAsString(), "admin");
  EXPECT_EQ(Row.FieldByName("i_ban_minutes").GetAsInteger(), 30);
  // Allows five seconds between the insert and this check.
  EXPECT_NEAR(Row.FieldByName("dt_ban_created").GetAsDateTime(), Now(), 5.0 / 86400);

  // A statement that did not run gives -1, not the id of the client inserted before it.
  AddClient(5, "x", "", false);
  EXPECT_EQ(NewBan(*Storage, 5, StatementsWithout("new_ban.sql"), "admin", "198.51.100.1", 1), -1);
  // The count is still one, so the failed call added nothing.
  EXPECT_EQ(ReadBans(5)->Count(), 1);
}

TEST_F(StorageFunctionsTest, DeletingBans) {
  // Server 5 gets three bans, two of them on one address, and server 6 has a ban on that same
  // address.
  const int32_t A = NewBan(*Storage, 5, SourceSQLDir, "a", "192.0.2.1", 0);
  NewBan(*Storage, 5, SourceSQLDir, "b", "192.0.2.2", 0);
  NewBan(*Storage, 5, SourceSQLDir, "c", "192.0.2.2", 0);
  const int32_t Other = NewBan(*Storage, 6, SourceSQLDir, "d", "192.0.2.2", 0);

  // The result tells whether the statement ran, not whether it removed something; the unchanged
  // count of 3 shows the latter.
  EXPECT_TRUE(DeleteBan(*Storage, 6, SourceSQLDir, A));  // another server's id deletes nothing
  EXPECT_EQ(ReadBans(5)->Count(), 3);
  EXPECT_TRUE(DeleteBan(*Storage, 5, SourceSQLDir, A));
  EXPECT_EQ(ReadBans(5)->Count(), 2);
  // Removes both remaining bans of server 5 in one call, while the one on server 6 must outlive
  // it.
  EXPECT_TRUE(DeleteBanIP(*Storage, 5, SourceSQLDir, "192.0.2.2"));
  EXPECT_FALSE(ReadBans(5));
  ASSERT_TRUE(ReadBans(6));
  EXPECT_EQ(ReadBans(6)->CurrentRow().FieldByName("i_ban_id").GetAsInteger(), Other);
  EXPECT_TRUE(RemoveBans(*Storage, 6, SourceSQLDir));
  EXPECT_FALSE(ReadBans(6));

  // The Boolean routines report False when their statement did not run.
  EXPECT_FALSE(DeleteBan(*Storage, 5, StatementsWithout("delete_ban.sql"), 1));
  EXPECT_FALSE(DeleteBanIP(*Storage, 5, StatementsWithout("delete_ban_ip.sql"), "x"));
  EXPECT_FALSE(RemoveBans(*Storage, 5, StatementsWithout("remove_bans.sql")));
}

TEST_F(StorageFunctionsTest, StorageErrorsPassWithTheLockReleased) {
  std::filesystem::create_directory(Dir.File("broken"));
  // This file exists and loads but names a table that does not, so it fails while running. That
  // ends in an exception, unlike the missing file, for which NewBan returns -1.
  WriteFile(Dir.File("broken/new_ban.sql"), "INSERT INTO nowhere VALUES (:iServerID);\n");
  EXPECT_THROW(NewBan(*Storage, 1, Dir.File("broken") + "/", "a", "b", 1), EInvalidField);
  // Another thread can take the lock: the routine left it free.
  bool Taken = false;
  // The attempt comes from a second thread because a lock that its owner may take again would tell
  // nothing from this one.
  std::thread Other([&] {
    TStorageLock Guard(*Storage);
    Taken = true;
  });
  // Joining first makes the plain bool fit to read. If the lock were still held, the test would
  // hang here and not reach the check.
  Other.join();
  EXPECT_TRUE(Taken);
}

}  // namespace
