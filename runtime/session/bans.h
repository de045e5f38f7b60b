// The site's bans: callers the sysop has shut out, by address (an IPv4 or
// IPv6 address, or a network ADDRESS/BITS) or by user name, for a number of
// minutes or for ever. They live in the file kabhost.bans in the site, so
// they outlive a restart of the server; this is the one reader and writer
// of that file.
//
// One ban a line, its fields separated by tabs:
//   KIND  WHAT  UNTIL  MADE  BY  REASON
// KIND is "address" or "user"; WHAT the address block in its canonical
// form or the user name (CP437, as the users file keeps it); UNTIL the
// moment it ends, in UTC ("2026-12-21T22:00:00Z"), or "-" for ever; MADE
// when it was made (the same form); BY who made it; REASON the rest of the
// line (CP437, may be empty). Lines that are empty or start with '#' are
// not read. A damaged line is skipped (the reader says why), never taken
// for a ban and never fatal. Bans whose end has passed count for nothing
// and are left out of the file at its next write.
#pragma once

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/config/address_block.h"
#include "runtime/config/site_config.h"

namespace runtime {

// The file's name in the site.
constexpr const char* kBanFileName = "kabhost.bans";
// The longest reason (bytes of CP437) and maker's name a ban keeps.
constexpr size_t kMaxBanReason = 200;
constexpr size_t kMaxBanMaker = 64;
// The longest ban a sysop can give in minutes: ten years (longer: for ever).
constexpr int64_t kMaxBanMinutes = 10LL * 366 * 24 * 60;
// A ban file larger than this is not read further (the rest counts as damaged).
constexpr size_t kMaxBanFileBytes = 1 << 20;

struct Ban {
  enum Kind { Address, User } kind = User;
  std::string what;   // the canonical address block, or the user name
  AddressBlock block; // the address block, for an Address ban
  int64_t until = 0;  // Unix seconds when it ends; 0: for ever
  int64_t made = 0;   // Unix seconds when it was made
  std::string by;     // who made it
  std::string reason; // CP437, may be empty

  // True while the ban holds at now (Unix seconds).
  bool Holds(int64_t now) const { return until == 0 || now < until; }
  // True when this ban and other shut out the same (the same block, or the
  // same user name without regard to letter case).
  bool SameTarget(const Ban& other) const;
};

// The ban file of a site.
std::string BanFilePath(const SiteConfig& site);

// What the sysop names to ban: an address or network, or a user name.
// Anything that looks like an address (it holds a ':', which no user name
// has, or is made of digits and dots with at least one dot, perhaps with a
// "/BITS") must be a good one: "300.1.1.1" and "1.2.3.4/40" are mistakes,
// never user names. Sets ban's kind, what and block; false with why.
bool ParseBanTarget(std::string_view text, Ban& ban, std::string& why);

// The canonical text of an address block: "192.0.2.7", "10.0.0.0/8",
// "2001:db8::/32" (the bits past the prefix cleared).
std::string AddressBlockText(const AddressBlock& block);

// Times in the file's form, "YYYY-MM-DDTHH:MM:SSZ" in UTC.
std::string BanTimeText(int64_t unixSeconds);
// unixSeconds written by strftime's format, in the server's local time (else
// in UTC): every time a ban shows, in the file, to the sysop and to callers.
std::string FormatBanTime(int64_t unixSeconds, const char* format, bool local);
bool ParseBanTime(std::string_view text, int64_t& unixSeconds);

// One line of the file. DecodeBanLine returns false for a line that holds
// no ban: why is empty for a blank or comment line, else it says what is
// wrong with it.
bool DecodeBanLine(std::string_view line, Ban& ban, std::string& why);
std::string EncodeBanLine(const Ban& ban);

// What a reading of the file found: the bans (expired ones too), and a
// sentence per damaged line ("line 3: ...").
struct BanList {
  std::vector<Ban> bans;
  std::vector<std::string> damaged;

  // The ban holding at now for an address (16 bytes, IPv4 mapped) or a
  // user name; nullptr when none. The one that ends last wins.
  const Ban* ForAddress(const std::array<uint8_t, 16>& bytes, int64_t now) const;
  const Ban* ForAddress(const std::string& numericAddress, int64_t now) const;
  const Ban* ForUser(std::string_view name, int64_t now) const;
};

// Reads the file at path into list. A missing file is an empty list. False
// with error when it exists but can't be read (or is no regular file: it is
// never opened through a link, nor waited on).
bool ReadBans(const std::string& path, BanList& list, std::string& error);
// Writes the bans that still hold at now to path, whole (a temporary, then
// renamed into place), mode 0660 for the site's group. False with error.
bool WriteBans(const std::string& path, const std::vector<Ban>& bans, int64_t now,
               std::string& error);

// What a banned caller reads, in German: plain ASCII for a caller turned
// away at the door (its code page is not known yet; umlauts written out),
// CP437 at the login. Lines end in "\r\n" (ascii) or "\n" (CP437, for the
// host's output).
std::string BanNotice(const Ban& ban, bool ascii);
// The ban as the log tells it: "until 2026-12-21T22:00:00Z (reason: ...)".
std::string BanForLog(const Ban& ban);

// The server's copy of the bans for the connections it takes: read again
// only when the file has changed (one stat per look), so a flood of
// connections costs no reading. Damaged lines are logged once per change
// of the file.
class BanCache {
public:
  explicit BanCache(std::string path) : path_(std::move(path)) {}
  // The bans as the file has them now.
  const BanList& Current();

private:
  std::string path_;
  BanList list_;
  bool read_ = false;
  bool missing_ = true;
  struct stat seen_ {};
};

} // namespace runtime
