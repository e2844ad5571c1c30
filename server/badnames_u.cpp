#include "badnames_u.h"

#include <algorithm>
#include <fstream>
#include <strings.h>

std::unique_ptr<TBadNames> BadNames;

bool TBadNames::Contains(const std::string& Name) const {
  return std::find(FNames.begin(), FNames.end(), Name) != FNames.end();
}

std::unique_ptr<TBadNames> LoadBadNames(const std::string& FileName) {
  static const std::string Reserved = "server";
  std::vector<std::string> Names;
  {
    std::ifstream File(FileName, std::ios::binary);
    for (std::string Line; std::getline(File, Line);) {
      if (!Line.empty() && Line.back() == '\r') Line.pop_back();
      Names.push_back(Line);
    }
  }
  if (Names.empty()) {
    Names.push_back(Reserved);
    std::ofstream(FileName, std::ios::binary | std::ios::trunc) << Reserved << '\n';
  }
  const bool HasReserved = std::any_of(Names.begin(), Names.end(), [](const std::string& N) {
    return N.size() == Reserved.size() && strncasecmp(N.c_str(), Reserved.c_str(), N.size()) == 0;
  });
  if (!HasReserved) Names.push_back(Reserved);
  return std::make_unique<TBadNames>(std::move(Names));
}
