// Fuzz target for the indexing core's mailbox input: the input is an mbox
// (the first byte picks a read size, mostly a tiny one, and a line scan),
// indexed once on one thread with whole blocks and the widest scan, and once
// on three threads with the size and the scan picked.  Besides memory safety, the
// two runs must agree on every count, every row offset and the image, byte
// for byte.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include "fuzz/fuzz_check.h"
#include "indexer/index_run.h"
#include "indexer/mailbox_reader.h"
#include "pravik/trie.h"

namespace {

// A stand-in for the interpreter's codecs, deterministic like them:
// charsets without a native decoder as Latin-1.
bool decode(void*, const char*, size_t, const char* data, size_t length, code_points* out) {
  for (size_t i = 0; i < length; ++i) out->push_back(static_cast<unsigned char>(data[i]));
  return true;
}

bool go_on(void*, index_control*) { return true; }

struct run {
  index_outcome out;
  std::string image;
};

void index(int fd, size_t size, int jobs, size_t block, run* r) {
  index_request rq{};
  rq.fd = fd;
  rq.end = size;
  rq.first_number = 1;
  rq.jobs = jobs;
  rq.rows = true;
  rq.pack = true;
  rq.block = block;
  rq.host = {nullptr, decode};
  index_control control;
  run_index(rq, &control, go_on, nullptr, &r->out);
  if (r->out.image) r->image.assign(reinterpret_cast<const char*>(r->out.image), r->out.image_length);
  if (r->out.store) trie_free(r->out.store);
  r->out.store = nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // Blocks that hold most inputs whole, so that the vectors run on them.
  size_t block = data[0] % 16 ? data[0] % 16 : 4096;
  scan_width scan = static_cast<scan_width>(data[0] / 16 % 3);
  ++data;
  --size;
  int fd = memfd_create("mbox", MFD_CLOEXEC);
  CHECK(fd >= 0);
  CHECK(write(fd, data, size) == static_cast<ssize_t>(size));
  run one, three;
  static const scan_width widest = current_scan_width();
  index(fd, size, 1, 0, &one);
  set_scan_width(scan);
  index(fd, size, 3, block, &three);
  set_scan_width(widest);
  close(fd);
  CHECK(one.out.status == three.out.status);
  CHECK(one.out.messages == three.out.messages);
  CHECK(one.out.tokens == three.out.tokens);
  CHECK(one.out.distinct_tokens == three.out.distinct_tokens);
  CHECK(one.out.trie_nodes == three.out.trie_nodes);
  CHECK(one.image == three.image);
  CHECK(one.out.rows.size() == three.out.rows.size());
  uint64_t covered = 0;
  for (size_t i = 0; i < one.out.rows.size(); ++i) {
    CHECK(one.out.rows[i].offset == three.out.rows[i].offset);
    CHECK(one.out.rows[i].length == three.out.rows[i].length);
    CHECK(one.out.rows[i].offset >= covered);
    covered = one.out.rows[i].offset + one.out.rows[i].length;
  }
  CHECK(covered <= size);
  return 0;
}
