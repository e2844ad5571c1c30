// The web commands against the real daemon over loopback: the access classes, the same-host check,
// the superadmin and server accounts, starting, stopping, adding and deleting servers, settings
// and permissions, two sessions saving the same page, and what a protocol client connected to the
// changed server sees.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <thread>
#include <vector>

#include "daemon_fixture.h"
#include "database_write_lock.h"
#include "loopback_socket.h"
#include "server_storage_sqlite_u.h"
#include "serverpaths_u.h"
#include "serverprivileges_u.h"
#include "web_client.h"
#include "web_form.h"

namespace {

namespace fs = std::filesystem;
// Drives the web administration of a real daemon over HTTP and checks a command by its answer and
// by its effect on logins, stored data or a connected player. Outcome turns an answer into one
// comparable string, ListedId takes account ids from the list pages, and LogsIn tries an account
// over the voice protocol. A web session carries state between requests: the login comes first,
// then a superadmin's selected server, then the opened permission page. Later tests interleave two
// users' saves through TTwoSessions and make storage writes fail with TDatabaseWriteLock.
constexpr int Wait = 5000;

bool Contains(const std::string& Text, const std::string& Part) { return Text.find(Part) != std::string::npos; }

// Undoes form encoding: "%41+b" becomes "A b". A percent sign is decoded only when two more
// characters follow it, so one at the very end stays as it is. Two characters that hold no hex
// number make std::stoi throw.
std::string URLDecode(const std::string& S) {
  std::string Out;
  for (size_t I = 0; I < S.size(); ++I) {
    if (S[I] == '%' && I + 2 < S.size()) {
      Out += static_cast<char>(std::stoi(S.substr(I + 1, 2), nullptr, 16));
      I += 2;
    } else {
      Out += S[I] == '+' ? ' ' : S[I];
    }
  }
  return Out;
}

// The value of one query parameter of a redirect's URL.
std::string QueryValue(const std::string& URL, const std::string& Name) {
  // The name must follow a '?' or '&', so only a whole parameter name matches: "text=" is not
  // found inside "error_text=".
  for (const char Before : {'?', '&'}) {
    const size_t Start = URL.find(Before + Name + "=");
    if (Start == std::string::npos) continue;
    // The 2 covers the separator and the equals sign. In "error_box.html?error_text=a+b" Start is
    // 14, so ValueStart is 14 + 10 + 2 = 26, and "a+b" is decoded to "a b".
    const size_t ValueStart = Start + Name.size() + 2;
    // When no '&' follows, find gives npos; npos - ValueStart is still longer than the rest, so
    // substr runs to the end of the URL.
    return URLDecode(URL.substr(ValueStart, URL.find('&', ValueStart) - ValueStart));
  }
  // A missing parameter and one with an empty value both give the empty string.
  return {};
}

// What a command answered, as "error: <text>", "ok: <text>", "choice: <text>" or the redirect's
// target; "403" for a refused request.
std::string Outcome(const TWebAnswer& A) {
  if (A.Status == 403) return "403";
  // Any other status, such as the 503 of a refused storage write, is put into the text, so that a
  // failed comparison shows it.
  if (A.Status != 302) return "status " + std::to_string(A.Status);
  // rfind from position 0 tests for a prefix only. The message is returned decoded, so the tests
  // can spell it in plain text.
  if (A.Location.rfind("error_box.html", 0) == 0) return "error: " + QueryValue(A.Location, "error_text");
  if (A.Location.rfind("ok_box.html", 0) == 0) return "ok: " + QueryValue(A.Location, "ok_text");
  if (A.Location.rfind("choice_box.html", 0) == 0) return "choice: " + QueryValue(A.Location, "choice_text");
  // A redirect to an ordinary page stands for itself, such as "index.html" after a login.
  return A.Location;
}

// The id in the first link of a list page that names this login name.
std::string ListedId(const std::string& Page, const std::string& Command, const std::string& LoginName) {
  // Start and End are the two sides of the id in a link as the HTML source has it, with the
  // ampersand escaped. The closing quote in End keeps "extra" from matching a longer name such as
  // "extra2".
  const std::string Start = Command + "?clientid=";
  const std::string End = "&amp;client=" + LoginName + "\"";
  for (size_t At = Page.find(Start); At != std::string::npos; At = Page.find(Start, At + 1)) {
    const size_t IdStart = At + Start.size();
    const size_t IdEnd = Page.find_first_not_of("0123456789", IdStart);
    // A link without digits or with another account's name is passed over, and the search goes on
    // one character later.
    if (IdEnd != IdStart && Page.compare(IdEnd, End.size(), End) == 0) return Page.substr(IdStart, IdEnd - IdStart);
  }
  // Empty means that no link names the account; the tests check for it before they put the id into
  // a command.
  return {};
}

// The common start: web port on, one superadmin, root, and two accounts of the server, of which
// boss is a server admin and quiet is not. Tests that need more change the returned copy.
TServerSetup CommandSetup() {
  TServerSetup Setup;
  Setup.Web = true;
  Setup.SuperAdmins = {{"root", "rootpw"}};
  Setup.Accounts = {{"boss", "bosspw", true}, {"quiet", "quietpw", false}};
  return Setup;
}

// Whether the server on Port lets this login in; one that got in quits again, so that the same
// name can log in later (a retry covers the moment its quit is still under way).
// True when Request logs in and enters. The session then quits as a client does: it waits for the
// notice that it left, whose acknowledgement lets the server close the connection and free the
// account for the next check.
bool LogsIn(const TDaemon& Daemon, uint16_t Port, const TLoginRequest& Request, int TimeoutMs) {
  TClientOptions Options = Daemon.ClientOptions();
  // Replaced so that a second server of the same daemon can be tried as well.
  Options.ServerPort = Port;
  TClientSession Client(Options);
  if (LoginWhenFree(Client, Request, TimeoutMs) != 1) return false;
  if (!Client.EnterServer("", "", "", 0, TimeoutMs)) return false;
  Client.Quit();
  // The quit is part of the result: a login that worked but got no leave notice in time counts as
  // false too.
  return Client.WaitForLeftScope(TimeoutMs).has_value();
}

// False does not tell a refused password from a server that gave no answer in two seconds, so the
// tests pair a login that must fail with one that must work.
bool AccountLogsIn(const TDaemon& Daemon, uint16_t Port, const std::string& Name, const std::string& Password) {
  return LogsIn(Daemon, Port, AccountLogin(Name, Name, Password), 2000);
}

// Each probe takes a new nickname, probe1, probe2 and so on, so it does not depend on the session
// of the probe before having been freed. The counter lives on through all tests of the process.
// The limit is one second, as some callers expect no answer.
bool AnswersLogins(const TDaemon& Daemon, uint16_t Port) {
  static int Probes = 0;
  return LogsIn(Daemon, Port, AnonymousLogin("probe" + std::to_string(++Probes)), 1000);
}

// The commands are sent without their form fields: the refusal has to come before the fields are
// looked at, or the answer would complain about an empty name or a bad port instead.
TEST(E2EWebCommands, EveryCommandButLoginAndLogoutNeedsALoggedInSession) {
  TDaemon Daemon(CommandSetup());
  TWebClient Anonymous(Daemon.HTTPPort());
  // The list ends with a name that is no command: without a session it gets the same 403 as a real
  // one.
  for (const char* Command :
       {"/settings_basic.vxcmd", "/ask_delete_sclient.vxcmd", "/delete_sclient.vxcmd", "/add_sclient.vxcmd",
        "/edit_sclient.vxcmd", "/select_server.vxcmd?serverid=1", "/add_server.vxcmd", "/stop_server.vxcmd?serverid=1",
        "/ask_delete_server.vxcmd", "/delete_server.vxcmd", "/start_server.vxcmd?serverid=1",
        "/permissions_server.vxcmd", "/settings_server.vxcmd", "/ask_delete_client.vxcmd", "/delete_client.vxcmd",
        "/add_client.vxcmd", "/edit_client.vxcmd", "/unknown.vxcmd"})
    EXPECT_EQ(Outcome(Anonymous.Get(Command)), "403") << Command;
  EXPECT_TRUE(AnswersLogins(Daemon, Daemon.Port()));  // STOP_SERVER above did nothing

  // A server admin reaches the server commands only.
  TWebClient Admin(Daemon.HTTPPort());
  ASSERT_EQ(Admin.LoginServerAdmin("boss", "bosspw", Daemon.Port()).Location, "index.html");
  for (const char* Command :
       {"/settings_basic.vxcmd", "/ask_delete_sclient.vxcmd", "/delete_sclient.vxcmd", "/add_sclient.vxcmd",
        "/edit_sclient.vxcmd", "/select_server.vxcmd?serverid=1", "/add_server.vxcmd", "/stop_server.vxcmd?serverid=1",
        "/ask_delete_server.vxcmd", "/delete_server.vxcmd", "/start_server.vxcmd?serverid=1"})
    EXPECT_EQ(Outcome(Admin.Get(Command)), "error: invalid permissions") << Command;
  // The list above held the stop command for server 1 again. That the server still answers shows
  // that the refusal came without the effect.
  EXPECT_TRUE(AnswersLogins(Daemon, Daemon.Port()));

  // A superadmin without a selected server has no server commands.
  TWebClient Root(Daemon.HTTPPort());
  ASSERT_EQ(Root.LoginSuperadmin("root", "rootpw").Location, "index.html");
  // The unknown name gets this error as well, so the check for a selected server comes before the
  // command is told from an unknown one.
  for (const char* Command : {"/settings_server.vxcmd", "/add_client.vxcmd", "/unknown.vxcmd"})
    EXPECT_EQ(Outcome(Root.Get(Command)), "error: your selected server is invalid") << Command;
  EXPECT_EQ(Outcome(Root.Get("/logout.vxcmd")), "login.html");
}

TEST(E2EWebCommands, ARequestFromAnotherHostIsRefused) {
  TDaemon Daemon(CommandSetup());
  TWebClient Root(Daemon.HTTPPort());
  ASSERT_EQ(Root.LoginSuperadmin("root", "rootpw").Location, "index.html");
  const std::string Own = "http://127.0.0.1:" + std::to_string(Daemon.HTTPPort());
  const std::string Form = "BASIC_ISPNAME=Changed&basic_country=4428&BASIC_ADMINEMAIL=a%40b.c&WEBPOST_ENABLED=1";
  // The cases cover another host, the opaque origin "null", the right address with another port,
  // and a host name that merely begins with the right address, which a prefix comparison would let
  // through.
  const struct {
    const char* Header;
    std::string Value;
  } Foreign[] = {{"Origin", "http://evil.example"},
                 {"Origin", "null"},
                 {"Origin", "http://127.0.0.1:1"},
                 {"Referer", "http://evil.example/settings_basic.html"},
                 {"Referer", "https://127.0.0.1.evil.example/"}};
  for (const auto& Case : Foreign) {
    Root.SetHeader(Case.Header, Case.Value);
    EXPECT_EQ(Outcome(Root.Post("/settings_basic.vxcmd", Form)), "403") << Case.Header << ": " << Case.Value;
    // A header set on the client goes out with every later request. Without the removal, the
    // Referer cases would still carry the last Origin, and it would be unclear which of the two
    // was refused.
    Root.SetHeader(Case.Header, "");
  }
  std::ifstream Before(Daemon.Dir() / "server.ini");
  // The 403 alone would not show a change made before the refusal, so the settings file is read
  // too.
  EXPECT_FALSE(Contains({std::istreambuf_iterator<char>(Before), {}}, "ISPName=Changed"));

  Root.SetHeader("Origin", Own);
  Root.SetHeader("Referer", Own + "/settings_basic.html");
  // The form is the one refused above, so the header was the only ground for the refusals.
  EXPECT_EQ(Outcome(Root.Post("/settings_basic.vxcmd", Form)), "index.html");
  std::ifstream After(Daemon.Dir() / "server.ini");
  const std::string Ini{std::istreambuf_iterator<char>(After), {}};
  // The address is stored decoded, with "@" for the "%40" of the form. ListPublic is expected as 0
  // although the form sends nothing for it.
  for (const char* Line : {"ISPName=Changed", "ISPCountryNumber=4428", "AdminEmail=a@b.c", "Enabled=1", "ListPublic=0"})
    EXPECT_TRUE(Contains(Ini, Line)) << Line << "\n" << Ini;
}

// Takes one account through adding, editing, the delete question and deletion. The effect of a
// step is checked by logging in with clients of their own, which leaves Root's session as it was.
TEST(E2EWebCommands, SuperadminAccountsAreAddedEditedAndDeletedByTheirId) {
  TDaemon Daemon(CommandSetup());
  TWebClient Root(Daemon.HTTPPort());
  ASSERT_EQ(Root.LoginSuperadmin("root", "rootpw").Location, "index.html");

  // The first case has two faults, an empty name and unequal passwords, and the name's is the one
  // reported. A name with a NUL in it is refused as if it were empty, and a password of one space,
  // sent as "+", counts as empty. The last two cases add accounts that the logins below use.
  const struct {
    const char* Form;
    const char* Outcome;
  } Adds[] = {
      {"CLIENTLOGINNAME=&CLIENTPW1=a&CLIENTPW2=b", "error: empty username"},
      {"CLIENTLOGINNAME=jun%00k&CLIENTPW1=a&CLIENTPW2=a", "error: empty username"},
      {"CLIENTLOGINNAME=x&CLIENTPW1=+&CLIENTPW2=+", "error: empty password"},
      {"CLIENTLOGINNAME=x&CLIENTPW1=a&CLIENTPW2=b", "error: the passwords dont match"},
      {"CLIENTLOGINNAME=root&CLIENTPW1=a&CLIENTPW2=a", "error: a user with name already exists"},
      {"CLIENTLOGINNAME=extra&CLIENTPW1=extrapw&CLIENTPW2=extrapw", "ok: the user extra was added to server"},
      {"CLIENTLOGINNAME=nulpw&CLIENTPW1=p%00w&CLIENTPW2=p%00w", "ok: the user nulpw was added to server"},
  };
  for (const auto& Case : Adds) EXPECT_EQ(Outcome(Root.Post("/add_sclient.vxcmd", Case.Form)), Case.Outcome) << Case.Form;
  TWebClient Extra(Daemon.HTTPPort());
  EXPECT_EQ(Extra.LoginSuperadmin("extra", "extrapw").Location, "index.html");
  // A password holding a NUL is kept as given, and the login takes the same bytes.
  TWebClient NulPassword(Daemon.HTTPPort());
  // Were the NUL dropped when the password is stored, "pw" would be accepted here.
  EXPECT_EQ(NulPassword.LoginSuperadmin("nulpw", "pw").Location, "login_error.html");
  EXPECT_EQ(NulPassword.LoginSuperadmin("nulpw", "p%00w").Location, "index.html");

  // The id is given by the server when the account is added, so it is read from the link on the
  // list page.
  const std::string Id = ListedId(Root.Get("/saccounts.html").Body, "ask_delete_sclient.vxcmd", "extra");
  ASSERT_FALSE(Id.empty());
  EXPECT_EQ(Outcome(Root.Post("/edit_sclient.vxcmd", "CLIENTID=" + Id + "&CLIENT=extra&CLIENTPW1=new&CLIENTPW2=old")),
            "error: the passwords dont match");
  EXPECT_EQ(Outcome(Root.Post("/edit_sclient.vxcmd", "CLIENTID=" + Id + "&CLIENT=extra&CLIENTPW1=newpw&CLIENTPW2=newpw")),
            "ok: the user extra was edited");
  TWebClient Again(Daemon.HTTPPort());
  // Both logins are needed: the old password must have stopped working, not only the new one begun
  // to.
  EXPECT_EQ(Again.LoginSuperadmin("extra", "extrapw").Location, "login_error.html");
  EXPECT_EQ(Again.LoginSuperadmin("extra", "newpw").Location, "index.html");

  // The question names the account of the id, whatever CLIENT says, and the deletion takes that id.
  EXPECT_EQ(Outcome(Root.Get("/ask_delete_sclient.vxcmd?clientid=" + Id + "&client=root")),
            "choice: you really want do delete extra");
  EXPECT_EQ(Outcome(Root.Get("/delete_sclient.vxcmd?clientid=999")), "error: no such user");
  EXPECT_EQ(Outcome(Root.Get("/delete_sclient.vxcmd?clientid=" + Id)), "ok: user deleted");
  // The same yes given twice finds no account the second time and is answered with the error, not
  // with another ok.
  EXPECT_EQ(Outcome(Root.Get("/delete_sclient.vxcmd?clientid=" + Id)), "error: no such user");
  TWebClient Gone(Daemon.HTTPPort());
  EXPECT_EQ(Gone.LoginSuperadmin("extra", "newpw").Location, "login_error.html");
  // The question above carried root as its CLIENT value, so root is the account that a mix-up of
  // name and id would have deleted.
  EXPECT_EQ(Gone.LoginSuperadmin("root", "rootpw").Location, "index.html");
}

// Here a server admin makes the accounts, and they are tried over the voice protocol: what the web
// command stores has to be what the UDP login compares with.
TEST(E2EWebCommands, ServerAccountsMadeOnTheWebLogInOverUDP) {
  TDaemon Daemon(CommandSetup());
  TWebClient Admin(Daemon.HTTPPort());
  ASSERT_EQ(Admin.LoginServerAdmin("boss", "bosspw", Daemon.Port()).Location, "index.html");
  const struct {
    const char* Form;
    const char* Outcome;
  } Adds[] = {
      {"CLIENTLOGINNAME=n&CLIENTPW1=&CLIENTPW2=", "error: empty password"},
      {"CLIENTLOGINNAME=&CLIENTPW1=a&CLIENTPW2=a", "error: empty username"},
      {"CLIENTLOGINNAME=jun%00k&CLIENTPW1=a&CLIENTPW2=a", "error: empty username"},
      {"CLIENTLOGINNAME=n&CLIENTPW1=a&CLIENTPW2=b", "error: the passwords dont match"},
      {"CLIENTLOGINNAME=quiet&CLIENTPW1=a&CLIENTPW2=a", "error: a user with name already exists"},
      {"CLIENTLOGINNAME=newbie&CLIENTPW1=newbiepw&CLIENTPW2=newbiepw", "ok: the user newbie was added to server"},
      {"CLIENTLOGINNAME=nulpw&CLIENTPW1=p%00w&CLIENTPW2=p%00w", "ok: the user nulpw was added to server"},
  };
  for (const auto& Case : Adds) EXPECT_EQ(Outcome(Admin.Post("/add_client.vxcmd", Case.Form)), Case.Outcome) << Case.Form;
  EXPECT_TRUE(AccountLogsIn(Daemon, Daemon.Port(), "newbie", "newbiepw"));
  // A password holding a NUL is kept as given, and the voice login takes the same bytes.
  EXPECT_FALSE(AccountLogsIn(Daemon, Daemon.Port(), "nulpw", "pw"));
  // The length is passed because a string built from the bare literal would end at the NUL and be
  // just "p".
  EXPECT_TRUE(AccountLogsIn(Daemon, Daemon.Port(), "nulpw", std::string("p\0w", 3)));

  const std::string Id = ListedId(Admin.Get("/accounts.html").Body, "ask_delete_client.vxcmd", "newbie");
  ASSERT_FALSE(Id.empty());
  EXPECT_EQ(Outcome(Admin.Post("/edit_client.vxcmd", "CLIENTID=" + Id + "&CLIENT=newbie&CLIENTPW1=other&CLIENTPW2=other")),
            "ok: the user newbie was edited");
  EXPECT_FALSE(AccountLogsIn(Daemon, Daemon.Port(), "newbie", "newbiepw"));
  EXPECT_TRUE(AccountLogsIn(Daemon, Daemon.Port(), "newbie", "other")) << Daemon.LogText();

  EXPECT_EQ(Outcome(Admin.Get("/ask_delete_client.vxcmd?clientid=" + Id + "&client=boss")),
            "choice: you really want do delete newbie");
  EXPECT_EQ(Outcome(Admin.Get("/delete_client.vxcmd?clientid=" + Id)), "ok: user deleted");
  EXPECT_FALSE(AccountLogsIn(Daemon, Daemon.Port(), "newbie", "other"));
  EXPECT_TRUE(AccountLogsIn(Daemon, Daemon.Port(), "boss", "bosspw"));
}

// An id that names no account of the edited kind is reported, not answered as an edit.
TEST(E2EWebCommands, EditingAnAccountThatDoesNotExistIsAnError) {
  TDaemon Daemon(CommandSetup());
  TWebClient Root(Daemon.HTTPPort());
  ASSERT_EQ(Root.LoginSuperadmin("root", "rootpw").Location, "index.html");
  TWebClient Admin(Daemon.HTTPPort());
  ASSERT_EQ(Admin.LoginServerAdmin("boss", "bosspw", Daemon.Port()).Location, "index.html");
  // Both ids belong to real accounts, so that each can be sent to the command for the other kind.
  // Unused ids alone would not show that the two kinds are kept apart.
  const std::string RootId = ListedId(Root.Get("/saccounts.html").Body, "ask_delete_sclient.vxcmd", "root");
  const std::string BossId = ListedId(Admin.Get("/accounts.html").Body, "ask_delete_client.vxcmd", "boss");
  ASSERT_FALSE(RootId.empty());
  ASSERT_FALSE(BossId.empty());
  const std::string Passwords = "&CLIENTPW1=newpw&CLIENTPW2=newpw";
  // Web refers to one of the sessions above, so a case runs with the rights its command needs. The
  // ids tried are an unused one, one that is no number, an empty one and one of the other kind of
  // account.
  const struct {
    TWebClient& Web;
    std::string Command;
  } Cases[] = {
      {Root, "/edit_sclient.vxcmd?CLIENT=ghost&CLIENTID=999"},
      {Root, "/edit_sclient.vxcmd?CLIENT=ghost&CLIENTID=ghost"},
      {Root, "/edit_sclient.vxcmd?CLIENT=boss&CLIENTID=" + BossId},  // a server account, not a superadmin
      {Admin, "/edit_client.vxcmd?CLIENT=ghost&CLIENTID=999"},
      {Admin, "/edit_client.vxcmd?CLIENT=ghost&CLIENTID="},
      {Admin, "/edit_client.vxcmd?CLIENT=root&CLIENTID=" + RootId},  // a superadmin, not of this server
  };
  // The two passwords are equal and not empty, so no password check can answer in place of the
  // missing account.
  for (const auto& Case : Cases)
    EXPECT_EQ(Outcome(Case.Web.Get(Case.Command + Passwords)), "error: no such user") << Case.Command;
  TWebClient Again(Daemon.HTTPPort());
  // The crossed cases carried the ids of root and boss. That both old passwords still work shows
  // that neither account was edited.
  EXPECT_EQ(Again.LoginSuperadmin("root", "rootpw").Location, "index.html");
  EXPECT_TRUE(AccountLogsIn(Daemon, Daemon.Port(), "boss", "bosspw"));
}

// A yes names the account of its question only on the server and of the kind the question was
// asked for: given after another server was selected, or to the other kind's command, it deletes
// nothing and says so.
TEST(E2EWebCommands, AYesForAnotherServerOrKindOfAccountDeletesNothing) {
  TDaemon Daemon(CommandSetup());
  TWebClient Root(Daemon.HTTPPort());
  ASSERT_EQ(Root.LoginSuperadmin("root", "rootpw").Location, "index.html");
  // A superadmin needs a selected server for the server commands, and the account list read below
  // is that server's.
  ASSERT_EQ(Outcome(Root.Get("/select_server.vxcmd?serverid=1")), "index.html");
  const std::string RootId = ListedId(Root.Get("/saccounts.html").Body, "ask_delete_sclient.vxcmd", "root");
  const std::string QuietId = ListedId(Root.Get("/accounts.html").Body, "ask_delete_client.vxcmd", "quiet");
  ASSERT_FALSE(RootId.empty());
  ASSERT_FALSE(QuietId.empty());

  // The question goes to the superadmin command, the yes with the same id to the command for
  // server accounts. The pair after it does the same the other way round.
  EXPECT_EQ(Outcome(Root.Get("/ask_delete_sclient.vxcmd?clientid=" + RootId)), "choice: you really want do delete root");
  EXPECT_EQ(Outcome(Root.Get("/delete_client.vxcmd?clientid=" + RootId)), "error: no such user");

  EXPECT_EQ(Outcome(Root.Get("/ask_delete_client.vxcmd?clientid=" + QuietId)), "choice: you really want do delete quiet");
  EXPECT_EQ(Outcome(Root.Get("/delete_sclient.vxcmd?clientid=" + QuietId)), "error: no such user");
  // The daemon starts with one server, so the added one has id 2, which the next step selects. The
  // question about quiet was asked while server 1 was selected, and the yes is sent under server
  // 2, where that id names nobody.
  ASSERT_EQ(Outcome(Root.Post("/add_server.vxcmd", "SERVERUDPPORT=" + std::to_string(FreeUdpPort()) + "&SERVERNAME=second")),
            "ok: server config has been changed");
  ASSERT_EQ(Outcome(Root.Get("/select_server.vxcmd?serverid=2")), "index.html");
  EXPECT_EQ(Outcome(Root.Get("/delete_client.vxcmd?clientid=" + QuietId)), "error: no such user");

  TWebClient Again(Daemon.HTTPPort());
  EXPECT_EQ(Again.LoginSuperadmin("root", "rootpw").Location, "index.html");
  EXPECT_TRUE(AccountLogsIn(Daemon, Daemon.Port(), "quiet", "quietpw"));
}

TEST(E2EWebCommands, LoginsAndServerAdminChangesWriteTheAuditLines) {
  TServerSetup Setup = CommandSetup();
  Setup.ExtraIni = "[log]\nsa=1\n";
  TDaemon Daemon(Setup);
  TWebClient Root(Daemon.HTTPPort());
  ASSERT_EQ(Root.LoginSuperadmin("root", "rootpw").Location, "index.html");
  TWebClient Admin(Daemon.HTTPPort());
  ASSERT_EQ(Admin.LoginServerAdmin("boss", "bosspw", Daemon.Port()).Location, "index.html");
  // CLIENTSERVERADMIN makes aide a server admin, as one of the lines expected below reports the
  // creation of a server admin.
  EXPECT_EQ(Outcome(Admin.Post("/add_client.vxcmd", "CLIENTLOGINNAME=aide&CLIENTPW1=a&CLIENTPW2=a&CLIENTSERVERADMIN=1")),
            "ok: the user aide was added to server");
  EXPECT_EQ(Outcome(Root.Post("/add_sclient.vxcmd", "CLIENTLOGINNAME=extra&CLIENTPW1=e&CLIENTPW2=e")),
            "ok: the user extra was added to server");
  // Read once after all four actions. The lines are looked for as parts of the whole text, so
  // neither their order nor what stands around them matters.
  const std::string Log = Daemon.LogText();
  const std::string Lines[] = {
      "web : superserveradmin connected [IP: 127.0.0.1, LoginName: root]",
      "web : serveradmin connected [IP: 127.0.0.1, LoginName: boss, ServerPort: " + std::to_string(Daemon.Port()) + "]",
      "web : serveradmin created by [LoginName: boss] for [LoginName: aide]",
      "web : superserveradmin created by [LoginName: root] for [LoginName: extra]"};
  for (const std::string& Line : Lines)
    EXPECT_TRUE(Contains(Log, Line)) << Line << "\n" << Log;
}

TEST(E2EWebCommands, ServerCommandsNeedTheirPermissions) {
  TServerSetup Setup = CommandSetup();
  // Takes from the server admins the rights behind the requests tried below, but leaves them the
  // change of their own password. So the same edit command must be refused for quiet's account and
  // accepted for boss's.
  Setup.AdjustPrivileges = [](TServerPrivileges& Privileges) {
    for (TUserPermissions P : {upAdminRegisterPlayer, upPrivilegePlayerDelete, upAdminSetServerPermissions,
                               upAdminChangeUserPassword, upAdminEditServerName})
      Privileges[ugSA].Exclude(P);
    Privileges[ugSA].Include(upAdminChangeOwnPassword);
  };
  TDaemon Daemon(Setup);
  TWebClient Admin(Daemon.HTTPPort());
  ASSERT_EQ(Admin.LoginServerAdmin("boss", "bosspw", Daemon.Port()).Location, "index.html");
  const std::string Quiet = ListedId(Admin.Get("/accounts.html").Body, "ask_delete_client.vxcmd", "quiet");
  const std::string Boss = ListedId(Admin.Get("/accounts.html").Body, "ask_delete_client.vxcmd", "boss");
  ASSERT_FALSE(Quiet.empty());
  ASSERT_FALSE(Boss.empty());
  // The fields stand in the query of a GET, which the commands read like a posted form. The
  // question before a deletion is in the list too: it needs the same right as the deletion.
  for (const std::string& Path : std::vector<std::string>{
           std::string("/add_client.vxcmd?CLIENTLOGINNAME=x&CLIENTPW1=a&CLIENTPW2=a"),
        "/ask_delete_client.vxcmd?clientid=" + Quiet, "/delete_client.vxcmd?clientid=" + Quiet,
        std::string("/permissions_server.vxcmd"),
        // Another's account, whatever CLIENT claims.
        "/edit_client.vxcmd?CLIENTID=" + Quiet + "&CLIENT=boss&CLIENTPW1=p&CLIENTPW2=p",
        "/settings_server.vxcmd?SERVERNAME=renamed&SERVERTYPE=1&SERVERWELCOMEMESSAGE=welcome+to+the+e2e+server"})
    EXPECT_EQ(Outcome(Admin.Get(Path)), "error: invalid permissions") << Path;
  // Had the edit or the deletion been carried out despite the error, this login would fail.
  EXPECT_TRUE(AccountLogsIn(Daemon, Daemon.Port(), "quiet", "quietpw"));

  // The form repeats that boss is a server admin, so the password is the only thing the edit
  // changes.
  EXPECT_EQ(Outcome(Admin.Get("/edit_client.vxcmd?CLIENTID=" + Boss + "&CLIENT=boss&CLIENTPW1=bosspw2&CLIENTPW2=bosspw2&"
                              "CLIENTSERVERADMIN=1")),
            "ok: the user boss was edited");
  EXPECT_TRUE(AccountLogsIn(Daemon, Daemon.Port(), "boss", "bosspw2"));
}

TEST(E2EWebCommands, ServersAreAddedStartedStoppedAndDeleted) {
  TDaemon Daemon(CommandSetup());
  TWebClient Root(Daemon.HTTPPort());
  ASSERT_EQ(Root.LoginSuperadmin("root", "rootpw").Location, "index.html");
  const uint16_t Port = FreeUdpPort();
  const std::string Add = "SERVERUDPPORT=" + std::to_string(Port) +
                          "&SERVERNAME=second&SERVERMAXUSERS=8&SERVERTYPE=2&CODECSPEEX8000=1&SERVERWELCOMEMESSAGE=hi";
  // Two ports are refused first: the one of the server that is already there, and one above 65535,
  // the largest UDP port.
  EXPECT_EQ(Outcome(Root.Post("/add_server.vxcmd", "SERVERUDPPORT=" + std::to_string(Daemon.Port()))),
            "error: there is already an server with the same udpport");
  EXPECT_EQ(Outcome(Root.Post("/add_server.vxcmd", "SERVERUDPPORT=70000")), "error: invalid udpport");
  EXPECT_EQ(Outcome(Root.Post("/add_server.vxcmd", Add)), "ok: server config has been changed");
  // Adding stores the server but does not run it; it answers only after the start command below.
  EXPECT_FALSE(AnswersLogins(Daemon, Port));

  const std::string Id = "2";
  EXPECT_TRUE(Contains(Root.Get("/index.html").Body, "select_server.vxcmd?serverid=2"));
  // A start is refused with the same text for an id without a server, for a server that already
  // runs and, at the end of the test, for a deleted one.
  EXPECT_EQ(Outcome(Root.Get("/start_server.vxcmd?serverid=0")), "error: server has been NOT started");
  EXPECT_EQ(Outcome(Root.Get("/start_server.vxcmd?serverid=" + Id)), "ok: server has been started");
  EXPECT_EQ(Outcome(Root.Get("/start_server.vxcmd?serverid=" + Id)), "error: server has been NOT started");
  {
    TClientOptions Options = Daemon.ClientOptions();
    Options.ServerPort = Port;
    TClientSession Client(Options);
    // A login without entering is enough, since the reply already carries the name and the welcome
    // text that Add set.
    const TLoginReply Reply = Client.Login(AnonymousLogin("visitor"), Wait);
    EXPECT_EQ(Reply.LoginResult, 1);
    EXPECT_EQ(Reply.ServerName, "second");
    EXPECT_EQ(Reply.MessageText, "hi");
  }
  // Only a stopped server can be deleted, and the question already says so instead of leaving it
  // to the yes.
  EXPECT_EQ(Outcome(Root.Get("/ask_delete_server.vxcmd?serverid=" + Id)), "error: server is running, cant delete it");
  EXPECT_EQ(Outcome(Root.Get("/stop_server.vxcmd?serverid=" + Id)), "ok: server has been stopped");
  EXPECT_EQ(Outcome(Root.Get("/stop_server.vxcmd?serverid=" + Id)), "error: server has been NOT stopped");
  EXPECT_FALSE(AnswersLogins(Daemon, Port));
  EXPECT_TRUE(AnswersLogins(Daemon, Daemon.Port()));

  EXPECT_EQ(Outcome(Root.Get("/ask_delete_server.vxcmd?serverid=" + Id)), "choice: you really want do delete server 2");
  // The answer deletes only the server the question named.
  EXPECT_EQ(Outcome(Root.Get("/delete_server.vxcmd?serverid=1")), "error: your selected server is invalid");
  // The yes with the wrong id above did not use up the question, so the right one is still taken
  // here.
  EXPECT_EQ(Outcome(Root.Get("/delete_server.vxcmd?serverid=" + Id)), "ok: server was deleted");
  // and only once.
  EXPECT_EQ(Outcome(Root.Get("/delete_server.vxcmd?serverid=" + Id)), "error: your selected server is invalid");
  EXPECT_FALSE(Contains(Root.Get("/index.html").Body, "select_server.vxcmd?serverid=2"));
  EXPECT_EQ(Outcome(Root.Get("/start_server.vxcmd?serverid=" + Id)), "error: server has been NOT started");
}

TEST(E2EWebCommands, SettingsChangedOnTheWebReachTheConnectedClients) {
  TDaemon Daemon(CommandSetup());
  // The player joins before the change, so what it receives below is the notice of a change and
  // not part of its own login.
  TClientSession Player(Daemon.ClientOptions());
  ASSERT_TRUE(Player.Join(AnonymousLogin("listener"), "", Wait));
  TWebClient Root(Daemon.HTTPPort());
  ASSERT_EQ(Root.LoginSuperadmin("root", "rootpw").Location, "index.html");
  ASSERT_EQ(Outcome(Root.Get("/select_server.vxcmd?serverid=1")), "index.html");

  // The UDP port is the current one, as a running server refuses another. Together with the other
  // values this leaves the name and the codecs as what the second save is about.
  const std::string Same = "SERVERUDPPORT=" + std::to_string(Daemon.Port()) +
                           "&SERVERMAXUSERS=32&SERVERTYPE=1&SERVERWELCOMEMESSAGE=welcome+to+the+e2e+server";
  EXPECT_EQ(Outcome(Root.Post("/settings_server.vxcmd", "SERVERUDPPORT=" + std::to_string(FreeUdpPort()) +
                                                            "&SERVERNAME=x&SERVERMAXUSERS=32")),
            "error: if you want to edit udpport, please stop first the server");
  EXPECT_EQ(Outcome(Root.Post("/settings_server.vxcmd", Same + "&SERVERNAME=renamed&CODECSPEEX8000=1")),
            "ok: server config has been changed");
  const auto Notice = Player.Client().WaitForCommandCode(140, Wait);
  ASSERT_TRUE(Notice);
  // Guards the reads below: byte 336 holds the length of the name, and the seven characters of
  // "renamed" take bytes 337 to 343, so the payload needs at least 344 bytes.
  ASSERT_GT(Notice->Payload.size(), 336u + 7);
  EXPECT_EQ(std::string(Notice->Payload.begin() + 337, Notice->Payload.begin() + 337 + Notice->Payload[336]),
            "renamed");
  // A superadmin's save stores the codecs: only Speex 8.0 (codec 8) is left allowed.
  EXPECT_EQ(Notice->Payload[0] | Notice->Payload[1] << 8 | Notice->Payload[2] << 16 | Notice->Payload[3] << 24, 1 << 8);

  TClientSession Late(Daemon.ClientOptions());
  // A login after the change shows that the server keeps the new name and did not merely announce
  // it.
  EXPECT_EQ(Late.Login(AnonymousLogin("late"), Wait).ServerName, "renamed");
}

// A number field that is not a number answers the command's error and changes nothing, not even
// the fields before it in memory.
TEST(E2EWebCommands, ANumberFieldThatIsNoNumberIsRefusedBeforeAnythingChanges) {
  TDaemon Daemon(CommandSetup());
  TWebClient Root(Daemon.HTTPPort());
  ASSERT_EQ(Root.LoginSuperadmin("root", "rootpw").Location, "index.html");
  const std::string Port = std::to_string(Daemon.Port());
  // Each form carries a valid new name beside the bad number, so "Changed" turning up anywhere
  // below would mean that part of the form was applied. A missing number, an empty one and a word
  // are refused alike.
  const struct {
    const char* Command;
    std::string Form;
    const char* Outcome;
  } Cases[] = {
      {"/settings_basic.vxcmd", "BASIC_ISPNAME=Changed&BASIC_ADMINEMAIL=a%40b.c&basic_country=abc",
       "error: invalid country"},
      {"/settings_basic.vxcmd", "BASIC_ISPNAME=Changed&WEBPOST_ENABLED=1", "error: invalid country"},
      {"/add_server.vxcmd", "SERVERUDPPORT=port&SERVERNAME=Changed", "error: invalid udpport"},
      {"/settings_server.vxcmd", "SERVERUDPPORT=&SERVERNAME=Changed&SERVERMAXUSERS=32", "error: invalid udpport"},
      {"/settings_server.vxcmd", "SERVERUDPPORT=" + Port + "&SERVERNAME=Changed&SERVERMAXUSERS=many",
       "error: invalid maxusers"},
  };
  // Without a selected server the settings_server cases would end in that error and never reach
  // the number fields.
  ASSERT_EQ(Outcome(Root.Get("/select_server.vxcmd?serverid=1")), "index.html");
  for (const auto& Case : Cases)
    EXPECT_EQ(Outcome(Root.Post(Case.Command, Case.Form)), Case.Outcome) << Case.Command << "?" << Case.Form;
  // The pages show what the running daemon holds, the ini file below what it has written; a
  // half-applied save could show in either.
  EXPECT_FALSE(Contains(Root.Get("/settings_basic.html").Body, "Changed"));
  EXPECT_FALSE(Contains(Root.Get("/server_settings.html").Body, "Changed"));
  EXPECT_FALSE(Contains(Root.Get("/index.html").Body, "Changed"));
  std::ifstream Ini(Daemon.Dir() / "server.ini");
  EXPECT_FALSE(Contains({std::istreambuf_iterator<char>(Ini), {}}, "Changed"));
  // The refusals have to be ordinary answers, with no exception logged on the way to them.
  EXPECT_FALSE(Contains(Daemon.LogText(), "Exception")) << Daemon.LogText();
}

// The group's page offers some permissions; a save changes those and keeps the rest as stored.
TEST(E2EWebCommands, PermissionSaveChangesOnlyWhatThePageOffers) {
  TServerSetup Setup = CommandSetup();
  Setup.AdjustPrivileges = [](TServerPrivileges& Privileges) {
    Privileges[ugCA].Include(upAdminAddServer);  // hidden on the channel admins' page
    // Granted at the start, so that the save below can be seen to take it away.
    Privileges[ugCA].Include(upKickPlayerFromChannel);
  };
  TDaemon Daemon(Setup);
  TWebClient Root(Daemon.HTTPPort());
  ASSERT_EQ(Root.LoginSuperadmin("root", "rootpw").Location, "index.html");
  ASSERT_EQ(Outcome(Root.Get("/select_server.vxcmd?serverid=1")), "index.html");

  // A permission save applies to the page its session has open. No page has been opened yet, so
  // there is nothing to apply it to.
  EXPECT_EQ(Outcome(Root.Post("/permissions_server.vxcmd", "ugCA_upKickPlayerFromChannel=1")),
            "error: no permission page was opened");
  const std::string Page = Root.Get("/permissions_ca.html").Body;
  EXPECT_TRUE(Contains(Page, "ugCA_upKickPlayerFromChannel"));
  EXPECT_FALSE(Contains(Page, "ugCA_upAdminAddServer"));
  // The form asks for three things: to take away a permission the page does not offer, which must
  // be ignored, to take away one it offers, and to grant another.
  EXPECT_EQ(Outcome(Root.Post("/permissions_server.vxcmd", "ugCA_upAdminAddServer=0&"
                                                            "ugCA_upKickPlayerFromChannel=0&ugCA_upChannelEditTopic=1")),
            "ok: server config has been changed");

  // The test process reads the database itself, past the daemon, so it points SQLDir at the SQL
  // files before it uses the storage.
  SQLDir = std::string(VX_RUNTIME_DIR) + "/sqlite_sql/";
  TSQLiteStorage Storage((Daemon.Dir() / "server.dbs").string());
  const TUserPermissionSet CA = DBLoadServerPrivileges(&Storage, 1, "_ugCA");
  EXPECT_TRUE(CA.Has(upAdminAddServer));
  EXPECT_FALSE(CA.Has(upKickPlayerFromChannel));
  EXPECT_TRUE(CA.Has(upChannelEditTopic));
  // The page is used up: a second save without opening it again changes nothing.
  EXPECT_EQ(Outcome(Root.Post("/permissions_server.vxcmd", "ugCA_upKickPlayerFromChannel=1")),
            "error: no permission page was opened");
}

// Two administrators, A and B, have the same page open. B saves a change; A saves a change of other
// fields after it. What B changed stays, what A changed is stored; a field both changed has A's
// value, the later save's.
struct TTwoSessions {
  explicit TTwoSessions(const TDaemon& Daemon) : Daemon(Daemon), A(LoggedIn()), B(LoggedIn()) {}

  // A superadmin session with the first server selected.
  TWebClient LoggedIn() const {
    TWebClient Client(Daemon.HTTPPort());
    // Thrown rather than asserted, because gtest's ASSERT macros need a function that returns
    // void. gtest reports the exception as a failure of the test.
    if (Client.LoginSuperadmin("root", "rootpw").Location != "index.html" ||
        Outcome(Client.Get("/select_server.vxcmd?serverid=1")) != "index.html")
      throw std::runtime_error("the superadmin login failed");
    return Client;
  }
  // The page's form as a session that has just logged in sees it: what is stored.
  TWebForm Fresh(const std::string& Page, const std::string& Action) const {
    // A session of its own does the reading: going through A or B would open the page anew in that
    // session and change what its next save is measured against.
    TWebClient Reader = LoggedIn();
    return TWebForm(Reader.Get(Page).Body, Action);
  }

  // Must stay declared before A and B: members are initialized in this order, and LoggedIn, which
  // makes both, already uses it. It is a reference, so the daemon has to outlive this object.
  const TDaemon& Daemon;
  TWebClient A, B;
};

// Each field and box of the settings page is changed once by B and kept by A's later save, and once
// by A, in two rounds that swap which of them changes which half.
TEST(E2EWebCommands, ASettingsSaveChangesOnlyTheFieldsItsUserChanged) {
  TServerSetup Setup = CommandSetup();
  // With some codecs off from the start, flipping the boxes below sets some of them as well as
  // clearing others.
  Setup.DisabledCodecs = {1, 4, 9};
  TDaemon Daemon(Setup);
  TTwoSessions Sessions(Daemon);
  // Only a stopped server takes another UDP port.
  ASSERT_EQ(Outcome(Sessions.A.Get("/stop_server.vxcmd?serverid=1")), "ok: server has been stopped");
  const std::string Page = "/server_settings.html";
  const std::string Action = "settings_server.vxcmd";
  // Makes a new value that the server accepts for the field: a free port, one user more, the other
  // server type, or the shown text with the user's letter added. "x" changed by B becomes "xb", so
  // a failure shows whose text was stored.
  const auto Changed = [](const std::string& Field, const std::string& Shown, const std::string& By) -> std::string {
    if (Field == "SERVERUDPPORT") return std::to_string(FreeUdpPort());
    if (Field == "SERVERMAXUSERS") return std::to_string(std::stoi(Shown) + 1);
    if (Field == "SERVERTYPE") return Shown == "1" ? "2" : "1";
    return Shown + By;
  };
  const std::vector<std::string> Texts = {"SERVERNAME",           "SERVERUDPPORT",        "SERVERMAXUSERS",
                                          "SERVERPASSWORD",       "SERVERTYPE",           "SERVERWELCOMEMESSAGE",
                                          "SERVERWEBPOSTLINKURL", "SERVERWEBPOSTPOSTURL"};
  const std::vector<std::string> Boxes = Sessions.Fresh(Page, Action).Boxes();
  // The boxes are read from the page, so one that went missing there would silently go untested;
  // the fixed count turns that into a failure.
  ASSERT_EQ(Boxes.size(), 13u);
  for (int Round = 0; Round < 2; ++Round) {
    // Both forms are loaded before either is saved, so A's is out of date by the time it is
    // posted.
    TWebForm OfA(Sessions.A.Get(Page).Body, Action);
    TWebForm OfB(Sessions.B.Get(Page).Body, Action);
    // Expected starts as the page that both users were shown and then takes the changes of both.
    TWebForm Expected = OfA;
    for (size_t F = 0; F < Texts.size() + Boxes.size(); ++F) {
      // Texts and boxes are counted in one run and split by parity: in round 0 B changes the even
      // ones and A the odd ones, in round 1 the other way round. With 8 texts and 13 boxes F goes
      // from 0 to 20, and F = 8 is the first box.
      TWebForm& Changer = F % 2 == static_cast<size_t>(Round) ? OfB : OfA;
      const std::string By = &Changer == &OfB ? "b" : "a";
      if (F < Texts.size()) {
        const std::string Value = Changed(Texts[F], Changer.Value(Texts[F]), By);
        Changer.Set(Texts[F], Value);
        Expected.Set(Texts[F], Value);
      } else {
        const std::string& Box = Boxes[F - Texts.size()];
        Changer.Tick(Box, !Changer.Ticked(Box));
        Expected.Tick(Box, !Expected.Ticked(Box));
      }
    }
    // B has to save first. A's form then still holds the old values of B's fields, and a save that
    // stored the whole form would put them back.
    ASSERT_EQ(Outcome(Sessions.B.Post("/" + Action, OfB.Encoded())), "ok: server config has been changed");
    ASSERT_EQ(Outcome(Sessions.A.Post("/" + Action, OfA.Encoded())), "ok: server config has been changed");
    const TWebForm Stored = Sessions.Fresh(Page, Action);
    for (const std::string& Field : Texts)
      EXPECT_EQ(Stored.Value(Field), Expected.Value(Field)) << Field << " in round " << Round;
    for (const std::string& Box : Boxes)
      EXPECT_EQ(Stored.Ticked(Box), Expected.Ticked(Box)) << Box << " in round " << Round;
  }
}

TEST(E2EWebCommands, OfTwoSavesOfTheSameFieldTheLaterWins) {
  TDaemon Daemon(CommandSetup());
  TTwoSessions Sessions(Daemon);
  TWebForm OfA(Sessions.A.Get("/server_settings.html").Body, "settings_server.vxcmd");
  TWebForm OfB(Sessions.B.Get("/server_settings.html").Body, "settings_server.vxcmd");
  // Both change the name, but only B the welcome text. The name must end as A's, the later save,
  // while B's text must survive A's form, which still holds the old one.
  OfB.Set("SERVERNAME", "named by B");
  OfB.Set("SERVERWELCOMEMESSAGE", "welcomed by B");
  OfA.Set("SERVERNAME", "named by A");
  ASSERT_EQ(Outcome(Sessions.B.Post("/settings_server.vxcmd", OfB.Encoded())), "ok: server config has been changed");
  ASSERT_EQ(Outcome(Sessions.A.Post("/settings_server.vxcmd", OfA.Encoded())), "ok: server config has been changed");
  const TWebForm Stored = Sessions.Fresh("/server_settings.html", "settings_server.vxcmd");
  EXPECT_EQ(Stored.Value("SERVERNAME"), "named by A");
  EXPECT_EQ(Stored.Value("SERVERWELCOMEMESSAGE"), "welcomed by B");
}

// Every box of each group's page, as for the settings: changed once by B and kept by A's later save.
TEST(E2EWebCommands, APermissionSaveChangesOnlyTheBoxesItsUserChanged) {
  TDaemon Daemon(CommandSetup());
  TTwoSessions Sessions(Daemon);
  const std::string Action = "permissions_server.vxcmd";
  // Each group has its own page with its own boxes, so both rounds are run for each of them.
  for (const char* Group : {"sa", "ca", "op", "v", "r", "u"}) {
    const std::string Page = std::string("/permissions_") + Group + ".html";
    for (int Round = 0; Round < 2; ++Round) {
      // Opened anew in each round, since a permission save uses up the page its session has open.
      // Both are opened before the first save, so A's form is out of date when it is posted.
      TWebForm OfA(Sessions.A.Get(Page).Body, Action);
      TWebForm OfB(Sessions.B.Get(Page).Body, Action);
      TWebForm Expected = OfA;
      const std::vector<std::string> Boxes = OfA.Boxes();
      // With a single box, one of the two users would change nothing in a round, and the test
      // would prove nothing about keeping the other's change.
      ASSERT_GT(Boxes.size(), 1u) << Page;
      for (size_t I = 0; I < Boxes.size(); ++I) {
        TWebForm& Changer = I % 2 == static_cast<size_t>(Round) ? OfB : OfA;
        Changer.Tick(Boxes[I], !Changer.Ticked(Boxes[I]));
        Expected.Tick(Boxes[I], !Expected.Ticked(Boxes[I]));
      }
      ASSERT_EQ(Outcome(Sessions.B.Post("/" + Action, OfB.Encoded())), "ok: server config has been changed") << Page;
      ASSERT_EQ(Outcome(Sessions.A.Post("/" + Action, OfA.Encoded())), "ok: server config has been changed") << Page;
      const TWebForm Stored = Sessions.Fresh(Page, Action);
      for (const std::string& Box : Boxes)
        EXPECT_EQ(Stored.Ticked(Box), Expected.Ticked(Box)) << Box << " in round " << Round;
    }
  }
}

// Two tabs: the session knows only the server selected last. Each form names the server of its
// page, so a form of another server's page is refused instead of being saved to the selected one.
TEST(E2EWebCommands, AFormOfAnotherServersPageIsRefused) {
  TDaemon Daemon(CommandSetup());
  TWebClient Root(Daemon.HTTPPort());
  ASSERT_EQ(Root.LoginSuperadmin("root", "rootpw").Location, "index.html");
  ASSERT_EQ(Outcome(Root.Get("/select_server.vxcmd?serverid=1")), "index.html");
  // The pages have to carry the id of the server they were made for; the refusal below rests on
  // the form sending it back.
  for (const char* Page : {"/server_settings.html", "/accounts.html", "/account_edit.html", "/permissions_u.html"})
    EXPECT_TRUE(Contains(Root.Get(Page).Body, "name=\"serverid\" value=\"1\"")) << Page;

  const std::string Settings = "SERVERUDPPORT=" + std::to_string(Daemon.Port()) + "&SERVERNAME=Changed&SERVERMAXUSERS=32";
  const std::string Refused = "error: this page is of another server than the one selected, please open it again";
  // The forms name server 2 while server 1 is selected. No second server is needed for this: the
  // id only has to differ from the selected one.
  const std::pair<const char*, std::string> Forms[] = {
      {"/settings_server.vxcmd", "serverid=2&" + Settings},
      {"/add_client.vxcmd", "serverid=2&CLIENTLOGINNAME=Changed&CLIENTPW1=pw&CLIENTPW2=pw"},
      {"/permissions_server.vxcmd", "serverid=2&permissiongroup=ugU"},
  };
  for (const auto& [Command, Form] : Forms) EXPECT_EQ(Outcome(Root.Post(Command, Form)), Refused) << Command;
  EXPECT_FALSE(Contains(Root.Get("/server_settings.html").Body, "Changed"));
  EXPECT_FALSE(Contains(Root.Get("/accounts.html").Body, "Changed"));

  // The same settings with the matching id are stored, so the id alone was the ground for the
  // refusal above.
  EXPECT_EQ(Outcome(Root.Post("/settings_server.vxcmd", "serverid=1&" + Settings)), "ok: server config has been changed");
  EXPECT_TRUE(Contains(Root.Get("/server_settings.html").Body, "Changed"));
}

// Two tabs: the session knows only the page opened last, so the form of the page opened before it
// is refused instead of being saved over the other group.
TEST(E2EWebCommands, APermissionFormOfAnotherGroupsPageIsRefused) {
  TServerSetup Setup = CommandSetup();
  // Both rights start opposite to what a wrongly applied form would leave. The topic right is off
  // and the form would grant it; the kick right is on, and a save over the wrong group would clear
  // it.
  Setup.AdjustPrivileges = [](TServerPrivileges& Privileges) {
    Privileges[ugCA].Exclude(upChannelEditTopic);
    Privileges[ugSA].Include(upKickPlayerFromChannel);
  };
  TDaemon Daemon(Setup);
  TWebClient Root(Daemon.HTTPPort());
  ASSERT_EQ(Root.LoginSuperadmin("root", "rootpw").Location, "index.html");
  ASSERT_EQ(Outcome(Root.Get("/select_server.vxcmd?serverid=1")), "index.html");

  // The order matters: the page for ugCA is opened first and the one for ugSA last, so the session
  // holds the latter when the form of the former is posted.
  ASSERT_TRUE(Contains(Root.Get("/permissions_ca.html").Body, "ugCA_upChannelEditTopic"));
  ASSERT_TRUE(Contains(Root.Get("/permissions_sa.html").Body, "ugSA_upKickPlayerFromChannel"));
  EXPECT_EQ(Outcome(Root.Post("/permissions_server.vxcmd", "ugCA_upChannelEditTopic=1")),
            "error: this permission page is out of date, please open it again");
  SQLDir = std::string(VX_RUNTIME_DIR) + "/sqlite_sql/";
  TSQLiteStorage Storage((Daemon.Dir() / "server.dbs").string());
  EXPECT_FALSE(DBLoadServerPrivileges(&Storage, 1, "_ugCA").Has(upChannelEditTopic));
  EXPECT_TRUE(DBLoadServerPrivileges(&Storage, 1, "_ugSA").Has(upKickPlayerFromChannel));
  // With no box ticked the form still names its group, so it does not clear the other group either.
  EXPECT_EQ(Outcome(Root.Post("/permissions_server.vxcmd", "permissiongroup=ugCA")),
            "error: this permission page is out of date, please open it again");
  EXPECT_TRUE(DBLoadServerPrivileges(&Storage, 1, "_ugSA").Has(upKickPlayerFromChannel));

  // The page opened last still saves its own group.
  EXPECT_TRUE(Contains(Root.Get("/permissions_sa.html").Body, "name=\"permissiongroup\" value=\"ugSA\""));
  // The form ticks one box and leaves the kick right out. A box that the page offers and the form
  // does not send counts as cleared, so that right must be gone afterwards.
  EXPECT_EQ(Outcome(Root.Post("/permissions_server.vxcmd", "permissiongroup=ugSA&ugSA_upAccessVoice=1")),
            "ok: server config has been changed");
  EXPECT_FALSE(DBLoadServerPrivileges(&Storage, 1, "_ugSA").Has(upKickPlayerFromChannel));
  EXPECT_FALSE(DBLoadServerPrivileges(&Storage, 1, "_ugCA").Has(upChannelEditTopic));
}

// The second superadmin gives the edit and the deletion a target other than the account that is
// logged in.
TServerSetup LockedDatabaseSetup() {
  TServerSetup Setup = CommandSetup();
  Setup.SuperAdmins.push_back({"spare", "sparepw"});
  return Setup;
}

// The search goes on one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
size_t Occurrences(const std::string& Text, const std::string& Part) {
  size_t Count = 0;
  for (size_t At = Text.find(Part); At != std::string::npos; At = Text.find(Part, At + 1)) ++Count;
  return Count;
}

// Another process holding the database's write lock, as a backup would: both logins, sent at
// once from several sessions, complete without their last-online stamp, each of which is logged.
TEST(E2EWebCommands, BothLoginsCompleteWhileTheDatabaseIsWriteLocked) {
  TDaemon Daemon(LockedDatabaseSetup());
  // Taken once the daemon is up and held over the logins and the page reads alike. Being declared
  // after Daemon, it is destroyed first, before the daemon is shut down.
  const TDatabaseWriteLock Lock((Daemon.Dir() / "server.dbs").string());
  ASSERT_TRUE(Lock.Locked());
  constexpr size_t Together = 3;
  // Each login has its own client, because a client stores the cookie of its answer in itself and
  // must not be shared between threads.
  std::vector<std::unique_ptr<TWebClient>> Roots, Admins;
  // Sized before the threads start: each thread writes only its own element and no vector grows
  // meanwhile, so no mutex is needed.
  std::vector<std::string> RootOutcomes(Together), AdminOutcomes(Together);
  for (size_t I = 0; I < Together; ++I) {
    Roots.push_back(std::make_unique<TWebClient>(Daemon.HTTPPort()));
    Admins.push_back(std::make_unique<TWebClient>(Daemon.HTTPPort()));
  }
  // The HTTP library parses answers with function-local statics; made here first, before the
  // threads, since ThreadSanitizer cannot see the library's own guard of them.
  ASSERT_EQ(TWebClient(Daemon.HTTPPort()).Get("/slogin.html").Status, 200);
  {
    std::vector<std::thread> Logins;
    for (size_t I = 0; I < Together; ++I) {
      Logins.emplace_back([&, I] { RootOutcomes[I] = Outcome(Roots[I]->LoginSuperadmin("root", "rootpw")); });
      Logins.emplace_back(
          [&, I] { AdminOutcomes[I] = Outcome(Admins[I]->LoginServerAdmin("boss", "bosspw", Daemon.Port())); });
    }
    // All are joined before the outcomes are read. It also has to happen before Logins is
    // destroyed, as destroying a std::thread that is still joinable ends the program.
    for (std::thread& Login : Logins) Login.join();
  }
  for (size_t I = 0; I < Together; ++I) {
    EXPECT_EQ(RootOutcomes[I], "index.html");
    // The lock stops writes only, so a list page can still be read. That it names the account also
    // shows that the session is really logged in.
    EXPECT_FALSE(ListedId(Roots[I]->Get("/saccounts.html").Body, "ask_delete_sclient.vxcmd", "root").empty());
    EXPECT_EQ(AdminOutcomes[I], "index.html");
    EXPECT_FALSE(ListedId(Admins[I]->Get("/accounts.html").Body, "ask_delete_client.vxcmd", "boss").empty());
  }
  // One line for each login: three by root and three by boss make 2 * 3 = 6.
  EXPECT_EQ(Occurrences(Daemon.LogText(), "SetClientLastOnline Exception: "), 2 * Together) << Daemon.LogText();
}

// Every command whose storage write the lock refuses answers the error page itself with 503 and
// a text that says so; the lock gone, the same writes are stored.
TEST(E2EWebCommands, WritesRefusedByAWriteLockedDatabaseAnswerTheErrorPage) {
  TDaemon Daemon(LockedDatabaseSetup());
  TWebClient Root(Daemon.HTTPPort());
  ASSERT_EQ(Root.LoginSuperadmin("root", "rootpw").Location, "index.html");
  TWebClient Admin(Daemon.HTTPPort());
  ASSERT_EQ(Admin.LoginServerAdmin("boss", "bosspw", Daemon.Port()).Location, "index.html");
  // Logins and ids are dealt with before the lock is taken, so that the requests made under it are
  // just the writes being tested.
  const std::string Spare = ListedId(Root.Get("/saccounts.html").Body, "ask_delete_sclient.vxcmd", "spare");
  const std::string Quiet = ListedId(Admin.Get("/accounts.html").Body, "ask_delete_client.vxcmd", "quiet");
  ASSERT_FALSE(Spare.empty());
  ASSERT_FALSE(Quiet.empty());
  // The delete questions write nothing and are answered as ever.
  ASSERT_EQ(Outcome(Root.Get("/ask_delete_sclient.vxcmd?CLIENTID=" + Spare)), "choice: you really want do delete spare");
  ASSERT_EQ(Outcome(Admin.Get("/ask_delete_client.vxcmd?CLIENTID=" + Quiet)), "choice: you really want do delete quiet");
  struct TCase {
    TWebClient& Client;
    std::string Path;
    std::string Form;
  };
  // The names are free, the passwords equal and the port unused, so nothing but the lock stands in
  // the way of these writes.
  const TCase Writes[] = {
      {Root, "/add_sclient.vxcmd", "CLIENTLOGINNAME=extra&CLIENTPW1=extrapw&CLIENTPW2=extrapw"},
      {Root, "/edit_sclient.vxcmd", "CLIENTID=" + Spare + "&CLIENT=spare&CLIENTPW1=newpw&CLIENTPW2=newpw"},
      {Root, "/delete_sclient.vxcmd", "clientid=" + Spare},
      {Root, "/add_server.vxcmd", "SERVERUDPPORT=" + std::to_string(FreeUdpPort()) + "&SERVERNAME=second"},
      {Admin, "/add_client.vxcmd", "CLIENTLOGINNAME=newbie&CLIENTPW1=newpw&CLIENTPW2=newpw"},
      {Admin, "/edit_client.vxcmd", "CLIENTID=" + Quiet + "&CLIENT=quiet&CLIENTPW1=newpw&CLIENTPW2=newpw"},
      {Admin, "/delete_client.vxcmd", "clientid=" + Quiet},
      {Admin, "/settings_server.vxcmd", "SERVERNAME=renamed"},
  };
  {
    // In a block of its own, so that the lock is gone at its end and writes can be tried again
    // below.
    const TDatabaseWriteLock Lock((Daemon.Dir() / "server.dbs").string());
    ASSERT_TRUE(Lock.Locked());
    for (const TCase& Case : Writes) {
      // The raw answer is kept instead of its Outcome, because the error page comes as the body of
      // the 503 itself and not through a redirect to error_box.html.
      const TWebAnswer A = Case.Client.Post(Case.Path, Case.Form);
      EXPECT_EQ(A.Status, 503) << Case.Path;
      EXPECT_TRUE(Contains(A.Body, "<h1>error occured</h1>")) << Case.Path << "\n" << A.Body;
      EXPECT_TRUE(Contains(A.Body, "database error: ")) << Case.Path << "\n" << A.Body;
    }
  }
  // The end of this line is SQLite's own message for a lock it could not get, which ties the
  // failures to the lock and not to the forms.
  EXPECT_TRUE(Contains(Daemon.LogText(), "Progress_COMMAND Exception: EInvalidField.DatabaseError: database is locked"));
  // Had the refused add left the account behind, this would be answered with "a user with name
  // already exists".
  EXPECT_EQ(Outcome(Admin.Post("/add_client.vxcmd", "CLIENTLOGINNAME=newbie&CLIENTPW1=newpw&CLIENTPW2=newpw")),
            "ok: the user newbie was added to server");
  EXPECT_EQ(Outcome(Admin.Post("/settings_server.vxcmd", "SERVERNAME=renamed")), "ok: server config has been changed");
}

}  // namespace
