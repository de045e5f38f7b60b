// The ANSI terminal emulator for golden-screen tests; conventions in screen.h.
#include "tests/support/screen.h"

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <cstdlib>

namespace kabtest {

namespace {

// ANSI colour order (black, red, green, yellow, blue, magenta, cyan, white)
// to the PC order (black, blue, green, cyan, red, magenta, brown, white).
constexpr uint8_t kAnsiToPc[8] = {0, 4, 2, 6, 1, 5, 3, 7};

// Splits CSI parameters at ';'; an empty field is -1 (meaning "default").
std::vector<int> SplitParams(const std::string& params) {
  std::vector<int> out;
  size_t start = 0;
  for (;;) {
    size_t end = params.find(';', start);
    std::string field = params.substr(start, end == std::string::npos ? end : end - start);
    bool digits = !field.empty() && std::all_of(field.begin(), field.end(),
                                                [](char c) { return c >= '0' && c <= '9'; });
    out.push_back(digits ? std::atoi(field.c_str()) : -1);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

// Parameter i, or def when missing, empty or zero (cursor counts treat 0 as 1).
int Param(const std::vector<int>& p, size_t i, int def) {
  return i < p.size() && p[i] > 0 ? p[i] : def;
}

} // namespace

Screen::Screen(int width, int height, Features features)
    : width_(width), height_(height), features_(features),
      cells_(static_cast<size_t>(width * height)) {
  assert(width > 0 && height > 0);
}

Screen::Cell Screen::Blank() const {
  return {' ', features_.colourErase ? attr_ : uint8_t{0x07}};
}

void Screen::Feed(std::string_view bytes) {
  for (char c : bytes) {
    auto b = static_cast<uint8_t>(c);
    if (escState_ == 1) {
      if (b == '[') {
        escState_ = 2;
        params_.clear();
        continue;
      }
      escState_ = 0; // lone ESC dropped, this byte is handled as usual
    } else if (escState_ == 2) {
      if (b >= 0x40 && b <= 0x7E) {
        escState_ = 0;
        Csi(static_cast<char>(b));
      } else {
        params_.push_back(static_cast<char>(b));
      }
      continue;
    }
    switch (b) {
    case 0x00:
      break;
    case 0x1B:
      escState_ = 1;
      break;
    case '\r':
      col_ = 1;
      wrapPending_ = false;
      break;
    case '\n':
      NewLine();
      break;
    case '\a':
      ++bells_;
      break;
    case '\b':
      if (col_ > 1) --col_;
      wrapPending_ = false;
      break;
    default:
      Put(b);
    }
  }
}

// Writes one glyph at the cursor, first taking a pending wrap.
void Screen::Put(uint8_t ch) {
  if (wrapPending_) NewLine();
  At(col_, row_) = {ch, attr_};
  if (col_ == width_) {
    wrapPending_ = true;
  } else {
    ++col_;
  }
}

// Moves to column 1 of the next row, scrolling the screen up on the bottom row.
void Screen::NewLine() {
  wrapPending_ = false;
  col_ = 1;
  if (row_ < height_) {
    ++row_;
    return;
  }
  std::move(cells_.begin() + width_, cells_.end(), cells_.begin());
  std::fill(cells_.end() - width_, cells_.end(), Blank());
}

// Acts on a complete control sequence ESC [ params_ final.
void Screen::Csi(char final) {
  std::vector<int> p = SplitParams(params_);
  switch (final) {
  case 'H':
  case 'f':
    row_ = std::clamp(Param(p, 0, 1), 1, height_);
    col_ = std::clamp(Param(p, 1, 1), 1, width_);
    break;
  case 'A':
    row_ = std::max(1, row_ - Param(p, 0, 1));
    break;
  case 'B':
    row_ = std::min(height_, row_ + Param(p, 0, 1));
    break;
  case 'C':
    col_ = std::min(width_, col_ + Param(p, 0, 1));
    break;
  case 'D':
    col_ = std::max(1, col_ - Param(p, 0, 1));
    break;
  case 'K':
    for (int c = col_; c <= width_; ++c)
      At(c, row_) = Blank();
    break;
  case 'L':
  case 'M': {
    if (!features_.lineMoves) return; // ignored like any unknown sequence
    // Insert (L) or delete (M) lines at the cursor's row: the rows below move
    // down or up, the rows that come in are blank; column 1 afterwards.
    const int count = std::min(Param(p, 0, 1), height_ - row_ + 1);
    auto rowStart = [&](int row) { return cells_.begin() + (row - 1) * width_; };
    if (final == 'L') {
      std::move_backward(rowStart(row_), rowStart(height_ - count + 1), cells_.end());
      std::fill(rowStart(row_), rowStart(row_ + count), Blank());
    } else {
      std::move(rowStart(row_ + count), cells_.end(), rowStart(row_));
      std::fill(cells_.end() - count * width_, cells_.end(), Blank());
    }
    col_ = 1;
    break;
  }
  case 'J':
    if (p[0] == 2) {
      std::fill(cells_.begin(), cells_.end(), Blank());
      col_ = row_ = 1;
    }
    break;
  case 's':
    saved_ = {col_, row_};
    break;
  case 'u':
    col_ = saved_.col;
    row_ = saved_.row;
    break;
  case 'm':
    Sgr();
    return; // colour changes leave a pending wrap alone
  default:
    return; // unknown: ignored, cursor untouched
  }
  wrapPending_ = false;
}

// Applies the SGR parameters in params_ to the current attribute.
void Screen::Sgr() {
  for (int v : SplitParams(params_)) {
    if (v <= 0) {
      attr_ = 0x07; // an empty parameter means 0
    } else if (v == 1) {
      attr_ |= 0x08;
    } else if (v == 2 || v == 22) {
      attr_ &= ~0x08;
    } else if (v == 5) {
      attr_ |= 0x80;
    } else if (v == 25) {
      attr_ &= ~0x80;
    } else if (v >= 30 && v <= 37) {
      attr_ = static_cast<uint8_t>((attr_ & 0xF8) | kAnsiToPc[v - 30]);
    } else if (v >= 40 && v <= 47) {
      attr_ = static_cast<uint8_t>((attr_ & 0x8F) | (kAnsiToPc[v - 40] << 4));
    }
  }
}

std::string Screen::Text(int row) const {
  std::string s = TextAt(1, row, width_);
  s.erase(s.find_last_not_of(' ') + 1);
  return s;
}

std::string Screen::TextAt(int col, int row, int len) const {
  std::string s;
  if (row < 1 || row > height_ || col < 1) return s;
  for (int c = col; c <= width_ && c < col + len; ++c)
    s.push_back(static_cast<char>(At(c, row).ch));
  return s;
}

uint8_t Screen::CharAt(int col, int row) const {
  if (col < 1 || col > width_ || row < 1 || row > height_) return 0;
  return At(col, row).ch;
}

uint8_t Screen::AttrAt(int col, int row) const {
  if (col < 1 || col > width_ || row < 1 || row > height_) return 0;
  return At(col, row).attr;
}

std::string Screen::Dump() const {
  std::string out;
  char buf[48];
  for (int r = 1; r <= height_; ++r) {
    std::snprintf(buf, sizeof buf, "%2d|", r);
    out += buf;
    for (char c : Text(r))
      out.push_back(c >= 0x20 && c < 0x7F ? c : '.');
    out += "|\n";
  }
  std::snprintf(buf, sizeof buf, "cursor %d,%d attr %02X\n", col_, row_, attr_);
  out += buf;
  return out;
}

} // namespace kabtest
