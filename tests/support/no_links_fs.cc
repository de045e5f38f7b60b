// Mounting a file system without hard links for a test; see no_links_fs.h.
#include "tests/support/no_links_fs.h"

#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace kabtest {
namespace {

namespace fs = std::filesystem;

// Children's ends as the default has them while a command runs, so that
// its status can be had even where the line ignores SIGCHLD.
struct ChildrenWaited {
  struct sigaction saved;
  ChildrenWaited() {
    struct sigaction plain = {};
    plain.sa_handler = SIG_DFL;
    sigaction(SIGCHLD, &plain, &saved);
  }
  ~ChildrenWaited() { sigaction(SIGCHLD, &saved, nullptr); }
};

// Runs a shell command quietly; true when it exited with 0.
bool Quiet(const std::string& command) {
  ChildrenWaited waited;
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// The first line a command prints, without its newline.
std::string FirstLine(const std::string& command) {
  ChildrenWaited waited;
  std::string line;
  if (FILE* p = popen((command + " 2>/dev/null").c_str(), "r")) {
    char buffer[256];
    if (fgets(buffer, sizeof buffer, p)) line = buffer;
    pclose(p);
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
    line.pop_back();
  return line;
}

} // namespace

NoLinksMount::NoLinksMount(const std::string& folder) : folder_(folder) {
  if (geteuid() != 0) {
    why_ = "mounting a file system needs root";
    return;
  }
  char tmpl[] = "/tmp/kab-nolinks-XXXXXX";
  if (!mkdtemp(tmpl)) {
    why_ = "no folder for the image";
    return;
  }
  image_ = std::string(tmpl) + "/disk.img";
  if (!Quiet("truncate -s 32M '" + image_ + "'")) {
    why_ = "no image file";
    return;
  }
  const std::string owner = "uid=" + std::to_string(getuid()) + ",gid=" + std::to_string(getgid());
  if (Quiet("mkfs.vfat '" + image_ + "'") &&
      Quiet("mount -t vfat -o loop," + owner + " '" + image_ + "' '" + folder_ + "'")) {
    kind_ = "vfat";
    mounted_ = true;
    return;
  }
  if (Quiet("mkfs.exfat '" + image_ + "'")) {
    loop_ = FirstLine("losetup -f --show '" + image_ + "'");
    if (!loop_.empty() &&
        Quiet("mount.exfat-fuse -o nonempty," + owner + " '" + loop_ + "' '" + folder_ + "'")) {
      kind_ = "exfat";
      mounted_ = true;
      return;
    }
  }
  why_ = "neither vfat (loop) nor exFAT (exfat-fuse) could be mounted";
}

NoLinksMount::~NoLinksMount() {
  if (mounted_ && umount2(folder_.c_str(), 0) != 0) umount2(folder_.c_str(), MNT_DETACH);
  if (!loop_.empty()) Quiet("losetup -d '" + loop_ + "'");
  if (!image_.empty()) {
    std::error_code ec;
    fs::remove_all(fs::path(image_).parent_path(), ec);
  }
}

} // namespace kabtest
