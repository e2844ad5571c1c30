#pragma once
// Ini file held whole in memory: read at construction, written back only by UpdateFile().
// Section and key names match without regard to letter case. Lines are trimmed, and so are
// names and values around the first "="; comment lines (";") and lines without "=" are kept
// as they were and written back in place. No lock: callers that share a file hold IniLock.
#include <string>
#include <vector>

class TIniFile {
public:
  // A missing file reads as empty; an existing file that cannot be read throws std::runtime_error.
  explicit TIniFile(const std::string& FileName);

  const std::string& FileName() const { return FFileName; }

  std::string ReadString(const std::string& Section, const std::string& Key, const std::string& Default) const;
  // Decimal, or hexadecimal after "$" or "0x"; anything else (or out of range) gives Default.
  int ReadInteger(const std::string& Section, const std::string& Key, int Default) const;
  // Booleans are read as integers: non-zero is true.
  bool ReadBool(const std::string& Section, const std::string& Key, bool Default) const;

  // Line breaks inside a name or value would split it into further lines of the file (and so
  // forge keys); they are written as blanks.
  void WriteString(const std::string& Section, const std::string& Key, const std::string& Value);
  void WriteInteger(const std::string& Section, const std::string& Key, int Value);
  void WriteBool(const std::string& Section, const std::string& Key, bool Value);  // "1" / "0"

  bool SectionExists(const std::string& Section) const;
  bool ValueExists(const std::string& Section, const std::string& Key) const;
  std::vector<std::string> ReadSection(const std::string& Section) const;  // key names, in file order
  std::vector<std::string> ReadSections() const;                          // section names, in file order
  void EraseSection(const std::string& Section);
  void DeleteKey(const std::string& Section, const std::string& Key);

  // Writes the whole file (created when missing); throws std::runtime_error on failure. An existing
  // file is replaced only once the new text is wholly on disk, so a failure leaves it as it was.
  void UpdateFile();

private:
  struct TLine {
    std::string Name;   // empty for a kept line without "="
    std::string Value;  // the whole text of a kept line
    bool IsPair = false;
  };
  struct TSection {
    std::string Name;
    std::vector<TLine> Lines;
  };

  const TSection* FindSection(const std::string& Section) const;
  TSection* FindSection(const std::string& Section);
  const TLine* FindKey(const std::string& Section, const std::string& Key) const;

  std::string FFileName;
  std::vector<std::string> FPreamble;  // comment lines before the first section
  std::vector<TSection> FSections;
};
