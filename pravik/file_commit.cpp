#include "pravik/file_commit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>


bool commit_file(const char* path, const uint8_t* data, size_t length, int* error_number) {
  // ".NAME.PID.tmp" beside the target: hidden, and named so that the writer
  // that left it can be told.
  const char* slash = strrchr(path, '/');
  size_t folder_length = slash ? static_cast<size_t>(slash - path) + 1 : 0;
  // On the stack: this runs without the interpreter's lock, whose allocator
  // the checked helpers may be using.
  char temp[PATH_MAX];
  size_t room = sizeof temp;
  if (strlen(path) + 32 > room) {
    *error_number = ENAMETOOLONG;
    return false;
  }
  snprintf(temp, room, "%.*s.%s.%ld.tmp", static_cast<int>(folder_length), path, path + folder_length,
           static_cast<long>(getpid()));
  bool ok = false;
  int fd = open(temp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd >= 0) {
    ok = true;
    size_t written = 0;
    while (ok && written < length) {
      ssize_t n = write(fd, data + written, length - written);
      if (n < 0 && errno == EINTR) continue;
      ok = n > 0;
      if (ok) written += static_cast<size_t>(n);
    }
    ok = ok && fsync(fd) == 0;
    int saved = errno;
    ok = close(fd) == 0 && ok;
    if (!ok && saved) errno = saved;
    ok = ok && rename(temp, path) == 0;
    if (!ok) {
      saved = errno;
      unlink(temp);
      errno = saved;
    }
  }
  if (!ok) *error_number = errno;
  return ok;
}
