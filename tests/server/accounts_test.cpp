// Accounts: adding, saving, deleting and loading, the hashed password column, the login test and
// the re-validation of a session, and the file of the passwords generated at a first start.
#include <gtest/gtest.h>

#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Language.h"
#include "accounts_u.h"
#include "clientobject_u.h"
#include "passwordhash_u.h"
#include "server_core_fixture.h"
#include "test_dir.h"

namespace {

// The storage routines hand records out as raw pointers that must go back through
// FreeAndClearClient, not through delete. With this deleter a test that leaves early at a failed
// ASSERT_ still gives its records back. Rec is a copy of the pointer held by the unique_ptr, so
// nothing done to that copy changes the owner.
struct TRecordDeleter {
  void operator()(TClientRecord* Rec) const { FreeAndClearClient(Rec); }
};
using TRecordPtr = std::unique_ptr<TClientRecord, TRecordDeleter>;

// Makes a record in memory only; its DBId stays 0 until an add or save stores it. The password
// goes in through SetNewPassword, which marks it as clear text to be hashed. Tests that need an
// unmarked password set the Password field themselves.
TRecordPtr Account(const std::string& Name, const std::string& Password, uint16_t ServerFlags = 0) {
  TRecordPtr Rec(NewClient());
  Rec->LoginName = Name;
  Rec->SetNewPassword(Password);
  Rec->ServerFlags = ServerFlags;
  return Rec;
}

// The helpers read and write vx2_clients with SQL of their own, so a test compares what the
// account routines report with what the table really holds.
class AccountsTest : public ServerCoreStorageTest {
protected:
  // A missing row gives the text "<no row>", so a deleted or never stored account can't be
  // mistaken for one with an empty password.
  std::string StoredPassword(int32_t Id) {
    auto Rows = Query("SELECT s_client_password FROM vx2_clients WHERE i_client_id = " + std::to_string(Id));
    return Rows ? Rows->CurrentRow().FieldByName("s_client_password").GetAsString() : "<no row>";
  }
  // A missing row reads as false, like an account without the privilege. A test that expects false
  // therefore needs another check that the row is there, such as its stored hash.
  bool StoredServerAdmin(int32_t Id) {
    auto Rows = Query("SELECT b_client_privilege_serveradmin FROM vx2_clients WHERE i_client_id = " + std::to_string(Id));
    return Rows && Rows->CurrentRow().FieldByName("b_client_privilege_serveradmin").GetAsBoolean();
  }
  // A row as an older database holds it: the password in clear.
  int32_t AddClearTextRow(int32_t ServerID, const std::string& Name, const std::string& Password) {
    // The lock is held until the function returns, so that the id read at the end belongs to this
    // insert. Name and Password are pasted between single quotes and must be plain words without
    // one.
    TStorageLock Guard(*Storage);
    // The -1 in the privilege column is a stored true: StoredServerAdmin reads this row as a
    // server admin.
    Storage->SetSQL("INSERT INTO vx2_clients (i_client_server_id, s_client_name, s_client_password, "
                    "b_client_privilege_serveradmin, dt_client_created) VALUES (" +
                    std::to_string(ServerID) + ", '" + Name + "', '" + Password + "', -1, '')");
    Storage->ExecSQL();
    return Storage->GetLastInsertID();
  }
  // EXPECT_EQ is used because ASSERT_EQ can't stand in a function that returns a value. After a
  // failed add the test goes on with whatever DBId the record holds. The record is freed on
  // return; the row stays.
  int32_t Add(int32_t ServerID, const std::string& Name, const std::string& Password, uint16_t Flags = 0) {
    TRecordPtr Rec = Account(Name, Password, Flags);
    EXPECT_EQ(DBAddUser(*Storage, ServerID, Rec.get()), 0);
    return Rec->DBId;
  }
  // ServerID 0 asks for a superadmin, other numbers for an account of that virtual server. A
  // refused login gives an empty pointer, so the result can be tested directly as a condition.
  TRecordPtr Login(int32_t ServerID, const std::string& Name, const std::string& Password) {
    return TRecordPtr(DBVerifyLogin(*Storage, ServerID, Name, Password));
  }
};

TEST_F(AccountsTest, NamesAreTakenPerServerAndSuperadminsApart) {
  // Server 2 gets its "alice" first, so the add on server 1 succeeds only if names are compared
  // within one server.
  Add(2, "alice", "pw");
  TRecordPtr First = Account("alice", "pw");
  EXPECT_EQ(DBAddUser(*Storage, 1, First.get()), 0);
  EXPECT_GT(First->DBId, 0);
  // A different password makes no difference: the name alone decides, and the refused record keeps
  // the id 0.
  TRecordPtr Again = Account("alice", "other");
  EXPECT_EQ(DBAddUser(*Storage, 1, Again.get()), ErrLoginNameInUse);
  EXPECT_EQ(Again->DBId, 0);

  // Server 1 now has an "admin" with the admin flag. The superadmin of the same name must still be
  // accepted, since superadmins have a name space of their own, and only the second superadmin
  // "admin" collides.
  Add(1, "admin", "pw", sfServerAdmin);
  TRecordPtr Super = Account("admin", "pw");
  EXPECT_EQ(DBAddSuperUser(*Storage, Super.get()), 0);
  TRecordPtr SuperAgain = Account("admin", "pw");
  EXPECT_EQ(DBAddSuperUser(*Storage, SuperAgain.get()), ErrLoginNameInUse);
  // The record was made with ServerFlags 0, so the privilege in the row comes from DBAddSuperUser
  // itself.
  EXPECT_TRUE(StoredServerAdmin(Super->DBId));
  // A null record is answered with the code of a refused name and is not dereferenced.
  EXPECT_EQ(DBAddUser(*Storage, 1, nullptr), ErrLoginNameInUse);
}

// Names no login can give are refused on both kinds of account, like a taken name; blanks inside
// a name are the user's business.
TEST_F(AccountsTest, NamesNoLoginCouldGiveAreRefused) {
  // The names with a NUL byte are built with an explicit length. Without its 4, "ab\0c" would end
  // at the NUL and arrive as "ab", a valid name.
  const struct {
    std::string Name;
    bool Valid;
  } Cases[] = {
      {"", false},
      {"   ", false},
      {" \t\r\n", false},
      {"\x01", false},
      {std::string(1, '\0'), false},
      {std::string("ab\0c", 4), false},
      {"ann lee", true},
      {" padded ", true},
  };
  for (const auto& Case : Cases) {
    // PrintToString shows control bytes as escapes, so a failure names its case readably.
    SCOPED_TRACE(testing::PrintToString(Case.Name));
    EXPECT_EQ(IsValidLoginName(Case.Name), Case.Valid);
    // Counted anew for each case, because the rows of valid names stay. "ann lee" adds two rows,
    // one for the server and one for the superadmin, and " padded " then starts from that higher
    // number.
    const int Before = RowCount("SELECT i_client_id FROM vx2_clients");
    TRecordPtr Server = Account(Case.Name, "pw");
    TRecordPtr Super = Account(Case.Name, "pw");
    const int32_t Expected = Case.Valid ? 0 : ErrLoginNameInUse;
    EXPECT_EQ(DBAddUser(*Storage, 1, Server.get()), Expected);
    EXPECT_EQ(DBAddSuperUser(*Storage, Super.get()), Expected);
    EXPECT_EQ(RowCount("SELECT i_client_id FROM vx2_clients"), Before + (Case.Valid ? 2 : 0));
  }
}

TEST_F(AccountsTest, ThePasswordIsStoredAsASaltedHashOnly) {
  TRecordPtr Rec = Account("bob", "secret1");
  ASSERT_EQ(DBAddUser(*Storage, 1, Rec.get()), 0);
  const std::string Stored = StoredPassword(Rec->DBId);
  // The prefix is the one libsodium writes in front of an Argon2id string, which also holds the
  // salt and the limits.
  EXPECT_TRUE(Stored.starts_with("$argon2id$")) << Stored;
  EXPECT_EQ(Stored.find("secret1"), std::string::npos);
  // The add puts the hash into the record in place of the clear text and takes the mark away. If
  // the mark stayed, the next save would hash the hash and the password would stop working.
  EXPECT_EQ(Rec->Password, Stored);
  EXPECT_FALSE(Rec->PasswordToHash);
  // Salted: the same password gives another hash.
  const int32_t Other = Add(1, "carol", "secret1");
  EXPECT_NE(StoredPassword(Other), Stored);
}

TEST_F(AccountsTest, LoginTestFindsOnlyTheExactAccountWithTheRightPassword) {
  // dave has the admin flag so that the superadmin case below means something: even a server admin
  // is not found under server 0.
  Add(1, "dave", "Pass1", sfServerAdmin);
  Add(2, "erin", "Pass2");
  struct TCase {
    const char* What;
    int32_t ServerID;
    const char* Name;
    const char* Password;
    bool Found;
  };
  // The refused cases start from a valid login and spoil one thing at a time. The wrong password
  // for dave is the one that is right for erin, and erin's own login is refused on server 1 but
  // accepted on server 2.
  const TCase Cases[] = {
      {"right name and password", 1, "dave", "Pass1", true},
      {"wrong password", 1, "dave", "Pass2", false},
      {"password differs in letter case", 1, "dave", "pass1", false},
      {"empty password", 1, "dave", "", false},
      {"name differs in letter case", 1, "Dave", "Pass1", false},
      {"another server's account", 1, "erin", "Pass2", false},
      {"the account on its own server", 2, "erin", "Pass2", true},
      {"a superadmin login for a server account", 0, "dave", "Pass1", false},
      {"unknown name", 1, "nobody", "Pass1", false},
  };
  for (const TCase& Case : Cases) {
    TRecordPtr Rec = Login(Case.ServerID, Case.Name, Case.Password);
    EXPECT_EQ(Rec != nullptr, Case.Found) << Case.What;
  }
  TRecordPtr Rec = Login(1, "dave", "Pass1");
  ASSERT_TRUE(Rec);
  EXPECT_EQ(Rec->ServerFlags, sfServerAdmin);
  EXPECT_GT(Rec->DBId, 0);
  EXPECT_GT(Rec->Created, 0);
  // A login returns the stored hash in Password, not the typed text. DBLoginStillValid later
  // compares against this value.
  EXPECT_EQ(Rec->Password, StoredPassword(Rec->DBId));
}

// A refusal for an unknown name takes as long as one for a wrong password: the reply time of a
// login must not tell which account names exist.
TEST_F(AccountsTest, AnUnknownNameCostsTheHashingOfAWrongPassword) {
  Add(1, "grace", "Pass1");
  // Measures one whole refused login, lookup and hashing together. The password is the same for
  // both names, so the account's existence is the only difference between the two series.
  auto TimedMs = [&](const char* Name) {
    const auto Start = std::chrono::steady_clock::now();
    EXPECT_FALSE(Login(1, Name, "wrong"));
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - Start).count();
  };
  TimedMs("nobody");  // the first call makes the fixed hash of unknown names
  // Taken in alternation, so that a change in the machine's load weighs on both alike.
  std::vector<double> WrongPasswordMs, UnknownNameMs;
  // Nine rounds give each series an odd number of values, so the median is a measured one: index 9
  // / 2 = 4 has four values on either side after sorting.
  for (int I = 0; I < 9; ++I) {
    WrongPasswordMs.push_back(TimedMs("grace"));
    UnknownNameMs.push_back(TimedMs("nobody"));
  }
  // Takes its vector by value, because sorting would otherwise reorder the caller's measurements.
  // The median ignores a few slow outliers that would pull a mean upwards.
  auto Median = [](std::vector<double> Ms) {
    std::sort(Ms.begin(), Ms.end());
    return Ms[Ms.size() / 2];
  };
  const double WrongPassword = Median(WrongPasswordMs);
  const double UnknownName = Median(UnknownNameMs);
  // Half is a wide margin for a busy machine. If a wrong password takes 60 ms, an unknown name
  // must take more than 30 ms, which a lookup that skips the hashing would not reach. A slower
  // unknown name doesn't fail the test.
  EXPECT_GT(UnknownName, WrongPassword * 0.5) << "wrong password " << WrongPassword << " ms, unknown name "
                                               << UnknownName << " ms";
}

TEST_F(AccountsTest, ClientListLoginUsesItsServer) {
  Add(3, "frank", "pw3");
  // DBValidLogin takes no server id; the list uses the one it was made with. The same name and
  // password are therefore good for the list of server 3 and refused by that of server 4.
  TClients Clients(3, Storage.get());
  TRecordPtr Rec(Clients.DBValidLogin("frank", "pw3"));
  ASSERT_TRUE(Rec);
  EXPECT_FALSE(TRecordPtr(Clients.DBValidLogin("frank", "pw4")));
  TClients OtherServer(4, Storage.get());
  EXPECT_FALSE(TRecordPtr(OtherServer.DBValidLogin("frank", "pw3")));
}

TEST_F(AccountsTest, AClearTextRowOfAnOlderDatabaseIsRehashedAtItsFirstLogin) {
  const int32_t Id = AddClearTextRow(1, "gina", "oldpass");
  // A refused login must leave the row alone. Hashing the typed "wrong" here would lock the owner
  // out and let the wrong password in.
  EXPECT_FALSE(Login(1, "gina", "wrong"));
  EXPECT_EQ(StoredPassword(Id), "oldpass");

  TRecordPtr Rec = Login(1, "gina", "oldpass");
  ASSERT_TRUE(Rec);
  const std::string Stored = StoredPassword(Id);
  EXPECT_TRUE(IsAccountPasswordHash(Stored)) << Stored;
  EXPECT_EQ(Rec->Password, Stored);  // the session sees the new hash
  // The row was inserted with the privilege set; replacing the password must not reset the other
  // columns.
  EXPECT_TRUE(StoredServerAdmin(Id));
  // This login runs against the new hash, while the one above ran against clear text, so both ways
  // of checking are covered.
  EXPECT_TRUE(Login(1, "gina", "oldpass"));
  EXPECT_EQ(StoredPassword(Id), Stored);  // a current hash is not replaced again
  EXPECT_FALSE(Login(1, "gina", "wrong"));
}

TEST_F(AccountsTest, AHashOfOtherLimitsIsReplacedAtLogin) {
  const int32_t Id = Add(1, "hank", "pw");
  // crypto_pwhash_STRBYTES counts the terminating NUL, so the buffer can be used as a C string.
  char Heavier[crypto_pwhash_STRBYTES];
  // A valid hash of the right password, but made with one operation more than the current limit.
  // The string carries its own limits, so it still verifies while differing from what a new hash
  // would have.
  ASSERT_EQ(crypto_pwhash_str(Heavier, "pw", 2, AccountPasswordOpsLimit + 1, AccountPasswordMemLimit), 0);
  {
    // The block gives the lock back before the login below uses the storage.
    TStorageLock Guard(*Storage);
    Storage->SetSQL("UPDATE vx2_clients SET s_client_password = '" + std::string(Heavier) + "'");
    Storage->ExecSQL();
  }
  ASSERT_TRUE(Login(1, "hank", "pw"));
  const std::string Stored = StoredPassword(Id);
  EXPECT_NE(Stored, Heavier);
  // The replacement must come from the typed password. A hash made of the old hash string would
  // also differ from Heavier, but would not match "pw".
  EXPECT_EQ(CheckAccountPassword(Stored, "pw"), TPasswordCheck::pcRight);
}

TEST_F(AccountsTest, ASaveOfFlagsKeepsTheStoredHash) {
  const int32_t Id = Add(1, "ivan", "pw1");
  const std::string Stored = StoredPassword(Id);

  // An account loaded for an administrator's flag change.
  TRecordPtr Loaded(_DBLoadUser(*Storage, 1, Id));
  ASSERT_TRUE(Loaded);
  // The loaded record carries the hash, unmarked. Saving it must recognise the hash as such and
  // write it back unchanged, or a change of flags would destroy the password.
  EXPECT_EQ(Loaded->Password, Stored);
  Loaded->ServerFlags |= sfServerAdmin;
  DBSaveUser(*Storage, 1, Loaded.get());
  EXPECT_TRUE(StoredServerAdmin(Id));
  EXPECT_EQ(StoredPassword(Id), Stored);

  // A connected client's record holds the password it logged in with, unmarked.
  TRecordPtr Connected(NewClient());
  Connected->LoginName = "ivan";
  Connected->Password = "pw1";
  // Without sfServerAdmin, so the save takes away the privilege given above.
  Connected->ServerFlags = sfRegistered;
  // The record has no DBId yet: the save finds the row by server and name and fills the id in.
  // "pw1" matches the stored hash, so that hash is kept and not replaced by a freshly salted one.
  DBSaveUser(*Storage, 1, Connected.get());
  EXPECT_FALSE(StoredServerAdmin(Id));
  EXPECT_EQ(StoredPassword(Id), Stored);
  EXPECT_EQ(Connected->DBId, Id);
  EXPECT_TRUE(Login(1, "ivan", "pw1"));
}

TEST_F(AccountsTest, ANewPasswordIsHashedOnceWhenSaved) {
  const int32_t Id = Add(1, "jane", "old");
  const std::string OldStored = StoredPassword(Id);
  // Loads by name, where _DBLoadUser takes the id; both give a record that holds the stored hash.
  TRecordPtr Rec(DBLoadUser(*Storage, 1, "jane"));
  ASSERT_TRUE(Rec);
  Rec->SetNewPassword("new");
  DBSaveUser(*Storage, 1, Rec.get());
  const std::string NewStored = StoredPassword(Id);
  EXPECT_NE(NewStored, OldStored);
  // As after an add, the record now holds the hash and is unmarked, which is what lets the second
  // save below leave the row alone.
  EXPECT_EQ(Rec->Password, NewStored);
  EXPECT_FALSE(Rec->PasswordToHash);
  EXPECT_TRUE(Login(1, "jane", "new"));
  EXPECT_FALSE(Login(1, "jane", "old"));

  // Saved again unmarked, the hash it now holds is kept as it is.
  DBSaveUser(*Storage, 1, Rec.get());
  EXPECT_EQ(StoredPassword(Id), NewStored);

  TRecordPtr Super = Account("root", "s1");
  ASSERT_EQ(DBAddSuperUser(*Storage, Super.get()), 0);
  TRecordPtr SuperLoaded(_DBLoadSuperUser(*Storage, Super->DBId));
  ASSERT_TRUE(SuperLoaded);
  // A superadmin's privilege is not reported in ServerFlags. The save must therefore set the
  // column by itself, as the last check of this test shows; copying the flags 0 would take the
  // privilege away.
  EXPECT_EQ(SuperLoaded->ServerFlags, 0);
  SuperLoaded->SetNewPassword("s2");
  _DBSaveSuperUser(*Storage, SuperLoaded.get());
  EXPECT_TRUE(Login(0, "root", "s2"));
  EXPECT_TRUE(StoredServerAdmin(Super->DBId));
}

// A clear password changed without the new-password mark must not leave the old one valid.
TEST_F(AccountsTest, AChangedClearPasswordSavedUnmarkedIsHashed) {
  const int32_t Id = Add(1, "nora", "old");
  TRecordPtr Rec(DBLoadUser(*Storage, 1, "nora"));
  ASSERT_TRUE(Rec);
  // Written straight into the field, so PasswordToHash stays false. The record looks like that of
  // the connected client in the flags test, except that this text doesn't match the stored hash.
  Rec->Password = "new";
  ASSERT_FALSE(Rec->PasswordToHash);
  DBSaveUser(*Storage, 1, Rec.get());
  // The clear text must not reach the column as it is: "new" would then work at a login but lie
  // readable in the database.
  EXPECT_TRUE(IsAccountPasswordHash(StoredPassword(Id)));
  EXPECT_EQ(Rec->Password, StoredPassword(Id));
  EXPECT_TRUE(Login(1, "nora", "new"));
  EXPECT_FALSE(Login(1, "nora", "old"));
}

// Only the accounts module's verify routine opens the login statement: it returns the row for any
// password, so any other user would take a row for a good login.
TEST(AccountsSourceTest, OnlyTheVerifyRoutineOpensTheLoginStatement) {
  // The quotes belong to the search text, so a string literal is found but not a bare mention of
  // the file name in a comment.
  const std::string Literal = "\"read_client_login.sql\"";
  std::vector<std::string> Users;
  // The folder of the tests is not in the list, as the literal above would otherwise report this
  // file.
  for (const char* Folder : {"foundation", "storage", "server", "voice", "client", "query", "web"}) {
    const std::filesystem::path Root = std::filesystem::path(VX_SOURCE_DIR) / Folder;
    if (!std::filesystem::exists(Root)) continue;
    for (const auto& Entry : std::filesystem::recursive_directory_iterator(Root)) {
      if (!Entry.is_regular_file()) continue;
      const std::string Text = ReadFile(Entry.path().string());
      // Goes on one character after each hit, so a file with several uses has each of them checked
      // and is listed once per faulty use.
      for (size_t At = Text.find(Literal); At != std::string::npos; At = Text.find(Literal, At + 1)) {
        // The last definition line before the hit. The leading newline ties it to the start of a
        // line, so an indented call or a declaration inside a class doesn't count.
        const size_t Routine = Text.rfind("\nTClientRecord* DBVerifyLogin(", At);
        // The routine ends at the first brace that stands alone at the start of a line, since
        // inner braces are indented. With the routine at 1000, its end at 2000 and a hit at 1500,
        // the hit is inside; a hit at 2500 is not.
        const bool InVerify = Entry.path().filename() == "accounts_u.cpp" && Routine != std::string::npos &&
                              Text.find("\n}\n", Routine) > At;
        if (!InVerify) Users.push_back(Entry.path().string());
      }
    }
  }
  EXPECT_TRUE(Users.empty()) << ::testing::PrintToString(Users);
}

TEST_F(AccountsTest, SaveOfAnUnknownNameAddsAnAccountAndABlankNameNothing) {
  const int32_t Before = RowCount("SELECT i_client_id FROM vx2_clients");
  // A blank name can't belong to an account, so the save has neither a row to update nor one to
  // add.
  TRecordPtr Blank = Account(" \t ", "pw");
  DBSaveUser(*Storage, 1, Blank.get());
  EXPECT_EQ(RowCount("SELECT i_client_id FROM vx2_clients"), Before);

  TRecordPtr Rec = Account("kate", "pw", sfServerAdmin);
  // No row has this name, so the save works as an add: it stores the flags, hashes the password
  // and puts the new id into the record.
  DBSaveUser(*Storage, 1, Rec.get());
  ASSERT_GT(Rec->DBId, 0);
  EXPECT_TRUE(IsAccountPasswordHash(StoredPassword(Rec->DBId)));
  EXPECT_TRUE(StoredServerAdmin(Rec->DBId));
  TRecordPtr Found = Login(1, "kate", "pw");
  ASSERT_TRUE(Found);
  EXPECT_GT(Found->Created, 0);

  // A connected client whose account was deleted meanwhile: its clear password is hashed.
  TRecordPtr Connected(NewClient());
  // NewClient and a plain Password give the unmarked record of a session, with clear text that has
  // no stored hash to match.
  Connected->LoginName = "lena";
  Connected->Password = "typed";
  DBSaveUser(*Storage, 1, Connected.get());
  ASSERT_GT(Connected->DBId, 0);
  EXPECT_TRUE(IsAccountPasswordHash(StoredPassword(Connected->DBId)));
  EXPECT_TRUE(Login(1, "lena", "typed"));
}

TEST_F(AccountsTest, DeletingAnAccount) {
  // The server account and the superadmin share a name, so a delete that went by name or ignored
  // the server would take the wrong one.
  const int32_t Id = Add(1, "mike", "pw");
  TRecordPtr Super = Account("mike", "pw");
  ASSERT_EQ(DBAddSuperUser(*Storage, Super.get()), 0);

  _DBDeleteUser(*Storage, 1, Super->DBId);  // another server's id deletes nothing
  EXPECT_TRUE(Login(0, "mike", "pw"));

  TRecordPtr Rec(_DBLoadUser(*Storage, 1, Id));
  ASSERT_TRUE(Rec);
  // Besides the row, the delete empties the record itself. With its name gone, a later save of the
  // same record can't bring the account back, because a blank name adds nothing.
  DBDeleteUser(*Storage, 1, Rec.get());
  EXPECT_TRUE(Rec->LoginName.empty());
  EXPECT_TRUE(Rec->Password.empty());
  EXPECT_EQ(Rec->DBId, -1);
  EXPECT_FALSE(Login(1, "mike", "pw"));
  EXPECT_FALSE(TRecordPtr(_DBLoadUser(*Storage, 1, Id)));

  // Server 0 is where superadmins live, so the id that was ignored under server 1 is now deleted.
  _DBDeleteUser(*Storage, 0, Super->DBId);
  EXPECT_FALSE(Login(0, "mike", "pw"));
}

TEST_F(AccountsTest, ASessionStaysValidWhileItsAccountIsUnchanged) {
  Add(1, "nina", "pw");
  TRecordPtr Session = Login(1, "nina", "pw");
  ASSERT_TRUE(Session);
  // The check takes the hash from the login record, not the typed password. That is why the right
  // clear text "pw" is refused further down, along with another letter case or server.
  EXPECT_TRUE(DBLoginStillValid(*Storage, 1, "nina", Session->Password));
  EXPECT_FALSE(DBLoginStillValid(*Storage, 1, "Nina", Session->Password));
  EXPECT_FALSE(DBLoginStillValid(*Storage, 2, "nina", Session->Password));
  EXPECT_FALSE(DBLoginStillValid(*Storage, 1, "nina", "pw"));
  EXPECT_FALSE(DBLoginStillValid(*Storage, 1, "nina", ""));

  // New flags leave the stored hash as it is, so a change of privileges doesn't end the session.
  TRecordPtr Flags(DBLoadUser(*Storage, 1, "nina"));
  Flags->ServerFlags = sfServerAdmin;
  DBSaveUser(*Storage, 1, Flags.get());
  EXPECT_TRUE(DBLoginStillValid(*Storage, 1, "nina", Session->Password));

  TRecordPtr Changed(DBLoadUser(*Storage, 1, "nina"));
  Changed->SetNewPassword("pw");  // even the same password: a new salt, a new hash
  DBSaveUser(*Storage, 1, Changed.get());
  // The session still holds the old hash and is refused, while a record with the new hash passes.
  EXPECT_FALSE(DBLoginStillValid(*Storage, 1, "nina", Session->Password));
  EXPECT_TRUE(DBLoginStillValid(*Storage, 1, "nina", Changed->Password));

  DBDeleteUser(*Storage, 1, Changed.get());
  EXPECT_FALSE(DBLoginStillValid(*Storage, 1, "nina", Session->Password));
}

TEST_F(AccountsTest, AStatementThatDidNotRunStoresNoAccount) {
  // A statement directory without the insert: the add fails instead of taking another row's id.
  const std::filesystem::path Broken = Dir / "sql";
  // The statements are copied into the test's own directory first, so the remove below doesn't
  // touch the real ones.
  std::filesystem::copy(SQLDir, Broken);
  std::filesystem::remove(Broken / "new_client.sql");
  // Stored while all statements are still there. It leaves a last insert id in the connection,
  // which a failed add for paul must not take for its own.
  Add(1, "olga", "pw");
  SQLDir = Broken.string() + "/";
  TRecordPtr Rec = Account("paul", "pw");
  EXPECT_EQ(DBAddUser(*Storage, 1, Rec.get()), ErrLoginNameInUse);
  EXPECT_EQ(Rec->DBId, 0);
  // An unknown name makes the save try an add, which fails for the same reason and leaves the id
  // at 0.
  DBSaveUser(*Storage, 1, Rec.get());
  EXPECT_EQ(Rec->DBId, 0);
}

TEST_F(AccountsTest, AFailingStorageIsLoggedWithoutThePassword) {
  StartLog();
  {
    TStorageLock Guard(*Storage);
    Storage->SetSQL("DROP TABLE vx2_clients");
    Storage->ExecSQL();
  }
  // A password that appears nowhere else, so that finding it in the log can only mean it was
  // written there.
  TRecordPtr Rec = Account("quinn", "Zebra-Secret-42");
  // Told apart from a name in use, and the save and delete report it, so that no caller answers
  // a refused write as done.
  EXPECT_EQ(DBAddUser(*Storage, 1, Rec.get()), ErrInternal);
  EXPECT_FALSE(DBSaveUser(*Storage, 1, Rec.get()));
  EXPECT_FALSE(_DBDeleteUser(*Storage, 1, 1));
  TClients Clients(1, Storage.get());
  EXPECT_FALSE(TRecordPtr(Clients.DBValidLogin("quinn", "Zebra-Secret-42")));
  const std::string Log = LogText();
  EXPECT_NE(Log.find("DBAddUser Exception: "), std::string::npos) << Log;
  EXPECT_NE(Log.find("DBSaveUser Exception: "), std::string::npos) << Log;
  EXPECT_NE(Log.find("SID: 1 DBValidLogin Exception: "), std::string::npos) << Log;
  // Searches the whole log, as a failing statement or its error text could carry the password
  // along.
  EXPECT_EQ(Log.find("Zebra-Secret-42"), std::string::npos) << Log;
}

TEST(FirstStartPasswordsTest, TheFileIsReadableByItsOwnerOnly) {
  TTestDir Dir;
  const std::string FileName = Dir.File(FirstStartPasswordsFileName);
  // Longer than the new content, so a file that was overwritten but not cut would still show its
  // tail.
  WriteFile(FileName, "stale content that is longer than what follows, and readable by all\n");
  // The mode given to open applies only to a file it creates. An existing file keeps its 0644
  // unless the writer changes it, and the check for 0600 below would fail.
  ASSERT_EQ(::chmod(FileName.c_str(), 0644), 0);

  ASSERT_TRUE(WriteFirstStartPasswords(FileName, {{"admin", "abc123"}, {"superadmin", "xyz789"}}));
  struct stat Info {};
  ASSERT_EQ(::stat(FileName.c_str(), &Info), 0);
  // st_mode also holds the file type; the mask leaves the permission bits.
  EXPECT_EQ(Info.st_mode & 0777, 0600u);
  const std::string Content = ReadFile(FileName);
  EXPECT_NE(Content.find("admin account info: username: admin password: abc123\n"), std::string::npos);
  EXPECT_NE(Content.find("superadmin account info: username: superadmin password: xyz789\n"), std::string::npos);
  EXPECT_EQ(Content.find("stale"), std::string::npos);

  // The log line keeps the account line's words, with the file in place of the password.
  EXPECT_EQ(FirstStartAccountLogLine("admin", FileName),
            "admin account info: username: admin password: written to " + FileName);
}

TEST(FirstStartPasswordsTest, ALinkOrAMissingDirectoryIsRefused) {
  TTestDir Dir;
  const std::string Target = Dir.File("elsewhere");
  WriteFile(Target, "");
  const std::string Link = Dir.File("link");
  // The link points to an existing, writable file, so a writer that followed it would succeed and
  // put the password there. The empty target afterwards shows that nothing went through.
  ASSERT_EQ(::symlink(Target.c_str(), Link.c_str()), 0);
  EXPECT_FALSE(WriteFirstStartPasswords(Link, {{"admin", "abc123"}}));
  EXPECT_EQ(ReadFile(Target), "");
  EXPECT_FALSE(WriteFirstStartPasswords(Dir.File("no/such/dir"), {{"admin", "abc123"}}));
}

}  // namespace
