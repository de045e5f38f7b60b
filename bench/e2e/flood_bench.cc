// One caller flooding its line, measured: kab_flood_bench [--seconds N]
//
// For each flood, a fresh `kabhost serve` on a copy of the default site (the
// served-site helper of the whole-system tests; KAB_KABHOST in the
// environment picks the kabhost to measure), one caller in the chat as a
// witness, and a flooder who for N seconds (default 10) sends as fast as the
// connection takes:
//   negotiation  IAC DO / IAC WILL of every option, before the login, never
//                reading what comes back;
//   name         "x" Backspace pairs at "Name: ", reading the echo;
//   chat         the same in the chat, while the witness says one numbered
//                line a second.
// Figures per flood: MB sent, the flooding line's peak RSS (VmHWM), the keys
// its line took during the flood (the echo of the "x"s), and in the chat how
// many of the witness's lines reached the flooder's screen during the flood.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/soak/served_site.h"
#include "tests/support/proc_file.h"

namespace {

using kabtest::Caller;
using kabtest::ServedSite;

long PeakRssKb(pid_t pid) {
  std::istringstream status(kabtest::ReadProcFile("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

pid_t NewProcess(ServedSite& served, const std::vector<pid_t>& before) {
  for (int i = 0; i < 500; ++i) {
    for (pid_t pid : served.SiteProcesses())
      if (std::find(before.begin(), before.end(), pid) == before.end()) return pid;
    usleep(20000);
  }
  return -1;
}

size_t Count(const std::string& text, char c) {
  return static_cast<size_t>(std::count(text.begin(), text.end(), c));
}

struct Figure {
  double sentMb = 0;
  double peakMb = 0;
  size_t keysTaken = 0;
  int witnessShown = -1;
  std::string error;
};

enum class Flood { Negotiation, Name, Chat };

Figure Measure(Flood kind, int seconds) {
  Figure figure;
  ServedSite served(4);
  std::string why;
  if (!served.Start(why)) {
    figure.error = why;
    return figure;
  }
  auto witness = served.Connect();
  if (!witness || kabtest::Login(*witness, "User Zeuge") < 0 ||
      !kabtest::EnterChat(*witness, "Zeuge")) {
    figure.error = "the witness did not get into the chat";
    return figure;
  }
  const std::vector<pid_t> before = served.SiteProcesses();
  auto flooder = served.Connect();
  pid_t pid = flooder ? NewProcess(served, before) : -1;
  if (pid < 0) {
    figure.error = "no line for the flooder";
    return figure;
  }
  if (kind != Flood::Negotiation &&
      !kabtest::WaitFor(
          *flooder, [&] { return kabtest::ScreenHas(*flooder, "Name:"); }, 10000)) {
    figure.error = "no Name: prompt";
    return figure;
  }
  if (kind == Flood::Chat &&
      (kabtest::Login(*flooder, "User Flut") < 0 || !kabtest::EnterChat(*flooder, "Flut"))) {
    figure.error = "the flooder did not get into the chat";
    return figure;
  }

  std::string pattern;
  if (kind == Flood::Negotiation) {
    for (int option = 0; option < 256; ++option)
      for (char command : {'\xfd', '\xfb'})
        pattern += std::string{'\xff', command, static_cast<char>(option)};
  } else {
    for (int i = 0; i < 2048; ++i)
      pattern += "x\b";
  }
  const bool reads = kind != Flood::Negotiation;
  const size_t echoBefore = Count(flooder->received(), 'x');
  size_t sent = 0;
  int said = 0;
  const int64_t start = e2e::NowNs();
  const int64_t end = start + int64_t(seconds) * 1000000000;
  while (e2e::NowNs() < end && !flooder->closed()) {
    if (kind == Flood::Chat && e2e::NowNs() - start > int64_t(said) * 1000000000) {
      ++said;
      witness->Type("zeuge " + std::to_string(said) + "\r");
    }
    size_t at = sent % pattern.size();
    ssize_t n =
        send(flooder->fd(), pattern.data() + at, pattern.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<size_t>(n);
    } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      break;
    } else {
      pollfd p{flooder->fd(), static_cast<short>(POLLOUT | (reads ? POLLIN : 0)), 0};
      poll(&p, 1, 10);
    }
    if (reads) flooder->Pump();
    witness->Pump();
  }
  figure.sentMb = sent / 1048576.0;
  figure.peakMb = PeakRssKb(pid) / 1024.0;
  figure.keysTaken = Count(flooder->received(), 'x') - echoBefore;
  if (kind == Flood::Chat) {
    figure.witnessShown = 0;
    for (int i = 1; i <= said; ++i)
      figure.witnessShown += flooder->RowsContain("zeuge " + std::to_string(i) + " ") ||
                             flooder->RowsContain("zeuge " + std::to_string(i));
  }
  flooder.reset();
  witness.reset();
  served.Stop(why);
  return figure;
}

} // namespace

int main(int argc, char** argv) {
  int seconds = 10;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
      seconds = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: kab_flood_bench [--seconds N]\n");
      return 2;
    }
  }
  const struct {
    const char* name;
    Flood kind;
  } floods[] = {{"negotiation", Flood::Negotiation}, {"name", Flood::Name}, {"chat", Flood::Chat}};
  std::printf("%-12s %10s %13s %12s %15s\n", "flood", "sent MB", "peak RSS MB", "keys taken",
              "witness shown");
  int status = 0;
  for (const auto& flood : floods) {
    Figure f = Measure(flood.kind, seconds);
    if (!f.error.empty()) {
      std::printf("%-12s error: %s\n", flood.name, f.error.c_str());
      status = 1;
      continue;
    }
    std::string shown = f.witnessShown < 0 ? "-" : std::to_string(f.witnessShown);
    std::printf("%-12s %10.1f %13.1f %12zu %15s\n", flood.name, f.sentMb, f.peakMb, f.keysTaken,
                shown.c_str());
    std::fflush(stdout);
  }
  return status;
}
