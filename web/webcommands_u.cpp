// The web commands: a document naming a command (".vxcmd"), answered by a redirect, normally to a
// message page. Every command but LOGIN and LOGOUT needs a logged-in session; a request whose
// Origin or Referer names another host is refused before any command runs.
#include <algorithm>
#include <iterator>
#include <optional>
#include <stdexcept>

#include "Language.h"
#include "accounts_u.h"
#include "clientobject_u.h"
#include "logdebug.h"
#include "mailbox_u.h"
#include "serverfunctions_u.h"
#include "serverobject_u.h"
#include "serverpaths_u.h"
#include "serversettings_u.h"
#include "storage_functions.h"
#include "webinterface_u.h"

namespace {

constexpr size_t ShortTextLength = 29;
constexpr size_t LongTextLength = 255;
// The name of a field's hidden copy in a form: this prefix and the field's name.
const std::string ShownPrefix = "SHOWN_";

// The codec parameters in codec-number order.
constexpr const char* CodecParams[CodecCount] = {
    "CODECCelp51",    "CODECCelp63",     "CODECGSM148",     "CODECGSM164",     "CODECWindowsCELP52",
    "CODECSPEEX2150", "CODECSPEEX3950",  "CODECSPEEX5950",  "CODECSPEEX8000",  "CODECSPEEX11000",
    "CODECSPEEX15000", "CODECSPEEX18200", "CODECSPEEX24600"};

// The server type words SERVERTYPE chooses: clan or public, both freeware.
constexpr uint16_t ClanServerType = stClanServer | stFreeware;
// SettingsServer tests a stored type by its clan or public bit alone but writes these whole words,
// so choosing a type replaces every other bit of the stored word.
constexpr uint16_t PublicServerType = stPublicServer | stFreeware;

// Run and its tables compare names in upper case only, so this conversion is what lets a link use
// either case. The lambda takes unsigned char because std::toupper is undefined for negative
// values.
std::string UpperCase(std::string S) {
  std::transform(S.begin(), S.end(), S.begin(), [](unsigned char C) { return static_cast<char>(std::toupper(C)); });
  return S;
}

// An Origin or Referer header that names a host other than the one the request was sent to.
bool NamesAnotherHost(const std::string& Header, const std::string& Host) {
  // A request without the header passes. A browser sends the word null as Origin when it has no
  // origin to name, which leaves no host to compare, so it is refused outright.
  return !Header.empty() && (Header == "null" || !IsSafeBackURL(Header, Host));
}

// A command whose storage call failed: the database may be held by another process for a while,
// so the status says the service is unavailable for now rather than broken.
constexpr int DatabaseFailureStatus = 503;
std::string DatabaseFailureText(const std::string& Reason) { return "database error: " + Reason; }
// The account routines log the database's reason themselves.
constexpr const char* AccountNotStored = "the account was not changed, the server log tells why";

// Owns one loaded or new account record for a scope, so that each early return of a handler frees
// it. Rec is null when there is no account, and handlers must test it before use. Copying is
// forbidden because two holders would free the same record.
struct TClientHolder {
  explicit TClientHolder(TClientRecord* Rec) : Rec(Rec) {}
  ~TClientHolder() { FreeAndClearClient(Rec); }
  TClientHolder(const TClientHolder&) = delete;
  TClientHolder& operator=(const TClientHolder&) = delete;
  TClientRecord* Rec;
};

// One command being answered.
class TCommand {
public:
  // Request.Session is dereferenced here, so the request must already have its session. Everything
  // passed in is kept by reference, so a command must not outlive the call that answers the
  // request.
  TCommand(TWebInterface& Web, TWebRequest& Request, TWebResponse& Response)
      : Web(Web), Request(Request), Response(Response), Session(*Request.Session), Storage(Web.Storage()) {}

  void Run(const std::string& Name);

private:
  std::string Param(const std::string& Name) const { return Request.Param(Name); }
  // The forms of the settings and permission pages carry a hidden copy of every field as their
  // page showed it. A field the form does not carry, or carries as its page showed it, keeps its
  // stored value: a save changes only what its user changed, never back what another session
  // changed meanwhile. Pages of older templates carry no copies.
  std::optional<std::string> Shown(const std::string& Name) const {
    const auto Copy = Request.Params.find(ShownPrefix + Name);
    if (Copy == Request.Params.end()) return std::nullopt;
    return Copy->second;
  }
  std::string Field(const std::string& Name, const std::string& Stored) const {
    if (!Request.Params.count(Name) || Shown(Name) == Param(Name)) return Stored;
    return Param(Name);
  }
  // A ticked box is sent as "1", an unticked one not at all; its copy is not empty when the page
  // showed it ticked.
  bool Box(const std::string& Name, bool Stored) const {
    const bool Ticked = Param(Name) == "1";
    const std::optional<std::string> Copy = Shown(Name);
    return (Copy && Ticked == !Copy->empty()) ? Stored : Ticked;
  }
  bool LoggedIn() const { return Session.Value("LOGGEDIN") == "1"; }
  bool Superadmin() const { return LoggedIn() && Session.Value("superadmin") == "1"; }
  std::string BackURL() const { return Request.Referer.empty() ? std::string("index.html") : Request.Referer; }

  void Error(const std::string& Text) { Web.DisplayError("error occured", Text, "index.html", Response); }
  void Ok(const std::string& Text, const std::string& Back) {
    Web.DisplayOk("operation successfully", Text, Back, Response);
  }
  void Choice(const std::string& Text, const std::string& YesURL) {
    Web.DisplayChoice("please choose", Text, YesURL, "index.html", "yes", "no", Response);
  }
  void AccountStorageFailed() {
    Web.DisplayFailure(DatabaseFailureStatus, DatabaseFailureText(AccountNotStored), Request, Response);
  }
  bool Permitted(TUserPermissions Permission) {
    if (Web.HasPermission(Permission, Image.Privileges, Request)) return true;
    Error("invalid permissions");
    return false;
  }

  bool RunSuperadminCommand(const std::string& Name);
  void RunServerCommand(const std::string& Name);
  // A save starts from the stored settings, read again by the caller under the storage lock that
  // it holds until the save is written, so that it never writes back what another session
  // changed since this one's image was cached. False (answered) when the server is gone.
  bool ReloadStoredImage();

  void SettingsBasic();
  void AskDeleteSuperClient();
  void DeleteSuperClient();
  void AddSuperClient();
  void EditSuperClient();
  void SelectServer();
  void AddServer();
  void StopServer();
  void AskDeleteServer();
  void DeleteServer();
  void StartServer();
  void PermissionsServer();
  void SettingsServer();
  void AskDeleteClient();
  void DeleteClient();
  void AddClient();
  void EditClient();

  // The account a delete question names is kept with its server, so that a yes given after
  // another server was selected, or to the other kind of account, deletes nothing and says so.
  void AskAccountDeletion(int32_t ServerID, const TClientRecord& Account, int32_t ID, const char* YesCommand);
  std::optional<int32_t> AskedAccountDeletion(int32_t ServerID);

  // The password the session keeps for its re-validation follows a change of its own account.
  void KeepOwnPassword(const TClientRecord& Account) {
    const std::lock_guard<std::recursive_mutex> Guard(Session.Lock);
    // Takes the value SetNewPassword left in the record, not the text typed into the form, so
    // callers must set the new password first.
    Session.SetValue("password", Account.Password);
  }

  TWebInterface& Web;
  TWebRequest& Request;
  TWebResponse& Response;
  TWebSession& Session;
  TCustomStorage& Storage;
  // Server commands: the selected server's settings image and, when it runs, the server.
  TServerSettingsImage Image;
  // Tests false when the selected server is not running; the settings and permission commands then
  // write to storage only.
  TServerObjectRef Running;
};

void TCommand::Run(const std::string& Name) {
  // Stands first so that it covers LOGIN and LOGOUT too, which are answered before the login
  // check.
  if (NamesAnotherHost(Request.Origin, Request.Host) || NamesAnotherHost(Request.Referer, Request.Host))
    return TWebInterface::AccessDenied(Response);
  if (Name == "LOGOUT.VXCMD") return Web.CommandLogout(Request, Response);
  if (Name == "LOGIN.VXCMD") return Web.CommandLogin(Request, Response);
  if (!LoggedIn()) return TWebInterface::AccessDenied(Response);
  // Handled before RunServerCommand, which refuses a session without a valid selected server: from
  // there, the command that selects one could not repair a bad selection.
  if (Name == "SELECT_SERVER.VXCMD") return Superadmin() ? SelectServer() : Error("invalid permissions");
  if (RunSuperadminCommand(Name)) return;
  RunServerCommand(Name);
}

// The process-wide settings, the superadmin accounts and the servers themselves.
bool TCommand::RunSuperadminCommand(const std::string& Name) {
  // Being in this table is what makes a command a superadmin command. The loop checks the right in
  // one place, so the handlers hold no check of their own and must not be called from elsewhere
  // without one.
  static const std::pair<const char*, void (TCommand::*)()> Commands[] = {
      {"SETTINGS_BASIC.VXCMD", &TCommand::SettingsBasic},     {"ASK_DELETE_SCLIENT.VXCMD", &TCommand::AskDeleteSuperClient},
      {"DELETE_SCLIENT.VXCMD", &TCommand::DeleteSuperClient}, {"ADD_SCLIENT.VXCMD", &TCommand::AddSuperClient},
      {"EDIT_SCLIENT.VXCMD", &TCommand::EditSuperClient},     {"ADD_SERVER.VXCMD", &TCommand::AddServer},
      {"STOP_SERVER.VXCMD", &TCommand::StopServer},           {"ASK_DELETE_SERVER.VXCMD", &TCommand::AskDeleteServer},
      {"DELETE_SERVER.VXCMD", &TCommand::DeleteServer},       {"START_SERVER.VXCMD", &TCommand::StartServer}};
  for (const auto& [Command, Handler] : Commands) {
    if (Name != Command) continue;
    // The right is tested only after a name has matched, so other users' server commands pass
    // through this table without an error.
    if (Superadmin()) (this->*Handler)();
    else Error("invalid permissions");
    return true;
  }
  return false;
}

void TCommand::RunServerCommand(const std::string& Name) {
  // An empty or damaged selection gives no number and ends here, before storage is asked.
  const std::optional<int32_t> ServerID = ParseWholeNumber(Session.Value("serverid"));
  if (!ServerID) return Error("your selected server is invalid");
  try {
    Web.GetServerRecordCached(Session.Data, *ServerID, Image);
  } catch (const std::exception&) {
    // A failed load could leave Image half filled. Emptying it lets the ServerID test below answer
    // the failure like an unknown server.
    Image = TServerSettingsImage{};
  }
  if (Image.ServerID == 0) return Error("your selected server is invalid");
  // The session knows only the server selected last: a form of another server's page (another
  // browser tab) is refused rather than saved to that server. Links and older templates name none.
  const std::string FormServer = Param("serverid");
  // An empty optional is unequal to every number, so a field that is not a number is refused as
  // well. With server 3 selected, a form naming 4 is refused and one naming 3 goes on.
  if (!FormServer.empty() && ParseWholeNumber(FormServer) != Image.ServerID)
    return Error("this page is of another server than the one selected, please open it again");
  // Looked up once, so the whole command works from one answer to whether the server runs.
  Running = GetVirtualServer(Image.ServerID);
  static const std::pair<const char*, void (TCommand::*)()> Commands[] = {
      {"PERMISSIONS_SERVER.VXCMD", &TCommand::PermissionsServer}, {"SETTINGS_SERVER.VXCMD", &TCommand::SettingsServer},
      {"ASK_DELETE_CLIENT.VXCMD", &TCommand::AskDeleteClient},    {"DELETE_CLIENT.VXCMD", &TCommand::DeleteClient},
      {"ADD_CLIENT.VXCMD", &TCommand::AddClient},                 {"EDIT_CLIENT.VXCMD", &TCommand::EditClient}};
  for (const auto& [Command, Handler] : Commands)
    if (Name == Command) return (this->*Handler)();
}

// Every field is read and checked before the first is applied, so a refused form changes nothing.
void TCommand::SettingsBasic() {
  const std::optional<int32_t> Country = ParseWholeNumber(Param("basic_country"));
  if (!Country) return Error("invalid country");
  // Unlike the country, these two limits may be missing or malformed: the form is still accepted
  // and the limit in question keeps its present value.
  const std::optional<int32_t> MaxCommands = ParseWholeNumber(Param("SPAM_MAXCOMMANDS"));
  const std::optional<int32_t> InSeconds = ParseWholeNumber(Param("SPAM_INSECONDS"));
  WebPostSettings.AdminEmail.Set(Param("BASIC_ADMINEMAIL").substr(0, LongTextLength));
  WebPostSettings.ISPLinkURL.Set(Param("BASIC_ISPLINKURL").substr(0, LongTextLength));
  WebPostSettings.ISPName.Set(Param("BASIC_ISPNAME").substr(0, ShortTextLength));
  WebPostSettings.ISPCountryNumber.Set(*Country);
  WebPostSettings.PostURL.Set(Param("WEBPOST_POSTURL").substr(0, LongTextLength));
  // A browser leaves an unticked box out of the form, so anything but "1" has to mean off.
  WebPostSettings.Enabled.Set(Param("WEBPOST_ENABLED") == "1");
  WebPostSettings.ListPublic.Set(Param("BASIC_LISTPUBLIC") == "1");
  if (MaxCommands) SpamSettings.max_commands.Set(*MaxCommands);
  if (InSeconds) SpamSettings.in_seconds.Set(*InSeconds);
  SaveBasicSettings(nullptr);
  Response.Redirect("index.html");
}

// The question names the account it will delete by its stored name, and the yes link carries the
// same id the session keeps, so what is asked and what is deleted cannot differ.
void TCommand::AskDeleteSuperClient() {
  const std::optional<int32_t> ID = ParseWholeNumber(Param("CLIENTID"));
  // Without a valid id nothing is loaded and Rec stays null, so a malformed id and an unknown one
  // end in the same error. Once Rec is known to be set, ID holds a value and may be dereferenced.
  TClientHolder Account(ID ? _DBLoadSuperUser(Storage, *ID) : nullptr);
  if (!Account.Rec) return Error("no such user");
  AskAccountDeletion(SuperUserServerID, *Account.Rec, *ID, "DELETE_SCLIENT.VXCMD");
}

void TCommand::DeleteSuperClient() {
  const std::optional<int32_t> ID = AskedAccountDeletion(SuperUserServerID);
  if (!ID) return Error("no such user");
  if (!_DBDeleteUser(Storage, SuperUserServerID, *ID)) return AccountStorageFailed();
  Ok("user deleted", "index.html");
}

void TCommand::AskAccountDeletion(int32_t ServerID, const TClientRecord& Account, int32_t ID, const char* YesCommand) {
  // Account 12 of server 3 is kept as "3:12". A new question overwrites the one before, so only
  // the account asked about last can be confirmed.
  Session.SetValue("CLIENT_TO_DELETE", std::to_string(ServerID) + ":" + std::to_string(ID));
  Choice(ReplacePercentArgs("you really want do delete %1", {Account.LoginName.str()}),
         std::string(YesCommand) + "?clientid=" + std::to_string(ID));
}

// The asked account's id, once, when the yes names it and the question was of ServerID.
std::optional<int32_t> TCommand::AskedAccountDeletion(int32_t ServerID) {
  const std::string Asked = Session.Value("CLIENT_TO_DELETE");
  const size_t Colon = Asked.find(':');
  // With "3:12" stored, ServerID 3 passes and ServerID 4 gets nothing. A question already answered
  // has left an empty text without a colon and ends here too.
  if (Colon == std::string::npos || Asked.substr(0, Colon) != std::to_string(ServerID)) return std::nullopt;
  const std::optional<int32_t> ID = ParseWholeNumber(Asked.substr(Colon + 1));
  // Compares texts, so the link must carry the id exactly as std::to_string writes it, which is
  // how AskAccountDeletion builds it.
  if (!ID || Param("clientid") != std::to_string(*ID)) return std::nullopt;
  // Cleared before the caller deletes, so a repeated yes finds no question. A yes that did not
  // match has returned above and leaves the question open.
  Session.SetValue("CLIENT_TO_DELETE", "");
  return ID;
}

void TCommand::AddSuperClient() {
  const std::string LoginName = Param("CLIENTLOGINNAME");
  const std::string Password = Param("CLIENTPW1");
  std::string Failure;
  if (Password != Param("CLIENTPW2")) Failure = "the passwords dont match";
  if (TrimText(Password).empty()) Failure = "empty password";
  if (!IsValidLoginName(LoginName)) Failure = "empty username";
  if (TClientHolder Existing(DBLoadUser(Storage, 0, LoginName.substr(0, ShortTextLength))); Existing.Rec)
    Failure = "a user with name already exists";
  if (!Failure.empty()) return Error(Failure);
  TClientHolder Account(NewClient());
  Account.Rec->LoginName = LoginName;
  Account.Rec->SetNewPassword(Password);
  Account.Rec->ServerFlags = sfSuperAdmin | sfServerAdmin;
  if (const int32_t Result = DBAddSuperUser(Storage, Account.Rec); Result < 0)
    return Result == ErrInternal ? AccountStorageFailed() : Error("a user with name already exists");
  LogSA("web : superserveradmin created by [LoginName: %1] for [LoginName: %2]",
        {Session.Value("username"), Account.Rec->LoginName.str()});
  Ok(ReplacePercentArgs("the user %1 was added to server", {LoginName}), "index.html");
}

void TCommand::EditSuperClient() {
  const std::optional<int32_t> ID = ParseWholeNumber(Param("CLIENTID"));
  TClientHolder Account(ID ? _DBLoadSuperUser(Storage, *ID) : nullptr);
  if (!Account.Rec) return Error("no such user");
  const std::string Password = Param("CLIENTPW1");
  if (TrimText(Password).empty()) return Error("empty password");
  if (Password != Param("CLIENTPW2")) return Error("the passwords dont match");
  Account.Rec->SetNewPassword(Password);
  Account.Rec->ServerFlags |= sfSuperAdmin;
  if (!_DBSaveSuperUser(Storage, Account.Rec)) return AccountStorageFailed();
  if (Session.Data.IsOwnAccount(SuperUserServerID, *ID)) KeepOwnPassword(*Account.Rec);
  Ok(ReplacePercentArgs("the user %1 was edited", {Param("CLIENT")}), "index.html");
}

void TCommand::SelectServer() {
  // Kept as text just as it came; RunServerCommand parses it and looks the server up on each later
  // server command.
  Session.SetValue("serverid", Param("serverid"));
  Response.Redirect("index.html");
}

void TCommand::AddServer() {
  const std::optional<int32_t> Port = ParseWholeNumber(Param("SERVERUDPPORT"));
  // Valid ports are 1 to 65535; the test comes before the number is handed to storage or put in
  // the record.
  if (!Port || *Port < 1 || *Port > 0xFFFF) return Error("invalid udpport");
  if (ServerPortInUse(Storage, *Port)) return Error("there is already an server with the same udpport");
  TServerRecord Server;
  Server.Port = *Port;
  Server.Name = Param("SERVERNAME");
  Server.WelcomeMessage = Param("SERVERWELCOMEMESSAGE");
  // A missing or malformed number counts as 0 here, while SettingsServer refuses such a form.
  Server.MaxUsers = ClampToWord(ParseWholeNumber(Param("SERVERMAXUSERS")).value_or(0));
  Server.Password = TrimText(Param("SERVERPASSWORD"));
  const std::string Type = Param("SERVERTYPE");
  // Any other value leaves the type that a new TServerRecord starts with.
  if (Type == "1") Server.ServerType = ClanServerType;
  if (Type == "2") Server.ServerType = PublicServerType;
  // CodecParams and Codecs share one index, so the order of the names decides which codec a box
  // switches.
  for (int C = 0; C < CodecCount; ++C) Server.Codecs[static_cast<size_t>(C)] = Param(CodecParams[C]) == "1";
  Server.WebLinkURL = TrimText(Param("SERVERWEBPOSTLINKURL"));
  Server.WebPostURL = TrimText(Param("SERVERWEBPOSTPOSTURL"));
  SetDefaultServerPrivileges(Server.Privileges);
  // Must come before the saves below: the id it returns is the key under which the privileges and
  // the settings are stored.
  Server.ServerID = NewServer(Storage, *Port, SQLDir);
  for (size_t G = 0; G < std::size(PrivilegeGroups); ++G)
    DBSaveServerPrivileges(&Storage, Server.ServerID, StoredGroupName(PrivilegeGroups[G]), Server.Privileges[G]);
  SaveServerToDB(&Storage, Server);
  // Commands that change a stored server call this after saving, so that GetServerRecordCached
  // does not go on serving the old settings from this session.
  TWebInterface::MarkSettingsStale(Session.Data);
  Ok("server config has been changed", BackURL());
}

void TCommand::StopServer() {
  const TServerObjectRef Server = GetVirtualServerByIDText(Param("serverid"));
  if (!Server) return Error("server has been NOT stopped");
  try {
    // Exceptions are caught here so that the user gets an error page; Progress_COMMAND would only
    // log them.
    StopVirtualServer(Server->Rec.ServerID);
  } catch (const std::exception&) {
    return Error("server has been NOT stopped");
  }
  Ok("server has been stopped", BackURL());
}

void TCommand::AskDeleteServer() {
  const std::optional<int32_t> ID = ParseWholeNumber(Param("serverid"));
  if (!ID) return Error("your selected server is invalid");
  // DeleteServer asks this again, because the server can be started between the question and the
  // yes.
  if (GetVirtualServer(*ID)) return Error("server is running, cant delete it");
  // The session value, the question and the link all use the text made from the parsed number,
  // since DeleteServer compares in that form.
  const std::string IDText = std::to_string(*ID);
  Session.SetValue("SERVER_TO_DELETE", IDText);
  Choice(ReplacePercentArgs("you really want do delete server %1", {IDText}), "DELETE_SERVER.VXCMD?serverid=" + IDText);
}

void TCommand::DeleteServer() {
  // Only the server the question named, once: a later request cannot reuse an old answer.
  const std::optional<int32_t> ID = ParseWholeNumber(Session.Value("SERVER_TO_DELETE"));
  if (!ID || Param("serverid") != std::to_string(*ID)) return Error("your selected server is invalid");
  if (GetVirtualServer(*ID)) return Error("server is running, cant delete it");
  // Cleared after the refusals and before the deletion. A yes refused because the server runs can
  // be given again once it is stopped, while a deletion that throws cannot be repeated without a
  // new question.
  Session.SetValue("SERVER_TO_DELETE", "");
  {
    // The statement text and its parameter stay in Storage between these calls, so the lock has to
    // span all three; otherwise another thread could load its own statement before this one is
    // executed.
    const TStorageLock Guard(Storage);
    Storage.LoadSQL(SQLDir + "delete_server.sql");
    Storage.SetParamInteger(":iServerID", *ID);
    Storage.ExecSQL();
  }
  TWebInterface::MarkSettingsStale(Session.Data);
  Ok("server was deleted", BackURL());
}

void TCommand::StartServer() {
  const std::optional<int32_t> ID = ParseWholeNumber(Param("serverid"));
  // An id below 1 would make Start create a new server instead of starting a stored one.
  if (!ID || *ID < 1 || GetVirtualServer(*ID)) return Error("server has been NOT started");
  auto Server = std::make_shared<TServerObject>();
  // Set before Start, which is given only the id and has to find the stored server through this
  // record.
  Server->Rec.Storage = &Storage;
  bool Started = false;
  try {
    // Started stays false when Start throws, so an exception and a plain refusal give the same
    // error page, the former with a log entry.
    Started = Server->Start(*ID, 0);
  } catch (const std::exception& E) {
    LogException("WEBINTERFACE", "START_SERVER", E);
  }
  if (!Started) return Error("server has been NOT started");
  // Selects the server just started, so the server commands that follow apply to it.
  Session.SetValue("serverid", std::to_string(*ID));
  Ok("server has been started", BackURL());
}

// Whether a field of the form is a permission checkbox of another group than Group. The boxes are
// named group, "_" and permission; only the ticked ones are sent.
bool NamesAnotherGroup(const TWebParams& Params, TUserGroup Group) {
  return std::any_of(Params.begin(), Params.end(), [Group](const auto& Field) {
    const std::string& Name = Field.first;
    // The first underscore ends the group name, so a group name must not contain one; a permission
    // name may.
    const size_t Separator = Name.find('_');
    if (Separator == std::string::npos) return false;
    const int Named = EnumIndexOfName<TUserGroup>(std::string_view(Name).substr(0, Separator));
    // Both halves must be known names. That keeps an ordinary field that happens to contain an
    // underscore from being taken for a checkbox.
    return Named >= 0 && Named != static_cast<int>(Group) &&
           EnumIndexOfName<TUserPermissions>(std::string_view(Name).substr(Separator + 1)) >= 0;
  });
}

// Only the permissions the group's page offers change, and of those only the boxes its user
// changed; the hidden and reserved ones keep their stored state whatever the request holds. The
// session knows only the page built last: a form of another group's page (another browser tab) is
// refused rather than saved over that group. The form names its group; a page made from an older
// template that does not is still told by its ticked boxes.
void TCommand::PermissionsServer() {
  if (!Permitted(upAdminSetServerPermissions)) return;
  const int Group = EnumIndexOfName<TUserGroup>(Session.Value("permissiongroup"));
  if (Group < 0) return Error("no permission page was opened");
  const auto UserGroup = static_cast<TUserGroup>(Group);
  const std::string GroupName = GetEnumNameOf(UserGroup);
  const std::string FormGroup = Param("permissiongroup");
  if ((!FormGroup.empty() && FormGroup != GroupName) || NamesAnotherGroup(Request.Params, UserGroup))
    return Error("this permission page is out of date, please open it again");
  {
    const TStorageLock Guard(Storage);
    if (!ReloadStoredImage() || !Permitted(upAdminSetServerPermissions)) return;
    TUserPermissionSet& Set = Image.Privileges[UserGroup];
    for (int P = 0; P < EnumValueCount<TUserPermissions>(); ++P) {
      const auto Permission = static_cast<TUserPermissions>(P);
      if (!IsOfferedPermission(UserGroup, Permission)) continue;
      if (Box(GroupName + "_" + GetEnumNameOf(Permission), Set.Has(Permission))) Set.Include(Permission);
      else Set.Exclude(Permission);
    }
    Session.SetValue("permissiongroup", "");
    DBSaveServerPrivileges(&Storage, Image.ServerID, StoredGroupName(UserGroup), Set);
  }
  TWebInterface::MarkSettingsStale(Session.Data);
  if (Running) {
    TMailboxRequest Notify;
    Notify.Command = 8;
    TServerRecord& Rec = Running->Rec;
    PostMailboxCommand(Rec, Notify, WebMailboxTimeoutMs,
                       [&] { UnderSettingsLock(Rec, [&] { Rec.Privileges = Image.Privileges; }); });
  }
  Ok("server config has been changed", BackURL());
}

bool TCommand::ReloadStoredImage() {
  LoadServerRecord(Storage, Image.ServerID, Image);
  if (Image.ServerID != 0) return true;
  Error("your selected server is invalid");
  return false;
}

// Only the fields its user changed on the page and may change are changed; the codecs only by a
// superadmin, as the port and the maximum users.
void TCommand::SettingsServer() {
  const bool Super = Superadmin();
  {
    const TStorageLock Guard(Storage);
    if (!ReloadStoredImage()) return;
    // Only a superadmin moves a stopped server to another port or changes the maximum users.
    if (Super) {
      const std::optional<int32_t> Port = ParseWholeNumber(Field("SERVERUDPPORT", std::to_string(Image.Port)));
      if (!Port) return Error("invalid udpport");
      if (*Port != Image.Port) {
        if (Running) return Error("if you want to edit udpport, please stop first the server");
        if (*Port < 1 || *Port > 0xFFFF) return Error("invalid udpport");
        if (ServerPortInUse(Storage, *Port)) return Error("there is already an server with the same udpport");
        Image.Port = *Port;
      }
    }
    const std::optional<int32_t> MaxUsers = Super ? ParseWholeNumber(Field("SERVERMAXUSERS", std::to_string(Image.MaxUsers)))
                                                  : std::optional<int32_t>(Image.MaxUsers);
    if (!MaxUsers) return Error("invalid maxusers");

    const TShortText Name = Field("SERVERNAME", Image.Name.str());
    const TLongText Welcome = Field("SERVERWELCOMEMESSAGE", Image.WelcomeMessage.str());
    const TShortText Password = TrimText(Field("SERVERPASSWORD", Image.Password.str()));
    // The empty text keeps the type.
    const std::string Type = Field("SERVERTYPE", "");
    const TLongText LinkURL = TrimText(Field("SERVERWEBPOSTLINKURL", Image.WebLinkURL.str()));
    const TLongText PostURL = TrimText(Field("SERVERWEBPOSTPOSTURL", Image.WebPostURL.str()));
    if (Name != Image.Name && !Permitted(upAdminEditServerName)) return;
    if (Welcome != Image.WelcomeMessage && !Permitted(upAdminEditServerWelcomeMessage)) return;
    if (Password != Image.Password && !Permitted(upAdminEditServerPassword)) return;
    if (*MaxUsers != Image.MaxUsers && !Super) return Error("invalid permissions");
    const bool ToClan = Type == "1" && (Image.ServerType & stPublicServer);
    const bool ToPublic = Type == "2" && (Image.ServerType & stClanServer);
    if ((ToClan || ToPublic) && !Permitted(upAdminEditServerType)) return;
    if ((LinkURL != Image.WebLinkURL || PostURL != Image.WebPostURL) && !Permitted(upAdminEditServerWebpostUrl))
      return;

    Image.Name = Name;
    Image.WelcomeMessage = Welcome;
    Image.MaxUsers = ClampToWord(*MaxUsers);
    Image.Password = Password;
    if (Type == "1") Image.ServerType = ClanServerType;
    if (Type == "2") Image.ServerType = PublicServerType;
    Image.TypeChanged = ToClan || ToPublic;
    if (Super)
      for (int C = 0; C < CodecCount; ++C) {
        bool& Allowed = Image.Codecs[static_cast<size_t>(C)];
        Allowed = Box(CodecParams[C], Allowed);
      }
    Image.WebLinkURL = LinkURL;
    Image.WebPostURL = PostURL;
    TServerRecord Stored;
    CopySettingsToRecord(Image, Stored);
    SaveServerToDB(&Storage, Stored);
  }
  TWebInterface::MarkSettingsStale(Session.Data);
  if (Running) {
    TMailboxRequest Notify;
    Notify.Command = 8;
    TServerRecord& Rec = Running->Rec;
    const auto Apply = [&] {
      Rec.Name = Image.Name;
      Rec.WelcomeMessage = Image.WelcomeMessage;
      Rec.MaxUsers = Image.MaxUsers;
      Rec.Password = Image.Password;
      Rec.ServerType = Image.ServerType;
      Rec.TypeChanged = Image.TypeChanged;
      Rec.Codecs = Image.Codecs;
      Rec.WebLinkURL = Image.WebLinkURL;
      Rec.WebPostURL = Image.WebPostURL;
    };
    PostMailboxCommand(Rec, Notify, WebCheckTimeoutMs, [&] { UnderSettingsLock(Rec, Apply); });
  }
  Ok("server config has been changed", BackURL());
}

void TCommand::AskDeleteClient() {
  // Checked before the lookup, so a user without the right does not learn whether an account
  // exists.
  if (!Permitted(upPrivilegePlayerDelete)) return;
  const std::optional<int32_t> ID = ParseWholeNumber(Param("CLIENTID"));
  TClientHolder Account(ID ? _DBLoadUser(Storage, Image.ServerID, *ID) : nullptr);
  if (!Account.Rec) return Error("no such user");
  AskAccountDeletion(Image.ServerID, *Account.Rec, *ID, "DELETE_CLIENT.VXCMD");
}

void TCommand::DeleteClient() {
  if (!Permitted(upPrivilegePlayerDelete)) return;
  const std::optional<int32_t> ID = AskedAccountDeletion(Image.ServerID);
  if (!ID) return Error("no such user");
  if (!_DBDeleteUser(Storage, Image.ServerID, *ID)) return AccountStorageFailed();
  Ok("user deleted", "index.html");
}

void TCommand::AddClient() {
  if (!Permitted(upAdminRegisterPlayer)) return;
  const std::string LoginName = Param("CLIENTLOGINNAME");
  const std::string Password = Param("CLIENTPW1");
  const bool ServerAdmin = Param("CLIENTSERVERADMIN") == "1";
  if (TrimText(Password).empty()) return Error("empty password");
  if (!IsValidLoginName(LoginName)) return Error("empty username");
  if (Password != Param("CLIENTPW2")) return Error("the passwords dont match");
  if (TClientHolder Existing(DBLoadUser(Storage, Image.ServerID, LoginName.substr(0, ShortTextLength)));
      Existing.Rec)
    return Error("a user with name already exists");
  if (ServerAdmin && !Permitted(upPrivilegeGrantSA)) return;
  TClientHolder Account(NewClient());
  Account.Rec->LoginName = LoginName;
  Account.Rec->SetNewPassword(Password);
  if (ServerAdmin) Account.Rec->ServerFlags = sfServerAdmin;
  if (const int32_t Result = DBAddUser(Storage, Image.ServerID, Account.Rec); Result < 0)
    return Result == ErrInternal ? AccountStorageFailed() : Error("a user with name already exists");
  if (ServerAdmin)
    LogSA("web : serveradmin created by [LoginName: %1] for [LoginName: %2]",
          {Session.Value("username"), Account.Rec->LoginName.str()});
  Ok(ReplacePercentArgs("the user %1 was added to server", {LoginName}), "index.html");
}

void TCommand::EditClient() {
  const std::string Password = Param("CLIENTPW1");
  if (TrimText(Password).empty()) return Error("empty password");
  const std::optional<int32_t> ID = ParseWholeNumber(Param("CLIENTID"));
  TClientHolder Account(ID ? _DBLoadUser(Storage, Image.ServerID, *ID) : nullptr);
  const bool Own = Account.Rec && Session.Data.IsOwnAccount(Image.ServerID, Account.Rec->DBId);
  if (!Permitted(Own ? upAdminChangeOwnPassword : upAdminChangeUserPassword)) return;
  if (!Account.Rec) return Error("no such user");
  const bool WasAdmin = (Account.Rec->ServerFlags & sfServerAdmin) != 0;
  const bool Admin = Param("CLIENTSERVERADMIN") == "1";
  if (Admin && !WasAdmin && !Permitted(upPrivilegeGrantSA)) return;
  if (!Admin && WasAdmin && !Permitted(upPrivilegeRevokeSA)) return;
  if (Password != Param("CLIENTPW2")) return Error("the passwords dont match");
  Account.Rec->SetNewPassword(Password);
  if (Admin && !WasAdmin)
    LogSA("web : serveradmin granted by [LoginName: %1] for [LoginName: %2]",
          {Session.Value("username"), Account.Rec->LoginName.str()});
  if (!Admin && WasAdmin)
    LogSA("web : serveradmin revoked by [LoginName: %1] for [LoginName: %2]",
          {Session.Value("username"), Account.Rec->LoginName.str()});
  if (Admin) Account.Rec->ServerFlags |= sfServerAdmin;
  else Account.Rec->ServerFlags &= static_cast<uint16_t>(~sfServerAdmin);
  if (!DBSaveUser(Storage, Image.ServerID, Account.Rec)) return AccountStorageFailed();
  if (Own) KeepOwnPassword(*Account.Rec);
  Ok(ReplacePercentArgs("the user %1 was edited", {Param("CLIENT")}), "index.html");
}

}  // namespace

void TWebInterface::Progress_COMMAND(TWebRequest& Request, TWebResponse& Response) {
  try {
    const std::string Name = UpperCase(Request.Document.empty() ? std::string() : Request.Document.substr(1));
    TCommand(*this, Request, Response).Run(Name);
  } catch (const std::exception& E) {
    LogException("WEBINTERFACE", "Progress_COMMAND", E);
    if (IsStorageFailure(E)) DisplayFailure(DatabaseFailureStatus, DatabaseFailureText(E.what()), Request, Response);
    else DisplayFailure(500, std::string("internal error: ") + E.what(), Request, Response);
  }
}
