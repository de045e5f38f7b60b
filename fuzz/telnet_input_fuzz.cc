// Fuzzes the telnet input path: bytes from a caller -> libtelnet's parser ->
// the key decoder and its reading of the probe's answers -> CP437 keys,
// without a socket. The first byte picks the site's CHARSET (or a connection
// that a door takes over, negotiated by its BBS, and only probed) and the time step between
// chunks; the rest is cut into chunks at bytes the input chooses, so
// sequences (keys and answers alike) split anywhere, and the code page is
// decided at a moment the input leads to.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/telnet/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const char* const kCharsets[] = {"auto", "cp437", "utf8", "auto"};
  runtime::TelnetProtocol protocol(kCharsets[data[0] % 4]);
  const int64_t step = data[0] >> 2; // 0..63 ms between chunks: around the lone-ESC wait
  // The fourth choice: a connection a door takes over, negotiated already,
  // to which nothing is sent of its own accord but the probe.
  const bool adopted = data[0] % 4 == 3;
  bool probed = adopted, decided = false;
  if (adopted) {
    protocol.Adopt();
    if (!protocol.Wire().empty() || protocol.Utf8() || !protocol.BbsTerminal()) __builtin_trap();
    protocol.SendProbe();
  } else {
    protocol.Start();
  }
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  int64_t now = 0;
  while (!rest.empty()) {
    size_t chunk = 1 + static_cast<unsigned char>(rest[0]) % 64;
    chunk = chunk < rest.size() ? chunk : rest.size();
    protocol.Receive(rest.substr(0, chunk), now);
    rest.remove_prefix(chunk);
    now += step;
    protocol.Tick(now);
    if (!probed && (protocol.TerminalTypeSettled() || now > 500)) {
      protocol.SendProbe();
      probed = true;
    }
    if (probed && !decided && (protocol.ProbeAnswered() || now > 900)) {
      protocol.Decide();
      decided = true;
    }
    // Output of the host while keys arrive: the encoder runs on the same state.
    protocol.Send("\x1b[0;2;37m\x81\n");
    protocol.Wire().clear();
    if (protocol.Keys().size() > (1u << 16)) __builtin_trap(); // keys never grow past the input
    // NUL is "no key" to the plug-ins: never one of the keys.
    if (protocol.Keys().find('\0') != std::string::npos) __builtin_trap();
    protocol.Keys().clear();
  }
  protocol.Decide();
  // A door's caller whose terminal did not tell its column stays in CP437,
  // and a BBS terminal unless it answered as a VT.
  const runtime::TerminalKind kind = protocol.Kind();
  if (adopted && kind.probedColumn == 0 &&
      (protocol.Utf8() ||
       protocol.BbsTerminal() != (kind.attributes != runtime::DeviceAttributes::Vt)))
    __builtin_trap();
  protocol.Tick(now + 1000);
  if (protocol.TerminalType().size() > 40) __builtin_trap();
  return 0;
}
