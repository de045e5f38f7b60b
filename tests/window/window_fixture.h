// Shared pieces of the window tests: a scripted line in a temporary working
// directory of its own (the windows put their temporary files there), a
// probe that reads and sets a window's fields, and a plain window class that
// records the keys HandleKey passes on.
//
// Rows and columns in the probes count from 0 (window rows, text columns);
// screen positions in expected output are 1-based, as ANSI sends them.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "runtime/session/scripted.h"
#include "window/chat_classes.h"
#include "window/text_window.h"

// Reads and sets the protected fields of a window.
struct TextWindowProbe {
  static uint16_t& Cursor(TextWindow& w) { return w.cursor; }
  static uint16_t TextLen(TextWindow& w) { return w.textLen; }
  static uint16_t TextCap(TextWindow& w) { return w.textCap; }
  static uint16_t IndexCap(TextWindow& w) { return w.indexCap; }
  static uint8_t& InsertMode(TextWindow& w) { return w.insertMode; }
  static uint8_t& Failed(TextWindow& w) { return w.failed; }
  static uint16_t& ViewStart(TextWindow& w) { return w.viewStart; }
  static uint16_t& CurLine(TextWindow& w) { return w.curLine; }
  static uint16_t LastLine(TextWindow& w) { return w.lastLine; }
  static int16_t CurRow(TextWindow& w) { return w.curRow; }
  static int16_t CurCol(TextWindow& w) { return w.curCol; }
  static uint16_t Width(TextWindow& w) { return w.width; }
  static uint16_t Height(TextWindow& w) { return w.height; }
  static uint8_t& FramePadded(TextWindow& w) { return w.framePadded; }
  static std::vector<int16_t> Margins(TextWindow& w) {
    return {w.topRecenter, w.bottomRecenter, w.topMargin, w.bottomMargin};
  }
  // Entries 0..lastLine of the line index.
  static std::vector<uint16_t> Entries(TextWindow& w) {
    return std::vector<uint16_t>(w.lineIndex, w.lineIndex + w.lastLine + 1);
  }
  static uint16_t Entry(TextWindow& w, uint32_t k) { return w.lineIndex[k]; }
  // Row images, with trailing blanks removed when trim.
  static std::vector<std::string> Rows(TextWindow& w, bool trim = true) {
    std::vector<std::string> rows;
    if (w.rowImage == nullptr) return rows;
    for (uint16_t r = 0; r < w.height; ++r) {
      std::string row = w.rowImage[r];
      if (trim) row.erase(row.find_last_not_of(' ') + 1);
      rows.push_back(row);
    }
    return rows;
  }
  static bool HasRows(TextWindow& w) { return w.rowImage != nullptr; }
};

// A TextWindow with the base InsertChar; keys without an action are kept.
class PlainWindow : public TextWindow {
public:
  using TextWindow::TextWindow;
  int16_t OtherKey(int16_t key) override {
    otherKeys.push_back(key);
    return 0;
  }
  std::vector<int16_t> otherKeys;
};

// A temporary working directory for one test, entered for its lifetime.
class WorkDir {
public:
  WorkDir() {
    char pattern[] = "/tmp/kab-window-XXXXXX";
    dir_ = mkdtemp(pattern);
    old_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
  }
  ~WorkDir() {
    std::filesystem::current_path(old_);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  const std::string& Dir() const { return dir_; }
  bool Exists(const std::string& name) const { return std::filesystem::exists(dir_ + "/" + name); }
  // Names of the files in the directory.
  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    for (auto& entry : std::filesystem::directory_iterator(dir_))
      names.push_back(entry.path().filename().string());
    return names;
  }

private:
  std::string dir_;
  std::filesystem::path old_;
};

// Every window test runs on a scripted line inside its own directory.
class WindowTest : public ::testing::Test {
protected:
  WorkDir work;
  runtime::ScriptedLine line;

  // Lays a window out as a key would (Refresh), discarding the output.
  static void Layout(TextWindow& w) { w.RenderRows(); }
};

// The terminal bytes of an ANSI cursor move to column x, row y.
inline std::string Goto(int x, int y) {
  return "\x1b[" + std::to_string(y) + ";" + std::to_string(x) + "H";
}
// The ANSI colour sequence of a PC attribute as the window sends it.
inline std::string Colour(uint8_t attr) {
  char buf[40];
  return FormatAnsiColor(attr, buf);
}
