// A stand-in for the bridge's IRC side in a kabhost built without it: the
// client never connects and says so once in the log, and the room's lines
// wait within the queue's bounds as they would while cut off.
#include <deque>

#include "runtime/bridge/irc_client.h"

namespace runtime::bridge {

struct IrcClient::State {
  IrcSettings settings;
  std::function<void(const std::string&)> log;
  std::deque<std::string> queue;
  uint64_t dropped = 0;
  bool told = false;
};

IrcClient::IrcClient(IrcSettings settings, std::function<void(const std::string&)> log)
    : state_(std::make_unique<State>()) {
  state_->settings = std::move(settings);
  state_->log = std::move(log);
}
IrcClient::~IrcClient() = default;

int IrcClient::fd() const { return -1; }
bool IrcClient::wantsWrite() const { return false; }
int IrcClient::timeoutMs(int64_t) const { return state_->told ? -1 : 0; }

void IrcClient::step(int64_t, std::vector<IrcEvent>& out) {
  if (state_->told) return;
  state_->told = true;
  state_->log("this kabhost was built without the IRC client: not connecting");
  out.push_back({IrcEvent::Kind::Cut, "", "no IRC client in this build"});
}

void IrcClient::say(std::string text, int64_t) {
  state_->queue.push_back(std::move(text));
  while (state_->queue.size() > state_->settings.queueLines) {
    state_->queue.pop_front();
    ++state_->dropped;
  }
}

bool IrcClient::joined() const { return false; }
size_t IrcClient::queued() const { return state_->queue.size(); }
std::string IrcClient::currentNick() const { return state_->settings.nick; }
uint64_t IrcClient::takeDropped() {
  uint64_t dropped = state_->dropped;
  state_->dropped = 0;
  return dropped;
}

} // namespace runtime::bridge
