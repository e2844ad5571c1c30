#include "accounts_u.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>

#include "Language.h"
#include "logdebug.h"
#include "passwordhash_u.h"
#include "server_storage_u.h"
#include "serverfunctions_u.h"
#include "serverpaths_u.h"

namespace {

const char* const LogCategory = "CLIENT";

// One stored account as the name and login statements return it.
struct TAccountRow {
  int32_t Id = 0;
  std::string Name;
  std::string StoredPassword;
  bool ServerAdmin = false;
  TDateTime Created = 0;
};

TAccountRow ReadAccountRow(const TStorageRow& Row) {
  TAccountRow Account;
  Account.Id = Row.FieldByName("i_client_id").GetAsInteger();
  Account.Name = Row.FieldByName("s_client_name").GetAsString();
  Account.StoredPassword = Row.FieldByName("s_client_password").GetAsString();
  Account.ServerAdmin = Row.FieldByName("b_client_privilege_serveradmin").GetAsBoolean();
  Account.Created = Row.FieldByName("dt_client_created").GetAsDateTime();
  return Account;
}

// The rows of an account statement keyed by a name or an id, and the server id.
std::unique_ptr<TStorageContainer> OpenAccountRows(TCustomStorage& Storage, int32_t ServerID, const char* File,
                                                   const char* KeyName, const TStorageParamValue& Key) {
  TStorageLock Lock(Storage);
  Storage.LoadSQL(SQLDir + File);
  if (const auto* Id = std::get_if<int64_t>(&Key))
    Storage.SetParamInteger(KeyName, static_cast<int32_t>(*Id));
  else
    Storage.SetParamString(KeyName, std::get<std::string>(Key));
  Storage.SetParamInteger(":iServerID", ServerID);
  return Storage.OpenSQL();
}

// The first row of a name statement.
std::optional<TAccountRow> ReadAccountByName(TCustomStorage& Storage, int32_t ServerID, const std::string& Name) {
  const std::unique_ptr<TStorageContainer> Rows =
      OpenAccountRows(Storage, ServerID, "read_clients_name.sql", ":sName", Name);
  if (!Rows) return std::nullopt;
  return ReadAccountRow(Rows->CurrentRow());
}

// The row of exactly this name (letter case counts, whatever the database's collation says),
// from a statement keyed by name.
std::optional<TAccountRow> ReadExactAccount(TCustomStorage& Storage, int32_t ServerID, const char* File,
                                            const std::string& Name) {
  const std::unique_ptr<TStorageContainer> Rows = OpenAccountRows(Storage, ServerID, File, ":sName", Name);
  if (!Rows) return std::nullopt;
  for (Rows->First(); !Rows->Eof(); Rows->Next()) {
    TAccountRow Account = ReadAccountRow(Rows->CurrentRow());
    if (Account.Name == Name) return Account;
  }
  return std::nullopt;
}

// What a record's password column is to become when nothing is stored for it yet: a marked new
// password is hashed; an unmarked one is the stored form already unless it is still in clear
// (a connected client's record holds the password it logged in with). A hash is never hashed again.
std::string StoredFormOf(const TClientRecord& Rec) {
  if (!Rec.PasswordToHash && IsAccountPasswordHash(Rec.Password)) return Rec.Password;
  return HashAccountPassword(Rec.Password);
}

// Writes the row of Id, or a new row when there is no Id; the caller holds the storage's lock. False
// when the statement did not run.
bool WriteAccountRow(TCustomStorage& Storage, int32_t ServerID, const std::optional<int32_t>& Id, const std::string& Name,
                     const std::string& Stored, bool ServerAdmin) {
  if (Id) {
    Storage.LoadSQL(SQLDir + "edit_client.sql");
    Storage.SetParamInteger(":iClientId", *Id);
  } else {
    Storage.LoadSQL(SQLDir + "new_client.sql");
    Storage.SetParamDateTime(":dtCreated", Now());
  }
  Storage.SetParamString(":sName", Name);
  Storage.SetParamString(":sPassword", Stored);
  Storage.SetParamInteger(":iServerID", ServerID);
  Storage.SetParamBool(":bServerAdmin", ServerAdmin);
  return Storage.ExecSQL();
}

void KeepStoredForm(TClientRecord& Rec, const std::string& Stored) {
  Rec.Password = Stored;
  Rec.PasswordToHash = false;
}

int32_t AddAccount(TCustomStorage& Storage, int32_t ServerID, TClientRecord* Rec, bool ServerAdmin,
                   const char* RoutineName) {
  if (!Rec || !IsValidLoginName(Rec->LoginName)) return ErrLoginNameInUse;
  try {
    // Hashing takes milliseconds: done before the lock that every server and interface shares.
    const std::string Stored = StoredFormOf(*Rec);
    TStorageLock Lock(Storage);
    if (ReadAccountByName(Storage, ServerID, Rec->LoginName)) return ErrLoginNameInUse;
    // A statement that did not run stored nothing, and the last insert id would be another row's.
    if (!WriteAccountRow(Storage, ServerID, std::nullopt, Rec->LoginName, Stored, ServerAdmin)) return ErrLoginNameInUse;
    Rec->DBId = Storage.GetLastInsertID();
    KeepStoredForm(*Rec, Stored);
    return 0;
  } catch (const std::exception& E) {
    LogException(LogCategory, RoutineName, E);
    return ErrInternal;
  }
}

// Whether an unmarked record holds a clear password other than the stored one: saved as it was,
// the old password would stay valid while the save looked done.
bool ChangedClearPassword(const std::string& StoredPassword, const TClientRecord& Rec) {
  if (Rec.PasswordToHash || Rec.Password.empty() || IsAccountPasswordHash(Rec.Password)) return false;
  return CheckAccountPassword(StoredPassword, Rec.Password) == TPasswordCheck::pcWrong;
}

// The row is read once, with the write that keeps its stored password; a changed clear password
// can only be told by a hash check, which runs after that outside the lock, and is then written alone.
bool SaveAccount(TCustomStorage& Storage, int32_t ServerID, TClientRecord* Rec, bool ServerAdmin,
                 const char* RoutineName) {
  if (!Rec || TrimText(Rec->LoginName).empty()) return true;
  try {
    // Hashing takes milliseconds: done before the lock that every server and interface shares.
    // The record's own stored form serves a marked password, a new row and a changed clear one.
    const std::string RecordStored = StoredFormOf(*Rec);
    std::optional<TAccountRow> Existing;
    std::string Stored;
    {
      TStorageLock Lock(Storage);
      Existing = ReadAccountByName(Storage, ServerID, Rec->LoginName);
      Stored = Rec->PasswordToHash || !Existing ? RecordStored : Existing->StoredPassword;
      const std::optional<int32_t> Id = Existing ? std::optional(Existing->Id) : std::nullopt;
      if (!WriteAccountRow(Storage, ServerID, Id, Rec->LoginName, Stored, ServerAdmin)) return true;
      if (Rec->DBId == 0) Rec->DBId = Existing ? Existing->Id : Storage.GetLastInsertID();
    }
    if (Existing && ChangedClearPassword(Existing->StoredPassword, *Rec)) {
      Stored = RecordStored;
      TStorageLock Lock(Storage);
      if (!WriteAccountRow(Storage, ServerID, Existing->Id, Rec->LoginName, Stored, ServerAdmin)) return true;
    }
    KeepStoredForm(*Rec, Stored);
    return true;
  } catch (const std::exception& E) {
    LogException(LogCategory, RoutineName, E);
    return false;
  }
}

void DeleteAccount(TCustomStorage& Storage, int32_t ServerID, int32_t Id) {
  TStorageLock Lock(Storage);
  Storage.LoadSQL(SQLDir + "delete_client.sql");
  Storage.SetParamInteger(":iServerID", ServerID);
  Storage.SetParamInteger(":iClientID", Id);
  Storage.ExecSQL();
}

// A new record of a stored account; nullptr only when no record could be made.
TClientRecord* AccountRecord(const TAccountRow& Account, bool WithServerFlags) {
  TClientRecord* Rec = NewClient();
  if (!Rec) return nullptr;
  if (WithServerFlags && Account.ServerAdmin) Rec->ServerFlags = sfServerAdmin;
  Rec->LoginName = Account.Name;
  Rec->Password = Account.StoredPassword;
  Rec->Created = Account.Created;
  Rec->DBId = Account.Id;
  return Rec;
}

TClientRecord* LoadAccount(TCustomStorage& Storage, int32_t ServerID, const char* File, const char* KeyName,
                           const TStorageParamValue& Key, const char* RoutineName) {
  try {
    const std::unique_ptr<TStorageContainer> Rows = OpenAccountRows(Storage, ServerID, File, KeyName, Key);
    return Rows ? AccountRecord(ReadAccountRow(Rows->CurrentRow()), true) : nullptr;
  } catch (const std::exception& E) {
    LogException(LogCategory, RoutineName, E);
    return nullptr;
  }
}

// Replaces a password column that matched in clear (or by a hash of other limits) with a current
// hash - unless the row changed since it was read: a password or flag set in between stays.
std::string Rehash(TCustomStorage& Storage, int32_t ServerID, const TAccountRow& Account, const std::string& Password) {
  const std::string Stored = HashAccountPassword(Password);
  TStorageLock Lock(Storage);
  const std::optional<TAccountRow> Current = ReadExactAccount(Storage, ServerID, "read_clients_name.sql", Account.Name);
  if (!Current || Current->Id != Account.Id || Current->StoredPassword != Account.StoredPassword)
    return Current ? Current->StoredPassword : Account.StoredPassword;
  return WriteAccountRow(Storage, ServerID, Current->Id, Current->Name, Stored, Current->ServerAdmin)
             ? Stored
             : Account.StoredPassword;
}

bool WriteAll(int Fd, const std::string& Text) {
  std::size_t Done = 0;
  while (Done < Text.size()) {
    const ssize_t N = ::write(Fd, Text.data() + Done, Text.size() - Done);
    if (N < 0 && errno == EINTR) continue;
    if (N <= 0) return false;
    Done += static_cast<std::size_t>(N);
  }
  return true;
}

}  // namespace

bool IsValidLoginName(const std::string& Name) {
  return !TrimText(Name).empty() && Name.find('\0') == std::string::npos;
}

int32_t DBAddUser(TCustomStorage& Storage, int32_t ServerID, TClientRecord* Rec) {
  return AddAccount(Storage, ServerID, Rec, Rec && (Rec->ServerFlags & sfServerAdmin), "DBAddUser");
}

int32_t DBAddSuperUser(TCustomStorage& Storage, TClientRecord* Rec) {
  return AddAccount(Storage, SuperUserServerID, Rec, true, "DBAddSuperUser");
}

bool DBSaveUser(TCustomStorage& Storage, int32_t ServerID, TClientRecord* Rec) {
  return SaveAccount(Storage, ServerID, Rec, Rec && (Rec->ServerFlags & sfServerAdmin), "DBSaveUser");
}

bool _DBSaveSuperUser(TCustomStorage& Storage, TClientRecord* Rec) {
  return SaveAccount(Storage, SuperUserServerID, Rec, true, "_DBSaveSuperUser");
}

void DBDeleteUser(TCustomStorage& Storage, int32_t ServerID, TClientRecord* Rec) {
  if (!Rec) return;
  try {
    DeleteAccount(Storage, ServerID, Rec->DBId);
    Rec->LoginName.clear();
    Rec->Password.clear();
    Rec->PasswordToHash = false;
    Rec->DBId = -1;
  } catch (const std::exception& E) {
    LogException(LogCategory, "DBDeleteUser", E);
  }
}

bool _DBDeleteUser(TCustomStorage& Storage, int32_t ServerID, int32_t Id) {
  try {
    DeleteAccount(Storage, ServerID, Id);
    return true;
  } catch (const std::exception& E) {
    LogException(LogCategory, "_DBDeleteUser", E);
    return false;
  }
}

TClientRecord* _DBLoadUser(TCustomStorage& Storage, int32_t ServerID, int32_t Id) {
  return LoadAccount(Storage, ServerID, "read_clients_id.sql", ":iClientID", int64_t{Id}, "_DBLoadUser");
}

TClientRecord* DBLoadUser(TCustomStorage& Storage, int32_t ServerID, const std::string& Name) {
  return LoadAccount(Storage, ServerID, "read_clients_name.sql", ":sName", Name, "DBLoadUser");
}

TClientRecord* _DBLoadSuperUser(TCustomStorage& Storage, int32_t Id) {
  const std::unique_ptr<TStorageContainer> Rows =
      OpenAccountRows(Storage, SuperUserServerID, "read_clients_id.sql", ":iClientID", int64_t{Id});
  return Rows ? AccountRecord(ReadAccountRow(Rows->CurrentRow()), false) : nullptr;
}

// The only user of read_client_login.sql. That statement returns the account's row whatever
// password was given (the hash is checked here, not in SQL): code that took a row for a good login
// would let every password in, so nothing else may open it.
TClientRecord* DBVerifyLogin(TCustomStorage& Storage, int32_t ServerID, const std::string& Name,
                             const std::string& Password) {
  const std::optional<TAccountRow> Account = ReadExactAccount(Storage, ServerID, "read_client_login.sql", Name);
  if (!Account) {
    // A name without an account costs the same hashing as a wrong password, so the time of the
    // answer does not tell which names exist.
    static const std::string UnknownAccountHash = HashAccountPassword("no account of this name");
    CheckAccountPassword(UnknownAccountHash, Password);
    return nullptr;
  }
  // Verified outside the storage's lock: the hash costs milliseconds and the lock is shared.
  const TPasswordCheck Check = CheckAccountPassword(Account->StoredPassword, Password);
  if (Check == TPasswordCheck::pcWrong) return nullptr;
  const std::string Stored =
      Check == TPasswordCheck::pcRightNeedsRehash ? Rehash(Storage, ServerID, *Account, Password) : Account->StoredPassword;
  TAccountRow Seen = *Account;
  Seen.StoredPassword = Stored;
  return AccountRecord(Seen, true);
}

bool DBLoginStillValid(TCustomStorage& Storage, int32_t ServerID, const std::string& Name,
                       const std::string& StoredPassword) {
  const std::optional<TAccountRow> Account = ReadExactAccount(Storage, ServerID, "read_clients_name.sql", Name);
  return Account && !StoredPassword.empty() && SameStoredPassword(Account->StoredPassword, StoredPassword);
}

bool WriteFirstStartPasswords(const std::string& FileName, const std::vector<TGeneratedAccount>& Accounts) {
  // Created with 0600 from the start, and an existing file made 0600 before anything is written.
  const int Fd = ::open(FileName.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (Fd < 0) return false;
  struct stat Info {};
  bool Ok = ::fstat(Fd, &Info) == 0 && S_ISREG(Info.st_mode) && ::fchmod(Fd, S_IRUSR | S_IWUSR) == 0;
  std::string Text = "# Accounts created at the first start. Log in, change these passwords, then delete this file.\n";
  for (const TGeneratedAccount& Account : Accounts)
    Text += Account.LoginName + " account info: username: " + Account.LoginName + " password: " + Account.Password + "\n";
  Ok = Ok && WriteAll(Fd, Text) && ::fsync(Fd) == 0;
  return ::close(Fd) == 0 && Ok;
}

std::string FirstStartAccountLogLine(const std::string& LoginName, const std::string& FileName) {
  return LoginName + " account info: username: " + LoginName + " password: written to " + FileName;
}

TClientRecord* TClients::DBValidLogin(const std::string& LoginName, const std::string& Password) {
  if (!Storage) return nullptr;
  try {
    return DBVerifyLogin(*Storage, ServerID, LoginName, Password);
  } catch (const std::exception& E) {
    LogFailure("DBValidLogin", E);
    return nullptr;
  }
}

int32_t TClients::AddUser(TClientRecord* Rec) { return Storage ? DBAddUser(*Storage, ServerID, Rec) : ErrLoginNameInUse; }

bool TClients::SaveUser(TClientRecord* Rec) { return !Storage || DBSaveUser(*Storage, ServerID, Rec); }

void TClients::DeleteUser(TClientRecord* Rec) {
  if (Storage) DBDeleteUser(*Storage, ServerID, Rec);
}

TClientRecord* TClients::LoadUser(int32_t AccountId) { return Storage ? _DBLoadUser(*Storage, ServerID, AccountId) : nullptr; }

bool TClients::DeleteUserByID(int32_t AccountId) { return !Storage || _DBDeleteUser(*Storage, ServerID, AccountId); }
