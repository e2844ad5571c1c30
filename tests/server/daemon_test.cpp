// Runs the built program, copied into a temporary directory of its own, as a user would.
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "loopback_socket.h"
#include "process_wait.h"
#include "test_dir.h"
#include "version_u.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The line of 63 dashes that frames the log's start and end messages, compared as a whole line.
const std::string Rule(63, '-');

// Status alone can't tell how a program was ended by a signal; it stays at -1 then, which no exit
// status can be.
struct TRun {
  int Status = -1;  // exit status, or -1 when the program did not exit normally
  std::string Output;
};

// Runs Program with Arguments and collects its standard output until every writer has closed it
// (the daemon sends its copy to /dev/null at once).
TRun RunProgram(const std::string& Program, const std::vector<std::string>& Arguments) {
  int Pipe[2];
  // Close-on-exec removes the child's two pipe descriptors at execv. The copy that dup2 makes on
  // standard output doesn't inherit the flag and is what the program writes to, so no hidden write
  // end keeps the pipe open.
  if (::pipe2(Pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  std::vector<std::string> Argv = {Program};
  Argv.insert(Argv.end(), Arguments.begin(), Arguments.end());
  // execv wants a null-terminated array of pointers. They point into the strings of Argv, which
  // must not change or grow from here on.
  std::vector<char*> ArgPointers;
  for (auto& A : Argv) ArgPointers.push_back(A.data());
  ArgPointers.push_back(nullptr);

  const pid_t Child = ::fork();
  // The child leaves by _exit if execv fails, so it neither runs the test program's exit handlers
  // nor flushes its buffers a second time. The caller then sees status 127.
  if (Child == 0) {
    ::dup2(Pipe[1], STDOUT_FILENO);
    ::execv(Program.c_str(), ArgPointers.data());
    ::_exit(127);
  }
  ::close(Pipe[1]);
  // The parent has to close its own write end before reading: read reports the end of the output
  // only when no write end is left, and the loop would otherwise last until the deadline.
  TRun Run;
  char Buffer[4096];
  const auto Deadline = std::chrono::steady_clock::now() + 30s;
  // poll waits at most 500 ms at a time, so the 30 second limit is looked at even while the
  // program is silent.
  while (std::chrono::steady_clock::now() < Deadline) {
    pollfd Poll{Pipe[0], POLLIN, 0};
    if (::poll(&Poll, 1, 500) <= 0) continue;
    const ssize_t Got = ::read(Pipe[0], Buffer, sizeof Buffer);
    // 0 means that the last writer has closed the pipe, a negative value that reading failed; both
    // end the collection.
    if (Got <= 0) break;
    Run.Output.append(Buffer, static_cast<size_t>(Got));
  }
  ::close(Pipe[0]);
  int Status = 0;
  ::waitpid(Child, &Status, 0);
  Run.Status = WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
  return Run;
}

// The newline at the end of the text gives no extra entry, but empty lines in between are kept:
// "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string> Lines(const std::string& Text) {
  std::vector<std::string> Result;
  std::istringstream Stream(Text);
  for (std::string Line; std::getline(Stream, Line);) Result.push_back(Line);
  return Result;
}

// "type,depth,category,<TAB>text" of a log line, without its time.
std::string WithoutTime(const std::string& Line) { return Line.size() > 18 ? Line.substr(18) : Line; }

// Each test gets a directory, two ports and at most one remembered daemon of its own. The files
// are expected beside the copied program, so the tests don't share any.
class DaemonTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The daemon outlives the process that started it and becomes an orphan. As a subreaper the
    // test process adopts it, which is what allows waitpid to collect its exit status later.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    InitVersionSuffix();
    Program = Dir.File("voxmantled");
    fs::copy_file(VX_RUNTIME_DIR "/voxmantled", Program);
    fs::copy(VX_SOURCE_DIR "/sqlite_sql", Dir.File("sqlite_sql"));  // the statement files beside it
    // Ports are picked at run time, so the daemon doesn't collide with a server already running on
    // the machine.
    QueryPort = FreeLoopbackPort(SOCK_STREAM);
    HttpPort = FreeLoopbackPort(SOCK_STREAM);
    // Every server socket of the daemon on loopback only.
    WriteFile(Dir.File("server.ini"), "[Main Config]\nBoundToIp1=127.0.0.1\nTCPQueryPort=" +
                                          std::to_string(QueryPort) + "\nHTTPServer Port=" +
                                          std::to_string(HttpPort) + "\n");
  }

  void TearDown() override {
    // DaemonPid must be positive, because kill with 0 would signal the test's own process group. A
    // result of -3 from WaitForExit means that the daemon is still running after 15 seconds, and
    // then it is killed.
    if (DaemonPid > 0 && ::kill(DaemonPid, SIGTERM) == 0 && WaitForExit(DaemonPid, 15s) == -3) {
      ::kill(DaemonPid, SIGKILL);
      WaitForExit(DaemonPid, 5s);
    }
  }

  // Returns when the starting process has ended and its output is closed; a daemon it has started
  // keeps running.
  TRun Run(const std::vector<std::string>& Arguments = {}) { return RunProgram(Program, Arguments); }

  // Starts the daemon and remembers its process id.
  void StartDaemon(const std::vector<std::string>& Arguments = {}, const std::string& Warning = "") {
    // The ASSERT_ checks here end this helper, not the calling test. Warning is the text expected
    // before the start message, empty for a normal start.
    const TRun Started = Run(Arguments);
    ASSERT_EQ(Started.Status, 0) << Started.Output;
    const std::string Prefix = Warning + "Voxmantle Server Daemon started with PID ";
    // rfind with position 0 looks at the start of the text only, so it works as a "starts with".
    ASSERT_EQ(Started.Output.rfind(Prefix, 0), 0u) << Started.Output;
    ASSERT_EQ(Started.Output.back(), '\n');
    // stoi stops at the newline after the number. The comparison below rebuilds the whole output
    // from that number and so rules out any further text.
    DaemonPid = std::stoi(Started.Output.substr(Prefix.size()));
    ASSERT_EQ(Started.Output, Prefix + std::to_string(DaemonPid) + "\n");
  }

  int StopDaemon() {
    EXPECT_EQ(::kill(DaemonPid, SIGTERM), 0);
    const int Status = WaitForExit(DaemonPid, 15s);
    // Forgotten once it has been waited for, so TearDown doesn't signal an id that the system may
    // have given to another process.
    DaemonPid = 0;
    return Status;
  }

  // The rest of the line after the time must be equal to Tail; a line that merely contains it
  // isn't counted.
  size_t CountLogLines(const std::string& LogFile, const std::string& Tail) const {
    size_t Count = 0;
    for (const auto& Line : Lines(ReadFile(LogFile)))
      if (WithoutTime(Line) == Tail) ++Count;
    return Count;
  }

  // Polls 500 times with pauses of 20 ms, so about 10 seconds at most. It is content with more
  // than Count lines; a test that needs the exact number counts again.
  bool WaitForLogLines(const std::string& LogFile, const std::string& Tail, size_t Count) const {
    for (int I = 0; I < 500; ++I) {
      if (CountLogLines(LogFile, Tail) >= Count) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  TTestDir Dir;
  std::string Program;
  uint16_t QueryPort = 0;
  uint16_t HttpPort = 0;
  // 0 means that there is no daemon to stop.
  pid_t DaemonPid = 0;
};

// Waited for by the tests as the sign that the start is complete; after it the files can be read.
const std::string ActivatedLine = "WARNING,Info,server,\tVoxmantle Server daemon activated";

TEST_F(DaemonTest, VersionAndHelpPrintTheirLinesAndTouchNothing) {
  // Built here and not as a constant at file level, because VersionSuffix is set up by
  // InitVersionSuffix in SetUp.
  const std::string Version = "Version Voxmantle v2.0.24.1 " + VersionSuffix + "\n";
  const std::string Help = Version +
                           "Command parameters:\n -db=<path>\n -ini=<path>\n -sql=<path>\n -log=<path>\n"
                           " -pid=<path>\n -badnames=<filename>\n -httpdocs=<path>\n -tcpquerydocs=<path>\n\n";
  // Covers one dash, two dashes and a slash, mixed letter case, and "-hx", which still counts as
  // help. The pointers refer to the two strings above.
  const std::pair<const char*, const std::string*> Cases[] = {
      {"-ver", &Version}, {"--VER", &Version}, {"-Version", &Version}, {"-h", &Help},   {"-hx", &Help},
      {"--HELP", &Help},  {"/?", &Help},       {"/h", &Help},          {"-?", &Help},   {"--?", &Help},
  };
  // With the config gone, the count at the end shows whether one of the runs created any file: the
  // program and sqlite_sql make two entries.
  fs::remove(Dir.File("server.ini"));
  for (const auto& [Argument, Expected] : Cases) {
    const TRun Result = Run({Argument});
    EXPECT_EQ(Result.Status, 0) << Argument;
    EXPECT_EQ(Result.Output, *Expected) << Argument;
  }
  // The program and its statement files only.
  EXPECT_EQ(std::distance(fs::directory_iterator(Dir.Path()), fs::directory_iterator()), 2);
}

TEST_F(DaemonTest, StartsInItsOwnDirectoryAndKeepsItsFilesThere) {
  StartDaemon();
  const std::string LogFile = Dir.File("server.log");
  ASSERT_TRUE(WaitForLogLines(LogFile, ActivatedLine, 1));

  // The file holds the bare number, without a newline.
  EXPECT_EQ(ReadFile(Dir.File("server.pid")), std::to_string(DaemonPid));
  EXPECT_EQ(fs::status(Dir.File("server.pid")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  const auto Log = Lines(ReadFile(LogFile));
  // Three lines of the header and four expected messages make seven; the header lines can then be
  // indexed without a further check.
  ASSERT_GE(Log.size(), 7u);
  EXPECT_EQ(Log[0], Rule);
  EXPECT_EQ(Log[1].rfind("-------------- log started at ", 0), 0u) << Log[1];
  EXPECT_EQ(Log[2], Rule);
  const std::vector<std::string> Expected = {
      "ALL,Info,server,\tServer init initialized",
      "ALL,Info,server,\tServer version: 2.0.24.1 " + VersionSuffix,
      "ALL,Info,server,\tServer init finished",
      ActivatedLine,
  };
  size_t Next = 0;
  for (size_t I = 3; I < Log.size() && Next < Expected.size(); ++I)
    if (WithoutTime(Log[I]) == Expected[Next]) ++Next;
  EXPECT_EQ(Next, Expected.size()) << ReadFile(LogFile);

  const std::string Ini = ReadFile(Dir.File("server.ini"));
  // The defaults the daemon adds to an ini file that came with just an address and two ports.
  const std::pair<const char*, std::vector<const char*>> Keys[] = {
      {"[Main Config]",
       {"ExternalIPDectection=1", "HTTPServer Enabled=1",
        "DateTimeFormat=dd-mm-yyyy hh:nn:ss", "AllowedClientNameChars=", "DisAllowedClientNameChars=()[]{}"}},
      {"[WebPost]",
       {"AdminEmail=na", "ISPLinkURL=na", "ISPName=Private", "ISPCountryNumber=0", "Enabled=1", "PostURL=",
        "ListPublic=1", "UserAgent=voxmantle"}},
      {"[log]",
       {"access_r=0", "access_u=0", "channel_registerred=0", "channel_unregisterred=0", "sa=0", "chat=0",
        "kick_server=0", "kick_channel=0"}},
      {"[Spam]", {"max_commands=10", "in_seconds=2"}},
  };
  const auto IniLines = Lines(Ini);
  for (const auto& [Section, Entries] : Keys) {
    const auto Start = std::find(IniLines.begin(), IniLines.end(), Section);
    ASSERT_NE(Start, IniLines.end()) << Section << "\n" << Ini;
    // A section ends at the next line that begins with a bracket, or at the end of the file.
    // Searching between the two makes an entry under the wrong heading fail.
    const auto End = std::find_if(Start + 1, IniLines.end(), [](const std::string& L) { return !L.empty() && L[0] == '['; });
    for (const char* Entry : Entries) EXPECT_NE(std::find(Start, End, Entry), End) << Entry << "\n" << Ini;
  }
  // The ports written by SetUp must survive when the daemon completes the file.
  EXPECT_NE(Ini.find("TCPQueryPort=" + std::to_string(QueryPort) + "\n"), std::string::npos) << Ini;
  EXPECT_NE(Ini.find("HTTPServer Port=" + std::to_string(HttpPort) + "\n"), std::string::npos) << Ini;
  EXPECT_EQ(Ini.find("GFX URL"), std::string::npos);
  EXPECT_EQ(ReadFile(Dir.File("bad_names.txt")), "server\n");
}

// The daemon promises that no signal but its four reaches any thread, and that the main thread,
// which never changes its mask, takes those four. A thread that blocks all signals is harmless:
// pthread_create starts every new thread so until the thread sets its inherited mask, and the
// sanitizers' helper threads stay so; such a thread is never a fault.
TEST_F(DaemonTest, NoThreadOfTheDaemonTakesASignalButItsFour) {
  StartDaemon();
  // The four signals the daemon may take; the others must be blocked in each thread that is looked
  // at.
  auto IsOpen = [](int Signal) { return Signal == SIGHUP || Signal == SIGUSR1 || Signal == SIGUSR2 || Signal == SIGTERM; };
  const std::string Task = "/proc/" + std::to_string(DaemonPid) + "/task";
  bool SawMain = false;
  for (const auto& Entry : fs::directory_iterator(Task)) {
    // A thread that ended since the listing has no status left to read.
    const auto Status = Lines(ReadFile((Entry.path() / "status").string()));
    const auto SigBlk = std::find_if(Status.begin(), Status.end(), [](const std::string& L) { return L.rfind("SigBlk:", 0) == 0; });
    if (SigBlk == Status.end()) continue;
    // The kernel gives the mask in hexadecimal. The first 7 characters are "SigBlk:", and stoull
    // skips the tab after them.
    const unsigned long long Mask = std::stoull(SigBlk->substr(7), nullptr, 16);
    // On Linux the main thread's id equals the process id.
    const bool Main = Entry.path().filename() == std::to_string(DaemonPid);
    SawMain = SawMain || Main;
    for (int Signal = 1; Signal <= 31; ++Signal) {
      if (Signal == SIGKILL || Signal == SIGSTOP) continue;  // cannot be blocked
      // Signal n is bit n - 1: SIGHUP, number 1, is bit 0 and SIGTERM, number 15, is bit 14. A set
      // bit means blocked.
      const bool Blocked = (Mask >> (Signal - 1)) & 1;
      if (!Blocked && !IsOpen(Signal)) ADD_FAILURE() << "signal " << Signal << " is open in thread " << Entry.path();
      if (Main && Blocked && IsOpen(Signal)) ADD_FAILURE() << "signal " << Signal << " is blocked in the main thread";
    }
  }
  // Without this the test would also pass if no status could be read and nothing had been checked.
  EXPECT_TRUE(SawMain);
}

TEST_F(DaemonTest, HangupLogsAgainAndTerminateStopsInOrder) {
  StartDaemon();
  const std::string LogFile = Dir.File("server.log");
  ASSERT_TRUE(WaitForLogLines(LogFile, ActivatedLine, 1));
  ASSERT_EQ(::kill(DaemonPid, SIGHUP), 0);
  ASSERT_TRUE(WaitForLogLines(LogFile, ActivatedLine, 2));
  // The wait accepts two or more lines, so the exact count shows that one hangup logs the line
  // once.
  EXPECT_EQ(CountLogLines(LogFile, ActivatedLine), 2u);

  EXPECT_EQ(StopDaemon(), 0);
  EXPECT_FALSE(fs::exists(Dir.File("server.pid")));
  const auto Log = Lines(ReadFile(LogFile));
  // The search below starts at the fifth line from the end, behind the "finished" line and the
  // three closing ones, and needs that many lines to exist.
  ASSERT_GE(Log.size(), 5u);
  // Only the lines of the virtual servers' stop come between.
  const auto Initialized = std::find_if(Log.rbegin() + 4, Log.rend(), [](const std::string& L) {
    return WithoutTime(L) == "ALL,Info,server,\tServer shutdown initialized";
  });
  ASSERT_NE(Initialized, Log.rend()) << ReadFile(LogFile);
  // Walks backwards from the line before "finished" up to "initialized"; each line on the way must
  // name a virtual server.
  for (auto Line = Log.rbegin() + 4; Line != Initialized; ++Line)
    EXPECT_NE(Line->find("VirtualServer id:"), std::string::npos) << *Line;
  EXPECT_EQ(WithoutTime(Log[Log.size() - 4]), "ALL,Info,server,\tServer shutdown finished");
  EXPECT_EQ(Log[Log.size() - 3], Rule);
  EXPECT_EQ(Log[Log.size() - 2].rfind("--------------- log ended at ", 0), 0u) << Log[Log.size() - 2];
  EXPECT_EQ(Log[Log.size() - 1], Rule);
}

TEST_F(DaemonTest, QueryPortInUseEndsWithFive) {
  // Keeps the port occupied until the end of the test, so the daemon's attempt to use it has to
  // fail.
  const TLoopbackSocket Listener(true);
  WriteFile(Dir.File("server.ini"),
            "[Main Config]\nBoundToIp1=127.0.0.1\nTCPQueryPort=" + std::to_string(Listener.Port()) + "\n");
  const TRun Result = Run();
  EXPECT_EQ(Result.Status, 5);
  EXPECT_EQ(Result.Output,
            "Error, Either an old instance of voxmantle is still running, or\n"
            "       an other application is using the tcpquery port!\n"
            "Error, Server was not started!\n");
  // The port is checked before the log and the pid file are made, so a second start leaves those
  // of a running daemon alone.
  EXPECT_FALSE(fs::exists(Dir.File("server.log")));
  EXPECT_FALSE(fs::exists(Dir.File("server.pid")));
}

TEST_F(DaemonTest, UnwritableLogEndsWithSix) {
  // Two ways to fail: the directory of the file doesn't exist, or the path is itself a directory.
  for (const std::string& LogFile : {Dir.File("no-such-dir/server.log"), Dir.Path().string()}) {
    const TRun Result = Run({"-log=" + LogFile});
    EXPECT_EQ(Result.Status, 6) << LogFile;
    EXPECT_EQ(Result.Output, "Error, Unable to initialize logfile [" + LogFile + "]\nError, Server was not started!\n");
    EXPECT_FALSE(fs::exists(Dir.File("server.pid")));
  }
}

TEST_F(DaemonTest, UnreadableConfigEndsWithSeven) {
  // A directory exists under the given name but can't be read as a file, and that holds even for
  // root, whom file permissions wouldn't stop.
  const std::string Ini = Dir.File("a-directory");
  fs::create_directory(Ini);
  const TRun Result = Run({"-ini=" + Ini});
  EXPECT_EQ(Result.Status, 7);
  EXPECT_EQ(Result.Output, "Error, Unable to open server config file: " + Ini + "\nError, Server was not started!\n");
}

TEST_F(DaemonTest, PathOptionsInAnyLetterCaseKeepTheirValues) {
  for (const char* Sub : {"Conf", "Logs", "Run"}) fs::create_directory(Dir.Path() / Sub);
  // The prepared ini is moved, not written anew, so the daemon still gets the loopback address and
  // the free ports.
  fs::rename(Dir.File("server.ini"), Dir.File("Conf/Other.INI"));
  // The option names vary in letter case and so do the paths. On a case-sensitive file system the
  // files are found below only if the daemon left the values unchanged.
  StartDaemon({"-INI=" + Dir.File("Conf/Other.INI"), "-Log=" + Dir.File("Logs/Vx.Log"),
               "-pID=" + Dir.File("Run/Vx.Pid"), "-BADNAMES=" + Dir.File("Names.TXT")});
  ASSERT_TRUE(WaitForLogLines(Dir.File("Logs/Vx.Log"), ActivatedLine, 1));
  EXPECT_EQ(ReadFile(Dir.File("Run/Vx.Pid")), std::to_string(DaemonPid));
  EXPECT_EQ(ReadFile(Dir.File("Names.TXT")), "server\n");
  EXPECT_NE(ReadFile(Dir.File("Conf/Other.INI")).find("[Spam]"), std::string::npos);
  for (const char* Default : {"server.ini", "server.log", "server.pid", "bad_names.txt"})
    EXPECT_FALSE(fs::exists(Dir.File(Default))) << Default;
  EXPECT_EQ(StopDaemon(), 0);
  // The pid file is removed at the given path too, not just at the default one.
  EXPECT_FALSE(fs::exists(Dir.File("Run/Vx.Pid")));
}

TEST_F(DaemonTest, ExistingPidFileIsReportedAndOverwrittenOwnerOnly) {
  // Far above the largest process id Linux gives out, so the old file can't name a running
  // process.
  WriteFile(Dir.File("server.pid"), "999999999");
  // Readable by all, to show that overwriting also narrows the mode of a file that already exists.
  fs::permissions(Dir.File("server.pid"), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                               fs::perms::others_read);
  StartDaemon({}, "Warning, We found an already existing PID file, which will be overwritten\n");
  EXPECT_EQ(ReadFile(Dir.File("server.pid")), std::to_string(DaemonPid));
  EXPECT_EQ(fs::status(Dir.File("server.pid")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(DaemonTest, PidFileThatCannotBeWrittenFailsTheStart) {
  const TRun Result = Run({"-pid=" + Dir.File("no-such-dir/server.pid")});
  // The starting process reports the failure with a status of its own, 2, while the daemon ends
  // separately with 4.
  EXPECT_EQ(Result.Status, 2);
  EXPECT_EQ(Result.Output, "Error starting daemon. Aborted\n");
  // The daemon, adopted by this test, ends with 4 once it has stopped again.
  int Status = -3;
  // Up to 750 rounds of 20 ms, about 15 seconds. Status stays -3 until a child has ended.
  for (int I = 0; I < 750 && Status == -3; ++I) {
    int Raw = 0;
    // The daemon's id was never printed, so any child is accepted. The starting process was
    // already collected by RunProgram, which leaves the adopted daemon.
    const pid_t Done = ::waitpid(-1, &Raw, WNOHANG);
    if (Done > 0) Status = WIFEXITED(Raw) ? WEXITSTATUS(Raw) : -1;
    else std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(Status, 4);
  const std::string Log = ReadFile(Dir.File("server.log"));
  EXPECT_NE(Log.find("ERROR,Info,server,\tUnable to createpid file, stopping daemon\n"), std::string::npos) << Log;
  // The failure comes after the log is open, and the daemon still goes through its normal shutdown
  // before it exits.
  EXPECT_NE(Log.find("Server shutdown finished"), std::string::npos) << Log;
}

}  // namespace
