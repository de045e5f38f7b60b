// The site's users file (see users.h).
#include "runtime/session/users.h"

#include <crypt.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <sstream>
#include <vector>

#include "runtime/config/site.h"

namespace runtime {

namespace {

// crypt's working storage is large; it lives on the heap and is wiped after
// use, since it held the password.
struct CryptWork {
  crypt_data data;
  CryptWork() { std::memset(&data, 0, sizeof data); }
  ~CryptWork() { explicit_bzero(&data, sizeof data); }
};

// The hash of password with setting (a stored hash), or "" when crypt fails.
std::string Hash(std::string_view password, const std::string& setting) {
  auto work = std::make_unique<CryptWork>();
  std::string phrase(password);
  char* result = crypt_rn(phrase.c_str(), setting.c_str(), &work->data, sizeof work->data);
  explicit_bzero(phrase.data(), phrase.size());
  // Failures give NULL or a string starting with '*'.
  if (!result || result[0] == '*') return "";
  return result;
}

// Compares two strings in a time that depends on their lengths only.
bool SameInConstantTime(const std::string& a, const std::string& b) {
  unsigned char differ = a.size() == b.size() ? 0 : 1;
  size_t n = std::max(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    differ |= static_cast<unsigned char>(x ^ y);
  }
  return differ == 0;
}

// A fresh setting (method and random salt) for a new hash: yescrypt where
// the system has it, else SHA-512.
std::string NewSetting() {
  char output[CRYPT_GENSALT_OUTPUT_SIZE];
  for (const char* prefix : {"$y$", "$6$"}) {
    if (crypt_gensalt_rn(prefix, 0, nullptr, 0, output, sizeof output) && output[0] != '*')
      return output;
  }
  return "";
}

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x < 0x80) x = static_cast<unsigned char>(std::tolower(x));
    if (y < 0x80) y = static_cast<unsigned char>(std::tolower(y));
    if (x != y) return false;
  }
  return true;
}

// Reads the file's lines without their line ends; false when it cannot be
// read, with errno telling why.
bool ReadLines(const std::string& path, std::vector<std::string>& lines) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      close(fd);
      errno = error;
      return false;
    }
    text.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  explicit_bzero(text.data(), text.size());
  return true;
}

// The stored hash of name in lines, or "" when it has none.
std::string StoredHash(const std::vector<std::string>& lines, std::string_view name) {
  for (const std::string& line : lines) {
    if (line.empty() || line[0] == '#') continue;
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    if (SameName(std::string_view(line).substr(0, colon), name)) return line.substr(colon + 1);
  }
  return "";
}

// Writers of the users file (the server's users command, kabhost passwd)
// take turns: each holds a lock on the file's folder from its reading to
// its renaming, so that neither loses the other's change nor renames the
// other's half-written temporary into place. A holder that does not let go
// (anyone who may open the folder can take the lock) is waited for only
// briefly: the server's loop must not hang on it.
class WriterTurn {
public:
  explicit WriterTurn(const std::string& usersPath) {
    const size_t slash = usersPath.rfind('/');
    const std::string folder = slash == std::string::npos ? "."
                               : slash == 0               ? "/"
                                                          : usersPath.substr(0, slash);
    fd_ = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) return; // the write will fail and say why
    for (int tries = 0; tries < 100; ++tries) {
      if (flock(fd_, LOCK_EX | LOCK_NB) == 0) {
        held_ = true;
        return;
      }
      if (errno != EWOULDBLOCK && errno != EINTR) return;
      const timespec pause{0, 20 * 1000 * 1000};
      nanosleep(&pause, nullptr);
    }
  }
  ~WriterTurn() {
    if (fd_ >= 0) close(fd_); // lets the lock go
  }
  // False when another writer held the folder all the while.
  bool Taken(std::string& error) const {
    if (fd_ < 0 || held_) return true;
    error = "another process is changing the users file; try again";
    return false;
  }

private:
  int fd_ = -1;
  bool held_ = false;
};

// The one writer of the users file: the lines whole, mode 0600.
bool WriteUsers(const std::string& usersPath, const std::vector<std::string>& lines,
                std::string& error) {
  std::string text;
  for (const std::string& line : lines)
    text += line + "\n";
  const bool written = WriteSecretFile(usersPath, text, error);
  explicit_bzero(text.data(), text.size());
  return written;
}

} // namespace

bool SameUserName(std::string_view a, std::string_view b) {
  return SameName(a, b);
}

bool ValidUserName(std::string_view name) {
  if (name.empty() || name.size() > kMaxUserName) return false;
  if (name.front() == ' ' || name.back() == ' ') return false;
  for (char c : name) {
    auto b = static_cast<unsigned char>(c);
    bool printable = (b >= 0x20 && b <= 0x7E) || (b >= 0x80 && b <= 0xFE);
    if (!printable || b == ':') return false;
  }
  return true;
}

bool CheckPassword(const std::string& usersPath, std::string_view name, std::string_view password,
                   std::string* fileProblem) {
  // A stand-in hash for unknown names, made once, so that they cost a crypt
  // of the same kind as a known name and never match.
  static const std::string dummy = NewSetting();
  std::vector<std::string> lines;
  std::string stored;
  if (!ReadLines(usersPath, lines)) {
    if (fileProblem)
      *fileProblem =
          "the users file " + usersPath + " can't be read (" + std::strerror(errno) + ")";
  } else if (ValidUserName(name) && password.find('\0') == std::string_view::npos) {
    // crypt(3) would stop at a NUL: "geheim\0x" must not pass for "geheim".
    stored = StoredHash(lines, name);
  }
  bool known = !stored.empty() && stored[0] == '$';
  std::string hash = Hash(password, known ? stored : dummy);
  bool same = SameInConstantTime(hash, known ? stored : std::string("*"));
  return known && !hash.empty() && same;
}

bool SetPassword(const std::string& usersPath, std::string_view name, std::string_view password,
                 std::string& error, bool* keptLock) {
  if (keptLock) *keptLock = false;
  if (!ValidUserName(name)) {
    error = "not a valid user name (1 to 35 printable characters, no ':')";
    return false;
  }
  if (password.empty() || password.size() > kMaxPassword) {
    error = "the password must have 1 to 128 characters";
    return false;
  }
  if (password.find('\0') != std::string_view::npos) {
    // crypt(3) would hash only what comes before it.
    error = "the password must not contain a NUL character";
    return false;
  }
  std::string setting = NewSetting();
  std::string hash = setting.empty() ? "" : Hash(password, setting);
  if (hash.empty()) {
    error = "crypt(3) made no hash";
    return false;
  }
  const WriterTurn turn(usersPath);
  if (!turn.Taken(error)) return false;
  std::vector<std::string> lines;
  if (!ReadLines(usersPath, lines) && errno != ENOENT) {
    error = "cannot read " + usersPath + " (" + std::strerror(errno) + ")";
    return false;
  }
  // A user the sysop locked stays locked; one who had no password yet (a
  // lone '!') is open from now on.
  const std::string stored = StoredHash(lines, name);
  const bool locked = stored.size() > 1 && stored[0] == '!';
  if (keptLock) *keptLock = locked;
  std::string entry = std::string(name) + ":" + (locked ? "!" : "") + hash;
  bool replaced = false;
  for (std::string& line : lines) {
    size_t colon = line.find(':');
    if (line.empty() || line[0] == '#' || colon == std::string::npos) continue;
    if (SameName(std::string_view(line).substr(0, colon), name)) {
      line = replaced ? std::string() : entry;
      replaced = true;
    }
  }
  if (!replaced) lines.push_back(entry);
  return WriteUsers(usersPath, lines, error);
}

bool ListUsers(const std::string& usersPath, std::vector<UserEntry>& users, std::string& error) {
  users.clear();
  std::vector<std::string> lines;
  if (!ReadLines(usersPath, lines)) {
    if (errno == ENOENT) return true;
    error = "cannot read " + usersPath + " (" + std::strerror(errno) + ")";
    return false;
  }
  for (const std::string& line : lines) {
    const size_t colon = line.find(':');
    if (line.empty() || line[0] == '#' || colon == std::string::npos) continue;
    UserEntry user;
    user.name = line.substr(0, colon);
    std::string_view hash = std::string_view(line).substr(colon + 1);
    user.locked = !hash.empty() && hash[0] == '!';
    while (!hash.empty() && hash[0] == '!')
      hash.remove_prefix(1);
    user.hasPassword = !hash.empty() && hash[0] == '$';
    users.push_back(std::move(user));
  }
  for (std::string& line : lines)
    explicit_bzero(line.data(), line.size());
  return true;
}

bool ChangeUser(const std::string& usersPath, std::string_view name, UserChange change,
                bool& changed, std::string& error) {
  changed = false;
  if (!ValidUserName(name)) {
    error = "not a valid user name (1 to 35 printable characters, no ':')";
    return false;
  }
  const WriterTurn turn(usersPath);
  if (!turn.Taken(error)) return false;
  std::vector<std::string> lines;
  if (!ReadLines(usersPath, lines) && errno != ENOENT) {
    error = "cannot read " + usersPath + " (" + std::strerror(errno) + ")";
    return false;
  }
  std::vector<std::string> kept;
  bool found = false;
  for (std::string& line : lines) {
    const size_t colon = line.find(':');
    const bool user = !line.empty() && line[0] != '#' && colon != std::string::npos &&
                      SameName(std::string_view(line).substr(0, colon), name);
    if (!user) {
      kept.push_back(std::move(line));
      continue;
    }
    found = true;
    const std::string head = line.substr(0, colon + 1);
    std::string_view hash = std::string_view(line).substr(colon + 1);
    switch (change) {
    case UserChange::Add:
      kept.push_back(std::move(line));
      break;
    case UserChange::Remove:
      changed = true;
      break;
    case UserChange::Lock:
      if (hash.empty() || hash[0] != '!') {
        line = head + "!" + std::string(hash);
        changed = true;
      }
      kept.push_back(std::move(line));
      break;
    case UserChange::Unlock: {
      std::string_view open = hash;
      while (!open.empty() && open[0] == '!')
        open.remove_prefix(1);
      if (open.empty() || open[0] != '$') {
        error = std::string(name) +
                " has no password yet, so it stays locked; kabhost passwd gives it one";
        return false;
      }
      if (open.size() != hash.size()) {
        line = head + std::string(open);
        changed = true;
      }
      kept.push_back(std::move(line));
      break;
    }
    }
  }
  if (change == UserChange::Add) {
    if (found) {
      error = "the user " + std::string(name) + " exists already";
      return false;
    }
    kept.push_back(std::string(name) + ":!");
    changed = true;
  } else if (!found) {
    error = "no user " + std::string(name) + " in " + usersPath;
    return false;
  }
  if (!changed) return true;
  return WriteUsers(usersPath, kept, error);
}

} // namespace runtime
