/*
 * Gives tests a private directory that lives as long as its TTempDir object, and helpers that read
 * or write a whole file in binary mode, so line endings arrive unchanged.
 */
#pragma once
// A fresh directory per test, removed with everything in it afterwards.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

class TTempDir {
public:
  TTempDir() {
    std::string Pattern = (std::filesystem::temp_directory_path() / "vxfoundation-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so Pattern then holds the real name.
    if (!mkdtemp(Pattern.data())) throw std::runtime_error("mkdtemp failed");
    FPath = Pattern;
  }
  ~TTempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code Ignored;
    std::filesystem::remove_all(FPath, Ignored);
  }
  TTempDir(const TTempDir&) = delete;
  TTempDir& operator=(const TTempDir&) = delete;

  std::string File(const std::string& Name) const { return (FPath / Name).string(); }

private:
  std::filesystem::path FPath;
};

inline std::string ReadWholeFile(const std::string& Name) {
  std::ifstream In(Name, std::ios::binary);
  std::stringstream S;
  S << In.rdbuf();
  return S.str();
}

inline void WriteWholeFile(const std::string& Name, const std::string& Content) {
  std::ofstream(Name, std::ios::binary) << Content;
}
