// The site's bans and their file (see bans.h).
#include "runtime/session/bans.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "runtime/base/log.h"
#include "runtime/config/site.h"
#include "runtime/session/users.h"
#include "runtime/terminal/codepage.h"

namespace runtime {

namespace {

// Turns the tab-separated ban file into Ban records and back, and looks callers up in them.
// ReadBans loads the file and passes its lines to DecodeBanLine, which gives a ban, a reason for a
// damaged line, or neither for a blank one; WriteBans goes the other way through EncodeBanLine. A
// sysop's word enters through ParseBanTarget, which gives addresses the same canonical text as the
// decoder does. BanList answers who is shut out at a given moment, and BanCache puts a stat check
// before ReadBans so that an unchanged file is not parsed again.
constexpr const char kFileHeader[] =
    "# The site's bans, written by kabhost: KIND WHAT UNTIL MADE BY REASON, tab-separated.\n";

// With equal prefixes, one address lying inside the other's block means both blocks are the same,
// so bits past the prefix make no difference.
bool SameBlock(const AddressBlock& a, const AddressBlock& b) {
  return a.prefix == b.prefix && AddressInBlock(a.bytes, b);
}

// Splits line at tabs into at most count fields (the last takes the rest).
std::vector<std::string_view> Fields(std::string_view line, size_t count) {
  // The views point into the caller's line and live no longer than it. With count 2, "a\tb\tc"
  // gives "a" and "b\tc"; an empty line still gives one empty field.
  std::vector<std::string_view> fields;
  while (fields.size() + 1 < count) {
    const size_t tab = line.find('\t');
    if (tab == std::string_view::npos) break;
    fields.push_back(line.substr(0, tab));
    line.remove_prefix(tab + 1);
  }
  fields.push_back(line);
  return fields;
}

// Folds ASCII letters only, whatever the locale; it serves the KIND words, while user names go
// through SameUserName.
bool SameWordIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// True for text fit for a field of the file: no tab, no line end, no other
// control character.
bool PlainText(std::string_view text) {
  for (char c : text) {
    // Without the cast, CP437 letters from 0x80 up would be negative where char is signed and be
    // refused as control characters.
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return false;
  }
  return true;
}

// A date as the German notice gives it, in the server's local time.
std::string LocalDate(int64_t unixSeconds) {
  return FormatBanTime(unixSeconds, "%d.%m.%Y %H:%M", true);
}

// CP437 text as plain ASCII: the German letters written out, anything else
// not ASCII a '?'.
std::string PlainAscii(std::string_view cp437) {
  std::string out;
  for (char c : cp437) {
    // The cast lets bytes such as 0x84 match their case labels where char is signed. "St\x94rung"
    // comes out as "Stoerung", so the result can be longer than the input.
    switch (static_cast<unsigned char>(c)) {
    case 0x84:
      out += "ae";
      break;
    case 0x94:
      out += "oe";
      break;
    case 0x81:
      out += "ue";
      break;
    case 0x8E:
      out += "Ae";
      break;
    case 0x99:
      out += "Oe";
      break;
    case 0x9A:
      out += "Ue";
      break;
    case 0xE1:
      out += "ss";
      break;
    default:
      out += static_cast<unsigned char>(c) < 0x80 ? c : '?';
    }
  }
  return out;
}

} // namespace

bool Ban::SameTarget(const Ban& other) const {
  if (kind != other.kind) return false;
  // Addresses are compared by block and not by the text in what, which is only their written form.
  if (kind == Address) return SameBlock(block, other.block);
  return SameUserName(what, other.what);
}

std::string BanFilePath(const SiteConfig& site) {
  return site.siteDir + "/" + kBanFileName;
}

std::string AddressBlockText(const AddressBlock& block) {
  std::array<uint8_t, 16> bytes = block.bytes;
  int bits = block.prefix;
  // bits is what remains of the prefix at byte i. For a prefix of 20, bytes 0 and 1 stay whole,
  // byte 2 sees bits = 4 and is masked with 0xF0, and the rest become 0.
  for (size_t i = 0; i < 16; ++i, bits -= 8) {
    if (bits >= 8) continue;
    bytes[i] &= bits <= 0 ? 0 : static_cast<uint8_t>(0xFF << (8 - bits));
  }
  // A block counts as IPv4 only if its prefix covers the whole 96-bit ::ffff: head; a shorter one
  // also spans addresses outside IPv4 and is written as IPv6. A stored prefix of 104 is therefore
  // shown as /8.
  const bool mapped = block.prefix >= 96 && bytes[10] == 0xFF && bytes[11] == 0xFF &&
                      std::all_of(bytes.begin(), bytes.begin() + 10, [](uint8_t b) { return !b; });
  char text[INET6_ADDRSTRLEN] = {};
  if (mapped) {
    inet_ntop(AF_INET, &bytes[12], text, sizeof text);
    return block.prefix == 128 ? text : std::string(text) + "/" + std::to_string(block.prefix - 96);
  }
  inet_ntop(AF_INET6, bytes.data(), text, sizeof text);
  return block.prefix == 128 ? text : std::string(text) + "/" + std::to_string(block.prefix);
}

bool ParseBanTarget(std::string_view text, Ban& ban, std::string& why) {
  if (text.empty()) {
    why = "name an address, a network ADDRESS/BITS or a user";
    return false;
  }
  bool digitsAndDots = true, dot = false;
  for (char c : text) {
    if (c == '.') dot = true;
    if (!(c == '.' || c == '/' || (c >= '0' && c <= '9'))) digitsAndDots = false;
  }
  const bool looksLikeAddress = text.find(':') != std::string_view::npos || (digitsAndDots && dot);
  if (looksLikeAddress) {
    AddressBlock block;
    // The parser forgives blanks around it; the sysop's word has none.
    if (text != TrimAddressBlanks(text) || !ParseAddressBlock(text, block)) {
      why = "\"" + std::string(text) +
            "\" is no IPv4 or IPv6 address, nor a network ADDRESS/BITS (IPv4 up to /32, IPv6 up "
            "to /128)";
      return false;
    }
    ban.kind = Ban::Address;
    ban.block = block;
    // The canonical text is kept instead of the sysop's spelling, so "2001:DB8::/32" is stored as
    // "2001:db8::/32".
    ban.what = AddressBlockText(block);
    return true;
  }
  if (!ValidUserName(text)) {
    why = "\"" + std::string(text) +
          "\" is neither an address nor a user name (1 to 35 printable characters, no ':')";
    return false;
  }
  ban.kind = Ban::User;
  // Clears any block left in a Ban that the caller uses again.
  ban.block = AddressBlock{};
  ban.what = std::string(text);
  return true;
}

std::string FormatBanTime(int64_t unixSeconds, const char* format, bool local) {
  const time_t when = static_cast<time_t>(unixSeconds);
  tm parts{};
  if (local)
    localtime_r(&when, &parts);
  else
    gmtime_r(&when, &parts);
  // The result must fit in 31 characters plus the NUL, as strftime leaves the buffer undefined
  // otherwise. The formats used in this file need 16 and 20.
  char text[32];
  std::strftime(text, sizeof text, format, &parts);
  return text;
}

std::string BanTimeText(int64_t unixSeconds) {
  return FormatBanTime(unixSeconds, "%Y-%m-%dT%H:%M:%SZ", false);
}

bool ParseBanTime(std::string_view text, int64_t& unixSeconds) {
  // Exactly "YYYY-MM-DDTHH:MM:SSZ", each digit where it belongs.
  static constexpr std::string_view shape = "dddd-dd-ddTdd:dd:ddZ";
  // The equal length keeps the shape loop and the fixed offsets read by number() inside text.
  if (text.size() != shape.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == 'd' ? (text[i] < '0' || text[i] > '9') : text[i] != shape[i]) return false;
  }
  auto number = [&](size_t at, size_t digits) {
    int value = 0;
    for (size_t i = 0; i < digits; ++i)
      value = value * 10 + (text[at + i] - '0');
    return value;
  };
  // Before 1970 no ban was made; the form has four digits of year.
  if (number(0, 4) < 1970) return false;
  tm utc{};
  // tm counts years from 1900 and months from 0, so 2026-12 becomes 126 and 11.
  utc.tm_year = number(0, 4) - 1900;
  utc.tm_mon = number(5, 2) - 1;
  utc.tm_mday = number(8, 2);
  utc.tm_hour = number(11, 2);
  utc.tm_min = number(14, 2);
  utc.tm_sec = number(17, 2);
  // timegm rewrites utc in place, so the fields as typed are kept for the comparison. A time of
  // 23:59:60 comes back as 00:00:00 of the next day and is refused too.
  const tm asked = utc;
  const time_t when = timegm(&utc);
  // timegm rolls a 31 February over into March: such a date is none.
  if (when == static_cast<time_t>(-1) || utc.tm_year != asked.tm_year ||
      utc.tm_mon != asked.tm_mon || utc.tm_mday != asked.tm_mday || utc.tm_hour != asked.tm_hour ||
      utc.tm_min != asked.tm_min || utc.tm_sec != asked.tm_sec)
    return false;
  unixSeconds = static_cast<int64_t>(when);
  return true;
}

bool DecodeBanLine(std::string_view line, Ban& ban, std::string& why) {
  // An empty why along with false is how ReadBans tells a blank or comment line from a damaged
  // one, so an old text must not linger here.
  why.clear();
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty() || line[0] == '#') return false;
  const std::vector<std::string_view> fields = Fields(line, 6);
  // A ban without a reason still needs the tab after its maker: that tab makes the empty sixth
  // field.
  if (fields.size() < 6) {
    why = "it has " + std::to_string(fields.size()) + " of the 6 tab-separated fields";
    return false;
  }
  // Filled on the side and moved into ban only at the end, so a damaged line leaves the caller's
  // ban untouched.
  Ban read;
  if (SameWordIgnoringCase(fields[0], "address")) {
    if (!ParseAddressBlock(fields[1], read.block) || fields[1] != TrimAddressBlanks(fields[1])) {
      why = "\"" + PrintableForLog(fields[1]) + "\" is no address";
      return false;
    }
    read.kind = Ban::Address;
    read.what = AddressBlockText(read.block);
  } else if (SameWordIgnoringCase(fields[0], "user")) {
    if (!ValidUserName(fields[1])) {
      why = "\"" + PrintableForLog(fields[1]) + "\" is no user name";
      return false;
    }
    read.kind = Ban::User;
    read.what = std::string(fields[1]);
  } else {
    why = "it bans neither an address nor a user";
    return false;
  }
  // An end of 1970-01-01T00:00:00Z parses to 0, which would mean for ever; only "-" may say that,
  // so the time is refused.
  if (fields[2] == "-") {
    read.until = 0;
  } else if (!ParseBanTime(fields[2], read.until) || read.until == 0) {
    why = "its end \"" + PrintableForLog(fields[2]) + "\" is no time YYYY-MM-DDTHH:MM:SSZ";
    return false;
  }
  if (!ParseBanTime(fields[3], read.made)) {
    why = "its making \"" + PrintableForLog(fields[3]) + "\" is no time YYYY-MM-DDTHH:MM:SSZ";
    return false;
  }
  if (fields[4].size() > kMaxBanMaker || !PlainText(fields[4])) {
    why = "its maker is no plain name of at most 64 characters";
    return false;
  }
  read.by = std::string(fields[4]);
  // Surplus tabs in a line end up in this last field, where PlainText refuses them.
  if (fields[5].size() > kMaxBanReason || !PlainText(fields[5])) {
    why = "its reason is longer than 200 characters or holds control characters";
    return false;
  }
  read.reason = std::string(fields[5]);
  ban = std::move(read);
  return true;
}

// Nothing is checked here: a maker or reason that is too long or holds control characters gives a
// line that DecodeBanLine refuses at the next reading.
std::string EncodeBanLine(const Ban& ban) {
  return std::string(ban.kind == Ban::Address ? "address" : "user") + "\t" + ban.what + "\t" +
         (ban.until == 0 ? std::string("-") : BanTimeText(ban.until)) + "\t" +
         BanTimeText(ban.made) + "\t" + ban.by + "\t" + ban.reason;
}

const Ban* BanList::ForAddress(const std::array<uint8_t, 16>& bytes, int64_t now) const {
  const Ban* found = nullptr;
  for (const Ban& ban : bans) {
    if (ban.kind != Ban::Address || !ban.Holds(now) || !AddressInBlock(bytes, ban.block)) continue;
    // A ban for ever replaces whatever was found, and a later end replaces only a limited one.
    // Ends of 100, 0 and 200 thus give the ban with 0. The pointer leads into bans and is good
    // only until that vector changes.
    if (!found || ban.until == 0 || (found->until != 0 && ban.until > found->until)) found = &ban;
  }
  return found;
}

const Ban* BanList::ForAddress(const std::string& numericAddress, int64_t now) const {
  std::array<uint8_t, 16> bytes{};
  bool v4 = false;
  // A scoped IPv6 address ("fe80::1%eth0") is matched without its zone.
  const std::string address = numericAddress.substr(0, numericAddress.find('%'));
  if (!ParseNumericAddress(address, bytes, v4)) return nullptr;
  return ForAddress(bytes, now);
}

const Ban* BanList::ForUser(std::string_view name, int64_t now) const {
  const Ban* found = nullptr;
  for (const Ban& ban : bans) {
    if (ban.kind != Ban::User || !ban.Holds(now) || !SameUserName(ban.what, name)) continue;
    // The same choice as for addresses: for ever beats a limited ban, and a later end beats an
    // earlier one.
    if (!found || ban.until == 0 || (found->until != 0 && ban.until > found->until)) found = &ban;
  }
  return found;
}

bool ReadBans(const std::string& path, BanList& list, std::string& error) {
  // Emptied before anything can fail, so after false the earlier bans are gone from list; a caller
  // who wants to keep them must read into another one.
  list = BanList{};
  // Never through a link, never waiting on a FIFO.
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return true;
    error = "can't read " + path + ": " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  // Asks the open descriptor and not the path, so the file checked is the very one read below,
  // even if the name is replaced meanwhile.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    error = "can't read " + path + ": it is no ordinary file";
    close(fd);
    return false;
  }
  std::string text;
  char buffer[8192];
  bool cut = false;
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = "can't read " + path + ": " + std::strerror(errno);
      close(fd);
      return false;
    }
    if (n == 0) break;
    if (text.size() + static_cast<size_t>(n) > kMaxBanFileBytes) {
      // Fills text up to exactly the limit; the line broken off there is reported below instead of
      // being decoded from its first half.
      text.append(buffer, kMaxBanFileBytes - text.size());
      cut = true;
      break;
    }
    text.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  size_t number = 0;
  std::string_view rest = text;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    const bool last = end == std::string_view::npos;
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(last ? rest.size() : end + 1);
    // Blank and comment lines count too, so the number in a complaint matches what an editor
    // shows.
    ++number;
    if (cut && last) {
      list.damaged.push_back("line " + std::to_string(number) + ": the file is longer than " +
                             std::to_string(kMaxBanFileBytes) + " bytes; the rest is not read");
      break;
    }
    Ban ban;
    std::string why;
    if (DecodeBanLine(line, ban, why))
      list.bans.push_back(std::move(ban));
    else if (!why.empty())
      list.damaged.push_back("line " + std::to_string(number) + ": " + why);
  }
  return true;
}

bool WriteBans(const std::string& path, const std::vector<Ban>& bans, int64_t now,
               std::string& error) {
  // The file is built anew from the header and the bans given, so comments and damaged lines in
  // the old file do not survive a write.
  std::string text = kFileHeader;
  for (const Ban& ban : bans)
    if (ban.Holds(now)) text += EncodeBanLine(ban) + "\n";
  return WriteWholeFile(path, text, kPrivateFileMode, error);
}

std::string BanNotice(const Ban& ban, bool ascii) {
  std::string text = "Dein Zugang ist gesperrt";
  // The end is shown in the server's local time, unlike the UTC of the file and the log. Without a
  // reason the notice reads "Dein Zugang ist gesperrt (auf Dauer)."
  text += ban.until == 0 ? std::string(" (auf Dauer)") : " (bis " + LocalDate(ban.until) + ")";
  text += ban.reason.empty() ? std::string(".") : ": " + ban.reason;
  if (ascii) return "\r\n" + PlainAscii(text) + "\r\n";
  return "\n" + text + "\n";
}

std::string BanForLog(const Ban& ban) {
  return (ban.until == 0 ? std::string("for ever") : "until " + BanTimeText(ban.until)) +
         (ban.reason.empty() ? "" : " (reason: " + PrintableForLog(ban.reason) + ")");
}

const BanList& BanCache::Current() {
  struct stat now {};
  // lstat looks at a link itself, in keeping with ReadBans, which refuses to open one.
  const bool present = lstat(path_.c_str(), &now) == 0;
  // The list is reused if the file is still missing, or if its identity, size and both times are
  // unchanged. The change time also shows an edit of equal size whose modification time was set
  // back.
  if (read_ && present == !missing_ &&
      (!present || (now.st_ino == seen_.st_ino && now.st_dev == seen_.st_dev &&
                    now.st_size == seen_.st_size && now.st_mtim.tv_sec == seen_.st_mtim.tv_sec &&
                    now.st_mtim.tv_nsec == seen_.st_mtim.tv_nsec &&
                    now.st_ctim.tv_sec == seen_.st_ctim.tv_sec &&
                    now.st_ctim.tv_nsec == seen_.st_ctim.tv_nsec)))
    return list_;
  read_ = true;
  missing_ = !present;
  // Taken before the reading, so a change made during it differs from seen_ and is picked up at
  // the next call. A failed reading is remembered too, and is tried and logged again only once the
  // file's state changes.
  seen_ = now;
  std::string error;
  BanList fresh;
  if (!ReadBans(path_, fresh, error)) {
    // The bans as last read stay in force rather than none.
    WriteLog("kabhost serve: " + error + "; the bans read before still hold");
    return list_;
  }
  list_ = std::move(fresh);
  for (const std::string& damaged : list_.damaged)
    WriteLog("kabhost serve: " + path_ + ", " + damaged + "; that line is skipped");
  // The reference is to the cache's own list, which a later call may replace; a Ban pointer found
  // in it must not be kept across calls.
  return list_;
}

} // namespace runtime
