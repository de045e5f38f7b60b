/* Preloaded into a process (LD_PRELOAD), makes every file system look like
 * one without hard links, as vfat, exFAT and some SMB shares are: link() and
 * linkat() fail with EPERM, as they do there. Each refusal appends one byte
 * to the file named by KAB_NO_LINKS_MARK, if set, so a test can tell that
 * the refusals really happened. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

static int Refuse(void) {
  const char* mark = getenv("KAB_NO_LINKS_MARK");
  if (mark != NULL) {
    int saved = errno;
    int fd = open(mark, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) {
      if (write(fd, "x", 1) < 0) {
      }
      close(fd);
    }
    errno = saved;
  }
  errno = EPERM;
  return -1;
}

int link(const char* from, const char* to) {
  (void)from;
  (void)to;
  return Refuse();
}

int linkat(int fromDir, const char* from, int toDir, const char* to, int flags) {
  (void)fromDir;
  (void)from;
  (void)toDir;
  (void)to;
  (void)flags;
  return Refuse();
}
