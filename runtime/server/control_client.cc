// kabhost's sysop commands on a running server: who, say, kick, stop, ban,
// unban and users. Each sends its arguments through the site's control
// socket (control.h) and prints what the server answers; --help needs no
// server.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/base/privilege.h"
#include "runtime/server/commands.h"
#include "runtime/server/control.h"
#include "runtime/server/control_protocol.h"

namespace runtime {

namespace {

using serve::ControlReply;

// How long a command waits for the server's answer.
constexpr int kAnswerWaitMs = 30000;

// One row of the command table. The client has no code of its own for a single command, so a row
// is all it needs to know about one.
struct ControlCommand {
  const char* name;
  const char* usage; // after "kabhost NAME "
  const char* help;
};

// A row here is what makes a word a control command: IsControlCommand, the usage list and
// ControlMain all work from this table, and the list prints in its order. The options in the
// texts, such as --json or --cancel, are not parsed by the client; they travel to the server as
// plain arguments.
const ControlCommand kCommands[] = {
    {"who", "[--json] --site DIR",
     "Lists the lines in use: line, way in, address, user, nickname, where the\n"
     "caller is (login, menu, chat, another plug-in by its name) and the seconds\n"
     "since the caller's last key, then how many lines are in use.\n"
     "  --json           the rows as a JSON array of objects with the keys line,\n"
     "                   way, address, user, nickname, where and idle\n"},
    {"say", "TEXT --site DIR",
     "Sends TEXT (at most 69 characters) to the room as a public line from\n"
     "SYSOP: every window in the chat, the room's history, and the IRC channel\n"
     "through the bridge show it.\n"},
    {"kick", "LINE [REASON] --site DIR",
     "Logs the caller on LINE off: the caller reads that the sysop ends the call\n"
     "(with REASON), the room sees the caller's farewell, and the call ends in\n"
     "order.\n"},
    {"stop", "[--in SECONDS [TEXT] | --cancel] --site DIR",
     "Stops the server as SIGTERM does: at once, or after SECONDS, warning the\n"
     "room and every caller at the menu or a prompt now (with TEXT).\n"
     "  --in SECONDS     stop after that many seconds (1 to 86400); a new stop\n"
     "                   --in replaces the one before\n"
     "  --cancel         call a stop --in off; the callers are told\n"},
    {"ban", "ADDRESS|USER [MINUTES] [REASON] --site DIR",
     "Bans an address (at connect) or a user (at login), for MINUTES or for\n"
     "good; the ban is kept in the site.\n"
     "  --list           lists the bans: kabhost ban --list --site DIR\n"},
    {"unban", "ADDRESS|USER --site DIR", "Lifts a ban.\n"},
    {"users", "list | add NAME | del NAME | lock NAME --site DIR",
     "Lists, adds, deletes or locks the users of the site's users file.\n"},
};

// Matches the whole name, case included; null when the table has no such row. The pointer leads
// into the static table, so it stays valid.
const ControlCommand* Find(const std::string& name) {
  for (const ControlCommand& command : kCommands)
    if (name == command.name) return &command;
  return nullptr;
}

// With whole false only the usage line is printed, for a mistyped command line; --help asks for
// the rest.
void Usage(FILE* to, const ControlCommand& command, bool whole) {
  std::fprintf(to, "usage: kabhost %s %s\n", command.name, command.usage);
  if (!whole) return;
  std::fprintf(to,
               "\n%s"
               "  --site DIR       the site folder of the running kabhost serve\n"
               "\nAsks the server through its control socket %s in the site (the site's\n"
               "group may use it). Exit status: the server's answer (0 done, 1 refused or\n"
               "nothing changed), 1 when no server runs on the site.\n",
               command.help, serve::kControlSocket);
}

// Sends request to the server of siteDir; prints its answer. Returns the
// exit status.
int Ask(const std::string& siteDir, const std::string& name, const std::string& request) {
  // The full path also serves the error messages, even when the connection goes through the
  // shorter name by dirFd.
  const std::string path = siteDir + "/" + serve::kControlSocket;
  // O_PATH gives a handle on the folder without opening it for reading. A failure is not reported
  // here: dirFd is then -1, and with a path short enough to use directly, connect tells the real
  // cause.
  const int dirFd = open(siteDir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  std::string address;
  if (!serve::SocketAddressFor(path, dirFd, address)) {
    std::fprintf(stderr, "kabhost %s: the path %s is too long for a socket\n", name.c_str(),
                 path.c_str());
    return 1;
  }
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un to{};
  to.sun_family = AF_UNIX;
  // The copy takes the ending NUL along. memcpy checks no bound, so it has to come after
  // SocketAddressFor has accepted the address.
  std::memcpy(to.sun_path, address.c_str(), address.size() + 1);
  if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    // errno is kept before close, which may overwrite it.
    const int error = errno;
    if (dirFd >= 0) close(dirFd);
    // ENOENT means there is no socket file, ECONNREFUSED that the file is there but nobody listens
    // on it. For the sysop both come to the same thing.
    if (error == ENOENT || error == ECONNREFUSED)
      std::fprintf(stderr,
                   "kabhost %s: no server runs on the site %s (no one listens on %s; a server "
                   "on a disk that holds no sockets says so in its log)\n",
                   name.c_str(), siteDir.c_str(), path.c_str());
    else if (error == EACCES || error == EPERM)
      std::fprintf(stderr,
                   "kabhost %s: not allowed to use %s (%s): the site's group may, others "
                   "not\n",
                   name.c_str(), path.c_str(), std::strerror(error));
    else
      std::fprintf(stderr, "kabhost %s: can't reach the server on %s: %s\n", name.c_str(),
                   path.c_str(), std::strerror(error));
    return 1;
  }
  // Not earlier: the address may lead through dirFd, so the folder has to stay open until connect
  // has returned.
  if (dirFd >= 0) close(dirFd);
  size_t sent = 0;
  // A stream socket may take only part of the request, so the rest is sent from where it stopped.
  // When sending fails the loop just ends, and what the server answers, or its silence, decides
  // the message below. MSG_NOSIGNAL turns a closed connection into an error instead of a SIGPIPE
  // that would end the command.
  while (sent < request.size()) {
    const ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  std::string bytes;
  char buffer[65536];
  // The answer carries no length; it ends when the server closes the connection. So this reads to
  // the end of the stream, and the 30 seconds count anew for each piece, not for the answer as a
  // whole.
  for (;;) {
    pollfd wait{fd, POLLIN, 0};
    if (poll(&wait, 1, kAnswerWaitMs) != 1) {
      std::fprintf(stderr, "kabhost %s: the server did not answer in time\n", name.c_str());
      close(fd);
      return 1;
    }
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
    // Stops a stream that does not end. The excess byte is kept on purpose: DecodeAnswer refuses
    // anything above kAnswerMax, so an overlong answer is not printed cut short.
    if (bytes.size() > serve::kAnswerMax) break;
  }
  close(fd);
  int status = 1;
  std::string text;
  if (!serve::DecodeAnswer(bytes, status, text)) {
    std::fprintf(stderr, "kabhost %s: the server ended the connection without an answer\n",
                 name.c_str());
    return 1;
  }
  // A refusal goes to stderr, so that a script reading stdout, such as the JSON of who, gets only
  // the output of a command that succeeded.
  std::fputs(text.c_str(), status == 0 ? stdout : stderr);
  return status;
}

} // namespace

// ControlMain relies on this having been asked first. name must not be null, as a string is built
// from it.
bool IsControlCommand(const char* name) {
  return Find(name) != nullptr;
}

// The seven spaces set these lines under the text that follows "usage: ".
void ControlCommandsUsage(FILE* to) {
  for (const ControlCommand& command : kCommands)
    std::fprintf(to, "       kabhost %s %s\n", command.name, command.usage);
}

// argv[0] is the command's name, not the program's, and must be one that IsControlCommand accepts,
// since the result of Find is used unchecked. Exit status 2 stands for a wrong command line; 1 and
// the others come from the request or the server.
int ControlMain(int argc, char** argv) {
  const ControlCommand& command = *Find(argv[0]);
  std::string siteDir;
  // The name goes first, as the server gets nothing else to tell the commands apart. "kick 3
  // --site DIR" becomes the arguments "kick" and "3", sent as "2\0kick\03\0".
  std::vector<std::string> args = {command.name};
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      Usage(stdout, command, true);
      return 0;
    }
    if (arg == "--site") {
      // A --site without a folder after it, or a second one, is a usage error.
      if (i + 1 >= argc || !siteDir.empty()) {
        Usage(stderr, command, false);
        return 2;
      }
      siteDir = argv[++i];
      continue;
    }
    // Everything else is passed on in its order, so --site may stand anywhere between the
    // arguments.
    args.push_back(arg);
  }
  if (siteDir.empty()) {
    Usage(stderr, command, false);
    return 2;
  }
  std::string why;
  const std::string request = serve::EncodeRequest(args, why);
  // An empty string can only mean failure, because a valid request begins with its count.
  if (request.empty()) {
    std::fprintf(stderr, "kabhost %s: %s; nothing sent\n", command.name, why.c_str());
    return 1;
  }
  return Ask(siteDir, command.name, request);
}

} // namespace runtime
