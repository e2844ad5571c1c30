/*
 * Decides which file below the document root a request may reach and which MIME type it is sent
 * with. Refusal of odd documents is a plain text test; resolving a name then works on real paths,
 * first lexically and then with links followed, and compares the result with the root. The MIME
 * table is filled once on construction and only read afterwards.
 */
#include "webpaths_u.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

namespace fs = std::filesystem;

namespace {

// True when Path lies inside Root: Root itself or a path below it, compared component by component.
bool IsInside(const fs::path& Root, const fs::path& Path) {
  auto R = Root.begin();
  auto P = Path.begin();
  for (; R != Root.end(); ++R, ++P) {
    // A root of "/srv/web/" ends in an empty component that no path below it has.
    if (R->empty()) continue;  // a trailing separator of the root
    // Whole components are compared, so "/srv/website" is not inside "/srv/web", though the text
    // begins alike.
    if (P == Path.end() || *R != *P) return false;
  }
  return true;
}

}  // namespace

std::string LowerCaseText(std::string S) {
  std::transform(S.begin(), S.end(), S.begin(), [](unsigned char C) { return static_cast<char>(std::tolower(C)); });
  return S;
}

bool IsDocumentRefused(const std::string& Document) {
  const size_t Slash = Document.find('/');
  const size_t Backslash = Document.find('\\');
  return (Slash != std::string::npos && Slash != 0) || (Backslash != std::string::npos && Backslash != 0) ||
         Document.find('\0') != std::string::npos || Document.find("..") != std::string::npos;
}

std::optional<std::string> ResolveInRoot(const std::string& Root, const std::string& Name) {
  if (Name.find('\0') != std::string::npos || Name.find('\\') != std::string::npos) return std::nullopt;
  std::error_code Error;
  const fs::path CanonicalRoot = fs::weakly_canonical(fs::path(Root), Error);
  if (Error || !CanonicalRoot.is_absolute()) return std::nullopt;
  // Normalised lexically first: ".." cannot climb above the root even through a missing directory.
  fs::path Relative = fs::path(Name).relative_path().lexically_normal();
  if (!Relative.empty() && *Relative.begin() == "..") return std::nullopt;
  // Links are resolved only here, so a link inside the root that points elsewhere passes the
  // lexical test and is caught by IsInside.
  const fs::path Full = fs::weakly_canonical(CanonicalRoot / Relative, Error);
  if (Error || !IsInside(CanonicalRoot, Full)) return std::nullopt;
  return Full.string();
}

TMimeTable::TMimeTable(const std::string& SystemTable) {
  FTypes = {{"html", "text/html"}, {"htm", "text/html"},   {"css", "text/css"},   {"png", "image/png"},
            {"gif", "image/gif"},  {"jpg", "image/jpeg"},  {"jpeg", "image/jpeg"}, {"ico", "image/x-icon"},
            {"svg", "image/svg+xml"}, {"txt", "text/plain"}, {"js", "text/javascript"}};
  std::ifstream File(SystemTable);
  std::string Line;
  while (std::getline(File, Line)) {
    if (Line.empty() || Line[0] == '#') continue;
    std::istringstream Words(Line);
    std::string Type, Extension;
    // The type comes first, then its extensions; a type without extensions adds nothing. Later
    // entries replace earlier ones, the built-in ones included.
    Words >> Type;
    while (Words >> Extension) FTypes.insert_or_assign(LowerCaseText(Extension), Type);
  }
}

std::string TMimeTable::GetMIMEType(const std::string& FileName) const {
  const std::string Extension = LowerCaseText(fs::path(FileName).extension().string());
  // The size test leaves out names with no extension and names ending in a bare dot.
  const auto Found = Extension.size() > 1 ? FTypes.find(Extension.substr(1)) : FTypes.end();
  return Found == FTypes.end() ? "application/octet-stream" : Found->second;
}
