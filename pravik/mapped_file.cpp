#include "pravik/mapped_file.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

bool map_file(const char* path, mapped_file* out, int* error_number, bool* not_regular) {
  *out = mapped_file{nullptr, 0};
  *not_regular = false;
  // A FIFO's open waits for a writer, a device's may wait too: not with
  // O_NONBLOCK, which is cleared again once the file is known to be regular.
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    *error_number = errno;
    return false;
  }
  struct stat info;
  bool ok = fstat(fd, &info) == 0;
  if (!ok) {
    *error_number = errno;
  } else if (S_ISDIR(info.st_mode)) {
    ok = false;
    *error_number = EISDIR;
  } else if (!S_ISREG(info.st_mode)) {
    ok = false;
    *error_number = ENODEV;
    *not_regular = true;
  } else if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) < 0) {
    ok = false;
    *error_number = errno;
  } else if (info.st_size > 0) {
    void* data = mmap(nullptr, static_cast<size_t>(info.st_size), PROT_READ, MAP_SHARED, fd, 0);
    if (data == MAP_FAILED) {
      ok = false;
      *error_number = errno;
    } else {
      out->data = static_cast<const uint8_t*>(data);
      out->length = static_cast<size_t>(info.st_size);
    }
  }
  close(fd);
  return ok;
}

void unmap_file(mapped_file* m) {
  if (m->data) munmap(const_cast<uint8_t*>(m->data), m->length);
  *m = mapped_file{nullptr, 0};
}
