// The table of every way in (see ways_in.h).
#include "runtime/server/ways_in.h"

#include "runtime/ssh/host_key.h"

namespace runtime {

// The table is a local static, built on the first call and shared by later ones, so the returned
// reference stays good for callers that keep it.
const std::vector<WayInEntry>& WaysIn() {
  static const std::vector<WayInEntry> ways = {
      {WayIn::Telnet, "LISTEN", "--listen", &SiteConfig::listen, true, nullptr, &ServeTelnet},
      {WayIn::Ssh, "SSH_LISTEN", "--ssh-listen", &SiteConfig::sshListen, false, &PrepareSsh,
       &ServeSsh},
      {WayIn::Web, "WEB_LISTEN", "--web-listen", &SiteConfig::webListen, false, &PrepareWeb,
       &ServeWeb},
  };
  return ways;
}

} // namespace runtime
