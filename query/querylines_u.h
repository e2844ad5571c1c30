#pragma once
// The line protocol of the query interface without any socket: cutting the received bytes into
// lines, and finding the command word a line begins with. Both work on bytes as they arrive from
// the network, so neither trusts a length or a character.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// No line may be longer than this (the line end not counted): a longer one ends its connection,
// so a peer that never sends a line end cannot make the server hold more than this.
inline constexpr size_t MaxQueryLineLength = 16 * 1024;

class TQueryLineReader {
public:
  enum TResult { lrLine, lrNeedMore, lrTooLong };

  // Takes the next received bytes; call NextLine until it needs more before feeding again.
  void Feed(const char* Data, size_t Size);
  // A line ends at LF; a CR right before the LF is dropped. After lrTooLong the reader is
  // spent: its connection is to be closed.
  TResult NextLine(std::string& Line);

private:
  std::string FBuffer;
  size_t FScanned = 0;  // bytes of FBuffer known to hold no LF
};

// The index of the first word that the line runs (the whole line, or the word and a blank, in
// either letter case), or -1.
int MatchCommandWord(std::string_view Line, const std::vector<std::string_view>& Words);
// The text after the command word and its blank; empty for a line that is the word alone.
std::string_view CommandParamText(std::string_view Line, std::string_view Word);
// The pieces of Text between blanks; runs of blanks separate once and give no empty piece.
std::vector<std::string> SplitQueryParams(std::string_view Text);
// Params from First on, joined by single blanks; empty when First is past the end.
std::string JoinParams(const std::vector<std::string>& Params, size_t First);
// Text with the letters A to Z in lower case, as command words, keys and searches compare.
std::string LowerQueryText(std::string Text);
// A whole decimal number in 32 bits with an optional sign, as an id or port parameter is given.
bool ParseQueryInteger(std::string_view Text, int32_t& Value);
