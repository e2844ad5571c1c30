#pragma once
// The template engine. A page is expanded in two steps: first its include tokens
// ("%%INCLUDE%name%") pull in other files of the document root, then its value tokens
// ("%%NAME%%"), block tokens ("%!NAME!%") and comment tokens ("%!COMMENT_ON_X!%") are replaced
// in one pass from a table. Inserted text is never searched again, so a value holding a token
// (a nickname "%%SERVERPASSWORD%%") shows as written.
#include <functional>
#include <map>
#include <string>

#include "server_storage_u.h"

// "&" first, then "<", ">" and the double quote.
std::string HTMLEscape(const std::string& S);
// Every byte but letters, digits and "-_.~" as %XX.
std::string URLEncode(const std::string& S);

// Token (with its markers, e.g. "%%SERVERNAME%%") to replacement; tokens match without regard to
// letter case. The first value set for a token is the one used, as a page is filled in a fixed
// order of precedence.
class TTokenValues {
public:
  void Set(const std::string& Token, const std::string& Value) { FValues.emplace(Token, Value); }
  // Sets Value escaped with HTMLEscape.
  void SetEscaped(const std::string& Token, const std::string& Value) { Set(Token, HTMLEscape(Value)); }
  bool Has(const std::string& Token) const { return FValues.count(Token) != 0; }
  // Replaces every token of the table in Text in one left-to-right pass; unknown tokens stay.
  std::string Expand(const std::string& Text) const;

private:
  std::map<std::string, std::string, TCaseInsensitiveLess> FValues;
};

// Loads an include by its name; the empty text when it does not exist or lies outside the root.
using TIncludeLoader = std::function<std::string(const std::string& Name)>;

// Includes nest up to this depth; deeper ones, and a file that includes itself (also through
// others), become the empty text.
inline constexpr int MaxIncludeDepth = 8;
// An include that would make the page longer than this becomes the empty text too: a few files
// that each include another many times would otherwise grow the page exponentially.
inline constexpr size_t MaxPageSize = 4 << 20;

// Replaces every include token (the marker in exactly this case; the name runs to the next "%")
// by the loaded file, expanded in turn. A marker without its closing "%" is left as it is.
std::string ExpandIncludes(const std::string& Text, const TIncludeLoader& Load);

// True when Text contains Token, compared without regard to letter case.
bool ContainsToken(const std::string& Text, const std::string& Token);

// Whether a back URL from a request may be put on a message page: a relative URL (no scheme, not
// beginning with "//"), or an http or https URL of Host. Never "javascript:" or another scheme.
bool IsSafeBackURL(const std::string& URL, const std::string& Host);
