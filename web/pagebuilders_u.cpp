// The template pages of the web administration: include expansion, the value, block and comment
// tokens of every page, the list builders, the permission editor and the message pages.
#include <filesystem>
#include <fstream>

#include "PacketBuffers.h"
#include "accounts_u.h"
#include "channelobject_u.h"
#include "clientobject_u.h"
#include "countries.h"
#include "logdebug.h"
#include "serverfunctions_u.h"
#include "serverobject_u.h"
#include "serverpaths_u.h"
#include "serversettings_u.h"
#include "version_u.h"
#include "webinterface_u.h"
#include "webpaths_u.h"
#include "webtemplate_u.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* MissingFileTitle = "error occured";
// ReplacePercentArgs puts the template's name in place of %1; the list builders and the permission
// page share this text.
constexpr const char* MissingFileText = "file %1 was not found";

// The 13 codec tokens of the settings page, by codec number.
constexpr const char* CodecTokens[CodecCount] = {
    "%%SERVERCFG_CODEC_Celp51_SELECTED%%",       "%%SERVERCFG_CODEC_Celp63_SELECTED%%",
    "%%SERVERCFG_CODEC_GSM148_SELECTED%%",       "%%SERVERCFG_CODEC_GSM164_SELECTED%%",
    "%%SERVERCFG_CODEC_WindowsCELP52_SELECTED%%", "%%SERVERCFG_CODEC_SPEEX2150_SELECTED%%",
    "%%SERVERCFG_CODEC_SPEEX3950_SELECTED%%",    "%%SERVERCFG_CODEC_SPEEX5950_SELECTED%%",
    "%%SERVERCFG_CODEC_SPEEX8000_SELECTED%%",    "%%SERVERCFG_CODEC_SPEEX11000_SELECTED%%",
    "%%SERVERCFG_CODEC_SPEEX15000_SELECTED%%",   "%%SERVERCFG_CODEC_SPEEX18200_SELECTED%%",
    "%%SERVERCFG_CODEC_SPEEX24600_SELECTED%%"};

// The permission blocks of the settings page, in the order they are built.
constexpr std::pair<const char*, TUserGroup> PermissionBlocks[] = {
    {"%!SERVERCFG_GROUP_PERMISSIONS_U!%", ugAnonymous}, {"%!SERVERCFG_GROUP_PERMISSIONS_R!%", ugRegisterred},
    {"%!SERVERCFG_GROUP_PERMISSIONS_OP!%", ugOP},       {"%!SERVERCFG_GROUP_PERMISSIONS_V!%", ugV},
    {"%!SERVERCFG_GROUP_PERMISSIONS_CA!%", ugCA},       {"%!SERVERCFG_GROUP_PERMISSIONS_SA!%", ugSA}};

// Equality is derived from the case-insensitive ordering: two texts are the same when neither
// sorts before the other, so "Close" equals "close".
bool SameText(const std::string& A, const std::string& B) {
  const TCaseInsensitiveLess Less;
  return !Less(A, B) && !Less(B, A);
}

std::string FormatListTime(TDateTime Value) { return FormatDateTime(MainConfigSettings.DateTimeFormat.Get(), Value); }

// Condition names the state in which a section is hidden, not the one in which it shows. With
// Hidden true the ON token opens an HTML comment and the OFF token closes it, so the template text
// between them is not rendered; with Hidden false both become empty. Both tokens have to be set
// together, or a comment would be opened without its end.
void SetCommentPair(TTokenValues& Values, const std::string& Condition, bool Hidden) {
  Values.Set("%!COMMENT_ON_" + Condition + "!%", Hidden ? "<!--" : "");
  Values.Set("%!COMMENT_OFF_" + Condition + "!%", Hidden ? "-->" : "");
}

// Rounds halves away from zero, because the cast alone cuts off the fraction: 2.4 becomes 2.9 and
// gives 2, 2.5 becomes 3.0 and gives 3, -2.5 becomes -3.0 and gives -3.
std::string Rounded(float Value) { return std::to_string(static_cast<long long>(Value < 0 ? Value - 0.5f : Value + 0.5f)); }

}  // namespace

// Says which permissions the editor leaves out for a group. Channel admins, operators and voiced
// players share one list, and registered users have nothing hidden.
bool IsHiddenPermission(TUserGroup Group, TUserPermissions P) {
  switch (Group) {
    case ugSA:
      return P == upAdminListDBServers || P == upAdminAddServer || P == upAdminDeleteServer ||
             P == upAdminEditServerIpPort || P == upAdminEditServerMaxUsers;
    case ugCA:
    case ugOP:
    case ugV:
      switch (P) {
        case upAccessWebAdminServer: case upAccessTcpServer: case upAccessVoice: case upAdminRegisterPlayer:
        case upAdminListDBUsers: case upAdminChangeOwnPassword: case upAdminChangeUserPassword:
        case upAdminSetServerPermissions: case upAdminListDBServers: case upAdminAddServer:
        case upAdminDeleteServer: case upAdminEditServerIpPort: case upAdminEditServerWebpostUrl:
        case upAdminEditServerName: case upAdminEditServerMaxUsers: case upAdminEditServerWelcomeMessage:
        case upAdminEditServerPassword: case upAdminEditServerType: case upAdminEditServerAllodCodecs:
        case upAdminBanIp: case upAdminMovePlayer: case upAdminStopServer: case upAdminStartServer:
        case upChannelJoinRegisterred: case upChannelCreateRegisterred: case upChannelCreateUnregisterred:
        case upChannelCreateDefault: case upChannelJoinChannelWithoutPassword: case upPrivilegeGrantSA:
        case upPrivilegeGrantAllowRegistration: case upPrivilegeRevokeSA: case upPrivilegeRevokeAllowRegistration:
        case upPrivilegeAdminPlayerRegister: case upPrivilegePlayerDelete: case upPrivilegeRegisterSelfByDefault:
        case upSendTextToAllChannel:
          return true;
        // A permission added to the enumeration is offered to these three groups until it is
        // listed above.
        default:
          return false;
      }
    case ugRegisterred:
      return false;
    case ugAnonymous:
      // The last part is a range over the order of TUserPermissions: a value inserted between
      // upAdminRegisterPlayer and upAdminStartServer becomes hidden for anonymous users without a
      // change here, and reordering the enumeration changes the result. upAdminMovePlayer lies
      // outside the exclusion and stays visible.
      return P == upAccessWebAdminServer || P == upAccessTcpServer || P == upAccessVoice ||
             (P >= upAdminRegisterPlayer && P <= upAdminStartServer && P != upAdminMovePlayer);
  }
  // Reached for a group value that has no case above; nothing is hidden then.
  return false;
}

// The second test works on the enumerator's name, so renaming a permission to or from a name with
// "reserved" in it changes whether the editor shows it.
bool IsOfferedPermission(TUserGroup Group, TUserPermissions P) {
  return !IsHiddenPermission(Group, P) && !ContainsToken(GetEnumNameOf(P), "reserved");
}

// Reads a file below the document root as text with uniform line ends: a CR before the LF is
// dropped and the last line gets an LF even if the file has none. A name that does not resolve, a
// file that cannot be opened and an exception all give an empty text, just as an empty file does,
// which is why the builders ask FileCheck first.
std::string TWebInterface::LoadFile(const std::string& Name) const {
  try {
    const auto Path = ResolveInRoot(FDocumentRoot, Name);
    if (!Path) return {};
    std::ifstream File(*Path);
    std::string Text, Line;
    while (std::getline(File, Line)) {
      if (!Line.empty() && Line.back() == '\r') Line.pop_back();
      Text += Line;
      Text += '\n';
    }
    return Text;
  } catch (const std::exception& E) {
    LogException("WEBINTERFACE", "LoadFile", E);
    return {};
  }
}

bool TWebInterface::FileCheck(const std::string& Name) const {
  try {
    const auto Path = ResolveInRoot(FDocumentRoot, Name);
    std::error_code Error;
    // With the error_code argument a file system error yields false instead of an exception, so it
    // counts as a missing file.
    return Path && fs::is_regular_file(*Path, Error);
  } catch (const std::exception& E) {
    LogException("WEBINTERFACE", "FileCheck", E);
    return false;
  }
}

// Included names go through LoadFile and so are resolved against the document root like the page
// itself. If the expansion throws, the page is returned with its include commands as they were.
std::string TWebInterface::ParseCommands(const std::string& Page) {
  try {
    return ExpandIncludes(Page, [this](const std::string& Name) { return LoadFile(Name); });
  } catch (const std::exception& E) {
    LogException("WEBINTERFACE", "ParseCommands", E);
    return Page;
  }
}

// Serves one template. Handled stays false when the file does not exist, so that the caller can
// answer in another way, as DisplayFailure does with its built-in page.
void TWebInterface::Progress_FILE(const std::string& FullName, TWebResponse& Response, bool& Handled,
                                  TWebRequest& Request) {
  try {
    std::error_code Error;
    if (!fs::is_regular_file(FullName, Error)) {
      if (GlobalLog) GlobalLog->LogFmt(lmtWarning, lmdInfo, "WEBINTERFACE", "File not found: %1", {FullName});
      return;
    }
    // LoadFile resolves names from the document root, so the full path is first turned back into a
    // relative one.
    const auto Relative = fs::path(FullName).lexically_relative(FDocumentRoot);
    Handled = true;
    Response.ContentType = "text/html";
    // Includes are expanded before the tokens are looked at, so tokens inside included files are
    // replaced too, and SetVariables sees them when it decides which lists to build.
    Response.Body = SetVariables(ParseCommands(LoadFile(Relative.string())), Request, Response);
  } catch (const std::exception& E) {
    LogException("WEBINTERFACE", "Progress_FILE", E);
  }
}

// Gathers the values of the tokens step by step and replaces them in one go at the end.
// Request.Session must be set, as it is dereferenced at once. Response is passed along because a
// list builder whose template is missing turns it into a redirect to the error page.
std::string TWebInterface::SetVariables(const std::string& Page, TWebRequest& Request, TWebResponse& Response) {
  TTokenValues Values;
  const TWebSession& Session = *Request.Session;
  // The lists cost database queries and file reads, so they are built just for pages that contain
  // their token.
  const auto Wanted = [&Page](const char* Token) { return ContainsToken(Page, Token); };
  try {
    // 1. Superadmin comments.
    const bool SuperAdmin = Session.Value("superadmin") == "1";
    // For a visitor who is not superadmin this comments out the NOT_SUPERADMIN sections and leaves
    // the SUPERADMIN ones visible; for a superadmin it is the other way round.
    SetCommentPair(Values, "NOT_SUPERADMIN", !SuperAdmin);
    SetCommentPair(Values, "SUPERADMIN", SuperAdmin);
    // 2. Superadmin lists.
    if (SuperAdmin) {
      // The comment pairs above merely hide text in the browser; these lists are withheld from
      // other users by not being built at all.
      if (Wanted("%!SERVER_LIST!%")) Values.Set("%!SERVER_LIST!%", CreateServerList(Response));
      if (Wanted("%!SERVERCFG_DATABASE_SCLIENT_MANAGER_CLIENTLIST!%"))
        Values.Set("%!SERVERCFG_DATABASE_SCLIENT_MANAGER_CLIENTLIST!%", CreateDataBaseSuperClientList(Response));
      if (!Request.Param("client").empty()) {
        // Name and id come straight from the request, hence the escaping. When an account can be
        // loaded, step 10 sets the same tokens from the database.
        Values.SetEscaped("%%SELECTED_CLIENT_LOGINNAME%%", Request.Param("client"));
        Values.SetEscaped("%%SELECTED_CLIENT_ID%%", Request.Param("clientid"));
      }
    }
    // 3. to 6. Version and process-wide settings.
    Values.Set("%%SERVER_VERSION%%", "v" + std::to_string(VersionMajor) + "." + std::to_string(VersionMinor) + ".r" +
                                         std::to_string(VersionRelease) + ".b" + std::to_string(VersionBuild) + " " +
                                         HTMLEscape(VersionSuffix));
    Values.SetEscaped("%%BASIC_ADMINEMAIL%%", WebPostSettings.AdminEmail.Get());
    Values.SetEscaped("%%BASIC_ISPLINKURL%%", WebPostSettings.ISPLinkURL.Get());
    Values.SetEscaped("%%BASIC_ISPNAME%%", WebPostSettings.ISPName.Get());
    Values.SetEscaped("%%WEBPOST_POSTURL%%", WebPostSettings.PostURL.Get());
    Values.SetEscaped("%%HOSTER_GFX_URL%%", ISPSettings.GFXURL.Get());
    Values.Set("%%SPAM_MAXCOMMANDS%%", std::to_string(SpamSettings.max_commands.Get()));
    Values.Set("%%SPAM_INSECONDS%%", std::to_string(SpamSettings.in_seconds.Get()));
    // The value is the bare HTML attribute of a checkbox: the word when the setting is on, nothing
    // when it is off.
    Values.Set("%%BASIC_LISTPUBLIC%%", WebPostSettings.ListPublic.Get() ? "checked" : "");
    Values.Set("%%WEBPOST_ENABLED%%", WebPostSettings.Enabled.Get() ? "checked" : "");
    if (Wanted("%!COUNTRY_OPTIONLIST!%")) Values.Set("%!COUNTRY_OPTIONLIST!%", CreateCountryOptionList(Response));
    Values.Set("%%SERVERVERSIONMAJOR%%", std::to_string(VersionMajor));
    Values.Set("%%SERVERVERSIONMINOR%%", std::to_string(VersionMinor));
    Values.Set("%%SERVERVERSIONRELEASE%%", std::to_string(VersionRelease));
    Values.Set("%%SERVERVERSIONBUILD%%", std::to_string(VersionBuild));

    // 7. The selected server's image and the account asked for.
    const std::string ServerIDText = Session.Value("serverid");
    // The text and the number are kept apart: step 8 is chosen by the text being non-empty. A
    // session value such as "abc" therefore takes the branch of a selected server, with no running
    // server and a default image.
    const std::optional<int32_t> ServerID = ParseWholeNumber(ServerIDText);
    TServerSettingsImage Image;
    TClientRecord* Account = nullptr;
    if (!ServerIDText.empty() && ServerID) {
      try {
        GetServerRecordCached(Request.Session->Data, *ServerID, Image);
      } catch (const std::exception&) {
        // A read that failed halfway may have filled part of the image; starting afresh keeps a
        // mix of stored and default settings off the page.
        Image = TServerSettingsImage{};
      }
      // The account is looked up under the selected server's id, so a client id alone finds
      // nothing. The loaded record belongs to this method, and the guard below releases it.
      if (const auto ClientID = ParseWholeNumber(Request.Param("clientid"))) Account = _DBLoadUser(FStorage, *ServerID, *ClientID);
    }
    // Holds a reference to the pointer, so it releases whatever Account points to when the block
    // is left, by an exception as well. It also runs when no account was loaded and the pointer is
    // null.
    struct TAccountGuard {
      TClientRecord*& Rec;
      ~TAccountGuard() { FreeAndClearClient(Rec); }
    } AccountGuard{Account};

    if (!ServerIDText.empty()) {
      // 8.1 Live figures of a running server.
      const TServerObjectRef Server = ServerID ? GetVirtualServer(*ServerID) : nullptr;
      // Set before the test of Server, so that the pair has a value for running and stopped
      // servers alike.
      SetCommentPair(Values, "SERVER_NOT_RUNNING", !Server);
      if (Server) {
        TBufferStatistics Statistics;
        Server->Rec.PacketBuffer->GetStatistics(Statistics);
        Values.Set("%%SERVERPACKETSSEND%%", std::to_string(Statistics.PacketsSent));
        Values.Set("%%SERVERBYTESSEND%%", std::to_string(Statistics.BytesSent));
        Values.Set("%%SERVERPACKETSRECEIVED%%", std::to_string(Statistics.PacketsReceived));
        Values.Set("%%SERVERBYTESRECEIVED%%", std::to_string(Statistics.BytesReceived));
        Values.Set("%%SERVERBWLASTSECIN%%", Rounded(Statistics.ReceivePerSecond));
        Values.Set("%%SERVERBWLASTSECOUT%%", Rounded(Statistics.SendPerSecond));
        Values.Set("%%SERVERBWLASTMININ%%", Rounded(Statistics.ReceivePerMinute));
        Values.Set("%%SERVERBWLASTMINOUT%%", Rounded(Statistics.SendPerMinute));
        // The difference is negative if the system clock was set back after the start. It is cut
        // to 0, since -1 converted to an unsigned 32-bit number would show as 4294967295 seconds.
        const int32_t Uptime = DateTimeDiffSeconds(Server->Rec.ServerStartTime, Now());
        Values.Set("%%SERVERUPTIME%%", UptimeToStr(static_cast<uint32_t>(Uptime < 0 ? 0 : Uptime)));
        int ClientCount, ChannelCount;
        // Both lists are held at once so that the two counts belong to the same moment. The
        // clients are locked before the channels; code that holds both must keep this order, or
        // two threads could wait for each other. Nothing that can throw or return belongs between
        // here and the unlocking, and the formatting is done afterwards.
        Server->Rec.Clients->Lock();
        Server->Rec.Channels->Lock();
        ClientCount = Server->Rec.Clients->Clients.Count();
        ChannelCount = Server->Rec.Channels->Channels.Count();
        Server->Rec.Channels->Unlock();
        Server->Rec.Clients->Unlock();
        for (const char* Token : {"%%CURRENTUSERS%%", "%%SERVERUSERSONLINE%%"}) Values.Set(Token, std::to_string(ClientCount));
        for (const char* Token : {"%%CURRENTCHANNELS%%", "%%SERVERCHANNELS%%"}) Values.Set(Token, std::to_string(ChannelCount));
      }
      // 8.2 to 8.6 The selected server's settings.
      SetCommentPair(Values, "SERVER_SELECTED", true);
      SetCommentPair(Values, "SERVER_NOT_SELECTED", false);
      // From here on the values come from the settings image, not from the running server, so a
      // stopped server's page is filled in the same way.
      Values.Set("%%SERVERID%%", std::to_string(Image.ServerID));
      Values.SetEscaped("%%SERVERNAME%%", Image.Name);
      Values.Set("%%SERVERPLATFORM%%", "");
      Values.SetEscaped("%%SERVERWELCOMEMESSAGE%%", Image.WelcomeMessage);
      Values.Set("%%SERVERMAXUSERS%%", std::to_string(Image.MaxUsers));
      Values.SetEscaped("%%SERVERPASSWORD%%", Image.Password);
      Values.SetEscaped("%%SERVERWEBPOSTLINKURL%%", Image.WebLinkURL);
      Values.SetEscaped("%%SERVERWEBPOSTPOSTURL%%", Image.WebPostURL);
      Values.Set("%%SERVERUDPPORT%%", std::to_string(Image.Port));
      // Token and codec flag share one index, so the order of CodecTokens must stay that of the
      // codec numbers.
      for (int C = 0; C < CodecCount; ++C) Values.Set(CodecTokens[C], Image.Codecs[static_cast<size_t>(C)] ? "checked" : "");
      // The value the type's choice sends, for the form's copy of what its page showed.
      Values.Set("%%SERVERCFG_SERVERTYPE%%", (Image.ServerType & stClanServer)     ? "1"
                                             : (Image.ServerType & stPublicServer) ? "2"
                                                                                   : "");
      // The clan bit is tested first, here and in the value above, so both agree on "Clan Server"
      // if a record has both bits set.
      if (Image.ServerType & stClanServer) {
        Values.Set("%%SERVERTYPE%%", "Clan Server");
        Values.Set("%%SERVERCFG_SERVERTYPE_CLANSERVER_SELECTED%%", "selected");
        Values.Set("%%SERVERCFG_SERVERTYPE_PUBLICSERVER_SELECTED%%", "");
      } else if (Image.ServerType & stPublicServer) {
        Values.Set("%%SERVERTYPE%%", "Public Server");
        Values.Set("%%SERVERCFG_SERVERTYPE_PUBLICSERVER_SELECTED%%", "selected");
        Values.Set("%%SERVERCFG_SERVERTYPE_CLANSERVER_SELECTED%%", "");
      } else {
        Values.Set("%%SERVERTYPE%%", "Invalid Server Type");
      }
      // Building a block stores its group in the session as "permissiongroup". On a page with
      // several blocks the last one built remains there, so the order of PermissionBlocks matters.
      for (const auto& [Token, Group] : PermissionBlocks)
        if (Wanted(Token)) Values.Set(Token, CreateGroupPermissionPage(Group, Request, Response));
      if (Wanted("%!SERVERCFG_DATABASE_CLIENT_MANAGER_CLIENTLIST!%"))
        Values.Set("%!SERVERCFG_DATABASE_CLIENT_MANAGER_CLIENTLIST!%", CreateDataBaseClientList(Request, Response));
    } else {
      // 9. No server selected.
      SetCommentPair(Values, "SERVER_SELECTED", false);
      // The reverse of the pairs set for a selected server: the SERVER_NOT_SELECTED sections are
      // commented out and the SERVER_SELECTED ones show.
      SetCommentPair(Values, "SERVER_NOT_SELECTED", true);
      Values.Set("%%SERVERNAME%%", "");
    }
    // 10. The account asked for.
    if (Account) {
      Values.SetEscaped("%%SELECTED_CLIENT_LOGINNAME%%", Account->LoginName);
      Values.Set("%%SELECTED_CLIENT_REGISTERED%%", FormatListTime(Account->Created));
      Values.Set("%%SELECTED_CLIENT_ID%%", std::to_string(Account->DBId));
      Values.Set("%%SELECTED_CLIENT_SERVERADMIN%%", (Account->ServerFlags & sfServerAdmin) ? "checked" : "");
    }
    // 11. Message pages. A back URL must stay on this site.
    for (const char* Name : {"ERROR_TITLE", "ERROR_TEXT", "OK_TITLE", "OK_TEXT", "CHOICE_TITLE", "CHOICE_TEXT",
                             "CHOICE_YES", "CHOICE_NO"})
      Values.SetEscaped(std::string("%%") + Name + "%%", Request.Param(Name));
    // These names are upper case while DisplayError, DisplayOk and DisplayChoice send them in
    // lower case, so the parameter lookup has to ignore case for the message to appear.
    for (const char* Name : {"ERROR_URL", "OK_URL", "CHOICE_URL_YES", "CHOICE_URL_NO"}) {
      const std::string URL = Request.Param(Name);
      // A refused address is replaced by the start page, so the message page's button still leads
      // somewhere.
      Values.SetEscaped(std::string("%%") + Name + "%%", IsSafeBackURL(URL, Request.Host) ? URL : "index.html");
    }
    // 12.
    Values.SetEscaped("%%LOGGEDINUSERNAME%%", Session.Value("username"));
    Values.Set("%%CURRENT_DATETIME%%", FormatListTime(Now()));
  } catch (const std::exception& E) {
    LogException("WEBINTERFACE", "SetVariables", E);
  }
  // Placed after the catch: if a step throws, the page is still expanded with the values set up to
  // then.
  return Values.Expand(Page);
}

std::string TWebInterface::CreateCountryOptionList(TWebResponse& Response) {
  constexpr const char* Template = "server_country_option.html";
  if (!FileCheck(Template)) {
    // The error page is reached by a redirect set in Response; the empty list returned here merely
    // lets the page under construction finish.
    DisplayError(MissingFileTitle, ReplacePercentArgs(MissingFileText, {Template}), "index.html", Response);
    return {};
  }
  const std::string Row = LoadFile(Template);
  std::string List;
  for (const TCountryEntry& Entry : CountryList) {
    // Headings cannot be chosen: 1100 % 100 is 0, so "Eastern Africa" is skipped, while 1116
    // leaves 16 and "Burundi" becomes an option.
    if (!IsCountryCode(Entry.Code)) continue;
    TTokenValues Values;
    Values.Set("%%COUNTRY_NUMBER%%", std::to_string(Entry.Code));
    Values.SetEscaped("%%COUNTRY_NAME%%", GetCountryName(Entry.Code));
    Values.Set("%%COUNTRY_SELECTED%%", Entry.Code == WebPostSettings.ISPCountryNumber.Get() ? "selected" : "");
    List += Values.Expand(Row);
  }
  return List;
}

std::string TWebInterface::CreateServerList(TWebResponse& Response) {
  constexpr const char* Template = "server_manager_servers_list.html";
  if (!FileCheck(Template)) {
    DisplayError(MissingFileTitle, ReplacePercentArgs(MissingFileText, {Template}), "index.html", Response);
    return {};
  }
  std::unique_ptr<TStorageContainer> Rows;
  {
    // The storage keeps the loaded statement between the calls, so loading and opening must happen
    // under one lock hold, or another thread could replace the statement in between. The rows come
    // back in a container of their own and are walked after the lock is released.
    const TStorageLock Guard(FStorage);
    FStorage.LoadSQL(SQLDir + "read_servers.sql");
    Rows = FStorage.OpenSQL();
  }
  std::string List;
  // Rows is tested on each round because OpenSQL may hand back a null pointer; the list is then
  // empty.
  for (int I = 0; Rows && I < Rows->Count(); ++I) {
    // The container is read through a cursor: First places it on the first row and Next moves it
    // on, so CurrentRow matches I.
    if (I == 0) Rows->First(); else Rows->Next();
    const TStorageRow& Row = Rows->CurrentRow();
    const int32_t ID = Row.FieldByName("i_server_id").GetAsInteger();
    const std::string Id = std::to_string(ID);
    TTokenValues Values;
    // The link offers the opposite of the present state: a running server gets the stop command, a
    // stopped one the start command.
    Values.Set("%%SERVER_RUNNING%%",
               GetVirtualServer(ID)
                   ? "<a href=\"stop_server.vxcmd?serverid=" + Id +
                         "\"><img src=\"gfx/server-run.png\" alt=\"Stop Server\" border=\"0\"></a>"
                   : "<a href=\"start_server.vxcmd?serverid=" + Id +
                         "\"><img src=\"gfx/server-stop.png\" alt=\"Start Server\" border=\"0\"></a>");
    Values.Set("%%SERVER_ID%%", Id);
    Values.SetEscaped("%%SERVER_NAME%%", Row.FieldByName("s_server_name").GetAsString());
    Values.Set("%%SERVER_UDPPORT%%", std::to_string(Row.FieldByName("i_server_udpport").GetAsInteger()));
    List += Values.Expand(LoadFile(Template));
  }
  return List;
}

// Shared by the lists of a server's clients and of the superadmins, which differ in server id and
// template. Exceptions are left to the two callers, which log them and return an empty list.
std::string TWebInterface::ClientListRows(int32_t ServerID, const char* Template, TWebResponse& Response) {
  if (!FileCheck(Template)) {
    DisplayError(MissingFileTitle, ReplacePercentArgs(MissingFileText, {Template}), "index.html", Response);
    return {};
  }
  std::unique_ptr<TStorageContainer> Rows;
  {
    // The parameter is part of the shared statement as well, so the lock spans loading, setting
    // and opening.
    const TStorageLock Guard(FStorage);
    FStorage.LoadSQL(SQLDir + "read_clients.sql");
    FStorage.SetParamInteger(":iServerID", ServerID);
    Rows = FStorage.OpenSQL();
  }
  std::string List;
  for (int I = 0; Rows && I < Rows->Count(); ++I) {
    if (I == 0) Rows->First(); else Rows->Next();
    const TStorageRow& Row = Rows->CurrentRow();
    const TDateTime LastOnline = Row.FieldByName("dt_client_lastonline").GetAsDateTime();
    TTokenValues Values;
    const std::string LoginName = Row.FieldByName("s_client_name").GetAsString();
    Values.SetEscaped("%%CLIENT_LOGINNAME%%", LoginName);
    // The name as a link's parameter: "#", "+", "%" or "&" would end or change it.
    Values.SetEscaped("%%CLIENT_LOGINNAME_URL%%", URLEncode(LoginName));
    Values.Set("%%CLIENT_ID%%", std::to_string(Row.FieldByName("i_client_id").GetAsInteger()));
    Values.Set("%%CLIENT_REGISTERED%%", FormatListTime(Row.FieldByName("dt_client_created").GetAsDateTime()));
    // A last-online time of 0 marks an account that has not been online; formatted, it would show
    // as a date.
    Values.Set("%%CLIENT_LASTONLINE%%", LastOnline == 0 ? "never" : FormatListTime(LastOnline));
    List += Values.Expand(LoadFile(Template));
  }
  return List;
}

std::string TWebInterface::CreateDataBaseClientList(TWebRequest& Request, TWebResponse& Response) {
  try {
    const std::optional<int32_t> ServerID = ParseWholeNumber(Request.Session->Value("serverid"));
    if (!ServerID) return {};
    return ClientListRows(*ServerID, "database_client_manager_clientlist.html", Response);
  } catch (const std::exception& E) {
    LogException("WEBINTERFACE", "CreateDataBaseClientList", E);
    return {};
  }
}

std::string TWebInterface::CreateDataBaseSuperClientList(TWebResponse& Response) {
  try {
    // Superadmin accounts are stored under server id 0.
    return ClientListRows(0, "database_sclient_manager_clientlist.html", Response);
  } catch (const std::exception& E) {
    LogException("WEBINTERFACE", "CreateDataBaseSuperClientList", E);
    return {};
  }
}

// Builds one group's block: the fields from one template go into the frame of the other. Both
// templates are checked beforehand, because LoadFile would give an empty text for a missing one.
// Without a usable server id the fields show a default image.
std::string TWebInterface::CreateGroupPermissionPage(TUserGroup Group, TWebRequest& Request, TWebResponse& Response) {
  try {
    TServerSettingsImage Image;
    if (const auto ServerID = ParseWholeNumber(Request.Session->Value("serverid")))
      GetServerRecordCached(Request.Session->Data, *ServerID, Image);
    for (const char* Template : {"server_manager_permissionfield.html", "server_manager_grouppermission.html"})
      if (!FileCheck(Template)) {
        DisplayError(MissingFileTitle, ReplacePercentArgs(MissingFileText, {Template}), "index.html", Response);
        return {};
      }
    const std::string GroupName = GetEnumNameOf(Group);
    // Remembers in the session which group was built last.
    Request.Session->SetValue("permissiongroup", GroupName);
    TTokenValues Values;
    // Cuts the two-letter prefix of the enumerator's name: "ugAnonymous" is shown as "Anonymous".
    Values.Set("%%DESCRIPTION%%", GroupName.substr(2));
    Values.Set("%%GROUP%%", GroupName);
    Values.Set("%%SERVERID%%", std::to_string(Image.ServerID));
    Values.Set("%%PERMISSIONS%%", CreatePermissionFieldList(Group, GroupName, Image));
    return Values.Expand(LoadFile("server_manager_grouppermission.html"));
  } catch (const std::exception&) {
    return {};
  }
}

std::string TWebInterface::CreatePermissionFieldList(TUserGroup Group, const std::string& GroupName,
                                                     const TServerSettingsImage& Image) {
  const std::string Row = LoadFile("server_manager_permissionfield.html");
  std::string List;
  for (int P = 0; P < EnumValueCount<TUserPermissions>(); ++P) {
    const auto Permission = static_cast<TUserPermissions>(P);
    const std::string Name = GetEnumNameOf(Permission);
    if (!IsOfferedPermission(Group, Permission)) continue;
    TTokenValues Values;
    Values.Set("%%DESCRIPTION%%", Name.substr(2));
    // Group and permission together make the field name unique on a page with several blocks, for
    // example "ugRegisterred_upAdminBanIp".
    Values.Set("%%NAME%%", GroupName + "_" + Name);
    // A browser sends a ticked checkbox with this value and leaves an unticked one out of the form
    // data altogether.
    Values.Set("%%VALUE%%", "1");
    Values.Set("%%SELECTED%%", Image.Privileges[Group].Has(Permission) ? "checked" : "");
    List += Values.Expand(Row);
  }
  return List;
}

// The message travels through the browser as query parameters, and SetVariables puts them into the
// tokens of error_box.html. Encoding keeps an "&" or "#" in a text from ending its parameter.
void TWebInterface::DisplayError(const std::string& Title, const std::string& Text, const std::string& BackURL,
                                 TWebResponse& Response) {
  try {
    Response.Redirect("error_box.html?error_title=" + URLEncode(Title) + "&error_text=" + URLEncode(Text) +
                      "&error_url=" + URLEncode(BackURL));
  } catch (const std::exception& E) {
    LogException("WEBINTERFACE", "DisplayError", E);
  }
}

// Answers in place instead of redirecting, so that the failure's status code reaches the client.
// The response is reset first to drop whatever an interrupted handler had put in it.
void TWebInterface::DisplayFailure(int Status, const std::string& Text, TWebRequest& Request,
                                   TWebResponse& Response) {
  Response = TWebResponse{};
  // Works on a copy, so the caller's request keeps its own parameters while the error page sees
  // the message as if it had been sent to it.
  TWebRequest Page = Request;
  Page.Params = {{"error_title", "error occured"}, {"error_text", Text}, {"error_url", "index.html"}};
  bool Handled = false;
  if (const auto Path = ResolveInRoot(FDocumentRoot, "/error_box.html")) Progress_FILE(*Path, Response, Handled, Page);
  // Without a usable error_box.html a minimal built-in page carries the text, escaped here because
  // no token expansion does it.
  if (!Handled) {
    Response.ContentType = "text/html";
    Response.Body = "<html><head><title>Error</title></head><body><h1>error occured</h1><p>" + HTMLEscape(Text) +
                    "</p></body></html>";
  }
  // Set last, because building the page writes to the same response.
  Response.Status = Status;
  Response.CloseConnection = true;
}

// Exceptions pass to the caller here, unlike in DisplayError and DisplayChoice.
void TWebInterface::DisplayOk(const std::string& Title, const std::string& Text, const std::string& BackURL,
                              TWebResponse& Response) {
  Response.Redirect("ok_box.html?ok_title=" + URLEncode(Title) + "&ok_text=" + URLEncode(Text) +
                    "&ok_url=" + URLEncode(BackURL));
}

// Both addresses go through the back-URL check when choice_box.html is built, so one that
// IsSafeBackURL refuses ends up as "index.html".
void TWebInterface::DisplayChoice(const std::string& Title, const std::string& Text, const std::string& YesURL,
                                  const std::string& NoURL, const std::string& YesCaption,
                                  const std::string& NoCaption, TWebResponse& Response) {
  try {
    Response.Redirect("choice_box.html?choice_title=" + URLEncode(Title) + "&choice_text=" + URLEncode(Text) +
                      "&choice_url_yes=" + URLEncode(YesURL) + "&choice_url_no=" + URLEncode(NoURL) +
                      "&choice_yes=" + URLEncode(YesCaption) + "&choice_no=" + URLEncode(NoCaption));
  } catch (const std::exception& E) {
    LogException("WEBINTERFACE", "DisplayChoice", E);
  }
}

void TWebInterface::ServeVirtualFolder(TWebRequest& Request, TWebResponse& Response) {
  Response.ContentType = "text/html";
  std::string Page = "<html><head><title>Virtual folder</title></head><body>";
  try {
    TWebSession& Session = *Request.Session;
    if (SameText(Request.Param("action"), "close")) {
      // The session is not touched again in this branch once it has been ended.
      FSessions.End(Session);
      Page += "<h1>Session cleared</h1><p><a href=\"/sessions\">Back</a></p>";
    } else {
      const std::string Name = Request.Param("ParamName");
      // Names the server itself relies on cannot be set through this form, in whatever case they
      // are written.
      bool Reserved = false;
      for (const char* Own : ReservedSessionValues) Reserved = Reserved || SameText(Name, Own);
      // Stored before the values are listed, so the new one already appears in this answer.
      if (!Name.empty() && !Reserved) Session.SetValue(Name, Request.Param("Param"));
      // Keeps other requests of the same session from changing the values while they are walked.
      // The mutex is recursive, so methods of the session that take it themselves can be called
      // while it is held.
      const std::lock_guard<std::recursive_mutex> Guard(Session.Lock);
      std::string Raw;
      for (const auto& [Key, Value] : Session.Values())
        if (!SameText(Key, "password")) Raw += HTMLEscape(Key + "=" + Value) + "\n";
      // Only the start of the id: the whole id is the key to the session, which the cookie keeps
      // away from scripts.
      Page += "<h1>Session informations</h1><table border=1><tr><td>SessionID</td><td>" +
              Session.Id().substr(0, 8) + "..." +
              "</td></tr><tr><td>Number of page requested during this session</td><td>" +
              HTMLEscape(Session.Value("NumViews")) + "</td></tr><tr><td>Session data (raw)</td><td><pre>" + Raw +
              "</pre></td></tr></table><h1>Tools:</h1><h2>Add new parameter</h2><form method=\"POST\">"
              "<p>Name: <input type=\"text\" Name=\"ParamName\"></p><p>value: <input type=\"text\" Name=\"Param\"></p>"
              "<p><input type=\"Submit\"><input type=\"reset\"></p></form><h2>Other:</h2><p><a href=\"" +
              HTMLEscape(Request.Document) + "?action=close\">Close current session</a></p>";
    }
  } catch (const std::exception& E) {
    LogException("WEBINTERFACE", "ServeVirtualFolder", E);
  }
  // After an exception the page still gets its closing tags and is sent with what had been added
  // by then.
  Response.Body = Page + "</body></html>";
}
