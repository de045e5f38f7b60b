// Logging a caller in: the German greeting, the name prompt and, when the
// site names a users file, the password prompt (no echo: one '*' per
// character). Texts are CP437; "\n" goes out as CR LF through the terminal.
#include "runtime/session/login.h"

#include <string.h>

#include <algorithm>
#include <ctime>

#include "host/escape_sequence.h"
#include "host/host.h"
#include "runtime/dos/line.h"
#include "runtime/session/bans.h"
#include "runtime/session/guess_brake.h"
#include "runtime/session/users.h"

namespace runtime {

namespace {

LoginObserver loginObserver = nullptr;
GuessBrake* guessBrake = nullptr;
std::string guessAddress;

std::string Trimmed(const char* text) {
  std::string s = text;
  size_t first = s.find_first_not_of(' ');
  if (first == std::string::npos) return "";
  size_t last = s.find_last_not_of(' ');
  return s.substr(first, last - first + 1);
}

// Asks for the name until one is typed. Returns "" only when nobody can type
// (a line without a caller); a hang-up or idle time-out unwinds instead.
std::string AskName() {
  for (;;) {
    char name[kMaxUserName + 1] = {};
    host::PrintUser("%s", "Name: ");
    host::InputLine(name, static_cast<int>(kMaxUserName), 0);
    host::PrintUser("%s", "\n");
    std::string trimmed = Trimmed(name);
    if (!trimmed.empty()) return trimmed;
    if (CurrentLine().detached) return "";
    host::PrintUser("%s", "Bitte gib deinen Namen ein.\n");
  }
}

// Reads a password without echoing it (a '*' per character). Like the host's
// prompts it logs the caller off after the idle limit.
std::string AskPassword() {
  Line& line = CurrentLine();
  std::string password;
  host::PrintUser("%s", "Passwort: ");
  escape::Decoder sequence; // cursor keys and the like are dropped whole
  for (;;) {
    int c = line.WaitPromptChar();
    if (c < 0) break;
    if (line.skipLf) {
      line.skipLf = false;
      if (c == '\n') continue; // the second half of the name prompt's CR LF
    }
    escape::Step step = sequence.Feed(static_cast<uint8_t>(c));
    if (step == escape::Step::BrokenOff) step = sequence.Feed(static_cast<uint8_t>(c));
    if (step != escape::Step::Outside) continue;
    if (c == '\r' || c == '\n') {
      line.skipLf = c == '\r';
      break;
    } else if (c == 0x08 || c == 0x7F) {
      if (!password.empty()) {
        password.pop_back();
        host::PrintUser("%s", "\b \b");
      }
    } else if ((c >= 0x20 && c <= 0x7E) || c >= 0x80) {
      if (password.size() < kMaxPassword) {
        password += static_cast<char>(c);
        host::PrintUser("%s", "*");
      } else {
        host::PrintUser("%s", "\a"); // full: the bell says the key was not taken
      }
    }
  }
  host::PrintUser("%s", "\n");
  return password;
}

// Waits for this address's turn to try a password; the caller is told how
// long. Keys typed meanwhile are dropped, so nothing typed ahead is taken for
// the password. A turn that would come no sooner than the login's deadline
// is not waited for: the call ends at once instead of holding the line until
// then (the line would end it at the deadline anyway).
bool WaitForTurn(int64_t waitMs) {
  Line& line = CurrentLine();
  if (line.loginDeadlineMs >= 0 && line.clock->NowMs() + waitMs >= line.loginDeadlineMs) {
    host::PrintUser("%s", "Zu viele Fehlversuche von deiner Adresse - bitte versuche es "
                          "sp\x84ter noch einmal.\n");
    line.End("the turn of its password try would come after LOGIN_SECONDS");
  }
  const int64_t seconds = (waitMs + 999) / 1000;
  host::PrintUser("Zu viele Fehlversuche von deiner Adresse - bitte warte %d Sekunde%s.\n",
                  static_cast<int>(seconds), seconds == 1 ? "" : "n");
  line.Wait(waitMs);
  line.remote.clear();
  return true;
}

// A password try on the line's own prompt.
PasswordTry PromptedTry() {
  PasswordTry how;
  how.brake = guessBrake;
  how.address = guessAddress;
  how.nowMs = [] { return CurrentLine().clock->NowMs(); };
  how.waitTurn = &WaitForTurn;
  how.askPassword = &AskPassword;
  how.pause = [](int64_t ms) { host::Pause(static_cast<uint32_t>(ms)); };
  how.log = [](const std::string& text) { CurrentLine().Note(text); };
  return how;
}

} // namespace

void EndCallOfBannedUser(const SiteConfig& site, const std::string& name) {
  BanList bans;
  std::string error;
  Line& line = CurrentLine();
  // A ban file that can't be read lets nobody in who may be banned in it.
  if (!ReadBans(BanFilePath(site), bans, error)) {
    line.Note("login: " + error + ", so no ban can be checked");
    host::PrintUser("%s", "\nDie Anmeldung ist gerade nicht m\x94glich - bitte versuche es "
                          "sp\x84ter noch einmal.\n");
    line.End("the ban file can't be read");
  }
  const Ban* ban = bans.ForUser(name, static_cast<int64_t>(time(nullptr)));
  if (!ban) return;
  line.Note("login: " + name + " is banned " + BanForLog(*ban) + ", turned away");
  host::PrintUser("%s", BanNotice(*ban, false).c_str());
  line.End("banned user");
}

std::string UsersPath(const SiteConfig& site) {
  if (site.usersFile.empty()) return "";
  if (site.usersFile[0] == '/') return site.usersFile;
  return site.siteDir + "/" + site.usersFile;
}

// Once an address has failed too often, from whichever connections, each of
// its tries waits its turn, the same for every name, known or not.
bool TryPassword(const PasswordTry& how, const std::string& usersPath, const std::string& name,
                 int tryNumber) {
  if (how.brake) {
    const int64_t wait = how.brake->BookTry(how.address, how.nowMs());
    if (wait > 0) {
      how.log("login: password tries from " + how.address + " are slowed, this one waits " +
              std::to_string((wait + 999) / 1000) + " s");
      if (!how.waitTurn(wait)) return false;
    }
  }
  std::string password = how.askPassword();
  std::string fileProblem;
  const bool good = CheckPassword(usersPath, name, password, &fileProblem);
  explicit_bzero(password.data(), password.size());
  if (good) return true;
  if (!fileProblem.empty()) {
    // The caller typed nothing wrong: the server can't read its own file.
    how.log("login: " + fileProblem +
            ", so no password can be checked; give it to the user "
            "the server runs as");
    how.pause(kWrongPasswordPauseMs);
    return false;
  }
  if (how.brake) how.brake->NoteFailure(how.address, how.nowMs());
  how.log("login: wrong name or password (try " + std::to_string(tryNumber) + " of " +
          std::to_string(kMaxPasswordTries) + ")");
  how.pause(kWrongPasswordPauseMs);
  return false;
}

void SetGuessBrake(GuessBrake* brake, const std::string& address) {
  guessBrake = brake;
  guessAddress = address;
}

LoginObserver SetLoginObserver(LoginObserver observer) {
  LoginObserver previous = loginObserver;
  loginObserver = observer;
  return previous;
}

bool LoginCaller(const SiteConfig& site, std::string& userName) {
  // The whole login has a deadline that no byte moves, so a caller who
  // trickles keys cannot hold the line at the prompts.
  Line& line = CurrentLine();
  struct Deadline {
    Line& line;
    ~Deadline() {
      line.loginDeadlineMs = -1;
      line.loginDeadlineWhy = "the login took too long";
      line.firstByteDeadlineMs = -1;
    }
  } deadline{line};
  const int64_t start = line.clock->NowMs();
  const int64_t loginEnd = start + int64_t(site.loginSeconds) * 1000;
  // A remote caller who has typed no name yet may be nobody at all (a
  // connection that holds a line and says nothing): it gets far less time
  // than the login as a whole, and a side that sends no byte at all less
  // still.
  if (line.terminal && line.terminal->IsRemote()) {
    line.loginDeadlineMs = std::min(loginEnd, start + int64_t(site.nameSeconds) * 1000);
    if (line.loginDeadlineMs < loginEnd) line.loginDeadlineWhy = "no name within NAME_SECONDS";
    line.firstByteDeadlineMs = start + int64_t(site.firstByteSeconds) * 1000;
  } else {
    line.loginDeadlineMs = loginEnd;
  }
  host::PrintUser("%s", "\nWillkommen in der KAB-Mailbox!\n\n");
  const std::string usersPath = UsersPath(site);
  for (int tries = 0; tries < kMaxPasswordTries; ++tries) {
    std::string name = AskName();
    if (name.empty()) return false;
    // Someone is there: the rest of the login has its whole time.
    line.loginDeadlineMs = loginEnd;
    line.loginDeadlineWhy = "the login took too long";
    line.firstByteDeadlineMs = -1;
    if (!usersPath.empty() && !TryPassword(PromptedTry(), usersPath, name, tries + 1)) {
      host::PrintUser("%s", "Name oder Passwort falsch.\n\n");
      continue;
    }
    // Only now, with the password right: a guesser learns nothing of a ban
    // (nor that the name exists) from a wrong one.
    EndCallOfBannedUser(site, name);
    userName = name;
    CurrentLine().Note("login: " + name);
    if (loginObserver) loginObserver(name);
    host::PrintUser("%s", "\n");
    return true;
  }
  host::PrintUser("%s", "Zu viele Fehlversuche - die Verbindung wird beendet.\n");
  return false;
}

} // namespace runtime
