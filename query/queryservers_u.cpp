// The server control commands: start, stop, create and delete virtual servers, list the stored
// ones, change a running server's settings, and the two exchanges with its listener through the
// command mailbox (reload and liveness check).
#include <chrono>
#include <thread>

#include "Language.h"
#include "clientobject_u.h"
#include "mailbox_u.h"
#include "querylines_u.h"
#include "serverfunctions_u.h"
#include "serverpaths_u.h"
#include "storage_functions.h"
#include "tcpquery_u.h"

namespace {

// The answer of the listener's liveness check.
constexpr int32_t ListenerAlive = 815;
// The pauses hold the OK back while the server comes up or goes down, so a script that sends its
// next line on the OK finds it settled. The sleep blocks this connection's own thread alone.
constexpr auto ServerStartSettle = std::chrono::milliseconds(1000);
constexpr auto ServerStopSettle = std::chrono::milliseconds(2000);

// CmdServerSet and CmdRehash post the same code 8, so a rehash asks the listener for the same
// reaction as a changed setting.
enum TMailboxCode : uint8_t { mcNotifyChangedServerProperties = 8, mcCheckServer = 9 };

// One lock spans both calls: OpenSQL runs the text that LoadSQL left in the shared storage object,
// so a load by another thread in between would swap the query. The callers walk the rows after the
// lock is gone and answer a null result with "no data available".
std::unique_ptr<TStorageContainer> ReadServers(TCustomStorage& Storage) {
  const TStorageLock Guard(Storage);
  Storage.LoadSQL(SQLDir + "read_servers.sql");
  return Storage.OpenSQL();
}

// Whether the stored servers hold a row whose id, as text, is exactly Text.
bool StoredServerId(TStorageContainer& Rows, const std::string& Text) {
  // Comparing text instead of numbers keeps out other spellings of an id: "007" does not match row
  // 7.
  for (Rows.First(); !Rows.Eof(); Rows.Next())
    if (std::to_string(Rows.CurrentRow().FieldByName("i_server_id").GetAsInteger()) == Text) return true;
  return false;
}

}  // namespace

void TTCPQuery::AnswerMailboxResult(TQueryCommand& C, int32_t Result) {
  if (Result == 0) return SendOK(C);
  SendError(C, GetErrorText(Result));
}

void TTCPQuery::CmdServerStart(TQueryCommand& C) {
  if (C.Params.size() != 1) return SendError(C, "invalid paramcount");
  int32_t Id = 0;
  if (!ParseQueryInteger(C.Params[0], Id)) return SendError(C, "invalid number format");
  if (GetVirtualServer(Id)) return SendError(C, "server is running");
  std::unique_ptr<TStorageContainer> Rows = FStorage ? ReadServers(*FStorage) : nullptr;
  if (!Rows) return SendError(C, "no data available");
  if (!StoredServerId(*Rows, C.Params[0])) return SendError(C, "invalid id");
  auto Server = std::make_shared<TServerObject>();
  Server->Rec.Storage = FStorage;
  bool Started = false;
  // An exception is caught here so that the client gets the start's own error line. Left to
  // RunCommand, it would be answered as a database error or end the connection.
  try {
    Started = Server->Start(Id, 0);
  } catch (const std::exception& E) {
    LogException(QueryLogCategory, "serverstart", E);
  }
  if (!Started) return SendError(C, "unable to initialize server");
  C.Session.ServerSnapshot = GetVirtualServerIDs();
  std::this_thread::sleep_for(ServerStartSettle);
  SendOK(C);
}

// The table marks this command as doing its own checks. The target is resolved before the rights
// are looked at, so a login without super admin rights that names an unknown port reads "invalid
// id", not "invalid permissions".
void TTCPQuery::CmdServerStop(TQueryCommand& C) {
  if (!C.Session.Login) return SendError(C, "not logged in");
  if (C.Session.LineRejected) return SendError(C, "error");
  const TServerObjectRef Server = GetTargetServer(C);
  // GetTargetServer has already written the error line; another one here would be a second reply
  // to one command.
  if (!Server) return;
  if (!(C.Session.Login->ServerFlags & sfSuperAdmin)) return SendError(C, "invalid permissions");
  StopVirtualServer(Server->Rec.ServerID);
  C.Session.SelectedServer.reset();
  // The same login record is passed back in, so SetLogin frees nothing and merely sets
  // LoginServerID to 0 under the lock.
  SetLogin(C.Session, C.Session.Login, 0);
  C.Session.ServerSnapshot = GetVirtualServerIDs();
  std::this_thread::sleep_for(ServerStopSettle);
  SendOK(C);
}

void TTCPQuery::CmdServerAdd(TQueryCommand& C) {
  if (C.Params.size() != 1) return SendError(C, "invalid paramcount");
  int32_t Port = 0;
  // A port that no socket can have is no port either: 0 would make the start take its default.
  if (!ParseQueryInteger(C.Params[0], Port) || Port < 1 || Port > 65535)
    return SendError(C, "invalid number format");
  if (!FStorage) return SendError(C, "unable to initialize server");
  if (ServerPortInUse(*FStorage, Port)) return SendError(C, "port already in use");
  auto Server = std::make_shared<TServerObject>();
  Server->Rec.Storage = FStorage;
  bool Started = false;
  bool StorageFailed = false;
  try {
    // Id 0 asks for a new server, where serverstart passes a stored id and port 0. Rec.ServerID
    // turns positive once the row exists, and the cleanup below goes by that.
    Started = Server->Start(0, Port);
  } catch (const std::exception& E) {
    LogException(QueryLogCategory, "serveradd", E);
    // Kept for the reply, which is written only after the cleanup, when the exception is gone.
    StorageFailed = IsStorageFailure(E);
  }
  if (!Started) {
    // The error means nothing was made: the row the start stored, and what it stored under the
    // row's id, go again.
    if (Server->Rec.ServerID > 0 && !DeleteServer(*FStorage, Server->Rec.ServerID, SQLDir) && GlobalLog)
      GlobalLog->LogFmt(lmtError, lmdAll, QueryLogCategory, "serveradd: unable to remove the row of server %1 after its failed start",
                        {static_cast<long long>(Server->Rec.ServerID)});
    return SendError(C, StorageFailed ? QueryDatabaseError : "unable to initialize server");
  }
  C.Session.ServerSnapshot = GetVirtualServerIDs();
  // The new server becomes the session's selection, so the commands that follow work on it without
  // a `sel`.
  C.Session.SelectedServer = Server;
  SendOK(C);
}

// Runs its own checks because the parameter count comes before the rights here: without a
// parameter, every login reads "invalid paramcount".
void TTCPQuery::CmdServerDel(TQueryCommand& C) {
  if (!C.Session.Login) return SendError(C, "not logged in");
  if (C.Session.LineRejected) return SendError(C, "error");
  if (C.Params.size() != 1) return SendError(C, "invalid paramcount");
  if (!(C.Session.Login->ServerFlags & sfSuperAdmin)) return SendError(C, "invalid permissions");
  if (GetVirtualServerByIDText(C.Params[0])) return SendError(C, "server is running");
  std::unique_ptr<TStorageContainer> Rows = FStorage ? ReadServers(*FStorage) : nullptr;
  if (!Rows) return SendError(C, "no data available");
  // This also guards the std::stoi below: a text equal to a stored id's digits converts without
  // throwing or overflowing, while "abc" ends here.
  if (!StoredServerId(*Rows, C.Params[0])) return SendError(C, "invalid id");
  // The delete of a stored server that is not running can only fail in the database.
  if (!DeleteServer(*FStorage, std::stoi(C.Params[0]), SQLDir)) return SendError(C, QueryDatabaseError);
  SendOK(C);
}

void TTCPQuery::CmdDbServerList(TQueryCommand& C) {
  std::unique_ptr<TStorageContainer> Rows = FStorage ? ReadServers(*FStorage) : nullptr;
  if (!Rows) return SendError(C, "no data available");
  std::string Text = std::string("id\tudpport\tname\tstatus") + QueryLineEnd;
  // The status is not stored but looked up for each row: 1 when the id is among the running
  // servers. Data rows end with a tab before the line end, the heading row does not.
  for (Rows->First(); !Rows->Eof(); Rows->Next()) {
    const TStorageRow& Row = Rows->CurrentRow();
    const int32_t Id = Row.FieldByName("i_server_id").GetAsInteger();
    Text += std::to_string(Id) + "\t" + std::to_string(Row.FieldByName("i_server_udpport").GetAsInteger()) + "\t" +
            QuoteStr(Row.FieldByName("s_server_name").GetAsString()) + "\t" + (GetVirtualServer(Id) ? "1" : "0") +
            "\t" + QueryLineEnd;
  }
  SendText(C, Text + "OK" + QueryLineEnd);
}

// Works in two stages: the variable and value are first turned into Change, which touches nothing
// yet, and then the mailbox exchange applies it. An unknown variable or a bad number therefore
// returns with the server unaltered.
void TTCPQuery::CmdServerSet(TQueryCommand& C) {
  if (C.Params.size() < 2) return SendError(C, "invalid paramcount");
  const std::string Variable = LowerQueryText(C.Params[0]);
  const std::string& Value = C.Params[1];
  // This reference keeps the server object alive for as long as Rec and the closures that refer to
  // it are in use.
  TServerObjectRef Server = C.Session.SelectedServer;
  TServerRecord& Rec = Server->Rec;
  std::function<void()> Change;
  // The index of the matching name is the codec number, and the loop stops at the first match
  // because Change is then set. A value of "1" switches the codec on, any other switches it off.
  for (int Codec = 0; Codec < CodecCount && !Change; ++Codec)
    if (Variable == QueryCodecNames[Codec])
      Change = [&Rec, Codec, On = Value == "1"] { Rec.Codecs[static_cast<size_t>(Codec)] = On; };
  if (Change) {
  } else if (Variable == "server_clan_server") {
    // TypeChanged is set only on a real switch: "1" on a public server sets it, "1" on a clan
    // server leaves it as it was. The type is then written as a whole, not bit by bit.
    Change = [&Rec, Clan = Value == "1"] {
      if ((Clan && (Rec.ServerType & stPublicServer)) || (!Clan && (Rec.ServerType & stClanServer))) Rec.TypeChanged = true;
      Rec.ServerType = Clan ? (stClanServer | stFreeware) : (stPublicServer | stFreeware);
    };
  } else if (Variable == "server_maxusers") {
    int32_t MaxUsers = 0;
    if (!ParseQueryInteger(Value, MaxUsers)) return SendError(C, "invalid number format");
    Change = [&Rec, MaxUsers] { Rec.MaxUsers = static_cast<uint16_t>(MaxUsers); };
  } else if (Variable == "server_password") {
    Change = [&Rec, Value] { Rec.Password = Value == "#CLEAR#" ? std::string() : Value; };
  } else if (Variable == "server_name") {
    // Takes all parameters after the variable name, so a text that was split into several is
    // joined again. The password and the URLs take one parameter.
    Change = [&Rec, Text = JoinParams(C.Params, 1)] { Rec.Name = Text; };
  } else if (Variable == "server_welcomemessage") {
    Change = [&Rec, Text = JoinParams(C.Params, 1)] { Rec.WelcomeMessage = Text; };
  } else if (Variable == "server_webpost_posturl") {
    Change = [&Rec, Value] { Rec.WebPostURL = Value; };
  } else if (Variable == "server_webpost_linkurl") {
    Change = [&Rec, Value] { Rec.WebLinkURL = Value; };
  } else {
    return SendError(C, "error");
  }
  TMailboxRequest Request;
  Request.Command = mcNotifyChangedServerProperties;
  Request.Requester = C.Session.Login->LoginName;
  // The change runs under the settings lock, and the save follows once that lock is released, so
  // database work does not hold up readers of the settings.
  const TMailboxReply Reply = PostMailboxCommand(Rec, Request, QueryMailboxTimeoutMs, [&] {
    UnderSettingsLock(Rec, Change);
    Server->SaveToDB();
  });
  AnswerMailboxResult(C, Reply.Result);
}

void TTCPQuery::CmdRehash(TQueryCommand& C) {
  TMailboxRequest Request;
  Request.Command = mcNotifyChangedServerProperties;
  Request.Requester = C.Session.Login->LoginName;
  // The result is not looked at: the client gets OK whatever the listener answers.
  PostMailboxCommand(C.Session.SelectedServer->Rec, Request, QueryMailboxTimeoutMs);
  SendOK(C);
}

void TTCPQuery::CmdCheckServerOk(TQueryCommand& C) {
  TMailboxRequest Request;
  Request.Command = mcCheckServer;
  Request.Requester = C.Session.Login->LoginName;
  TMailboxReply Reply;
  // A failed exchange counts as a dead server. Without the catch, RunCommand would handle the
  // exception and could close the connection instead of giving the verdict.
  try {
    Reply = PostMailboxCommand(C.Session.SelectedServer->Rec, Request, QueryCheckTimeoutMs);
  } catch (const std::exception&) {
    Reply.Result = MailboxNotRun;
  }
  // Success is 815 here, not 0, so AnswerMailboxResult does not fit: a result of 0 is answered as
  // dead.
  if (Reply.Result == ListenerAlive) return SendOK(C);
  SendError(C, "server looks dead");
}
