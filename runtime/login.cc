// Logging a caller in (first form: greeting and name; passwords come with the
// telnet host).
#include "runtime/login.h"

#include <cctype>
#include <cstring>

#include "host/host.h"

namespace runtime {

bool LoginCaller(const SiteConfig&, std::string& userName) {
  host::PrintUser("%s", "\nWillkommen in der KAB-Mailbox!\n\n");
  for (int attempt = 0; attempt < 3; ++attempt) {
    char name[36] = {};
    host::PrintUser("%s", "Name: ");
    host::InputLine(name, 35, 0);
    std::string trimmed = name;
    while (!trimmed.empty() && trimmed.back() == ' ') trimmed.pop_back();
    size_t first = trimmed.find_first_not_of(' ');
    if (first != std::string::npos) {
      userName = trimmed.substr(first);
      host::PrintUser("%s", "\n");
      return true;
    }
    host::PrintUser("%s", "\nBitte gib deinen Namen ein.\n");
  }
  return false;
}

} // namespace runtime
