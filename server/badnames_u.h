#pragma once
// The names no client may take as nickname, one per line of bad_names.txt.
#include <memory>
#include <string>
#include <vector>

class TBadNames {
public:
  explicit TBadNames(std::vector<std::string> Names) : FNames(std::move(Names)) {}
  // ASCII letters match in either case: the login asks with the trimmed lower-case nickname, and
  // a list line "Server" must keep that name as reserved as "server" does.
  bool Contains(const std::string& Name) const;
  const std::vector<std::string>& Names() const { return FNames; }

private:
  std::vector<std::string> FNames;
};

// Made at start, before any thread that reads it, and released at stop after them.
extern std::unique_ptr<TBadNames> BadNames;

// Reads FileName (missing or unreadable: no names). A file without lines is written anew with
// the single line "server" (a failure to write is ignored); "server" (in any letter case) is
// always among the names, if need be only in memory.
std::unique_ptr<TBadNames> LoadBadNames(const std::string& FileName);
