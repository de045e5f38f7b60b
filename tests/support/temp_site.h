// A throw-away copy of the default site (KAB_SOURCE_DIR/site) in a fresh
// temporary directory of its own, so tests can run in parallel, with helpers
// to plant and read files byte for byte. Names are Linux paths relative to the
// site ("CHAT/AVAIL.3"); the default site maps K: to the site folder and keeps
// the chat directory in CHAT.
#pragma once

#include <string>

namespace kabtest {

class TempSite {
public:
  // Copies the default site; the directory is removed again on destruction.
  TempSite();
  ~TempSite();
  TempSite(const TempSite&) = delete;
  TempSite& operator=(const TempSite&) = delete;

  // The site's absolute directory / the absolute path of a name below it.
  const std::string& Dir() const { return dir_; }
  std::string Path(const std::string& relative) const;
  // Writes bytes exactly as given (parent directories created).
  void Put(const std::string& relative, const std::string& bytes);
  // Appends bytes to a file, e.g. a line to kabhost.ini (a later key wins).
  void Append(const std::string& relative, const std::string& bytes);
  // The file's bytes, or "" when it is missing.
  std::string Get(const std::string& relative) const;
  bool Exists(const std::string& relative) const;
  // Creates a directory and its parents.
  void MakeDir(const std::string& relative);

private:
  std::string dir_;
};

} // namespace kabtest
