/*
 * Exercises the web administration at three depths: direct calls on the TWebInterface object,
 * whole commands through its request entry points, and raw TCP connections to the HTTP server in
 * front of it. The base fixture stores one server, its group privileges and three accounts before
 * each test; two fixtures extend it, one with prepared sessions and a movable verification time,
 * the other with a listening server and its sockets. State passes from request to request in the
 * session, a shared pointer that tests hand on, and in the login guard's count per address.
 * Sessions cache settings and re-check passwords after a delay, so many tests depend on the order
 * of load, change and check.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <latch>
#include <thread>
#include <vector>

#include "accounts_u.h"
#include "clientobject_u.h"
#include "server_core_fixture.h"
#include "serverobject_u.h"
#include "loopback_socket.h"
#include "storage_functions.h"
#include "webhttpserver_u.h"
#include "webinterface_u.h"

namespace {

// Gives each test a stored server "alpha" on port 9000 with a superadmin "root", a server admin
// "boss" and a plain user "user". The server exists as database rows and is not started here,
// which the template tests rely on.
class WebInterfaceTest : public ServerCoreStorageTest {
protected:
  // The order matters: the base SetUp comes first because Storage is used right after it, the
  // accounts need the ServerID that NewServer returns, and Privileges must hold the defaults
  // before SavePrivileges writes them.
  void SetUp() override {
    ServerCoreStorageTest::SetUp();
    Web = std::make_unique<TWebInterface>(*Storage);
    ServerID = NewServer(*Storage, 9000, SQLDir);
    TServerRecord Rec;
    Rec.ServerID = ServerID;
    Rec.Port = 9000;
    Rec.Name = "alpha";
    Rec.ServerType = stClanServer;
    SaveServerToDB(Storage.get(), Rec);
    SetDefaultServerPrivileges(Privileges);
    SavePrivileges();
    AddAccount(0, "root", "rootpw", false);
    AddAccount(ServerID, "boss", "bosspw", true);
    AddAccount(ServerID, "user", "userpw", false);
  }

  // Writes one row set per group; the same index picks the group's stored name and its entry in
  // Privileges, so the two arrays must stay in step.
  void SavePrivileges() {
    for (size_t G = 0; G < std::size(PrivilegeGroups); ++G)
      DBSaveServerPrivileges(Storage.get(), ServerID, StoredGroupName(PrivilegeGroups[G]), Privileges[G]);
  }

  // Server 0 stands for the superadmins, which have an insert function of their own. The function
  // returns void because ASSERT_EQ needs that; a failed insert leaves this helper but does not
  // stop the SetUp or test that called it.
  void AddAccount(int32_t Server, const std::string& Name, const std::string& Password, bool Admin) {
    TClientRecord* Account = NewClient();
    Account->LoginName = Name;
    Account->ServerFlags = Admin ? sfServerAdmin : 0;
    Account->SetNewPassword(Password);
    ASSERT_EQ(Server == 0 ? DBAddSuperUser(*Storage, Account) : DBAddUser(*Storage, Server, Account), 0);
    FreeAndClearClient(Account);
  }

  // Builds a loopback request with a session attached. A test that continues an earlier login
  // overwrites R.Session with the session it kept.
  TWebRequest Request(const TWebParams& Params = {}) {
    TWebRequest R;
    R.PeerIP = "127.0.0.1";
    R.Params = Params;
    R.Session = Web->SessionOf("", R.PeerIP);
    return R;
  }

  std::unique_ptr<TWebInterface> Web;
  int32_t ServerID = 0;
  // The privileges as saved, indexed by TUserGroup; tests compare loaded settings with this copy.
  TServerPrivileges Privileges{};
};

// A login hashes the typed password once and the session keeps the stored hash. Later checks
// compare that text with the database, so the hash passes and the plain password fails on a
// session that is already logged in.
TEST_F(WebInterfaceTest, ALoginKeepsTheStoredHashAndTheRevalidationComparesIt) {
  TWebRequest R = Request({{"username", "root"}, {"password", "rootpw"}, {"superadmin", "1"}, {"serverport", "0"}});
  TWebResponse Answer;
  Web->CommandLogin(R, Answer);
  ASSERT_EQ(Answer.Location, "index.html");
  const std::string Kept = R.Session->Value("password");
  EXPECT_EQ(Kept.rfind("$argon2id$", 0), 0u) << "the session keeps the hash, never the password";
  EXPECT_EQ(R.Session->Value("loggedin"), "1");

  // A new request on the same session, as a browser's next page would be.
  TWebRequest Later = Request();
  Later.Session = R.Session;
  EXPECT_TRUE(Web->CheckLogin(Later, "root", Kept, "0", true));
  EXPECT_FALSE(Web->CheckLogin(Later, "root", "rootpw", "0", true)) << "a re-validation does not hash";

  // A new password replaces the stored hash, so the kept one no longer matches. The failed check
  // must also take the superadmin mark from the session, not just return false.
  TClientRecord* Account = DBLoadUser(*Storage, 0, "root");
  ASSERT_NE(Account, nullptr);
  Account->SetNewPassword("changed");
  _DBSaveSuperUser(*Storage, Account);
  FreeAndClearClient(Account);
  EXPECT_FALSE(Web->CheckLogin(Later, "root", Kept, "0", true));
  EXPECT_NE(R.Session->Value("superadmin"), "1");
}

// The port typed at login picks the server, and the session then holds that server's id. The same
// name and password fail on 9001, where no server is stored.
TEST_F(WebInterfaceTest, AServerAdminLoginSelectsItsServer) {
  TWebRequest R = Request();
  EXPECT_TRUE(Web->CheckLogin(R, "boss", "bosspw", "9000", false));
  EXPECT_EQ(R.Session->Value("serverid"), std::to_string(ServerID));
  EXPECT_EQ(R.Session->Value("admin"), "1");
  EXPECT_EQ(R.Session->Value("superadmin"), "");
  EXPECT_FALSE(Web->CheckLogin(R, "boss", "bosspw", "9001", false));
  EXPECT_FALSE(Web->CheckLogin(R, "boss", "wrong", "9000", false));
  // A port that is no whole number names no server: the login fails like any other.
  for (const char* Port : {"port", "9000x", "", "99999999999"})
    EXPECT_FALSE(Web->CheckLogin(R, "boss", "bosspw", Port, false)) << Port;
  // Blanks around the number are accepted, unlike the trailing letter in "9000x".
  EXPECT_TRUE(Web->CheckLogin(R, "boss", "bosspw", " 9000 ", false));

  // The same bad port through the whole command: it must end on the ordinary login error page and
  // leave the session logged out.
  TWebRequest Login = Request({{"username", "boss"}, {"password", "bosspw"}, {"serverport", "port"}});
  TWebResponse Answer;
  Web->CommandLogin(Login, Answer);
  EXPECT_EQ(Answer.Location, "login_error.html");
  EXPECT_NE(Login.Session->Value("loggedin"), "1");
}

// Checks which group decides for a session: "1" in superadmin allows adding a server, "1" in admin
// brings the ugSA rights, and with neither the ugRegisterred rights remain. An admin value of "0"
// counts as no admin, and an admin without upAdminAddServer in ugSA is refused it.
TEST_F(WebInterfaceTest, HasPermissionFollowsTheSessionsGroups) {
  TServerPrivileges Groups{};
  Groups[ugSA].Include(upAdminBanIp);
  Groups[ugRegisterred].Include(upAccessVoice);
  const struct {
    const char* SuperAdmin;
    const char* Admin;
    TUserPermissions Permission;
    bool Allowed;
  } Cases[] = {
      {"1", "", upAdminAddServer, true}, {"", "1", upAdminBanIp, true},   {"", "0", upAdminBanIp, false},
      {"", "", upAdminBanIp, false},     {"", "", upAccessVoice, true},   {"", "1", upAdminAddServer, false},
  };
  for (const auto& Case : Cases) {
    TWebRequest R = Request({{"admin", "1"}, {"superadmin", "1"}});  // request values take no part
    // Set for every case, empty values included, so the outcome rests on the session alone while
    // the request claims both roles.
    R.Session->SetValue("superadmin", Case.SuperAdmin);
    R.Session->SetValue("admin", Case.Admin);
    EXPECT_EQ(Web->HasPermission(Case.Permission, Groups, R), Case.Allowed)
        << Case.SuperAdmin << "/" << Case.Admin << "/" << GetEnumNameOf(Case.Permission);
  }
}

// The session's copy answers until it is marked stale: after "beta" is saved directly to the
// database the image still says "alpha", and the first read after MarkSettingsStale says "beta".
TEST_F(WebInterfaceTest, TheSettingsImageIsCachedUntilMarkedStale) {
  TWebRequest R = Request();
  TServerSettingsImage Image;
  Web->GetServerRecordCached(R.Session->Data, ServerID, Image);
  EXPECT_EQ(Image.Name, "alpha");
  EXPECT_EQ(Image.Port, 9000);
  EXPECT_EQ(Image.ServerType, stClanServer);
  EXPECT_EQ(Image.Privileges, Privileges);
  // Starting from the loaded image keeps the id and the other settings, so the save changes
  // nothing but the name.
  TServerRecord Rec;
  CopySettingsToRecord(Image, Rec);
  Rec.Name = "beta";
  SaveServerToDB(Storage.get(), Rec);
  Web->GetServerRecordCached(R.Session->Data, ServerID, Image);
  EXPECT_EQ(Image.Name, "alpha");
  TWebInterface::MarkSettingsStale(R.Session->Data);
  Web->GetServerRecordCached(R.Session->Data, ServerID, Image);
  EXPECT_EQ(Image.Name, "beta");
  // Asks for another id while a copy of the first server is cached; the cached copy must not be
  // returned for it.
  Web->GetServerRecordCached(R.Session->Data, ServerID + 7, Image);
  EXPECT_EQ(Image.ServerID, 0) << "a server without a row leaves the image zero";
}

TEST_F(WebInterfaceTest, TheGuardRefusesFromTheThirdFailureAndBlocksFromTheFourth) {
  // Four guesses are let through to their check, each counted before it; the banned page answers
  // a failed one whose count is 3 or more.
  for (uint8_t Count = 1; Count <= 4; ++Count) {
    EXPECT_FALSE(Web->IsIPBanned("10.0.0.1")) << int(Count);
    // The guess is never marked as succeeded, so it stays counted when it goes out of scope. The
    // counts run 1, 2, 3, 4, and the address is still not banned just before the fourth.
    const TLoginGuess Guess = Web->ReserveLoginGuess("10.0.0.1");
    ASSERT_TRUE(Guess.Admitted());
    EXPECT_EQ(Guess.Failures(), Count);
  }
  EXPECT_TRUE(Web->IsIPBanned("10.0.0.1"));
  EXPECT_FALSE(Web->ReserveLoginGuess("10.0.0.1").Admitted()) << "the fifth is refused unchecked";
  EXPECT_FALSE(Web->IsIPBanned("10.0.0.2"));
  // A right password clears its address's count.
  for (int I = 0; I < 3; ++I) Web->ReserveLoginGuess("10.0.0.2");
  // Three guesses are counted, the fourth succeeds and clears them, so the next one counts as 1.
  // Without the clearing it would be the fifth and be refused.
  Web->ReserveLoginGuess("10.0.0.2").Succeeded();
  EXPECT_EQ(Web->ReserveLoginGuess("10.0.0.2").Failures(), 1);
}

// Wrong passwords of both logins sent at once from one address, each in a request of its own:
// as many are checked as one after another would be, and the rest are refused unchecked.
TEST_F(WebInterfaceTest, GuessesSentAtOnceGetNoMoreChecksThanOneAfterAnother) {
  struct TCase {
    const char* Name;
    const char* From;  // an address of its own per case: the guard counts per address
    TWebParams Params;
  };
  // Both kinds of login are covered because each must reserve its guess before checking the
  // password.
  const TCase Cases[] = {
      {"superadmin", "127.0.0.2", {{"username", "root"}, {"password", "wrong"}, {"superadmin", "1"}, {"serverport", "0"}}},
      {"server admin", "127.0.0.3", {{"username", "boss"}, {"password", "wrong"}, {"serverport", "9000"}}}};
  constexpr int Guesses = 12;
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    std::vector<TWebRequest> Requests;
    for (int I = 0; I < Guesses; ++I) {
      Requests.push_back(Request(Case.Params));
      // Replaces the loopback address set by Request, so the second case does not start with the
      // first one's failures.
      Requests.back().PeerIP = Case.From;
    }
    // Sized before the threads start: each thread writes its own element and the vector never
    // reallocates under them.
    std::vector<TWebResponse> Answers(Guesses);
    // Holds the threads back until the twelfth has arrived, then releases them together so that
    // their logins overlap. Started one by one, early threads could finish before the later ones
    // begin and the test would show little.
    std::latch Start(Guesses);
    std::vector<std::thread> Threads;
    for (int I = 0; I < Guesses; ++I)
      Threads.emplace_back([&, I] {
        Start.arrive_and_wait();
        Web->CommandLogin(Requests[I], Answers[I]);
      });
    // The answers may be read only after the joins, which order the threads' writes before the
    // counting below.
    for (std::thread& T : Threads) T.join();
    // The banned page and the refusal both carry status 403, so their text tells them apart.
    int ErrorPage = 0, BannedPage = 0, Refused = 0;
    for (const TWebResponse& A : Answers) {
      ErrorPage += A.Location == "login_error.html";
      BannedPage += A.Status == 403 && A.Body.find("Your IP is currently banned.") != std::string::npos;
      Refused += A.Status == 403 && A.Body.find("sufficient priviligies") != std::string::npos;
    }
    // Of 12 guesses, those counted 1 and 2 get the login error page, 3 and 4 are checked but get
    // the banned page, and 5 to 12 are refused: 2 + 2 + 8. Which thread gets which count varies,
    // the totals do not.
    EXPECT_EQ(ErrorPage, 2);
    EXPECT_EQ(BannedPage, 2);
    EXPECT_EQ(Refused, Guesses - 4);
  }
}

}  // namespace

namespace {

// With a server selected but not running, stored values such as name, type and port are filled in,
// while the uptime token stays in the text. A COMMENT_ON/COMMENT_OFF pair turns into an HTML
// comment when its condition holds, which hides the x and the s. The clientid 2 is boss, the
// second account SetUp adds, hence "checked" for server admin.
TEST_F(WebInterfaceTest, AStoppedSelectedServerHidesItsLiveFiguresAndLeavesTheirTokens) {
  TWebRequest R = Request({{"clientid", "2"}});
  R.Session->SetValue("serverid", std::to_string(ServerID));
  TWebResponse Answer;
  EXPECT_EQ(Web->SetVariables("%!COMMENT_ON_SERVER_NOT_RUNNING!%x%!COMMENT_OFF_SERVER_NOT_RUNNING!%"
                              "%%SERVERUPTIME%%|%%SERVERNAME%%|%%SERVERTYPE%%|%%SERVERUDPPORT%%|"
                              "%!COMMENT_ON_SERVER_SELECTED!%s%!COMMENT_OFF_SERVER_SELECTED!%|"
                              "%%SELECTED_CLIENT_LOGINNAME%%|%%SELECTED_CLIENT_SERVERADMIN%%",
                              R, Answer),
            "<!--x-->%%SERVERUPTIME%%|alpha|Clan Server|9000|<!--s-->|boss|checked");
}

// Tokens differ without a selection: the server's name becomes empty, its id token stays as
// written, and the version release is filled in because it needs no selected server.
TEST_F(WebInterfaceTest, WithoutASelectedServerItsTokensStayEmptyOrUnfilled) {
  TWebRequest R = Request();
  TWebResponse Answer;
  EXPECT_EQ(Web->SetVariables("[%%SERVERNAME%%][%%SERVERID%%][%!COMMENT_ON_SERVER_NOT_SELECTED!%n"
                              "%!COMMENT_OFF_SERVER_NOT_SELECTED!%][%%SERVERVERSIONRELEASE%%]",
                              R, Answer),
            "[][%%SERVERID%%][<!--n-->][24]");
}

// The list token becomes empty and replacement goes on to the end, so the later token still yields
// 2. The failure shows in the answer instead, as a redirect to the error box.
TEST_F(WebInterfaceTest, AMissingRowTemplateAnswersWithTheErrorPage) {
  TWebRequest R = Request();
  R.Session->SetValue("superadmin", "1");
  TWebResponse Answer;
  EXPECT_EQ(Web->SetVariables("list:%!SERVER_LIST!%:%%SPAM_INSECONDS%%", R, Answer), "list::2");
  EXPECT_EQ(Answer.Status, 302);
  EXPECT_EQ(Answer.Location,
            "error_box.html?error_title=error%20occured&error_text=file%20server_manager_servers_list.html%20was%20"
            "not%20found&error_url=index.html");
}

// The client name is encoded twice on purpose: URLEncode turns a&b into a%26b, and carrying that
// URL as a parameter turns it into a%2526b. The box page decodes once and gets a link in which the
// & is still part of the name, not a separator.
TEST_F(WebInterfaceTest, MessagePagesCarryEveryValuePercentEncoded) {
  TWebResponse Answer;
  Web->DisplayChoice("please choose", "delete a&b?", "DELETE_CLIENT.VXCMD?client=" + URLEncode("a&b"), "index.html",
                     "yes", "no", Answer);
  EXPECT_EQ(Answer.Location,
            "choice_box.html?choice_title=please%20choose&choice_text=delete%20a%26b%3F&choice_url_yes=DELETE_CLIENT."
            "VXCMD%3Fclient%3Da%2526b&choice_url_no=index.html&choice_yes=yes&choice_no=no");
  EXPECT_TRUE(Answer.CloseConnection);
}

}  // namespace

namespace {

// Sends commands to the interface's request entry points directly, without sockets, and lets a
// test age a session's last password check.
class WebRouterTest : public WebInterfaceTest {
protected:
  // A superadmin session logged in through LOGIN, whose password is then changed in the database.
  std::shared_ptr<TWebSession> LoggedInWithChangedPassword() {
    TWebRequest R = Request({{"username", "root"}, {"password", "rootpw"}, {"superadmin", "1"}, {"serverport", "0"}});
    TWebResponse Answer;
    Web->CommandLogin(R, Answer);
    EXPECT_EQ(Answer.Location, "index.html");
    // Changed behind the session's back: it still holds the old hash, so the next verification
    // fails. A request that succeeds therefore proves that no verification took place.
    TClientRecord* Account = DBLoadUser(*Storage, 0, "root");
    Account->SetNewPassword("changed");
    _DBSaveSuperUser(*Storage, Account);
    FreeAndClearClient(Account);
    return R.Session;
  }

  // Sends a document request on the given session, which replaces the one Request attached, and
  // returns the filled answer.
  TWebResponse Get(const std::shared_ptr<TWebSession>& Session, const std::string& Document,
                   const TWebParams& Params = {}) {
    TWebRequest R = Request(Params);
    R.Method = "GET";
    R.Document = Document;
    R.Session = Session;
    TWebResponse Answer;
    Web->HTTPServerCommandGet(R, Answer);
    return Answer;
  }

  // Now() counts in days, so the seconds are divided by 86400; 11 seconds are about 0.000127 days.
  // The session's data lock is held for the write, as the field belongs to shared session state.
  static void SetLastVerification(TWebSession& Session, double SecondsAgo) {
    const std::lock_guard<std::mutex> Guard(Session.Data.Lock);
    Session.Data.LastVerification = Now() - SecondsAgo / 86400;
  }
};

// At 10.2 seconds the page still answers 200 although the password has changed, so nothing was
// checked; at 11 seconds the check runs, fails and gives 403. The fraction above ten is not enough
// to trigger it.
TEST_F(WebRouterTest, ALoginIsVerifiedAgainOnlyAfterMoreThanTenSeconds) {
  const auto Session = LoggedInWithChangedPassword();
  SetLastVerification(*Session, 10.2);
  EXPECT_EQ(Get(Session, "/session").Status, 200);
  SetLastVerification(*Session, 11);
  EXPECT_EQ(Get(Session, "/session").Status, 403);
  // The failed check logged the session out: the login page and LOGOUT answer again.
  EXPECT_NE(Session->Value("LOGGEDIN"), "1");
  EXPECT_EQ(Session->Value("username"), "");
  EXPECT_EQ(Get(Session, "/logout.vxcmd").Location, "login.html");
}

// Two sessions of one server: the second one's cached copy was loaded before the first one's
// save, and its own save must not write that copy back.
TEST_F(WebRouterTest, ASaveStartsFromTheStoredSettingsNotTheSessionsCopy) {
  // Builds a logged-in session by hand, without a password check, with the server selected and one
  // of the two admin roles.
  const auto Open = [&](bool Super) {
    TWebRequest R = Request();
    R.Session->SetValue("LOGGEDIN", "1");
    R.Session->SetValue(Super ? "superadmin" : "admin", "1");
    R.Session->SetValue("serverid", std::to_string(ServerID));
    TServerSettingsImage Cached;
    // Called for its side effect: it fills the session's cached copy with the settings as they are
    // now. The local image is dropped.
    Web->GetServerRecordCached(R.Session->Data, ServerID, Cached);
    return R.Session;
  };
  // Runs one command on the session and expects the redirect to the success box; the document and
  // the actual location are printed when it differs.
  const auto Run = [&](const std::shared_ptr<TWebSession>& Session, const std::string& Document, TWebParams Params) {
    TWebRequest R = Request(std::move(Params));
    R.Document = Document;
    R.Session = Session;
    TWebResponse Answer;
    Web->Progress_COMMAND(R, Answer);
    EXPECT_EQ(Answer.Location.rfind("ok_box.html", 0), 0u) << Document << ": " << Answer.Location;
  };
  // The boxes of a group's page as stored, as an unchanged page sends them.
  const auto PageOf = [&](TUserGroup Group, const TServerSettingsImage& Stored) {
    // A browser sends ticked boxes and leaves out the others, so a permission is added only when
    // the page offers it for the group and it is stored. A missing name thus means off.
    TWebParams Boxes{{"permissiongroup", GetEnumNameOf(Group)}};
    for (int P = 0; P < EnumValueCount<TUserPermissions>(); ++P) {
      const auto Permission = static_cast<TUserPermissions>(P);
      if (IsOfferedPermission(Group, Permission) && Stored.Privileges[Group].Has(Permission))
        Boxes.emplace(GetEnumNameOf(Group) + "_" + GetEnumNameOf(Permission), "1");
    }
    return Boxes;
  };
  // Reads the database directly, past the sessions' cached copies.
  const auto Stored = [&] {
    TServerSettingsImage Image;
    LoadServerRecord(*Storage, ServerID, Image);
    return Image;
  };
  {
    // Turns all codecs on before any session is opened, so that every cached copy holds codec 3 as
    // on and switching it off later is visible.
    TServerRecord AllCodecs;
    CopySettingsToRecord(Stored(), AllCodecs);
    AllCodecs.Codecs.fill(true);
    SaveServerToDB(Storage.get(), AllCodecs);
  }
  // Preconditions: the permission and the codec must be on to be seen going off, and the server
  // admin needs the right to edit the welcome message for his save to count.
  ASSERT_TRUE(Stored().Privileges[ugCA].Has(upChannelEditTopic));
  ASSERT_TRUE(Stored().Codecs[3]);
  ASSERT_TRUE(Privileges[ugSA].Has(upAdminEditServerWelcomeMessage));

  // All three sessions must load their copies before the first save below. Opened later, they
  // would already hold the new settings and could not write old ones back.
  const auto Late = Open(true);
  const auto Admin = Open(false);
  const auto First = Open(true);
  // The first session unticks a channel admins' permission and turns a codec off.
  First->SetValue("permissiongroup", "ugCA");
  TWebParams CA = PageOf(ugCA, Stored());
  // Leaving the name out of the form is what unticking the box does.
  CA.erase("ugCA_upChannelEditTopic");
  Run(First, "/permissions_server.vxcmd", CA);
  // The codec list leaves out CODECGSM164, which switches off Codecs[3]; the other codecs are sent
  // as ticked and stay on.
  TWebParams Settings{{"SERVERUDPPORT", "9000"}, {"SERVERMAXUSERS", "0"}, {"SERVERNAME", "alpha"}, {"SERVERTYPE", "1"}};
  for (const char* Codec : {"CODECCelp51", "CODECCelp63", "CODECGSM148", "CODECWindowsCELP52", "CODECSPEEX2150",
                            "CODECSPEEX3950", "CODECSPEEX5950", "CODECSPEEX8000", "CODECSPEEX11000",
                            "CODECSPEEX15000", "CODECSPEEX18200", "CODECSPEEX24600"})
    Settings.emplace(Codec, "1");
  Run(First, "/settings_server.vxcmd", Settings);
  // Makes sure the first session's saves reached the database; otherwise the checks at the end
  // would say nothing about the later saves.
  ASSERT_FALSE(Stored().Privileges[ugCA].Has(upChannelEditTopic));
  ASSERT_FALSE(Stored().Codecs[3]);

  // The others save what their older pages show: the superadmin another group's page unchanged,
  // the server admin only a new welcome text (he may not change codecs).
  Late->SetValue("permissiongroup", "ugSA");
  Run(Late, "/permissions_server.vxcmd", PageOf(ugSA, Stored()));
  // The form ticks CODECGSM164 as the older page showed it. Since this admin may not change
  // codecs, the tick must be ignored and the stored value kept, while the welcome text is saved.
  Run(Admin, "/settings_server.vxcmd",
      {{"SERVERNAME", "alpha"}, {"SERVERTYPE", "1"}, {"SERVERWELCOMEMESSAGE", "hello"}, {"CODECGSM164", "1"}});
  // A save that started from a cached copy would bring back upChannelEditTopic for ugCA and codec
  // 3.
  const TServerSettingsImage After = Stored();
  EXPECT_FALSE(After.Privileges[ugCA].Has(upChannelEditTopic));
  EXPECT_FALSE(After.Codecs[3]);
  EXPECT_EQ(After.WelcomeMessage, "hello");
}

// A superadmin who edits a server account of his own login name edits another's account: his
// session keeps its own password and stays logged in.
TEST_F(WebRouterTest, OnlyTheAccountTheSessionLoggedInWithIsItsOwn) {
  // The same login name now exists twice, as superadmin and as this server's admin, with different
  // passwords.
  AddAccount(ServerID, "root", "serverrootpw", true);
  TWebRequest Login = Request({{"username", "root"}, {"password", "rootpw"}, {"superadmin", "1"}});
  TWebResponse Answer;
  Web->CommandLogin(Login, Answer);
  ASSERT_EQ(Answer.Location, "index.html");
  const auto Session = Login.Session;
  Session->SetValue("serverid", std::to_string(ServerID));
  // Loaded just to learn the database id, which the edit form sends as CLIENTID.
  TClientRecord* ServerRoot = DBLoadUser(*Storage, ServerID, "root");
  ASSERT_NE(ServerRoot, nullptr);
  const std::string ServerRootId = std::to_string(ServerRoot->DBId);
  FreeAndClearClient(ServerRoot);
  // Taken before the edit, to show afterwards that the session did not adopt the new password's
  // hash.
  const std::string Kept = Session->Value("password");

  TWebRequest Edit = Request({{"CLIENTID", ServerRootId}, {"CLIENT", "root"}, {"CLIENTPW1", "newpw"},
                               {"CLIENTPW2", "newpw"}, {"CLIENTSERVERADMIN", "1"}});
  Edit.Document = "/edit_client.vxcmd";
  Edit.Session = Session;
  TWebResponse Edited;
  Web->Progress_COMMAND(Edit, Edited);
  EXPECT_EQ(Edited.Location.rfind("ok_box.html", 0), 0u) << Edited.Location;
  EXPECT_EQ(Session->Value("password"), Kept);
  // Eleven seconds force a new verification. It compares the kept hash with the superadmin's
  // account, so it would fail had the edit touched either of them.
  SetLastVerification(*Session, 11);
  EXPECT_EQ(Get(Session, "/session").Status, 200);
  EXPECT_EQ(Session->Value("LOGGEDIN"), "1");
  TWebRequest ServerLogin = Request();
  EXPECT_TRUE(Web->CheckLogin(ServerLogin, "root", "newpw", "9000", false)) << "the server account changed";
}

// The page can set a session value by name, but not one that the interface itself uses, whatever
// the letter case: "SuperAdmin" leaves superadmin at "1" and serverid stays empty. A free name
// such as "colour" is stored and shown with its markup escaped.
TEST_F(WebRouterTest, TheDiagnosticPageSetsOnlyValuesTheProgramDoesNotUse) {
  TWebRequest Login = Request({{"username", "root"}, {"password", "rootpw"}, {"superadmin", "1"}});
  TWebResponse Answer;
  Web->CommandLogin(Login, Answer);
  const auto Session = Login.Session;
  Get(Session, "/session", {{"ParamName", "SuperAdmin"}, {"Param", "0"}});
  Get(Session, "/session", {{"ParamName", "serverid"}, {"Param", "5"}});
  const TWebResponse Page = Get(Session, "/sessions", {{"ParamName", "colour"}, {"Param", "<blue>"}});
  EXPECT_EQ(Session->Value("superadmin"), "1");
  EXPECT_EQ(Session->Value("serverid"), "");
  EXPECT_NE(Page.Body.find("colour=&lt;blue&gt;\n"), std::string::npos) << Page.Body;
  EXPECT_EQ(Page.Body.find("argon2"), std::string::npos) << "the password line is left out";
  // The id is the session's key: a script that reads the page must not learn it.
  EXPECT_EQ(Page.Body.find(Session->Id()), std::string::npos);
  // The first eight characters are enough to recognise a session without giving its key.
  EXPECT_NE(Page.Body.find("<td>SessionID</td><td>" + Session->Id().substr(0, 8) + "...</td>"), std::string::npos);
  EXPECT_NE(Page.Body.find("<a href=\"/sessions?action=close\">"), std::string::npos);
  // The action matches in capitals although the page's link writes it in small letters. Closing
  // removes the session from the store; the test's shared pointer keeps the object alive, so its
  // id can still be looked up below.
  EXPECT_NE(Get(Session, "/session", {{"action", "CLOSE"}}).Body.find("Session cleared"), std::string::npos);
  EXPECT_EQ(Web->Sessions().Find(Session->Id()), nullptr);
}

}  // namespace

namespace {

// The HTTP layer with short limits, and raw connections to it that send what a test says.
class WebConnectionTest : public WebInterfaceTest {
protected:
  // Must run before Connect, which uses the same Port. Each test passes its own limits, so the
  // server is not started in SetUp.
  void Serve(const TWebServerLimits& Limits) {
    Port = FreeLoopbackPort(SOCK_STREAM);
    Server = std::make_unique<TWebHTTPServer>(*Web);
    Server->Start({TBinding{"127.0.0.1", Port}}, Port, Limits);
  }
  // The HTTP server works on *Web, so it is stopped before the base fixture is torn down. Server
  // is null if a test ended before Serve.
  void TearDown() override {
    if (Server) Server->Stop();
    WebInterfaceTest::TearDown();
  }

  // Opens a loopback connection and records it in Open; the destructor closes it, so tests must
  // not. A failure is reported with EXPECT because ASSERT cannot be used in a function that
  // returns a value.
  int Connect() {
    const int Fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in To{};
    To.sin_family = AF_INET;
    To.sin_port = htons(Port);
    To.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(Fd, reinterpret_cast<sockaddr*>(&To), sizeof To), 0);
    Open.push_back(Fd);
    return Fd;
  }
  // MSG_NOSIGNAL makes a write to a connection the server has closed return an error; otherwise
  // SIGPIPE would end the test process. A partial send also counts as failure.
  static bool Send(int Fd, const std::string& Text) {
    return ::send(Fd, Text.data(), Text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(Text.size());
  }
  // What arrives within TimeoutMs, up to the first pause; "closed" when the server closed.
  static std::string Receive(int Fd, int TimeoutMs) {
    pollfd Entry{Fd, POLLIN, 0};
    // A time-out gives an empty string, which callers read as "still open, nothing sent".
    if (::poll(&Entry, 1, TimeoutMs) <= 0) return {};
    char Buffer[512];
    const ssize_t Got = ::recv(Fd, Buffer, sizeof Buffer, 0);
    // End of stream and a receive error such as a reset both count as closed. One call returns at
    // most 512 bytes, so longer answers take repeated calls.
    return Got <= 0 ? "closed" : std::string(Buffer, static_cast<size_t>(Got));
  }
  // Runs after TearDown, so the client ends stay open while the server stops.
  ~WebConnectionTest() override {
    for (const int Fd : Open) ::close(Fd);
  }

  uint16_t Port = 0;
  std::unique_ptr<TWebHTTPServer> Server;
  std::vector<int> Open;
};

// The time limit covers the request as a whole, not each read. With RequestSeconds at 1 and a line
// every 200 ms, the cut should come after about five lines; 40 lines would take 8 seconds.
TEST_F(WebConnectionTest, ARequestThatDoesNotArriveInTimeIsCutOff) {
  TWebServerLimits Limits;
  Limits.RequestSeconds = 1;
  Serve(Limits);
  // A header line every 200 ms keeps every single read short; the whole request is still late.
  const int Slow = Connect();
  ASSERT_TRUE(Send(Slow, "GET /x.png HTTP/1.1\r\nHost: a\r\n"));
  int Lines = 0;
  std::string Seen;
  // Ends at the first sign from the server: received text, a close, or a send that fails because
  // the connection is gone.
  for (; Lines < 40 && Seen.empty(); ++Lines) {
    Seen = Receive(Slow, 200);
    if (Seen.empty() && !Send(Slow, "X-Slow: 1\r\n")) Seen = "closed";
  }
  // Cut off: closed, after the library's answer to a request it could not read whole.
  EXPECT_TRUE(Seen == "closed" || Seen.rfind("HTTP/1.1 400", 0) == 0) << Seen;
  while (Seen != "closed" && !Seen.empty()) Seen = Receive(Slow, 10000);
  EXPECT_EQ(Seen, "closed");
  EXPECT_LT(Lines, 40) << "the connection was held for all of its 8 seconds";

  // A complete request on a new connection is answered, so the cut-off affected just the slow one.
  const int Quick = Connect();
  ASSERT_TRUE(Send(Quick, "GET /x.png HTTP/1.1\r\nHost: a\r\n\r\n"));
  EXPECT_EQ(Receive(Quick, 10000).substr(0, 12), "HTTP/1.1 403");
}

// With a share of two, the third connection from one address gets 503 without having sent
// anything, and the other two stay open.
TEST_F(WebConnectionTest, AnAddressHasOnlyItsShareOfConnections) {
  TWebServerLimits Limits;
  Limits.MaxPerAddress = 2;
  // Longer than the 20 second search below, so an idle connection is not closed for its age and
  // mistaken for a refused one.
  Limits.KeepAliveSeconds = 60;
  Serve(Limits);
  const int Connections[] = {Connect(), Connect(), Connect()};
  // One of the three is refused; which one depends on the order the pool takes them in.
  int Refused = -1;
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (Refused < 0 && std::chrono::steady_clock::now() < Deadline)
    for (int I = 0; I < 3 && Refused < 0; ++I) {
      // Polls the three in turn for 10 ms each, since it is not known which of them will be
      // answered.
      const std::string Answer = Receive(Connections[I], 10);
      if (!Answer.empty()) {
        EXPECT_EQ(Answer.substr(0, 12), "HTTP/1.1 503") << Answer;
        Refused = I;
      }
    }
  ASSERT_GE(Refused, 0);
  std::vector<int> Held;
  for (int I = 0; I < 3; ++I)
    if (I != Refused) Held.push_back(Connections[I]);
  // Looks without waiting: an empty result means open and silent, while "closed" would mean the
  // server dropped it.
  for (const int Fd : Held) EXPECT_EQ(Receive(Fd, 0), "") << "a connection within the share is held";

  // A held connection that ends makes room for the next one.
  ASSERT_TRUE(Send(Held[0], "GET /x.png HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"));
  std::string Answer;
  // Collects the answer until the server closes, as "Connection: close" asks. Waiting for that end
  // matters: the next connection needs the place this one gives up.
  for (std::string Part; (Part = Receive(Held[0], 10000)) != "closed" && !Part.empty();) Answer += Part;
  EXPECT_EQ(Answer.substr(0, 12), "HTTP/1.1 403") << Answer;
  const int Next = Connect();
  ASSERT_TRUE(Send(Next, "GET /x.png HTTP/1.1\r\nHost: a\r\n\r\n"));
  EXPECT_EQ(Receive(Next, 10000).substr(0, 12), "HTTP/1.1 403");
}

}  // namespace
