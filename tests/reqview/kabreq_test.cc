// KABREQ on scripted lines of a temporary site: nothing without a request;
// a request shown at its places and colours over KAB-REQ, deleted before the
// choice, and the choices 1, 2 and 3; malformed request files and chat
// directories too long for the viewer's buffers. Screen positions are
// 1-based column,row of the emulated 80 x 25 terminal; file names are Linux
// paths below the site (CHAT/CHATREQ.5).
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "runtime/session/scripted.h"
#include "tests/support/screen.h"
#include "tests/support/temp_site.h"

namespace {

using kabtest::Screen;
using kabtest::TempSite;

constexpr int16_t kLine = 5;
const std::string kRequest = "CHAT/CHATREQ.5";

// A site whose plug-in directory holds the viewer and, when asked, the
// stand-in chat; the real KAB never runs here.
struct ViewerSite {
  TempSite site;
  explicit ViewerSite(bool withChat) {
    namespace fs = std::filesystem;
    site.MakeDir("plugins");
    fs::create_symlink(std::string(KAB_PLUGIN_DIR) + "/KABREQ.so", site.Path("plugins/KABREQ.so"));
    if (withChat) fs::create_symlink(KAB_STAND_IN_CHAT, site.Path("plugins/KAB.so"));
    site.Append("kabhost.ini", "\r\nPLUGINS = plugins\r\n");
    site.Put("CHAT/AVAIL.5", "Karl\r\n");
    site.Put("CHAT/AVAIL.4", "Other\r\n");
  }
  runtime::LineOptions Options() const {
    runtime::LineOptions o;
    o.siteDir = site.Dir();
    o.node = kLine;
    return o;
  }
};

// The text printed at a field: what follows the cursor move to it and its
// colour, up to the next escape sequence or newline.
std::string FieldText(const std::string& output, const std::string& gotoXY) {
  size_t at = output.find(gotoXY);
  if (at == std::string::npos) return "<not printed>";
  size_t start = output.find('m', at + gotoXY.size()) + 1;
  size_t end = output.find_first_of("\x1b\n", start);
  return output.substr(start, end == std::string::npos ? end : end - start);
}

// Without a request file the viewer ends at once and shows nothing.
TEST(Kabreq, NoRequestNoOutput) {
  ViewerSite v(true);
  runtime::ScriptedLine line(v.Options());
  EXPECT_EQ(line.RunPlugin("KABREQ"), 0);
  EXPECT_EQ(line.Output(), "");
  EXPECT_EQ(v.site.Get("CHAT/AVAIL.5"), "Karl\r\n");
}

// The request over the KAB-REQ screen: each field by its label, in
// its colour.
TEST(Kabreq, ShowsTheRequestAtItsPlaces) {
  ViewerSite v(true);
  v.site.Put(kRequest, "Peter\r\n12\r\nKomm mal rein\r\n");
  runtime::ScriptedLine line(v.Options());
  line.Remote("2\r");
  ASSERT_EQ(line.RunPlugin("KABREQ"), 0);
  Screen s;
  s.Feed(line.Output());
  EXPECT_EQ(s.TextAt(5, 5, 34), "Anfrage von Peter     auf Line 12 ") << s.Dump();
  EXPECT_EQ(s.TextAt(5, 6, 6), "Grund:");
  EXPECT_EQ(s.TextAt(1, 7, 20), "      Komm mal rein ");
  for (int c = 17; c < 22; ++c)
    EXPECT_EQ(s.AttrAt(c, 5), 0x1A) << c;
  EXPECT_EQ(s.AttrAt(22, 5), 0x1F); // the screen's blue panel, untouched
  for (int c = 36; c < 38; ++c)
    EXPECT_EQ(s.AttrAt(c, 5), 0x1D) << c;
  for (int c = 7; c < 20; ++c)
    EXPECT_EQ(s.AttrAt(c, 7), 0x1E) << c;
  EXPECT_EQ(s.Text(12).find("Was m\x94"
                            "chtest Du tun?") != std::string::npos,
            true);
}

// While the viewer waits for the choice, the cursor stands where the site's
// screen left it, after its prompt, not after the reason just written: on the
// default screen right after "Deine Wahl (1, 2 oder 3): ", on a site's own
// screen wherever that one ends.
TEST(Kabreq, CursorWaitsAfterTheScreensPrompt) {
  const std::string prompt = "Deine Wahl (1, 2 oder 3): ";
  struct Case {
    const char* what;
    std::string screen; // the site's KAB-REQ.ANS, "" for the default one
    std::string reason;
    std::string promptText; // the text the cursor must follow
  } cases[] = {
      {"default screen", "", "Komm mal rein", prompt},
      {"default screen, longest typed reason", "", std::string(70, 'R'), prompt},
      {"default screen, empty reason", "", "", prompt},
      {"own screen", "\x1b[2J\x1b[22;40HIhre Wahl? ", "Komm", "Ihre Wahl? "},
  };
  for (const Case& c : cases) {
    ViewerSite v(true);
    if (!c.screen.empty()) v.site.Put("screens/KAB-REQ.ANS", c.screen);
    v.site.Put(kRequest, "Peter\r\n12\r\n" + c.reason + "\r\n");
    runtime::ScriptedLine line(v.Options());
    line.HangUp(1000); // while the choice is awaited
    EXPECT_EQ(line.RunPlugin("KABREQ"), 0) << c.what;
    Screen s;
    s.Feed(line.Output());
    int row = 0;
    size_t column = std::string::npos;
    for (int r = 1; r <= 25 && column == std::string::npos; ++r) {
      column = s.TextAt(1, r, 80).find(c.promptText);
      row = r;
    }
    ASSERT_NE(column, std::string::npos) << c.what << "\n" << s.Dump();
    const int after = static_cast<int>(column + c.promptText.size()) + 1;
    EXPECT_EQ(s.Cursor(), (kabtest::CursorPos{after, row})) << c.what << "\n" << s.Dump();
    EXPECT_EQ(s.TextAt(7, 7, static_cast<int>(c.reason.size())), c.reason) << c.what;
  }
}

struct Choice {
  const char* name;
  const char* keys; // typed at the choice; "" with a hang-up
  bool chatInstalled;
  bool availKept;
  const char* shows; // text that must appear in the output
  int enterRow;      // where "[ENTER]" holds the user until Enter; 0: no wait
};

// Each choice: the request is gone before it is made (the stand-in chat sees
// it gone), and shown only once; only 3 removes AVAIL; after 2, 3 and a chat
// that could not start, "[ENTER]" holds the user until Enter.
TEST(Kabreq, Choices) {
  const Choice choices[] = {
      {"1 starts the chat", "1", true, true, "<chat on line 5, request gone>", 0},
      {"1 without a chat installed", "1", false, true,
       "Das Programm KAB ist auf diesem System nicht installiert.\n\n\n[ENTER]", 22},
      {"2 not now", "x2", true, true, "\n\n[ENTER]", 20},
      {"3 no more requests", "3", true, false, "\n\n[ENTER]", 20},
      {"caller hangs up instead", "", true, true, "Anfrage von", 0},
  };
  for (const Choice& c : choices) {
    ViewerSite v(c.chatInstalled);
    v.site.Put(kRequest, "Peter\r\n12\r\nKomm mal rein\r\n");
    runtime::ScriptedLine line(v.Options());
    if (*c.keys != '\0') {
      line.Remote(c.keys);
      line.Remote("\r", 60000); // Enter a minute later
    } else {
      line.HangUp(1000);
    }
    EXPECT_EQ(line.RunPlugin("KABREQ"), 0) << c.name;
    std::string out = line.TakeOutput();
    EXPECT_NE(out.find(c.shows), std::string::npos) << c.name << "\n" << out;
    EXPECT_EQ(line.NowMs() >= 60000, c.enterRow != 0) << c.name;
    EXPECT_FALSE(v.site.Exists(kRequest)) << c.name;
    EXPECT_EQ(v.site.Exists("CHAT/AVAIL.5"), c.availKept) << c.name;
    EXPECT_EQ(v.site.Get("CHAT/AVAIL.4"), "Other\r\n") << c.name;
    if (c.enterRow != 0) {
      // "[ENTER]" lands below the screen's prompt (and a host message), on
      // the rows the screen keeps free.
      Screen s;
      s.Feed(out);
      EXPECT_EQ(s.Text(c.enterRow), "[ENTER]") << c.name << "\n" << s.Dump();
    }
    if (*c.keys != '\0') {
      EXPECT_EQ(line.RunPlugin("KABREQ"), 0) << c.name;
      EXPECT_EQ(line.TakeOutput(), "") << c.name; // not shown again
    }
  }
}

struct BadFile {
  const char* name;
  std::string bytes;
  std::string pagerName, pagerLine, reason;
};

// Malformed request files are shown within the fields' buffers, each field
// from its own line, the newline removed only where there is one, control
// bytes masked, text never taken as a format; the file is deleted as usual.
TEST(Kabreq, MalformedRequestFiles) {
  const std::string n49(49, 'N'), r79(79, 'R');
  const BadFile files[] = {
      {"unix line ends", "Peter\n12\nHallo\n", "Peter", "12", "Hallo"},
      {"empty reason", "Peter\r\n3\r\n\r\n", "Peter", "3", ""},
      {"two lines", "Peter\r\n12\r\n", "Peter", "12", ""},
      {"one line without newline", "Peter", "Peter", "", ""},
      {"empty file", "", "", "", ""},
      {"last line without newline", "Peter\r\n12\r\nKomm", "Peter", "12", "Komm"},
      {"name that just fits", n49 + "\r\n7\r\nwhy\r\n", n49, "7", "why"},
      {"name too long", n49 + "0123456789\r\n7\r\nwhy\r\n", n49, "7", "why"},
      {"line number too long", "Peter\r\n123456\r\nwhy\r\n", "Peter", "1234", "why"},
      {"reason too long", "P\r\n1\r\n" + r79 + "XYZ\r\n", "P", "1", r79},
      {"format directives", "%s%n\r\n%d\r\n%x%s%%\r\n", "%s%n", "%d", "%x%s%%"},
      {"control bytes", "Pe\x1b[2Jter\r\n1\x07\r\nA\tB\x7f\r\n", "Pe?[2Jter", "1?", "A?B?"},
      {"NUL byte", std::string("Pe\0ter\r\n12\r\nwhy\r\n", 17), "Pe", "12", "why"},
      {"stray CR", "Peter\r\r\n12\r\nwhy\r\n", "Peter?", "12", "why"},
      {"CP437 letters", "J\x81rgen\r\n12\r\nGr\x81\xe1 Gott\r\n", "J\x81rgen", "12",
       "Gr\x81\xe1 Gott"},
  };
  for (const BadFile& f : files) {
    ViewerSite v(true);
    v.site.Put(kRequest, f.bytes);
    runtime::ScriptedLine line(v.Options());
    line.Remote("2\r");
    EXPECT_EQ(line.RunPlugin("KABREQ"), 0) << f.name;
    const std::string& out = line.Output();
    EXPECT_EQ(FieldText(out, "\x1b[5;17H"), f.pagerName) << f.name;
    EXPECT_EQ(FieldText(out, "\x1b[5;36H"), f.pagerLine) << f.name;
    EXPECT_EQ(FieldText(out, "\x1b[7;7H"), f.reason) << f.name;
    EXPECT_FALSE(v.site.Exists(kRequest)) << f.name;
  }
  // Arbitrary binary content: no field grows past its buffer.
  std::string junk;
  for (int i = 0; i < 1000; ++i)
    junk.push_back(static_cast<char>((i * 37 + 11) & 0xFF));
  ViewerSite v(true);
  v.site.Put(kRequest, junk);
  runtime::ScriptedLine line(v.Options());
  line.Remote("2\r");
  EXPECT_EQ(line.RunPlugin("KABREQ"), 0);
  EXPECT_LE(FieldText(line.Output(), "\x1b[5;17H").size(), 49u);
  EXPECT_LE(FieldText(line.Output(), "\x1b[5;36H").size(), 4u);
  EXPECT_LE(FieldText(line.Output(), "\x1b[7;7H").size(), 79u);
  EXPECT_FALSE(v.site.Exists(kRequest));
}

// The delete command "del <dir>CHATREQ.5 *= *! *N *Q *Z" fits for every
// chat directory KAB.INI can give (up to 79 characters, where 51 was the
// most an 80-character buffer took): the request is shown and deleted, and
// the third choice deletes the AVAIL file.
TEST(Kabreq, EveryChatDirectoryKabIniHoldsFitsTheBuffers) {
  for (int dirLength : {51, 52, 58, 79}) { // of "K:\" + folder + "\"
    ViewerSite v(true);
    std::string folder(static_cast<size_t>(dirLength - 4), 'D');
    v.site.Put(folder + "/CHATREQ.5", "Peter\r\n12\r\nwhy\r\n");
    v.site.Put(folder + "/AVAIL.5", "Karl\r\n");
    v.site.Put("KAB.INI", "KABPATH=K:\\" + folder + "\\\r\n");
    runtime::ScriptedLine line(v.Options());
    line.Remote("3\r");
    EXPECT_EQ(line.RunPlugin("KABREQ"), 0) << dirLength;
    EXPECT_EQ(FieldText(line.Output(), "\x1b[5;17H"), "Peter") << dirLength;
    EXPECT_EQ(FieldText(line.Output(), "\x1b[7;7H"), "why") << dirLength;
    EXPECT_FALSE(v.site.Exists(folder + "/CHATREQ.5")) << dirLength;
    EXPECT_FALSE(v.site.Exists(folder + "/AVAIL.5")) << dirLength;
    EXPECT_EQ(line.HostLog(), "") << dirLength;
  }
}

} // namespace
