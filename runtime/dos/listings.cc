// host::ListFiles: one pass over a directory for the names a pattern
// matches, and the listings a line keeps while nothing they match changes.
//
// A line lists the chat directory at every send, and on a host that serves
// many lines that directory holds an inbox folder per line: reading it costs
// far more than the few names the listing wants. So the names a listing
// found are kept, per directory and pattern, and given again until a file
// of a matching name is created, deleted, renamed or has its attributes
// changed there (or the directory itself goes). The changes come from an
// inotify instance of the listings' own, which no time-slice release waits
// on, so they never wake the line. Kept listings are used only on disks of
// this machine (where inotify sees every line's writes), never on a network
// share, and never when the directory left a matching name's kind unknown;
// every doubt lists afresh. A link is never listed, as no open takes one,
// and a folder below the chat directory is listed only as itself (files.h).
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <string>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "host/host.h"
#include "runtime/dos/dosfs.h"
#include "runtime/dos/files.h"
#include "runtime/dos/line.h"

namespace runtime {
namespace {

// One kept listing.
struct Listing {
  std::string dir;      // Linux directory
  std::string wildcard; // the pattern's last part
  int watch = -1;       // its inotify watch, -1 none
  dev_t device = 0;     // the directory listed, to notice another under its name
  ino_t inode = 0;
  std::string names; // NUL-separated, in the directory's order
  bool valid = false;
};

// The line's kept listings. A process made by fork starts without them: the
// inotify instance it inherited is its parent's.
struct Listings {
  pid_t owner = 0;
  int notifyFd = -1;
  std::vector<Listing> kept;

  static constexpr size_t kKeptMax = 16; // a bound, not a policy

  void Reset() {
    if (notifyFd >= 0) close(notifyFd);
    owner = getpid();
    notifyFd = -1;
    kept.clear();
  }

  // Reads every change reported so far and drops the listings it touches.
  void TakeChanges() {
    if (notifyFd < 0) return;
    alignas(inotify_event) char buffer[8192];
    ssize_t length;
    while ((length = read(notifyFd, buffer, sizeof buffer)) > 0) {
      for (ssize_t at = 0; at + ssize_t(sizeof(inotify_event)) <= length;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        Drop(*event);
        at += sizeof(inotify_event) + event->len;
      }
    }
  }

  void Drop(const inotify_event& event) {
    const bool lost = event.mask & IN_Q_OVERFLOW;
    const bool gone = event.mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT);
    for (Listing& listing : kept) {
      if (!lost && listing.watch != event.wd) continue;
      // A change of the directory itself, or of a name the listing matches.
      if (lost || gone || event.len == 0 || DosWildcardMatch(listing.wildcard, event.name))
        listing.valid = false;
      if (gone) listing.watch = -1;
    }
  }

  Listing& Find(const std::string& dir, const std::string& wildcard) {
    for (Listing& listing : kept)
      if (listing.dir == dir && listing.wildcard == wildcard) return listing;
    if (kept.size() >= kKeptMax) Reset();
    Listing listing;
    listing.dir = dir;
    listing.wildcard = wildcard;
    kept.push_back(std::move(listing));
    return kept.back();
  }
};

Listings& TheListings() {
  static Listings listings;
  if (listings.owner != getpid()) listings.Reset();
  return listings;
}

// Disks whose every change on this machine inotify reports.
bool LocalDisk(const std::string& dir) {
  struct statfs fs;
  if (statfs(dir.c_str(), &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
  case EXT4_SUPER_MAGIC: // also ext2 and ext3
  case TMPFS_MAGIC:
  case XFS_SUPER_MAGIC:
  case BTRFS_SUPER_MAGIC:
    return true;
  default:
    return false;
  }
}

// Watches listing's directory, before it is read, so that a change made
// while it is read is reported too; false when it cannot be watched. The
// listings get an inotify instance only after the line has its own: where
// the system's limit on instances (fs.inotify.max_user_instances) is near,
// the watch that shows a line its messages at once comes first.
bool Watch(Listings& listings, Listing& listing) {
  if (listing.watch >= 0) return true;
  if (CurrentLine().watchFd < 0 || !LocalDisk(listing.dir)) return false;
  if (listings.notifyFd < 0) listings.notifyFd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (listings.notifyFd < 0) return false;
  listing.watch = inotify_add_watch(listings.notifyFd, listing.dir.c_str(),
                                    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                        IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF);
  return listing.watch >= 0;
}

// Reads dir for the names wildcard matches that an open for reading would
// take, NUL-separated into names; linked tells whether the directory left
// one of them of unknown kind. A match that is a link, a FIFO or the like is
// left out and logged. False when the directory could not be read whole.
bool ReadNames(const std::string& dir, const std::string& wildcard, std::string& names,
               bool& linked, struct stat& listed) {
  const bool dotFiles = !wildcard.empty() && wildcard[0] == '.';
  DIR* d = OpenListedFolder(dir);
  if (!d) return false;
  const int dirFd = dirfd(d);
  bool complete = fstat(dirFd, &listed) == 0;
  // The d_type of a listing spares a stat for every ordinary file; a file
  // system that leaves d_type unknown costs one, which does not follow a link.
  for (;;) {
    errno = 0;
    dirent* entry = readdir(d);
    if (entry == nullptr) {
      // A listing cut short by a failing read is no listing: the caller
      // must not take the names it missed for files that are not there.
      if (errno != 0) complete = false;
      break;
    }
    if (entry->d_name[0] == '.' && !dotFiles) continue;
    if (entry->d_type == DT_DIR || !DosWildcardMatch(wildcard, entry->d_name)) continue;
    struct stat st;
    if (entry->d_type == DT_UNKNOWN) {
      linked = true;
      if (fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISDIR(st.st_mode)) continue;
      if (!S_ISREG(st.st_mode)) entry->d_type = DT_LNK; // told below as any other
    }
    if (entry->d_type != DT_REG && entry->d_type != DT_UNKNOWN) {
      NoteNotFollowed(dir + "/" + entry->d_name);
      continue;
    }
    if (faccessat(dirFd, entry->d_name, R_OK, AT_EACCESS) != 0) continue;
    names.append(entry->d_name);
    names.push_back('\0');
  }
  closedir(d);
  return complete;
}

} // namespace
} // namespace runtime

namespace host {

// The names are taken whole before the first visit, so a visitor may open,
// write or delete files in the directory.
int ListFiles(const char* pattern, ListVisitor visit, void* context) {
  if (!pattern || !visit) return -1;
  auto mapped = runtime::MapDosPath(pattern, runtime::CurrentLine().site.drives);
  if (!mapped) return -1;
  size_t slash = mapped->rfind('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : mapped->substr(0, slash);
  std::string wildcard = slash == std::string::npos ? *mapped : mapped->substr(slash + 1);

  // A kept listing, while nothing it matches changed and the name still
  // leads to the directory it listed.
  runtime::Listings& listings = runtime::TheListings();
  listings.TakeChanges();
  runtime::Listing& listing = listings.Find(dir, wildcard);
  struct stat now;
  if (!listing.valid || stat(dir.c_str(), &now) != 0 || now.st_dev != listing.device ||
      now.st_ino != listing.inode) {
    listing.valid = false;
    const bool watched = runtime::Watch(listings, listing);
    std::string names;
    bool linked = false;
    struct stat listed;
    if (!runtime::ReadNames(dir, wildcard, names, linked, listed)) return -1;
    listing.names = std::move(names);
    listing.device = listed.st_dev;
    listing.inode = listed.st_ino;
    listing.valid = watched && !linked;
  }
  // A copy: a visitor's own listing may replace the kept names meanwhile.
  const std::string names = listing.names;
  for (size_t at = 0; at < names.size(); at = names.find('\0', at) + 1)
    visit(names.c_str() + at, context);
  return 0;
}

} // namespace host
