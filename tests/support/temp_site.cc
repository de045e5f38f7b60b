// The temporary site copy for tests; see temp_site.h.
#include "tests/support/temp_site.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace kabtest {

namespace fs = std::filesystem;

// Makes a uniquely named directory under the system's temporary path and fills it from the source
// tree; the other methods resolve their relative names against dir_, which is set only here.
TempSite::TempSite() {
  std::string pattern = (fs::temp_directory_path() / "kabsite.XXXXXX").string();
  // mkdtemp replaces the X's in place, so pattern holds the real name only after this call.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = pattern;
  fs::copy(fs::path(KAB_SOURCE_DIR) / "site", dir_, fs::copy_options::recursive);
}

TempSite::~TempSite() {
  std::error_code ec;
  // The error_code overload reports failure without throwing, which in a destructor would end the
  // program.
  fs::remove_all(dir_, ec);
}

std::string TempSite::Path(const std::string& relative) const {
  return dir_ + "/" + relative;
}

void TempSite::Put(const std::string& relative, const std::string& bytes) {
  fs::path p = Path(relative);
  fs::create_directories(p.parent_path());
  // The temporary stream closes at the end of the statement, so the bytes are written out before
  // Put returns.
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

void TempSite::Append(const std::string& relative, const std::string& bytes) {
  // Creates a missing file but, unlike Put, not its parent directories.
  std::ofstream(Path(relative), std::ios::binary | std::ios::app) << bytes;
}

std::string TempSite::Get(const std::string& relative) const {
  std::ifstream in(Path(relative), std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool TempSite::Exists(const std::string& relative) const {
  return fs::exists(Path(relative));
}

void TempSite::MakeDir(const std::string& relative) {
  fs::create_directories(Path(relative));
}

} // namespace kabtest
