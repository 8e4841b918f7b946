// Files mapped for the image reader: contents, the missing, empty and
// directory cases, files that are not regular, and removal while mapped.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <sys/stat.h>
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
  bool not_regular = true;
  ASSERT_TRUE(map_file(file.c_str(), &m, &error_number, &not_regular)) << strerror(error_number);
  EXPECT_FALSE(not_regular);
  ASSERT_EQ(m.length, content.size());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(m.data), m.length), content);
  EXPECT_EQ(unlink(file.c_str()), 0);
  EXPECT_EQ(m.data[4], 3);  // still readable: the mapping holds the pages
  unmap_file(&m);
  EXPECT_EQ(m.data, nullptr);
}

TEST(MappedFile, MissingEmptyDirectoryAndNotRegular) {
  scratch_dir dir;
  std::string empty = dir.write("empty", "");
  std::string fifo = dir.path + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << strerror(errno);
  struct {
    std::string path;
    bool ok;
    int error_number;
    bool not_regular;
  } cases[] = {
      {dir.path + "/missing", false, ENOENT, false},
      {empty, true, 0, false},
      {dir.path, false, EISDIR, false},
      {fifo, false, ENODEV, true},  // refused at once: no wait for a writer
      {"/dev/null", false, ENODEV, true},
  };
  for (const auto& c : cases) {
    mapped_file m{};
    int error_number = 0;
    bool not_regular = false;
    EXPECT_EQ(map_file(c.path.c_str(), &m, &error_number, &not_regular), c.ok) << c.path;
    EXPECT_EQ(error_number, c.error_number) << c.path;
    EXPECT_EQ(not_regular, c.not_regular) << c.path;
    EXPECT_EQ(m.data, nullptr) << c.path;
    EXPECT_EQ(m.length, 0u) << c.path;
  }
  unlink(empty.c_str());
  unlink(fifo.c_str());
}

}  // namespace
