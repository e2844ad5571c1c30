/*
 * Reads an INI file into memory, answers lookups and edits there, and writes it back on request.
 * The constructor parses the text into sections of lines, keeping comments in place as lines that
 * are no pairs. Lookups go through FindSection and FindKey, which ignore letter case and take the
 * first match. Changes stay in memory until UpdateFile builds the whole text and hands it to
 * ReplaceFile, or writes the file directly when that is not possible.
 */
#include "inifile.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Also strips the carriage return, so files with CRLF line ends parse the same. A text of nothing
// but blanks becomes empty.
std::string Trim(const std::string& S) {
  const auto First = S.find_first_not_of(" \t\r\n\v\f");
  if (First == std::string::npos) return {};
  const auto Last = S.find_last_not_of(" \t\r\n\v\f");
  return S.substr(First, Last - First + 1);
}

bool SameText(const std::string& A, const std::string& B) {
  return A.size() == B.size() && strncasecmp(A.data(), B.data(), A.size()) == 0;
}

// A line break inside a name or value would be read back as a separate line, perhaps even as a key
// or section, so each one becomes a space.
std::string OneLine(std::string S) {
  for (char& C : S)
    if (C == '\r' || C == '\n') C = ' ';
  return S;
}

// Accepts an optional sign, then decimal digits or hexadecimal after "$" or "0x": "-$10" gives
// -16. Value is left untouched when the result is false.
bool ParseInteger(const std::string& Text, int& Value) {
  const std::string S = Trim(Text);
  size_t Pos = 0;
  bool Negative = false;
  if (Pos < S.size() && (S[Pos] == '+' || S[Pos] == '-')) Negative = S[Pos++] == '-';
  int Base = 10;
  if (Pos < S.size() && S[Pos] == '$') {
    Base = 16;
    ++Pos;
  } else if (Pos + 1 < S.size() && S[Pos] == '0' && (S[Pos + 1] == 'x' || S[Pos + 1] == 'X')) {
    Base = 16;
    Pos += 2;
  }
  // No digits follow: the text was empty, or only a sign or prefix.
  if (Pos >= S.size()) return false;
  long long Result = 0;
  for (; Pos < S.size(); ++Pos) {
    const char C = S[Pos];
    int Digit;
    if (C >= '0' && C <= '9') Digit = C - '0';
    else if (Base == 16 && C >= 'a' && C <= 'f') Digit = C - 'a' + 10;
    else if (Base == 16 && C >= 'A' && C <= 'F') Digit = C - 'A' + 10;
    else return false;
    Result = Result * Base + Digit;
    // Stops before the long long can overflow. One more than INT_MAX has to pass, since
    // "-2147483648" is valid once negated; the range check below rejects it without the minus.
    if (Result > static_cast<long long>(INT_MAX) + 1) return false;
  }
  if (Negative) Result = -Result;
  if (Result > INT_MAX || Result < INT_MIN) return false;
  Value = static_cast<int>(Result);
  return true;
}

}  // namespace

TIniFile::TIniFile(const std::string& FileName) : FFileName(FileName) {
  std::unique_ptr<FILE, int (*)(FILE*)> File(std::fopen(FileName.c_str(), "rb"), &std::fclose);
  if (!File) {
    // A file that does not exist yet counts as an empty one. Any other failure throws, so that
    // existing settings are not taken for missing.
    if (errno == ENOENT) return;
    throw std::runtime_error("Cannot open file \"" + FileName + "\": " + std::strerror(errno));
  }
  std::string Content;
  char Buffer[8192];
  size_t Got;
  while ((Got = std::fread(Buffer, 1, sizeof Buffer, File.get())) > 0) Content.append(Buffer, Got);
  // fread also returns 0 on an error. Without this check a half-read file would be accepted, and a
  // later UpdateFile would write back only that half.
  if (std::ferror(File.get())) throw std::runtime_error("Cannot read file \"" + FileName + "\"");

  // Points into FSections. It is set anew right after a section is added, so it does not outlive a
  // move of the elements.
  TSection* Current = nullptr;
  size_t Start = 0;
  while (Start < Content.size()) {
    size_t End = Content.find('\n', Start);
    if (End == std::string::npos) End = Content.size();
    const std::string Line = Trim(Content.substr(Start, End - Start));
    Start = End + 1;
    if (Line.empty()) continue;
    if (Line.front() == '[' && Line.back() == ']' && Line.size() >= 2) {
      const std::string Name = Trim(Line.substr(1, Line.size() - 2));
      Current = FindSection(Name);
      // A repeated header continues the section of that name. With x=1 under [A] and x=2 under
      // [a], both lines end up in A and a lookup finds 1.
      if (!Current) Current = &FSections.emplace_back(TSection{Name, {}});
      continue;
    }
    if (!Current) {
      // Before the first header only comments are kept; other lines are dropped and will not be
      // written back.
      if (Line.front() == ';') FPreamble.push_back(Line);
      continue;
    }
    const auto Eq = Line.find('=');
    // Comments and lines without "=" keep their whole text in Value, with IsPair false so that key
    // searches pass over them. Pairs split at the first "=", so "a=b=c" has the value "b=c".
    if (Line.front() == ';' || Eq == std::string::npos)
      Current->Lines.push_back(TLine{{}, Line, false});
    else
      Current->Lines.push_back(TLine{Trim(Line.substr(0, Eq)), Trim(Line.substr(Eq + 1)), true});
  }
}

const TIniFile::TSection* TIniFile::FindSection(const std::string& Section) const {
  for (const auto& S : FSections)
    if (SameText(S.Name, Section)) return &S;
  return nullptr;
}

TIniFile::TSection* TIniFile::FindSection(const std::string& Section) {
  // Shares the search of the const version. Casting const away is allowed because this object is
  // not const here.
  return const_cast<TSection*>(static_cast<const TIniFile*>(this)->FindSection(Section));
}

const TIniFile::TLine* TIniFile::FindKey(const std::string& Section, const std::string& Key) const {
  const TSection* S = FindSection(Section);
  if (!S) return nullptr;
  for (const auto& L : S->Lines)
    if (L.IsPair && SameText(L.Name, Key)) return &L;
  return nullptr;
}

std::string TIniFile::ReadString(const std::string& Section, const std::string& Key,
                                 const std::string& Default) const {
  const TLine* L = FindKey(Section, Key);
  return L ? L->Value : Default;
}

int TIniFile::ReadInteger(const std::string& Section, const std::string& Key, int Default) const {
  const TLine* L = FindKey(Section, Key);
  int Value;
  // Value is read only after ParseInteger has set it. A missing key and a text that is no number
  // both give Default.
  return L && ParseInteger(L->Value, Value) ? Value : Default;
}

bool TIniFile::ReadBool(const std::string& Section, const std::string& Key, bool Default) const {
  // Any number but 0 is true. Words such as "yes" are no numbers and give Default.
  return ReadInteger(Section, Key, Default ? 1 : 0) != 0;
}

void TIniFile::WriteString(const std::string& Section, const std::string& Key, const std::string& Value) {
  // The names are cleaned before the search, in the way the constructor trims them, so that the
  // key is found again after the file is reloaded.
  const std::string SectionName = Trim(OneLine(Section));
  const std::string KeyName = Trim(OneLine(Key));
  TSection* S = FindSection(SectionName);
  if (!S) S = &FSections.emplace_back(TSection{SectionName, {}});
  for (auto& L : S->Lines)
    if (L.IsPair && SameText(L.Name, KeyName)) {
      L.Value = OneLine(Value);
      return;
    }
  S->Lines.push_back(TLine{KeyName, OneLine(Value), true});
}

void TIniFile::WriteInteger(const std::string& Section, const std::string& Key, int Value) {
  WriteString(Section, Key, std::to_string(Value));
}

void TIniFile::WriteBool(const std::string& Section, const std::string& Key, bool Value) {
  // Written as digits because ReadBool goes through ReadInteger.
  WriteString(Section, Key, Value ? "1" : "0");
}

bool TIniFile::SectionExists(const std::string& Section) const { return FindSection(Section) != nullptr; }

bool TIniFile::ValueExists(const std::string& Section, const std::string& Key) const {
  return FindKey(Section, Key) != nullptr;
}

std::vector<std::string> TIniFile::ReadSection(const std::string& Section) const {
  std::vector<std::string> Keys;
  if (const TSection* S = FindSection(Section))
    for (const auto& L : S->Lines)
      if (L.IsPair) Keys.push_back(L.Name);
  return Keys;
}

std::vector<std::string> TIniFile::ReadSections() const {
  std::vector<std::string> Names;
  for (const auto& S : FSections) Names.push_back(S.Name);
  return Names;
}

void TIniFile::EraseSection(const std::string& Section) {
  for (auto It = FSections.begin(); It != FSections.end(); ++It)
    if (SameText(It->Name, Section)) {
      FSections.erase(It);
      // erase invalidates It, so the loop must not go on.
      return;
    }
}

void TIniFile::DeleteKey(const std::string& Section, const std::string& Key) {
  TSection* S = FindSection(Section);
  if (!S) return;
  for (auto It = S->Lines.begin(); It != S->Lines.end(); ++It)
    if (It->IsPair && SameText(It->Name, Key)) {
      S->Lines.erase(It);
      return;
    }
}

namespace {

// Writes Content into a new file beside FileName and renames it over FileName, so that a full
// disk or a crash half-way leaves the old file whole. False, with nothing changed, when no file
// can be made beside it (a directory the server may not write); a failed write throws.
bool ReplaceFile(const std::string& FileName, const std::string& Content) {
  std::error_code Error;
  std::filesystem::path Target = FileName;
  // A link stays a link: its target is what gets replaced.
  if (std::filesystem::is_symlink(Target, Error)) Target = std::filesystem::canonical(Target, Error);
  // A missing target fails here, which sends UpdateFile to its direct write. Devices and pipes do
  // too, since renaming over one would replace it with a plain file.
  struct stat Old {};
  if (Error || ::stat(Target.c_str(), &Old) != 0 || !S_ISREG(Old.st_mode)) return false;
  // Kept in the same directory because rename does not work across file systems. mkstemp
  // overwrites the six X characters in this string with the name it chose.
  std::string Temporary = Target.string() + ".XXXXXX";
  const int Fd = ::mkstemp(Temporary.data());
  if (Fd < 0) return false;
  // mkstemp creates the file for its owner only, so the old permission bits are carried over; the
  // mask drops the file type.
  bool Written = ::fchmod(Fd, Old.st_mode & 07777) == 0;
  for (size_t Done = 0; Written && Done < Content.size();) {
    const ssize_t Got = ::write(Fd, Content.data() + Done, Content.size() - Done);
    if (Got < 0 && errno == EINTR) continue;
    Written = Got > 0;
    // write may take only part of the data, so the next round goes on after the bytes already
    // written.
    if (Written) Done += static_cast<size_t>(Got);
  }
  // Puts the data on disk before the rename, so that a crash cannot leave the name pointing at
  // incomplete content.
  Written = Written && ::fsync(Fd) == 0;
  // close stands first so that it runs even after a failed step; the other way round the
  // descriptor would leak.
  Written = ::close(Fd) == 0 && Written;
  if (Written && ::rename(Temporary.c_str(), Target.c_str()) == 0) return true;
  ::unlink(Temporary.c_str());
  throw std::runtime_error("Cannot write file \"" + FileName + "\"");
}

}  // namespace

void TIniFile::UpdateFile() {
  std::string Content;
  // Blank lines are not kept on reading, so one is put after the preamble and after each section.
  for (const auto& Line : FPreamble) Content += Line + "\n";
  if (!FPreamble.empty()) Content += "\n";
  for (const auto& S : FSections) {
    Content += "[" + S.Name + "]\n";
    for (const auto& L : S.Lines) Content += L.IsPair ? L.Name + "=" + L.Value + "\n" : L.Value + "\n";
    Content += "\n";
  }
  if (ReplaceFile(FFileName, Content)) return;
  // A new file, or none can be made beside it: nothing whole to keep, so write the file itself.
  FILE* File = std::fopen(FFileName.c_str(), "wb");
  if (!File) throw std::runtime_error("Cannot create file \"" + FFileName + "\": " + std::strerror(errno));
  const bool Written = std::fwrite(Content.data(), 1, Content.size(), File) == Content.size();
  // fwrite may only have filled a buffer, so a full disk can show up first at fclose. Its result
  // counts as much as that of the write.
  const bool Closed = std::fclose(File) == 0;
  if (!Written || !Closed) throw std::runtime_error("Cannot write file \"" + FFileName + "\"");
}
