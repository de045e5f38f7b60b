// Reading the DOOR32.SYS drop file another BBS writes for a door: the line
// ends and blanks real BBSes write, and each kind of broken file told by
// the line it is in.
#include <gtest/gtest.h>

#include <string>

#include "runtime/door/drop_file.h"

namespace {

// The eleven lines of a drop file with LF ends; a field may be replaced.
std::string DropText(int replaced = 0, const std::string& value = "") {
  const char* fields[] = {"2",    "7",  "38400", "Test BBS", "1", "Anna Beispiel",
                          "anna", "10", "30",    "1",        "12"};
  std::string text;
  for (int i = 0; i < 11; ++i)
    text += (i + 1 == replaced ? value : fields[i]) + std::string("\n");
  return text;
}

TEST(DropFile, ReadsWhatBbsesWrite) {
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"LF ends", DropText()},
      {"CR LF ends", "2\r\n7\r\n38400\r\nTest BBS\r\n1\r\nAnna Beispiel\r\nanna\r\n10\r\n30\r\n"
                     "1\r\n12\r\n"},
      {"no end on the last line", DropText().substr(0, DropText().size() - 1)},
      {"lines past the eleventh", DropText() + "more\nand more\n"},
      {"blanks around numbers and names", DropText(11, " 12 ").replace(0, 1, " 2\t")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runtime::DropFile drop;
    std::string error;
    ASSERT_TRUE(runtime::ParseDropFile(c.text, drop, error)) << error;
    EXPECT_EQ(drop.commType, runtime::CommType::Telnet);
    EXPECT_EQ(drop.handle, 7);
    EXPECT_EQ(drop.bbsName, "Test BBS");
    EXPECT_EQ(drop.realName, "Anna Beispiel");
    EXPECT_EQ(drop.alias, "anna");
    EXPECT_EQ(drop.minutesLeft, 30);
    EXPECT_EQ(drop.emulation, 1);
    EXPECT_EQ(drop.node, 12);
  }
  // A name keeps its CP437 letters and loses the blanks around it.
  runtime::DropFile drop;
  std::string error;
  ASSERT_TRUE(runtime::ParseDropFile(DropText(6, "  J\x81rgen M\x81ller \r"), drop, error));
  EXPECT_EQ(drop.realName, "J\x81rgen M\x81ller");
}

TEST(DropFile, TellsWhatIsBroken) {
  struct Case {
    const char* name;
    std::string text;
    const char* told;
  } cases[] = {
      {"empty", "", "has 0 lines"},
      {"short", "2\n7\n38400\nTest BBS\n1\n", "has 5 lines, a DOOR32.SYS has 11 (the real name"},
      {"comm type 3", DropText(1, "3"), "line 1: the comm type \"3\""},
      {"comm type not a number", DropText(1, "telnet"), "line 1:"},
      {"negative handle", DropText(2, "-1"), "line 2: the comm handle \"-1\""},
      {"minutes not a number", DropText(9, "viel"), "line 9: the minutes left \"viel\""},
      {"no minutes at all", DropText(9, ""), "line 9:"},
      {"emulation 5", DropText(10, "5"), "line 10: the emulation"},
      {"node 1000", DropText(11, "1000"),
       "line 11: the node number \"1000\" is not a number 0 to 999"},
      {"negative node", DropText(11, "-3"), "line 11:"},
      {"node with a letter", DropText(11, "12a"), "line 11:"},
      {"node far too large", DropText(11, "99999999999999999999"), "line 11:"},
      {"too large", std::string(runtime::kMaxDropFileSize + 1, '\n'), "is larger than"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runtime::DropFile drop;
    std::string error;
    EXPECT_FALSE(runtime::ParseDropFile(c.text, drop, error));
    EXPECT_NE(error.find(c.told), std::string::npos) << error;
  }
}

} // namespace
