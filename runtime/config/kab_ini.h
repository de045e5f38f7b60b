// KAB.INI, the plug-ins' own settings file at SYSTEMPATH: what the plug-ins
// take from it, read the way they read it (through the host's INI
// operation: the first line with the key, each value cut to the plug-in's
// buffer, numbers converted as the chat converts them), and what the site
// check tells the sysop about it, each problem with its line.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "runtime/config/site_config.h"

namespace runtime {

// What the plug-ins take from one KAB.INI.
struct ChatSettings {
  std::string kabPath;     // KABPATH as the plug-ins get it; "" when not set
  int maxLine = 0;         // LINES as the chat takes it; 0 when not set
  bool hasMaxLine = false; // LINES is set
};

// One key of KAB.INI: what the plug-ins take without it, the values they
// take as written, and what it does.
struct ChatSetting {
  const char* key = nullptr;
  // The value the plug-ins go by without the key, as KAB.INI would write
  // it; "" when they go by none.
  const char* defaultValue = "";
  long low = 0, high = -1;    // a number's values; high < low: a text
  const char* form = nullptr; // how a text is written, for the sysop
  const char* help = "";      // what the key does, one sentence or two
};

// Every key the plug-ins read from KAB.INI, in the order it is documented
// (and guessed from). The check below goes by it.
std::span<const ChatSetting> ChatSettingsTable();

// How a key's values are written: its form, or "LOW to HIGH".
std::string ChatSettingValues(const ChatSetting& setting);

// The table as a Markdown table (key, default, values, meaning), as the
// README shows it.
std::string ChatSettingsTableMarkdown();

// Reads the text of a KAB.INI. With problems, adds what is wrong in it:
// mistakes for a number that is none, outside what the chat takes or longer
// than it reads, and for a KABPATH longer than the plug-ins read or one the
// host's del refuses (so requests and the log-off clean-up would stay);
// warnings for an unknown key (with the key it most likely meant), a key
// set again (the plug-ins take the first), a colour in its own background
// and a line that is no KEY = VALUE.
ChatSettings ReadChatSettings(std::string_view text, SiteProblems* problems = nullptr);

// The site's KAB.INI (SYSTEMPATH's) as the plug-ins read it; nullopt when
// it can't be read.
std::optional<ChatSettings> ReadSiteChatSettings(const SiteConfig& site);
// The text of that file, nullopt when it can't be read.
std::optional<std::string> ReadSiteKabIni(const SiteConfig& site);

} // namespace runtime
