/*
 * Builds a private daemon per test: the constructor picks free ports, fills the database and ini
 * file in the temporary directory, forks the built program on them, and reads the log to learn
 * whether the server came up. The ports tie the steps together, since they are written into the
 * database and the ini before the start, so a retry redoes everything. The pid read from the pid
 * file is the only handle on the running process; Stop() uses it up, and the destructor turns a
 * bad exit or sanitizer output into a test failure. The free functions at the end build login
 * requests and retry logins.
 */
#include "daemon_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <thread>

#include "accounts_u.h"
#include "channelobject_u.h"
#include "global_types.h"
#include "loopback_socket.h"
#include "process_wait.h"
#include "server_storage_sqlite_u.h"
#include "serverobject_u.h"
#include "serverpaths_u.h"
#include "serverprivileges_u.h"
#include "serverrecord_u.h"
#include "storage_functions.h"
#include "storage_schema.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Used both for filling the database here and as the daemon's -sql argument, so the two work from
// the same statement files.
const std::string StatementDir = std::string(VX_RUNTIME_DIR) + "/sqlite_sql/";

std::string ReadAll(const fs::path& File) { return ReadFile(File.string()); }

}  // namespace

TDaemon::TDaemon(const TServerSetup& Setup) {
  // The daemon's starter exits at once; the daemon is adopted by this process, which reaps it.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  // Between the probe and the daemon's bind another process may take the port: then the server
  // did not start, and the run is made again on another port.
  for (int Attempt = 0;; ++Attempt) {
    FPort = FreeUdpPort();
    FHTTPPort = Setup.Web ? FreeLoopbackPort(SOCK_STREAM) : 0;
    FQueryPort = Setup.QueryInterface ? FreeLoopbackPort(SOCK_STREAM) : 0;
    // A retry must not see the last attempt: old log lines would satisfy or fail the search below,
    // and SQLite's -wal and -shm files belong to the database being replaced.
    for (const char* File : {"server.dbs", "server.dbs-wal", "server.dbs-shm", "server.log"}) fs::remove(FDir / File);
    PrepareDatabase(Setup);
    WriteIni(Setup);
    if (Setup.AdjustDocs) PrepareDocs(Setup);
    Start(Setup);
    // The log is searched once, without polling, so these lines have to be written by the time the
    // starter process exits.
    if (LogText().find("Started VirtualServer id:") != std::string::npos &&
        LogText().find("WebInterface startup failed") == std::string::npos &&
        LogText().find("TCPQuery startup failed") == std::string::npos)
      break;
    // Stopping comes before the throw because the destructor does not run for an object whose
    // constructor threw. Attempts 0, 1 and 2 make three tries in all.
    Stop();
    if (Attempt == 2) throw std::runtime_error("the virtual server did not start:\n" + LogText());
  }
}

TDaemon::~TDaemon() {
  // After a test's own call to Stop() this yields 0, and the real status went to that caller; the
  // sanitizer files are still checked.
  const int Status = Stop();
  // A daemon that crashed, or that a sanitizer stopped, fails the test that ran it.
  std::string Reports;
  // The error_code overload gives an empty range instead of throwing when the directory cannot be
  // opened, as an exception leaving a destructor ends the process.
  std::error_code Ignored;
  for (const auto& Entry : fs::directory_iterator(FDir, Ignored))
    if (Entry.path().filename().string().rfind("sanitizer", 0) == 0) Reports += ReadAll(Entry.path());
  if (Status != 0 || !Reports.empty()) ADD_FAILURE() << "daemon ended with status " << Status << "\n" << Reports;
}

void TDaemon::PrepareDatabase(const TServerSetup& Setup) {
  SQLDir = StatementDir;
  // Local to this function, so it is destroyed before Start() launches the daemon on the same
  // file.
  TSQLiteStorage Storage((FDir / "server.dbs").string());
  if (!CreateTables(Storage, SQLDir)) throw std::runtime_error("tables not created");
  UpgradeDatabase(Storage, SQLDir);

  TServerRecord Rec;
  Rec.ServerID = NewServer(Storage, FPort, SQLDir);
  Rec.Port = FPort;
  Rec.Name = Setup.Name;
  Rec.WelcomeMessage = Setup.Welcome;
  Rec.MaxUsers = Setup.MaxUsers;
  Rec.Password = Setup.Password;
  Rec.ServerType = Setup.Clan ? stClanServer : stPublicServer;
  Rec.Codecs.fill(true);
  // at() throws on a codec number outside the array instead of writing past it.
  for (const int Codec : Setup.DisabledCodecs) Rec.Codecs.at(static_cast<size_t>(Codec)) = false;
  SaveServerToDB(&Storage, Rec);

  TServerPrivileges Privileges{};
  SetDefaultServerPrivileges(Privileges);
  if (Setup.AdjustPrivileges) Setup.AdjustPrivileges(Privileges);
  for (int G = ugSA; G <= ugAnonymous; ++G)
    DBSaveServerPrivileges(&Storage, Rec.ServerID, StoredGroupName(static_cast<TUserGroup>(G)),
                           Privileges[static_cast<size_t>(G)]);

  // Login name to database id, needed at the end for the channel privileges. Superadmins are not
  // entered here.
  std::map<std::string, int32_t> AccountIds;
  for (const TAccountSetup& A : Setup.Accounts) {
    TClientRecord* Account = NewClient();
    Account->LoginName = A.LoginName;
    Account->ServerFlags = A.ServerAdmin ? sfServerAdmin : 0;
    Account->SetNewPassword(A.Password);
    const int32_t Result = DBAddUser(Storage, Rec.ServerID, Account);
    // The id has to be copied before the record is freed; the result is checked only after that,
    // so the throw leaks nothing.
    AccountIds[A.LoginName] = Account->DBId;
    FreeAndClearClient(Account);
    if (Result != 0) throw std::runtime_error("account not stored: " + A.LoginName);
  }

  TChannels Channels(Rec.ServerID, &Storage);
  // Created before the channels of the setup: the golden byte tests count on Default being channel
  // 1 and the first listed channel being 2.
  Channels.CreateDefaultChannel();
  std::map<std::string, int32_t> Ids;
  for (const TChannelSetup& C : Setup.Channels) {
    // Owned here until AddChannel succeeds; release() then gives it up, while a failed add frees
    // it during the throw.
    auto Channel = std::make_unique<TChannelRecord>();
    Channel->Name = C.Name;
    Channel->Topic = C.Name + " topic";
    Channel->Description = C.Name + " description";
    Channel->Password = C.Password;
    Channel->Flags = C.Flags;
    Channel->MaxUsers = C.MaxUsers;
    Channel->Codec = 5;
    // A parent must be listed before its subchannels, or at() throws: "Corner" under "Lobby" works
    // because Lobby's id is already in the map. -1 marks a top-level channel.
    Channel->ParentId = C.Parent.empty() ? -1 : Ids.at(C.Parent);
    const int32_t Id = Channels.AddChannel(Channel.get());
    if (Id <= 0) throw std::runtime_error("channel not stored: " + C.Name);
    Channel.release();
    Ids[C.Name] = Id;
  }
  for (const TAccountSetup& A : Setup.SuperAdmins) {
    TClientRecord* Account = NewClient();
    Account->LoginName = A.LoginName;
    Account->SetNewPassword(A.Password);
    const int32_t Result = DBAddSuperUser(Storage, Account);
    FreeAndClearClient(Account);
    if (Result != 0) throw std::runtime_error("superadmin not stored: " + A.LoginName);
  }
  for (const TBanSetup& B : Setup.Bans) {
    const int32_t BanId = NewBan(Storage, Rec.ServerID, SQLDir, B.By, B.IP, B.Minutes);
    if (BanId <= 0) throw std::runtime_error("ban not stored: " + B.IP);
    const TStorageLock Guard(Storage);
    Storage.SetSQL("UPDATE vx2_bans SET dt_ban_created = :dtCreated WHERE i_ban_id = :iBanID");
    // Date-times count in days, so minutes are divided by 1440: 90 minutes ago subtracts 0.0625.
    // The .0 keeps the division from being cut to whole days.
    Storage.SetParamDateTime(":dtCreated", Now() - B.MinutesAgo / 1440.0);
    Storage.SetParamInteger(":iBanID", BanId);
    Storage.ExecSQL();
  }
  for (const TChannelPrivilegeSetup& P : Setup.ChannelPrivileges)
    Channels.DBSaveChannelPrivilege(Channels.GetChannelById(Ids.at(P.Channel)), AccountIds.at(P.LoginName), P.Flags);
}

void TDaemon::WriteIni(const TServerSetup& Setup) {
  std::ofstream(FDir / "whitelist.txt") << Setup.Whitelist;
  std::ofstream Ini(FDir / "server.ini");
  // A port of 0 is written for an interface that is off. ExtraIni comes last and so continues the
  // [Spam] section unless it opens with a section header of its own.
  Ini << "[Main Config]\nTCPQueryPort=" << FQueryPort << "\nBoundToIp=127.0.0.1\n"
      << "HTTPServer Enabled=" << (Setup.Web ? 1 : 0) << "\nHTTPServer Port=" << FHTTPPort << "\n"
      << "[WebPost]\nEnabled=0\n"
      << "[Spam]\nmax_commands=" << Setup.MaxCommands << "\nin_seconds=" << Setup.InSeconds << "\n"
      << Setup.ExtraIni;
}

void TDaemon::PrepareDocs(const TServerSetup& Setup) {
  const fs::path Docs = FDir / "httpdocs";
  // On a retry the copy from the previous attempt is still there, and fs::copy without an
  // overwrite option fails on existing files.
  fs::remove_all(Docs);
  fs::copy(fs::path(VX_RUNTIME_DIR) / "httpdocs", Docs, fs::copy_options::recursive);
  Setup.AdjustDocs(Docs);
}

void TDaemon::Start(const TServerSetup& Setup) {
  const std::string Program = std::string(VX_RUNTIME_DIR) + "/voxmantled";
  std::vector<std::string> Args = {Program,
                                   "-ini=" + (FDir / "server.ini").string(),
                                   "-db=" + (FDir / "server.dbs").string(),
                                   "-log=" + (FDir / "server.log").string(),
                                   "-pid=" + (FDir / "server.pid").string(),
                                   "-badnames=" + (FDir / "bad_names.txt").string(),
                                   "-sql=" + StatementDir};
  if (Setup.AdjustDocs) Args.push_back("-httpdocs=" + (FDir / "httpdocs").string());
  std::vector<char*> Argv;
  // These pointers refer into the strings of Args, so Args must be complete by now: a later
  // push_back could move the strings.
  for (auto& A : Args) Argv.push_back(A.data());
  Argv.push_back(nullptr);
  const pid_t Starter = ::fork();
  if (Starter < 0) throw std::runtime_error("fork failed");
  if (Starter == 0) {
    // The child leaves through _exit, which skips the exit handlers and stream flushing inherited
    // from the test process. 126 and 127 tell a failed chdir from a failed exec.
    if (::chdir(FDir.c_str()) != 0) ::_exit(126);
    // The daemon's standard error goes nowhere: sanitizer reports go to files beside its log.
    const std::string Report = "log_path=" + (FDir / "sanitizer").string();
    ::setenv("ASAN_OPTIONS", Report.c_str(), 1);
    ::setenv("UBSAN_OPTIONS", (Report + ":print_stacktrace=1").c_str(), 1);
    // The run's own ThreadSanitizer options (its suppressions) stay.
    const char* Tsan = ::getenv("TSAN_OPTIONS");
    ::setenv("TSAN_OPTIONS", ((Tsan ? std::string(Tsan) + ":" : std::string()) + Report).c_str(), 1);
    ::execv(Program.c_str(), Argv.data());
    ::_exit(127);
  }
  // This waits for the starter, not the daemon, whose pid comes from the pid file; stoi throws if
  // that file holds no number.
  const int Status = WaitForExit(Starter, 20s);
  if (Status != 0) throw std::runtime_error("daemon did not start, status " + std::to_string(Status));
  FPid = std::stoi(ReadAll(FDir / "server.pid"));
}

int TDaemon::Stop() {
  if (FPid <= 0) return 0;
  const pid_t Pid = FPid;
  // Cleared before the signal, so a second call returns 0 and cannot signal a pid the system has
  // since reused.
  FPid = 0;
  ::kill(Pid, SIGTERM);
  int Status = WaitForExit(Pid, 20s);
  // Still running after 20 seconds: it is killed and reaped, but Status stays -3, so the
  // destructor reports the hang as a failure.
  if (Status == -3) {
    ::kill(Pid, SIGKILL);
    WaitForExit(Pid, 5s);
  }
  return Status;
}

TClientOptions TDaemon::ClientOptions() const {
  TClientOptions Options;
  Options.ServerPort = FPort;
  return Options;
}

std::string TDaemon::LogText() const { return ReadAll(FDir / "server.log"); }

std::string TDaemon::FileText(const std::string& Name) const { return ReadAll(FDir / Name); }

TLoginRequest AnonymousLogin(const std::string& Nickname) {
  TLoginRequest R;
  R.LoginKind = 1;
  R.Nickname = Nickname;
  return R;
}

TLoginRequest AccountLogin(const std::string& Nickname, const std::string& LoginName, const std::string& Password) {
  TLoginRequest R;
  R.LoginKind = 2;
  R.Nickname = Nickname;
  R.LoginName = LoginName;
  R.LoginPassword = Password;
  return R;
}

int32_t LoginWhenFree(TClientSession& Session, const TLoginRequest& Request, int TimeoutMs,
                      std::chrono::milliseconds Patience) {
  constexpr int32_t ServerFull = -2, NicknameInUse = -4, AccountInUse = -7;
  const auto Deadline = std::chrono::steady_clock::now() + Patience;
  for (;;) {
    const int32_t Result = Session.Login(Request, TimeoutMs).LoginResult;
    const bool Held = Result == ServerFull || Result == NicknameInUse || Result == AccountInUse;
    // The deadline is tested after the login, so at least one attempt is made even with zero
    // Patience, and the last attempt may run past the deadline by up to its own duration. Any
    // other result, success or refusal, returns at once.
    if (!Held || std::chrono::steady_clock::now() >= Deadline) return Result;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}
