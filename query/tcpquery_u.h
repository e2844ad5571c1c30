#pragma once
// The TCP query interface: a line-based administration protocol on TCPQueryPort. Every
// connection has a thread of its own that reads command lines, runs the pre-command checks and
// the command's handler, and writes the reply lines. Handlers collect what they report under a
// server's list locks and write it only after letting go, so a slow reader never holds up a
// virtual server.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "connectionsperaddress_u.h"
#include "failedlogins_u.h"
#include "global_types.h"
#include "logdebug.h"
#include "mailbox_u.h"
#include "serverobject_u.h"
#include "tcpserver_u.h"

// The codec switches by the names the query shows (`si`) and takes (`serverset`), by codec number.
inline constexpr const char* QueryCodecNames[CodecCount] = {
    "server_allow_codec_celp51",     "server_allow_codec_celp63",      "server_allow_codec_gsm148",
    "server_allow_codec_gsm164",     "server_allow_codec_windowscelp52", "server_allow_codec_speex2150",
    "server_allow_codec_speex3950",  "server_allow_codec_speex5950",   "server_allow_codec_speex8000",
    "server_allow_codec_speex11000", "server_allow_codec_speex15000",  "server_allow_codec_speex18200",
    "server_allow_codec_speex24600"};

class TCustomStorage;
struct TClientRecord;

// Every reply line ends with it.
inline constexpr const char* QueryLineEnd = "\r\n";
// The log category of the query interface's own lines.
inline constexpr const char* QueryLogCategory = "TCPQUERY";
// The error text of a command whose storage call failed; the log holds the database's reason.
inline constexpr const char* QueryDatabaseError = "database error";

// The state of one query connection. Its own thread changes it; Login, LoginServerID and
// LastCommand change only under the TCP server's connection-list lock, under which `lc` of other
// connections reads them.
struct TQuerySession {
  TQuerySession() = default;
  ~TQuerySession();
  TQuerySession(const TQuerySession&) = delete;
  TQuerySession& operator=(const TQuerySession&) = delete;

  TServerObjectRef SelectedServer;
  TClientRecord* Login = nullptr;  // owned; nullptr: not logged in
  int32_t LoginServerID = 0;
  std::string LastCommand;  // at most 255 characters, passwords masked
  std::vector<TVirtualServerEntry> ServerSnapshot;  // rebuilt before every command
  bool LineRejected = false;  // the line holds a NUL or a backspace
  // The connection's place among its address's connections without a login; given up at the login.
  std::optional<TAddressPlace> UnloggedPlace;
};

// One command line being handled.
struct TQueryCommand {
  TTCPConnection& Connection;
  TQuerySession& Session;
  std::vector<std::string> Params;
};

class TTCPQuery;
using TQueryHandler = void (TTCPQuery::*)(TQueryCommand&);

enum class TQueryRights : uint8_t { None, SuperAdmin, SuperAdminOrRight };
enum class TQueryServer : uint8_t { None, Selected, Target };

struct TQueryCommandItem {
  const char* Word;
  TQueryHandler Handler;  // nullptr for quit alone, which closes the connection without a reply
  bool NeedsLogin;
  TQueryRights Rights;
  TUserPermissions Right;
  TQueryServer Server;
  bool LineCheck;
  bool OwnChecks;  // the handler runs the checks itself, in its own order
};

// The text `lc` shows for a command line: the line, its first 255 characters, with the passwords
// of logins, account commands and a server password setting replaced by "hidden".
std::string MaskedCommandLine(const std::string& Line);

class TTCPQuery {
public:
  // Starts listening on Port at the configured bind addresses. A failure is logged and leaves the
  // object inactive.
  TTCPQuery(TCustomStorage* Storage, int Port);
  ~TTCPQuery();
  TTCPQuery(const TTCPQuery&) = delete;
  TTCPQuery& operator=(const TTCPQuery&) = delete;

  bool Active() const { return FActive; }
  uint16_t BoundPort() const { return FServer.BoundPort(); }

  static const std::vector<TQueryCommandItem>& CommandTable();

  // Reply conventions: every line ends with CR LF; an error text is cut to 29 characters.
  static void SendOK(TQueryCommand& Command);
  static void SendError(TQueryCommand& Command, const std::string& Text);
  static void SendText(TQueryCommand& Command, const std::string& Text);
  // The selected server, else the running server on the UDP port of the first parameter; after
  // writing the error line nullptr.
  static TServerObjectRef GetTargetServer(TQueryCommand& Command);

  // The failed-login guard of the query, keyed by the peer's IP.
  // Before a login's credentials are looked at, its guess is counted against the address. When
  // the address is blocked the guess is not admitted and the connection has been closed with the
  // guard's line (on every connection, also one opened before the block).
  TLoginGuess ReserveLoginGuess(TQueryCommand& Command);
  // After the check of Guess failed: settles it, then true when it was the third or a later
  // failure and the connection has been closed with its message.
  bool AnswerFailedGuess(TQueryCommand& Command, TLoginGuess& Guess);
  bool IsLoginBlocked(const std::string& IP) const { return FFailedLogins.LoginAttemptsExceeded(IP); }
  void PurgeLoginAttempts() { FFailedLogins.PurgeLoginAttempts(); }

private:
  static std::vector<TQueryCommandItem> BuildCommandTable();
  void OnConnection(TTCPConnection& Connection);
  static void RefuseBlockedAddress(TTCPConnection& Connection);
  // Ends the connection from its own thread, its place given up first, so that a peer that
  // reconnects as soon as it sees the close finds the place free.
  static void CloseSession(TQueryCommand& Command);
  // Waits for input until a minute after LastLine; false, logged, when none came.
  static bool WaitForLine(TTCPConnection& Connection, std::chrono::steady_clock::time_point LastLine);
  void HandleLine(TTCPConnection& Connection, TQuerySession& Session, const std::string& Line);
  // Runs a matched command. A storage failure is answered with QueryDatabaseError and the
  // connection stays open; any other exception ends the connection, logged with the command.
  void RunCommand(const TQueryCommandItem& Item, TQueryCommand& Command);
  void BeforeCommand(TQuerySession& Session, const std::string& Line);
  void Revalidate(TQuerySession& Session);
  bool PassesChecks(const TQueryCommandItem& Item, TQueryCommand& Command);
  bool HasRight(const TQueryCommand& Command, TUserPermissions Right) const;
  // Changes of what `lc` reads, under the connection-list lock.
  void SetLogin(TQuerySession& Session, TClientRecord* Login, int32_t LoginServerID);
  void DropLogin(TQuerySession& Session);

  // Information commands.
  void CmdSl(TQueryCommand& C);
  void CmdPl(TQueryCommand& C);
  void CmdCl(TQueryCommand& C);
  void CmdVer(TQueryCommand& C);
  void CmdSel(TQueryCommand& C);
  void CmdGi(TQueryCommand& C);
  void CmdSi(TQueryCommand& C);
  void CmdGapl(TQueryCommand& C);
  void CmdHelp(TQueryCommand& C);
  void CmdDccl(TQueryCommand& C);
  void CmdLc(TQueryCommand& C);
  // Logins and accounts.
  void CmdLogin(TQueryCommand& C);
  void CmdSlogin(TQueryCommand& C);
  void CmdDbUserAdd(TQueryCommand& C);
  void CmdDbUserDel(TQueryCommand& C);
  void CmdDbUserChangePw(TQueryCommand& C);
  void CmdDbUserChangeAttribs(TQueryCommand& C);
  void CmdDbUserList(TQueryCommand& C);
  void CmdDbUserId(TQueryCommand& C);
  void CmdDbSUserAdd(TQueryCommand& C);
  void CmdDbSUserDel(TQueryCommand& C);
  void CmdDbSUserChangePw(TQueryCommand& C);
  void CmdDbSUserList(TQueryCommand& C);
  void SendAccountTable(TQueryCommand& C, int32_t ServerID, bool WithAdminColumn);
  // Server control.
  void CmdServerStart(TQueryCommand& C);
  void CmdServerStop(TQueryCommand& C);
  void CmdServerAdd(TQueryCommand& C);
  void CmdServerDel(TQueryCommand& C);
  void CmdDbServerList(TQueryCommand& C);
  void CmdServerSet(TQueryCommand& C);
  void CmdRehash(TQueryCommand& C);
  void CmdCheckServerOk(TQueryCommand& C);
  // "OK" for a mailbox result of 0, else the result's error text.
  static void AnswerMailboxResult(TQueryCommand& C, int32_t Result);
  // Bans, log, SQL and global settings.
  void CmdBanList(TQueryCommand& C);
  void CmdBanAdd(TQueryCommand& C);
  void CmdBanDel(TQueryCommand& C);
  void CmdBanClear(TQueryCommand& C);
  void CmdBanPlayer(TQueryCommand& C);
  // Replaces the ban of IP on the selected server, within the limit of rows, and answers; a
  // pattern of wildcards only is refused.
  bool AddBan(TQueryCommand& C, const std::string& IP, int32_t Minutes);
  // Players and messages.
  void CmdKick(TQueryCommand& C);
  void CmdRemoveClient(TQueryCommand& C);
  void CmdKi(TQueryCommand& C);
  void CmdMptc(TQueryCommand& C);
  void CmdSppriv(TQueryCommand& C);
  void CmdChannelSet(TQueryCommand& C);
  void CmdMsg(TQueryCommand& C);
  void CmdMsgu(TQueryCommand& C);
  void CmdMsgAll(TQueryCommand& C);
  void KickOrRemove(TQueryCommand& C, uint8_t Code);
  // Copies what the command needs of the connected player with the id IdText; false when the
  // text is no number or no such player is connected.
  bool FindPlayer(TQueryCommand& C, const std::string& IdText, TClientRecord* Copy);
  // One mailbox exchange with the selected server for the session's login.
  TMailboxReply PostToSelected(TQueryCommand& C, uint8_t Code, int32_t ID1, int32_t ID2 = 0,
                               const std::string& TextArg = {}, uint16_t PrivilegeFlags = 0);
  // A message to every client of a server; false after writing the error of a missing text.
  bool MessageServer(TQueryCommand& C, TServerRecord& Rec);
  // Lookups.
  void CmdFp(TQueryCommand& C);
  void CmdPi(TQueryCommand& C);
  void CmdFc(TQueryCommand& C);
  void CmdCi(TQueryCommand& C);
  void CmdDbFp(TQueryCommand& C);
  void CmdDbPi(TQueryCommand& C);
  void CmdDbCi(TQueryCommand& C);
  void CmdLog(TQueryCommand& C);
  void CmdLogFind(TQueryCommand& C);
  void CmdLogMark(TQueryCommand& C);
  void CmdSql(TQueryCommand& C);
  void CmdGlobalSet(TQueryCommand& C);

  TCustomStorage* FStorage;
  TFailedLogins FFailedLogins;
  TConnectionsPerAddress FUnloggedPerAddress;
  TTCPServer FServer;
  bool FActive = false;
};

// The process's query interface; nullptr when TCPQueryPort is 0 or less.
extern std::unique_ptr<TTCPQuery> TCPQuery;
void StartTCPQuery(TCustomStorage* Storage);
void StopTCPQuery();
