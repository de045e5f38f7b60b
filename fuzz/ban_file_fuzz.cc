// Fuzzes the ban file's reader and the sysop's naming of what to ban: the
// input is one line of the file, then (after a NUL) a target and an address
// to match. Besides crashes and sanitizer findings: a line read as a ban
// writes back as a line that reads as the same ban, whatever it had, and
// a target read as an address is named by its canonical text again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/session/bans.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t nul = input.find('\0');
  const std::string_view line = input.substr(0, nul);
  const std::string_view rest = nul == std::string_view::npos ? "" : input.substr(nul + 1);

  runtime::Ban ban;
  std::string why;
  if (runtime::DecodeBanLine(line, ban, why)) {
    if (ban.until < 0 || ban.reason.size() > runtime::kMaxBanReason) __builtin_trap();
    const std::string written = runtime::EncodeBanLine(ban);
    if (written.find('\n') != std::string::npos) __builtin_trap();
    runtime::Ban again;
    if (!runtime::DecodeBanLine(written, again, why) || runtime::EncodeBanLine(again) != written ||
        !again.SameTarget(ban))
      __builtin_trap();
    runtime::BanList list;
    list.bans.push_back(ban);
    const std::string address(rest.substr(0, rest.find('\0')));
    if (const runtime::Ban* found = list.ForAddress(address, ban.made))
      if (found->kind != runtime::Ban::Address) __builtin_trap();
    if (const runtime::Ban* found = list.ForUser(address, ban.made))
      if (found->kind != runtime::Ban::User) __builtin_trap();
    (void)runtime::BanNotice(ban, true);
  } else if (why.empty() && !line.empty() && line != "\r" && line[0] != '#') {
    __builtin_trap(); // a damaged line always says why
  }

  runtime::Ban target;
  if (runtime::ParseBanTarget(rest, target, why) && target.kind == runtime::Ban::Address) {
    runtime::Ban named;
    if (!runtime::ParseBanTarget(target.what, named, why) || named.what != target.what ||
        !named.SameTarget(target))
      __builtin_trap();
  }
  return 0;
}
