// Fuzzes every reader of a chat-directory file with the plug-ins themselves:
// the input becomes the bytes of four files of a scratch site, and the real
// plug-ins read them on a scripted line:
//   NICKNAME.2       read by KAB's whisper list (Ctrl-P)
//   AVAIL.2          read by KAB's who-list (Ctrl-O) and its page list (Ctrl-R)
//   LINE1/5.2        a message file, read by KAB's inbox scan when it joins
//   CHATREQ.1        read by KABREQ on line 1, which shows it (then "2")
//   LINE1/<names>    more message files, whose names the inbox scan reads to
//                    put them in the order they were sent (newline-separated)
// The input is split with FuzzedDataProvider: five strings of random length,
// in that order. Crashes and sanitizer reports are the findings; the plug-ins
// must also end as a caller would expect (the viewer deletes the request).
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <dlfcn.h>
#include <unistd.h>

#include "runtime/session/scripted.h"

namespace fs = std::filesystem;

namespace {

// The scratch site, made once per process from the default site of the
// source tree. The plug-ins are loaded from the build's plug-in directory
// beside this harness's folder unless KAB_PLUGIN_DIR names one.
const std::string& SiteDir() {
  static const std::string dir = [] {
    // The plug-in folder is fixed before the move into the scratch site, so
    // a relative KAB_PLUGIN_DIR still names the folder meant.
    if (const char* given = std::getenv("KAB_PLUGIN_DIR"); given && *given) {
      setenv("KAB_PLUGIN_DIR", fs::absolute(given).c_str(), 1);
    } else {
      fs::path exe = fs::read_symlink("/proc/self/exe");
      setenv("KAB_PLUGIN_DIR", (exe.parent_path().parent_path() / "plugins").c_str(), 1);
    }
    char pattern[] = "/tmp/kab-fuzz-chatfiles-XXXXXX";
    if (mkdtemp(pattern) == nullptr) std::abort();
    // The build names the source tree: __FILE__ may be relative (a compiler
    // cache that rewrites paths makes it so), and the harness runs elsewhere.
    const fs::path source = fs::path(KAB_SOURCE_DIR) / "site";
    fs::copy(source, pattern, fs::copy_options::recursive);
    std::ofstream(std::string(pattern) + "/KAB.INI")
        << "KABPATH=K:\\CHAT\\\r\nLINES=3\r\nPUBLIC=7\r\nPRIVATE=14\r\n";
    for (int n = 0; n <= 3; ++n)
      fs::create_directories(fs::path(pattern) / "CHAT" / ("LINE" + std::to_string(n)));
    // Into the scratch site before any plug-in is loaded: a plug-in makes its
    // work files in the current directory as it loads, and they belong there,
    // not wherever the harness was started.
    if (chdir(pattern) != 0) std::abort();
    // libFuzzer keeps pointers to the coverage counters of every instrumented
    // module it has seen, so a plug-in must never really be unloaded: this
    // reference keeps each one mapped for the life of the process. (Its
    // globals then carry over from run to run; the readers do not care.)
    for (const char* name : {"KAB", "KABREQ"}) {
      std::string path = std::string(std::getenv("KAB_PLUGIN_DIR")) + "/" + name + ".so";
      if (!dlopen(path.c_str(), RTLD_NOW | RTLD_NODELETE)) std::abort();
    }
    return std::string(pattern);
  }();
  return dir;
}

// Writes bytes exactly as given into the site's chat directory.
void Plant(const std::string& name, const std::string& bytes) {
  std::ofstream(SiteDir() + "/CHAT/" + name, std::ios::binary | std::ios::trunc) << bytes;
}

// Removes whatever a run left in the chat directory (files only).
void Sweep() {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(SiteDir() + "/CHAT", ec), end; !ec && it != end;
       it.increment(ec)) {
    if (it->is_regular_file()) fs::remove(it->path(), ec);
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string nickname = in.ConsumeRandomLengthString(200);
  const std::string avail = in.ConsumeRandomLengthString(200);
  const std::string message = in.ConsumeRandomLengthString(300);
  const std::string request = in.ConsumeRandomLengthString(300);
  const std::string names = in.ConsumeRemainingBytesAsString();

  Sweep();
  Plant("NICKNAME.2", nickname);
  Plant("AVAIL.2", avail);
  Plant("LINE1/5.2", message);
  Plant("CHATREQ.1", request);
  // Each line a file name (none with a slash, none of the dot-names); the
  // content is the same message for all.
  size_t from = 0, planted = 0;
  while (from <= names.size() && planted < 16) {
    size_t end = std::min(names.find('\n', from), names.size());
    std::string name = names.substr(from, end - from);
    from = end + 1;
    if (name.empty() || name[0] == '.' || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos || name.size() > 200) {
      continue;
    }
    Plant("LINE1/" + name, message);
    ++planted;
  }

  {
    runtime::LineOptions options;
    options.node = 1;
    options.siteDir = SiteDir();
    runtime::ScriptedLine line(options);
    // Join as "fz" (the scan shows the message), whisper list and cancel,
    // who-list, page list and cancel, then leave with Esc.
    line.Remote("fz\r");
    line.Remote("\x10", 1000);
    line.Remote("\r", 2000);
    line.Remote("\x0f", 3000);
    line.Remote("\r", 4000);
    line.Remote("\x12", 5000);
    line.Remote("\r", 6000);
    line.Remote("\x1b", 7000);
    line.RunPlugin("KAB");
    line.TakeOutput();
  }
  {
    runtime::LineOptions options;
    options.node = 1;
    options.siteDir = SiteDir();
    runtime::ScriptedLine line(options);
    line.Remote("2\r");
    line.RunPlugin("KABREQ");
    line.TakeOutput();
    // The viewer deletes the request it showed, whatever it held.
    if (fs::exists(SiteDir() + "/CHAT/CHATREQ.1")) __builtin_trap();
  }
  return 0;
}
