#pragma once
// Documents of a request and the files below the document root. Every template, include and
// static file is looked up through ResolveInRoot, so none is ever read from outside the root.
#include <map>
#include <optional>
#include <string>

// S with its ASCII letters in lower case.
std::string LowerCaseText(std::string S);

// The router's refusal (answered with 403): a "/" or "\" that is not the first character, a NUL
// or "..".
bool IsDocumentRefused(const std::string& Document);

// The full path of Name (a document or an include name, relative to the root whatever its leading
// separators) inside Root, symbolic links resolved; nullopt when it would lie outside the root.
// The file need not exist. Root must be absolute and without "." or ".." components.
std::optional<std::string> ResolveInRoot(const std::string& Root, const std::string& Name);

// The MIME types by file extension: the operating system's table (/etc/mime.types) over a few
// types the site itself needs.
class TMimeTable {
public:
  explicit TMimeTable(const std::string& SystemTable = "/etc/mime.types");
  // "application/octet-stream" for an extension the table lacks.
  std::string GetMIMEType(const std::string& FileName) const;

private:
  std::map<std::string, std::string> FTypes;  // lower-case extension without its dot
};
