// A whole file mapped read-only and shared, so that every process reading
// the same image shares its pages in the page cache.  Nothing here knows the
// interpreter.
#ifndef PRAVIK_MAPPED_FILE_H
#define PRAVIK_MAPPED_FILE_H

#include <cstddef>
#include <cstdint>

struct mapped_file {
  const uint8_t* data;  // null for an empty file, which cannot be mapped
  size_t length;
};

// False with *error_number set (errno's values) if the file cannot be
// opened or mapped, or is not a regular file: a directory gives EISDIR,
// anything else that is not a regular file (a FIFO, a device) ENODEV with
// *not_regular set, since mmap's own word for it says nothing useful.  The
// open never waits (for a FIFO's writer, say).  The descriptor is closed at
// once: the mapping keeps the file's pages, and the file may be removed
// while it is mapped.  Nothing here needs the interpreter's lock.
bool map_file(const char* path, mapped_file* out, int* error_number, bool* not_regular);
void unmap_file(mapped_file* m);

#endif  // PRAVIK_MAPPED_FILE_H
