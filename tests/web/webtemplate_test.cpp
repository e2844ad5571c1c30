#include <gtest/gtest.h>

#include <map>

#include "webtemplate_u.h"

namespace {

TEST(HTMLEscape, EscapesAmpersandFirstAndTheThreeOthers) {
  EXPECT_EQ(HTMLEscape("a&b<c>d\"e"), "a&amp;b&lt;c&gt;d&#34;e");
  EXPECT_EQ(HTMLEscape("&amp;"), "&amp;amp;");
}

TEST(URLEncode, KeepsOnlyUnreservedCharacters) {
  EXPECT_EQ(URLEncode("a b&c=d/e?f%~-_."), "a%20b%26c%3Dd%2Fe%3Ff%25~-_.");
}

TEST(TokenValues, ReplacesEveryKindOfTokenWithoutRegardToCase) {
  TTokenValues Values;
  Values.Set("%%SERVERNAME%%", "alpha");
  Values.Set("%!SERVER_LIST!%", "<tr>rows</tr>");
  Values.Set("%!COMMENT_ON_SUPERADMIN!%", "<!--");
  EXPECT_EQ(Values.Expand("[%%servername%%][%!Server_List!%][%!COMMENT_ON_SUPERADMIN!%][%%ServerName%%]"),
            "[alpha][<tr>rows</tr>][<!--][alpha]");
}

TEST(TokenValues, TheFirstValueSetForATokenIsKept) {
  TTokenValues Values;
  Values.Set("%%X%%", "first");
  Values.Set("%%x%%", "second");
  EXPECT_EQ(Values.Expand("%%X%%"), "first");
}

TEST(TokenValues, InsertedTextIsNeverExpandedAgain) {
  TTokenValues Values;
  Values.SetEscaped("%%SERVERNAME%%", "%%SERVERPASSWORD%%");
  Values.Set("%%SERVERPASSWORD%%", "secret");
  Values.Set("%%A%%", "%%");
  EXPECT_EQ(Values.Expand("%%SERVERNAME%%|%%A%%SERVERPASSWORD%%"), "%%SERVERPASSWORD%%|%%SERVERPASSWORD%%");
}

TEST(TokenValues, UnknownTokensAndStrayMarkersStay) {
  TTokenValues Values;
  Values.Set("%%B%%", "b");
  for (const std::string Text : {"%%UNKNOWN%%", "100%", "%", "%%", "%!", "%%B", "50% of %%B", "%!X!"})
    EXPECT_EQ(Values.Expand(Text), Text);
  EXPECT_EQ(Values.Expand("%%A%%B%%"), "%%Ab");
}

std::string ExpandWith(const std::map<std::string, std::string>& Files, const std::string& Text) {
  return ExpandIncludes(Text, [&Files](const std::string& Name) {
    const auto Found = Files.find(Name);
    return Found == Files.end() ? std::string() : Found->second;
  });
}

TEST(ExpandIncludes, NestsAndLeavesOtherTextAlone) {
  const std::map<std::string, std::string> Files = {{"head.html", "<h>%%INCLUDE%title.html%</h>"},
                                                    {"title.html", "T %%SERVERNAME%%"}};
  EXPECT_EQ(ExpandWith(Files, "a%%INCLUDE%head.html%b"), "a<h>T %%SERVERNAME%%</h>b");
}

TEST(ExpandIncludes, ALowerCaseMarkerOrAMissingFileOrAnOpenMarker) {
  const std::map<std::string, std::string> Files = {{"x.html", "X"}};
  EXPECT_EQ(ExpandWith(Files, "%%include%x.html%"), "%%include%x.html%");
  EXPECT_EQ(ExpandWith(Files, "[%%INCLUDE%missing.html%]"), "[]");
  EXPECT_EQ(ExpandWith(Files, "[%%INCLUDE%x.html"), "[%%INCLUDE%x.html");
}

TEST(ExpandIncludes, SelfIncludesAndCyclesEndAndDepthIsBounded) {
  std::map<std::string, std::string> Files = {{"self.html", "s%%INCLUDE%SELF.html%"},
                                              {"a.html", "a%%INCLUDE%b.html%"},
                                              {"b.html", "b%%INCLUDE%a.html%"}};
  EXPECT_EQ(ExpandWith(Files, "%%INCLUDE%self.html%"), "s");
  EXPECT_EQ(ExpandWith(Files, "%%INCLUDE%a.html%"), "ab");
  for (int I = 0; I < 20; ++I)
    Files["d" + std::to_string(I)] = std::to_string(I) + "%%INCLUDE%d" + std::to_string(I + 1) + "%";
  EXPECT_EQ(ExpandWith(Files, "%%INCLUDE%d0%"), "01234567");
}

TEST(ContainsToken, IgnoresLetterCase) {
  EXPECT_TRUE(ContainsToken("x %!server_list!% y", "%!SERVER_LIST!%"));
  EXPECT_FALSE(ContainsToken("x %!SERVER_LIS!% y", "%!SERVER_LIST!%"));
}

TEST(IsSafeBackURL, AcceptsRelativeURLsAndThisHostOnly) {
  const struct {
    const char* URL;
    bool Safe;
  } Cases[] = {
      {"index.html", true},
      {"/accounts.html?clientid=3", true},
      {"DELETE_CLIENT.VXCMD?client=a%20b", true},
      {"", true},
      {"?a=b", true},
      {"http://127.0.0.1:8080/index.html", true},
      {"HTTPS://127.0.0.1:8080", true},
      {"javascript:alert(1)", false},
      {"JavaScript:alert(1)", false},
      {" javascript:alert(1)", false},
      {"java\tscript:alert(1)", false},
      {"data:text/html,x", false},
      {"//evil.example/x", false},
      // A browser trims blanks and control characters at either end before it parses.
      {" //evil.example/", false},
      {"  //evil.example/", false},
      {"//evil.example/ ", false},
      {"\x01//evil.example/", false},
      {"\x1f//evil.example/", false},
      {"index.html ", false},
      {"index.html?a=b%20c", true},
      {"/\\evil.example", false},
      {"http://evil.example/", false},
      {"http://127.0.0.1:8080@evil.example/", false},
      {"http://127.0.0.1:8081/", false},
      {"ftp://127.0.0.1:8080/", false},
  };
  for (const auto& Case : Cases) EXPECT_EQ(IsSafeBackURL(Case.URL, "127.0.0.1:8080"), Case.Safe) << Case.URL;
  EXPECT_FALSE(IsSafeBackURL("http://x/", ""));
}

}  // namespace
