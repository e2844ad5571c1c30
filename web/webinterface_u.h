#pragma once
// The web administration: the HTTP server, the router, sessions and login, the failed-login guard,
// the permission test of the web commands, the template pages (pagebuilders_u.cpp) and the web
// commands (webcommands_u.cpp). One object per process, made by Start_Server.
//
// Threads: cpp-httplib's pool serves the connections; every request runs the router on one of its
// threads, several at once, also for one session. Locks: a session's Lock comes before the
// registry lock (a login check under it reads the storage only); the session store's, the
// failed-login list's and the whitelist's locks are leaves.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "failedlogins_u.h"
#include "global_types.h"
#include "serverprivileges_u.h"
#include "webpaths_u.h"
#include "webrequest_u.h"
#include "webserverlimits_u.h"
#include "websession_u.h"
#include "websettingsimage_u.h"
#include "webtemplate_u.h"

class TCustomStorage;
class TWebHTTPServer;

// Session values the program itself uses; the diagnostic page may not set them. "password" holds
// the stored hash of the logged-in account (the record's Password after DBVerifyLogin or a save),
// never the password itself: a command that changes the own account's password stores the new
// hash there, so the re-validation keeps passing.
inline constexpr const char* ReservedSessionValues[] = {
    "StartTime", "superadmin", "serverid",         "admin",           "LOGGEDIN",       "DATA",
    "username",  "password",   "serverport",       "CLIENT_TO_DELETE", "SERVER_TO_DELETE", "permissiongroup"};

class TWebInterface {
public:
  static constexpr int32_t SessionTimeOutSeconds = 900;
  static constexpr int32_t RevalidateSeconds = 10;
  static constexpr int32_t SettingsCacheSeconds = 20;
  inline static const std::string ServerSoftware = "Voxmantle Server";

  explicit TWebInterface(TCustomStorage& Storage);
  ~TWebInterface();
  TWebInterface(const TWebInterface&) = delete;
  TWebInterface& operator=(const TWebInterface&) = delete;

  // Listens on Port at the configured bind addresses and serves DocumentRoot. False (logged)
  // when the server could not listen; the object then serves nothing.
  bool Start(int32_t Port, const std::string& DocumentRoot, const TWebServerLimits& Limits = {});
  // Stops listening and waits for the running requests.
  void Stop();

  // The router: answers one request. Never throws.
  void HTTPServerCommandGet(TWebRequest& Request, TWebResponse& Response);
  // The session of a request: the live one of the cookie's id, else a new one.
  std::shared_ptr<TWebSession> SessionOf(const std::string& CookieId, const std::string& PeerIP);
  TWebSessionStore& Sessions() { return FSessions; }

  // Login and logout, run by the command dispatcher. Both give the session a new id.
  void CommandLogin(TWebRequest& Request, TWebResponse& Response);
  void CommandLogout(TWebRequest& Request, TWebResponse& Response);
  // Decides a login by the accounts module's verify routine. With Revalidate, Password is the
  // stored hash a login kept, compared as stored without hashing again. On success the session
  // value "password" holds the stored hash (never the password itself).
  bool CheckLogin(TWebRequest& Request, const std::string& UserName, const std::string& Password,
                  const std::string& ServerPort, bool Revalidate);
  bool HasPermission(TUserPermissions Permission, const TServerPrivileges& Groups, const TWebRequest& Request) const;

  // A copy of the session's cached image of that server, reloaded when it is another server's or
  // older than 20 seconds. Storage errors pass to the caller.
  void GetServerRecordCached(TWebSessionData& Data, int32_t ServerID, TServerSettingsImage& Image);
  // The cached image is reloaded at its next use (after a command stored new settings).
  static void MarkSettingsStale(TWebSessionData& Data);

  // The web failed-login guard. A login's guess is counted before its password is checked: not
  // admitted when the address is blocked (the guess is refused unchecked), else answered with the
  // banned page when it fails as the third failure or a later one. IsIPBanned holds from the
  // fourth, until 60 seconds after the last failure. Whitelisted addresses are never counted.
  TLoginGuess ReserveLoginGuess(const std::string& IP);
  bool IsIPBanned(const std::string& IP) const;
  void CleanUpLoginFailures();
  bool IsWhitelisted(const std::string& IP) const;

  std::string GetMIMEType(const std::string& FileName) const;
  const std::string& DocumentRoot() const { return FDocumentRoot; }
  TCustomStorage& Storage() { return FStorage; }

  // Template pages and page builders (pagebuilders_u.cpp).
  // Serves the template at FullName; Handled stays false when the file does not exist.
  void Progress_FILE(const std::string& FullName, TWebResponse& Response, bool& Handled, TWebRequest& Request);
  std::string ParseCommands(const std::string& Page);
  std::string SetVariables(const std::string& Page, TWebRequest& Request, TWebResponse& Response);
  // A file below the document root, each line ended by a line feed; empty when missing or outside.
  std::string LoadFile(const std::string& Name) const;
  bool FileCheck(const std::string& Name) const;
  // Redirects to the message pages; every value is percent-encoded into the URL.
  void DisplayError(const std::string& Title, const std::string& Text, const std::string& BackURL,
                    TWebResponse& Response);
  void DisplayOk(const std::string& Title, const std::string& Text, const std::string& BackURL, TWebResponse& Response);
  // The error page itself, not a redirect to it, with an HTTP status that tells a failure: for a
  // command that could not be carried out. Replaces whatever the command had answered before.
  void DisplayFailure(int Status, const std::string& Text, TWebRequest& Request, TWebResponse& Response);
  void DisplayChoice(const std::string& Title, const std::string& Text, const std::string& YesURL,
                     const std::string& NoURL, const std::string& YesCaption, const std::string& NoCaption,
                     TWebResponse& Response);
  void ServeVirtualFolder(TWebRequest& Request, TWebResponse& Response);

  std::string CreateCountryOptionList(TWebResponse& Response);
  std::string CreateServerList(TWebResponse& Response);
  std::string CreateDataBaseClientList(TWebRequest& Request, TWebResponse& Response);
  std::string CreateDataBaseSuperClientList(TWebResponse& Response);
  std::string CreateGroupPermissionPage(TUserGroup Group, TWebRequest& Request, TWebResponse& Response);
  std::string CreatePermissionFieldList(TUserGroup Group, const std::string& GroupName,
                                        const TServerSettingsImage& Image);

  // The web commands (webcommands_u.cpp): a document naming a command (".vxcmd"). Always answers.
  void Progress_COMMAND(TWebRequest& Request, TWebResponse& Response);

  static void AccessDenied(TWebResponse& Response);

private:
  std::string ClientListRows(int32_t ServerID, const char* Template, TWebResponse& Response);
  void RouteRequest(TWebRequest& Request, TWebResponse& Response);
  void ServeStaticFile(const std::string& Path, TWebResponse& Response);
  // Logs the session out: its login values and account are cleared and it gets a new id.
  void EndLogin(TWebSession& Session);
  static void KeepLoginAccount(TWebSession& Session, int32_t ServerID, int32_t AccountID);

  TCustomStorage& FStorage;
  std::string FDocumentRoot;
  TMimeTable FMimeTable;
  TFailedLogins FFailedLogins;
  std::set<std::string> FWhitelist;
  TWebSessionStore FSessions{SessionTimeOutSeconds};
  std::unique_ptr<TWebHTTPServer> FHTTPServer;
};

// A request field or session value that holds a whole decimal number, blanks around it allowed;
// none for any other text.
std::optional<int32_t> ParseWholeNumber(const std::string& Text);

// The permissions a group's permission page never offers.
bool IsHiddenPermission(TUserGroup Group, TUserPermissions Permission);
// The permissions a group's permission page shows: neither hidden for it nor reserved.
bool IsOfferedPermission(TUserGroup Group, TUserPermissions Permission);
