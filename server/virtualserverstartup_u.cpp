#include "virtualserverstartup_u.h"

#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "accounts_u.h"
#include "clientobject_u.h"
#include "globalstorage_u.h"
#include "logdebug.h"
#include "serverfunctions_u.h"
#include "serverobject_u.h"
#include "serverpaths_u.h"

namespace {

constexpr int32_t DefaultServerPort = 8767;
constexpr int GeneratedPasswordLength = 6;

void LogWarning(const std::string& Text) {
  if (GlobalLog) GlobalLog->Log(lmtWarning, lmdInfo, "SERVER", Text);
}

TServerObjectRef NewServerObject() {
  auto Server = std::make_shared<TServerObject>();
  Server->Rec.Storage = GlobalStorage.get();
  return Server;
}

void StartStoredServer(int32_t ID) {
  try {
    NewServerObject()->Start(ID, 0);  // a server that does not start is released at once
  } catch (const std::exception& E) {
    if (GlobalLog)
      GlobalLog->Log(lmtError, lmdAll, "SERVER",
                     "VirtualServer Startup(" + std::to_string(ID) + ") Exception: " + ExceptionClassName(E) + "." +
                         E.what());
  }
}

void LogStartError(const std::string& Text) {
  if (GlobalLog) GlobalLog->Log(lmtError, lmdAll, "SERVER", Text);
}

enum class TStoredServers { Found, None, Unreadable };

TStoredServers StartStoredServers() {
  const std::string FileName = SQLDir + "read_servers.sql";
  std::unique_ptr<TStorageContainer> Rows;
  {
    const TStorageLock Guard(*GlobalStorage);
    // A statement file that cannot be read is no proof of an empty database: taking it for one
    // would add another default server and its accounts at every start.
    if (!GlobalStorage->LoadSQL(FileName)) {
      LogStartError("Start_Server: unable to read " + FileName);
      return TStoredServers::Unreadable;
    }
    Rows = GlobalStorage->OpenSQL();
  }
  if (!Rows) return TStoredServers::None;
  for (Rows->First(); !Rows->Eof(); Rows->Next()) {
    const TStorageRow& Row = Rows->CurrentRow();
    if (Row.FieldByName("b_server_active").GetAsBoolean())
      StartStoredServer(Row.FieldByName("i_server_id").GetAsInteger());
  }
  return TStoredServers::Found;
}

// A new account with its generated password, and the log line that says where the password is
// or that the account could not be stored.
void AddGeneratedAccount(const TGeneratedAccount& Generated, uint16_t ServerFlags, int32_t ServerID,
                         const std::string& FileName) {
  TClientRecord* Account = NewClient();
  Account->LoginName = Generated.LoginName;
  Account->ServerFlags = ServerFlags;
  Account->SetNewPassword(Generated.Password);
  const int32_t Result = (ServerFlags & sfSuperAdmin) != 0 ? DBAddSuperUser(*GlobalStorage, Account)
                                                           : DBAddUser(*GlobalStorage, ServerID, Account);
  FreeAndClearClient(Account);
  if (Result == 0)
    LogWarning(FirstStartAccountLogLine(Generated.LoginName, FileName));
  else
    LogStartError("Start_Server: unable to store the first start account " + Generated.LoginName);
}

// The passwords reach the disk before anything that needs them is stored: accounts whose
// passwords nobody can learn would lock the owner out for good. Once the server row is stored, no
// later start counts as a first one, so failing this one would bring no account back: each account
// is tried on its own, one that cannot be stored is logged, and the start goes on.
bool CreateDefaultServer() {
  const std::vector<TGeneratedAccount> Generated = {{"admin", RandomString(GeneratedPasswordLength)},
                                                    {"superadmin", RandomString(GeneratedPasswordLength)}};
  const std::string FileName = FirstStartPasswordsFile();
  if (!WriteFirstStartPasswords(FileName, Generated)) {
    LogStartError("Start_Server: unable to write the first start passwords to " + FileName +
                  ", no default server created");
    return false;
  }

  const TServerObjectRef Server = NewServerObject();
  const bool Running = Server->Start(0, DefaultServerPort);
  LogWarning("Default VirtualServer created");
  AddGeneratedAccount(Generated[0], sfServerAdmin, Server->Rec.ServerID, FileName);
  AddGeneratedAccount(Generated[1], sfSuperAdmin, 0, FileName);

  if (!Running) LogWarning("there is no VirtualServer running!");
  return true;
}

}  // namespace

// Beside the database file: the program's directory is often not writable for the daemon.
std::string FirstStartPasswordsFile() {
  return (std::filesystem::path(DatabaseFileName).parent_path() / FirstStartPasswordsFileName).string();
}

bool StartVirtualServers() {
  VirtualServerList = std::make_unique<TVirtualServerList>();
  switch (StartStoredServers()) {
    case TStoredServers::Found: return true;
    case TStoredServers::None: return CreateDefaultServer();
    case TStoredServers::Unreadable: return false;
  }
  return false;
}
