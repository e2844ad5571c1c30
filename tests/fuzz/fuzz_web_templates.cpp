// Feeds arbitrary pages, include files, token values and request documents to the template engine
// and the path checks. The input is cut at "\x01" into a page, then alternately the name and the
// text of an include file, and the last piece doubles as a value, a back URL and a document.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "webpaths_u.h"
#include "webtemplate_u.h"

namespace {

// An empty directory of the run's own as the document root; removed at exit.
struct TFuzzRoot {
  TFuzzRoot() {
    std::string Dir = (std::filesystem::temp_directory_path() / "vx-fuzz-web-XXXXXX").string();
    if (!::mkdtemp(Dir.data())) std::abort();
    Path = std::filesystem::canonical(Dir).string();
  }
  ~TFuzzRoot() {
    std::error_code Ignored;
    std::filesystem::remove_all(Path, Ignored);
  }
  std::string Path;
};

const std::string& Root() {
  static const TFuzzRoot FuzzRoot;
  return FuzzRoot.Path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  const std::string Input(reinterpret_cast<const char*>(Data), Size);
  std::vector<std::string> Pieces;
  for (size_t Pos = 0;;) {
    const size_t End = Input.find('\x01', Pos);
    Pieces.push_back(Input.substr(Pos, End == std::string::npos ? std::string::npos : End - Pos));
    if (End == std::string::npos) break;
    Pos = End + 1;
  }
  std::map<std::string, std::string> Files;
  for (size_t I = 1; I + 1 < Pieces.size(); I += 2) Files[Pieces[I]] = Pieces[I + 1];
  const std::string& Last = Pieces.back();

  const std::string Page = ExpandIncludes(Pieces[0], [&Files](const std::string& Name) {
    const auto Found = Files.find(Name);
    return Found == Files.end() ? std::string() : Found->second;
  });
  if (Page.size() > MaxPageSize + Pieces[0].size()) std::abort();

  TTokenValues Values;
  Values.SetEscaped("%%SERVERNAME%%", Last);
  Values.Set("%%SERVERPASSWORD%%", "\x02secret\x02");
  Values.Set("%!SERVER_LIST!%", "<tr></tr>");
  const std::string Filled = Values.Expand(Page);
  // A value is inserted escaped and never searched again: the password shows only where the page
  // itself asked for it.
  if (Input.find("\x02") == std::string::npos && Filled.find("\x02secret\x02") != std::string::npos &&
      !ContainsToken(Page, "%%SERVERPASSWORD%%"))
    std::abort();
  const std::string Escaped = HTMLEscape(Last);
  if (Escaped.find_first_of("<>\"") != std::string::npos) std::abort();

  if (IsSafeBackURL(Last, "127.0.0.1:1")) {
    if (ContainsToken(Last.substr(0, 11), "javascript:") || Last.rfind("//", 0) == 0) std::abort();
  }
  (void)IsDocumentRefused(Last);
  if (const auto Path = ResolveInRoot(Root(), Last))
    if (Path->compare(0, Root().size(), Root()) != 0 ||
        (Path->size() > Root().size() && (*Path)[Root().size()] != '/'))
      std::abort();
  return 0;
}
