// What the host and the plug-ins send, made fit for the caller's terminal
// (see output_encoder.h).
#include "runtime/terminal/output_encoder.h"

#include <vector>

#include "runtime/terminal/codepage.h"

namespace runtime {

namespace {

constexpr unsigned char kEsc = 0x1B;
// A sequence longer than this is not one the plug-ins send: it goes out as it
// is instead of being held back without end.
constexpr size_t kMaxSequence = 64;

} // namespace

std::string RewriteSgrParams(std::string_view params) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t end = params.find(';', start);
    parts.push_back(params.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  std::string result;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) result += ';';
    std::string_view part = parts[i];
    if ((part == "38" || part == "48" || part == "58") && i + 1 < parts.size()) {
      // 38;5;n and 38;2;r;g;b: the numbers after them are colour values.
      size_t skip = parts[i + 1] == "5" ? 2 : parts[i + 1] == "2" ? 4 : 0;
      result += part;
      for (size_t k = 1; k <= skip && i + 1 < parts.size(); ++k) {
        ++i;
        result += ';';
        result += parts[i];
      }
      continue;
    }
    result += part == "2" ? std::string_view("22") : part;
  }
  return result;
}

// The length of the run at the start of bytes that goes out unchanged: no
// LF, no byte above 0x7F for a UTF-8 terminal, no ESC for a terminal whose
// sequences are looked at.
size_t OutputEncoder::PlainRun(std::string_view bytes) const {
  size_t n = 0;
  for (; n < bytes.size(); ++n) {
    auto byte = static_cast<unsigned char>(bytes[n]);
    if (byte == '\n' || (byte >= 0x80 && utf8_) || (byte == kEsc && !bbs_)) break;
  }
  return n;
}

void OutputEncoder::Encode(std::string_view bytes, std::string& out) {
  for (size_t at = 0; at < bytes.size(); ++at) {
    if (state_ == State::Text) {
      // Text mostly goes out as it is: a run of it at once.
      size_t run = PlainRun(bytes.substr(at));
      if (run > 0) {
        out.append(bytes.data() + at, run);
        afterCr_ = bytes[at + run - 1] == '\r';
        at += run;
        if (at == bytes.size()) break;
      }
    }
    auto byte = static_cast<unsigned char>(bytes[at]);
    switch (state_) {
    case State::Text:
      Text(byte, out);
      break;
    case State::Esc:
      if (byte == '[') {
        sequence_ += static_cast<char>(byte);
        state_ = State::Csi;
      } else {
        AbandonSequence(byte, out);
      }
      break;
    case State::Csi:
      if (byte >= 0x20 && byte <= 0x3F && sequence_.size() < kMaxSequence) {
        sequence_ += static_cast<char>(byte);
      } else if (byte >= 0x40 && byte <= 0x7E) {
        sequence_ += static_cast<char>(byte);
        EndSequence(out);
      } else {
        AbandonSequence(byte, out);
      }
      break;
    }
  }
}

// Not a sequence after all (or an endless one): what was held goes out as it
// came, and byte is taken as text.
void OutputEncoder::AbandonSequence(unsigned char byte, std::string& out) {
  out += sequence_;
  sequence_.clear();
  state_ = State::Text;
  Text(byte, out);
}

// One byte outside an escape sequence.
void OutputEncoder::Text(unsigned char byte, std::string& out) {
  if (byte == '\n' && !afterCr_) out += '\r';
  afterCr_ = byte == '\r';
  if (byte == kEsc && !bbs_) {
    // Only terminals that draw SGR 2 faint need sequences looked at; BBS
    // terminals get them byte for byte.
    sequence_.assign(1, static_cast<char>(kEsc));
    state_ = State::Esc;
    return;
  }
  if (byte >= 0x80 && utf8_) {
    out += Cp437ToUtf8(std::string_view(reinterpret_cast<const char*>(&byte), 1));
    return;
  }
  out += static_cast<char>(byte);
}

// A finished ESC [ ... final sequence in sequence_: SGR is rewritten, any other
// goes out unchanged.
void OutputEncoder::EndSequence(std::string& out) {
  state_ = State::Text;
  afterCr_ = false;
  if (sequence_.back() == 'm') {
    std::string_view params(sequence_);
    params = params.substr(2, params.size() - 3);
    out += "\x1b[";
    out += RewriteSgrParams(params);
    out += 'm';
  } else {
    out += sequence_;
  }
  sequence_.clear();
}

} // namespace runtime
