#include "indexer/index_run.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "indexer/mailbox_reader.h"
#include "indexer/postings.h"
#include "pravik/trie.h"

namespace {

static_assert(TOKEN_BATCH_UNITS >= MAX_TOKEN_UNITS + 2, "a batch must have room for the longest token");

constexpr uint64_t PROGRESS_EVERY = 64;  // messages between updates of the shared counters
// Parts a thread, where the work allows; more parts balance the threads
// better, each costs the reads of its cut and its grouping.
constexpr uint64_t PARTS_PER_JOB = 16;
constexpr uint64_t PART_BLOCKS = 2;  // read blocks an mbox part holds at least
constexpr uint64_t PART_FILES = 64;  // files a Maildir part holds at least
constexpr size_t CUT_BLOCK = 64 << 10;
// Mail runs to a posting every 60-odd bytes (a header's two dozen tokens, a
// short body); a reservation past the need costs address space only.
constexpr uint64_t BYTES_A_POSTING = 32;
constexpr uint64_t MAX_RESERVED_POSTINGS = uint64_t{1} << 24;
constexpr uint64_t POSTINGS_A_MESSAGE = 8;  // at least, most messages (for the reservation of their ends)

// A share of the work and what it hands back: plain arrays the merge
// consumes.  There are several parts a thread, taken in mailbox order by
// whichever thread is free, so that one slow thread does not hold up the
// run.
struct work_part {
  uint64_t start;  // mbox: the byte range; files: the index range
  uint64_t end;
  bool single;     // the mbox range is one message (no envelope line)
  size_t cut;      // mbox: start and end are cuts[cut] and cuts[cut + 1]
  grouped_postings grouped;
  std::vector<message_row> rows;
  std::vector<size_t> vanished;
  uint64_t messages;
  uint64_t tokens;
  uint64_t bytes;
  run_status status;
  int error_number;
  size_t error_path;
  size_t owner;  // the worker that ran it
};

// Where the mbox parts begin and end: each cut is the first envelope line at
// or past a point, found by the first of the two parts beside it that needs
// it, so the cuts are read on the worker threads and both parts agree.
struct mbox_cuts {
  std::vector<uint64_t> near;
  std::unique_ptr<std::atomic<int64_t>[]> at;  // -1 until found
};

struct work_plan {
  std::vector<work_part> parts;
  mbox_cuts cuts;
  size_t workers = 1;  // threads that take parts, and of the merge
  std::vector<worker_tokens> tables;  // a worker's, kept over all its parts
  std::atomic<size_t> next{0};  // the next part to take
  std::atomic<bool> failed{false};
  // The workers start together, once every thread is made: a thread's
  // stack is mapped under the lock of the address space that the page
  // faults of workers already running take, which held the last threads
  // back by milliseconds.
  std::mutex gate;
  std::condition_variable opened;
  bool open = false;
};

struct worker {
  const index_request* request;
  index_control* control;
  work_plan* plan;
  work_part* part;
  worker_tokens* tokens;
  tokenizer tk;
  token_batch batch;
  block_reader reader;  // its window is kept from part to part
  std::string header;
  uint64_t reported_bytes;  // of the part it runs
  uint64_t reported_messages;
  uint64_t cap;     // messages a part may hold at most
  size_t number;    // of the worker, from 0
};

void post_tokens(void* context, token_batch* batch) {
  worker* w = static_cast<worker*>(context);
  token_post_batch(&w->tokens->table, &w->tokens->part, batch);
}

// The part's messages and bytes done so far, shared every PROGRESS_EVERY
// messages and at its end (final), each counted once.
void report(worker* w, uint64_t bytes_done, bool final) {
  uint64_t messages = w->part->messages;
  if (messages - w->reported_messages < PROGRESS_EVERY && !final) return;
  w->control->messages.fetch_add(messages - w->reported_messages, std::memory_order_relaxed);
  w->control->bytes.fetch_add(bytes_done - w->reported_bytes, std::memory_order_relaxed);
  w->reported_bytes = bytes_done;
  w->reported_messages = messages;
}

bool stopping(const worker* w) { return w->control->cancel.load(std::memory_order_relaxed); }

// Tokens of the header in w->header, as the part's next message.
bool index_message(worker* w, char* header, size_t header_length, uint64_t offset, uint64_t length) {
  work_part* part = w->part;
  if (part->messages >= w->cap) {
    part->status = run_status::TOO_MANY;
    return false;
  }
  message_fields* fields = nullptr;
  if (w->request->rows) {
    part->rows.push_back(message_row{offset, length, {}});
    fields = &part->rows.back().fields;
  }
  token_sink sink = {w, nullptr, &w->batch, static_cast<uint32_t>(part->messages), post_tokens};
  token_status status = message_tokens(&w->tk, header, header_length, sink, fields);
  if (status != token_status::DONE) {
    part->status = status == token_status::NO_MEMORY ? run_status::NO_MEMORY : run_status::HOST_FAILED;
    return false;
  }
  ++part->messages;
  return true;
}

bool read_failed(work_part* part, int error_number, size_t path) {
  part->status = run_status::READ_FAILED;
  part->error_number = error_number;
  part->error_path = path;
  return false;
}

// Cut i's offset; false on a read error.
bool find_cut(worker* w, size_t i, uint64_t* offset) {
  std::atomic<int64_t>& at = w->plan->cuts.at[i];
  int64_t found = at.load(std::memory_order_acquire);
  if (found < 0) {
    const index_request& rq = *w->request;
    int error_number = 0;
    // A cut is mostly a message away: read a little at a time for it.
    size_t block = std::min<size_t>(rq.block ? rq.block : READ_BLOCK, CUT_BLOCK);
    int64_t cut = next_envelope(&w->reader, rq.fd, w->plan->cuts.near[i], rq.end, block, &error_number);
    if (cut < 0) return read_failed(w->part, error_number, 0);
    // A mailbox that changes under the run may read differently the second
    // time: the first one found stands for both parts.
    found = -1;
    if (at.compare_exchange_strong(found, cut, std::memory_order_acq_rel)) found = cut;
  }
  *offset = static_cast<uint64_t>(found);
  return true;
}

void run_mbox_part(worker* w) {
  work_part* part = w->part;
  if (!part->single && (!find_cut(w, part->cut, &part->start) || !find_cut(w, part->cut + 1, &part->end))) return;
  if (part->end < part->start) part->end = part->start;
  block_reader& r = w->reader;
  reader_open(&r, w->request->fd, part->start, part->end, w->request->block);
  if (part->single) {
    if (read_single_header(&r, &w->header, true)) index_message(w, &w->header[0], w->header.size(), 0, part->end);
    if (r.error) read_failed(part, r.error, 0);
    part->bytes = reader_offset(&r) - part->start;
    report(w, part->bytes, true);
    return;
  }
  // Room for the postings the part is likely to hold, so that the arrays
  // are not copied and faulted in again at each doubling on the way.
  uint64_t likely = (part->end - part->start) / BYTES_A_POSTING;
  size_t room = static_cast<size_t>(likely < MAX_RESERVED_POSTINGS ? likely : MAX_RESERVED_POSTINGS);
  w->tokens->part.posts.reserve(room);
  w->tokens->part.message_ends.reserve(room / POSTINGS_A_MESSAGE);
  bool at_envelope = skip_to_envelope(&r);
  while (at_envelope && !stopping(w)) {
    uint64_t offset = reader_offset(&r);
    const char* line;
    size_t length;
    next_line(&r, &line, &length);  // the envelope line itself
    char* header;
    size_t header_length;
    bool complete;
    if (!header_in_place(&r, &header, &header_length, &complete, &at_envelope)) break;
    if (!complete) {
      // Cut short: the parser needs the empty line the block lacks.
      w->header.assign(header, header_length);
      close_header(&w->header, false);
      header = &w->header[0];
      header_length = w->header.size();
    }
    // The header lives in the reader's window: tokens first, then the body.
    if (!index_message(w, header, header_length, offset, 0)) break;
    if (!at_envelope) at_envelope = skip_to_envelope(&r);
    if (r.error) break;
    if (w->request->rows) part->rows.back().length = reader_offset(&r) - offset;
    report(w, reader_offset(&r) - part->start, false);
  }
  if (r.error) read_failed(part, r.error, 0);
  part->bytes = reader_offset(&r) - part->start;
  report(w, part->bytes, true);
}

void run_file_part(worker* w) {
  work_part* part = w->part;
  const std::vector<std::string>& files = *w->request->files;
  block_reader& r = w->reader;
  for (size_t i = static_cast<size_t>(part->start); i < part->end && !stopping(w); ++i) {
    int fd = open(files[i].c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      // Mail clients rename messages as they read them.
      if (errno == ENOENT) {
        part->vanished.push_back(i);
        continue;
      }
      read_failed(part, errno, i);
      return;
    }
    struct stat st;
    uint64_t size = fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    reader_open(&r, fd, 0, UINT64_MAX / 2, w->request->block);
    bool ok = read_single_header(&r, &w->header, false);
    close(fd);
    if (!ok) {
      read_failed(part, r.error, i);
      return;
    }
    part->bytes += reader_offset(&r);
    if (!index_message(w, &w->header[0], w->header.size(), 0, size)) return;
    report(w, part->bytes, false);
  }
  report(w, part->bytes, true);
}

void run_part(worker* w) {
  work_part* part = w->part;
  uint64_t tokens = w->tk.tokens;
  token_table* table = &w->tokens->table;
  part_postings* postings = &w->tokens->part;
  token_part_begin(table, postings);
  w->reported_bytes = 0;
  w->reported_messages = 0;
  if (w->request->files) {
    run_file_part(w);
  } else {
    run_mbox_part(w);
  }
  // The batch holds this part's last tokens: they go to its own postings,
  // and the next part's first token is written at the batch's start again.
  token_post_batch(table, postings, &w->batch);
  part->tokens = w->tk.tokens - tokens;
  // Grouped here, on the worker threads, so the merge only joins runs; a
  // run's only part goes to the store's batch as it is, at the end.
  if (part->status == run_status::DONE && !stopping(w)) {
    token_part_end(table, postings, static_cast<uint32_t>(part->messages));
    if (w->plan->parts.size() > 1) group_postings(w->tokens, postings, w->plan->workers, &part->grouped);
  } else {
    w->plan->failed.store(true, std::memory_order_relaxed);
  }
}

// Parts are taken in mailbox order, so when one fails every part before it
// has been taken and runs to its end: the first failure stays the same.
void run_worker(worker* w) {
  work_plan* plan = w->plan;
  {
    std::unique_lock<std::mutex> hold(plan->gate);
    plan->opened.wait(hold, [plan] { return plan->open; });
  }
  while (!stopping(w) && !plan->failed.load(std::memory_order_relaxed)) {
    size_t i = plan->next.fetch_add(1, std::memory_order_relaxed);
    if (i >= plan->parts.size()) break;
    w->part = &plan->parts[i];
    w->part->owner = w->number;
    run_part(w);
  }
  if (plan->parts.size() > 1) group_tokens(w->tokens, plan->workers);
}

// Parts for `units` of work (bytes or files) on `jobs` threads: several a
// thread where there is enough work for each to hold `least` units.
size_t part_count(uint64_t units, int jobs, uint64_t least) {
  if (jobs <= 1 || units == 0) return 1;
  uint64_t count = std::min<uint64_t>(static_cast<uint64_t>(jobs) * PARTS_PER_JOB, units / least);
  count = std::max<uint64_t>(count, static_cast<uint64_t>(jobs));
  return static_cast<size_t>(std::min(count, units));
}

// Plans the parts of [start, end): points at part_point, each part's
// envelope lines found by the workers.
bool cut_mbox(const index_request& rq, work_plan* plan, int* error_number) {
  std::vector<work_part>& parts = plan->parts;
  uint64_t start = rq.start;
  uint64_t end = rq.end;
  if (start == 0 && end > 0) {
    char head[5];
    ssize_t got = pread(rq.fd, head, sizeof head, 0);
    if (got < 0) {
      *error_number = errno;
      return false;
    }
    if (!is_envelope(head, static_cast<size_t>(got))) {
      parts.resize(1);
      parts[0].start = 0;
      parts[0].end = end;
      parts[0].single = true;
      return true;
    }
  }
  uint64_t bytes = end > start ? end - start : 0;
  size_t block = rq.block ? rq.block : READ_BLOCK;
  size_t count = part_count(bytes, rq.jobs, uint64_t{PART_BLOCKS} * block);
  mbox_cuts& cuts = plan->cuts;
  cuts.near.resize(count + 1);
  cuts.at.reset(new std::atomic<int64_t>[count + 1]);
  for (size_t i = 0; i <= count; ++i) {
    cuts.near[i] = start + part_point(bytes, i, count);
    cuts.at[i].store(-1, std::memory_order_relaxed);
  }
  cuts.at[0].store(static_cast<int64_t>(start), std::memory_order_relaxed);
  cuts.at[count].store(static_cast<int64_t>(end), std::memory_order_relaxed);
  parts.resize(count);
  for (size_t i = 0; i < count; ++i) {
    parts[i].single = false;
    parts[i].cut = i;
  }
  return true;
}

void cut_files(const index_request& rq, work_plan* plan) {
  size_t n = rq.files->size();
  size_t count = part_count(n, rq.jobs, PART_FILES);
  plan->parts.resize(count);
  for (size_t i = 0; i < count; ++i) {
    plan->parts[i].start = part_point(n, i, count);
    plan->parts[i].end = part_point(n, i + 1, count);
    plan->parts[i].single = true;
  }
}

// The first failure in mailbox order, so the report does not depend on
// which thread got there first.
bool first_failure(const std::vector<work_part>& parts, index_outcome* out) {
  for (const work_part& p : parts) {
    if (p.status != run_status::DONE) {
      out->status = p.status;
      out->error_number = p.error_number;
      out->error_path = p.error_path;
      return true;
    }
  }
  return false;
}

// Frees the token tables and the parts' postings.  Freeing a thousand
// arrays trims the allocator's heaps a syscall at a time; with a thread for
// each worker's parts, each frees into one heap, its own worker's.
void free_parts(work_plan* plan) {
  std::vector<work_part>* parts = &plan->parts;
  size_t workers = plan->workers;
  auto free_owned = [plan, parts](size_t owner) {
    plan->tables[owner] = worker_tokens();
    for (work_part& p : *parts) {
      if (p.owner != owner) continue;
      p.grouped = grouped_postings();
    }
  };
  std::vector<std::thread> threads;
  for (size_t k = 1; k < workers; ++k) threads.emplace_back(free_owned, k);
  free_owned(0);
  for (std::thread& t : threads) t.join();
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void finish(const index_request& rq, index_control* control, work_plan* plan, index_outcome* out,
            std::chrono::steady_clock::time_point started) {
  std::vector<work_part>* parts = &plan->parts;
  if (control->cancel.load()) {
    out->status = run_status::CANCELLED;
    return;
  }
  if (first_failure(*parts, out)) return;
  std::vector<uint32_t> first;
  uint64_t number = rq.first_number;
  for (work_part& p : *parts) {
    first.push_back(static_cast<uint32_t>(number));
    number += p.messages;
    out->messages += p.messages;
    out->tokens += p.tokens;
    out->bytes_read += p.bytes;
    for (size_t v : p.vanished) out->vanished.push_back(v);
  }
  if (number - 1 > MAX_MESSAGES) {
    out->status = run_status::TOO_MANY;
    return;
  }
  if (rq.rows) {
    size_t count = 0;
    for (const work_part& p : *parts) count += p.rows.size();
    out->rows.reserve(count);
    for (work_part& p : *parts) {
      for (message_row& row : p.rows) out->rows.push_back(std::move(row));
      std::vector<message_row>().swap(p.rows);
    }
  }
  merged_postings merged;
  if (parts->size() == 1) {
    table_postings(&plan->tables[0].table, &plan->tables[0].part, first[0], &merged);
  } else {
    std::vector<worker_tokens*> tables;
    for (worker_tokens& t : plan->tables) tables.push_back(&t);
    std::vector<const grouped_postings*> groups;
    std::vector<size_t> owners;
    for (const work_part& p : *parts) {
      groups.push_back(&p.grouped);
      owners.push_back(p.owner);
    }
    merge_postings(tables, groups, owners, first, &merged);
  }
  free_parts(plan);
  if (control->cancel.load()) {
    out->status = run_status::CANCELLED;
    return;
  }
  out->distinct_tokens = merged.batch.item_count;
  out->parallel_seconds = seconds_since(started);
  auto loading = std::chrono::steady_clock::now();
  trie* t = postings_trie(&merged, plan->workers);
  out->store = t;
  out->trie_nodes = t->node_count;
  out->store_seconds = seconds_since(loading);
  if (!rq.pack) return;
  size_t item;
  if (overfull_key(t, merged, &item, &out->overfull_count)) {
    const trie_batch& b = merged.batch;
    const uint16_t* units = b.units + (item ? b.key_ends[item - 1] : 0);
    const uint16_t* end = b.units + b.key_ends[item];
    out->overfull_token.assign(units, end);
    out->status = run_status::OVERFULL;
    return;
  }
  // The image is written where the batch's values were: pages in memory
  // already, and about as many.
  void* values = merged.batch.values;
  size_t room = merged.batch.value_capacity * sizeof(int32_t);
  merged.batch.values = nullptr;
  trie_batch_free(&merged.batch);
  auto packing = std::chrono::steady_clock::now();
  out->image = trie_pack_in(t, values, room, &out->image_length);
  out->pack_seconds = seconds_since(packing);
  if (!out->image) out->status = run_status::TOO_LARGE;
}

}  // namespace

void run_index(const index_request& rq, index_control* control, bool (*tick)(void*, index_control*),
               void* tick_context, index_outcome* out) {
  out->status = run_status::DONE;
  out->error_number = 0;
  out->error_path = 0;
  out->messages = out->tokens = out->bytes_read = out->distinct_tokens = 0;
  out->trie_nodes = 0;
  out->store = nullptr;
  out->image = nullptr;
  out->image_length = 0;
  out->overfull_count = 0;
  out->parallel_seconds = out->store_seconds = out->pack_seconds = 0;
  auto started = std::chrono::steady_clock::now();

  std::mutex lock;
  std::condition_variable changed;
  bool done = false;
  work_plan plan;
  std::thread coordinator([&] {
    int error_number = 0;
    bool cut = true;
    if (rq.files) {
      cut_files(rq, &plan);
    } else {
      cut = cut_mbox(rq, &plan, &error_number);
    }
    std::vector<work_part>& parts = plan.parts;
    if (!cut) {
      out->status = run_status::READ_FAILED;
      out->error_number = error_number;
    } else {
      for (work_part& p : parts) {
        p.messages = p.tokens = p.bytes = 0;
        p.status = run_status::DONE;
        p.error_number = 0;
        p.error_path = 0;
        p.owner = 0;
      }
      size_t jobs = std::min(parts.size(), static_cast<size_t>(rq.jobs < 1 ? 1 : rq.jobs));
      plan.workers = jobs;
      plan.tables.resize(jobs);
      std::vector<worker> workers(jobs);
      std::vector<std::thread> threads;
      for (worker& w : workers) {
        w.request = &rq;
        w.control = control;
        w.plan = &plan;
        w.part = nullptr;
        w.tokens = &plan.tables[static_cast<size_t>(&w - workers.data())];
        tokenizer_init(&w.tk, rq.host);
        w.batch.count = w.batch.fill = 0;
        w.reported_bytes = 0;
        w.reported_messages = 0;
        w.cap = MAX_MESSAGES - rq.first_number + 1;
        w.number = static_cast<size_t>(&w - workers.data());
      }
      for (size_t i = 1; i < jobs; ++i) threads.emplace_back(run_worker, &workers[i]);
      {
        std::lock_guard<std::mutex> hold(plan.gate);
        plan.open = true;
      }
      plan.opened.notify_all();
      run_worker(&workers[0]);
      for (std::thread& t : threads) t.join();
      finish(rq, control, &plan, out, started);
    }
    std::lock_guard<std::mutex> hold(lock);
    done = true;
    changed.notify_all();
  });
  {
    std::unique_lock<std::mutex> hold(lock);
    auto period = std::chrono::duration<double>(TICK_SECONDS);
    while (!done) {
      if (changed.wait_for(hold, period, [&] { return done; })) break;
      hold.unlock();
      if (!tick(tick_context, control)) control->cancel.store(true);
      hold.lock();
    }
  }
  coordinator.join();
  if (control->cancel.load() && out->status == run_status::DONE) out->status = run_status::CANCELLED;
}

uint64_t part_point(uint64_t units, size_t i, size_t count) {
  // The sizes fall linearly from 7/4 of the mean to about 1/4: the start of
  // part i is units * F(i / count) with F(x) = (7x - 3x^2) / 4.
  using wide = unsigned __int128;
  wide n = count;
  wide x = i;
  return static_cast<uint64_t>(wide{units} * (7 * x * n - 3 * x * x) / (4 * n * n));
}

bool envelope_offsets(int fd, uint64_t start, uint64_t end, std::vector<uint64_t>* offsets, int* error_number) {
  offsets->clear();
  if (start >= end) return true;
  if (start == 0) {
    char head[5];
    ssize_t got = pread(fd, head, sizeof head, 0);
    if (got < 0) {
      *error_number = errno;
      return false;
    }
    if (!is_envelope(head, static_cast<size_t>(got))) return true;
  }
  block_reader r;
  reader_open(&r, fd, start == 0 ? 0 : start - 1, end, 0);
  r.line_start = start == 0;
  while (skip_to_envelope(&r)) {
    offsets->push_back(reader_offset(&r));
    r.begin += 5;
    r.line_start = false;
  }
  if (r.error) {
    *error_number = r.error;
    return false;
  }
  return true;
}

void copy_spread(void* to, const void* from, size_t length, int jobs) {
  constexpr size_t piece_least = size_t{4} << 20;
  size_t pieces = std::min<size_t>(jobs < 1 ? 1 : static_cast<size_t>(jobs), length / piece_least);
  if (pieces <= 1) {
    if (length) std::memcpy(to, from, length);
    return;
  }
  // Pieces of whole pages, so that no two threads fault on one.
  size_t piece = (length / pieces + 4095) & ~size_t{4095};
  auto copy = [&](size_t i) {
    size_t at = i * piece;
    if (at < length) std::memcpy(static_cast<char*>(to) + at, static_cast<const char*>(from) + at, std::min(piece, length - at));
  };
  std::vector<std::thread> threads;
  for (size_t i = 1; i < pieces; ++i) threads.emplace_back(copy, i);
  copy(0);
  for (std::thread& t : threads) t.join();
}
