#include "virtualserverstartup_u.h"

#include <exception>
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

// True when the database holds at least one server row.
bool StartStoredServers() {
  std::unique_ptr<TStorageContainer> Rows;
  {
    const TStorageLock Guard(*GlobalStorage);
    GlobalStorage->LoadSQL(SQLDir + "read_servers.sql");
    Rows = GlobalStorage->OpenSQL();
  }
  if (!Rows) return false;
  for (Rows->First(); !Rows->Eof(); Rows->Next()) {
    const TStorageRow& Row = Rows->CurrentRow();
    if (Row.FieldByName("b_server_active").GetAsBoolean())
      StartStoredServer(Row.FieldByName("i_server_id").GetAsInteger());
  }
  return true;
}

// A new account with a generated password; false when it could not be stored.
bool AddGeneratedAccount(const std::string& LoginName, uint16_t ServerFlags, int32_t ServerID,
                         std::vector<TGeneratedAccount>& Created) {
  const std::string Password = RandomString(GeneratedPasswordLength);
  TClientRecord* Account = NewClient();
  Account->LoginName = LoginName;
  Account->ServerFlags = ServerFlags;
  Account->SetNewPassword(Password);
  const int32_t Result = (ServerFlags & sfSuperAdmin) != 0 ? DBAddSuperUser(*GlobalStorage, Account)
                                                           : DBAddUser(*GlobalStorage, ServerID, Account);
  FreeAndClearClient(Account);
  if (Result != 0) return false;
  Created.push_back({LoginName, Password});
  return true;
}

void CreateDefaultServer() {
  const TServerObjectRef Server = NewServerObject();
  const bool Running = Server->Start(0, DefaultServerPort);
  LogWarning("Default VirtualServer created");

  std::vector<TGeneratedAccount> Created;
  AddGeneratedAccount("admin", sfServerAdmin, Server->Rec.ServerID, Created);
  AddGeneratedAccount("superadmin", sfSuperAdmin, 0, Created);
  const std::string FileName = FirstStartPasswordsFile();
  if (WriteFirstStartPasswords(FileName, Created)) {
    for (const TGeneratedAccount& Account : Created) LogWarning(FirstStartAccountLogLine(Account.LoginName, FileName));
  } else if (GlobalLog) {
    GlobalLog->LogFmt(lmtError, lmdAll, "SERVER", "unable to write the first start passwords to %1", {FileName});
  }

  if (!Running) LogWarning("there is no VirtualServer running!");
}

}  // namespace

// The same directory as every default path (FillDefaultPaths).
std::string FirstStartPasswordsFile() { return GetAppDir() + "/" + FirstStartPasswordsFileName; }

void StartVirtualServers() {
  VirtualServerList = std::make_unique<TVirtualServerList>();
  if (!StartStoredServers()) CreateDefaultServer();
}
