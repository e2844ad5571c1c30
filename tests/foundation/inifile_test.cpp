/*
 * Exercises the ini reader and writer on real files in a directory of the test's own. Changes stay
 * in the object until UpdateFile writes them out, so tests of the saved result read the file
 * directly or open a second TIniFile on it. Covered are defaults for absent values, case-blind
 * names, preserved comments, and what happens to the old file when a rewrite fails.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <sys/resource.h>

#include "inifile.h"
#include "temp_dir.h"

namespace {

class IniFileTest : public ::testing::Test {
protected:
  // Declared before Name, whose initialiser calls Dir.File, since members are built in declaration
  // order.
  TTempDir Dir;
  std::string Name = Dir.File("server.ini");
};

TEST_F(IniFileTest, MissingFileReadsEmptyAndIsCreatedOnUpdate) {
  TIniFile Ini(Name);
  EXPECT_FALSE(Ini.SectionExists("Main Config"));
  EXPECT_EQ(Ini.ReadString("Main Config", "DateTimeFormat", "dd-mm-yyyy hh:nn:ss"), "dd-mm-yyyy hh:nn:ss");
  EXPECT_EQ(Ini.ReadInteger("Main Config", "TCPQueryPort", 51234), 51234);
  EXPECT_FALSE(std::filesystem::exists(Name));
  Ini.UpdateFile();
  EXPECT_TRUE(std::filesystem::exists(Name));
}

// Blanks around key and value are trimmed and both line endings are accepted: "  TCPQueryPort =
// 4711 \r\n" reads as 4711.
TEST_F(IniFileTest, NamesMatchWithoutRegardToCase) {
  WriteFile(Name, "[Main Config]\r\n  TCPQueryPort = 4711 \r\nHTTPServer Enabled=0\n[DEBUG]\nMessageTypes=LMTALL\n");
  TIniFile Ini(Name);
  EXPECT_EQ(Ini.ReadInteger("main config", "tcpqueryport", 0), 4711);
  EXPECT_FALSE(Ini.ReadBool("MAIN CONFIG", "httpserver enabled", true));
  EXPECT_EQ(Ini.ReadString("debug", "MESSAGETYPES", ""), "LMTALL");
  EXPECT_TRUE(Ini.ValueExists("Debug", "messagetypes"));
  EXPECT_FALSE(Ini.ValueExists("Debug", "MessageDepths"));
  Ini.WriteString("debug", "messagetypes", "LMTERROR");  // replaces, keeps the stored spelling
  EXPECT_EQ(Ini.ReadSection("Debug"), (std::vector<std::string>{"MessageTypes"}));
}

// "$" marks hexadecimal, so $1F gives 1*16+15 = 31. Trailing garbage, an empty value and a number
// beyond 32 bits each yield the caller's default, here 7, rather than a partial result.
TEST_F(IniFileTest, IntegersAndBooleans) {
  WriteFile(Name, "[s]\na=-12\nb=$1F\nc=12x\nd=\ne=99999999999\nf=2\n");
  TIniFile Ini(Name);
  EXPECT_EQ(Ini.ReadInteger("s", "a", 0), -12);
  EXPECT_EQ(Ini.ReadInteger("s", "b", 0), 31);
  EXPECT_EQ(Ini.ReadInteger("s", "c", 7), 7);
  EXPECT_EQ(Ini.ReadInteger("s", "d", 7), 7);
  EXPECT_EQ(Ini.ReadInteger("s", "e", 7), 7);
  EXPECT_TRUE(Ini.ReadBool("s", "f", false));  // Booleans are integers: non-zero is true
  EXPECT_TRUE(Ini.ReadBool("s", "missing", true));
  Ini.WriteBool("s", "g", true);
  Ini.WriteBool("s", "h", false);
  EXPECT_EQ(Ini.ReadString("s", "g", ""), "1");
  EXPECT_EQ(Ini.ReadString("s", "h", ""), "0");
}

TEST_F(IniFileTest, WriteBackKeepsEverythingAndComments) {
  WriteFile(Name, "; server settings\n[Main Config]\n; the port\nTCPQueryPort=51234\n[log]\nchat=0\n");
  {
    TIniFile Ini(Name);
    Ini.WriteInteger("Main Config", "HTTPServer Port", 14534);
    Ini.WriteBool("log", "chat", true);
    Ini.WriteString("Spam", "max_commands", "10");
    Ini.UpdateFile();
  }
  // A new key goes to the end of its section, a changed one keeps its place, a new section comes
  // last, and a blank line closes each block, including the leading comment.
  EXPECT_EQ(ReadFile(Name),
            "; server settings\n\n"
            "[Main Config]\n; the port\nTCPQueryPort=51234\nHTTPServer Port=14534\n\n"
            "[log]\nchat=1\n\n"
            "[Spam]\nmax_commands=10\n\n");
  TIniFile Again(Name);
  EXPECT_EQ(Again.ReadSections(), (std::vector<std::string>{"Main Config", "log", "Spam"}));
  EXPECT_EQ(Again.ReadInteger("Main Config", "HTTPServer Port", 0), 14534);
}

// Each CR or LF in a written value becomes one space, so the CR LF pair leaves two blanks before
// Active and the bracketed text stays part of the value.
TEST_F(IniFileTest, LineBreaksInAValueCannotForgeKeys) {
  {
    TIniFile Ini(Name);
    Ini.WriteString("Main Config", "DateTimeFormat", "dd\n[DBEXPRESS]\r\nActive=1");
    Ini.UpdateFile();
  }
  TIniFile Again(Name);
  EXPECT_FALSE(Again.SectionExists("DBEXPRESS"));
  EXPECT_EQ(Again.ReadString("Main Config", "DateTimeFormat", ""), "dd [DBEXPRESS]  Active=1");
}

TEST_F(IniFileTest, EraseSectionAndDeleteKey) {
  WriteFile(Name, "[a]\nx=1\ny=2\n[b]\nz=3\n");
  TIniFile Ini(Name);
  Ini.DeleteKey("A", "X");
  Ini.EraseSection("B");
  EXPECT_EQ(Ini.ReadSection("a"), (std::vector<std::string>{"y"}));
  EXPECT_FALSE(Ini.SectionExists("b"));
  EXPECT_TRUE(Ini.ReadSection("b").empty());
}

// The constructor accepts a path whose directory does not exist; only UpdateFile reports it.
TEST_F(IniFileTest, UnwritableFileThrowsOnUpdate) {
  TIniFile Ini(Dir.File("no/such/dir/server.ini"));
  Ini.WriteString("a", "b", "c");
  EXPECT_THROW(Ini.UpdateFile(), std::runtime_error);
}

// server.ini is rewritten at every start: a write that fails half-way (here at the file size
// limit, as on a full disk) must leave the old file whole, and a rewrite keeps mode and links.
TEST_F(IniFileTest, FailedRewriteLeavesTheOldFileWhole) {
  namespace fs = std::filesystem;
  const std::string Old = "[Main Config]\nTCPQueryPort=4711\n\n";
  WriteFile(Name, Old);
  fs::permissions(Name, fs::perms::owner_read | fs::perms::owner_write);
  const std::string Link = Dir.File("link.ini");
  fs::create_symlink(Name, Link);
  TIniFile Ini(Link);
  const std::string Long(8192, 'x');
  Ini.WriteString("Main Config", "Welcome", Long);

  rlimit Saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &Saved), 0);
  // Only the soft limit is lowered, so the process may raise it again without privileges.
  rlimit Small = Saved;
  Small.rlim_cur = 1024;
  // By default SIGXFSZ ends the process; ignored, the oversized write fails with an error that
  // UpdateFile can turn into an exception.
  const auto OldHandler = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &Small), 0);
  // EXPECT rather than ASSERT, so that a failure here still reaches the lines restoring the limit
  // and the handler for later tests.
  EXPECT_THROW(Ini.UpdateFile(), std::runtime_error);
  ::setrlimit(RLIMIT_FSIZE, &Saved);
  std::signal(SIGXFSZ, OldHandler);
  EXPECT_EQ(ReadFile(Name), Old);
  // The two entries are server.ini and link.ini; a leftover temporary file would be a third.
  EXPECT_EQ(std::distance(fs::directory_iterator(Dir.Path()), fs::directory_iterator()), 2);  // nothing left over

  // The failed update kept the pending value in the object, so a plain retry writes it.
  Ini.UpdateFile();
  EXPECT_NE(ReadFile(Name).find("Welcome=" + Long), std::string::npos);
  EXPECT_TRUE(fs::is_symlink(Link));
  EXPECT_EQ(fs::status(Name).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

// Unlike a missing file, which counts as empty, an existing one that cannot be read is an error at
// construction.
TEST_F(IniFileTest, ExistingButUnreadableFileThrows) {
  std::filesystem::create_directory(Name);  // unreadable as a file, also for root
  EXPECT_THROW(TIniFile Ini(Name), std::runtime_error);
}

}  // namespace
