/*
 * Compares nicknames with a list over their full length, folding only ASCII capitals, and builds
 * that list from a text file that it creates when no lines could be read.
 */
#include "badnames_u.h"

#include <algorithm>
#include <fstream>

std::unique_ptr<TBadNames> BadNames;

namespace {

char LowerAscii(char C) { return (C >= 'A' && C <= 'Z') ? static_cast<char>(C - 'A' + 'a') : C; }

bool SameTextIgnoringCase(const std::string& A, const std::string& B) {
  return std::equal(A.begin(), A.end(), B.begin(), B.end(),
                    [](char X, char Y) { return LowerAscii(X) == LowerAscii(Y); });
}

}  // namespace

bool TBadNames::Contains(const std::string& Name) const {
  return std::any_of(FNames.begin(), FNames.end(), [&](const std::string& N) { return SameTextIgnoringCase(N, Name); });
}

std::unique_ptr<TBadNames> LoadBadNames(const std::string& FileName) {
  static const std::string Reserved = "server";
  std::vector<std::string> Names;
  {
    std::ifstream File(FileName, std::ios::binary);
    for (std::string Line; std::getline(File, Line);) {
      // Binary mode keeps the CR of a CRLF line end; left in place, "admin\r" would not match
      // "admin".
      if (!Line.empty() && Line.back() == '\r') Line.pop_back();
      Names.push_back(Line);
    }
  }
  // A blank line is also stored as a name, so a file holding just one is not rewritten.
  if (Names.empty()) {
    Names.push_back(Reserved);
    std::ofstream(FileName, std::ios::binary | std::ios::trunc) << Reserved << '\n';
  }
  if (std::none_of(Names.begin(), Names.end(), [](const std::string& N) { return SameTextIgnoringCase(N, Reserved); }))
    Names.push_back(Reserved);
  return std::make_unique<TBadNames>(std::move(Names));
}
