// Test helpers: a temporary folder per test and a small site inside it.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace runtime_test {

// A folder made with mkdtemp, removed with everything in it at the end.
class TempDir {
public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kabrt-XXXXXX").string();
    path_ = mkdtemp(tmpl.data()) ? tmpl : "";
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
  std::string path_;
};

inline void WriteFile(const std::string& path, const std::string& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A site whose K: is the site folder, chat directory K:\CHAT\, screens in
// K:\SCREENS\, lines 1-3; extra lines are appended to kabhost.ini.
inline void MakeSite(const std::string& dir, const std::string& extra = "") {
  WriteFile(dir + "/kabhost.ini", "DRIVE_K = .\nSYSTEMPATH = K:\\\nCHATDIR = K:\\CHAT\\\n"
                                  "SCREENS = K:\\SCREENS\\\nWORKDIR = work\nLINES = 1-3\n" +
                                      extra);
  WriteFile(dir + "/KAB.INI", "KABPATH=K:\\CHAT\\\nLINES=3\n");
}

} // namespace runtime_test
