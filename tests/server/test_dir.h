#pragma once
// A fresh temporary directory per test, removed with everything in it afterwards.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

class TTestDir {
public:
  TTestDir() {
    std::string Pattern = (std::filesystem::temp_directory_path() / "vxtest-XXXXXX").string();
    if (!::mkdtemp(Pattern.data())) throw std::runtime_error("mkdtemp failed");
    FPath = Pattern;
  }
  ~TTestDir() {
    std::error_code Ignored;
    std::filesystem::remove_all(FPath, Ignored);
  }
  TTestDir(const TTestDir&) = delete;
  TTestDir& operator=(const TTestDir&) = delete;

  const std::filesystem::path& Path() const { return FPath; }
  std::string File(const std::string& Name) const { return (FPath / Name).string(); }

private:
  std::filesystem::path FPath;
};

inline void WriteFile(const std::string& FileName, const std::string& Content) {
  std::ofstream(FileName, std::ios::binary | std::ios::trunc) << Content;
}

inline std::string ReadFile(const std::string& FileName) {
  std::ifstream File(FileName, std::ios::binary);
  std::ostringstream Content;
  Content << File.rdbuf();
  return Content.str();
}
