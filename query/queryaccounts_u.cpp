// Logins on a query connection and the commands on stored accounts. Every login is decided by the
// accounts module's verification of the stored hash; the session keeps that hash, never the
// password, for its re-validation.
#include "Language.h"
#include "accounts_u.h"
#include "clientobject_u.h"
#include "mailbox_u.h"
#include "querylines_u.h"
#include "serverfunctions_u.h"
#include "serverpaths_u.h"
#include "serverprivileges_u.h"
#include "serversettings_u.h"
#include "storage_functions.h"
#include "tcpquery_u.h"

namespace {


// A record made by NewClient, freed on every way out.
struct TOwnedClient {
  explicit TOwnedClient(TClientRecord* Record = nullptr) : Client(Record) {}
  ~TOwnedClient() { FreeAndClearClient(Client); }
  // A copy would free the same record twice.
  TOwnedClient(const TOwnedClient&) = delete;
  TOwnedClient& operator=(const TOwnedClient&) = delete;
  // Hands the record to the caller, who must see to its release; clearing Client keeps the
  // destructor from freeing it.
  TClientRecord* Release() {
    TClientRecord* Record = Client;
    Client = nullptr;
    return Record;
  }
  TClientRecord* Client;
};

std::string FormatListTime(TDateTime Value) { return FormatDateTime(MainConfigSettings.DateTimeFormat.Get(), Value); }

// The answer to an account add that failed: "error" for a name taken or no name, as ever, but a
// database that refused the insert says so.
const char* AddFailureText(int32_t Result) { return Result == ErrInternal ? QueryDatabaseError : "error"; }

}  // namespace

void TTCPQuery::CmdLogin(TQueryCommand& C) {
  TQuerySession& Session = C.Session;
  DropLogin(Session);
  if (Session.LineRejected) return SendError(C, "error");
  if (!Session.SelectedServer) return SendError(C, "no server selected");
  if (C.Params.size() != 2) return SendError(C, "invalid paramcount");
  TLoginGuess Guess = ReserveLoginGuess(C);
  if (!Guess.Admitted()) return;
  TServerRecord& Server = Session.SelectedServer->Rec;
  TOwnedClient Account(Server.Clients ? Server.Clients->DBValidLogin(C.Params[0], C.Params[1]) : nullptr);
  if (!Account.Client) {
    if (!AnswerFailedGuess(C, Guess)) SendError(C, "invalid login");
    return;
  }
  if (!HasPrivilege(Account.Client, upAccessTcpServer, CopyOfPrivileges(Server))) {
    if (!AnswerFailedGuess(C, Guess)) SendError(C, "invalid permissions");
    return;
  }
  Guess.Succeeded();
  LogSA("tcpquery : client connected [IP: %1, LoginName: %2]", {C.Connection.PeerIP(), C.Params[0]});
  Account.Client->LoginTime = Now();
  Account.Client->LoginName = C.Params[0];
  const int32_t AccountId = Account.Client->DBId;
  SetLogin(Session, Account.Release(), Server.ServerID);
  if (FStorage) StampLastOnline(*FStorage, Server.ServerID, SQLDir, AccountId, QueryLogCategory);
  SendOK(C);
}

void TTCPQuery::CmdSlogin(TQueryCommand& C) {
  TQuerySession& Session = C.Session;
  DropLogin(Session);
  if (Session.LineRejected) return SendError(C, "error");
  if (C.Params.size() != 2) return SendError(C, "invalid paramcount");
  TLoginGuess Guess = ReserveLoginGuess(C);
  if (!Guess.Admitted()) return;
  TOwnedClient Account(FStorage ? DBVerifyLogin(*FStorage, 0, C.Params[0], C.Params[1]) : nullptr);
  if (!Account.Client) {
    if (!AnswerFailedGuess(C, Guess)) SendError(C, "invalid login");
    return;
  }
  Guess.Succeeded();
  Account.Client->LoginName = C.Params[0];
  Account.Client->LoginTime = Now();
  Account.Client->ServerFlags = sfServerAdmin | sfSuperAdmin;
  const int32_t AccountId = Account.Client->DBId;
  SetLogin(Session, Account.Release(), Session.LoginServerID);
  LogSA("tcpquery : superserveradmin connected [IP: %1, LoginName: %2]", {C.Connection.PeerIP(), C.Params[0]});
  StampLastOnline(*FStorage, 0, SQLDir, AccountId, QueryLogCategory);
  SendOK(C);
}

void TTCPQuery::CmdDbUserAdd(TQueryCommand& C) {
  if (C.Params.size() < 4) return SendError(C, "invalid paramcount");
  if (C.Params[1] != C.Params[2]) return SendError(C, "password dont match");
  TServerRecord& Server = C.Session.SelectedServer->Rec;
  TOwnedClient Account(NewClient());
  Account.Client->ServerFlags = C.Params[3] == "1" ? sfServerAdmin : 0;
  Account.Client->LoginName = C.Params[0];
  Account.Client->SetNewPassword(C.Params[1]);
  Account.Client->Created = Now();
  if (!FStorage) return SendError(C, "error");
  if (const int32_t Result = DBAddUser(*FStorage, Server.ServerID, Account.Client); Result < 0)
    return SendError(C, AddFailureText(Result));
  if (Account.Client->ServerFlags & sfServerAdmin)
    LogSA("tcpquery : serveradmin created by [LoginName: %1] for [LoginName: %2]",
          {C.Session.Login->LoginName.str(), Account.Client->LoginName.str()});
  SendOK(C);
}

void TTCPQuery::CmdDbUserDel(TQueryCommand& C) {
  if (C.Params.empty()) return SendError(C, "invalid paramcount");
  int32_t Id = 0;
  if (!ParseQueryInteger(C.Params[0], Id)) return SendError(C, "invalid number format");
  if (TClients* Clients = C.Session.SelectedServer->Rec.Clients; Clients && !Clients->DeleteUserByID(Id))
    return SendError(C, QueryDatabaseError);
  SendOK(C);
}

void TTCPQuery::CmdDbUserChangePw(TQueryCommand& C) {
  if (C.Params.size() < 3) return SendError(C, "invalid paramcount");
  if (C.Params[1] != C.Params[2]) return SendError(C, "password dont match");
  int32_t Id = 0;
  if (!ParseQueryInteger(C.Params[0], Id)) return SendError(C, "invalid number format");
  TClients* Clients = C.Session.SelectedServer->Rec.Clients;
  TOwnedClient Account(Clients ? Clients->LoadUser(Id) : nullptr);
  if (!Account.Client) return SendError(C, "invalid id");
  Account.Client->SetNewPassword(C.Params[1]);
  if (!Clients->SaveUser(Account.Client)) return SendError(C, QueryDatabaseError);
  SendOK(C);
}

void TTCPQuery::CmdDbUserChangeAttribs(TQueryCommand& C) {
  TQuerySession& Session = C.Session;
  TServerRecord& Server = Session.SelectedServer->Rec;
  if (!(Session.Login->ServerFlags & sfSuperAdmin) && Session.LoginServerID != Server.ServerID)
    return SendError(C, "invalid permissions");
  if (C.Params.size() != 2) return SendError(C, "invalid paramcount");
  int32_t Id = 0;
  if (!ParseQueryInteger(C.Params[0], Id)) return SendError(C, "invalid number format");
  TOwnedClient Account(Server.Clients ? Server.Clients->LoadUser(Id) : nullptr);
  if (!Account.Client) return SendError(C, "invalid id");
  const bool Grant = C.Params[1] == "1";
  if (!HasRight(C, Grant ? upPrivilegeGrantSA : upPrivilegeRevokeSA)) return SendError(C, "invalid permissions");
  if (Grant)
    Account.Client->ServerFlags |= sfServerAdmin;
  else
    Account.Client->ServerFlags &= static_cast<uint16_t>(~sfServerAdmin);
  LogSA(Grant ? "tcpquery : serveradmin granted by [LoginName: %1] for [LoginName: %2]"
              : "tcpquery : serveradmin revoked by [LoginName: %1] for [LoginName: %2]",
        {Session.Login->LoginName.str(), Account.Client->LoginName.str()});
  if (!Server.Clients->SaveUser(Account.Client)) return SendError(C, QueryDatabaseError);
  SendOK(C);
}

// Builds the whole table as one text and sends it together with the closing OK. ServerID 0 selects
// the superuser accounts. The heading and the row code must keep the same column order, with "sa"
// present in both or in neither.
void TTCPQuery::SendAccountTable(TQueryCommand& C, int32_t ServerID, bool WithAdminColumn) {
  std::unique_ptr<TStorageContainer> Rows;
  if (FStorage) {
    // Loading the statement, binding its parameter and opening it must not be interleaved with
    // another user of the storage. The lock ends with this block, before the rows are walked.
    const TStorageLock Guard(*FStorage);
    FStorage->LoadSQL(SQLDir + "read_clients.sql");
    FStorage->SetParamInteger(":iServerID", ServerID);
    Rows = FStorage->OpenSQL();
  }
  if (!Rows) return SendError(C, "no data available");
  std::string Text = WithAdminColumn ? "id\tsa\tcreated\tlastonline\tname\r\n" : "id\tcreated\tlastonline\tname\r\n";
  for (Rows->First(); !Rows->Eof(); Rows->Next()) {
    const TStorageRow& Row = Rows->CurrentRow();
    // A stored value of 0 stands for an account that has not been online and is shown as "never".
    const TDateTime LastOnline = Row.FieldByName("dt_client_lastonline").GetAsDateTime();
    Text += std::to_string(Row.FieldByName("i_client_id").GetAsInteger()) + "\t";
    if (WithAdminColumn) Text += Row.FieldByName("b_client_privilege_serveradmin").GetAsString() + "\t";
    Text += FormatListTime(Row.FieldByName("dt_client_created").GetAsDateTime()) + "\t" +
            (LastOnline == 0 ? std::string("never") : FormatListTime(LastOnline)) + "\t" +
            QuoteStr(Row.FieldByName("s_client_name").GetAsString()) + QueryLineEnd;
  }
  SendText(C, Text + "OK" + QueryLineEnd);
}

void TTCPQuery::CmdDbUserList(TQueryCommand& C) { SendAccountTable(C, C.Session.SelectedServer->Rec.ServerID, true); }

void TTCPQuery::CmdDbSUserList(TQueryCommand& C) { SendAccountTable(C, 0, false); }

void TTCPQuery::CmdDbUserId(TQueryCommand& C) {
  if (C.Params.size() != 1) return SendError(C, "invalid paramcount");
  std::unique_ptr<TStorageContainer> Rows;
  if (FStorage) {
    const TStorageLock Guard(*FStorage);
    FStorage->LoadSQL(SQLDir + "search_client.sql");
    FStorage->SetParamInteger(":iServerID", C.Session.SelectedServer->Rec.ServerID);
    FStorage->SetParamString(":sName", C.Params[0]);
    Rows = FStorage->OpenSQL();
  }
  std::string Reply;
  // The query result is narrowed to names that equal the parameter exactly. Reply is overwritten
  // on each match, so with several the last row decides.
  if (Rows)
    for (Rows->First(); !Rows->Eof(); Rows->Next())
      if (Rows->CurrentRow().FieldByName("s_client_name").GetAsString() == C.Params[0])
        Reply = std::to_string(Rows->CurrentRow().FieldByName("i_client_id").GetAsInteger()) + QueryLineEnd + "OK" + QueryLineEnd;
  // Covers missing storage, an empty result and rows without an exact match alike.
  if (Reply.empty()) return SendError(C, "no data available");
  SendText(C, Reply);
}

void TTCPQuery::CmdDbSUserAdd(TQueryCommand& C) {
  if (C.Params.size() < 3) return SendError(C, "invalid paramcount");
  if (C.Params[1] != C.Params[2]) return SendError(C, "password dont match");
  TOwnedClient Account(NewClient());
  Account.Client->ServerFlags = sfSuperAdmin;
  Account.Client->LoginName = C.Params[0];
  Account.Client->SetNewPassword(C.Params[1]);
  Account.Client->Created = Now();
  if (!FStorage) return SendError(C, "error");
  if (const int32_t Result = DBAddSuperUser(*FStorage, Account.Client); Result < 0)
    return SendError(C, AddFailureText(Result));
  LogSA("tcpquery : superserveradmin created by [LoginName: %1] for [LoginName: %2]",
        {C.Session.Login->LoginName.str(), Account.Client->LoginName.str()});
  SendOK(C);
}

void TTCPQuery::CmdDbSUserDel(TQueryCommand& C) {
  if (C.Params.size() != 1) return SendError(C, "invalid paramcount");
  int32_t Id = 0;
  if (!ParseQueryInteger(C.Params[0], Id)) return SendError(C, "invalid number format");
  if (FStorage && !_DBDeleteUser(*FStorage, 0, Id)) return SendError(C, QueryDatabaseError);
  SendOK(C);
}

void TTCPQuery::CmdDbSUserChangePw(TQueryCommand& C) {
  if (C.Params.size() < 3) return SendError(C, "invalid paramcount");
  if (C.Params[1] != C.Params[2]) return SendError(C, "password dont match");
  int32_t Id = 0;
  if (!ParseQueryInteger(C.Params[0], Id) || !FStorage) return SendError(C, "invalid number format");
  // A load the database fails passes to the command's answer of a storage failure.
  TOwnedClient Account(_DBLoadSuperUser(*FStorage, Id));
  if (!Account.Client) return SendError(C, "invalid id");
  Account.Client->SetNewPassword(C.Params[1]);
  if (!_DBSaveSuperUser(*FStorage, Account.Client)) return SendError(C, QueryDatabaseError);
  SendOK(C);
}
