// The sysop's commands on the control socket (see sysop.h).
#include "runtime/server/sysop.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "chat/chat_files.h"
#include "room/message.h"
#include "runtime/base/child.h"
#include "runtime/base/line_table.h"
#include "runtime/server/account_commands.h"
#include "runtime/server/control_protocol.h"
#include "runtime/server/sysop_accounts.h"
#include "runtime/session/node_lock.h"
#include "runtime/session/room_post.h"
#include "runtime/session/session.h"
#include "runtime/terminal/codepage.h"

namespace runtime::serve {

namespace {

// The longest stop --in: a day.
constexpr long kStopInMax = 24 * 60 * 60;

// Who asked through the control socket, for the ban file's "made by": the
// peer's login name, or its user number when the system knows no name.
std::string PeerName(int fd) {
  // SO_PEERCRED has the kernel name the process at the other end of the socket, so the name is not
  // something the client can send. If the socket can't tell, the maker is the plain word "sysop".
  ucred peer{};
  socklen_t length = sizeof peer;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) return "sysop";
  passwd entry{};
  passwd* found = nullptr;
  char buffer[1024];
  // getpwuid_r also returns 0 when there is no entry for the number, and then leaves found null,
  // so both are tested. found->pw_name points into buffer, which ends with this function; the
  // returned string copies it in time. An entry too long for the buffer falls through to the uid
  // form.
  if (getpwuid_r(peer.uid, &entry, buffer, sizeof buffer, &found) == 0 && found &&
      found->pw_name[0] != '\0')
    return found->pw_name;
  return "uid " + std::to_string(peer.uid);
}

// Status 1 with one line of text and the last field false, because the server itself sends this
// answer. The newline is added here, so callers pass text without one.
ControlReply Refused(const std::string& text) {
  return {1, text + "\n", false};
}

// A line number as the sysop types it: 1 to 3 digits, 0 to 999.
bool ParseLineNumber(const std::string& text, int& line) {
  if (text.empty() || text.size() > 3 || text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  line = std::stoi(text);
  return true;
}

// A whole number of seconds, 1 to max.
bool ParseSeconds(const std::string& text, long max, long& seconds) {
  // Six digits hold the longest stop, 86400, and can't overflow a long, so std::stol never throws
  // here. Zero passes the digit check and is refused by the range below. seconds is written even
  // when the range check fails, so it counts only after true.
  if (text.empty() || text.size() > 6 || text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  seconds = std::stol(text);
  return seconds >= 1 && seconds <= max;
}

// With from at or past the end the result is empty, which is how a command without a reason or
// text yields "".
std::string Joined(const std::vector<std::string>& words, size_t from) {
  std::string text;
  for (size_t i = from; i < words.size(); ++i)
    text += (i > from ? " " : "") + words[i];
  return text;
}

std::string JsonString(const std::string& utf8) {
  std::string out = "\"";
  for (char c : utf8) {
    // Compared as unsigned, since with a signed char the bytes of an umlaut would be negative and
    // be taken for control characters.
    const unsigned char b = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (b < 0x20 || b == 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", b);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// One row of who.
struct WhoRow {
  // The strings are UTF-8 by the time they are stored here, and idle is in whole seconds. An empty
  // address, user or nickname stays empty in JSON and becomes "-" in the table.
  int line = 0;
  std::string way, address, user, nickname, where;
  long idle = 0;
};

// Where a line's caller is, by its record.
std::string Where(const LineSlot& slot, const LineSnapshot& record, bool haveRecord) {
  // The order matters: the bridge and a line in recovery are told from the slot alone, before the
  // record is looked at, because a record counts only when its pid is that of the slot's process.
  // A record with another pid belongs to an earlier call.
  if (slot.bridge) return "bridge";
  if (slot.state == LineSlot::Recovering) return "recovery";
  if (!haveRecord || record.pid != slot.pid) return "login"; // the call is still starting
  switch (record.place) {
  case LinePlace::Menu:
    return "menu";
  case LinePlace::Plugin:
    return record.plugin == "KAB" ? "chat" : record.plugin;
  default:
    return "login";
  }
}

} // namespace

std::vector<int> SysopLines(const std::map<int, LineSlot>& lines) {
  std::vector<int> free;
  for (int n = 0; n < kBoardLines && free.size() < 8; ++n)
    if (!lines.count(n)) free.push_back(n);
  return free;
}

// Converts first and measures afterwards: in CP437 each character is one byte, so size() is the
// length on the screen, while an umlaut would count twice in UTF-8. Blanks are trimmed at both
// ends before the empty test, so a text of blanks alone is empty. On false, cp437 may already hold
// the rejected text and must not be used.
bool SysopText(const std::vector<std::string>& words, bool mayBeEmpty, std::string& cp437,
               std::string& why) {
  cp437 = Utf8ToCp437(Joined(words, 0));
  const size_t from = cp437.find_first_not_of(' ');
  cp437 = from == std::string::npos ? "" : cp437.substr(from);
  while (!cp437.empty() && cp437.back() == ' ')
    cp437.pop_back();
  if (cp437.empty() && !mayBeEmpty) {
    why = "no text";
    return false;
  }
  if (cp437.size() > room::kTextMax) {
    why = "the text has " + std::to_string(cp437.size()) +
          " characters, a line of the room at most " + std::to_string(room::kTextMax);
    return false;
  }
  for (char c : cp437) {
    const unsigned char b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) {
      why = "the text holds a control character";
      return false;
    }
  }
  return true;
}

// Whole minutes are told in minutes, anything else in seconds: 60 gives "1 Minute", 120 "2
// Minuten", 90 "90 Sekunden", and 3600 "60 Minuten", as there is no unit above minutes. The second
// test keeps 0 from becoming "0 Minuten".
std::string GermanDuration(long seconds) {
  if (seconds % 60 == 0 && seconds >= 60) {
    const long minutes = seconds / 60;
    return std::to_string(minutes) + (minutes == 1 ? " Minute" : " Minuten");
  }
  return std::to_string(seconds) + (seconds == 1 ? " Sekunde" : " Sekunden");
}

// A stop already overdue gives 0, never a negative number, since -1 means that no stop is pending.
// The longest wait, a day, is 86,400,000 ms and fits an int.
int Sysop::DueMs() const {
  if (stopAtMs_ < 0) return -1;
  return static_cast<int>(std::max<int64_t>(0, stopAtMs_ - MonotonicMs()));
}

// args must hold at least the command word, as front() on an empty vector is undefined. The
// commands on bans and users are carried out by RunAccountCommandAs, and only they need the name
// of the peer. fd goes on to Say, whose child answers on it.
ControlReply Sysop::Run(const std::vector<std::string>& args, int fd) {
  const std::string& command = args.front();
  if (command == "who") return Who(args);
  if (command == "say") return Say(args, fd);
  if (command == "kick") return Kick(args);
  if (command == "stop") return Stop(args);
  if (command == "ban" || command == "unban" || command == "users") {
    ControlAnswer answer =
        RunAccountCommandAs(site_, args, PeerName(fd), static_cast<int64_t>(time(nullptr)));
    return {answer.status, answer.text, false};
  }
  return Refused("kabhost: the server knows no command \"" + PrintableForLog(command) + "\"");
}

// Gathers all rows first and prints them afterwards, since the column widths depend on every row.
// The pool's map is ordered by number, so the rows are too.
ControlReply Sysop::Who(const std::vector<std::string>& args) {
  const bool json = args.size() == 2 && args[1] == "--json";
  if (args.size() > 2 || (args.size() == 2 && !json))
    return Refused("usage: kabhost who [--json] --site DIR");
  std::vector<WhoRow> rows;
  int lines = 0;
  {
    // The nicknames from the chat directory, read as the plug-ins read them.
    CallerlessLine reader(site_, 0, kSysopNickname);
    char chatDir[chat::kChatDirSize] = {};
    chat::ReadChatDir(chatDir);
    // Two clocks are read: a record's last key is compared with the board's clock, a slot's start
    // with the server's monotonic one. Mixing them would give meaningless idle times.
    const int64_t now = BoardNowMs(), nowServer = MonotonicMs();
    for (const auto& [n, slot] : pool_.Lines()) {
      // Counted before free slots are skipped, so the total in the last line covers free lines as
      // well, but never the bridge's.
      if (!slot.bridge) ++lines;
      if (slot.state == LineSlot::Free) continue;
      WhoRow row;
      row.line = n;
      LineSnapshot record;
      const bool haveRecord = ReadLineRecord(n, record) && record.pid == slot.pid && slot.pid > 0;
      row.way = slot.bridge ? "irc" : WayInName(slot.way);
      row.address = slot.address;
      row.user = Cp437ToUtf8(haveRecord ? record.user : "");
      row.where = Where(slot, record, haveRecord);
      // Without a key press on record, the time since the slot's start stands in. Negative
      // differences become 0, and the division drops part seconds: 65,900 ms shows as 65.
      const int64_t since =
          haveRecord && record.lastKeyMs > 0 ? now - record.lastKeyMs : nowServer - slot.startedMs;
      row.idle = static_cast<long>(std::max<int64_t>(0, since) / 1000);
      char nickname[64] = {};
      if (chatDir[0] != '\0' &&
          chat::ReadLineFile(chatDir, chat::LineFile::Nickname, n, nickname, sizeof nickname)) {
        // The nickname file may end in a line break, which would tear the table row apart. The
        // name is stripped of it before the conversion from CP437.
        std::string nick = nickname;
        while (!nick.empty() && (nick.back() == '\n' || nick.back() == '\r'))
          nick.pop_back();
        row.nickname = Cp437ToUtf8(nick);
      }
      rows.push_back(std::move(row));
    }
  }
  std::string text;
  if (json) {
    text = "[";
    for (size_t i = 0; i < rows.size(); ++i) {
      const WhoRow& r = rows[i];
      text += (i ? ",\n " : "") + std::string("{\"line\":") + std::to_string(r.line) +
              ",\"way\":" + JsonString(r.way) + ",\"address\":" + JsonString(r.address) +
              ",\"user\":" + JsonString(r.user) + ",\"nickname\":" + JsonString(r.nickname) +
              ",\"where\":" + JsonString(r.where) + ",\"idle\":" + std::to_string(r.idle) + "}";
    }
    return {0, text + "]\n", false};
  }
  // Columns as wide as their widest entry.
  const char* heads[] = {"LINE", "WAY", "ADDRESS", "USER", "NICKNAME", "WHERE", "IDLE"};
  // Starts at the headings' widths, so a column never gets narrower than its heading, even when
  // there are no rows.
  size_t width[7];
  for (int c = 0; c < 7; ++c)
    width[c] = std::strlen(heads[c]);
  auto cells = [](const WhoRow& r) {
    auto shown = [](const std::string& s) { return s.empty() ? std::string("-") : s; };
    return std::vector<std::string>{
        std::to_string(r.line), r.way,   shown(r.address),      shown(r.user),
        shown(r.nickname),      r.where, std::to_string(r.idle)};
  };
  // Widths in characters of UTF-8 text.
  auto columns = [](const std::string& s) {
    // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so an umlaut of two bytes
    // is one column.
    size_t n = 0;
    for (char c : s)
      n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return n;
  };
  for (const WhoRow& r : rows) {
    const std::vector<std::string> row = cells(r);
    for (int c = 0; c < 7; ++c)
      width[c] = std::max(width[c], columns(row[c]));
  }
  auto format = [&](const std::vector<std::string>& row) {
    std::string line;
    for (int c = 0; c < 7; ++c) {
      // The subtraction is unsigned and must not go below zero. It can't, because width was raised
      // to the widest cell with this same count; a row left out of that loop would break this.
      const std::string pad(width[c] - columns(row[c]), ' ');
      // Numbers to the right, words to the left.
      line += (c == 0 || c == 6) ? pad + row[c] : row[c] + (c < 6 ? pad : "");
      if (c < 6) line += "  ";
    }
    return line + "\n";
  };
  text = format({heads, heads + 7});
  for (const WhoRow& r : rows)
    text += format(cells(r));
  // A line in recovery is in this number, as only rows shown as "bridge" are left out.
  const size_t callers =
      std::count_if(rows.begin(), rows.end(), [](const WhoRow& r) { return r.where != "bridge"; });
  text += std::to_string(callers) + " of " + std::to_string(lines) + " lines in use\n";
  return {0, text, false};
}

// The text is checked here, before anything is forked, so a mistake is answered at once. The
// sending is left to a child, and the reply is empty with its last field true because that child
// writes the real answer to fd.
ControlReply Sysop::Say(const std::vector<std::string>& args, int fd) {
  std::string text, why;
  if (args.size() < 2 || !SysopText({args.begin() + 1, args.end()}, false, text, why))
    return Refused("kabhost say: " + (args.size() < 2 ? std::string("no text") : why) +
                   "; nothing sent");
  if (!Post({text}, fd)) return Refused("kabhost say: the server can't start a process to send it");
  Log("the sysop says to the room: " + PrintableForLog(text));
  return {0, "", true};
}

// Checks go from the number to the slot to the reason, and nothing is posted or signalled until
// all have passed. The caller's process is then asked to end: SIGUSR2 points it to the request on
// the board, and SIGTERM is used if the request could not be posted. The slot itself is not
// touched here.
ControlReply Sysop::Kick(const std::vector<std::string>& args) {
  int n = -1;
  if (args.size() < 2) return Refused("usage: kabhost kick LINE [REASON] --site DIR");
  if (!ParseLineNumber(args[1], n))
    return Refused("kabhost kick: \"" + PrintableForLog(args[1]) +
                   "\" is no line number (0 to 999); nothing changed");
  auto it = pool_.Lines().find(n);
  if (it == pool_.Lines().end())
    return Refused("kabhost kick: line " + std::to_string(n) +
                   " is none of this server's lines; nothing changed");
  LineSlot& slot = it->second;
  if (slot.bridge)
    return Refused("kabhost kick: line " + std::to_string(n) +
                   " is the IRC bridge's, no caller's; nothing changed");
  if (slot.state == LineSlot::Recovering)
    return Refused("kabhost kick: line " + std::to_string(n) +
                   " has no caller (a dead call is being cleaned up); nothing changed");
  // The pid test guards the kill calls below: kill with 0 would signal the server's own process
  // group, and with -1 every process it may signal.
  if (slot.state != LineSlot::Busy || slot.pid <= 0)
    return Refused("kabhost kick: line " + std::to_string(n) + " is free; nothing changed");
  std::string reason, why;
  if (!SysopText({args.begin() + 2, args.end()}, true, reason, why))
    return Refused("kabhost kick: " + why + "; nothing changed");
  LineSnapshot record;
  // The record only supplies the name for the log and the answer. If it is missing or carries
  // another pid, the kick goes ahead and speaks of "the caller", so an earlier caller is never
  // named.
  const bool haveRecord = ReadLineRecord(n, record) && record.pid == slot.pid;
  const std::string user = haveRecord && !record.user.empty() ? record.user : "";
  Log("line " + std::to_string(n) + ": the sysop logs " +
      (user.empty() ? std::string("the caller") : PrintableForLog(user)) + " off" +
      (reason.empty() ? "" : " (" + PrintableForLog(reason) + ")"));
  // The board carries the reason; without one the line ends as at a stop.
  if (PostLineRequest(n, LineRequest::End, reason))
    kill(slot.pid, SIGUSR2);
  else
    kill(slot.pid, SIGTERM);
  return {0,
          "line " + std::to_string(n) + ": " +
              (user.empty() ? std::string("the caller") : Cp437ToUtf8(user)) +
              " is being logged off\n",
          false};
}

// Commands only set or clear stopAtMs_, which StopDue and DueMs read. A stop without arguments
// sets it to the present, so it is due at once and no warning goes out.
ControlReply Sysop::Stop(const std::vector<std::string>& args) {
  if (args.size() == 1) {
    Log("the sysop stops the server (kabhost stop)");
    stopAtMs_ = MonotonicMs();
    return {0, "the server stops now; every caller is logged off in order\n", false};
  }
  if (args[1] == "--cancel" && args.size() == 2) {
    // Without a pending stop the callers must not be told that one was called off, so this is
    // refused before anything is posted.
    if (stopAtMs_ < 0) return Refused("kabhost stop: no stop is pending; nothing changed");
    stopAtMs_ = -1;
    const std::string text = "Die Mailbox wird doch nicht beendet.";
    Post({text}, -1);
    NoticeToLines(text);
    Log("the sysop called the stop off");
    return {0, "the stop is called off; the callers are told\n", false};
  }
  long seconds = 0;
  if (args[1] != "--in" || args.size() < 3)
    return Refused("usage: kabhost stop [--in SECONDS [TEXT] | --cancel] --site DIR");
  if (!ParseSeconds(args[2], kStopInMax, seconds))
    return Refused("kabhost stop: --in wants whole seconds from 1 to " +
                   std::to_string(kStopInMax) + "; nothing changed");
  std::string text, why;
  if (!SysopText({args.begin() + 3, args.end()}, true, text, why))
    return Refused("kabhost stop: " + why + "; nothing changed");
  const bool replaces = stopAtMs_ >= 0;
  // Set only after the seconds and the text have passed, so a mistyped command leaves an earlier
  // stop as it was. A second --in replaces the first, whether it falls earlier or later.
  stopAtMs_ = MonotonicMs() + int64_t(seconds) * 1000;
  const std::string when = "Die Mailbox wird in " + GermanDuration(seconds) + " beendet.";
  std::vector<std::string> room = {when};
  if (!text.empty()) room.push_back(text);
  // The room gets the time and the sysop's text as two lines, each line a caller holds gets them
  // as one notice. The result of Post is not looked at: the stop stands even if the room can't be
  // told.
  Post(room, -1);
  NoticeToLines(text.empty() ? when : when + " " + text);
  Log("the sysop stops the server in " + std::to_string(seconds) + " s" +
      (text.empty() ? "" : " (" + PrintableForLog(text) + ")") +
      (replaces ? ", instead of the stop asked for before" : ""));
  return {0,
          "the server stops in " + std::to_string(seconds) + " s" +
              (replaces ? " (instead of the stop asked for before)" : "") +
              "; the callers are told\n",
          false};
}

// Only busy slots with a real pid are signalled, and only once the notice is on the board, as
// SIGUSR2 tells the process to look there. A line whose notice could not be posted is passed over.
void Sysop::NoticeToLines(const std::string& text) {
  for (const auto& [n, slot] : pool_.Lines()) {
    if (slot.bridge || slot.state != LineSlot::Busy || slot.pid <= 0) continue;
    if (PostLineRequest(n, LineRequest::Notice, "*** " + text + " ***")) kill(slot.pid, SIGUSR2);
  }
}

bool Sysop::Post(const std::vector<std::string>& texts, int answerFd) {
  ChildSetup setup;
  setup.close = server_.ServerOnly();
  // The client's socket is taken off the list of descriptors the child closes, as the child still
  // has to answer on it. With -1 nothing matches and the list stays whole.
  std::erase(setup.close, answerFd);
  setup.line = true;
  // Worked out before the fork, so the child goes by the table as it stood then, and the locks
  // below settle whether a number is really free.
  const std::vector<int> candidates = SysopLines(pool_.Lines());
  const pid_t pid = ForkChild(setup);
  // The parent leaves here, with false when the fork failed. Everything below runs in the child,
  // which must end in _exit and never return into the server's code.
  if (pid != 0) return pid > 0;
  // The child: the sysop's line, held like a door's while it sends.
  int line = -1;
  for (int n : candidates) {
    int busy = -1;
    std::string why;
    if (LockLines(site_.siteDir, {{n, n}}, busy, why) >= 0) {
      line = n;
      break;
    }
  }
  // Starts as failure, so a child that finds no line to lock reports status 1 without further
  // steps.
  int status = 1;
  std::string answer;
  if (line < 0) {
    answer = "kabhost say: no line is free to send from (every line 0-999 is in use)\n";
  } else {
    CallerlessLine context(site_, static_cast<int16_t>(line), kSysopNickname);
    std::string problem;
    const int reached = PostToRoom(static_cast<int16_t>(line), kSysopNickname, texts, problem);
    // A line the disk would not take everywhere is no success, even when
    // some lines got it.
    status = problem.empty() ? 0 : 1;
    answer = "sent to " + std::to_string(reached) + " line" + (reached == 1 ? "" : "s") +
             " in the chat (from line " + std::to_string(line) + ")\n";
    if (!problem.empty()) answer += "not every line got it: " + PrintableForLog(problem) + "\n";
  }
  if (answerFd >= 0) {
    // The socket is switched to blocking for the answer. Otherwise a full buffer would make write
    // fail, the loop below would stop, and the client would get a cut answer.
    fcntl(answerFd, F_SETFL, fcntl(answerFd, F_GETFL) & ~O_NONBLOCK);
    const std::string bytes = EncodeAnswer(status, answer);
    size_t sent = 0;
    // write may take only part of the bytes, so the rest is sent from where it stopped. An error
    // ends the loop, since there is nobody left to tell.
    while (sent < bytes.size()) {
      const ssize_t n = write(answerFd, bytes.data() + sent, bytes.size() - sent);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    close(answerFd);
  }
  // _exit skips the flushing of stdio buffers and the exit handlers inherited from the server, so
  // output still buffered is written out by hand first.
  std::fflush(nullptr);
  _exit(status);
}

} // namespace runtime::serve
