/*
 * Checks the log module by writing to real files and reading the text back, with every log-file
 * test running in its own temporary directory. The usual path is Start, which writes an ini file
 * if given one and calls InitLog, then calls on the shared GlobalLog, then FreeLog, and last a
 * look at the lines. FreeLog has to come before the file is examined as a whole, because it adds
 * the end banner. Full disks are imitated with /dev/full and a process file-size limit.
 * FormatPercentArgs is tested on its own, without a log.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cctype>
#include <csignal>
#include <cstdio>
#include <functional>
#include <map>
#include <stdexcept>
#include <thread>
#include <vector>

#include "inifile.h"
#include "logdebug.h"
#include "temp_dir.h"

namespace {

// A final newline adds no empty entry: "a\nb\n" gives two lines, and empty text gives none. An
// unterminated last piece still counts as a line, so a fragment left in the file shows up here.
std::vector<std::string> SplitLines(const std::string& Text) {
  std::vector<std::string> Lines;
  std::stringstream S(Text);
  for (std::string Line; std::getline(S, Line);) Lines.push_back(Line);
  return Lines;
}

// Pattern of the same length: '#' stands for a digit, every other character for itself.
bool LooksLike(const std::string& Text, const std::string& Pattern) {
  // Equal lengths make this a match of the whole line and keep Pattern[I] in range below.
  if (Text.size() != Pattern.size()) return false;
  // The cast matters because std::isdigit has undefined behaviour for negative values, which a
  // plain char can hold for bytes above 127.
  for (size_t I = 0; I < Text.size(); ++I)
    if (Pattern[I] == '#' ? !std::isdigit(static_cast<unsigned char>(Text[I])) : Text[I] != Pattern[I]) return false;
  return true;
}

// Serves both as a pattern and, through its size of 17, as the width of the time prefix when a
// line is taken apart.
const std::string TimeShape = "##-##-## ##:##:##";

// Works because a log line begins with a digit of its time. Text that puts '-' at the start of a
// line would be counted as a banner.
bool IsBannerLine(const std::string& Line) { return !Line.empty() && Line[0] == '-'; }

std::vector<std::string> LogLinesOnly(const std::string& Text) {
  std::vector<std::string> Lines;
  for (const auto& Line : SplitLines(Text))
    if (!IsBannerLine(Line)) Lines.push_back(Line);
  return Lines;
}

class LogFileTest : public ::testing::Test {
protected:
  // Also runs when an ASSERT ends a test early, so the global log does not leak into the next
  // test. Many tests have already called FreeLog, so it must accept a second call with GlobalLog
  // null.
  void TearDown() override { FreeLog(); }

  // Empty content leaves the ini file as it is: absent in a fresh directory, or the one a former
  // Start left behind. The ASSERT macro needs a function returning void.
  void Start(const std::string& IniContent) {
    if (!IniContent.empty()) WriteFile(IniName, IniContent);
    InitLog(IniName, "Debug", LogName);
    ASSERT_NE(GlobalLog, nullptr);
  }
  std::string Logged() const { return ReadFile(LogName); }

  // Must be declared before the two names, since members are initialised in declaration order and
  // both names are built from it.
  TTempDir Dir;
  std::string IniName = Dir.File("server.ini");
  std::string LogName = Dir.File("server.log");
};

TEST_F(LogFileTest, LineFormatAndBanners) {
  Start("");
  GlobalLog->Log(lmtAll, lmdInfo, "server", "Server init finished");
  FreeLog();
  EXPECT_EQ(GlobalLog, nullptr);

  const auto Lines = SplitLines(Logged());
  // Three banner lines at the start, one message and three banner lines at the end.
  ASSERT_EQ(Lines.size(), 7u);
  // Parentheses are needed: braces would select the character-list constructor and give a string
  // of two characters.
  const std::string Rule(63, '-');
  EXPECT_EQ(Lines[0], Rule);
  EXPECT_TRUE(LooksLike(Lines[1], "-------------- log started at ##-##-## ##:## -------------"))
      << Lines[1];
  EXPECT_EQ(Lines[2], Rule);
  EXPECT_TRUE(LooksLike(Lines[3], TimeShape + ",ALL,Info,server,\tServer init finished"))
      << Lines[3];
  EXPECT_EQ(Lines[4], Rule);
  EXPECT_TRUE(LooksLike(Lines[5], "--------------- log ended at ##-##-## ##:## --------------"))
      << Lines[5];
  EXPECT_EQ(Lines[6], Rule);
}

TEST_F(LogFileTest, MissingDebugSectionGetsDefaultsAndAdmitsEverything) {
  Start("[Main Config]\nTCPQueryPort=51234\n");
  TIniFile Ini(IniName);
  // The empty fallback makes a missing key differ from a stored "LMTALL", so this proves that the
  // start wrote the defaults into the file. The Main Config check below shows that other sections
  // survive that write.
  EXPECT_EQ(Ini.ReadString("debug", "MessageTypes", ""), "LMTALL");
  EXPECT_EQ(Ini.ReadString("debug", "MessageDepths", ""), "LMDALL");
  EXPECT_EQ(Ini.ReadString("Main Config", "TCPQueryPort", ""), "51234");
  for (auto Type : {lmtDebug, lmtWarning, lmtError, lmtAll})
    for (auto Depth : {lmdImportant, lmdAll, lmdUsefull, lmdProcedureInfo, lmdCommands, lmdInfo})
      EXPECT_TRUE(GlobalLog->ShouldLog(Type, Depth));
}

// An empty MessageTypes counts as a missing setup, so both keys get defaults and LMDINFO is lost.
// The reverse does not hold: in FilterTokens, types without depths are left alone and admit
// nothing. Section names are matched without regard to case.
TEST_F(LogFileTest, EmptyMessageTypesOverwritesDepths) {
  Start("[DEBUG]\nMessageTypes=\nMessageDepths=LMDINFO\n");
  TIniFile Ini(IniName);
  EXPECT_EQ(Ini.ReadString("debug", "MessageDepths", ""), "LMDALL");
}

struct TFilterCase {
  const char* Ini;
  TLogMessageType Type;
  TLogDepth Depth;
  bool Written;
};

TEST_F(LogFileTest, FilterTokens) {
  // Tokens are found anywhere in the value, in either case and with any separator or none. The
  // "all" tokens work in one direction: LMTALL in the ini admits a lmtDebug message, but a message
  // of type lmtAll is refused when the ini lists only LMTERROR. Depths behave alike, so LMDINFO
  // refuses lmdAll.
  const TFilterCase Cases[] = {
      {"MessageTypes=lmterror\nMessageDepths=LMDALL\n", lmtError, lmdInfo, true},
      {"MessageTypes=lmterror\nMessageDepths=LMDALL\n", lmtWarning, lmdInfo, false},
      {"MessageTypes=lmterror\nMessageDepths=LMDALL\n", lmtAll, lmdInfo, false},
      {"MessageTypes=LMTERRORLMTWARNING\nMessageDepths=LMDALL\n", lmtWarning, lmdInfo, true},
      {"MessageTypes=LMTERROR, LMTWARNING\nMessageDepths=LMDALL\n", lmtError, lmdAll, true},
      {"MessageTypes=LMTALL\nMessageDepths=LMDALL\n", lmtDebug, lmdCommands, true},
      {"MessageTypes=nothing known\nMessageDepths=LMDALL\n", lmtError, lmdAll, false},
      {"MessageTypes=nothing known\nMessageDepths=LMDALL\n", lmtAll, lmdAll, false},
      {"MessageTypes=LMTALL\n", lmtError, lmdAll, false},  // depths missing: nothing passes
      {"MessageTypes=LMTERROR\nMessageDepths=LMDALL\n", lmtAll, lmdInfo, false},
      {"MessageTypes=LMTERROR\nMessageDepths=LMDALL\n", lmtError, lmdAll, true},
      {"MessageTypes=LMTALL\nMessageDepths=lmdinfo\n", lmtError, lmdInfo, true},
      {"MessageTypes=LMTALL\nMessageDepths=LMDINFO\n", lmtError, lmdAll, false},
      {"MessageTypes=LMTALL\nMessageDepths=LMDCOMMANDS|LMDUSEFULL\n", lmtDebug, lmdUsefull, true},
      {"MessageTypes=LMTALL\nMessageDepths=LMDCOMMANDS|LMDUSEFULL\n", lmtDebug, lmdImportant, false},
      {"MessageTypes=LMTDEBUG\nMessageDepths=LMDIMPORTANTLMDPROCEDUREINFO\n", lmtDebug, lmdProcedureInfo, true},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Ini);
    // The log appends to an existing file, so lines of the previous case would otherwise be
    // counted again.
    std::filesystem::remove(LogName);
    Start(std::string("[debug]\n") + Case.Ini);
    GlobalLog->Log(Case.Type, Case.Depth, "cat", "the line");
    FreeLog();
    EXPECT_EQ(LogLinesOnly(Logged()).size(), Case.Written ? 1u : 0u);
    // The banners come whatever the filter says.
    EXPECT_EQ(SplitLines(Logged()).size() - LogLinesOnly(Logged()).size(), 6u);
  }
}

TEST_F(LogFileTest, SecondStartAppends) {
  Start("");
  GlobalLog->Log(lmtAll, lmdInfo, "server", "first run");
  FreeLog();
  Start("");
  GlobalLog->Log(lmtAll, lmdInfo, "server", "second run");
  FreeLog();
  const std::string Text = Logged();
  EXPECT_EQ(SplitLines(Text).size(), 14u);
  const auto First = Text.find("first run");
  // The inner search skips the first run's start banner. If no end banner exists it yields npos,
  // the outer search then finds nothing, and the assertion below reports it.
  const auto SecondStart = Text.find("log started", Text.find("log ended"));
  ASSERT_NE(First, std::string::npos);
  ASSERT_NE(SecondStart, std::string::npos);
  EXPECT_LT(First, SecondStart);
  EXPECT_GT(Text.find("second run"), SecondStart);
}

TEST_F(LogFileTest, MissingDirectoryDropsLinesSilently) {
  // Has to change before Start, which hands the name to InitLog.
  LogName = Dir.File("no/such/dir/server.log");
  Start("");
  EXPECT_NO_THROW(GlobalLog->Log(lmtAll, lmdInfo, "server", "lost"));
  EXPECT_NO_THROW(FreeLog());
  EXPECT_FALSE(std::filesystem::exists(LogName));
}

TEST_F(LogFileTest, FailedStartBannerFailsTheStartOfTheLog) {
  // On Linux this device can be opened, but every write to it fails as if the disk were full.
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  LogName = "/dev/full";
  EXPECT_THROW(InitLog(IniName, "Debug", LogName), std::ios_base::failure);
  // A failed start must leave no half-made global log behind; TearDown then calls FreeLog with
  // nothing to free.
  EXPECT_EQ(GlobalLog, nullptr);
}

// A full file system after the start: lines are counted and dropped, never thrown at the caller
// (which may be an exception handler of its own), and the end banner fails quietly too.
TEST_F(LogFileTest, FailedWritesAreCountedAndDropped) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  TLogFile Log("/dev/full");
  // No ini file exists here, so the default filter admits both messages below. They therefore
  // reach the failing write and are counted, giving 2 dropped lines.
  Log.LoadLogFilter(IniName, "Debug");
  EXPECT_NO_THROW(Log.Log(lmtError, lmdAll, "server", "lost"));
  EXPECT_NO_THROW(Log.LogFmt(lmtAll, lmdInfo, "server", "lost %1", {1LL}));
  EXPECT_EQ(Log.DroppedLines(), 2u);
  EXPECT_NO_THROW(Log.LogEnd());
}

// A file-size limit of the process stands in for a disk that fills up in the middle of a line:
// the write takes part of the line and fails for the rest.
class TFileSizeLimit {
public:
  explicit TFileSizeLimit(rlim_t Bytes) {
    // By default this signal ends the process when a write passes the limit. With it ignored, the
    // write returns an error that the log can handle.
    OldHandler = std::signal(SIGXFSZ, SIG_IGN);
    if (getrlimit(RLIMIT_FSIZE, &Old) != 0) return;
    rlimit Cut = Old;
    // Only the soft limit is lowered. The hard limit stays, so the destructor may raise the soft
    // one again without special rights.
    Cut.rlim_cur = Bytes;
    Set = setrlimit(RLIMIT_FSIZE, &Cut) == 0;
  }
  // The limit goes back first and the handler second, so no write can meet the lowered limit with
  // the default signal action in force. If the limit was never set, Old is not applied.
  ~TFileSizeLimit() {
    if (Set) setrlimit(RLIMIT_FSIZE, &Old);
    std::signal(SIGXFSZ, OldHandler);
  }
  // A copy would restore the limit and the handler a second time.
  TFileSizeLimit(const TFileSizeLimit&) = delete;
  TFileSizeLimit& operator=(const TFileSizeLimit&) = delete;
  bool Set = false;

private:
  rlimit Old{};
  void (*OldHandler)(int) = SIG_DFL;
};

TEST_F(LogFileTest, ALineCutShortByAFullDiskLeavesNoFragment) {
  Start("");
  GlobalLog->Log(lmtAll, lmdInfo, "server", "before");
  {
    // Ten more bytes end inside the 17-character time stamp of the next line. The limit covers the
    // whole process, so the block closes before "after" is logged.
    TFileSizeLimit Full(std::filesystem::file_size(LogName) + 10);
    if (!Full.Set) GTEST_SKIP() << "no file-size limit";
    GlobalLog->Log(lmtAll, lmdInfo, "server", "cut short by the full disk");
  }
  // Read before FreeLog, which takes the log object away.
  EXPECT_EQ(GlobalLog->DroppedLines(), 1u);
  GlobalLog->Log(lmtAll, lmdInfo, "server", "after");
  FreeLog();
  const auto Lines = LogLinesOnly(Logged());
  ASSERT_EQ(Lines.size(), 2u) << Logged();
  EXPECT_TRUE(LooksLike(Lines[0], TimeShape + ",ALL,Info,server,\tbefore")) << Lines[0];
  // A leftover fragment without a newline would be joined to the front of this line. The count of
  // two would still hold, but the shape would not match.
  EXPECT_TRUE(LooksLike(Lines[1], TimeShape + ",ALL,Info,server,\tafter")) << Lines[1];
}

// Each operation of the log object with the filter types {ERROR} and depths {All}: the text it
// writes for an admitted pair, and whether a pair the filter refuses still gets through.
struct TOperationCase {
  const char* Name;
  // The lambdas below take their type and depth as auto, which this signature fixes, so operations
  // with different parameters fit one table.
  std::function<void(TLogObject&, TLogMessageType, TLogDepth)> Call;
  const char* Text;
  bool IgnoresFilter;
};

TEST_F(LogFileTest, OperationsWriteTheirTexts) {
  const TOperationCase Cases[] = {
      {"Log", [](TLogObject& L, auto T, auto D) { L.Log(T, D, "cat", "plain %1"); }, "plain %1", false},
      {"LogFmt", [](TLogObject& L, auto T, auto D) { L.LogFmt(T, D, "cat", "%1 of %2", {std::string("a"), 2LL}); },
       "a of 2", false},
      {"LogMemory", [](TLogObject& L, auto T, auto D) { L.LogMemory(T, D, "cat"); },
       " !!! LogMemory not supported yet !!!", true},
      {"LogEnter", [](TLogObject& L, auto T, auto D) { L.LogEnter(T, D, "cat", "Start_Server"); },
       " Entered Start_Server", false},
      {"LogEnterFmt", [](TLogObject& L, auto T, auto D) { L.LogEnterFmt(T, D, "cat", "Start SID: %1", {3LL}); },
       " Entered Start SID: 3", false},
      {"LogLeave", [](TLogObject& L, auto T, auto D) { L.LogLeave(T, D, "cat", "Start_Server"); },
       " Left Start_Server", false},
      {"LogLeaveFmt", [](TLogObject& L, auto T, auto D) { L.LogLeaveFmt(T, D, "cat", "Start SID: %1", {3LL}); },
       " Left Start SID: 3", false},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    std::filesystem::remove(LogName);
    Start("[debug]\nMessageTypes=LMTERROR\nMessageDepths=LMDALL\n");
    Case.Call(*GlobalLog, lmtError, lmdAll);
    // The filter refuses this pair, so a second line appears only for an operation that ignores
    // the filter.
    Case.Call(*GlobalLog, lmtAll, lmdInfo);
    FreeLog();
    const auto Lines = LogLinesOnly(Logged());
    // Must be an ASSERT, because the checks below index into Lines.
    ASSERT_EQ(Lines.size(), Case.IgnoresFilter ? 2u : 1u) << Logged();
    EXPECT_TRUE(LooksLike(Lines[0], TimeShape + ",ERROR,All,cat,\t" + Case.Text)) << Lines[0];
    if (Case.IgnoresFilter) {
      EXPECT_TRUE(LooksLike(Lines[1], TimeShape + ",ALL,Info,cat,\t" + Case.Text)) << Lines[1];
    }
  }
}

TEST_F(LogFileTest, LogFmtSubstitutesAndLeavesTextWithoutArgs) {
  Start("");
  GlobalLog->LogFmt(lmtAll, lmdInfo, "SERVER", "%1 kicked %2 (%1)", {std::string("admin"), 42LL});
  GlobalLog->LogFmt(lmtAll, lmdInfo, "SERVER", "as given %1", {});
  FreeLog();
  const auto Lines = LogLinesOnly(Logged());
  ASSERT_EQ(Lines.size(), 2u);
  // Starting the search at the comma and tab ties the match to the beginning of the message text.
  EXPECT_NE(Lines[0].find(",\tadmin kicked 42 (admin)"), std::string::npos) << Lines[0];
  EXPECT_NE(Lines[1].find(",\tas given %1"), std::string::npos) << Lines[1];
}

// Writers on many threads: every line must reach the file whole, never interleaved.
TEST_F(LogFileTest, ConcurrentWritersKeepLinesWhole) {
  Start("");
  constexpr int Threads = 8;
  constexpr int LinesPerThread = 400;
  const std::string Payload(300, 'x');
  std::vector<std::thread> Writers;
  // T is captured by value since the loop changes it while the threads run. The other captures may
  // be references, as the threads are joined before those variables go away.
  for (int T = 0; T < Threads; ++T)
    Writers.emplace_back([&, T] {
      for (int I = 0; I < LinesPerThread; ++I)
        GlobalLog->LogFmt(lmtAll, lmdInfo, "thread", "T%1 L%2 %3 end", {T, I, Payload});
    });
  // All writers must finish before FreeLog, because they use GlobalLog.
  for (auto& W : Writers) W.join();
  FreeLog();

  const std::string Head = ",ALL,Info,thread,\tT";
  const std::string Tail = " " + Payload + " end";
  std::map<int, int> NextOfThread;
  const auto Lines = LogLinesOnly(Logged());
  ASSERT_EQ(Lines.size(), static_cast<size_t>(Threads * LinesPerThread));
  for (const auto& Line : Lines) {
    // Guards the position arithmetic below, where a shorter line would make the unsigned
    // subtraction wrap. Strictly greater leaves room for the numbers between head and tail.
    ASSERT_GT(Line.size(), TimeShape.size() + Head.size() + Tail.size()) << Line;
    ASSERT_TRUE(LooksLike(Line.substr(0, TimeShape.size()), TimeShape)) << Line;
    ASSERT_EQ(Line.compare(TimeShape.size(), Head.size(), Head), 0) << Line;
    ASSERT_EQ(Line.compare(Line.size() - Tail.size(), Tail.size(), Tail), 0) << Line;
    int T = -1, I = -1;
    // Head ends with the letter T, so scanning starts at the thread number: "3 L17 xxx" gives T =
    // 3 and I = 17.
    ASSERT_EQ(std::sscanf(Line.c_str() + TimeShape.size() + Head.size(), "%d L%d", &T, &I), 2) << Line;
    // The map creates a missing entry as 0, so a thread's first line must be L0 and each later one
    // the next number. Order between threads is left open.
    EXPECT_EQ(I, NextOfThread[T]++);  // each thread's lines in its own order
  }
  EXPECT_EQ(NextOfThread.size(), static_cast<size_t>(Threads));
}

}  // namespace

// At global scope so that its demangled name is plain.
class EStorageTrouble : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

TEST_F(LogFileTest, LogExceptionNamesTheClass) {
  EXPECT_EQ(ExceptionClassName(EStorageTrouble("x")), "EStorageTrouble");
  EXPECT_EQ(ExceptionClassName(std::out_of_range("x")), "std::out_of_range");
  // GlobalLog is still null here, so the call has to return quietly.
  LogException("SERVER", "SID: 3 Start", EStorageTrouble("disk gone"));  // no log yet: nothing happens
  Start("");
  LogException("SERVER", "SID: 3 Start", EStorageTrouble("disk gone"));
  FreeLog();
  const auto Lines = LogLinesOnly(Logged());
  ASSERT_EQ(Lines.size(), 1u);
  EXPECT_NE(Lines[0].find(",ERROR,All,SERVER,\tSID: 3 Start Exception: EStorageTrouble.disk gone"),
            std::string::npos)
      << Lines[0];
}

struct TFormatCase {
  const char* Text;
  TLogArgs Args;
  const char* Expected;
};

TEST(FormatPercentArgs, Cases) {
  // Ten arguments make "%10" a placeholder of its own. "%11" names no argument, so it falls back
  // to "%1" followed by the character 1, which gives "11".
  const TLogArgs Ten = {1LL, 2LL, 3LL, 4LL, 5LL, 6LL, 7LL, 8LL, 9LL, std::string("ten")};
  // Numbering starts at 1, so "%0", a lone "%" and numbers beyond the last argument stay in the
  // text as written.
  const TFormatCase Cases[] = {
      {"no args %1", {}, "no args %1"},
      {"%1 and %2, again %1", {std::string("a"), -7LL}, "a and -7, again a"},
      {"missing %3 stays", {std::string("a")}, "missing %3 stays"},
      {"%0 and %", {std::string("a")}, "%0 and %"},
      {"100%", {std::string("a")}, "100%"},
      // Text inserted by an argument is never searched again: a nickname cannot forge others.
      {"kick %1 by %2", {std::string("%2"), std::string("admin")}, "kick %2 by admin"},
      {"%1%2", {std::string("%2%1"), std::string("b")}, "%2%1b"},
      // With fewer than ten arguments "%10" is "%1" followed by "0".
      {"%10", {std::string("a")}, "a0"},
      // With ten arguments the longest placeholder that names an argument wins.
      {"%10|%1|%11", Ten, "ten|1|11"},
      {"%", {std::string("a")}, "%"},
      {"", {std::string("a")}, ""},
  };
  for (const auto& Case : Cases) EXPECT_EQ(FormatPercentArgs(Case.Text, Case.Args), Case.Expected) << Case.Text;
}
