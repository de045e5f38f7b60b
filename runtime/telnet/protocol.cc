// One telnet connection's protocol without the socket (see protocol.h).
#include "runtime/telnet/protocol.h"

#include <algorithm>
#include <cctype>
#include <cstddef> // libtelnet.h needs size_t

#include <libtelnet.h>

#include "runtime/terminal/codepage.h"
#include "runtime/terminal/screen_features.h"
#include "runtime/terminal/terminal_probe.h"

namespace runtime {

namespace {

// What this server does and lets the caller do. Echo and line editing are
// the server's (character mode); BINARY both ways keeps CP437 and UTF-8 bytes
// intact; the caller tells its terminal type and window size.
const telnet_telopt_t kOptions[] = {
    {TELNET_TELOPT_ECHO, TELNET_WILL, TELNET_DONT}, {TELNET_TELOPT_SGA, TELNET_WILL, TELNET_DO},
    {TELNET_TELOPT_BINARY, TELNET_WILL, TELNET_DO}, {TELNET_TELOPT_TTYPE, TELNET_WONT, TELNET_DO},
    {TELNET_TELOPT_NAWS, TELNET_WONT, TELNET_DO},   {-1, 0, 0},
};

// Longest terminal type kept; RFC 1091 allows 40 characters.
constexpr size_t kMaxTerminalType = 40;

std::string Lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

} // namespace

TelnetProtocol::TelnetProtocol(std::string_view charset) : charset_(Lower(charset)) {
  telnet_ = telnet_init(kOptions, &TelnetProtocol::OnEvent, 0, this);
  healthy_ = telnet_ != nullptr;
}

TelnetProtocol::~TelnetProtocol() {
  if (telnet_) telnet_free(telnet_);
}

void TelnetProtocol::Start() {
  if (!telnet_) return;
  telnet_negotiate(telnet_, TELNET_WILL, TELNET_TELOPT_ECHO);
  telnet_negotiate(telnet_, TELNET_WILL, TELNET_TELOPT_SGA);
  telnet_negotiate(telnet_, TELNET_WILL, TELNET_TELOPT_BINARY);
  telnet_negotiate(telnet_, TELNET_DO, TELNET_TELOPT_BINARY);
  telnet_negotiate(telnet_, TELNET_DO, TELNET_TELOPT_TTYPE);
  telnet_negotiate(telnet_, TELNET_DO, TELNET_TELOPT_NAWS);
}

void TelnetProtocol::Adopt() {
  adopted_ = true;
  typeSettled_ = true;
}

void TelnetProtocol::Receive(std::string_view bytes, int64_t nowMs) {
  nowMs_ = nowMs;
  if (!telnet_ || !healthy_) return;
  telnet_recv(telnet_, bytes.data(), bytes.size());
}

void TelnetProtocol::Tick(int64_t nowMs) {
  nowMs_ = nowMs;
  decoder_.Flush(nowMs, keys_);
}

int64_t TelnetProtocol::Deadline() const {
  return decoder_.Deadline();
}

void TelnetProtocol::Send(std::string_view cp437) {
  if (!telnet_ || !healthy_) return;
  // One buffer for every piece: a screen goes out in many small sends.
  encoded_.clear();
  encoder_.Encode(cp437, encoded_);
  sendingData_ = true;
  if (!encoded_.empty()) telnet_send(telnet_, encoded_.data(), encoded_.size());
  sendingData_ = false;
}

void TelnetProtocol::SendProbe() {
  if (!telnet_ || !healthy_) return;
  sendingData_ = true;
  telnet_send(telnet_, kTerminalProbe.data(), kTerminalProbe.size());
  sendingData_ = false;
}

bool TelnetProtocol::ProbeAnswered() const {
  return runtime::ProbeAnswered(decoder_);
}

// An adopted connection's caller has no type of its own here: the BBS that
// sent it speaks CP437 to it unless the probe tells otherwise.
void TelnetProtocol::Decide() {
  if (decided_) return;
  decided_ = true;
  TerminalTypeRule rule;
  rule.type = terminalType_;
  rule.emptyIsBbs = adopted_;
  kind_ = ChooseTerminalKind(charset_, decoder_, rule);
  ApplyTerminalKind(kind_, decoder_, encoder_, keys_);
  // A BBS's adopted connection is taken for the ANSI.SYS-class terminal
  // doors serve, whatever answered the probe through it.
  screenFeatures_ =
      adopted_ ? 0
               : ScreenFeaturesOfProbe(kind_.attributes, decoder_.ReportedClass(), terminalType_);
}

bool TelnetProtocol::Utf8() const {
  return encoder_.Utf8();
}

bool TelnetProtocol::BbsTerminal() const {
  return encoder_.BbsTerminal();
}

// libtelnet sends each negotiation command as one piece of three bytes (IAC,
// command, option). One that equals the last command sent for its option and
// side says nothing new: the caller asked again for what it was told.
bool TelnetProtocol::RepeatedNegotiation(const char* bytes, size_t size) {
  if (size != 3 || static_cast<unsigned char>(bytes[0]) != TELNET_IAC) return false;
  unsigned char command = static_cast<unsigned char>(bytes[1]);
  unsigned char option = static_cast<unsigned char>(bytes[2]);
  if (command < TELNET_WILL || command > TELNET_DONT) return false;
  int side = (command == TELNET_WILL || command == TELNET_WONT) ? 0 : 1;
  if (lastNegotiation_[side][option] == command) return true;
  lastNegotiation_[side][option] = command;
  return false;
}

void TelnetProtocol::OnEvent(telnet_t*, telnet_event_t* event, void* self) {
  static_cast<TelnetProtocol*>(self)->Event(*event);
}

// One event of libtelnet's parser: data, bytes to send, or an option's news.
void TelnetProtocol::Event(telnet_event_t& event) {
  switch (event.type) {
  case TELNET_EV_DATA:
    decoder_.Feed(std::string_view(event.data.buffer, event.data.size), nowMs_, keys_);
    break;
  case TELNET_EV_SEND:
    if (!sendingData_ && RepeatedNegotiation(event.data.buffer, event.data.size)) break;
    wire_.append(event.data.buffer, event.data.size);
    break;
  case TELNET_EV_WILL:
    if (event.neg.telopt == TELNET_TELOPT_TTYPE && !typeSettled_) telnet_ttype_send(telnet_);
    break;
  case TELNET_EV_WONT:
    // libtelnet reports a refusal only of an option that was on; a caller
    // refusing TTYPE at once is noticed by the end of the wait for it.
    if (event.neg.telopt == TELNET_TELOPT_TTYPE) typeSettled_ = true;
    break;
  case TELNET_EV_TTYPE:
    // Only the first type counts: the code page is chosen once.
    if (event.ttype.cmd == TELNET_TTYPE_IS && !typeSettled_ && event.ttype.name) {
      std::string_view name(event.ttype.name);
      name = name.substr(0, kMaxTerminalType);
      for (char c : name)
        if (std::isprint(static_cast<unsigned char>(c))) terminalType_ += c;
      typeSettled_ = true;
    }
    break;
  case TELNET_EV_SUBNEGOTIATION:
    if (event.sub.telopt == TELNET_TELOPT_NAWS && event.sub.size == 4) {
      auto byte = [&](int i) { return static_cast<unsigned char>(event.sub.buffer[i]); };
      int columns = byte(0) << 8 | byte(1);
      int rows = byte(2) << 8 | byte(3);
      // 0 means "unknown" in NAWS; absurd sizes are not believed either.
      if (columns > 0 && columns <= 1000) columns_ = columns;
      if (rows > 0 && rows <= 1000) rows_ = rows;
    }
    break;
  case TELNET_EV_ERROR:
    healthy_ = false;
    break;
  default:
    break; // warnings, other commands and options: nothing to do
  }
}

} // namespace runtime
