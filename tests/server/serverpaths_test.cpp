/*
 * Checks how the server's file paths are settled. Command line options fill a set of global
 * strings, and the defaults then fill those that are still empty, starting from the directory in
 * argument zero. SetProgramArguments has to come first, since the parser and the defaults both
 * work on the arguments it sets. Because all this state is global, the fixture clears it around
 * each test. The version and help texts are checked at the end.
 */
#include "serverpaths_u.h"

#include <filesystem>
#include <gtest/gtest.h>

#include "serverfunctions_u.h"
#include "version_u.h"

namespace {

// The tests loop over this table to clear the paths and to find one changed by mistake; a path
// left out of it would escape both.
std::string* const AllPaths[] = {&DatabaseFileName, &IniFileName, &HttpDocsDir, &TcpQueryDocsDir,
                                 &LogFileName, &SQLDir, &BadNamesFileName, &PidFileName};

class CommandLineTest : public ::testing::Test {
protected:
  void SetUp() override { ClearPaths(); }
  void TearDown() override {
    ClearPaths();
    SetProgramArguments(0, nullptr);
  }
  static void ClearPaths() {
    for (auto* Path : AllPaths) Path->clear();
  }
  // Callers pass just the arguments after the program name. Argument zero is put in front here,
  // and its directory /opt/vx is where the default paths start.
  static TCommandLineSwitch Parse(std::vector<const char*> Arguments) {
    Arguments.insert(Arguments.begin(), "/opt/vx/voxmantled");
    SetProgramArguments(static_cast<int>(Arguments.size()), Arguments.data());
    return ParseCommandLine();
  }
};

TEST_F(CommandLineTest, PathOptionsInAnyLetterCase) {
  struct TCase {
    const char* Argument;
    std::string* Setting;
    const char* Value;
  };
  const TCase Cases[] = {
      {"-INI=/etc/a.ini", &IniFileName, "/etc/a.ini"},
      {"-ini=/etc/a.ini", &IniFileName, "/etc/a.ini"},
      {"-Ini=/Etc/A.INI", &IniFileName, "/Etc/A.INI"},     // the value keeps its case
      {"-db=/x/y.dbs", &DatabaseFileName, "/x/y.dbs"},
      {"-LOG=  x", &LogFileName, "  x"},                    // untrimmed
      {"-pid=p ", &PidFileName, "p "},
      {"-sql=/s", &SQLDir, "/s"},                           // kept exactly as given
      {"-BadNames=b.txt", &BadNamesFileName, "b.txt"},
      {"-httpdocs=  /srv/www  ", &HttpDocsDir, "/srv/www"},  // trimmed
      {"-TCPQUERYDOCS=\t/q ", &TcpQueryDocsDir, "/q"},
      {"-db=", &DatabaseFileName, ""},                      // empty: the default applies later
  };
  for (const auto& C : Cases) {
    ClearPaths();
    EXPECT_EQ(Parse({C.Argument}), TCommandLineSwitch::None) << C.Argument;
    EXPECT_EQ(*C.Setting, C.Value) << C.Argument;
    // An option may change its own path only, so the other seven must still be empty.
    for (auto* Other : AllPaths)
      if (Other != C.Setting) {
        EXPECT_EQ(*Other, "") << C.Argument;
      }
  }
}

TEST_F(CommandLineTest, LaterArgumentWinsAndUnknownOnesAreIgnored) {
  // The unknown arguments stand between the two options, so the parse has to go on past them to
  // reach the second.
  EXPECT_EQ(Parse({"-ini=a", "whatever", "-x", "-ini=b"}), TCommandLineSwitch::None);
  EXPECT_EQ(IniFileName, "b");
}

TEST_F(CommandLineTest, VersionAndHelpSwitchesOnlyHaveToBeginTheArgument) {
  // "-hx" counts as help because it begins with -h, yet "-httpdocs=" begins the same way and sets
  // a path in the test above. Path options must therefore be recognised before the help switch.
  // Without a leading dash or slash a word is no switch.
  const std::pair<const char*, TCommandLineSwitch> Cases[] = {
      {"-ver", TCommandLineSwitch::Version},   {"--VER", TCommandLineSwitch::Version},
      {"-version", TCommandLineSwitch::Version}, {"-hx", TCommandLineSwitch::Help},
      {"-?", TCommandLineSwitch::Help},        {"--?", TCommandLineSwitch::Help},
      {"-H", TCommandLineSwitch::Help},        {"--help", TCommandLineSwitch::Help},
      {"/HELP", TCommandLineSwitch::Help},     {"/?", TCommandLineSwitch::Help},
      {"/h", TCommandLineSwitch::Help},        {"ver", TCommandLineSwitch::None},
      {"help", TCommandLineSwitch::None},
  };
  for (const auto& [Argument, Switch] : Cases) EXPECT_EQ(Parse({Argument}), Switch) << Argument;
  // The first switch ends the parse.
  EXPECT_EQ(Parse({"-ver", "-h"}), TCommandLineSwitch::Version);
}

TEST_F(CommandLineTest, DefaultsBesideTheProgram) {
  // One path is given and the rest are empty, so the test shows both that defaults are filled in
  // and that a given path is kept.
  Parse({"-log=/var/log/vx.log"});
  FillDefaultPaths();
  EXPECT_EQ(DatabaseFileName, "/opt/vx/server.dbs");
  EXPECT_EQ(IniFileName, "/opt/vx/server.ini");
  EXPECT_EQ(HttpDocsDir, "/opt/vx/httpdocs");
  EXPECT_EQ(TcpQueryDocsDir, "/opt/vx/tcpquerydocs");
  EXPECT_EQ(LogFileName, "/var/log/vx.log");
  // The only default directory that ends in a slash.
  EXPECT_EQ(SQLDir, "/opt/vx/sqlite_sql/");
  EXPECT_EQ(BadNamesFileName, "/opt/vx/bad_names.txt");
  EXPECT_EQ(PidFileName, "/opt/vx/server.pid");
}

TEST_F(CommandLineTest, AppDirFromArgumentZero) {
  const std::string Cwd = std::filesystem::current_path().string();
  // A bare name or "./" gives the working directory, while "../bin" stays relative. A program in
  // the root gives an empty text, so that adding "/server.ini" yields "/server.ini" and not a
  // double slash.
  const std::pair<const char*, std::string> Cases[] = {
      {"./server", Cwd}, {"server", Cwd}, {"/opt/vx/server", "/opt/vx"}, {"../bin/server", "../bin"},
      {"/server", ""},   {"", Cwd},
  };
  for (const auto& [Argument0, Dir] : Cases) {
    const char* Arguments[] = {Argument0};
    SetProgramArguments(1, Arguments);
    EXPECT_EQ(GetAppDir(), Dir) << Argument0;
  }
}

TEST_F(CommandLineTest, ProgramInTheRootDirectoryGetsRootPaths) {
  Parse({});
  const char* Arguments[] = {"/voxmantled"};
  // Replaces the argument zero that Parse set, so the defaults start from the root instead of
  // /opt/vx.
  SetProgramArguments(1, Arguments);
  FillDefaultPaths();
  EXPECT_EQ(IniFileName, "/server.ini");
}

TEST(VersionLineTest, NumberAndSuffix) {
  // Has to run before VersionLine, which puts the suffix at the end of its text.
  InitVersionSuffix();
  ASSERT_FALSE(VersionSuffix.empty());
  EXPECT_EQ(VersionLine(), "Version Voxmantle v2.0.24.1 " + VersionSuffix);
  const std::vector<std::string> Help = HelpLines();
  const std::vector<std::string> Expected = {
      VersionLine(),  "Command parameters:", " -db=<path>",          " -ini=<path>",
      " -sql=<path>", " -log=<path>",        " -pid=<path>",         " -badnames=<filename>",
      " -httpdocs=<path>", " -tcpquerydocs=<path>", ""};
  EXPECT_EQ(Help, Expected);
}

}  // namespace
