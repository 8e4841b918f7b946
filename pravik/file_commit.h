// Writes a file whole or not at all: the bytes go to a temporary name in the
// target's folder, are fsync'd, and the file is renamed over the target, so
// a reader (or a crash) sees the old file or the new one, never a part.
#ifndef PRAVIK_FILE_COMMIT_H
#define PRAVIK_FILE_COMMIT_H

#include <cstddef>
#include <cstdint>

// False with errno's value in *error_number; nothing is left behind then.
bool commit_file(const char* path, const uint8_t* data, size_t length, int* error_number);

#endif  // PRAVIK_FILE_COMMIT_H
