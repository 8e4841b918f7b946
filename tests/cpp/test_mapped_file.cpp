// Files mapped for the image reader: contents, the missing, empty and
// directory cases, and removal while mapped.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

#include "pravik/mapped_file.h"

namespace {

struct scratch_dir {
  std::string path;
  scratch_dir() {
    char name[] = "/tmp/mapped_file_XXXXXX";
    path = mkdtemp(name);
  }
  ~scratch_dir() { rmdir(path.c_str()); }
  std::string write(const char* name, const std::string& content) const {
    std::string file = path + "/" + name;
    FILE* f = fopen(file.c_str(), "wb");
    fwrite(content.data(), 1, content.size(), f);
    fclose(f);
    return file;
  }
};

TEST(MappedFile, MapsTheWholeFileAndOutlivesItsName) {
  scratch_dir dir;
  const std::string content("\0\0\0\0\3\0\0\0\4\0\0\0\0\0\0\0", 16);
  std::string file = dir.write("image", content);
  mapped_file m{};
  int error_number = 0;
  ASSERT_TRUE(map_file(file.c_str(), &m, &error_number)) << strerror(error_number);
  ASSERT_EQ(m.length, content.size());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(m.data), m.length), content);
  EXPECT_EQ(unlink(file.c_str()), 0);
  EXPECT_EQ(m.data[4], 3);  // still readable: the mapping holds the pages
  unmap_file(&m);
  EXPECT_EQ(m.data, nullptr);
}

TEST(MappedFile, MissingEmptyAndDirectory) {
  scratch_dir dir;
  std::string empty = dir.write("empty", "");
  struct {
    std::string path;
    bool ok;
    int error_number;
  } cases[] = {
      {dir.path + "/missing", false, ENOENT},
      {empty, true, 0},
      {dir.path, false, EISDIR},
  };
  for (const auto& c : cases) {
    mapped_file m{};
    int error_number = 0;
    EXPECT_EQ(map_file(c.path.c_str(), &m, &error_number), c.ok) << c.path;
    EXPECT_EQ(error_number, c.error_number) << c.path;
    EXPECT_EQ(m.data, nullptr) << c.path;
    EXPECT_EQ(m.length, 0u) << c.path;
  }
  unlink(empty.c_str());
}

}  // namespace
