#pragma once
// Accounts: rows of the clients table, read and written as client records. A server account
// belongs to one virtual server; a superadmin account is stored under server id 0. Passwords are
// stored as salted hashes (passwordhash_u.h) and every login is verified in DBVerifyLogin.
//
// Records: TClientRecord::Password holds the stored form (the hash) after a load, a login test or
// a save; a new password is put in with TClientRecord::SetNewPassword, which marks it to be
// hashed by the next add or save. A save of an unmarked record keeps the password of the row.
#include <cstdint>
#include <string>
#include <vector>

#include "clientobject_u.h"

class TCustomStorage;

// Each routine runs its statement files from SQLDir under the storage's lock and catches and logs
// (category "CLIENT") every failure, except where said otherwise. Loaded records are made with
// NewClient; the caller frees them with FreeAndClearClient.

// A name an account may be made under: not empty, not only blanks and control characters, and
// without a NUL character. No login could ever give another one, yet lists would show it.
bool IsValidLoginName(const std::string& Name);

// 0; -141 (ErrLoginNameInUse) when the name is taken on that server, is no valid login name or
// the insert statement did not run; -50 (ErrInternal) when the database refused the statements.
// The record gets the new row's DBId and the stored hash.
int32_t DBAddUser(TCustomStorage& Storage, int32_t ServerID, TClientRecord* Rec);
// Stores the server-admin flag, and the password when the record marks a new one or holds a clear
// password that the stored one does not match, in the row of Rec->LoginName on that server; a
// name without a row makes a new account. False when the database refused it (logged); a record
// without a name, or a statement that did not run, stores nothing and is no failure of it.
bool DBSaveUser(TCustomStorage& Storage, int32_t ServerID, TClientRecord* Rec);
// Deletes the row of Rec->DBId on that server; the record loses name and password, DBId -1.
void DBDeleteUser(TCustomStorage& Storage, int32_t ServerID, TClientRecord* Rec);
// An id of another server's account deletes nothing, and is no failure. False when the database
// refused the delete (logged).
bool _DBDeleteUser(TCustomStorage& Storage, int32_t ServerID, int32_t Id);
TClientRecord* _DBLoadUser(TCustomStorage& Storage, int32_t ServerID, int32_t Id);
TClientRecord* DBLoadUser(TCustomStorage& Storage, int32_t ServerID, const std::string& Name);

// Superadmin accounts: server id 0, always with the server-admin column set.
inline constexpr int32_t SuperUserServerID = 0;
int32_t DBAddSuperUser(TCustomStorage& Storage, TClientRecord* Rec);  // results as DBAddUser
bool _DBSaveSuperUser(TCustomStorage& Storage, TClientRecord* Rec);  // results as DBSaveUser
// Lets a failure pass to the caller (the storage's lock released); ServerFlags stay empty.
TClientRecord* _DBLoadSuperUser(TCustomStorage& Storage, int32_t Id);

// The one login test of the voice protocol, the query and the web administration (server id 0 for
// a superadmin login). The account of exactly this name (letter case counts) on that server whose
// password matches; nullptr otherwise. A row still holding a clear-text password (an older
// database) is rehashed when it matches. The record holds DBId, Created, the server-admin bit,
// LoginName and, in Password, the stored hash as seen now: a session keeps it for
// DBLoginStillValid. Throws on a storage failure (TClients::DBValidLogin logs it).
TClientRecord* DBVerifyLogin(TCustomStorage& Storage, int32_t ServerID, const std::string& Name,
                             const std::string& Password);
// The periodic re-validation of a logged-in session, without hashing: the account of exactly this
// name on that server still exists and its stored password is still StoredPassword (the record's
// Password after DBVerifyLogin). Throws on a storage failure.
bool DBLoginStillValid(TCustomStorage& Storage, int32_t ServerID, const std::string& Name,
                       const std::string& StoredPassword);

// The passwords generated at a first start are shown nowhere but in this file beside the program,
// which only its owner may read.
inline constexpr const char* FirstStartPasswordsFileName = "first_start_passwords.txt";

struct TGeneratedAccount {
  std::string LoginName;
  std::string Password;
};

// Writes (replaces) FileName with mode 0600, one line per account; false when it could not be
// written completely (nothing is logged: the caller says so without the passwords).
bool WriteFirstStartPasswords(const std::string& FileName, const std::vector<TGeneratedAccount>& Accounts);
// The log line of an account created at a first start: names the account and the file, not the
// password.
std::string FirstStartAccountLogLine(const std::string& LoginName, const std::string& FileName);
