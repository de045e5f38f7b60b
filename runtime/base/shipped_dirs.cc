// The plug-in and web page folders of a build tree or an installed kabhost.
#include "runtime/base/shipped_dirs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>

// The installed folders relative to the installed executable's, as the
// build's install layout has them.
#ifndef KAB_INSTALLED_PLUGINS
#define KAB_INSTALLED_PLUGINS "../lib/kab"
#endif
#ifndef KAB_INSTALLED_WEB
#define KAB_INSTALLED_WEB "../share/kab/web"
#endif

namespace runtime {

std::string ExecutableDirectory() {
  char exe[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return ".";
  const std::string path(exe, static_cast<size_t>(n));
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string ShippedDirectory(const std::string& buildName, const std::string& installedRelative) {
  const std::string folder = ExecutableDirectory();
  const std::string beside = (folder == "/" ? "" : folder) + "/" + buildName;
  struct stat info {};
  if (stat(beside.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return beside;
  std::string installed =
      std::filesystem::path(folder + "/" + installedRelative).lexically_normal().string();
  while (installed.size() > 1 && installed.back() == '/')
    installed.pop_back();
  return installed;
}

std::string ShippedPluginDirectory() {
  return ShippedDirectory("plugins", KAB_INSTALLED_PLUGINS);
}

std::string ShippedWebDirectory() {
  return ShippedDirectory("web", KAB_INSTALLED_WEB);
}

} // namespace runtime
