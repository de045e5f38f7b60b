/* Preloaded into a process (LD_PRELOAD), plays a second line that moves a
 * file aside at the same moment: just before the process's first rename()
 * of a file named KAB_RACE_NAME (a last path part, e.g. "HISTORY"), that
 * file is renamed to KAB_RACE_NAME.OLD, as the other line's move does, and a
 * new file of that name is made with the text KAB_RACE_TEXT, as a third
 * line's next record makes it. Then the process's own rename goes on. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int raced = 0;

int rename(const char* from, const char* to) {
  int (*real)(const char*, const char*) =
      (int (*)(const char*, const char*))dlsym(RTLD_NEXT, "rename");
  const char* name = getenv("KAB_RACE_NAME");
  const char* slash = strrchr(from, '/');
  const char* last = slash != NULL ? slash + 1 : from;
  if (!raced && name != NULL && strcmp(last, name) == 0) {
    raced = 1;
    char older[4096];
    snprintf(older, sizeof older, "%s.OLD", from);
    real(from, older);
    const char* text = getenv("KAB_RACE_TEXT");
    int fd = open(from, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      if (text != NULL && write(fd, text, strlen(text)) < 0) {
      }
      close(fd);
    }
  }
  return real(from, to);
}
