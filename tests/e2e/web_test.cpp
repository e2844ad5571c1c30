// The web administration against the real daemon over loopback: the router's rules, login and
// logout with their cookies, the failed-login guard and the whitelist, the tokens of every kind,
// the list builders, the escaping of every inserted value and the encoding of every value in a
// link, and the limits on slow and many connections.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>

#include "daemon_fixture.h"
#include "web_client.h"

namespace {

namespace fs = std::filesystem;

bool Contains(const std::string& Text, const std::string& Part) { return Text.find(Part) != std::string::npos; }

// The login form is known by its action, and the superadmin variant is ruled out by its extra
// field. Status 200 matters too: the login page is sent in place of the requested document, not as
// a redirect to it.
bool IsLoginPage(const TWebAnswer& A) {
  return A.Status == 200 && Contains(A.Body, "action=\"login.vxcmd\"") && !Contains(A.Body, "name=\"superadmin\"");
}

// Common starting point that each test starts from, changing the returned copy where needed before
// the daemon is built from it. The superadmins and the accounts share no name, which lets a test
// try a name from one set at the login of the other.
TServerSetup WebSetup() {
  TServerSetup Setup;
  Setup.Web = true;
  Setup.SuperAdmins = {{"root", "rootpw"}, {"spare", "sparepw"}};
  // The third name is made of markup characters, so that the account list has something to escape:
  // it must appear there as &lt;i&gt;&amp;.
  Setup.Accounts = {{"boss", "bosspw", true}, {"quiet", "quietpw", false}, {"<i>&", "x", false}};
  return Setup;
}

TEST(E2EWeb, RouterAnswersASessionThatIsNotLoggedIn) {
  TServerSetup Setup = WebSetup();
  Setup.AdjustDocs = [](const fs::path& Docs) {
    // The copy has the same bytes under an upper-case extension, so one expected size and content
    // type serve both images below.
    fs::copy_file(Docs / "gfx" / "server-run.png", Docs / "gfx" / "SHOUT.PNG");
    // A relative link target is resolved from the directory of the link, so this one points at the
    // server.ini one level above the documents.
    fs::create_symlink("../server.ini", Docs / "leak.png");
  };
  TDaemon Daemon(Setup);
  TWebClient Web(Daemon.HTTPPort());

  // Pages that exist, names that do not and images outside gfx all answer alike here, so a session
  // without a login cannot tell which documents exist.
  for (const char* Document : {"/", "/index.html", "/accounts.html", "/nothing.html", "/style.css", "/session.png",
                               "/sessions", "/SESSION/x.gif"})
    EXPECT_TRUE(IsLoginPage(Web.Get(Document))) << Document;
  // These two pages must open without a login: the superadmin form itself and the page a failed
  // login redirects to.
  EXPECT_TRUE(Contains(Web.Get("/slogin.html").Body, "name=\"superadmin\""));
  EXPECT_TRUE(Contains(Web.Get("/login_error.html").Body, "Login failed"));

  // The expected size comes from the installed runtime directory, not from the copy of the
  // documents that the setup callback changed.
  const std::string ImageFile = (fs::path(VX_RUNTIME_DIR) / "httpdocs" / "gfx" / "server-run.png").string();
  for (const char* Image : {"/gfx/server-run.png", "/gfx/SHOUT.PNG"}) {
    const TWebAnswer A = Web.Get(Image);
    EXPECT_EQ(A.Status, 200) << Image;
    EXPECT_EQ(A.ContentType, "image/png") << Image;
    EXPECT_EQ(A.Body.size(), fs::file_size(ImageFile)) << Image;
  }
  const TWebAnswer Head = Web.Head("/gfx/server-run.png");
  EXPECT_EQ(Head.Status, 200);
  EXPECT_EQ(Head.ContentLength, std::to_string(fs::file_size(ImageFile)));
  EXPECT_TRUE(Head.Body.empty());

  // A missing file under gfx gives a real 404 and a log entry, unlike the missing page above,
  // which gave the login page.
  const TWebAnswer Missing = Web.Get("/gfx/missing.png");
  EXPECT_EQ(Missing.Status, 404);
  EXPECT_TRUE(Contains(Daemon.LogText(), "FileNotFound: \"")) << Daemon.LogText();

  // These must answer 403 even without a login, not the login page. Decoded, %2f is a slash, %2e a
  // dot and %00 a zero byte, so the first path becomes /gfx/../../server.ini. The name leak.png
  // looks harmless as text, so refusing it has to depend on where the link leads.
  for (const char* Refused : {"/gfx/..%2f..%2fserver.ini", "/..", "/a\\b.png", "/index%00.html", "/x%00.png",
                              "/leak.png", "/gfx/%2e%2e/%2e%2e/server.ini"}) {
    const TWebAnswer A = Web.Get(Refused);
    EXPECT_EQ(A.Status, 403) << Refused;
    EXPECT_TRUE(Contains(A.Body, "Access denied")) << Refused;
    EXPECT_FALSE(Contains(A.Body, "[Main Config]")) << Refused;
  }
}

TEST(E2EWeb, LoginAndLogoutEachGiveANewSessionId) {
  TDaemon Daemon(WebSetup());
  TWebClient Web(Daemon.HTTPPort());
  const TWebAnswer First = Web.Get("/");
  ASSERT_FALSE(First.SetCookie.empty());
  EXPECT_TRUE(Contains(First.SetCookie, "; HttpOnly")) << First.SetCookie;
  EXPECT_TRUE(Contains(First.SetCookie, "; SameSite=Strict")) << First.SetCookie;
  // The client holds the cookie as name=value. The name with its equals sign takes 10 characters
  // and the id 32, so 42 in all.
  const std::string Planted = Web.Cookie();
  EXPECT_EQ(Planted.size(), std::string("VXSESSION=").size() + 32);

  const TWebAnswer Login = Web.LoginSuperadmin("root", "rootpw");
  EXPECT_EQ(Login.Status, 302);
  EXPECT_EQ(Login.Location, "index.html");
  EXPECT_TRUE(Contains(Login.SetCookie, "; HttpOnly; SameSite=Strict")) << Login.SetCookie;
  // Read again because the login answer has replaced the cookie in the client. If the id stayed
  // the same, whoever knew it before the login would share the logged-in session.
  const std::string LoggedIn = Web.Cookie();
  EXPECT_NE(LoggedIn, Planted);
  EXPECT_TRUE(Contains(Web.Get("/index.html").Body, "id=\"server-list\""));
  const TWebAnswer Root = Web.Get("/");
  EXPECT_TRUE(Contains(Root.Body, "id=\"server-list\""));
  // A template is filled for HEAD too: the length of the filled page, without the page.
  const TWebAnswer Head = Web.Head("/");
  EXPECT_EQ(Head.Status, 200);
  EXPECT_TRUE(Head.Body.empty());
  // std::stoul throws when the header is missing, which also fails the test.
  EXPECT_GT(std::stoul(Head.ContentLength), 1000u);

  // The id from before the login, and an id in the URL, stay logged out.
  TWebClient Other(Daemon.HTTPPort());
  Other.SetCookie(Planted);
  EXPECT_TRUE(IsLoginPage(Other.Get("/index.html")));
  TWebClient FromURL(Daemon.HTTPPort());
  EXPECT_TRUE(IsLoginPage(FromURL.Get("/index.html?" + LoggedIn)));
  EXPECT_TRUE(IsLoginPage(FromURL.Get("/index.html?VXSESSION=" + LoggedIn.substr(LoggedIn.find('=') + 1))));

  const TWebAnswer Logout = Web.Get("/logout.vxcmd");
  EXPECT_EQ(Logout.Status, 302);
  EXPECT_EQ(Logout.Location, "login.html");
  EXPECT_NE(Web.Cookie(), LoggedIn);
  EXPECT_TRUE(IsLoginPage(Web.Get("/index.html")));
  // Another client presents the old id, which shows that the logout ended the session in the
  // daemon and did not merely hand this client a new cookie.
  Other.SetCookie(LoggedIn);
  EXPECT_TRUE(IsLoginPage(Other.Get("/index.html")));
}

TEST(E2EWeb, WrongPasswordsAndUnknownAccountsFailTheLogin) {
  TServerSetup Setup = WebSetup();
  // Five logins fail below. Without the whitelist the third would be answered with 403 instead of
  // the redirect to login_error.html.
  Setup.Whitelist = "127.0.0.1\n";
  TDaemon Daemon(Setup);
  TWebClient Web(Daemon.HTTPPort());
  EXPECT_EQ(Web.LoginSuperadmin("root", "wrong").Location, "login_error.html");
  // Account names are compared with their case, so ROOT is not root.
  EXPECT_EQ(Web.LoginSuperadmin("ROOT", "rootpw").Location, "login_error.html");
  EXPECT_EQ(Web.LoginSuperadmin("boss", "bosspw").Location, "login_error.html");  // no superadmin
  // The reverse of the line above: a superadmin is no account of the server.
  EXPECT_EQ(Web.LoginServerAdmin("root", "rootpw", Daemon.Port()).Location, "login_error.html");
  // The port selects the server to log in to, and no server of this setup listens on the next one.
  // The sum is an int, hence the cast.
  EXPECT_EQ(Web.LoginServerAdmin("boss", "bosspw", static_cast<uint16_t>(Daemon.Port() + 1)).Location,
            "login_error.html");
  EXPECT_TRUE(IsLoginPage(Web.Get("/index.html")));
  EXPECT_EQ(Web.LoginServerAdmin("boss", "bosspw", Daemon.Port()).Location, "index.html");
  EXPECT_TRUE(Contains(Web.Get("/index.html").Body, "Selected server"));
}

TEST(E2EWeb, TheThirdFailedLoginIsRefusedAndTheFourthBlocksTheAddress) {
  // The setup has no whitelist, so failures from the loopback address count here.
  TDaemon Daemon(WebSetup());
  TWebClient Web(Daemon.HTTPPort());
  // A successful login drops the failures counted so far.
  EXPECT_EQ(Web.LoginSuperadmin("root", "bad").Location, "login_error.html");
  EXPECT_EQ(Web.LoginSuperadmin("root", "bad").Location, "login_error.html");
  EXPECT_EQ(Web.LoginSuperadmin("root", "rootpw").Location, "index.html");
  Web.Get("/logout.vxcmd");
  // Counting starts at one again. Had the two earlier failures been kept, this would be the third
  // and would give 403.
  EXPECT_EQ(Web.LoginSuperadmin("root", "bad").Location, "login_error.html");
  EXPECT_EQ(Web.LoginSuperadmin("root", "bad").Location, "login_error.html");
  const TWebAnswer Third = Web.LoginSuperadmin("root", "bad");
  EXPECT_EQ(Third.Status, 403);
  EXPECT_TRUE(Contains(Third.Body, "Your IP is currently banned.")) << Third.Body;
  // The third failure still lets the address in; the fourth shuts it out, images included.
  EXPECT_TRUE(IsLoginPage(Web.Get("/index.html")));
  EXPECT_TRUE(Contains(Web.LoginSuperadmin("root", "bad").Body, "Your IP is currently banned."));
  // A blocked address gets a different text from the one for the refused login. It is searched for
  // exactly as the daemon spells it.
  for (const char* Document : {"/index.html", "/gfx/server-run.png", "/login.html"}) {
    const TWebAnswer A = Web.Get(Document);
    EXPECT_EQ(A.Status, 403) << Document;
    EXPECT_TRUE(Contains(A.Body, "sufficient priviligies")) << Document;
  }
  // Even the right password is refused while the block lasts.
  EXPECT_EQ(Web.LoginSuperadmin("root", "rootpw").Status, 403);
}

TEST(E2EWeb, AWhitelistedAddressIsNeverBlocked) {
  TServerSetup Setup = WebSetup();
  // The address of the test comes second, so an entry after the first line must count as well.
  Setup.Whitelist = "10.1.2.3\n127.0.0.1\n";
  TDaemon Daemon(Setup);
  TWebClient Web(Daemon.HTTPPort());
  // Ten failures go well past the fourth, which blocks an address that is not listed.
  for (int I = 0; I < 10; ++I) EXPECT_EQ(Web.LoginSuperadmin("root", "bad").Location, "login_error.html") << I;
  EXPECT_EQ(Web.LoginSuperadmin("root", "rootpw").Location, "index.html");
}

TEST(E2EWeb, AServerAdminWhoseGroupsLackWebAccessCannotLogIn) {
  TServerSetup Setup = WebSetup();
  Setup.AdjustPrivileges = [](TServerPrivileges& P) {
    // The right is taken from every group, so no other group of the account can still grant it.
    // The same name and password log in elsewhere in this file, which leaves the missing right as
    // the cause.
    for (TUserPermissionSet& Group : P) Group.Exclude(upAccessWebAdminServer);
  };
  TDaemon Daemon(Setup);
  TWebClient Web(Daemon.HTTPPort());
  EXPECT_EQ(Web.LoginServerAdmin("boss", "bosspw", Daemon.Port()).Location, "login_error.html");
  EXPECT_TRUE(IsLoginPage(Web.Get("/index.html")));
}

TEST(E2EWeb, PagesEscapeEveryInsertedValueAndExpandTokensOnce) {
  TServerSetup Setup = WebSetup();
  // The name carries both markup and a token. If inserted values were expanded again, the password
  // set below would show up in place of the token.
  Setup.Name = "<b>&%%SERVERPASSWORD%%";
  Setup.Password = "p&w\"x";
  Setup.AdjustDocs = [](const fs::path& Docs) {
    // Each pair of brackets holds one case, so an empty result still shows up as [] in the page.
    std::ofstream(Docs / "t.html") << "[%%include%x.html%][%%INCLUDE%missing.html%][%%INCLUDE%self.html%]"
                                      "[%%SERVERNAME%%][%%servername%%][%%LOGGEDINUSERNAME%%][%%NOSUCHTOKEN%%]"
                                      "[%!COMMENT_ON_SUPERADMIN!%x%!COMMENT_OFF_SUPERADMIN!%]"
                                      "[%!COMMENT_ON_NOT_SUPERADMIN!%y%!COMMENT_OFF_NOT_SUPERADMIN!%]";
    // A page that includes itself must not recurse without end.
    std::ofstream(Docs / "self.html") << "S%%INCLUDE%self.html%";
  };
  TDaemon Daemon(Setup);
  TWebClient Web(Daemon.HTTPPort());
  ASSERT_EQ(Web.LoginServerAdmin("boss", "bosspw", Daemon.Port()).Location, "index.html");

  // The lower-case include stays as text, while SERVERNAME works in either case. The missing file
  // gives nothing; self.html gives its S, nothing for the inner include, and a newline that the
  // file itself does not have. An unknown token stays. For a server admin the superadmin pair
  // vanishes around x, and the other pair turns y into an HTML comment.
  EXPECT_EQ(Web.Get("/t.html").Body,
            "[%%include%x.html%][][S\n][&lt;b&gt;&amp;%%SERVERPASSWORD%%][&lt;b&gt;&amp;%%SERVERPASSWORD%%][boss]"
            "[%%NOSUCHTOKEN%%][x][<!--y-->]\n");
  const std::string Settings = Web.Get("/server_settings.html").Body;
  EXPECT_TRUE(Contains(Settings, "value=\"&lt;b&gt;&amp;%%SERVERPASSWORD%%\"")) << Settings;
  EXPECT_TRUE(Contains(Settings, "value=\"p&amp;w&#34;x\""));
  // An ampersand escaped twice would read &amp;amp;.
  EXPECT_FALSE(Contains(Settings, "&amp;amp;"));
  EXPECT_TRUE(Contains(Settings, "<option value=\"1\" selected>Clan server"));
  EXPECT_TRUE(Contains(Settings, "name=\"CODECSPEEX24600\" value=\"1\" checked"));

  // Each query is paired with the parts its page must show. Values are URL-decoded first and
  // escaped afterwards: %26 becomes & and then &amp;. A link to a page here or to the daemon's own
  // host and port is kept, whereas a javascript: link, one starting with two slashes or one to
  // another host becomes index.html.
  const struct {
    std::string Query;
    std::vector<std::string> Shown;
  } Messages[] = {
      {"/ok_box.html?ok_title=a%20%26%20b&ok_text=%3Cscript%3E&ok_url=javascript:alert(1)",
       {"<h1>a &amp; b</h1>", "<p>&lt;script&gt;</p>", "href=\"index.html\""}},
      {"/error_box.html?error_title=t&error_url=accounts.html%3Fx%3D1%26y%3D%22",
       {"href=\"accounts.html?x=1&amp;y=&#34;\""}},
      {"/error_box.html?error_url=%2F%2Fevil.example%2F", {"href=\"index.html\""}},
      {"/choice_box.html?choice_title=q&choice_yes=yes&choice_no=no&choice_url_yes=http://127.0.0.1:" +
           std::to_string(Daemon.HTTPPort()) + "/x&choice_url_no=http://evil.example/",
       {"href=\"http://127.0.0.1:" + std::to_string(Daemon.HTTPPort()) + "/x\">yes", "href=\"index.html\">no"}},
  };
  for (const auto& Message : Messages) {
    const std::string Page = Web.Get(Message.Query).Body;
    for (const std::string& Part : Message.Shown) EXPECT_TRUE(Contains(Page, Part)) << Message.Query << "\n" << Page;
  }
}

TEST(E2EWeb, ListBuildersFillTheirRows) {
  TServerSetup Setup = WebSetup();
  Setup.Name = "a<b";
  TDaemon Daemon(Setup);
  TWebClient Super(Daemon.HTTPPort());
  ASSERT_EQ(Super.LoginSuperadmin("root", "rootpw").Location, "index.html");
  const std::string Index = Super.Get("/index.html").Body;
  EXPECT_TRUE(Contains(Index, "<td>a&lt;b</td><td>" + std::to_string(Daemon.Port()) + "</td>")) << Index;
  // The server is running, so its row offers the link to stop it.
  EXPECT_TRUE(Contains(Index, "<a href=\"stop_server.vxcmd?serverid=1\"><img src=\"gfx/server-run.png\" "
                              "alt=\"Stop Server\" border=\"0\"></a>"));
  const std::string Supers = Super.Get("/saccounts.html").Body;
  EXPECT_TRUE(Contains(Supers, "<td>root</td>"));
  EXPECT_TRUE(Contains(Supers, "<td>spare</td>"));
  EXPECT_TRUE(Contains(Supers, "never"));
  const std::string Basic = Super.Get("/settings_basic.html").Body;
  // The blank before the closing bracket is where a chosen option has the word selected.
  EXPECT_TRUE(Contains(Basic, "<option value=\"1116\" >Burundi</option>")) << Basic;
  EXPECT_FALSE(Contains(Basic, "value=\"1100\""));
  EXPECT_TRUE(Contains(Basic, "name=\"SPAM_MAXCOMMANDS\" min=\"1\" value=\"10000\""));

  // A second client has its own cookie, so both kinds of login exist side by side.
  TWebClient Admin(Daemon.HTTPPort());
  ASSERT_EQ(Admin.LoginServerAdmin("boss", "bosspw", Daemon.Port()).Location, "index.html");
  const std::string Accounts = Admin.Get("/accounts.html").Body;
  EXPECT_TRUE(Contains(Accounts, "<td>boss</td>")) << Accounts;
  EXPECT_TRUE(Contains(Accounts, "<td>&lt;i&gt;&amp;</td>"));
  EXPECT_TRUE(Contains(Accounts, "<td>never</td>"));
  const std::string AdminIndex = Admin.Get("/index.html").Body;
  // Unknown tokens are left in the page, so finding this text would mean that nothing had filled
  // it.
  EXPECT_FALSE(Contains(AdminIndex, "%%SERVERUPTIME%%"));
  EXPECT_FALSE(Contains(AdminIndex, "serverid=1")) << "only a superadmin gets the server list";

  const std::string SA = Admin.Get("/permissions_sa.html").Body;
  // A field name joins the group and the right, and a granted right is checked.
  EXPECT_TRUE(Contains(SA, "name=\"ugSA_upAccessVoice\" value=\"1\" checked"));
  EXPECT_FALSE(Contains(SA, "upAdminAddServer"));
  const std::string Registered = Admin.Get("/permissions_r.html").Body;
  EXPECT_TRUE(Contains(Registered, "name=\"ugRegisterred_upAdminAddServer\""));
  // The first letter is left out so that Reserved and reserved are both caught.
  EXPECT_FALSE(Contains(Registered, "eserved"));
  const std::string Anonymous = Admin.Get("/permissions_u.html").Body;
  // The rights offered differ by group: this page has the one for moving players but not the one
  // for banning addresses.
  EXPECT_TRUE(Contains(Anonymous, "ugAnonymous_upAdminMovePlayer"));
  EXPECT_FALSE(Contains(Anonymous, "ugAnonymous_upAdminBanIp"));
}

// A template that is missing writes its warning line and then the router's own.
TEST(E2EWeb, AMissingTemplateWritesItsWarningLine) {
  TDaemon Daemon(WebSetup());
  TWebClient Web(Daemon.HTTPPort());
  ASSERT_EQ(Web.LoginSuperadmin("root", "rootpw").Location, "index.html");
  EXPECT_EQ(Web.Get("/nothing.html").Status, 404);
  const std::string Log = Daemon.LogText();
  const std::string Warning = "File not found: ";
  const size_t At = Log.find(Warning);
  ASSERT_NE(At, std::string::npos) << Log;
  const std::string Path = Log.substr(At + Warning.size(), Log.find('\n', At) - At - Warning.size());
  EXPECT_EQ(fs::path(Path).filename(), "nothing.html") << Log;
  EXPECT_TRUE(Contains(Log, "FileNotFound: \"" + Path + "\"")) << Log;
}

std::string HTMLUnescape(std::string S) {
  for (const auto& [Escaped, Plain] : {std::pair<std::string, std::string>{"&lt;", "<"}, {"&gt;", ">"}, {"&#34;", "\""},
                                       {"&amp;", "&"}})
    for (size_t At = S.find(Escaped); At != std::string::npos; At = S.find(Escaped, At + 1))
      S.replace(At, Escaped.size(), Plain);
  return S;
}

// The href of the link named Caption in the list row that shows Shown.
std::string RowLink(const std::string& Page, const std::string& Shown, const std::string& Caption) {
  const size_t Row = Page.find("<td>" + Shown + "</td>");
  if (Row == std::string::npos) return {};
  const size_t End = Page.find("\">" + Caption + "</a>", Row);
  const size_t Start = Page.rfind("href=\"", End);
  if (End == std::string::npos || Start == std::string::npos || Start < Row) return {};
  return HTMLUnescape(Page.substr(Start + 6, End - Start - 6));
}

TEST(E2EWeb, NamesInLinksArriveAsTheyAre) {
  TDaemon Daemon(WebSetup());
  TWebClient Root(Daemon.HTTPPort());
  ASSERT_EQ(Root.LoginSuperadmin("root", "rootpw").Location, "index.html");
  const struct {
    const char* Name;
    const char* Posted;  // the name as a form field
    const char* Shown;   // the name on a page
  } Names[] = {
      {"q#r+s", "q%23r%2Bs", "q#r+s"}, {"a%41b", "a%2541b", "a%41b"}, {"x&y=z", "x%26y%3Dz", "x&amp;y=z"},
      {"p q?", "p+q%3F", "p q?"},
  };
  for (const auto& Case : Names)
    ASSERT_EQ(Root.Post("/add_sclient.vxcmd",
                        std::string("CLIENTLOGINNAME=") + Case.Posted + "&CLIENTPW1=pw&CLIENTPW2=pw").Status, 302);
  const std::string List = Root.Get("/saccounts.html").Body;
  for (const auto& Case : Names) {
    const std::string Edit = RowLink(List, Case.Shown, "Edit");
    ASSERT_FALSE(Edit.empty()) << Case.Name << "\n" << List;
    const std::string Page = Root.Get("/" + Edit).Body;
    EXPECT_TRUE(Contains(Page, std::string("<h1>Superadmin ") + Case.Shown + "</h1>")) << Case.Name << "\n" << Page;
    EXPECT_TRUE(Contains(Page, std::string("name=\"CLIENT\" value=\"") + Case.Shown + "\"")) << Case.Name;
    const std::string Delete = RowLink(List, Case.Shown, "Delete");
    ASSERT_FALSE(Delete.empty()) << Case.Name;
    const std::string Client = Delete.substr(Delete.find("&client=") + 8);
    EXPECT_EQ(Client.find_first_of("#+&? "), std::string::npos) << Case.Name << ": " << Delete;
  }
}

// A connection from Source to the daemon's web port that has sent the start of a request and
// nothing more.
class TSlowConnection {
public:
  TSlowConnection(const std::string& Source, uint16_t Port) : FFd(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in From{};
    From.sin_family = AF_INET;
    ::inet_pton(AF_INET, Source.c_str(), &From.sin_addr);
    sockaddr_in To{};
    To.sin_family = AF_INET;
    To.sin_port = htons(Port);
    To.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string Start = "GET /login.html HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (FFd < 0 || ::bind(FFd, reinterpret_cast<sockaddr*>(&From), sizeof From) != 0 ||
        ::connect(FFd, reinterpret_cast<sockaddr*>(&To), sizeof To) != 0 ||
        ::send(FFd, Start.data(), Start.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(Start.size()))
      ADD_FAILURE() << "no slow connection from " << Source;
  }
  ~TSlowConnection() {
    if (FFd >= 0) ::close(FFd);
  }
  TSlowConnection(const TSlowConnection&) = delete;
  TSlowConnection& operator=(const TSlowConnection&) = delete;

private:
  int FFd;
};

// Connections that send their request slowly, many from one address or a few from each of
// several, do not keep out a request from another address.
TEST(E2EWeb, SlowConnectionsDoNotKeepOutAnotherAddress) {
  TDaemon Daemon(WebSetup());
  const struct {
    int Addresses;
    int PerAddress;
  } Cases[] = {{1, 100}, {8, 30}};
  for (const auto& Case : Cases) {
    std::vector<std::unique_ptr<TSlowConnection>> Slow;
    for (int A = 0; A < Case.Addresses; ++A)
      for (int C = 0; C < Case.PerAddress; ++C)
        Slow.push_back(std::make_unique<TSlowConnection>("127.0.0." + std::to_string(2 + A), Daemon.HTTPPort()));
    const auto Start = std::chrono::steady_clock::now();
    TWebClient Other(Daemon.HTTPPort());
    EXPECT_EQ(Other.Get("/login.html").Status, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - Start, std::chrono::seconds(1))
        << Case.Addresses << " addresses with " << Case.PerAddress << " slow connections each";
  }
}

}  // namespace
