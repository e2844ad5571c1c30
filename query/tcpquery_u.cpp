/*
 * Carries each query connection from its admission to the handlers of its commands. OnConnection
 * admits the peer, cuts the input into lines and passes them to HandleLine, which refreshes the
 * session in BeforeCommand, looks the word up in the command table and lets RunCommand check and
 * call the handler. The table's columns drive the checks, except in rows whose handler runs its
 * own. A session lives on the stack of its connection's thread and is visible to others through
 * Connection.Data, so it is published, given a new login and withdrawn under the connection-list
 * lock. Failed logins and places without a login are counted per address across all connections.
 */
#include "tcpquery_u.h"

#include <algorithm>
#include <chrono>
#include <exception>

#include "accounts_u.h"
#include "clientobject_u.h"
#include "datetime_u.h"
#include "mailbox_u.h"
#include "querylines_u.h"
#include "serverbindings_u.h"
#include "serverfunctions_u.h"
#include "serverprivileges_u.h"
#include "serversettings_u.h"

std::unique_ptr<TTCPQuery> TCPQuery;

namespace {

// At most this many connections are served at once; the next is closed without a line.
constexpr size_t MaxConnections = 99;
// Connections without a login of one address: ample for scripts, and far from all the places,
// so that chattering connections of one peer never keep an administrator elsewhere out.
constexpr size_t MaxUnloggedPerAddress = 8;
// A connection without a login that sends no line for this long is closed.
constexpr std::chrono::seconds IdleWithoutLogin{60};
constexpr const char* BlockedAddressLine = "You are still banned or a failed password try caused a 30 second delay!\r\n";
// A login is checked against the database again at most once in this time, so a burst of commands
// does not cost one read per line. A removed account is noticed at the first command after it.
constexpr int32_t RevalidateSeconds = 2;
constexpr size_t LastCommandLength = 255;
constexpr size_t ErrorTextLength = 29;

using R = TQueryRights;
using S = TQueryServer;

// Blanks say nothing: only a line with something in it keeps a connection without a login open.
bool SaysSomething(const std::string& Line) { return Line.find_first_not_of(" \t") != std::string::npos; }

const TUserPermissions NoRight = upAccessTcpServer;  // unused where Rights is not SuperAdminOrRight

// Keeps the order of CommandTable, because the index that MatchCommandWord finds here is used as
// an index into the table. The views point at string literals, so they stay valid.
const std::vector<std::string_view>& CommandWords() {
  static const std::vector<std::string_view> Words = [] {
    std::vector<std::string_view> W;
    for (const TQueryCommandItem& Item : TTCPQuery::CommandTable()) W.emplace_back(Item.Word);
    return W;
  }();
  return Words;
}

// Prefix has to be in lower case already, since Text alone is lowered.
bool StartsWithIgnoringCase(const std::string& Text, const std::string& Prefix) {
  return Text.size() >= Prefix.size() && LowerQueryText(Text.substr(0, Prefix.size())) == Prefix;
}

// The parameters (1-based) of the commands whose lines carry passwords.
std::vector<size_t> PasswordParams(const std::string& Word, const std::vector<std::string>& Params) {
  // Word comes from the command table, not from the typed line, so an exact comparison is enough.
  // The variable name of serverset is typed text and has to be lowered first.
  if (Word == "dbuseradd" || Word == "dbuserchangepw" || Word == "dbsuseradd" || Word == "dbsuserchangepw")
    return {2, 3};
  if (Word == "serverset" && !Params.empty() && LowerQueryText(Params[0]) == "server_password") return {2};
  return {};
}

}  // namespace

std::string MaskedCommandLine(const std::string& Line) {
  // Logins are caught by their first letters, before any word matching. A mistyped "loginbob
  // secret" that matches no command would otherwise reach the last return and be shown with its
  // password.
  if (StartsWithIgnoringCase(Line, "slogin") || StartsWithIgnoringCase(Line, "login"))
    return "login/slogin username=hidden password=hidden";
  const int Index = MatchCommandWord(Line, CommandWords());
  if (Index >= 0) {
    const std::string Word = TTCPQuery::CommandTable()[static_cast<size_t>(Index)].Word;
    std::vector<std::string> Params = SplitQueryParams(CommandParamText(Line, Word));
    const std::vector<size_t> Hidden = PasswordParams(Word, Params);
    if (!Hidden.empty()) {
      // The positions count from 1: for "dbuseradd bob x x", positions 2 and 3 overwrite Params[1]
      // and Params[2]. A position past the end is a parameter the user left out.
      for (size_t N : Hidden)
        if (N <= Params.size()) Params[N - 1] = "hidden";
      // The passwords are replaced before the cut to 255 characters, so the split sees the whole
      // line and finds each parameter at its true position.
      return (Line.substr(0, Word.size()) + " " + JoinParams(Params, 0)).substr(0, LastCommandLength);
    }
  }
  return Line.substr(0, LastCommandLength);
}

// In a row with own checks, PassesChecks is not called, so the login, rights, server and line
// check columns enforce nothing by themselves; the handler has to. S::Target is not enforced by
// PassesChecks either: it marks commands that find their server through the selection or a port
// parameter. A new row that asks for rights must also ask for a login.
std::vector<TQueryCommandItem> TTCPQuery::BuildCommandTable() {
  // Word, handler, login, rights, right, server, line check, own checks. The order is the order
  // of matching.
  return {
      {"banlist", &TTCPQuery::CmdBanList, true, R::SuperAdmin, NoRight, S::Selected, true, false},
      {"banadd", &TTCPQuery::CmdBanAdd, true, R::SuperAdmin, NoRight, S::Selected, true, false},
      {"bandel", &TTCPQuery::CmdBanDel, true, R::SuperAdmin, NoRight, S::Selected, true, false},
      {"banclear", &TTCPQuery::CmdBanClear, true, R::SuperAdmin, NoRight, S::Selected, true, false},
      {"banplayer", &TTCPQuery::CmdBanPlayer, true, R::SuperAdmin, NoRight, S::Selected, true, false},
      {"sl", &TTCPQuery::CmdSl, false, R::None, NoRight, S::None, false, false},
      {"pl", &TTCPQuery::CmdPl, false, R::None, NoRight, S::Target, false, false},
      {"cl", &TTCPQuery::CmdCl, false, R::None, NoRight, S::Target, false, false},
      {"ver", &TTCPQuery::CmdVer, false, R::None, NoRight, S::None, false, false},
      {"sel", &TTCPQuery::CmdSel, false, R::None, NoRight, S::Target, true, true},
      {"gi", &TTCPQuery::CmdGi, false, R::None, NoRight, S::None, false, false},
      {"si", &TTCPQuery::CmdSi, false, R::None, NoRight, S::Target, false, false},
      {"msg", &TTCPQuery::CmdMsg, true, R::SuperAdmin, NoRight, S::Selected, true, false},
      {"msgu", &TTCPQuery::CmdMsgu, true, R::SuperAdmin, NoRight, S::Selected, true, false},
      {"msgall", &TTCPQuery::CmdMsgAll, true, R::SuperAdmin, NoRight, S::None, true, false},
      {"login", &TTCPQuery::CmdLogin, false, R::None, upAccessTcpServer, S::Selected, true, true},
      {"slogin", &TTCPQuery::CmdSlogin, false, R::None, NoRight, S::None, true, true},
      {"sppriv", &TTCPQuery::CmdSppriv, true, R::SuperAdmin, NoRight, S::Selected, true, false},
      {"kick", &TTCPQuery::CmdKick, true, R::SuperAdminOrRight, upKickPlayerFromServer, S::Selected, true, false},
      {"removeclient", &TTCPQuery::CmdRemoveClient, true, R::SuperAdminOrRight, upKickPlayerFromServer, S::Selected, true, false},
      {"fp", &TTCPQuery::CmdFp, true, R::SuperAdmin, NoRight, S::Selected, true, false},
      {"dbfp", &TTCPQuery::CmdDbFp, true, R::SuperAdmin, NoRight, S::Selected, true, false},
      {"pi", &TTCPQuery::CmdPi, true, R::SuperAdmin, NoRight, S::Selected, true, false},
      {"dbpi", &TTCPQuery::CmdDbPi, true, R::SuperAdmin, NoRight, S::Selected, true, false},
      {"gapl", &TTCPQuery::CmdGapl, false, R::None, NoRight, S::Target, false, false},
      {"fc", &TTCPQuery::CmdFc, true, R::SuperAdmin, NoRight, S::Selected, true, false},
      {"ci", &TTCPQuery::CmdCi, true, R::SuperAdmin, NoRight, S::Selected, true, false},
      {"dbci", &TTCPQuery::CmdDbCi, true, R::SuperAdmin, NoRight, S::Selected, true, false},
      {"mptc", &TTCPQuery::CmdMptc, true, R::SuperAdminOrRight, upAdminMovePlayer, S::Selected, true, false},
      {"serverstart", &TTCPQuery::CmdServerStart, true, R::SuperAdmin, NoRight, S::None, true, false},
      {"serverstop", &TTCPQuery::CmdServerStop, true, R::SuperAdmin, NoRight, S::Target, true, true},
      {"serveradd", &TTCPQuery::CmdServerAdd, true, R::SuperAdmin, NoRight, S::None, true, false},
      {"serverdel", &TTCPQuery::CmdServerDel, true, R::SuperAdmin, NoRight, S::None, true, true},
      {"serverset", &TTCPQuery::CmdServerSet, true, R::SuperAdmin, NoRight, S::Selected, true, false},
      {"dbserverlist", &TTCPQuery::CmdDbServerList, true, R::SuperAdmin, NoRight, S::None, true, false},
      {"globalset", &TTCPQuery::CmdGlobalSet, true, R::SuperAdmin, NoRight, S::None, true, false},
      {"dbuseradd", &TTCPQuery::CmdDbUserAdd, true, R::SuperAdminOrRight, upAdminRegisterPlayer, S::Selected, true, false},
      {"dbuserdel", &TTCPQuery::CmdDbUserDel, true, R::SuperAdminOrRight, upPrivilegePlayerDelete, S::Selected, true, false},
      {"dbuserchangepw", &TTCPQuery::CmdDbUserChangePw, true, R::SuperAdminOrRight, upAdminChangeUserPassword,
       S::Selected, true, false},
      {"dbuserchangeattribs", &TTCPQuery::CmdDbUserChangeAttribs, true, R::None, NoRight, S::Selected, true, false},
      {"dbuserlist", &TTCPQuery::CmdDbUserList, true, R::SuperAdminOrRight, upAdminListDBUsers, S::Selected, true, false},
      {"dbuserid", &TTCPQuery::CmdDbUserId, true, R::SuperAdmin, NoRight, S::Selected, true, false},
      {"dbsuseradd", &TTCPQuery::CmdDbSUserAdd, true, R::SuperAdmin, NoRight, S::None, true, false},
      {"dbsuserdel", &TTCPQuery::CmdDbSUserDel, true, R::SuperAdmin, NoRight, S::None, true, false},
      {"dbsuserchangepw", &TTCPQuery::CmdDbSUserChangePw, true, R::SuperAdmin, NoRight, S::None, true, false},
      {"dbsuserlist", &TTCPQuery::CmdDbSUserList, true, R::SuperAdmin, NoRight, S::None, true, false},
      {"checkserverok", &TTCPQuery::CmdCheckServerOk, true, R::SuperAdmin, NoRight, S::Selected, true, false},
      {"rehash", &TTCPQuery::CmdRehash, true, R::SuperAdmin, NoRight, S::Selected, true, false},
      {"help", &TTCPQuery::CmdHelp, false, R::None, NoRight, S::None, false, false},
      {"dccl", &TTCPQuery::CmdDccl, true, R::SuperAdmin, NoRight, S::Selected, true, false},
      {"log", &TTCPQuery::CmdLog, true, R::SuperAdmin, NoRight, S::None, true, false},
      {"logfind", &TTCPQuery::CmdLogFind, true, R::SuperAdmin, NoRight, S::None, true, false},
      {"logmark", &TTCPQuery::CmdLogMark, true, R::SuperAdmin, NoRight, S::None, true, false},
      {"lc", &TTCPQuery::CmdLc, true, R::SuperAdmin, NoRight, S::None, true, false},
      {"ki", &TTCPQuery::CmdKi, true, R::SuperAdmin, NoRight, S::Selected, true, true},
      {"channelset", &TTCPQuery::CmdChannelSet, true, R::SuperAdmin, NoRight, S::Selected, true, false},
      {"sql", &TTCPQuery::CmdSql, true, R::SuperAdmin, NoRight, S::None, true, false},
      {"quit", nullptr, false, R::None, NoRight, S::None, false, true},
  };
}

// Frees the login of a connection that ends while logged in. OnConnection has withdrawn the
// session from the connection list by then, so no `lc` can still be reading it.
TQuerySession::~TQuerySession() { FreeAndClearClient(Login); }

// Built at the first call, once even when several connection threads arrive together, and
// unchanged afterwards, so references to its items stay valid.
const std::vector<TQueryCommandItem>& TTCPQuery::CommandTable() {
  static const std::vector<TQueryCommandItem> Table = BuildCommandTable();
  return Table;
}

TTCPQuery::TTCPQuery(TCustomStorage* Storage, int Port)
    : FStorage(Storage), FUnloggedPerAddress(MaxUnloggedPerAddress) {
  // Nothing leaves the constructor from here: FActive is set last, so a failure at any step is
  // logged and leaves it false.
  try {
    TBindings Bindings;
    ApplyBoundToIp(static_cast<uint16_t>(Port), Bindings);
    // With no configured address, a single binding with an empty IP is used, so there is always
    // something to listen on.
    if (Bindings.empty()) Bindings.push_back(TBinding{"", static_cast<uint16_t>(Port)});
    for (const TBinding& Binding : Bindings) FServer.AddBinding(Binding.IP, Binding.Port);
    // The callback is set before Activate, because a peer can connect as soon as the server
    // listens.
    FServer.SetOnConnection([this](TTCPConnection& Connection) { OnConnection(Connection); });
    FServer.Activate();
    FActive = true;
  } catch (const std::exception& E) {
    if (GlobalLog)
      GlobalLog->LogFmt(lmtError, lmdAll, QueryLogCategory, "TCPQuery startup failed with port %1, Exception: " + std::string(E.what()),
                        {static_cast<long long>(Port)});
  }
}

TTCPQuery::~TTCPQuery() {
  try {
    // Stops the server while the counters its connection threads use still exist. An exception
    // must not leave a destructor, as that would end the process.
    FServer.Deactivate();
  } catch (...) {
  }
}

void TTCPQuery::SendText(TQueryCommand& Command, const std::string& Text) { Command.Connection.Write(Text); }

void TTCPQuery::SendOK(TQueryCommand& Command) { SendText(Command, "OK\r\n"); }

void TTCPQuery::SendError(TQueryCommand& Command, const std::string& Text) {
  // The limit covers the text alone. With the seven characters of "ERROR, " and the line end, a
  // line has at most 7 + 29 + 2 = 38 characters. "unable to initialize server" has 27 and passes
  // whole.
  SendText(Command, "ERROR, " + Text.substr(0, ErrorTextLength) + "\r\n");
}

TServerObjectRef TTCPQuery::GetTargetServer(TQueryCommand& Command) {
  // A selection wins: the parameters are then not read at all, and a port among them has no
  // effect.
  if (Command.Session.SelectedServer) return Command.Session.SelectedServer;
  if (Command.Params.empty()) {
    SendError(Command, "invalid paramcount");
    return nullptr;
  }
  int32_t Port = 0;
  if (!ParseQueryInteger(Command.Params[0], Port)) {
    SendError(Command, "invalid number format");
    return nullptr;
  }
  // The search runs over the snapshot that BeforeCommand took for this very command. A port of 0
  // or less is not searched for and ends as "invalid id".
  if (Port > 0)
    for (const TVirtualServerEntry& Entry : Command.Session.ServerSnapshot)
      if (Entry.Server->Rec.Port == Port) return Entry.Server;
  SendError(Command, "invalid id");
  return nullptr;
}

TLoginGuess TTCPQuery::ReserveLoginGuess(TQueryCommand& Command) {
  // Expired entries go first, so that a block whose time is over does not refuse this guess.
  PurgeLoginAttempts();
  TLoginGuess Guess = FFailedLogins.ReserveLoginAttempt(Command.Connection.PeerIP());
  // The caller gets the guess back in either case and has to test Admitted(): when it is false,
  // the reply has been written and the connection closed.
  if (!Guess.Admitted()) {
    Command.Connection.Write(BlockedAddressLine);
    CloseSession(Command);
  }
  return Guess;
}

void TTCPQuery::RefuseBlockedAddress(TTCPConnection& Connection) {
  Connection.Write(BlockedAddressLine);
  Connection.Close();
}

void TTCPQuery::CloseSession(TQueryCommand& Command) {
  Command.Session.UnloggedPlace.reset();
  // This closes the socket but does not unwind the thread. The loops in OnConnection test
  // Closed(), so lines already buffered behind this one are no longer run.
  Command.Connection.Close();
}

bool TTCPQuery::AnswerFailedGuess(TQueryCommand& Command, TLoginGuess& Guess) {
  // The failure has to be settled before Failures() is read, so that the count includes this
  // guess. On false nothing has been written and the caller still owes its error line; on true it
  // must not write another.
  Guess.Failed();
  if (Guess.Failures() < TFailedLogins::AllowedFailures) return false;
  SendText(Command, "Your password failed 3 consecutive times, please wait 10 minutes before trying again!\r\n");
  CloseSession(Command);
  return true;
}

// Takes ownership of Login. The pointer is swapped under the lock and the old record freed after
// it: `lc` reads logins under the same lock, so once the swap is done no other thread can reach
// the old one. Passing the current login again keeps the record and changes the server id alone.
void TTCPQuery::SetLogin(TQuerySession& Session, TClientRecord* Login, int32_t LoginServerID) {
  TClientRecord* Old = nullptr;
  {
    const std::lock_guard<std::mutex> Guard(FServer.ConnectionsLock());
    Old = Session.Login;
    Session.Login = Login;
    Session.LoginServerID = LoginServerID;
  }
  if (Old != Login) FreeAndClearClient(Old);
}

void TTCPQuery::DropLogin(TQuerySession& Session) { SetLogin(Session, nullptr, Session.LoginServerID); }

void TTCPQuery::OnConnection(TTCPConnection& Connection) {
  {
    const std::lock_guard<std::mutex> Guard(FServer.ConnectionsLock());
    // The count includes this connection: at 99 it is served, at 100 the function returns and
    // nothing is written.
    if (FServer.ConnectionCountLocked() > MaxConnections) return;
  }
  // Purging comes before the test, so an address whose block has run out is let in again.
  PurgeLoginAttempts();
  if (IsLoginBlocked(Connection.PeerIP())) return RefuseBlockedAddress(Connection);
  TQuerySession Session;
  // The place is taken after the block test, so a refused address uses none up. With eight places
  // held by connections without a login, the ninth of that address is turned away.
  if (!Session.UnloggedPlace.emplace(FUnloggedPerAddress, Connection.PeerIP()).Held()) {
    Connection.Write("ERROR, too many connections from IP\r\n");
    return;
  }
  Session.ServerSnapshot = GetVirtualServerIDs();
  {
    const std::lock_guard<std::mutex> Guard(FServer.ConnectionsLock());
    // From here on other connections can read this session, so it must be withdrawn again before
    // the function returns.
    Connection.Data = &Session;
  }
  try {
    Connection.Write("[VX]\r\n");
    // The reader lives as long as the connection, because one read may bring half a line or
    // several: the rest of a line waits in it for the next Feed.
    TQueryLineReader Reader;
    std::string Line;
    char Buffer[4096];
    auto LastLine = std::chrono::steady_clock::now();
    while (!Connection.Closed()) {
      // Places are few: one that is not logged in and says nothing gives its place up. A login
      // keeps its connection however long it stays silent.
      if (!Session.Login && !WaitForLine(Connection, LastLine)) break;
      const size_t Got = Connection.Read(Buffer, sizeof Buffer);
      if (Got == 0) break;
      Reader.Feed(Buffer, Got);
      TQueryLineReader::TResult Result = TQueryLineReader::lrNeedMore;
      // Closed() is tested first, since the command just run may have closed the connection. After
      // "quit" the lines behind it are dropped.
      while (!Connection.Closed() && (Result = Reader.NextLine(Line)) == TQueryLineReader::lrLine) {
        // A line of blanks is still handled, but it does not renew the minute that a connection
        // without a login has.
        if (SaysSomething(Line)) LastLine = std::chrono::steady_clock::now();
        if (!Line.empty()) HandleLine(Connection, Session, Line);
      }
      // Looked at after the whole batch, because the login happens inside a handler. From then on
      // the connection no longer counts against its address.
      if (Session.Login) Session.UnloggedPlace.reset();
      if (!Connection.Closed() && Result == TQueryLineReader::lrTooLong) {
        if (GlobalLog)
          GlobalLog->LogFmt(lmtWarning, lmdInfo, QueryLogCategory, "TCPQuery: a line longer than %1 characters from %2, connection closed",
                            {static_cast<long long>(MaxQueryLineLength), Connection.PeerIP()});
        break;
      }
    }
  } catch (const std::exception& E) {
    // Failures outside a command, such as one in reading or writing, end here. They cost this one
    // connection, and the cleanup below still runs.
    LogException(QueryLogCategory, "TCPQuery: connection from " + Connection.PeerIP() + " closed,", E);
  }
  Session.UnloggedPlace.reset();
  Connection.Close();
  // Guard was declared after Session, so it is released first and Session is destroyed after it.
  // With Data already null, no other connection can find the session while its login is being
  // freed.
  const std::lock_guard<std::mutex> Guard(FServer.ConnectionsLock());
  Connection.Data = nullptr;
}

bool TTCPQuery::WaitForLine(TTCPConnection& Connection, std::chrono::steady_clock::time_point LastLine) {
  const auto Left = std::chrono::ceil<std::chrono::milliseconds>(LastLine + IdleWithoutLogin -
                                                                  std::chrono::steady_clock::now());
  if (Left.count() > 0 && Connection.WaitReadable(static_cast<int>(Left.count()))) return true;
  if (GlobalLog)
    GlobalLog->LogFmt(lmtWarning, lmdInfo, QueryLogCategory,
                      "TCPQuery: connection from %1 closed, no login and no line for %2 seconds",
                      {Connection.PeerIP(), static_cast<long long>(IdleWithoutLogin.count())});
  return false;
}

void TTCPQuery::BeforeCommand(TQuerySession& Session, const std::string& Line) {
  // The line is only marked here. Commands with the line check refuse it with "error"; those
  // without it, such as `ver`, still run.
  Session.LineRejected = Line.find('\0') != std::string::npos || Line.find('\b') != std::string::npos;
  Session.ServerSnapshot = GetVirtualServerIDs();
  // The snapshot is fresh, so a selected server that is not in it has stopped running.
  const bool SelectionStopped =
      Session.SelectedServer &&
      std::none_of(Session.ServerSnapshot.begin(), Session.ServerSnapshot.end(),
                   [&](const TVirtualServerEntry& E) { return E.Server == Session.SelectedServer; });
  if (Session.Login) {
    // Masked before the lock is taken, so that the connection list is not held during the parsing.
    const std::string Masked = MaskedCommandLine(Line);
    const std::lock_guard<std::mutex> Guard(FServer.ConnectionsLock());
    Session.LastCommand = Masked;
    if (!Session.SelectedServer) Session.LoginServerID = 0;
  }
  // A stopped server is no one's selection, logged in or not.
  if (SelectionStopped) Session.SelectedServer.reset();
  if (!Session.Login) return;
  // LoginTime doubles as the time of the last check: one second after it the command goes straight
  // on, after two the database is asked.
  if (DateTimeDiffSeconds(Session.Login->LoginTime, Now()) < RevalidateSeconds) return;
  Session.Login->LoginTime = Now();
  // Comes last because it may free the login. The command that follows then sees a session without
  // one and is refused if it needs it.
  Revalidate(Session);
}

// A login that cannot be checked, because the database fails the read, ends as one found invalid.
void TTCPQuery::Revalidate(TQuerySession& Session) {
  const TClientRecord& Login = *Session.Login;
  bool Valid = false;
  try {
    // Super admin accounts are looked up under server id 0, others under the selected server. A
    // server login without a selected server stays invalid and is dropped.
    if (Login.ServerFlags & sfSuperAdmin)
      Valid = FStorage && DBLoginStillValid(*FStorage, 0, Login.LoginName, Login.Password);
    else if (Session.SelectedServer)
      Valid = FStorage &&
              DBLoginStillValid(*FStorage, Session.SelectedServer->Rec.ServerID, Login.LoginName, Login.Password);
  } catch (const std::exception& E) {
    // Other exceptions are passed on. This runs before RunCommand and its handlers, so they reach
    // OnConnection and end the connection.
    if (!IsStorageFailure(E)) throw;
    LogException(QueryLogCategory, "TCPQuery re-validation of " + Login.LoginName.str(), E);
  }
  if (!Valid) DropLogin(Session);
}

bool TTCPQuery::HasRight(const TQueryCommand& Command, TUserPermissions Right) const {
  const TQuerySession& Session = Command.Session;
  // Needs a login: the pointer is not tested here, and PassesChecks has refused sessions without
  // one before it calls this.
  if (Session.Login->ServerFlags & sfSuperAdmin) return true;
  // The rights of a server login hold on the server it logged in at. With LoginServerID 3 and
  // server 5 selected the answer is false, whatever the account may do on server 3.
  if (!Session.SelectedServer || Session.LoginServerID != Session.SelectedServer->Rec.ServerID) return false;
  return HasPrivilege(Session.Login, Right, CopyOfPrivileges(Session.SelectedServer->Rec));
}

// The first check that fails writes the one reply, so the order decides which error a client sees:
// login, line, server, rights.
bool TTCPQuery::PassesChecks(const TQueryCommandItem& Item, TQueryCommand& Command) {
  TQuerySession& Session = Command.Session;
  if (Item.NeedsLogin && !Session.Login) {
    SendError(Command, "not logged in");
    return false;
  }
  if (Item.LineCheck && Session.LineRejected) {
    SendError(Command, "error");
    return false;
  }
  if (Item.Server == TQueryServer::Selected && !Session.SelectedServer) {
    SendError(Command, "no server selected");
    return false;
  }
  // Login can be read here without a test: each table row that asks for rights also needs a login,
  // which was checked above.
  const bool Allowed = Item.Rights == TQueryRights::None ||
                       (Item.Rights == TQueryRights::SuperAdmin && (Session.Login->ServerFlags & sfSuperAdmin)) ||
                       (Item.Rights == TQueryRights::SuperAdminOrRight && HasRight(Command, Item.Right));
  if (!Allowed) {
    SendError(Command, "invalid permissions");
    return false;
  }
  return true;
}

void TTCPQuery::HandleLine(TTCPConnection& Connection, TQuerySession& Session, const std::string& Line) {
  // Runs before the word is matched, so a line with an unknown word also becomes the last command
  // shown and can trigger the check of the login.
  BeforeCommand(Session, Line);
  const int Index = MatchCommandWord(Line, CommandWords());
  if (Index < 0) {
    // A bare lower-case "error", unlike the "ERROR, " lines of a command that was recognised.
    Connection.Write("error\r\n");
    return;
  }
  const TQueryCommandItem& Item = CommandTable()[static_cast<size_t>(Index)];
  TQueryCommand Command{Connection, Session, SplitQueryParams(CommandParamText(Line, Item.Word))};
  // Handled before RunCommand because it has no handler and gets no reply; the read loop ends once
  // it sees the closed connection.
  if (std::string_view(Item.Word) == "quit") return CloseSession(Command);
  RunCommand(Item, Command);
}

void TTCPQuery::RunCommand(const TQueryCommandItem& Item, TQueryCommand& Command) {
  try {
    if (!Item.OwnChecks && !PassesChecks(Item, Command)) return;
    if (Item.Handler) (this->*Item.Handler)(Command);
  } catch (const std::exception& E) {
    const std::string Context = std::string("TCPQuery ") + Item.Word + " from " + Command.Connection.PeerIP();
    // A storage failure leaves the session usable, so it is answered. After any other exception
    // the state of the command is unknown, and the connection is closed without a reply.
    if (!IsStorageFailure(E)) {
      LogException(QueryLogCategory, Context + ", connection closed,", E);
      CloseSession(Command);
      return;
    }
    LogException(QueryLogCategory, Context, E);
    // This write can throw as well, for instance when the peer is gone; the exception then reaches
    // OnConnection, which ends the connection.
    SendError(Command, QueryDatabaseError);
  }
}

void StartTCPQuery(TCustomStorage* Storage) {
  const int Port = MainConfigSettings.TCPQueryPort.Get();
  // The object is kept even when it could not start listening; Active() tells the difference.
  if (Port > 0) TCPQuery = std::make_unique<TTCPQuery>(Storage, Port);
}

// Destroying the object deactivates its server. If the interface was not started, the pointer is
// null and nothing happens.
void StopTCPQuery() { TCPQuery.reset(); }
