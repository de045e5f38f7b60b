// A throw-away copy of the default site for the chat tests: its own temporary
// directory (so tests may run in parallel), the chat directory CHAT with the
// inboxes LINE0 to LINE8, and helpers to read and plant files there. File
// names are the Linux names under the site (CHAT/NICKNAME.3, CHAT/LINE3/1.5).
#pragma once

#include <string>
#include <vector>

namespace kabtest {

class ChatSite {
public:
  // Copies KAB_SOURCE_DIR/site into a fresh temporary directory.
  ChatSite();
  ~ChatSite();
  ChatSite(const ChatSite&) = delete;
  ChatSite& operator=(const ChatSite&) = delete;

  const std::string& Dir() const { return dir_; }
  // The site's path of a file or directory below it.
  std::string Path(const std::string& relative) const;
  // Replaces KAB.INI with the given text (lines separated by "\r\n" there).
  void WriteKabIni(const std::string& text);
  // Writes bytes exactly as given / reads them back ("" when missing).
  void Put(const std::string& relative, const std::string& bytes);
  std::string Get(const std::string& relative) const;
  bool Exists(const std::string& relative) const;
  void Remove(const std::string& relative);
  // The names of the ordinary files in a directory of the site, sorted.
  std::vector<std::string> Files(const std::string& relative) const;

private:
  std::string dir_;
};

} // namespace kabtest
