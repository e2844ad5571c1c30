/*
 * Decides what a web administration request may see and answers it with a page, a command or a
 * plain file. HTTPServerCommandGet passes each request to RouteRequest, which checks ban,
 * document, login and the age of the last verification before it serves the requested file.
 * CommandLogin and that re-validation both use CheckLogin, which leaves its result in session
 * values; HasPermission later reads superadmin and admin from there. Session.Lock guards the steps
 * of a login and Session.Data.Lock the cached data; code that needs both takes Session.Lock first.
 */
#include "webinterface_u.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>

#include "accounts_u.h"
#include "clientobject_u.h"
#include "logdebug.h"
#include "serverbindings_u.h"
#include "serverfunctions_u.h"
#include "serverpaths_u.h"
#include "storage_functions.h"
#include "webhttpserver_u.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* WhitelistFileName = "whitelist.txt";
// Longer names, ports and typed passwords are cut, not refused: of 40 characters the first 29
// count.
constexpr size_t MaxLoginFieldLength = 29;

// Goes by the extension alone, in any letter case; RouteRequest asks no login for these documents
// unless they lie under /session.
bool IsImageDocument(const std::string& Document) {
  const std::string Extension = LowerCaseText(fs::path(Document).extension().string());
  return Extension == ".gif" || Extension == ".jpg" || Extension == ".png";
}

void LogWeb(const std::string& Text) {
  if (GlobalLog) GlobalLog->Log(lmtError, lmdAll, "WEBINTERFACE", Text);
}

// The whitelist file: one address per line; made empty when missing. Failures are ignored.
std::set<std::string> LoadWhitelist() {
  std::set<std::string> List;
  std::ifstream File(WhitelistFileName);
  if (!File) {
    std::ofstream Created(WhitelistFileName);
    return List;
  }
  std::string Line;
  while (std::getline(File, Line)) {
    Line = TrimText(Line);
    if (!Line.empty()) List.insert(Line);
  }
  return List;
}

// The connection closes after a refusal.
void Forbidden(TWebResponse& Response, const std::string& Reason) {
  Response.Status = 403;
  Response.ContentType = "text/html";
  Response.Body = "<html><head><title>Error</title></head><body><h1>Access denied</h1>\r" + Reason + "</body></html>";
  Response.CloseConnection = true;
}

}  // namespace

std::optional<int32_t> ParseWholeNumber(const std::string& Text) {
  const std::string Trimmed = TrimText(Text);
  int32_t Value = 0;
  const auto [End, Error] = std::from_chars(Trimmed.data(), Trimmed.data() + Trimmed.size(), Value);
  // The whole text has to be consumed: "42x" stops at the x and gives nothing, as do an empty
  // text, a leading plus sign and 99999999999, which overflows int32_t.
  if (Trimmed.empty() || Error != std::errc() || End != Trimmed.data() + Trimmed.size()) return std::nullopt;
  return Value;
}

TWebInterface::TWebInterface(TCustomStorage& Storage) : FStorage(Storage) {}

TWebInterface::~TWebInterface() { Stop(); }

bool TWebInterface::Start(int32_t Port, const std::string& DocumentRoot, const TWebServerLimits& Limits) {
  // Filled before the server is made; connection threads then only read it, so IsWhitelisted takes
  // no lock.
  FWhitelist = LoadWhitelist();
  std::error_code Error;
  FDocumentRoot = fs::weakly_canonical(fs::absolute(DocumentRoot, Error), Error).string();
  try {
    // Checked before the casts, which would turn 65616 into port 80. The throw joins the path of a
    // failed bind: it is logged and Start returns false.
    if (Port < 1 || Port > 0xFFFF) throw std::out_of_range("port out of range");
    TBindings Bindings;
    ApplyBoundToIp(static_cast<uint16_t>(Port), Bindings);
    FHTTPServer = std::make_unique<TWebHTTPServer>(*this);
    FHTTPServer->Start(Bindings, static_cast<uint16_t>(Port), Limits);
    return true;
  } catch (const std::exception& E) {
    FHTTPServer.reset();
    LogWeb(FormatPercentArgs("WebInterface startup failed with port %1, Exception:", {Port}) + E.what());
    return false;
  }
}

void TWebInterface::Stop() {
  if (FHTTPServer) FHTTPServer->Stop();
  FHTTPServer.reset();
}

std::shared_ptr<TWebSession> TWebInterface::SessionOf(const std::string& CookieId, const std::string& PeerIP) {
  FSessions.Purge();
  if (!CookieId.empty())
    if (auto Session = FSessions.Find(CookieId)) return Session;
  // An unknown cookie id is not taken over: Create gets only the peer's address, and the HTTP
  // layer sends the new session's id back as a cookie.
  return FSessions.Create(PeerIP);
}

void TWebInterface::AccessDenied(TWebResponse& Response) {
  Forbidden(Response, "You do not have sufficient priviligies to access this document.");
}

void TWebInterface::HTTPServerCommandGet(TWebRequest& Request, TWebResponse& Response) {
  try {
    RouteRequest(Request, Response);
  } catch (const std::exception& E) {
    LogException("WEBINTERFACE", "HTTPServerCommandGet", E);
  }
}

void TWebInterface::RouteRequest(TWebRequest& Request, TWebResponse& Response) {
  CleanUpLoginFailures();
  if (IsIPBanned(Request.PeerIP)) return AccessDenied(Response);
  const std::string& Document = Request.Document;
  const std::string Lower = LowerCaseText(Document);
  const bool Image = IsImageDocument(Document);
  if (IsDocumentRefused(Document)) return AccessDenied(Response);
  const bool SessionFolder = Lower.rfind("/session", 0) == 0;

  TWebSession& Session = *Request.Session;
  if ((!Image || SessionFolder) && Session.Value("LOGGEDIN") != "1") {
    bool Handled = false;
    // Commands are dispatched without a login too; what a logged-out session may run is left to
    // Progress_COMMAND.
    if (Lower.find(".vxcmd") != std::string::npos) {
      Progress_COMMAND(Request, Response);
    } else if (Document == "/login_error.html" || Document == "/slogin.html") {
      if (const auto Path = ResolveInRoot(FDocumentRoot, Document)) Progress_FILE(*Path, Response, Handled, Request);
    } else if (const auto Path = ResolveInRoot(FDocumentRoot, "/login.html")) {
      Progress_FILE(*Path, Response, Handled, Request);
    }
    return;
  }

  if (!Image) {
    TWebSessionData& Data = Session.Data;
    // Copied out so that the lock is free during CheckLogin, which takes the same non-recursive
    // mutex in GetServerRecordCached and KeepLoginAccount.
    TDateTime LastVerification;
    {
      const std::lock_guard<std::mutex> Guard(Data.Lock);
      LastVerification = Data.LastVerification;
    }
    if (DateTimeDiffSeconds(LastVerification, Now()) > RevalidateSeconds) {
      // A login that no longer holds ends here, so the login page and LOGOUT answer again.
      if (!CheckLogin(Request, Session.Value("username"), Session.Value("password"), Session.Value("serverport"), true)) {
        EndLogin(Session);
        return AccessDenied(Response);
      }
      const std::lock_guard<std::mutex> Guard(Data.Lock);
      Data.LastVerification = Now();
    }
  }

  if (SessionFolder) return ServeVirtualFolder(Request, Response);

  std::optional<std::string> Path = ResolveInRoot(FDocumentRoot, Document);
  if (!Path) return AccessDenied(Response);
  std::error_code Error;
  if (fs::is_directory(*Path, Error)) {
    if (fs::exists(fs::path(*Path) / "index.html", Error)) Path = (fs::path(*Path) / "index.html").string();
  }
  const std::string FileName = LowerCaseText(fs::path(*Path).filename().string());
  // Also matches .html. A page that Progress_FILE leaves unhandled goes on to the tests below and
  // may still be sent as a plain file.
  if (FileName.find(".htm") != std::string::npos) {
    bool Handled = false;
    Progress_FILE(*Path, Response, Handled, Request);
    if (Handled) return;
  }
  if (FileName.find(".vxcmd") != std::string::npos) return Progress_COMMAND(Request, Response);
  if (fs::is_regular_file(*Path, Error)) return ServeStaticFile(*Path, Response);

  if (GlobalLog) GlobalLog->LogFmt(lmtError, lmdAll, "WEBINTERFACE", "FileNotFound: \"%1\"", {*Path});
  Response.Status = 404;
  Response.ContentType = "text/html";
  Response.Body = "<html><head><title>Error</title></head><body><h1>Not Found</h1></body></html>";
}

// The HTTP layer answers HEAD with the length of this body and without the body.
void TWebInterface::ServeStaticFile(const std::string& Path, TWebResponse& Response) {
  std::ifstream File(Path, std::ios::binary);
  Response.Status = 200;
  Response.ContentType = GetMIMEType(Path);
  Response.Body.assign(std::istreambuf_iterator<char>(File), std::istreambuf_iterator<char>());
}

std::string TWebInterface::GetMIMEType(const std::string& FileName) const {
  try {
    return FMimeTable.GetMIMEType(FileName);
  } catch (const std::exception& E) {
    LogException("WEBINTERFACE", "GetMIMEType", E);
    return "application/octet-stream";
  }
}

void TWebInterface::CommandLogin(TWebRequest& Request, TWebResponse& Response) {
  TWebSession& Session = *Request.Session;
  {
    const std::lock_guard<std::recursive_mutex> Guard(Session.Lock);
    // Wiped before anything is checked, so a refused or failed attempt leaves the session logged
    // out.
    Session.SetValue("password", "");
    Session.SetValue("username", "");
    Session.SetValue("serverport", "0");
    Session.SetValue("loggedin", "0");
    // A fresh id before anything is granted: an id planted in the browser stays logged out.
    FSessions.Renew(Session);
  }
  const bool Counted = !IsWhitelisted(Request.PeerIP);
  TLoginGuess Guess;
  // The guess is reserved before the password is looked at, so an attempt is on record while its
  // check is still running, also when several come in parallel.
  if (Counted && !(Guess = ReserveLoginGuess(Request.PeerIP)).Admitted()) return AccessDenied(Response);
  const std::string UserName = Request.Param("username").substr(0, MaxLoginFieldLength);
  const std::string ServerPort = Request.Param("serverport").substr(0, MaxLoginFieldLength);
  if (CheckLogin(Request, UserName, Request.Param("password"), ServerPort, false)) {
    {
      const std::lock_guard<std::recursive_mutex> Guard(Session.Lock);
      Session.SetValue("username", UserName);
      Session.SetValue("serverport", ServerPort);
      Session.SetValue("loggedin", "1");
      const std::lock_guard<std::mutex> DataGuard(Session.Data.Lock);
      Session.Data.LastVerification = Now();
    }
    Response.Redirect("index.html");
    Guess.Succeeded();
    return;
  }
  // The failure that reaches the limit already gets the ban message; those before it go to the
  // login error page.
  if (Counted && Guess.Failures() >= TFailedLogins::AllowedFailures) {
    Forbidden(Response, "Your IP is currently banned.");
    return;
  }
  Response.Redirect("login_error.html");
}

void TWebInterface::CommandLogout(TWebRequest& Request, TWebResponse& Response) {
  EndLogin(*Request.Session);
  Response.Redirect("login.html");
}

// Drops the rights and the account along with the login flag. The id is renewed, so the HTTP layer
// sends a new cookie. CommandLogout and a failed re-validation both end here.
void TWebInterface::EndLogin(TWebSession& Session) {
  const std::lock_guard<std::recursive_mutex> Guard(Session.Lock);
  for (const char* Name : {"password", "username", "serverport", "serverid", "loggedin", "admin", "superadmin"})
    Session.SetValue(Name, "");
  {
    const std::lock_guard<std::mutex> DataGuard(Session.Data.Lock);
    Session.Data.AccountServerID = -1;
    Session.Data.AccountID = 0;
  }
  FSessions.Renew(Session);
}

void TWebInterface::KeepLoginAccount(TWebSession& Session, int32_t ServerID, int32_t AccountID) {
  const std::lock_guard<std::mutex> Guard(Session.Data.Lock);
  Session.Data.AccountServerID = ServerID;
  Session.Data.AccountID = AccountID;
}

// Password is the typed text at a login but the session's kept value at a re-validation, since a
// success puts Account->Password into the session. Session.Lock is held throughout, so two
// requests of one session are checked one after the other.
bool TWebInterface::CheckLogin(TWebRequest& Request, const std::string& UserName, const std::string& Password,
                               const std::string& ServerPort, bool Revalidate) {
  TWebSession& Session = *Request.Session;
  const std::lock_guard<std::recursive_mutex> Guard(Session.Lock);
  const std::string Name = UserName.substr(0, MaxLoginFieldLength);
  // A login is decided by the verify routine; a re-validation compares the stored hash it kept.
  const auto Verify = [&](int32_t ServerID) -> TClientRecord* {
    if (!Revalidate) return DBVerifyLogin(FStorage, ServerID, Name, Password.substr(0, MaxLoginFieldLength));
    // The hash is passed uncut here; shortening it to 29 characters could make it differ from the
    // stored one.
    if (!DBLoginStillValid(FStorage, ServerID, Name, Password)) return nullptr;
    TClientRecord* Account = DBLoadUser(FStorage, ServerID, Name);
    // CheckLogin copies this field into the session, so it has to hold the hash that was just
    // confirmed.
    if (Account) Account->Password = Password;
    return Account;
  };
  Session.SetValue("admin", "");

  // The session value keeps a super admin on this branch at re-validation, when the request need
  // not carry the superadmin parameter.
  if (Request.Param("superadmin") == "1" || Session.Value("superadmin") == "1") {
    TClientRecord* Account = Verify(0);
    if (!Account) {
      Session.SetValue("superadmin", "");
      Session.SetValue("serverid", "");
      return false;
    }
    const int32_t AccountID = Account->DBId;
    Session.SetValue("password", Account->Password);
    FreeAndClearClient(Account);
    StampLastOnline(FStorage, 0, SQLDir, AccountID, "WEBINTERFACE");
    Session.SetValue("superadmin", "1");
    KeepLoginAccount(Session, SuperUserServerID, AccountID);
    LogSA("web : superserveradmin connected [IP: %1, LoginName: %2]", {Session.RemoteIP, Name});
    return true;
  }

  Session.SetValue("serverid", "");
  // A port that is no number names no server.
  const std::optional<int32_t> Port = ParseWholeNumber(ServerPort.substr(0, MaxLoginFieldLength));
  if (!Port) return false;
  int32_t ServerID;
  {
    // Loading the SQL, setting its parameter and opening it work on the one FStorage object in
    // turn, so another thread must not come in between. Rows is declared after the guard and so is
    // freed while the lock is still held.
    const TStorageLock StorageGuard(FStorage);
    FStorage.LoadSQL(SQLDir + "read_server_port.sql");
    FStorage.SetParamInteger(":iPort", *Port);
    const std::unique_ptr<TStorageContainer> Rows = FStorage.OpenSQL();
    if (!Rows) return false;
    ServerID = Rows->CurrentRow().FieldByName("i_server_id").GetAsInteger();
  }
  TServerSettingsImage Image;
  GetServerRecordCached(Session.Data, ServerID, Image);
  TClientRecord* Account = Verify(ServerID);
  if (!Account) return false;
  const bool ServerAdmin = (Account->ServerFlags & sfServerAdmin) != 0;
  const int32_t AccountID = Account->DBId;
  Session.SetValue("password", Account->Password);
  FreeAndClearClient(Account);
  if (ServerAdmin) Session.SetValue("admin", "1");
  Session.SetValue("serverid", std::to_string(ServerID));
  // Needs admin and Image to be in place already, since HasPermission reads admin from the
  // session. On refusal admin and serverid are taken back.
  if (!HasPermission(upAccessWebAdminServer, Image.Privileges, Request)) {
    Session.SetValue("admin", "0");
    Session.SetValue("serverid", "");
    return false;
  }
  StampLastOnline(FStorage, ServerID, SQLDir, AccountID, "WEBINTERFACE");
  KeepLoginAccount(Session, ServerID, AccountID);
  LogSA("web : serveradmin connected [IP: %1, LoginName: %2, ServerPort: %3]", {Session.RemoteIP, Name, ServerPort});
  return true;
}

// Builds a temporary client from the session's values instead of loading the account. With admin
// at 1 its flags are sfRegistered and sfServerAdmin, otherwise sfRegistered alone; a super admin
// passes without a look at Groups.
bool TWebInterface::HasPermission(TUserPermissions Permission, const TServerPrivileges& Groups,
                                  const TWebRequest& Request) const {
  const TWebSession& Session = *Request.Session;
  if (Session.Value("superadmin") == "1") return true;
  TClientRecord* Client = NewClient();
  Client->ServerFlags = sfRegistered;
  if (Session.Value("admin") == "1") Client->ServerFlags |= sfServerAdmin;
  const bool Allowed = HasPrivilege(Client, Permission, Groups);
  FreeAndClearClient(Client);
  return Allowed;
}

void TWebInterface::GetServerRecordCached(TWebSessionData& Data, int32_t ServerID, TServerSettingsImage& Image) {
  Image = TServerSettingsImage{};
  {
    const std::lock_guard<std::mutex> Guard(Data.Lock);
    // Three conditions make a hit: the same server, a load time not zeroed by MarkSettingsStale,
    // and an age of at most SettingsCacheSeconds. A login to another server on the same session
    // therefore loads afresh.
    if (Data.Image.ServerID == ServerID && Data.LastSettingsLoad != 0 &&
        DateTimeDiffSeconds(Data.LastSettingsLoad, Now()) <= SettingsCacheSeconds) {
      Image = Data.Image;
      return;
    }
  }
  // Loaded without Data.Lock, so the storage does not hold up others who need that lock; two
  // requests that miss together both load, and the image stored last stays.
  LoadServerRecord(FStorage, ServerID, Image);
  const std::lock_guard<std::mutex> Guard(Data.Lock);
  Data.LastSettingsLoad = Now();
  Data.Image = Image;
}

void TWebInterface::MarkSettingsStale(TWebSessionData& Data) {
  const std::lock_guard<std::mutex> Guard(Data.Lock);
  Data.LastSettingsLoad = 0;
}

TLoginGuess TWebInterface::ReserveLoginGuess(const std::string& IP) { return FFailedLogins.ReserveLoginAttempt(IP); }

// RouteRequest asks this for whitelisted addresses too; CommandLogin reserves no guesses for them,
// so they collect no failures there.
bool TWebInterface::IsIPBanned(const std::string& IP) const { return FFailedLogins.LoginAttemptsExceeded(IP); }

void TWebInterface::CleanUpLoginFailures() { FFailedLogins.PurgeLoginAttempts(); }

// Compares the text exactly, so ranges and other spellings of an address do not match.
bool TWebInterface::IsWhitelisted(const std::string& IP) const { return FWhitelist.count(IP) != 0; }
