#include "webtemplate_u.h"

#include "webpaths_u.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace {

constexpr const char* IncludeMarker = "%%INCLUDE%";
// Token names are short; a marker with no end within this distance starts no token, which keeps
// the pass linear on any input.
constexpr size_t MaxTokenLength = 96;

char Upper(char C) { return static_cast<char>(std::toupper(static_cast<unsigned char>(C))); }

std::string ExpandIncludesAt(const std::string& Text, const TIncludeLoader& Load, std::vector<std::string>& Open) {
  std::string Out;
  const std::string Marker = IncludeMarker;
  size_t Pos = 0;
  for (;;) {
    const size_t Start = Text.find(Marker, Pos);
    if (Start == std::string::npos) break;
    const size_t NameStart = Start + Marker.size();
    const size_t End = Text.find('%', NameStart);
    if (End == std::string::npos) break;
    Out.append(Text, Pos, Start - Pos);
    std::string Name = Text.substr(NameStart, End - NameStart);
    const std::string Lower = LowerCaseText(Name);
    // Open holds only the files on the current path, in lower case, as each name is popped after
    // its expansion. A file may therefore appear twice side by side, but not inside itself, even
    // when spelled in another case.
    const bool Cycle = std::find(Open.begin(), Open.end(), Lower) != Open.end();
    if (!Cycle && static_cast<int>(Open.size()) < MaxIncludeDepth) {
      Open.push_back(Lower);
      std::string Included = ExpandIncludesAt(Load(Name), Load, Open);
      Open.pop_back();
      if (Out.size() + Included.size() <= MaxPageSize) Out += Included;
    }
    // Moves past the closing "%" even when the include was refused, so a refused token vanishes
    // from the page.
    Pos = End + 1;
  }
  Out.append(Text, Pos, std::string::npos);
  return Out;
}

}  // namespace

std::string HTMLEscape(const std::string& S) {
  std::string Out;
  Out.reserve(S.size());
  for (const char C : S) {
    switch (C) {
      case '&': Out += "&amp;"; break;
      case '<': Out += "&lt;"; break;
      case '>': Out += "&gt;"; break;
      case '"': Out += "&#34;"; break;
      default: Out += C;
    }
  }
  return Out;
}

std::string URLEncode(const std::string& S) {
  static const char Hex[] = "0123456789ABCDEF";
  std::string Out;
  for (const char C : S) {
    // The cast matters where char is signed: a byte such as 0xE9 would be negative, which isalnum
    // does not accept and which would index Hex wrongly. As unsigned it gives "%E9".
    const auto B = static_cast<unsigned char>(C);
    if (std::isalnum(B) || C == '-' || C == '_' || C == '.' || C == '~') {
      Out += C;
    } else {
      Out += '%';
      Out += Hex[B >> 4];
      Out += Hex[B & 15];
    }
  }
  return Out;
}

std::string TTokenValues::Expand(const std::string& Text) const {
  std::string Out;
  Out.reserve(Text.size());
  size_t Pos = 0;
  while (Pos < Text.size()) {
    const size_t Start = Text.find('%', Pos);
    if (Start == std::string::npos || Start + 1 >= Text.size()) break;
    Out.append(Text, Pos, Start - Pos);
    const char Kind = Text[Start + 1];
    const char* Closing = Kind == '%' ? "%%" : Kind == '!' ? "!%" : nullptr;
    if (Closing) {
      const size_t End = Text.find(Closing, Start + 2);
      if (End != std::string::npos && End - Start <= MaxTokenLength) {
        const auto Found = FValues.find(std::string_view(Text).substr(Start, End + 2 - Start));
        if (Found != FValues.end()) {
          Out += Found->second;
          Pos = End + 2;
          continue;
        }
      }
    }
    // Only one "%" is given up when no token matches, so a token starting at the next character is
    // still found. In "50%%%NAME%%" the try at the first "%" yields the unknown "%%%NAME%%"; the
    // next one finds "%%NAME%%", leaving "50%" before the value.
    Out += '%';
    Pos = Start + 1;
  }
  Out.append(Text, Pos, std::string::npos);
  return Out;
}

std::string ExpandIncludes(const std::string& Text, const TIncludeLoader& Load) {
  std::vector<std::string> Open;
  return ExpandIncludesAt(Text, Load, Open);
}

bool ContainsToken(const std::string& Text, const std::string& Token) {
  return std::search(Text.begin(), Text.end(), Token.begin(), Token.end(),
                     [](char A, char B) { return Upper(A) == Upper(B); }) != Text.end();
}

bool IsSafeBackURL(const std::string& URL, const std::string& Host) {
  // A browser drops blanks at either end before it parses, so " //host/" would be followed off
  // the site: a URL that has any is refused, as are control characters anywhere.
  if (!URL.empty() && (URL.front() == ' ' || URL.back() == ' ')) return false;
  for (const char C : URL)
    if (static_cast<unsigned char>(C) < 0x20 || C == 0x7F || C == '\\') return false;
  const size_t SchemeEnd = URL.find(':');
  const size_t PathStart = URL.find_first_of("/?#");
  if (SchemeEnd == std::string::npos || (PathStart != std::string::npos && PathStart < SchemeEnd))
    return URL.rfind("//", 0) != 0;  // relative: a path, a query or a fragment
  const std::string Scheme = LowerCaseText(URL.substr(0, SchemeEnd));
  if ((Scheme != "http" && Scheme != "https") || URL.compare(SchemeEnd, 3, "://") != 0 || Host.empty()) return false;
  const size_t AuthorityStart = SchemeEnd + 3;
  const size_t AuthorityEnd = URL.find_first_of("/?#", AuthorityStart);
  const std::string Authority = URL.substr(
      AuthorityStart, AuthorityEnd == std::string::npos ? std::string::npos : AuthorityEnd - AuthorityStart);
  return LowerCaseText(Authority) == LowerCaseText(Host);
}
