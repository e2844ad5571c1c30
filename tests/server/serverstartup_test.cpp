// The start-up's storage and virtual-server steps: in this process, and through the real daemon.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fcntl.h>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "accounts_u.h"
#include "loopback_socket.h"
#include "globalstorage_u.h"
#include "logdebug.h"
#include "protocolclient_u.h"
#include "server_storage_sqlite_u.h"
#include "serverobject_u.h"
#include "serverpaths_u.h"
#include "serverstartup_u.h"
#include "storage_schema.h"
#include "test_dir.h"
#include "virtualserverstartup_u.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Whether some socket holds the UDP port on the loopback address.
bool UdpPortInUse(uint16_t Port) {
  // The probe tries to bind the port itself. A failure counts as "in use" only with EADDRINUSE, so
  // other bind errors give false. SO_REUSEADDR is not set, as it could let the bind succeed beside
  // another socket.
  const int Fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in Address{};
  Address.sin_family = AF_INET;
  Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  Address.sin_port = htons(Port);
  // errno is read in the same expression as the bind, before close() gets a chance to change it.
  const bool InUse = ::bind(Fd, reinterpret_cast<sockaddr*>(&Address), sizeof Address) != 0 && errno == EADDRINUSE;
  ::close(Fd);
  return InUse;
}

// getline drops the line ends, and a newline at the end of the text does not add an empty last
// line.
std::vector<std::string> Lines(const std::string& Text) {
  std::vector<std::string> Result;
  std::istringstream Stream(Text);
  for (std::string Line; std::getline(Stream, Line);) Result.push_back(Line);
  return Result;
}

// The rows of a query on a database file, opened for this query only.
std::unique_ptr<TStorageContainer> QueryDatabase(const std::string& DatabaseFile, const std::string& SQL) {
  // The storage and its lock end with this function while the rows are handed to the caller, so
  // nobody holds the database file open when a server start follows.
  TSQLiteStorage Storage(DatabaseFile);
  TStorageLock Guard(Storage);
  Storage.SetSQL(SQL);
  return Storage.OpenSQL();
}

int CountRows(const std::string& DatabaseFile, const std::string& SQL) {
  const auto Rows = QueryDatabase(DatabaseFile, SQL);
  // OpenSQL gives a null pointer when a query finds no row, which counts as 0 here.
  return Rows ? Rows->Count() : 0;
}

// login name -> password, from the file a first start writes.
std::vector<std::pair<std::string, std::string>> GeneratedPasswords(const std::string& FileName) {
  std::vector<std::pair<std::string, std::string>> Accounts;
  for (const std::string& Line : Lines(ReadFile(FileName))) {
    // The numbers below are the lengths of the two labels, 10 and 11. In "username: admin
    // password: abc123" the labels start at 0 and 15, so the name is the 5 characters from 10 and
    // the password is everything from 26. Lines without both labels are skipped.
    const auto Name = Line.find("username: ");
    const auto Password = Line.find(" password: ");
    if (Name == std::string::npos || Password == std::string::npos) continue;
    Accounts.emplace_back(Line.substr(Name + 10, Password - Name - 10), Line.substr(Password + 11));
  }
  return Accounts;
}

// Shared by the in-process test and the daemon test. Run it after the server has stopped, on the
// database, password file and log of exactly one first start. The ASSERT lines leave just this
// helper, not the test that calls it, but they still mark the test as failed.
void ExpectFirstStartAccounts(const std::string& DatabaseFile, const std::string& PasswordFile,
                              const std::string& Log) {
  // The admin belongs to server 1, the id of the new default server, while the superadmin is
  // stored under server id 0. Privileges hold -1 for true. The unfiltered count of 2 then rules
  // out further accounts.
  EXPECT_EQ(CountRows(DatabaseFile, "SELECT i_server_id FROM vx2_servers WHERE i_server_udpport = 8767"), 1);
  EXPECT_EQ(CountRows(DatabaseFile, "SELECT i_client_id FROM vx2_clients WHERE s_client_name = 'admin' AND "
                                    "i_client_server_id = 1 AND b_client_privilege_serveradmin = -1"),
            1);
  EXPECT_EQ(CountRows(DatabaseFile, "SELECT i_client_id FROM vx2_clients WHERE s_client_name = 'superadmin' AND "
                                    "i_client_server_id = 0 AND b_client_privilege_serveradmin = -1"),
            1);
  EXPECT_EQ(CountRows(DatabaseFile, "SELECT i_client_id FROM vx2_clients"), 2);

  struct stat Info {};
  ASSERT_EQ(::stat(PasswordFile.c_str(), &Info), 0) << PasswordFile;
  // The mask leaves the permission bits and drops the file type. 0600 means that the owner alone
  // can read and write the generated passwords.
  EXPECT_EQ(Info.st_mode & 0777, 0600u);
  const auto Accounts = GeneratedPasswords(PasswordFile);
  // The indexing below needs both entries, so a wrong count has to end the helper here.
  ASSERT_EQ(Accounts.size(), 2u) << ReadFile(PasswordFile);
  EXPECT_EQ(Accounts[0].first, "admin");
  EXPECT_EQ(Accounts[1].first, "superadmin");

  TSQLiteStorage Storage(DatabaseFile);
  for (const auto& [Name, Password] : Accounts) {
    EXPECT_EQ(Password.size(), 6u);
    EXPECT_EQ(Password.find_first_not_of("abcdefghijklmnopqrstuvwxyz1234567890"), std::string::npos) << Password;
    // Only the file shows a password; the log and the database do not.
    EXPECT_EQ(Log.find("password: " + Password), std::string::npos) << Log;
    // Searching for the password as plain text must find nothing; the login check below shows that
    // what is stored still accepts it.
    EXPECT_EQ(CountRows(DatabaseFile, "SELECT i_client_id FROM vx2_clients WHERE s_client_password = '" + Password + "'"),
              0);
    // The server id has to match the one the account is stored under, 1 for admin and 0 for
    // superadmin. The record found belongs to this code, which frees it after the check.
    TClientRecord* Login = DBVerifyLogin(Storage, Name == "admin" ? 1 : 0, Name, Password);
    EXPECT_NE(Login, nullptr) << Name;
    FreeAndClearClient(Login);
  }
  // Both account lines name the password file where a password could stand. The newline at the end
  // of the text searched for makes sure that nothing follows the path on that line.
  for (const std::string& Line :
       {std::string("Default VirtualServer created"),
        "admin account info: username: admin password: written to " + PasswordFile + "\n",
        "superadmin account info: username: superadmin password: written to " + PasswordFile + "\n"})
    EXPECT_NE(Log.find(Line), std::string::npos) << Line << "\n" << Log;
}

// Runs Start_Server and Stop_Server inside the test process. The options that the program would
// get on its command line are passed through SetProgramArguments, with each path pointing into the
// test's own directory.
class StartServerTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The program in a directory of its own, apart from its database.
    fs::create_directories(Dir.File("bin"));
    const std::vector<std::string> Arguments = {
        Program(),
        "-ini=" + Dir.File("server.ini"),
        "-db=" + Dir.File("server.dbs"),
        "-log=" + Dir.File("server.log"),
        "-pid=" + Dir.File("server.pid"),
        "-badnames=" + Dir.File("bad_names.txt"),
        "-sql=" VX_SOURCE_DIR "/sqlite_sql/",
    };
    // The pointers refer to the strings inside Arguments, so they are collected after that vector
    // is complete; adding a string later could move the others and leave the pointers dangling.
    std::vector<const char*> Pointers;
    for (const std::string& A : Arguments) Pointers.push_back(A.c_str());
    SetProgramArguments(static_cast<int>(Pointers.size()), Pointers.data());
    // BoundToIp1 puts the servers on the loopback address, the same address that UdpPortInUse
    // probes.
    WriteFile(Dir.File("server.ini"), "[Main Config]\nTCPQueryPort=0\nBoundToIp1=127.0.0.1\n");
  }

  void TearDown() override {
    // A test that ends early through an ASSERT may not have reached Stop_Server, and the global
    // log would then stay open on a file in a directory that is about to go away.
    if (GlobalLog) FreeLog();
  }

  std::string Program() const { return Dir.File("bin/voxmantled"); }
  std::string PasswordFile() const { return Dir.File(FirstStartPasswordsFileName); }

  TTestDir Dir;
};

TEST_F(StartServerTest, FirstStartCreatesTheDefaultServerAndAccountsOnce) {
  ASSERT_TRUE(Start_Server()) << ReadFile(Dir.File("server.log"));
  EXPECT_NE(GlobalStorage, nullptr);
  // Beside the database, not the program: an installed program's directory is often read-only.
  EXPECT_EQ(FirstStartPasswordsFile(), PasswordFile());
  Stop_Server();
  EXPECT_EQ(GlobalStorage, nullptr);
  EXPECT_EQ(VirtualServerList, nullptr);
  ExpectFirstStartAccounts(Dir.File("server.dbs"), PasswordFile(), ReadFile(Dir.File("server.log")));
  // The other half of the rule above: the program's own directory stays free of the password file.
  EXPECT_FALSE(fs::exists(Dir.File(std::string("bin/") + FirstStartPasswordsFileName)));

  // A second start finds the server row: no default server and no accounts are made again.
  fs::remove(PasswordFile());
  ASSERT_TRUE(Start_Server());
  Stop_Server();
  EXPECT_EQ(CountRows(Dir.File("server.dbs"), "SELECT i_server_id FROM vx2_servers"), 1);
  EXPECT_EQ(CountRows(Dir.File("server.dbs"), "SELECT i_client_id FROM vx2_clients"), 2);
  EXPECT_FALSE(fs::exists(PasswordFile()));
}

// A start that cannot know whether servers are stored, or cannot hand on the generated passwords,
// fails and leaves the database without a server or an account.
TEST_F(StartServerTest, UnreadableServerListOrPasswordFileFailsTheStartAndCreatesNothing) {
  fs::copy(VX_SOURCE_DIR "/sqlite_sql", Dir.File("statements"));
  // The start needs this statement to learn which servers are stored. Without it, an empty list
  // and an unreadable one could be confused, and a default server might be added beside existing
  // ones.
  fs::remove(Dir.File("statements/read_servers.sql"));
  const std::string Statements = "-sql=" + Dir.File("statements/");
  // An empty Argument means that the usual options are enough, and an empty Blocker that no
  // directory is put in the way. Line is the text the log must contain.
  struct TCase {
    std::string Argument;
    std::string Blocker;  // a directory in the way of a file
    std::string Line;
  } Cases[] = {
      {Statements, "", "Start_Server: unable to read " + Dir.File("statements/read_servers.sql")},
      {"", PasswordFile(),
       "Start_Server: unable to write the first start passwords to " + PasswordFile() + ", no default server created"},
  };
  for (const TCase& Case : Cases) {
    std::vector<std::string> Arguments = {Program(), "-ini=" + Dir.File("server.ini"), "-db=" + Dir.File("server.dbs"),
                                          "-log=" + Dir.File("server.log"), "-sql=" VX_SOURCE_DIR "/sqlite_sql/",
                                          "-badnames=" + Dir.File("bad_names.txt")};
    // The case's option comes after the usual ones, so a second -sql has to win over the first for
    // this test to reach the copied statements.
    if (!Case.Argument.empty()) Arguments.push_back(Case.Argument);
    std::vector<const char*> Pointers;
    for (const std::string& A : Arguments) Pointers.push_back(A.c_str());
    SetProgramArguments(static_cast<int>(Pointers.size()), Pointers.data());
    // A directory with the password file's name makes opening that file for writing fail, whatever
    // rights the test runs with.
    if (!Case.Blocker.empty()) fs::create_directory(Case.Blocker);
    // The second start meets the database that the first failure left behind. If the first had
    // stored a server row before failing, the second would find it and succeed without anyone ever
    // getting the passwords.
    for (int Start = 0; Start < 2; ++Start) {
      EXPECT_FALSE(Start_Server()) << Case.Line;
      Stop_Server();
    }
    EXPECT_NE(ReadFile(Dir.File("server.log")).find(Case.Line), std::string::npos) << ReadFile(Dir.File("server.log"));
    EXPECT_EQ(CountRows(Dir.File("server.dbs"), "SELECT i_server_id FROM vx2_servers"), 0);
    EXPECT_EQ(CountRows(Dir.File("server.dbs"), "SELECT i_client_id FROM vx2_clients"), 0);
    // Each case starts with a new log, so its expected line cannot come from the case before it.
    fs::remove(Dir.File("server.log"));
    if (!Case.Blocker.empty()) fs::remove(Case.Blocker);
  }
}

// An account that a first start cannot store (here: its name is taken already) does not keep the
// other from being stored; the failure has its line, and the start goes on.
TEST_F(StartServerTest, FirstStartStoresEachAccountItCan) {
  // Taken names the account whose row exists before the start, and Stored the one that must still
  // get through. The two cases swap the roles, so the result does not depend on which account is
  // stored first.
  struct TCase {
    std::string Taken;
    int32_t TakenServerID;  // 1: the id the default server gets
    std::string Stored;
    int32_t StoredServerID;
  } Cases[] = {{"admin", 1, "superadmin", 0}, {"superadmin", 0, "admin", 1}};
  for (const TCase& Case : Cases) {
    // Removing the database makes the next start a first start again. fs::remove just returns
    // false for a file that does not exist, as in the first round.
    for (const std::string& File : {Dir.File("server.dbs"), Dir.File("server.log"), PasswordFile()}) fs::remove(File);
    {
      // The block closes this storage and gives up its lock before Start_Server opens the same
      // file.
      TSQLiteStorage Storage(Dir.File("server.dbs"));
      ASSERT_TRUE(CreateTables(Storage, VX_SOURCE_DIR "/sqlite_sql/"));
      TStorageLock Guard(Storage);
      // The tables exist but vx2_servers stays empty, so the start still counts as a first one.
      // The row uses the server id that the new account will get, which makes the names collide.
      Storage.SetSQL("INSERT INTO vx2_clients (i_client_server_id, s_client_name, s_client_password, "
                     "b_client_privilege_serveradmin, dt_client_created) VALUES (" +
                     std::to_string(Case.TakenServerID) + ", '" + Case.Taken + "', 'older', -1, '')");
      ASSERT_TRUE(Storage.ExecSQL());
    }
    ASSERT_TRUE(Start_Server()) << Case.Taken;
    Stop_Server();

    const std::string Log = ReadFile(Dir.File("server.log"));
    EXPECT_NE(Log.find("Start_Server: unable to store the first start account " + Case.Taken + "\n"), std::string::npos)
        << Log;
    // The success line must be absent for the account that failed, since its generated password
    // would not open the older account.
    EXPECT_EQ(Log.find(FirstStartAccountLogLine(Case.Taken, PasswordFile())), std::string::npos) << Log;
    EXPECT_NE(Log.find(FirstStartAccountLogLine(Case.Stored, PasswordFile())), std::string::npos) << Log;
    // Two rows are the older one and the newly stored one; a third would mean that the taken name
    // was stored twice.
    EXPECT_EQ(CountRows(Dir.File("server.dbs"), "SELECT i_client_id FROM vx2_clients"), 2);
    int LoggedIn = 0;
    TSQLiteStorage Storage(Dir.File("server.dbs"));
    for (const auto& [Name, Password] : GeneratedPasswords(PasswordFile())) {
      // Just the stored account is tried. If the file did not list it, no login would run and
      // LoggedIn would stay 0, so the check for 1 covers the file and the database together.
      if (Name != Case.Stored) continue;
      TClientRecord* Login = DBVerifyLogin(Storage, Case.StoredServerID, Name, Password);
      LoggedIn += Login ? 1 : 0;
      FreeAndClearClient(Login);
    }
    EXPECT_EQ(LoggedIn, 1) << Case.Stored;
  }
}

TEST_F(StartServerTest, ActiveStoredServersRunInactiveOnesDoNot) {
  // This first start is there to create the tables and the default server row, which the SQL below
  // then changes.
  ASSERT_TRUE(Start_Server());
  Stop_Server();
  const uint16_t PortA = FreeUdpPort();
  const uint16_t PortB = FreeUdpPort();
  {
    TSQLiteStorage Storage(Dir.File("server.dbs"));
    TStorageLock Guard(Storage);
    // At this point the table has a single row, so the UPDATE needs no WHERE. The inserted row
    // gets id 2 and is inactive, which is why server 1 must run on PortA and server 2 must not
    // exist.
    Storage.SetSQL("UPDATE vx2_servers SET i_server_udpport = " + std::to_string(PortA) +
                   ";\nINSERT INTO vx2_servers (i_server_udpport, b_server_active) VALUES (" + std::to_string(PortB) +
                   ", 0);");
    Storage.ExecSQL();
  }
  ASSERT_TRUE(Start_Server());
  EXPECT_NE(GetVirtualServer(1), nullptr);
  EXPECT_EQ(GetVirtualServer(2), nullptr);
  EXPECT_TRUE(UdpPortInUse(PortA));
  EXPECT_FALSE(UdpPortInUse(PortB));
  Stop_Server();
  // The port must be free again once Stop_Server returns; otherwise a restart in the same process
  // could not bind it.
  EXPECT_FALSE(UdpPortInUse(PortA));
}

TEST_F(StartServerTest, StorageThatCannotBeOpenedFailsTheStart) {
  // Argument overrides one of the usual options, Ini becomes the whole server.ini for the case,
  // and Line is the reason expected in the log.
  struct TCase {
    std::string Argument;
    std::string Ini;
    std::string Line;
  } Cases[] = {
      {"-db=" + Dir.File("no-such-dir/server.dbs"), "", "Start_Server: unable to open database"},
      {"-sql=" + Dir.File("no-statements/"), "", "Start_Server: unable to create tables"},
      {"", "[DBEXPRESS]\nActive=1\n", "Start_Server: unable to open database"},
  };
  for (const TCase& Case : Cases) {
    std::vector<std::string> Arguments = {Program(), "-ini=" + Dir.File("server.ini"), "-db=" + Dir.File("x.dbs"),
                                          "-log=" + Dir.File("server.log"), "-sql=" VX_SOURCE_DIR "/sqlite_sql/",
                                          "-badnames=" + Dir.File("bad_names.txt")};
    if (!Case.Argument.empty()) Arguments.push_back(Case.Argument);
    std::vector<const char*> Pointers;
    for (const std::string& A : Arguments) Pointers.push_back(A.c_str());
    SetProgramArguments(static_cast<int>(Pointers.size()), Pointers.data());
    WriteFile(Dir.File("server.ini"), Case.Ini);
    EXPECT_FALSE(Start_Server()) << Case.Line;
    Stop_Server();
    EXPECT_NE(ReadFile(Dir.File("server.log")).find(Case.Line), std::string::npos) << Case.Line;
    fs::remove(Dir.File("server.log"));
  }
  // "yes" is not "1": SQLite.
  WriteFile(Dir.File("server.ini"), "[DBEXPRESS]\nActive=yes\n");
  EXPECT_TRUE(Start_Server());
  Stop_Server();
}

// The real program, in a directory of its own as a user installs it.
class DaemonStartupTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The daemon detaches from the process that started it and becomes an orphan. As a subreaper,
    // this test process inherits it as a child, and without that waitpid could not report its end
    // or exit status.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    SQLDir = VX_SOURCE_DIR "/sqlite_sql/";  // for the account checks made here
    Program = Dir.File("voxmantled");
    fs::copy_file(VX_RUNTIME_DIR "/voxmantled", Program);
    // The daemon is started without options, so it has to find its statements, ini file and
    // database beside the program.
    fs::copy(VX_SOURCE_DIR "/sqlite_sql", Dir.File("sqlite_sql"));
    WriteFile(Dir.File("server.ini"), "[Main Config]\nTCPQueryPort=0\nBoundToIp1=127.0.0.1\n");
  }

  void TearDown() override {
    // DaemonPid is still set here when a test ended before StopDaemon, so a failed test does not
    // leave a server running.
    if (DaemonPid > 0) {
      ::kill(DaemonPid, SIGTERM);
      // -3 means that the daemon did not react to SIGTERM in time. After SIGKILL a second wait
      // collects the child, so no zombie is left.
      if (WaitForExit(15s) == -3) ::kill(DaemonPid, SIGKILL), WaitForExit(5s);
    }
  }

  // Starts the daemon and waits until its start-up is through.
  void StartDaemon() {
    // The forked process becomes the starter, which exits with 0 once the daemon is up. Waiting
    // for it therefore waits for the whole start-up, and the pid file then names the process that
    // stays.
    const pid_t Starter = ::fork();
    if (Starter == 0) {
      // After the fork the child makes nothing but plain system calls. If execl fails, _exit ends
      // it without running the test program's exit handlers or flushing its buffers twice, and
      // status 127 fails the check in the parent.
      const int Null = ::open("/dev/null", O_WRONLY);
      ::dup2(Null, STDOUT_FILENO);
      ::execl(Program.c_str(), Program.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    int Status = 0;
    ASSERT_EQ(::waitpid(Starter, &Status, 0), Starter);
    ASSERT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) == 0) << ReadFile(Dir.File("server.log"));
    DaemonPid = std::stoi(ReadFile(Dir.File("server.pid")));
  }

  int StopDaemon() {
    EXPECT_EQ(::kill(DaemonPid, SIGTERM), 0);
    const int Status = WaitForExit(15s);
    // Cleared so that TearDown does not signal a process that is already gone; the pid might by
    // then belong to another one.
    DaemonPid = 0;
    return Status;
  }

  // Gives the exit status when the daemon ended by itself, -1 when a signal ended it, -2 when
  // waitpid failed, for instance because it is no child of this process, and -3 when the time ran
  // out.
  int WaitForExit(std::chrono::seconds Timeout) {
    const auto Deadline = std::chrono::steady_clock::now() + Timeout;
    while (std::chrono::steady_clock::now() < Deadline) {
      int Status = 0;
      // WNOHANG makes waitpid return 0 at once while the daemon still runs; the loop then sleeps
      // 20 ms and asks again until the deadline.
      const pid_t Done = ::waitpid(DaemonPid, &Status, WNOHANG);
      if (Done == DaemonPid) return WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
      if (Done < 0) return -2;
      std::this_thread::sleep_for(20ms);
    }
    return -3;
  }

  TTestDir Dir;
  std::string Program;
  pid_t DaemonPid = 0;
};

TEST_F(DaemonStartupTest, FirstStartStoresTheDefaultServerAndALaterStartServesItsPort) {
  StartDaemon();
  EXPECT_EQ(StopDaemon(), 0);
  ExpectFirstStartAccounts(Dir.File("server.dbs"), Dir.File(FirstStartPasswordsFileName),
                           ReadFile(Dir.File("server.log")));

  // The default port is fixed; the next start runs the stored server on a port chosen free.
  const uint16_t Port = FreeUdpPort();
  {
    TSQLiteStorage Storage(Dir.File("server.dbs"));
    TStorageLock Guard(Storage);
    // The daemon is stopped at this point, so the change cannot collide with it; the stored port
    // is read at the next start.
    Storage.SetSQL("UPDATE vx2_servers SET i_server_udpport = " + std::to_string(Port));
    Storage.ExecSQL();
  }
  StartDaemon();
  EXPECT_TRUE(UdpPortInUse(Port));
  // It answers a login with the generated admin account, and refuses a wrong password.
  const auto Accounts = GeneratedPasswords(Dir.File(FirstStartPasswordsFileName));
  ASSERT_EQ(Accounts.size(), 2u);
  // Accounts[0] is the admin, as checked above. The refused attempt uses the same password with an
  // "x" added, so the two logins differ in the password and the nickname alone.
  for (const auto& [Password, Accepted] : {std::pair{Accounts[0].second, true}, std::pair{Accounts[0].second + "x", false}}) {
    TClientOptions Options;
    Options.ServerPort = Port;
    TProtocolClient Client(Options);
    TLoginRequest Request;
    Request.LoginKind = 2;
    Request.LoginName = "admin";
    Request.LoginPassword = Password;
    Request.Nickname = Accepted ? "e2e" : "e2e-wrong";
    const TLoginReply Reply = Client.Login(Request, 5000);
    if (Accepted) {
      EXPECT_EQ(Reply.LoginResult, 1);
      EXPECT_EQ(Reply.ServerName, "Voxmantle Server");
    } else {
      EXPECT_LT(Reply.LoginResult, 0);
    }
  }
  const std::string Log = ReadFile(Dir.File("server.log"));
  EXPECT_NE(Log.find("Started VirtualServer id:1 with port:" + std::to_string(Port)), std::string::npos) << Log;
  // The second start found the stored server, so it must not have generated accounts again.
  EXPECT_EQ(CountRows(Dir.File("server.dbs"), "SELECT i_client_id FROM vx2_clients"), 2);
  EXPECT_EQ(StopDaemon(), 0);
  EXPECT_FALSE(UdpPortInUse(Port));
  EXPECT_NE(ReadFile(Dir.File("server.log")).find("Stopped VirtualServer id:1 with port:" + std::to_string(Port)),
            std::string::npos);
}

}  // namespace
