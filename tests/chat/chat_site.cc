// The chat tests' temporary site; see chat_site.h.
#include "chat_site.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace fs = std::filesystem;

namespace kabtest {

ChatSite::ChatSite() {
  std::string pattern = (fs::temp_directory_path() / "kab-chat-XXXXXX").string();
  // mkdtemp overwrites the X's in this buffer, so afterwards pattern holds the real directory
  // name.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = pattern;
  // The target already exists, so the contents of site land directly in dir_, not in a
  // subdirectory.
  fs::copy(fs::path(KAB_SOURCE_DIR) / "site", dir_, fs::copy_options::recursive);
  for (int n = 0; n <= 8; ++n)
    fs::create_directories(Path("CHAT/LINE" + std::to_string(n)));
}

ChatSite::~ChatSite() {
  // With an error_code, a failed removal is dropped instead of throwing out of the destructor.
  std::error_code ignored;
  fs::remove_all(dir_, ignored);
}

std::string ChatSite::Path(const std::string& relative) const {
  return dir_ + "/" + relative;
}

void ChatSite::WriteKabIni(const std::string& text) {
  Put("KAB.INI", text);
}

void ChatSite::Put(const std::string& relative, const std::string& bytes) {
  // Makes missing parents, so planting CHAT/LINE9/.keep also creates LINE9.
  fs::create_directories(fs::path(Path(relative)).parent_path());
  std::ofstream out(Path(relative), std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::string ChatSite::Get(const std::string& relative) const {
  std::ifstream in(Path(relative), std::ios::binary);
  // A file that failed to open reads as "", the same as an empty one; Exists tells them apart.
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool ChatSite::Exists(const std::string& relative) const {
  return fs::exists(Path(relative));
}

void ChatSite::Remove(const std::string& relative) {
  std::error_code ignored;
  // Also deletes an empty directory; a filled one stays, silently.
  fs::remove(Path(relative), ignored);
}

std::vector<std::string> ChatSite::Files(const std::string& relative) const {
  std::vector<std::string> names;
  std::error_code ec;
  // A missing directory yields an empty list through ec.
  for (const auto& entry : fs::directory_iterator(Path(relative), ec)) {
    if (entry.is_regular_file()) names.push_back(entry.path().filename().string());
  }
  // Sorts as text, so 10.3 comes before 2.3.
  std::sort(names.begin(), names.end());
  return names;
}

} // namespace kabtest
