// Soak test of the whole system: 30 telnet callers on one `kabhost serve`
// log in, enter the chat, type, whisper, page, list, leave, hang up and come
// back, at random with a fixed seed, for KAB_SOAK_ROUNDS rounds (14 by
// default: about 45 s of the normal build). A number of rounds, not a time,
// so that a slow machine or build proves the same as a fast one.
//
// How delivery is checked: the test runs in rounds. In the first half of a
// round callers log in, join, send public lines and whispers and page; then
// the test waits until every expected line is on its receivers' screens and
// records each in-chat caller's window rows (2 to 21) into the transcript of
// that caller's visit (a visit is one run of the chat); in the second half
// callers leave, hang up or log off. A round adds at most a handful of rows to
// any window, so consecutive views always overlap and the transcript is the
// whole conversation the visit saw. Every message text is unique
// ("m<caller>-<n>"), so at the end a line must appear in the transcript of
// every visit that was in the chat when it was sent exactly once, whole (head
// and text), and a whisper on its target's only.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <poll.h>
#include <random>
#include <set>

#include "tests/soak/served_site.h"

namespace kabtest {
namespace {

constexpr int kCallers = 30;
constexpr int kPool = 32; // lines 1..32: room for every caller and a spare

// prefix, a and b as "<prefix><a>-<b>" (or "<prefix><a>" for b < 0).
std::string Label(const char* prefix, int a, int b = -1) {
  char text[48];
  if (b < 0) {
    snprintf(text, sizeof text, "%s%d", prefix, a);
  } else {
    snprintf(text, sizeof text, "%s%d-%d", prefix, a, b);
  }
  return text;
}

int SoakRounds() {
  const char* s = std::getenv("KAB_SOAK_ROUNDS");
  int n = s ? atoi(s) : 0;
  return n > 0 ? n : 14;
}

// The rows of one visit's chat window as they scrolled by, in order.
struct Transcript {
  std::vector<std::string> rows;
  int gaps = 0;         // views that did not overlap the rows before (should be none)
  std::string firstGap; // the rows before the first gap and the view after it

  // Merges a view (the window's non-empty rows from the top) into the rows.
  void Merge(const std::vector<std::string>& view) {
    if (view.empty()) return;
    if (rows.empty()) {
      rows = view;
      return;
    }
    // Every complete row is unique, so the view's top row places it.
    for (size_t p = rows.size(); p-- > 0;) {
      if (rows[p] != view[0]) continue;
      for (size_t i = 0; i < view.size(); ++i) {
        if (p + i < rows.size()) {
          rows[p + i] = view[i];
        } else {
          rows.push_back(view[i]);
        }
      }
      return;
    }
    if (gaps++ == 0) {
      firstGap = "last rows:\n";
      for (size_t i = rows.size() > 8 ? rows.size() - 8 : 0; i < rows.size(); ++i)
        firstGap += "  |" + rows[i] + "|\n";
      firstGap += "the view that followed:\n";
      for (const std::string& row : view)
        firstGap += "  |" + row + "|\n";
    }
    rows.insert(rows.end(), view.begin(), view.end());
  }

  // How many rows hold line (a whole message line: head and text).
  int Count(const std::string& line) const {
    return static_cast<int>(std::count_if(rows.begin(), rows.end(), [&](const std::string& r) {
      return r.find(line) != std::string::npos;
    }));
  }
};

enum class State { Offline, Menu, Chat };

struct SoakCaller {
  int id = 0;
  std::unique_ptr<Caller> conn;
  State state = State::Offline;
  int line = -1;
  int visit = 0; // visits so far; the current one while in the chat
  std::string nick;
  int sent = 0;
};

using VisitKey = std::pair<int, int>; // caller id, visit

// One line that must arrive: its exact text and who must show it.
struct Expected {
  std::string line; // head and text as the window shows them
  std::string tag;  // the unique text
  bool whisper = false;
  std::set<VisitKey> receivers;
  int round = 0;  // the round it was sent in
  int sender = 0; // the sending caller's id, and the how-manyth of its lines
  int number = 0;
};

class Soak {
public:
  Soak() : served_(kPool), rng_(20261220) {}

  ServedSite served_;
  std::mt19937 rng_;
  std::vector<SoakCaller> callers_;
  std::map<VisitKey, Transcript> transcripts_;
  std::vector<Expected> expected_;
  std::vector<std::string> failures_;
  std::map<std::string, int> done_; // actions taken, by kind, for the summary
  int round_ = 0;

  bool Chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng_) < p; }
  int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

  void Fail(const SoakCaller& c, const std::string& what) {
    failures_.push_back("caller " + std::to_string(c.id) + " (line " + std::to_string(c.line) +
                        "): " + what + "\n" + (c.conn ? c.conn->Dump() : std::string()));
  }

  // Pumps every connected caller once (up to ms of waiting).
  void PumpAll(int ms) {
    std::vector<pollfd> fds;
    std::vector<SoakCaller*> who;
    for (SoakCaller& c : callers_) {
      if (!c.conn || c.conn->closed()) continue;
      fds.push_back(PollOf(*c.conn));
      who.push_back(&c);
    }
    if (fds.empty()) return;
    if (poll(fds.data(), fds.size(), ms) <= 0) return;
    for (size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].revents) who[i]->conn->Pump();
    }
  }

  std::vector<SoakCaller*> InState(State s) {
    std::vector<SoakCaller*> out;
    for (SoakCaller& c : callers_) {
      if (c.state == s) out.push_back(&c);
    }
    return out;
  }

  // The visits that are in the chat now.
  std::set<VisitKey> InChat() {
    std::set<VisitKey> out;
    for (SoakCaller& c : callers_) {
      if (c.state == State::Chat) out.insert({c.id, c.visit});
    }
    return out;
  }

  static std::string Head(char first, int line, const std::string& nick) {
    char head[40];
    snprintf(head, sizeof head, "%c(%3d) %-8s: ", first, line, nick.c_str());
    return head;
  }

  // Waits until caller shows its chat screen again after a command.
  bool BackInChat(SoakCaller& c) {
    return WaitFor(
        *c.conn,
        [&] {
          return c.conn->screen().TextAt(67, 1, 8).find(c.nick) == 0 &&
                 !ScreenHas(*c.conn, "[ENTER]") && !ScreenHas(*c.conn, "Message>") &&
                 !ScreenHas(*c.conn, "Grund:");
        },
        10000);
  }

  // --- Actions of the first half of a round --------------------------------

  // Notes on the line just expected who sent it, as its how-manyth, and when.
  void Stamp(const SoakCaller& c) {
    expected_.back().round = round_;
    expected_.back().sender = c.id;
    expected_.back().number = c.sent;
  }

  void DoSay(SoakCaller& c) {
    ++done_["say"];
    std::string tag = Label("m", c.id, ++c.sent);
    std::string text = tag + " soak";
    c.conn->Type(text);
    if (!WaitFor(
            *c.conn, [&] { return c.conn->RowsContain(text, 24, 24); }, 5000)) {
      return Fail(c, "the input field did not show the typed text");
    }
    expected_.push_back({Head(' ', c.line, c.nick) + text, tag, false, InChat()});
    Stamp(c);
    c.conn->Type("\r");
  }

  void DoWhisper(SoakCaller& c, SoakCaller& target) {
    ++done_["whisper"];
    std::string tag = Label("m", c.id, ++c.sent);
    std::string text = tag + " psst";
    c.conn->Type("\x10");
    if (!WaitFor(
            *c.conn, [&] { return ScreenHas(*c.conn, "An welche Line"); }, 10000)) {
      return Fail(c, "no whisper line prompt");
    }
    c.conn->Type(std::to_string(target.line) + "\r");
    if (!WaitFor(
            *c.conn, [&] { return ScreenHas(*c.conn, "Message>"); }, 10000)) {
      return Fail(c, "no whisper message prompt");
    }
    c.conn->Type(text + "\r");
    expected_.push_back({Head('>', c.line, c.nick) + text, tag, true, {{target.id, target.visit}}});
    Stamp(c);
    if (!BackInChat(c)) Fail(c, "not back in the chat after a whisper");
  }

  void DoList(SoakCaller& c) {
    ++done_["list"];
    c.conn->Type("\x0f");
    if (!WaitFor(
            *c.conn, [&] { return ScreenHas(*c.conn, "[ENTER]"); }, 10000)) {
      return Fail(c, "no who-is-online list");
    }
    c.conn->Type("\r");
    if (!BackInChat(c)) Fail(c, "not back in the chat after the list");
  }

  void DoPage(SoakCaller& c, SoakCaller& paged) {
    ++done_["page"];
    std::string reason = Label("r", c.id, ++c.sent);
    c.conn->Type("\x12");
    if (!WaitFor(
            *c.conn, [&] { return ScreenHas(*c.conn, "Welche Line rufen?"); }, 10000)) {
      return Fail(c, "no page line prompt");
    }
    c.conn->Type(std::to_string(paged.line) + "\r");
    if (!WaitFor(
            *c.conn, [&] { return ScreenHas(*c.conn, "Grund:"); }, 10000)) {
      return Fail(c, "no page reason prompt");
    }
    c.conn->Type(reason + "\r");
    if (!WaitFor(
            *c.conn, [&] { return ScreenHas(*c.conn, "[ENTER]"); }, 10000)) {
      return Fail(c, "no page confirmation");
    }
    c.conn->Type("\r");
    if (!BackInChat(c)) Fail(c, "not back in the chat after paging");
    // The paged caller sits at the menu, where the request viewer runs every
    // second: it must show the request with the pager's nickname and reason.
    if (!WaitFor(
            *paged.conn, [&] { return ScreenHas(*paged.conn, reason); }, 10000)) {
      return Fail(paged, "the page " + reason + " was not shown");
    }
    if (!ScreenHas(*paged.conn, c.nick)) Fail(paged, "the page does not name " + c.nick);
    paged.conn->Type("2");
    if (!WaitFor(
            *paged.conn, [&] { return ScreenHas(*paged.conn, "[ENTER]"); }, 10000)) {
      return Fail(paged, "no [ENTER] after declining the page");
    }
    paged.conn->Type("\r");
    if (!WaitFor(
            *paged.conn, [&] { return ScreenHas(*paged.conn, "Deine Wahl:"); }, 10000)) {
      Fail(paged, "not back at the menu after the page");
    }
  }

  // --- The round's check point ---------------------------------------------

  // Waits until every line expected since `from` is on every receiver's
  // screen that is still in the chat, then records the views.
  void Settle(size_t from) {
    int64_t deadline = e2e::NowNs() + 20000LL * TimeScale() * 1000000;
    for (;;) {
      bool all = true;
      for (size_t i = from; i < expected_.size() && all; ++i) {
        for (const VisitKey& k : expected_[i].receivers) {
          SoakCaller& r = callers_[k.first - 1];
          if (r.state != State::Chat || r.visit != k.second) continue;
          if (!r.conn->RowsContain(expected_[i].line)) {
            all = false;
            break;
          }
        }
      }
      if (all || e2e::NowNs() > deadline) break;
      PumpAll(20);
    }
    // Whatever else is under way (announcements) settles too.
    int64_t quietUntil = e2e::NowNs() + 200LL * 1000000;
    while (e2e::NowNs() < quietUntil)
      PumpAll(10);
    for (SoakCaller& c : callers_) {
      if (c.state != State::Chat) continue;
      std::vector<std::string> view;
      for (int row = 2; row <= 21; ++row) {
        std::string text = c.conn->screen().Text(row);
        if (text.empty()) break;
        view.push_back(text);
      }
      transcripts_[{c.id, c.visit}].Merge(view);
    }
  }

  // --- Actions of the second half ------------------------------------------

  void DoLeave(SoakCaller& c) {
    ++done_["leave"];
    if (!LeaveChat(*c.conn)) return Fail(c, "Esc did not lead back to the menu");
    c.state = State::Menu;
  }

  void DoHangUp(SoakCaller& c) {
    ++done_["hang-up"];
    c.conn.reset();
    c.state = State::Offline;
    c.line = -1;
  }

  // One round: returns after its second half.
  // Logs the callers in at once: all connect and type their names, then
  // each waits for the menu.
  void LoginMany(const std::vector<SoakCaller*>& list) {
    for (SoakCaller* c : list) {
      ++done_["login"];
      c->conn = served_.Connect();
      if (!c->conn) return Fail(*c, "cannot connect");
    }
    for (SoakCaller* c : list) {
      if (!WaitFor(
              *c->conn, [&] { return ScreenHas(*c->conn, "Name:"); }, 10000)) {
        return Fail(*c, "no name prompt");
      }
      c->conn->Type(Label("Soak ", c->id) + "\r");
    }
    for (SoakCaller* c : list) {
      c->line = WaitForMenu(*c->conn);
      if (c->line < 0) return Fail(*c, "login did not reach the menu");
      c->state = State::Menu;
    }
  }

  // Takes the callers into the chat at once, each under a nickname of its own
  // for this visit (so announcements are unique too).
  void JoinMany(const std::vector<SoakCaller*>& list) {
    for (SoakCaller* c : list) {
      ++done_["join"];
      ++c->visit;
      c->nick = Label("c", c->id) + Label("v", c->visit);
      c->conn->Type("C");
    }
    for (SoakCaller* c : list) {
      if (!WaitFor(
              *c->conn,
              [&] {
                return c->conn->screen().Cursor() == CursorPos{19, 11};
              },
              10000)) {
        return Fail(*c, "no nickname prompt");
      }
      WaitQuiet(*c->conn, 30, 1000);
      c->conn->Type(c->nick + "\r");
    }
    for (SoakCaller* c : list) {
      // The status field shows the nickname once the line is in the chat
      // (its own announcement may scroll away when many join at once).
      auto joined = [&] {
        return c->conn->screen().TextAt(67, 1, static_cast<int>(c->nick.size())) == c->nick &&
               c->conn->RowsContain(" (");
      };
      if (!WaitFor(*c->conn, joined, 10000)) return Fail(*c, "did not get into the chat");
      c->state = State::Chat;
      transcripts_[{c->id, c->visit}];
    }
  }

  // Logs the callers off at once ("A" at the menu) and waits for the ends.
  void LogOffMany(const std::vector<SoakCaller*>& list) {
    for (SoakCaller* c : list) {
      ++done_["log-off"];
      c->conn->Type("A");
    }
    for (SoakCaller* c : list) {
      if (!WaitFor(
              *c->conn, [&] { return c->conn->closed(); }, 10000)) {
        Fail(*c, "log-off did not end the call");
      }
      c->conn.reset();
      c->state = State::Offline;
      c->line = -1;
    }
  }

  // One round: returns after its second half.
  void Round() {
    ++round_;
    const size_t from = expected_.size();
    std::vector<int> order(kCallers);
    for (int i = 0; i < kCallers; ++i)
      order[i] = i;
    std::shuffle(order.begin(), order.end(), rng_);
    // Choose first: who logs in, who joins, who acts in the chat. A round
    // adds at most 6 rows (joins, lines, whispers) to any window, at most
    // two of them joins.
    std::vector<SoakCaller*> logins, joins, actors;
    int rows = 0;
    for (int i : order) {
      SoakCaller& c = callers_[i];
      if (c.state == State::Offline && Chance(0.4)) {
        logins.push_back(&c);
      } else if (c.state == State::Menu && rows < 6 && joins.size() < 2 && Chance(0.4)) {
        joins.push_back(&c);
        ++rows;
      } else if (c.state == State::Chat && rows < 6 && Chance(0.55)) {
        actors.push_back(&c);
        ++rows;
      }
    }
    std::set<int> acted;
    for (auto* list : {&logins, &joins, &actors}) {
      for (SoakCaller* c : *list)
        acted.insert(c->id);
    }
    LoginMany(logins);
    if (failures_.empty()) JoinMany(joins);
    for (SoakCaller* c : actors) {
      if (!failures_.empty()) return;
      double p = std::uniform_real_distribution<double>(0, 1)(rng_);
      if (p < 0.65) {
        DoSay(*c);
      } else if (p < 0.83) {
        auto targets = InState(State::Chat);
        DoWhisper(*c, *targets[Pick(static_cast<int>(targets.size()))]);
      } else if (p < 0.93) {
        // Only a caller idle at the menu, who will see the request.
        std::vector<SoakCaller*> menu;
        for (SoakCaller* m : InState(State::Menu)) {
          if (!acted.count(m->id) || m->visit == 0) menu.push_back(m);
        }
        if (!menu.empty()) DoPage(*c, *menu[Pick(static_cast<int>(menu.size()))]);
      } else {
        DoList(*c);
      }
    }
    if (!failures_.empty()) return;
    Settle(from);
    int leaving = 0;
    std::vector<SoakCaller*> logoffs;
    for (int i : order) {
      SoakCaller& c = callers_[i];
      if (acted.count(c.id)) continue;
      if (c.state == State::Chat && leaving < 2 && Chance(0.08)) {
        DoLeave(c);
        ++leaving;
      } else if (c.state == State::Chat && leaving < 2 && Chance(0.05)) {
        DoHangUp(c);
        ++leaving;
      } else if (c.state == State::Menu && Chance(0.1)) {
        if (Chance(0.5)) {
          logoffs.push_back(&c);
        } else {
          DoHangUp(c);
        }
      }
      if (!failures_.empty()) return;
    }
    LogOffMany(logoffs);
  }

  // Ends every call in order, then has a fresh caller on every line of the
  // pool take in what waits in its inbox, so no file may be left.
  void Drain() {
    std::vector<SoakCaller*> menu;
    for (SoakCaller& c : callers_) {
      if (c.state == State::Chat) DoLeave(c);
      if (c.state == State::Menu) menu.push_back(&c);
    }
    LogOffMany(menu);
    WaitLinesFree();
    std::vector<SoakCaller> fresh(kPool);
    std::vector<SoakCaller*> all;
    for (int i = 0; i < kPool; ++i) {
      fresh[i].id = 100 + i;
      all.push_back(&fresh[i]);
    }
    std::swap(callers_, fresh); // the helpers act on callers_
    LoginMany(all);
    if (failures_.empty()) JoinMany(all);
    // One by one, so no farewell lands in an inbox whose owner just left.
    for (SoakCaller* f : all) {
      if (!failures_.empty()) break;
      WaitQuiet(*f->conn, 50, 3000);
      DoLeave(*f);
    }
    if (failures_.empty()) LogOffMany(all);
    std::swap(callers_, fresh);
    WaitLinesFree();
  }

  // Waits until every line process has ended and the server has reaped it
  // (taken the line back), so a caller who comes now finds the pool free.
  void WaitLinesFree() {
    for (int i = 0; i < 500 * TimeScale() && served_.ServerChildren() > 0; ++i)
      usleep(20000);
  }
};

TEST(Soak, ThirtyCallersAtRandomLoseAndDoubleNothingAndLeaveNothing) {
  Soak soak;
  std::string why;
  ASSERT_TRUE(soak.served_.Start(why)) << why;
  soak.callers_.resize(kCallers);
  for (int i = 0; i < kCallers; ++i)
    soak.callers_[i].id = i + 1;

  int rounds = 0;
  while (rounds < SoakRounds() && soak.failures_.empty()) {
    soak.Round();
    ++rounds;
  }
  const int64_t drainStart = e2e::NowNs();
  if (soak.failures_.empty()) soak.Drain();
  std::string summary = std::to_string(rounds) + " rounds, " +
                        std::to_string(soak.expected_.size()) + " lines checked;";
  for (const auto& [kind, n] : soak.done_)
    summary += " " + kind + " " + std::to_string(n);
  summary += "; final round " + std::to_string((e2e::NowNs() - drainStart) / 1000000) + " ms";
  printf("soak: %s\n", summary.c_str());
  for (const std::string& f : soak.failures_)
    ADD_FAILURE() << f;
  ASSERT_TRUE(soak.failures_.empty()) << "server log:\n" << soak.served_.Log();

  // Every line arrived exactly once, whole, on every visit it was meant for;
  // a whisper on its target only.
  for (const Expected& e : soak.expected_) {
    for (const VisitKey& k : e.receivers) {
      EXPECT_EQ(soak.transcripts_[k].Count(e.line), 1)
          << "\"" << e.line << "\" on caller " << k.first << " visit " << k.second;
    }
    if (!e.whisper) continue;
    for (const auto& [k, t] : soak.transcripts_) {
      if (!e.receivers.count(k)) {
        EXPECT_EQ(t.Count(e.tag + " "), 0) << "whisper " << e.tag << " seen by caller " << k.first;
      }
    }
  }
  // And in the order it was sent: a round's lines after every earlier
  // round's (each round waits for its deliveries), each caller's lines in
  // the order it typed them.
  for (const auto& [k, t] : soak.transcripts_) {
    struct Seen {
      size_t row;
      const Expected* line;
    };
    std::vector<Seen> seen;
    for (const Expected& e : soak.expected_) {
      if (!e.receivers.count(k)) continue;
      for (size_t row = 0; row < t.rows.size(); ++row) {
        if (t.rows[row].find(e.line) != std::string::npos) {
          seen.push_back({row, &e});
          break;
        }
      }
    }
    std::sort(seen.begin(), seen.end(), [](const Seen& a, const Seen& b) { return a.row < b.row; });
    std::map<int, int> lastOfSender;
    for (size_t i = 0; i < seen.size(); ++i) {
      const Expected& e = *seen[i].line;
      if (i > 0) {
        EXPECT_LE(seen[i - 1].line->round, e.round)
            << "\"" << e.line << "\" before \"" << seen[i - 1].line->line << "\" on caller "
            << k.first << " visit " << k.second;
      }
      EXPECT_LT(lastOfSender[e.sender], e.number)
          << "\"" << e.line << "\" out of its sender's order on caller " << k.first << " visit "
          << k.second;
      lastOfSender[e.sender] = e.number;
    }
  }
  for (const auto& [k, t] : soak.transcripts_) {
    EXPECT_EQ(t.gaps, 0) << "caller " << k.first << " visit " << k.second
                         << ": the rounds scrolled views apart, delivery unchecked\n"
                         << t.firstGap;
  }
  EXPECT_GT(rounds, 3);
  EXPECT_GT(soak.expected_.size(), 10u);

  EXPECT_TRUE(soak.served_.LeftoverChatFiles().empty())
      << "left in the chat directory: "
      << ::testing::PrintToString(soak.served_.LeftoverChatFiles());

  // The server still serves.
  auto fresh = soak.served_.Connect();
  ASSERT_TRUE(fresh);
  EXPECT_GT(Login(*fresh, "Last caller"), 0) << fresh->Dump();
  EXPECT_TRUE(LogOff(*fresh));
  EXPECT_TRUE(soak.served_.Stop(why)) << why;
}

} // namespace
} // namespace kabtest
