#include "indexer/index_run.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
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
// Mail runs to a posting every 60-odd bytes (a header's two dozen tokens, a
// short body); a reservation past the need costs address space only.
constexpr uint64_t BYTES_A_POSTING = 32;
constexpr uint64_t MAX_RESERVED_POSTINGS = uint64_t{1} << 24;

// What one worker is given and hands back: plain arrays the merge consumes.
struct work_part {
  uint64_t start;  // mbox: the byte range; files: the index range
  uint64_t end;
  bool single;     // the mbox range is one message (no envelope line)
  token_table table;
  std::vector<message_row> rows;
  std::vector<size_t> vanished;
  uint64_t messages;
  uint64_t tokens;
  uint64_t bytes;
  run_status status;
  int error_number;
  size_t error_path;
};

struct worker {
  const index_request* request;
  index_control* control;
  work_part* part;
  tokenizer tk;
  token_batch batch;
  uint16_t* room;  // where the tokenizer writes the next token: in the batch
  std::string header;
  uint64_t reported_bytes;
  uint64_t unreported_messages;
  uint64_t cap;  // messages this part may hold at most
};

void post_token(void* context, const uint16_t* units, size_t length) {
  worker* w = static_cast<worker*>(context);
  uint32_t message = static_cast<uint32_t>(w->part->messages);
  if (units == w->room) {
    token_batch_commit(&w->batch, length, message);
  } else if (token_batch_room(&w->batch, length)) {
    token_batch_add(&w->batch, units, length, message);
  } else {
    token_post_batch(&w->part->table, &w->batch);
    token_post(&w->part->table, units, length, message);
  }
  if (!token_batch_room(&w->batch, MAX_TOKEN_UNITS + 2)) token_post_batch(&w->part->table, &w->batch);
  w->room = w->batch.units + w->batch.fill;
}

void report(worker* w, uint64_t bytes_done, bool final) {
  if (++w->unreported_messages < PROGRESS_EVERY && !final) return;
  w->control->messages.fetch_add(w->unreported_messages, std::memory_order_relaxed);
  w->control->bytes.fetch_add(bytes_done - w->reported_bytes, std::memory_order_relaxed);
  w->reported_bytes = bytes_done;
  w->unreported_messages = 0;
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
  token_sink sink = {w, post_token, &w->room};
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

void run_mbox_part(worker* w) {
  work_part* part = w->part;
  block_reader r;
  reader_open(&r, w->request->fd, part->start, part->end, w->request->block);
  if (part->single) {
    if (read_single_header(&r, &w->header, true)) index_message(w, &w->header[0], w->header.size(), 0, part->end);
    if (r.error) read_failed(part, r.error, 0);
    report(w, reader_offset(&r) - part->start, true);
    return;
  }
  // Room for the postings the part is likely to hold, so that the arrays
  // are not copied and faulted in again at each doubling on the way.
  uint64_t likely = (part->end - part->start) / BYTES_A_POSTING;
  size_t room = static_cast<size_t>(likely < MAX_RESERVED_POSTINGS ? likely : MAX_RESERVED_POSTINGS);
  part->table.post_tokens.reserve(room);
  part->table.post_messages.reserve(room);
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
  block_reader r;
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
  if (w->request->files) {
    run_file_part(w);
  } else {
    run_mbox_part(w);
  }
  token_post_batch(&w->part->table, &w->batch);
}

// Cuts [start, end) into up to `jobs` parts at envelope lines.
bool cut_mbox(const index_request& rq, std::vector<work_part>* parts, int* error_number) {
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
      parts->resize(1);
      (*parts)[0].start = 0;
      (*parts)[0].end = end;
      (*parts)[0].single = true;
      return true;
    }
  }
  int jobs = rq.jobs < 1 ? 1 : rq.jobs;
  std::vector<uint64_t> cuts{start};
  for (int i = 1; i < jobs; ++i) {
    uint64_t at = start + (end - start) / static_cast<uint64_t>(jobs) * static_cast<uint64_t>(i);
    if (at <= cuts.back()) continue;
    int64_t cut = next_envelope(rq.fd, at, end, rq.block, error_number);
    if (cut < 0) return false;
    if (static_cast<uint64_t>(cut) > cuts.back() && static_cast<uint64_t>(cut) < end) cuts.push_back(cut);
  }
  parts->resize(cuts.size());
  for (size_t i = 0; i < cuts.size(); ++i) {
    (*parts)[i].start = cuts[i];
    (*parts)[i].end = i + 1 < cuts.size() ? cuts[i + 1] : end;
    (*parts)[i].single = false;
  }
  return true;
}

void cut_files(const index_request& rq, std::vector<work_part>* parts) {
  size_t n = rq.files->size();
  size_t jobs = rq.jobs < 1 ? 1 : static_cast<size_t>(rq.jobs);
  if (jobs > n) jobs = n ? n : 1;
  parts->resize(jobs);
  for (size_t i = 0; i < jobs; ++i) {
    (*parts)[i].start = n * i / jobs;
    (*parts)[i].end = n * (i + 1) / jobs;
    (*parts)[i].single = true;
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

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void finish(const index_request& rq, index_control* control, std::vector<work_part>* parts, index_outcome* out,
            std::chrono::steady_clock::time_point started) {
  if (control->cancel.load()) {
    out->status = run_status::CANCELLED;
    return;
  }
  if (first_failure(*parts, out)) return;
  std::vector<const token_table*> tables;
  std::vector<uint32_t> first;
  uint64_t number = rq.first_number;
  for (work_part& p : *parts) {
    tables.push_back(&p.table);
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
  merge_postings(tables, first, &merged);
  for (work_part& p : *parts) p.table = token_table();
  if (control->cancel.load()) {
    out->status = run_status::CANCELLED;
    return;
  }
  out->distinct_tokens = merged.keys.entries.size();
  out->parallel_seconds = seconds_since(started);
  auto loading = std::chrono::steady_clock::now();
  trie* t = postings_trie(merged);
  out->store = t;
  out->trie_nodes = t->node_count;
  out->store_seconds = seconds_since(loading);
  if (!rq.pack) return;
  uint32_t token;
  if (overfull_key(t, merged, &token, &out->overfull_count)) {
    const token_entry& e = merged.keys.entries[token];
    out->overfull_token.assign(merged.keys.units.begin() + e.key, merged.keys.units.begin() + e.key + e.length);
    out->status = run_status::OVERFULL;
    return;
  }
  merged = merged_postings();
  auto packing = std::chrono::steady_clock::now();
  out->image = trie_pack(t, &out->image_length);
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
  std::vector<work_part> parts;
  std::thread coordinator([&] {
    int error_number = 0;
    bool cut = true;
    if (rq.files) {
      cut_files(rq, &parts);
    } else {
      cut = cut_mbox(rq, &parts, &error_number);
    }
    if (!cut) {
      out->status = run_status::READ_FAILED;
      out->error_number = error_number;
    } else {
      std::vector<worker> workers(parts.size());
      std::vector<std::thread> threads;
      uint64_t cap = MAX_MESSAGES - rq.first_number + 1;
      for (size_t i = 0; i < parts.size(); ++i) {
        work_part& p = parts[i];
        p.messages = p.tokens = p.bytes = 0;
        p.status = run_status::DONE;
        p.error_number = 0;
        p.error_path = 0;
        worker& w = workers[i];
        w.request = &rq;
        w.control = control;
        w.part = &p;
        tokenizer_init(&w.tk, rq.host);
        w.batch.count = w.batch.fill = 0;
        w.room = w.batch.units;
        w.reported_bytes = 0;
        w.unreported_messages = 0;
        w.cap = cap;
      }
      for (size_t i = 1; i < parts.size(); ++i) threads.emplace_back(run_part, &workers[i]);
      run_part(&workers[0]);
      for (std::thread& t : threads) t.join();
      for (size_t i = 0; i < parts.size(); ++i) parts[i].tokens = workers[i].tk.tokens;
      finish(rq, control, &parts, out, started);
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
