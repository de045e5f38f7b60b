// The room history's records without any file: the exact bytes of a record,
// what the parser refuses (damaged, cut, foreign and whispered lines), the
// tail collection, and the joiner's memory of what it showed (JoinBoundary).
#include "room/history.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using room::HistoryRecord;

// The names of the records that a tail yields, oldest first.
std::vector<std::string> Names(const std::string& tail, bool startsMidFile, int capacity) {
  std::vector<HistoryRecord> records(static_cast<size_t>(capacity > 0 ? capacity : 1));
  int count = room::CollectHistoryRecords(tail.data(), tail.size(), startsMidFile, records.data(),
                                          capacity);
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i)
    names.push_back(records[static_cast<size_t>(i)].name);
  return names;
}

// A record as a sender writes it.
std::string Record(const std::string& name, int line, const std::string& nick,
                   const std::string& text) {
  char head[32];
  snprintf(head, sizeof head, " (%3d) %-8s: ", line, nick.c_str());
  return name + head + text + "\r\n";
}

TEST(HistoryRecord, IsTheMessageFilesNameAndItsLine) {
  const std::string text69(69, 't');
  struct Case {
    int16_t sequence, sender;
    std::string line;   // as SendMessage formats it
    std::string record; // "" when refused
  } cases[] = {
      {12, 3, " (  3) Anna    : Hallo\n", "12.3 (  3) Anna    : Hallo\r\n"},
      {1, 3, " (  3) Anna    : \n", "1.3 (  3) Anna    : \r\n"},
      {-32768, 3, " (  3) Kai_Uwe8: Gr\x81\xE1 dich\n",
       "-32768.3 (  3) Kai_Uwe8: Gr\x81\xE1 dich\r\n"},
      {7, -12, " (-12) X       : " + text69 + "\n", "7.-12 (-12) X       : " + text69 + "\r\n"},
      {-32768, -32768, " (-32768) X       : " + text69 + "\n",
       "-32768.-32768 (-32768) X       : " + text69 + "\r\n"},
      {5, 1234, " (1234) Bob     : x\n", "5.1234 (1234) Bob     : x\r\n"},
      // Not a public message line of this sender: no record.
      {2, 3, ">(  3) Anna    : geheim\n", ""},
      {2, 3, " (  4) Anna    : x\n", ""},
      {2, 3, " (  3) Anna    : no newline", ""},
      {2, 3, " (  3) Anna    : a\tb\n", ""},
      {2, 3, " (  3) Anna: short nick field\n", ""},
      {2, 3, "", ""},
      {2, 3, " (  3) Anna    : " + std::string(120, 'x') + "\n", ""},
  };
  for (const Case& c : cases) {
    char out[256];
    size_t n = room::FormatHistoryRecord(out, sizeof out, c.sequence, c.sender, c.line.c_str());
    EXPECT_EQ(std::string(out, n), c.record) << c.line;
    if (c.record.empty()) continue;
    // Every record written parses back to its name and line.
    HistoryRecord parsed;
    ASSERT_TRUE(room::ParseHistoryRecord(out, n - 1, parsed)) << c.record;
    EXPECT_EQ(parsed.name, std::to_string(c.sequence) + "." + std::to_string(c.sender));
    EXPECT_EQ(parsed.sender, c.sender);
    EXPECT_EQ(parsed.line, c.line);
  }
  char tiny[8];
  EXPECT_EQ(room::FormatHistoryRecord(tiny, sizeof tiny, 1, 3, " (  3) Anna    : x\n"), 0u);
}

// Lines of a damaged file (each without its LF, as the tail splits them).
TEST(HistoryRecord, DamagedLinesAreNoRecords) {
  using namespace std::string_literals;
  const std::string cases[] = {
      "12.3 (  3) Anna    : Hallo",                // no CR: cut off
      "012.3 (  3) Anna    : Hallo\r",             // not the name a sender makes
      "12.03 (  3) Anna    : Hallo\r",             //
      "-0.3 (  3) Anna    : Hallo\r",              //
      "99999.3 (  3) Anna    : Hallo\r",           // beyond 16 bits
      "12 (  3) Anna    : Hallo\r",                // no point
      "12.3(  3) Anna    : Hallo\r",               // no blank before the head
      "12.3 (  4) Anna    : Hallo\r",              // the head names another line
      "12.4 (  3) Anna    : Hallo\r",              //
      "12.3>(  3) Anna    : geheim\r",             // a whisper
      "12.3 (  3) Anna    :Hallo\r",               // the nickname field cut
      "12.3 (  3) An\x1b[2Jna: Hallo\r",           // a control byte
      "12.3 (  3) Anna    : Ha\0llo\r"s,           // a NUL byte
      "12.3 (  3) Anna    : Hallo12.3 (  3) Anna", // two run together, no CR
      "\r",
      "",
      ".\r",
      "12.\r",
  };
  for (const std::string& c : cases) {
    HistoryRecord record;
    EXPECT_FALSE(room::ParseHistoryRecord(c.data(), c.size(), record)) << c;
  }
  // 127 bytes and the LF are a record at most.
  HistoryRecord record;
  const std::string head = "1.3 (  3) Anna    : ";
  std::string longest = head + std::string(127 - 1 - head.size(), 'x') + "\r";
  EXPECT_TRUE(room::ParseHistoryRecord(longest.data(), longest.size(), record));
  std::string overlong = head + std::string(127 - head.size(), 'x') + "\r";
  EXPECT_FALSE(room::ParseHistoryRecord(overlong.data(), overlong.size(), record));
}

TEST(HistoryTail, KeepsTheLastRecordsThatParseOldestFirst) {
  const std::string r1 = Record("1.1", 1, "Bob", "eins"), r2 = Record("2.1", 1, "Bob", "zwei"),
                    r3 = Record("1.3", 3, "Anna", "drei"), r4 = Record("3.1", 1, "Bob", "vier"),
                    r5 = Record("2.3", 3, "Anna", "fuenf");
  const std::string all = r1 + r2 + r3 + r4 + r5;
  struct Case {
    const char* what;
    std::string tail;
    bool startsMidFile;
    int capacity;
    std::vector<std::string> names;
  } cases[] = {
      {"all", all, false, 15, {"1.1", "2.1", "1.3", "3.1", "2.3"}},
      {"the last three", all, false, 3, {"1.3", "3.1", "2.3"}},
      {"the last one", all, false, 1, {"2.3"}},
      {"none wanted", all, false, 0, {}},
      {"cut inside the first", all.substr(5), true, 15, {"2.1", "1.3", "3.1", "2.3"}},
      {"cut just after a record's LF: its rest is skipped",
       all.substr(r1.size() - 1),
       true,
       15,
       {"2.1", "1.3", "3.1", "2.3"}},
      {"the last still being written",
       all + "4.1 (  1) Bob     : hal",
       false,
       15,
       {"1.1", "2.1", "1.3", "3.1", "2.3"}},
      {"damaged lines between",
       r1 + "\x01\x02garbage\r\n" + r2 + "\r\n\n" + r3,
       false,
       15,
       {"1.1", "2.1", "1.3"}},
      {"a whisper between", r1 + "9.3>(  3) Anna    : psst\r\n" + r2, false, 15, {"1.1", "2.1"}},
      {"lone CRs and LFs", r1 + "\r\r\n\n\n" + r2, false, 15, {"1.1", "2.1"}},
      {"empty", "", false, 15, {}},
      {"no LF in a cut tail", std::string(500, 'x'), true, 15, {}},
      {"binary", std::string("\0\xff\r\n", 4) + r4, false, 15, {"3.1"}},
      {"a damaged line once the ring is full",
       r1 + r2 + r4 + "12.2 (  1) Bob     : x\r\n",
       false,
       2,
       {"2.1", "3.1"}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Names(c.tail, c.startsMidFile, c.capacity), c.names) << c.what;
}

// The joiner's memory: at the first scan after joining, every shown message
// is expected (and, once passed over, forgotten); afterwards only each
// sender's last, and that only for the watch time.
TEST(JoinBoundary, ExpectsEachShownMessageOnceWhileItCanStillArrive) {
  constexpr uint64_t kOlder = 1, kLast = 2, kOther = 3;
  struct Step {
    enum { Expect, EndScan } kind;
    uint64_t key;
    uint32_t at;   // seconds after the history was read
    bool expected; // for Expect; an expected copy is then passed over
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
  } cases[] = {
      {"first scan: an older one waiting from before",
       {{Step::Expect, kOlder, 0, true}, {Step::Expect, kOlder, 0, false}}},
      {"first scan: the last one",
       {{Step::Expect, kLast, 0, true}, {Step::Expect, kLast, 1, false}}},
      {"a message not shown", {{Step::Expect, kOther, 0, false}}},
      {"after the first scan only the last one",
       {{Step::EndScan, 0, 0, false},
        {Step::Expect, kOlder, 1, false},
        {Step::Expect, kLast, 1, true},
        {Step::Expect, kLast, 2, false}}},
      {"a second scan's end changes nothing",
       {{Step::EndScan, 0, 0, false},
        {Step::EndScan, 0, 1, false},
        {Step::Expect, kLast, 2, true}}},
      {"the last one within the watch",
       {{Step::EndScan, 0, 0, false},
        {Step::Expect, kLast, room::JoinBoundary::kWatchSeconds - 1, true}}},
      {"the last one after the watch",
       {{Step::EndScan, 0, 0, false},
        {Step::Expect, kLast, room::JoinBoundary::kWatchSeconds, false},
        {Step::Expect, kLast, 0, false}}},
      {"a clock set back ends the watch",
       {{Step::Expect, kLast, static_cast<uint32_t>(-1), false}, {Step::Expect, kLast, 0, false}}},
  };
  for (const Case& c : cases) {
    room::JoinBoundary boundary;
    EXPECT_FALSE(boundary.Watching());
    const uint32_t start = 5000;
    boundary.Start(start);
    boundary.Remember(kOlder, false);
    boundary.Remember(kLast, true);
    EXPECT_TRUE(boundary.Watching());
    for (const Step& s : c.steps) {
      if (s.kind == Step::EndScan) {
        boundary.EndScan();
        continue;
      }
      bool expected = boundary.Expects(s.key, start + s.at);
      EXPECT_EQ(expected, s.expected) << c.what << " at " << s.at;
      if (expected) boundary.Forget(s.key);
    }
  }
}

TEST(JoinBoundary, RemembersAtMostAHistorysWorth) {
  room::JoinBoundary boundary;
  boundary.Start(0);
  for (int k = 0; k < room::JoinBoundary::kCapacity + 5; ++k)
    boundary.Remember(static_cast<uint64_t>(k), true);
  EXPECT_TRUE(boundary.Expects(room::JoinBoundary::kCapacity - 1, 0));
  EXPECT_FALSE(boundary.Expects(room::JoinBoundary::kCapacity, 0));
}

// What the history got since a joiner read it: a key there means the same
// message was sent anew, so its inbox copy is no copy of what was shown;
// when that part could not be read whole, every key may be there.
TEST(HistorySince, TellsWhatCameSinceOrThatItCannotTell) {
  auto record = [](const std::string& name, const std::string& text) {
    HistoryRecord r{};
    snprintf(r.name, sizeof r.name, "%s", name.c_str());
    snprintf(r.line, sizeof r.line, " (  1) Bob     : %s\n", text.c_str());
    return r;
  };
  const HistoryRecord a = record("1.1", "a"), b = record("2.1", "b");
  const uint64_t keyA = room::MessageKey(a.name, a.line);
  const uint64_t otherLine = room::MessageKey("1.1", " (  1) Bob     : c\n");
  const uint64_t otherName = room::MessageKey("1.2", a.line);
  struct Case {
    const char* what;
    std::vector<HistoryRecord> fed;
    bool cannotTell;
    uint64_t asked;
    bool has;
  } cases[] = {
      {"sent anew", {a, b}, false, keyA, true},
      {"not since", {b}, false, keyA, false},
      {"nothing since", {}, false, keyA, false},
      {"another line under the name", {a}, false, otherLine, false},
      {"the line under another name", {a}, false, otherName, false},
      {"cannot tell", {}, true, keyA, true},
  };
  for (const Case& c : cases) {
    auto since = std::make_unique<room::HistorySince>();
    since->Start();
    for (const HistoryRecord& r : c.fed)
      since->Add(r);
    if (c.cannotTell) since->CannotTell();
    EXPECT_EQ(since->Has(c.asked), c.has) << c.what;
  }
  // More than it keeps: cannot tell; Start forgets it all.
  auto since = std::make_unique<room::HistorySince>();
  since->Start();
  for (int k = 0; k <= room::HistorySince::kCapacity; ++k)
    since->Add(b);
  EXPECT_TRUE(since->Has(keyA));
  since->Start();
  EXPECT_FALSE(since->Has(keyA));
}

TEST(MessageKey, TellsNameAndLineApart) {
  EXPECT_EQ(room::MessageKey("1.3", "x\n"), room::MessageKey("1.3", "x\n"));
  EXPECT_NE(room::MessageKey("1.3", "x\n"), room::MessageKey("1.4", "x\n"));
  EXPECT_NE(room::MessageKey("1.3", "x\n"), room::MessageKey("1.3", "y\n"));
  EXPECT_NE(room::MessageKey("1.3", "x\n"), room::MessageKey("1.", "3x\n"));
}

} // namespace
