#pragma once
// A fresh temporary directory per test, removed with everything in it afterwards, and whole-file
// reads and writes for the files the tests put into it.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

class TTempDir {
public:
  TTempDir() {
    std::string Pattern = (std::filesystem::temp_directory_path() / "vxtest-XXXXXX").string();
    if (!::mkdtemp(Pattern.data())) throw std::runtime_error("mkdtemp failed");
    FPath = Pattern;
  }
  ~TTempDir() {
    std::error_code Ignored;
    std::filesystem::remove_all(FPath, Ignored);
  }
  TTempDir(const TTempDir&) = delete;
  TTempDir& operator=(const TTempDir&) = delete;

  const std::filesystem::path& Path() const { return FPath; }
  std::string File(const std::string& Name) const { return (FPath / Name).string(); }
  // The path with a trailing separator, as a statement directory.
  std::string Dir() const { return FPath.string() + "/"; }

private:
  std::filesystem::path FPath;
};

inline void WriteFile(const std::string& FileName, const std::string& Content) {
  std::ofstream(FileName, std::ios::binary | std::ios::trunc) << Content;
}

inline std::string ReadFile(const std::string& FileName) {
  std::ifstream In(FileName, std::ios::binary);
  return {std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>()};
}
