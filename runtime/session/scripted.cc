// ScriptedLine: a line whose caller is a script and whose clock is virtual.
//
// Scheduled events (remote bytes, local keys, the hang-up) are delivered when
// the virtual clock reaches their time. Anything that waits advances the clock
// to the next event or to the end of its wait; a wait without end and without
// any event left counts as a hang-up, since nothing can ever arrive.
#include "runtime/session/scripted.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <poll.h>
#include <unistd.h>
#include <vector>

#include "runtime/config/site.h"
#include "runtime/dos/line.h"

namespace runtime {

namespace {

class VirtualClock : public Clock {
public:
  int64_t ms = 0;
  int64_t secondsBaseMs = 0;
  uint32_t secondsBase = 0;
  int64_t NowMs() override { return ms; }
  uint32_t NowSeconds() override {
    return secondsBase + static_cast<uint32_t>((ms - secondsBaseMs) / 1000);
  }
};

struct Event {
  int64_t at;
  enum Kind { RemoteBytes, LocalKey, HangUp } kind;
  std::string bytes;
  uint16_t key = 0;
};

} // namespace

class ScriptedLine::State : public Terminal {
public:
  VirtualClock clock;
  std::vector<Event> events; // kept in time order; equal times in scheduling order
  int64_t lastScheduled = 0;
  bool remoteSide = true;
  bool connected = true;
  std::string output;
  std::unique_ptr<Line> line;
  Line* previous = nullptr;
  std::string previousCwd;

  void Schedule(Event e) {
    auto pos = std::upper_bound(events.begin(), events.end(), e.at,
                                [](int64_t t, const Event& x) { return t < x.at; });
    lastScheduled = std::max(lastScheduled, e.at);
    events.insert(pos, std::move(e));
  }
  int64_t When(int64_t atMs) const { return atMs >= 0 ? atMs : std::max(clock.ms, lastScheduled); }

  // Hands every event that is due to the line; true when one was delivered.
  bool DeliverDue() {
    bool any = false;
    while (!events.empty() && events.front().at <= clock.ms) {
      Event e = std::move(events.front());
      events.erase(events.begin());
      any = true;
      if (e.kind == Event::RemoteBytes)
        line->AddRemote(e.bytes);
      else if (e.kind == Event::LocalKey)
        line->AddLocal(e.key);
      else
        connected = false;
    }
    return any;
  }

  bool IsRemote() const override { return remoteSide; }
  bool Connected() const override { return connected; }
  void Send(std::string_view bytes) override { output.append(bytes); }

  Wake Receive(std::string&, int timeoutMs, int wakeFd) override {
    if (DeliverDue()) return connected ? Wake::Input : Wake::HangUp;
    if (!connected) {
      if (timeoutMs > 0) clock.ms += timeoutMs; // waiting on a dead line still takes its time
      return Wake::HangUp;
    }
    if (wakeFd >= 0) {
      pollfd p = {wakeFd, POLLIN, 0};
      if (poll(&p, 1, 0) > 0) return Wake::Other;
    }
    if (timeoutMs == 0) return Wake::Timeout;
    if (events.empty() && timeoutMs < 0) {
      connected = false; // the script has nothing more to say
      return Wake::HangUp;
    }
    int64_t deadline = timeoutMs < 0 ? INT64_MAX : clock.ms + timeoutMs;
    if (!events.empty() && events.front().at <= deadline) {
      clock.ms = std::max(clock.ms, events.front().at);
      DeliverDue();
      return connected ? Wake::Input : Wake::HangUp;
    }
    clock.ms = deadline;
    return Wake::Timeout;
  }
};

ScriptedLine::ScriptedLine(const LineOptions& options) : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.clock.ms = options.startMs;
  s.clock.secondsBaseMs = options.startMs;
  s.clock.secondsBase = options.startSeconds;
  s.lastScheduled = options.startMs;
  s.remoteSide = options.remote;

  SiteConfig site;
  bool haveSite = false;
  std::string note;
  if (!options.siteDir.empty()) {
    std::string error;
    haveSite = LoadSiteConfig(options.siteDir, site, error);
    if (!haveSite) note = "site not loaded: " + error;
  }
  s.line = std::make_unique<Line>(s, s.clock, haveSite ? &site : nullptr);
  if (!note.empty()) s.line->Note(note);

  host::NodeNumber = options.node;
  std::snprintf(host::UserName, 81, "%s", options.userName.c_str());
  std::snprintf(host::SystemPath, 256, "%s",
                haveSite ? site.systemPath.c_str() : options.systemPath.c_str());
  host::RemoteCaller = options.remote ? 1 : 0;
  host::ScreenFeatures = options.screenFeatures;

  if (haveSite) {
    // A site line runs in its own working directory, as in a real session.
    std::string workDir, error;
    if (PrepareSiteFolders(site, options.node, workDir, error)) {
      char cwd[PATH_MAX];
      if (getcwd(cwd, sizeof cwd)) s.previousCwd = cwd;
      if (chdir(workDir.c_str()) != 0) s.previousCwd.clear();
    } else {
      s.line->Note(error);
    }
  }
  s.previous = SetCurrentLine(s.line.get());
}

ScriptedLine::~ScriptedLine() {
  State& s = *state_;
  s.line->UnloadAll();
  SetCurrentLine(s.previous);
  if (!s.previousCwd.empty() && chdir(s.previousCwd.c_str()) != 0) {
  }
}

void ScriptedLine::Remote(std::string_view bytes, int64_t atMs) {
  Event e{state_->When(atMs), Event::RemoteBytes, std::string(bytes)};
  state_->Schedule(std::move(e));
}

void ScriptedLine::LocalKey(uint16_t code, int64_t atMs) {
  Event e{state_->When(atMs), Event::LocalKey, {}, code};
  state_->Schedule(std::move(e));
}

void ScriptedLine::Local(std::string_view characters, int64_t atMs) {
  int64_t at = state_->When(atMs);
  for (char c : characters)
    LocalKey(static_cast<uint8_t>(c), at);
}

void ScriptedLine::HangUp(int64_t atMs) {
  Event e{state_->When(atMs), Event::HangUp, {}};
  state_->Schedule(std::move(e));
}

std::string ScriptedLine::TakeOutput() {
  std::string out;
  out.swap(state_->output);
  return out;
}

const std::string& ScriptedLine::Output() const {
  return state_->output;
}

int64_t ScriptedLine::NowMs() const {
  return state_->clock.ms;
}

void ScriptedLine::Advance(int64_t ms) {
  if (ms > 0) state_->clock.ms += ms;
}

void ScriptedLine::SetSeconds(uint32_t seconds) {
  state_->clock.secondsBase = seconds;
  state_->clock.secondsBaseMs = state_->clock.ms;
}

int ScriptedLine::RunPlugin(const char* name) {
  try {
    return runtime::RunPlugin(*state_->line, name ? name : "");
  } catch (const LineEnded&) {
    return 0; // the call ended inside it; the plug-in is unloaded already
  }
}

void ScriptedLine::Logoff() {
  state_->line->RunLogoffHandlers();
}

void ScriptedLine::FailAllocationsAfter(int n) {
  state_->line->allocationsLeft = n < 0 ? -1 : n;
}

std::string ScriptedLine::HostLog() const {
  return state_->line->log;
}

} // namespace runtime
