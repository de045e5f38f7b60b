// Giving up root for the site's own user (see privilege.h).
#include "runtime/base/privilege.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace runtime {

bool BecomeUser(const std::string& user, std::string& why) {
  const passwd* entry = getpwnam(user.c_str());
  if (!entry) {
    why = "RUN_AS names the user " + user + ", who does not exist";
    return false;
  }
  const uid_t uid = entry->pw_uid;
  const gid_t gid = entry->pw_gid;
  // The groups first, while still allowed to set them; the uid last.
  if (initgroups(user.c_str(), gid) != 0 || setgid(gid) != 0 || setuid(uid) != 0) {
    why = "can't become the user " + user + ": " + std::strerror(errno);
    return false;
  }
  if (uid != 0 && (setuid(0) == 0 || seteuid(0) == 0)) {
    why = "root could be regained after becoming " + user;
    return false;
  }
  return true;
}

bool ServedAsOtherUser(const SiteConfig& site) {
  return geteuid() == 0 && !site.runAs.empty();
}

bool LeaveRootForSite(const SiteConfig& site, std::string& why, std::string& warning) {
  if (geteuid() != 0) return true;
  if (site.runAs.empty()) {
    warning = "running as root; name a user as RUN_AS in kabhost.ini to serve as that user";
    return true;
  }
  return BecomeUser(site.runAs, why);
}

} // namespace runtime
