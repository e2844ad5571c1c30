/*
 * Turns the received bytes of a query connection into lines and takes those lines apart.
 * TQueryLineReader gathers bytes through Feed and hands out one line per NextLine call, keeping
 * the rest in FBuffer. The other functions hold no state: MatchCommandWord finds the command,
 * CommandParamText cuts off what follows it, and SplitQueryParams makes parameters of that text.
 * CommandParamText expects a word that MatchCommandWord has matched, as it skips the byte after it
 * unchecked.
 */
#include "querylines_u.h"

namespace {

char LowerAscii(char C) { return (C >= 'A' && C <= 'Z') ? static_cast<char>(C - 'A' + 'a') : C; }

bool StartsWithIgnoringCase(std::string_view Text, std::string_view Prefix) {
  if (Text.size() < Prefix.size()) return false;
  for (size_t I = 0; I < Prefix.size(); ++I)
    if (LowerAscii(Text[I]) != LowerAscii(Prefix[I])) return false;
  return true;
}

}  // namespace

void TQueryLineReader::Feed(const char* Data, size_t Size) { FBuffer.append(Data, Size); }

TQueryLineReader::TResult TQueryLineReader::NextLine(std::string& Line) {
  // The search resumes at FScanned, so a long line that comes in small pieces is not scanned from
  // its start each time.
  const size_t End = FBuffer.find('\n', FScanned);
  if (End == std::string::npos) {
    FScanned = FBuffer.size();
    // A line may still end with a CR that the coming LF makes part of the line end.
    const size_t Pending = !FBuffer.empty() && FBuffer.back() == '\r' ? FBuffer.size() - 1 : FBuffer.size();
    return Pending > MaxQueryLineLength ? lrTooLong : lrNeedMore;
  }
  size_t Length = End;
  if (Length > 0 && FBuffer[Length - 1] == '\r') --Length;
  if (Length > MaxQueryLineLength) return lrTooLong;
  Line.assign(FBuffer, 0, Length);
  FBuffer.erase(0, End + 1);
  FScanned = 0;
  return lrLine;
}

std::string LowerQueryText(std::string Text) {
  for (char& C : Text) C = LowerAscii(C);
  return Text;
}

int MatchCommandWord(std::string_view Line, const std::vector<std::string_view>& Words) {
  for (size_t I = 0; I < Words.size(); ++I) {
    const std::string_view Word = Words[I];
    if (!StartsWithIgnoringCase(Line, Word)) continue;
    // The word must end the line or be followed by a blank, so "slogin x" does not run "sl".
    if (Line.size() == Word.size() || Line[Word.size()] == ' ') return static_cast<int>(I);
  }
  return -1;
}

std::string_view CommandParamText(std::string_view Line, std::string_view Word) {
  return Line.size() > Word.size() ? Line.substr(Word.size() + 1) : std::string_view();
}

std::vector<std::string> SplitQueryParams(std::string_view Text) {
  std::vector<std::string> Params;
  size_t Pos = 0;
  while (Pos < Text.size()) {
    const size_t Blank = Text.find(' ', Pos);
    const size_t End = Blank == std::string_view::npos ? Text.size() : Blank;
    if (End > Pos) Params.emplace_back(Text.substr(Pos, End - Pos));
    Pos = End + 1;
  }
  return Params;
}

std::string JoinParams(const std::vector<std::string>& Params, size_t First) {
  std::string Text;
  for (size_t I = First; I < Params.size(); ++I) {
    if (I > First) Text += ' ';
    Text += Params[I];
  }
  return Text;
}

bool ParseQueryInteger(std::string_view Text, int32_t& Value) {
  size_t Pos = 0;
  const bool Negative = !Text.empty() && Text[0] == '-';
  if (!Text.empty() && (Text[0] == '-' || Text[0] == '+')) Pos = 1;
  if (Pos == Text.size()) return false;
  int64_t Number = 0;
  for (; Pos < Text.size(); ++Pos) {
    if (Text[Pos] < '0' || Text[Pos] > '9') return false;
    Number = Number * 10 + (Text[Pos] - '0');
    // Lets through one more than INT32_MAX, so -2147483648 still parses, while a long run of
    // digits stops before it can overflow 64 bits.
    if (Number > INT32_MAX + int64_t{1}) return false;
  }
  if (Negative) Number = -Number;
  if (Number > INT32_MAX || Number < INT32_MIN) return false;
  Value = static_cast<int32_t>(Number);
  return true;
}
