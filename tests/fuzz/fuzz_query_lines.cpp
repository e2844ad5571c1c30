// libFuzzer target over the query protocol's line handling: arbitrary bytes, fed in pieces whose
// sizes the input chooses, cut into lines, matched against the command table, split into
// parameters and masked for the connection list.
//
// Input: [piece size byte] followed by the bytes of the connection.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "querylines_u.h"
#include "tcpquery_u.h"

namespace {

const std::vector<std::string_view>& Words() {
  static const std::vector<std::string_view> W = [] {
    std::vector<std::string_view> Out;
    for (const TQueryCommandItem& Item : TTCPQuery::CommandTable()) Out.emplace_back(Item.Word);
    return Out;
  }();
  return W;
}

void Check(bool Condition) {
  if (!Condition) std::abort();
}

void HandleLine(const std::string& Line) {
  Check(Line.size() <= MaxQueryLineLength && Line.find('\n') == std::string::npos);
  const int Index = MatchCommandWord(Line, Words());
  Check(Index >= -1 && Index < static_cast<int>(Words().size()));
  if (Index < 0) return;
  const std::string_view Word = Words()[static_cast<size_t>(Index)];
  const std::string_view Text = CommandParamText(Line, Word);
  Check(Text.size() < Line.size() || Text.empty());
  const std::vector<std::string> Params = SplitQueryParams(Text);
  for (const std::string& P : Params) {
    Check(!P.empty() && P.find(' ') == std::string::npos);
    int32_t Value = 0;
    (void)ParseQueryInteger(P, Value);
  }
  const std::string Joined = JoinParams(Params, 0);
  Check(Joined.find("  ") == std::string::npos);
  Check(MaskedCommandLine(Line).size() <= 255);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size == 0) return 0;
  const size_t Piece = Data[0] == 0 ? 1 : Data[0];
  TQueryLineReader Reader;
  std::string Line;
  for (size_t Pos = 1; Pos < Size; Pos += Piece) {
    const size_t Length = std::min(Piece, Size - Pos);
    Reader.Feed(reinterpret_cast<const char*>(Data + Pos), Length);
    TQueryLineReader::TResult Result;
    while ((Result = Reader.NextLine(Line)) == TQueryLineReader::lrLine) HandleLine(Line);
    if (Result == TQueryLineReader::lrTooLong) return 0;
  }
  return 0;
}
