// The query protocol's line reader, command matching, parameters and the masking of command lines
// that the connection list shows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "querylines_u.h"
#include "tcpquery_u.h"

namespace {

// Takes lines out of the reader until NextLine gives something other than lrLine, so the list
// stops before the first incomplete or over-long line. Last tells those two endings apart; without
// it the reason for stopping is dropped.
std::vector<std::string> Lines(TQueryLineReader& Reader, TQueryLineReader::TResult* Last = nullptr) {
  std::vector<std::string> Out;
  std::string Line;
  TQueryLineReader::TResult Result;
  while ((Result = Reader.NextLine(Line)) == TQueryLineReader::lrLine) Out.push_back(Line);
  if (Last) *Last = Result;
  return Out;
}

TEST(QueryLineReader, LinesEndAtLfAndLoseOneCr) {
  TQueryLineReader Reader;
  // "sl" ends at CR LF and "ver" at a bare LF, the next two line ends give two empty lines, and
  // "x\r\r\n" loses just the CR next to its LF, leaving "x\r". "part" has no end yet and stays in
  // the reader.
  const std::string Input = "sl\r\nver\n\r\n\nx\r\r\npart";
  Reader.Feed(Input.data(), Input.size());
  EXPECT_EQ(Lines(Reader), (std::vector<std::string>{"sl", "ver", "", "", "x\r"}));
  // A CR alone ends no line. It waits in the reader until the LF comes in a later Feed and is then
  // removed, giving "partial".
  Reader.Feed("ial\r", 4);
  EXPECT_TRUE(Lines(Reader).empty());
  Reader.Feed("\n", 1);
  EXPECT_EQ(Lines(Reader), (std::vector<std::string>{"partial"}));
}

TEST(QueryLineReader, LineLimitHoldsWithAndWithoutALineEnd) {
  struct TCase {
    size_t Length;
    bool WithEnd;
    TQueryLineReader::TResult Expected;
  };
  // The limit counts the characters before the line end, so a full-length line passes although CR
  // LF makes the input two bytes longer. Without an end, a full-length line may still be
  // completed, while one character more is refused without waiting for the end.
  const TCase Cases[] = {
      {MaxQueryLineLength, true, TQueryLineReader::lrLine},
      {MaxQueryLineLength + 1, true, TQueryLineReader::lrTooLong},
      {MaxQueryLineLength, false, TQueryLineReader::lrNeedMore},
      {MaxQueryLineLength + 1, false, TQueryLineReader::lrTooLong},
  };
  for (const TCase& Case : Cases) {
    TQueryLineReader Reader;
    std::string Input(Case.Length, 'a');
    if (Case.WithEnd) Input += "\r\n";
    // Fed in small pieces, as a slow peer sends.
    TQueryLineReader::TResult Result = TQueryLineReader::lrNeedMore;
    std::string Line;
    for (size_t Pos = 0; Pos < Input.size() && Result == TQueryLineReader::lrNeedMore; Pos += 1000) {
      const std::string Piece = Input.substr(Pos, 1000);
      Reader.Feed(Piece.data(), Piece.size());
      Result = Reader.NextLine(Line);
    }
    EXPECT_EQ(Result, Case.Expected) << Case.Length << " " << Case.WithEnd;
  }
}

TEST(QueryCommandMatch, WordMustEndTheLineOrBeFollowedByABlank) {
  const std::vector<std::string_view> Words = {"log", "logfind", "msg", "msgu", "sl", "slogin"};
  struct TCase {
    std::string Line;
    int Index;
  };
  // "logfind x" must give 1 although "log" comes first in Words and is its prefix: the character
  // after "log" is 'f', not a blank. A tab or a NUL after the word is no blank either, and a
  // leading blank is not skipped. The explicit length 3 keeps the NUL in the string.
  const TCase Cases[] = {
      {"log", 0},         {"LOG 5", 0},  {"logfind x", 1}, {"LogFind", 1}, {"msgu 1 hi", 3}, {"msg hi", 2},
      {"sl", 4},          {"slogin a b", 5}, {"slx", -1},  {" sl", -1},    {"sl\t1", -1},    {"", -1},
      {std::string("sl\0", 3), -1}, {"s", -1},
  };
  for (const TCase& Case : Cases) EXPECT_EQ(MatchCommandWord(Case.Line, Words), Case.Index) << Case.Line;
  // The text starts right after the word with its blanks untouched; dividing it is left to
  // SplitQueryParams.
  EXPECT_EQ(CommandParamText("kick  12   why", "kick"), " 12   why");
  EXPECT_EQ(CommandParamText("kick", "kick"), "");
}

TEST(QueryCommandMatch, TableHoldsEveryCommandOnceAndQuitLast) {
  const auto& Table = TTCPQuery::CommandTable();
  // The count is pinned, so adding or removing a command means changing it here. The assertion
  // also ends the test before front() and back() could run on an empty table.
  ASSERT_EQ(Table.size(), 58u);
  EXPECT_STREQ(Table.front().Word, "banlist");
  EXPECT_STREQ(Table.back().Word, "quit");
  for (size_t I = 0; I < Table.size(); ++I)
    for (size_t J = I + 1; J < Table.size(); ++J) EXPECT_STRNE(Table[I].Word, Table[J].Word);
}

TEST(QueryParams, BlankRunsSeparateOnceAndJoinWithOneBlank) {
  // Only blanks separate, so the tab stays inside "why\tnot", and blanks at either end make no
  // empty parameter.
  EXPECT_EQ(SplitQueryParams(" 12   why\tnot  "), (std::vector<std::string>{"12", "why\tnot"}));
  EXPECT_TRUE(SplitQueryParams("   ").empty());
  const std::vector<std::string> Params = {"a", "b", "c"};
  // The number is the index of the first parameter to join. An index at or past the end gives an
  // empty text, so callers need no check of their own.
  EXPECT_EQ(JoinParams(Params, 1), "b c");
  EXPECT_EQ(JoinParams(Params, 3), "");
  EXPECT_EQ(JoinParams(Params, 7), "");
}

TEST(QueryParams, IntegersAreWholeDecimalNumbersIn32Bits) {
  struct TCase {
    std::string Text;
    bool Ok;
    int32_t Value;
  };
  // Both ends of the range are accepted and 2147483648, one above INT32_MAX, is refused. The
  // twenty nines overflow 64 bits as well, so a wider intermediate value would not be enough to
  // catch them.
  const TCase Cases[] = {{"0", true, 0},           {"+17", true, 17},           {"-5", true, -5},
                         {"2147483647", true, INT32_MAX}, {"-2147483648", true, INT32_MIN}, {"2147483648", false, 0},
                         {"99999999999999999999", false, 0}, {"", false, 0}, {"-", false, 0}, {"1x", false, 0},
                         {"0x10", false, 0},       {" 1", false, 0}};
  for (const TCase& Case : Cases) {
    int32_t Value = 0;
    EXPECT_EQ(ParseQueryInteger(Case.Text, Value), Case.Ok) << Case.Text;
    if (Case.Ok) {
      EXPECT_EQ(Value, Case.Value) << Case.Text;
    }
  }
}

TEST(QueryMasking, PasswordsNeverReachTheConnectionList) {
  // A login line is replaced whole, so neither the name nor the word typed remains. The other
  // commands keep their letter case and harmless parameters, while runs of blanks shrink to one.
  // For serverset the key decides: a server_password value is hidden in any letter case tried
  // here, a server_name value is shown.
  const std::pair<std::string, std::string> Cases[] = {
      {"login admin secret", "login/slogin username=hidden password=hidden"},
      {"SLOGIN root secret", "login/slogin username=hidden password=hidden"},
      {"dbuseradd carl pw pw 1", "dbuseradd carl hidden hidden 1"},
      {"DBUSERCHANGEPW 4  pw   pw", "DBUSERCHANGEPW 4 hidden hidden"},
      {"dbsuseradd boss pw pw", "dbsuseradd boss hidden hidden"},
      {"dbsuserchangepw 2 pw", "dbsuserchangepw 2 hidden"},
      {"serverset Server_Password pw", "serverset Server_Password hidden"},
      {"serverset server_name my server", "serverset server_name my server"},
      {"sl", "sl"},
  };
  for (const auto& [Line, Shown] : Cases) EXPECT_EQ(MaskedCommandLine(Line), Shown) << Line;
  EXPECT_EQ(MaskedCommandLine(std::string(300, 'x')).size(), 255u);
}

}  // namespace
