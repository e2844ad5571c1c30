/*
 * Runs LoadBadNames against files in a test directory and checks the list it returns as well as
 * the text it leaves on disk, then asks lists about single names. Each loaded list must hold
 * "server", while the file itself is written just when it was missing or empty.
 */
#include "badnames_u.h"

#include <gtest/gtest.h>

#include "test_dir.h"

namespace {

TEST(BadNamesTest, LoadingRules) {
  struct TCase {
    const char* Content;  // nullptr: no file
    std::vector<std::string> Names;
    const char* FileAfter;
  };
  const TCase Cases[] = {
      {nullptr, {"server"}, "server\n"},                                   // missing: written
      {"", {"server"}, "server\n"},                                        // empty: written
      {"bob\r\nalice\n", {"bob", "alice", "server"}, "bob\r\nalice\n"},    // "server" in memory only
      {"Server\nbob", {"Server", "bob"}, "Server\nbob"},                   // any letter case counts
  };
  for (const auto& C : Cases) {
    TTestDir Dir;
    const std::string FileName = Dir.File("bad_names.txt");
    if (C.Content) WriteFile(FileName, C.Content);
    const auto Names = LoadBadNames(FileName);
    ASSERT_TRUE(Names);
    // The order counts: names stand as in the file and "server" is appended last when the file
    // lacks it. No carriage return may stay on "bob".
    EXPECT_EQ(Names->Names(), C.Names) << (C.Content ? C.Content : "(none)");
    EXPECT_EQ(ReadFile(FileName), C.FileAfter) << (C.Content ? C.Content : "(none)");
  }
}

TEST(BadNamesTest, UnwritableFileIsIgnored) {
  TTestDir Dir;
  // The directory does not exist, so the default text cannot be written; the list must still come
  // back usable.
  const auto Names = LoadBadNames(Dir.File("missing-dir/bad_names.txt"));
  EXPECT_EQ(Names->Names(), std::vector<std::string>{"server"});
}

// The login asks with the trimmed lower-case nickname: a line in capitals must still refuse it.
TEST(BadNamesTest, ContainsIgnoresLetterCase) {
  const TBadNames Names({"server", "Admin"});
  EXPECT_TRUE(Names.Contains("server"));
  EXPECT_TRUE(Names.Contains("admin"));
  EXPECT_TRUE(Names.Contains("ADMIN"));
  // Whole names are compared, so neither a prefix nor a longer name matches.
  EXPECT_FALSE(Names.Contains("admi"));
  EXPECT_FALSE(Names.Contains("serv"));
  EXPECT_FALSE(Names.Contains("servers"));

  TTestDir Dir;
  WriteFile(Dir.File("bad_names.txt"), "Server\nbob\n");
  EXPECT_TRUE(LoadBadNames(Dir.File("bad_names.txt"))->Contains("server"));
}

}  // namespace
