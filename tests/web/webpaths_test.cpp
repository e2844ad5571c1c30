/*
 * Checks how the web server turns a requested name into a file: which names are refused by their
 * text alone, which path under the document root a name leads to, and which MIME type it gets.
 * Resolving is tested on a temporary tree, because symbolic links have to be followed there.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "temp_dir.h"
#include "webpaths_u.h"

namespace {

namespace fs = std::filesystem;

// A lone backslash passes, an inner one does not. The explicit length 4 keeps the NUL inside the
// string.
TEST(IsDocumentRefused, RefusesDotsInnerBackslashesAndNul) {
  const struct {
    std::string Document;
    bool Refused;
  } Cases[] = {
      {"/index.html", false}, {"/gfx/server-run.png", false}, {"/", false},      {"\\", false},
      {"/../x", true},        {"/a..b", true},                {"/a\\b", true},   {std::string("/a\0b", 4), true},
      {"index.html", false},  {"a/b", true},
  };
  for (const auto& Case : Cases) EXPECT_EQ(IsDocumentRefused(Case.Document), Case.Refused) << Case.Document;
}

TEST(ResolveInRoot, KeepsEveryNameInsideTheRoot) {
  TTempDir Temp;
  const fs::path Root = Temp.Path() / "docs";
  fs::create_directories(Root / "gfx");
  WriteFile((Root / "index.html").string(), "x");
  WriteFile(Temp.File("secret.txt"), "s");
  // Both links lie inside the root by name but lead out of it, so comparing text alone would
  // accept them.
  fs::create_symlink(Temp.Path() / "secret.txt", Root / "leak.png");
  fs::create_symlink(Temp.Path(), Root / "up");
  const std::string R = Root.string();
  const std::string Canonical = fs::canonical(Root).string();

  EXPECT_EQ(ResolveInRoot(R, "/index.html"), Canonical + "/index.html");
  EXPECT_EQ(ResolveInRoot(R, "index.html"), Canonical + "/index.html");
  // new.png does not exist, yet it gets a path; doubled slashes and the single dot vanish.
  EXPECT_EQ(ResolveInRoot(R, "//gfx//./new.png"), Canonical + "/gfx/new.png");
  EXPECT_EQ(ResolveInRoot(R, "/"), Canonical);
  // Going up is allowed as long as the result stays inside the root.
  EXPECT_EQ(ResolveInRoot(R, "gfx/../index.html"), Canonical + "/index.html");
  for (const std::string& Outside : std::vector<std::string>{"../secret.txt", "/../secret.txt", "gfx/../../secret.txt", "leak.png",
                                    "up/secret.txt", "a\\b", std::string("a\0b", 3)})
    EXPECT_FALSE(ResolveInRoot(R, Outside)) << Outside;
  // A root that is itself named through a symbolic link still holds its files.
  fs::create_symlink(Root, Temp.Path() / "link");
  EXPECT_EQ(ResolveInRoot((Temp.Path() / "link").string(), "index.html"), Canonical + "/index.html");
}

TEST(MimeTable, KnowsTheSiteTypesAndFallsBackToOctetStream) {
  TTempDir Temp;
  WriteFile(Temp.File("mime.types"), "# comment\nimage/png png\napplication/x-test tst foo\n");
  const TMimeTable Table(Temp.File("mime.types"));
  EXPECT_EQ(Table.GetMIMEType("/gfx/a.PNG"), "image/png");
  // The given file has no css entry, so this type comes from elsewhere in the table.
  EXPECT_EQ(Table.GetMIMEType("style.css"), "text/css");
  EXPECT_EQ(Table.GetMIMEType("x.foo"), "application/x-test");
  EXPECT_EQ(Table.GetMIMEType("x.unknownext"), "application/octet-stream");
  EXPECT_EQ(Table.GetMIMEType("noextension"), "application/octet-stream");
}

}  // namespace
