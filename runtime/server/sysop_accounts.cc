// The sysop's commands on bans and users (see sysop_accounts.h): each reads
// its arguments in full before it changes anything, so a mistake in them
// answers status 1 and leaves the ban file and the users file as they were.
// Names and reasons arrive as the sysop's shell has them (UTF-8) and are
// kept in code page 437, as callers type them; answers are UTF-8 again.
#include "runtime/server/sysop_accounts.h"

#include <algorithm>
#include <ctime>

#include "runtime/server/account_commands.h"
#include "runtime/session/bans.h"
#include "runtime/session/login.h"
#include "runtime/session/users.h"
#include "runtime/terminal/codepage.h"

namespace runtime::serve {

namespace {

// Status 1 tells the shell that the command failed. The "kabhost command: " prefix and the newline
// are added here, so text comes without either.
ControlAnswer Fail(const std::string& command, const std::string& text) {
  return {1, "kabhost " + command + ": " + text + "\n"};
}

// A time for the sysop's eyes, in the server's local time.
std::string ShownTime(int64_t unixSeconds) {
  return FormatBanTime(unixSeconds, "%Y-%m-%d %H:%M", true);
}

// An until of 0 is the mark for a ban without an end and must not be formatted as a time, where it
// would read as 1970.
std::string ShownUntil(const Ban& ban) {
  return ban.until == 0 ? std::string("for ever") : ShownTime(ban.until);
}

// How many characters UTF-8 text shows.
size_t Shown(const std::string& text) {
  // Each UTF-8 character has exactly one byte that is not of the form 10xxxxxx, so counting those
  // counts characters: "Jürgen" is 7 bytes and gives 6.
  size_t shown = 0;
  for (char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++shown;
  return shown;
}

// Text padded with blanks to width characters (at least one blank).
std::string Padded(const std::string& text, size_t width) {
  // Text as wide as the column or wider still gets one blank, so it never runs into the next one,
  // and the unsigned subtraction is done only when it can't wrap. "abc" to width 6 gets 3 blanks,
  // "abcdef" gets 1.
  const size_t shown = Shown(text);
  return text + std::string(shown < width ? width - shown : 1, ' ');
}

// Nothing left from position from on counts as no digits; without this test all_of would be true
// for an empty range. from is 1 when a leading minus is skipped.
bool AllDigits(const std::string& text, size_t from) {
  if (text.size() <= from) return false;
  return std::all_of(text.begin() + static_cast<long>(from), text.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

ControlAnswer ListBans(const std::string& path, int64_t now) {
  BanList list;
  std::string error;
  if (!ReadBans(path, list, error)) return Fail("ban", error);
  // Points into list.bans, so that list must neither change nor go away while the table is built.
  // Bans that have run out are left out here but stay in the file, as listing writes nothing.
  std::vector<const Ban*> holding;
  for (const Ban& ban : list.bans)
    if (ban.Holds(now)) holding.push_back(&ban);
  std::string text;
  // Damaged lines are reported first, even when no ban holds, so the sysop learns of them before
  // the next ban or unban rewrites the file without them.
  for (const std::string& damaged : list.damaged)
    text += "warning: " + path + ", " + damaged + "; skipped (the next ban or unban drops it)\n";
  if (holding.empty()) return {0, text + "no bans\n"};
  // The lengths of the headings WHAT, UNTIL and REASON, as the least widths. Each column is later
  // padded by two more, which leaves at least two blanks between columns.
  size_t whatWidth = 4, untilWidth = 5, reasonWidth = 6;
  for (const Ban* ban : holding) {
    whatWidth = std::max(whatWidth, Shown(Cp437ToUtf8(ban->what)));
    untilWidth = std::max(untilWidth, Shown(ShownUntil(*ban)));
    reasonWidth = std::max(reasonWidth, Shown(Cp437ToUtf8(ban->reason)));
  }
  text += Padded("WHAT", whatWidth + 2) + Padded("UNTIL", untilWidth + 2) +
          Padded("REASON", reasonWidth + 2) + "MADE\n";
  for (const Ban* ban : holding)
    text += Padded(Cp437ToUtf8(ban->what), whatWidth + 2) +
            Padded(ShownUntil(*ban), untilWidth + 2) +
            Padded(ban->reason.empty() ? "-" : Cp437ToUtf8(ban->reason), reasonWidth + 2) +
            ShownTime(ban->made) + " by " + ban->by + "\n";
  return {0, text};
}

// kabhost ban WHAT [MINUTES] [REASON...] and kabhost ban --list.
ControlAnswer BanCommand(const SiteConfig& site, const std::vector<std::string>& args,
                         const std::string& sysop, int64_t now) {
  // Works in three steps: read and check every argument, read the ban file, write it again with
  // the new ban. Each failure returns before WriteBans, apart from WriteBans' own.
  const std::string path = BanFilePath(site);
  if (args.size() == 2 && (args[1] == "--help" || args[1] == "-h")) return {0, BanHelp()};
  if (args.size() == 2 && args[1] == "--list") return ListBans(path, now);
  if (args.size() < 2) return Fail("ban", "name an address or a user (or --list); see --help");
  // Any other word with a leading minus is refused as an option, so a mistyped --list is never
  // taken for a user's name. --list itself gets past this line only with further arguments, which
  // the next line refuses.
  if (!args[1].empty() && args[1][0] == '-' && args[1] != "--list")
    return Fail("ban", "unknown option " + args[1] + "; see --help");
  if (args[1] == "--list") return Fail("ban", "--list takes no arguments");
  Ban ban;
  std::string why;
  if (!ParseBanTarget(Utf8ToCp437(args[1]), ban, why)) return Fail("ban", why + "; nothing banned");
  size_t next = 2;
  ban.until = 0;
  // The word after the target is taken as MINUTES only if it is all digits, or a minus followed by
  // digits. "ban bob 30 spam" bans for 30 minutes with the reason "spam", while "ban bob 3x spam"
  // bans for ever with the reason "3x spam". "-5" is caught here so that it is refused as a number
  // and does not become a reason for an endless ban.
  if (args.size() > next &&
      (AllDigits(args[next], 0) ||
       (args[next].size() > 1 && args[next][0] == '-' && AllDigits(args[next], 1)))) {
    const std::string& minutes = args[next];
    int64_t value = 0;
    // Nine digits at most keep std::stoll from throwing on overflow, so the length is tested
    // before the conversion. A longer number is out of range, even one with leading zeros.
    bool inRange = minutes[0] != '-' && minutes.size() <= 9;
    if (inRange) value = std::stoll(minutes);
    if (!inRange || value < 1 || value > kMaxBanMinutes)
      return Fail("ban", "MINUTES must be a number from 1 to " + std::to_string(kMaxBanMinutes) +
                             " (leave it out for a ban for ever); nothing banned");
    // Minutes become an end in Unix seconds: 30 minutes from now is now + 1800. The next word then
    // starts the reason.
    ban.until = now + value * 60;
    ++next;
  }
  std::string reason;
  for (size_t i = next; i < args.size(); ++i)
    reason += (i == next ? "" : " ") + args[i];
  ban.reason = Utf8ToCp437(reason);
  // Tested after the conversion, on the bytes that will be stored, and as unsigned, since CP437
  // umlauts lie above 0x7F and would be negative in a signed char. A line break in a quoted
  // argument is refused here.
  for (char c : ban.reason) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F)
      return Fail("ban", "the reason must be one line without control characters; nothing banned");
  }
  if (ban.reason.size() > kMaxBanReason)
    return Fail("ban", "the reason is longer than " + std::to_string(kMaxBanReason) +
                           " characters; nothing banned");
  ban.made = now;
  // Unlike the reason, the maker's name is not typed in the command, so it is made to fit instead
  // of refused: cut to the limit, with control characters turned into "?".
  ban.by = sysop.substr(0, kMaxBanMaker);
  for (char& c : ban.by)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';

  BanList list;
  std::string error;
  if (!ReadBans(path, list, error)) return Fail("ban", error + "; nothing banned");
  bool replaced = false;
  std::vector<Ban> kept;
  // Leaves out all entries for the same target, so it has one ban at most afterwards. Only an
  // entry that still holds makes this a change: if the old ban has run out, it is dropped too, but
  // the answer says "banned".
  for (Ban& old : list.bans) {
    if (old.SameTarget(ban)) {
      replaced = replaced || old.Holds(now);
      continue;
    }
    kept.push_back(std::move(old));
  }
  kept.push_back(ban);
  if (!WriteBans(path, kept, now, error)) return Fail("ban", error + "; nothing banned");
  // Built only after the file was written, so the answer never reports a ban that was not saved.
  std::string text = std::string(replaced ? "changed the ban of " : "banned ") +
                     (ban.kind == Ban::Address ? "the address " : "the user ") +
                     Cp437ToUtf8(ban.what) + " " +
                     (ban.until == 0 ? std::string("for ever") : "until " + ShownUntil(ban)) +
                     (ban.reason.empty() ? "" : " (" + Cp437ToUtf8(ban.reason) + ")") + "\n";
  // WriteBans was given only the entries that could be read, so the damaged lines are gone from
  // the file now, and the sysop is told how many.
  if (!list.damaged.empty())
    text += "dropped " + std::to_string(list.damaged.size()) + " damaged line" +
            (list.damaged.size() == 1 ? "" : "s") + " of " + path + "\n";
  return {0, text};
}

// kabhost unban WHAT.
ControlAnswer UnbanCommand(const SiteConfig& site, const std::vector<std::string>& args,
                           int64_t now) {
  // The help is looked for before the count of arguments, and no file is touched for it. Exactly
  // one target is allowed, so a user's name with blanks has to be quoted in the shell.
  if (args.size() == 2 && (args[1] == "--help" || args[1] == "-h")) return {0, UnbanHelp()};
  if (args.size() != 2) return Fail("unban", "name one address or user; see --help");
  Ban target;
  std::string why;
  if (!ParseBanTarget(Utf8ToCp437(args[1]), target, why))
    return Fail("unban", why + "; nothing changed");
  const std::string path = BanFilePath(site);
  BanList list;
  std::string error;
  if (!ReadBans(path, list, error)) return Fail("unban", error + "; nothing changed");
  bool found = false;
  std::vector<Ban> kept;
  for (Ban& ban : list.bans) {
    // A ban that has run out does not count as found, because for the sysop it no longer exists;
    // it goes on into kept like the others.
    if (ban.SameTarget(target) && ban.Holds(now)) {
      found = true;
      continue;
    }
    kept.push_back(std::move(ban));
  }
  // Returns before the file is written, so an unban that finds nothing leaves it untouched,
  // damaged lines included.
  if (!found)
    return Fail("unban", "no ban of " + Cp437ToUtf8(target.what) +
                             " (kabhost ban --list shows them); nothing changed");
  if (!WriteBans(path, kept, now, error)) return Fail("unban", error + "; nothing changed");
  return {0, "lifted the ban of " + Cp437ToUtf8(target.what) + "\n"};
}

// kabhost users list | add NAME | del NAME | lock NAME | unlock NAME.
ControlAnswer UsersCommand(const SiteConfig& site, const std::vector<std::string>& args) {
  if (args.size() == 2 && (args[1] == "--help" || args[1] == "-h")) return {0, UsersHelp()};
  const std::string path = UsersPath(site);
  // An empty path means that the site keeps no users file, so every action is refused with the
  // setting that would turn it on. The help above is answered even then.
  if (path.empty())
    return Fail("users", "the site has no users file (its callers log in without a password); "
                         "add \"USERS = users\" to " +
                             site.siteDir + "/kabhost.ini");
  if (args.size() == 2 && args[1] == "list") {
    std::vector<UserEntry> users;
    std::string error;
    if (!ListUsers(path, users, error)) return Fail("users", error);
    if (users.empty()) return {0, "no users\n"};
    // At least four characters, so the states line up even when all names are shorter. The widths
    // are counted on the UTF-8 text, as that is what gets padded.
    size_t width = 4;
    for (const UserEntry& user : users)
      width = std::max(width, Shown(Cp437ToUtf8(user.name)));
    std::string text;
    for (const UserEntry& user : users) {
      // The missing password is asked about first: such a user is shown as having none yet,
      // whether or not the entry is marked locked too.
      const char* state = !user.hasPassword ? "locked (no password yet)"
                          : user.locked     ? "locked"
                                            : "";
      std::string row = Padded(Cp437ToUtf8(user.name), width + 2) + state;
      // A user who is not locked has an empty state, so the padding after the name would be left
      // as blanks at the end of the line.
      while (!row.empty() && row.back() == ' ')
        row.pop_back();
      text += row + "\n";
    }
    return {0, text};
  }
  static const std::pair<const char*, UserChange> kChanges[] = {{"add", UserChange::Add},
                                                                {"del", UserChange::Remove},
                                                                {"lock", UserChange::Lock},
                                                                {"unlock", UserChange::Unlock}};
  if (args.size() != 3)
    return Fail("users", "list, add NAME, del NAME, lock NAME or unlock NAME; see --help");
  // Only the words in the table get through, and std::end means that none matched; change may be
  // dereferenced only after that check.
  const auto* change = std::find_if(std::begin(kChanges), std::end(kChanges),
                                    [&](const auto& entry) { return args[1] == entry.first; });
  if (change == std::end(kChanges))
    return Fail("users",
                "unknown action " + args[1] + " (list, add, del, lock or unlock); see --help");
  const std::string name = Utf8ToCp437(args[2]);
  bool changed = false;
  std::string error;
  // The error comes back in CP437, as the name was handed over in it, and is converted here with
  // the rest of the answer.
  if (!ChangeUser(path, name, change->second, changed, error))
    return Fail("users", Cp437ToUtf8(error) + "; nothing changed");
  const std::string shown = Cp437ToUtf8(name);
  // The actions differ only in what they answer. Locking a locked user or unlocking an open one is
  // no error: changed is false then, the answer says so, and the status stays 0.
  switch (change->second) {
  case UserChange::Add:
    return {0, "added " + shown + ", locked until it has a password: kabhost passwd " + shown +
                   " --site " + site.siteDir + "\n"};
  case UserChange::Remove:
    return {0, "removed " + shown + "\n"};
  case UserChange::Lock:
    return {0, changed ? "locked " + shown + "\n" : shown + " was locked already\n"};
  case UserChange::Unlock:
    return {0, changed ? "unlocked " + shown + "\n" : shown + " was not locked\n"};
  }
  // Reached by none of the four actions in the table, each of which returns above. An action added
  // to kChanges without a case here would end with status 1 and no text.
  return {1, ""};
}

} // namespace

// The text describes the forms BanCommand accepts, so it has to change together with the argument
// checks there.
const char* BanHelp() {
  return "usage: kabhost ban ADDRESS|USER [MINUTES] [REASON] [--site DIR]\n"
         "       kabhost ban --list [--site DIR]\n"
         "\n"
         "Bans an address (IPv4 or IPv6, or a network ADDRESS/BITS) or a user of\n"
         "the running server's site, for MINUTES or, without them, for ever. A\n"
         "banned address is turned away at connect, a banned user at the login\n"
         "(after a right password), both with a German notice that tells until\n"
         "when and the REASON. Banning the same again replaces the ban. The bans\n"
         "are kept in kabhost.bans in the site and outlive a restart.\n"
         "--list shows every ban that holds: what, until, reason, made.\n";
}

const char* UnbanHelp() {
  return "usage: kabhost unban ADDRESS|USER [--site DIR]\n"
         "\n"
         "Lifts the ban of an address, a network or a user (as kabhost ban --list\n"
         "shows it). Exit status 1 when there is none.\n";
}

const char* UsersHelp() {
  return "usage: kabhost users list|add NAME|del NAME|lock NAME|unlock NAME [--site DIR]\n"
         "\n"
         "The site's users file (USERS in kabhost.ini), never its hashes:\n"
         "list    every user, and whether it is locked\n"
         "add     a new user, locked until kabhost passwd NAME gives it a password\n"
         "del     removes the user\n"
         "lock    no password lets the user in until it is unlocked\n"
         "unlock  lets a locked user in again with its password\n";
}

// The empty check has to come first, since args[0] is read next. The time is passed in rather than
// read here, so a command judges and stamps all its bans by one moment. Only ban uses sysop, as
// the maker it records.
ControlAnswer RunAccountCommandAs(const SiteConfig& site, const std::vector<std::string>& args,
                                  const std::string& sysop, int64_t now) {
  if (args.empty()) return Fail("?", "no command");
  if (args[0] == "ban") return BanCommand(site, args, sysop, now);
  if (args[0] == "unban") return UnbanCommand(site, args, now);
  if (args[0] == "users") return UsersCommand(site, args);
  return Fail(args[0], "not a command on bans or users");
}

// For callers that have no peer to name: bans made this way are recorded as made by "sysop", at
// the present time.
ControlAnswer RunAccountCommand(const SiteConfig& site, const std::vector<std::string>& args) {
  return RunAccountCommandAs(site, args, "sysop", static_cast<int64_t>(time(nullptr)));
}

} // namespace runtime::serve
