// Python 3 binding of the indexing core, mailindex._core: takes the
// arguments, runs the core with the interpreter's lock released, and makes
// the result.  Worker threads come back to the interpreter only for the
// header pieces the native tables cannot decode, each on a thread state of
// its own for the calling interpreter.
#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/py_handle.h"
#include "common/version.h"
#include "indexer/index_run.h"
#include "pravik/trie.h"

namespace {

struct core_state {
  PyObject* error;
  PyObject* value_limit_error;
  PyObject* codecs_lookup;  // codecs.lookup
};

// What one call shares with its worker threads.  Everything here is touched
// with the interpreter's lock held, except `lock` and `states`.
struct host_run {
  PyInterpreterState* interpreter;
  core_state* state;
  PyObject* codec_cache;  // charset name -> codec name or None, for this call
  PyObject* progress;     // or null
  PyThreadState* caller;  // the calling thread's state while it waits
  PyObject* error;        // the first exception raised in host code
  std::mutex lock;
  std::vector<PyThreadState*> states;
};

// The worker thread's own thread state for this call, made on first use.
struct worker_thread_state {
  const host_run* run;
  PyThreadState* state;
};
thread_local worker_thread_state current_worker = {nullptr, nullptr};

void enter(host_run* run) {
  if (current_worker.run != run) {
    PyThreadState* fresh = PyThreadState_New(run->interpreter);
    {
      std::lock_guard<std::mutex> hold(run->lock);
      run->states.push_back(fresh);
    }
    current_worker = {run, fresh};
  }
  PyEval_RestoreThread(current_worker.state);
}

void leave() { PyEval_SaveThread(); }

// Keeps the first exception of the call for the caller to raise.
void keep_error(host_run* run) {
  if (run->error) {
    PyErr_Clear();
    return;
  }
#if PY_VERSION_HEX >= 0x030C0000
  run->error = PyErr_GetRaisedException();
#else
  PyObject* type;
  PyObject* traceback;
  PyErr_Fetch(&type, &run->error, &traceback);
  PyErr_NormalizeException(&type, &run->error, &traceback);
  if (traceback && run->error) PyException_SetTraceback(run->error, traceback);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
#endif
}

void raise_kept(PyObject* error) {
#if PY_VERSION_HEX >= 0x030C0000
  PyErr_SetRaisedException(error);
#else
  PyErr_Restore(reinterpret_cast<PyObject*>(Py_TYPE(error)), error, PyException_GetTraceback(error));
  Py_INCREF(Py_TYPE(error));
#endif
}

PyInterpreterState* current_interpreter() {
#if PY_VERSION_HEX >= 0x03090000
  return PyThreadState_GetInterpreter(PyThreadState_Get());
#else
  return PyThreadState_Get()->interp;
#endif
}

bool append_text(PyObject* text, code_points* out) {
  Py_ssize_t n = PyUnicode_GET_LENGTH(text);
  int kind = PyUnicode_KIND(text);
  const void* data = PyUnicode_DATA(text);
  out->reserve(out->size() + static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) out->push_back(PyUnicode_READ(kind, data, i));
  return true;
}

PyObject* text_of(const uint32_t* text, size_t length) {
  return PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, text, static_cast<Py_ssize_t>(length));
}

bool is_instance_of(PyObject* type, PyObject* wanted) {
  return type && PyErr_GivenExceptionMatches(type, wanted);
}

// The codec for a charset, as the reference path's text_codec finds it:
// None when there is none that decodes text (byte-to-byte codecs are
// refused).  A new reference, or null with an error set.
PyObject* text_codec(host_run* run, PyObject* charset) {
  PyObject* cached = PyDict_GetItemWithError(run->codec_cache, charset);  // borrowed
  if (cached) {
    Py_INCREF(cached);
    return cached;
  }
  if (PyErr_Occurred()) return nullptr;
  py_ref codec(Py_None);
  Py_INCREF(Py_None);
  py_ref parts(PyObject_CallMethod(charset, "split", "si", "*", 1));
  if (!parts) return nullptr;
  py_ref info(PyObject_CallFunctionObjArgs(run->state->codecs_lookup, PyList_GET_ITEM(parts.get(), 0), nullptr));
  if (!info) {
    PyObject* type = PyErr_Occurred();
    if (!is_instance_of(type, PyExc_LookupError) && !is_instance_of(type, PyExc_ValueError) &&
        !is_instance_of(type, PyExc_TypeError)) {
      return nullptr;
    }
    PyErr_Clear();
  } else {
    py_ref is_text(PyObject_GetAttrString(info.get(), "_is_text_encoding"));
    int text_encoding = 1;
    if (!is_text) {
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
      PyErr_Clear();
    } else {
      text_encoding = PyObject_IsTrue(is_text.get());
      if (text_encoding < 0) return nullptr;
    }
    if (text_encoding) {
      codec.reset(PyObject_GetAttrString(info.get(), "name"));
      if (!codec) return nullptr;
    }
  }
  if (PyDict_SetItem(run->codec_cache, charset, codec.get()) < 0) return nullptr;
  return codec.release();
}

// to_text of the reference path for a charset only the interpreter knows.
bool decode_in_host(host_run* run, const char* charset, size_t charset_length, const char* data, size_t length,
                    code_points* out) {
  py_ref name(PyUnicode_DecodeUTF8(charset, static_cast<Py_ssize_t>(charset_length), "surrogateescape"));
  if (!name) return false;
  py_ref codec(text_codec(run, name.get()));
  if (!codec) return false;
  if (codec.get() != Py_None) {
    py_ref bytes(PyBytes_FromStringAndSize(data, static_cast<Py_ssize_t>(length)));
    if (!bytes) return false;
    py_ref text(PyObject_CallMethod(bytes.get(), "decode", "Os", codec.get(), "replace"));
    if (!text) {
      PyObject* type = PyErr_Occurred();
      // Codecs such as idna raise whatever the error handler says.
      if (!is_instance_of(type, PyExc_UnicodeError) && !is_instance_of(type, PyExc_ValueError)) return false;
      PyErr_Clear();
    } else if (PyUnicode_Check(text.get())) {
      return append_text(text.get(), out);
    }
  }
  decode_latin1(data, length, out);
  return true;
}

bool host_decode(void* context, const char* charset, size_t charset_length, const char* data, size_t length,
                 code_points* out) {
  host_run* run = static_cast<host_run*>(context);
  enter(run);
  bool ok = decode_in_host(run, charset, charset_length, data, length, out);
  if (!ok) keep_error(run);
  leave();
  return ok;
}

// Called by the core from the waiting thread: progress, then signals.
bool host_tick(void* context, index_control* control) {
  host_run* run = static_cast<host_run*>(context);
  PyEval_RestoreThread(run->caller);
  bool go_on = true;
  if (run->progress) {
    py_ref result(PyObject_CallFunction(run->progress, "KK",
                                        static_cast<unsigned long long>(control->messages.load()),
                                        static_cast<unsigned long long>(control->bytes.load())));
    if (!result) {
      keep_error(run);
      go_on = false;
    }
  }
  if (go_on && PyErr_CheckSignals() < 0) {
    keep_error(run);
    go_on = false;
  }
  run->caller = PyEval_SaveThread();
  return go_on;
}

PyObject* text_or_empty(bool has, const code_points& text) {
  return has ? text_of(text.data(), text.size()) : PyUnicode_FromString("");
}

// Message-ID and Date as written: their bytes as UTF-8, else Latin-1.
PyObject* written_text(bool has, const std::string& value) {
  if (!has) return PyUnicode_FromString("");
  code_points text;
  decode_plain(value.data(), value.size(), &text);
  return text_of(text.data(), text.size());
}

PyObject* make_rows(const std::vector<message_row>& rows) {
  py_ref list(api::list_new(static_cast<Py_ssize_t>(rows.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < rows.size(); ++i) {
    const message_row& r = rows[i];
    const message_fields& f = r.fields;
    py_ref row(Py_BuildValue("(KKNNNN)", static_cast<unsigned long long>(r.offset),
                             static_cast<unsigned long long>(r.length), written_text(f.has_message_id, f.message_id),
                             written_text(f.has_date, f.date), text_or_empty(f.has_from, f.from),
                             text_or_empty(f.has_subject, f.subject)));
    if (!row) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), row.release());
  }
  return list.release();
}

int set_item(PyObject* dict, const char* key, PyObject* value) {
  py_ref held(value);
  if (!held) return -1;
  return PyDict_SetItemString(dict, key, held.get());
}

PyObject* make_result(const index_request& rq, const index_outcome& out, bool written) {
  py_ref result(api::dict_new());
  if (!result) return nullptr;
  PyObject* d = result.get();
  PyObject* image = Py_None;
  py_ref image_bytes;
  if (out.image && !written) {
    image_bytes.reset(PyBytes_FromStringAndSize(nullptr, out.image_length));
    if (!image_bytes) return nullptr;
    copy_spread(PyBytes_AS_STRING(image_bytes.get()), out.image, static_cast<size_t>(out.image_length), rq.jobs);
    image = image_bytes.get();
  }
  if (PyDict_SetItemString(d, "image", image) < 0 ||
      set_item(d, "image_size", PyLong_FromLong(out.image ? out.image_length : 0)) < 0 ||
      set_item(d, "messages", PyLong_FromUnsignedLongLong(out.messages)) < 0 ||
      set_item(d, "tokens", PyLong_FromUnsignedLongLong(out.tokens)) < 0 ||
      set_item(d, "distinct_tokens", PyLong_FromUnsignedLongLong(out.distinct_tokens)) < 0 ||
      set_item(d, "trie_nodes", PyLong_FromLong(out.trie_nodes)) < 0 ||
      set_item(d, "bytes_read", PyLong_FromUnsignedLongLong(out.bytes_read)) < 0 ||
      set_item(d, "seconds", Py_BuildValue("(ddd)", out.parallel_seconds, out.store_seconds, out.pack_seconds)) < 0) {
    return nullptr;
  }
  py_ref vanished(api::list_new(0));
  if (!vanished) return nullptr;
  for (size_t i : out.vanished) {
    const std::string& path = (*rq.files)[i];
    py_ref name(PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size())));
    if (!name || PyList_Append(vanished.get(), name.get()) < 0) return nullptr;
  }
  if (PyDict_SetItemString(d, "vanished", vanished.get()) < 0) return nullptr;
  if (rq.rows) {
    if (set_item(d, "rows", make_rows(out.rows)) < 0) return nullptr;
  } else if (PyDict_SetItemString(d, "rows", Py_None) < 0) {
    return nullptr;
  }
  return result.release();
}

PyObject* raise_limit(core_state* state, const index_outcome& out) {
  py_ref key(api::text_from_units(out.overfull_token.data(), out.overfull_token.size()));
  if (!key) return nullptr;
  py_ref message(PyUnicode_FromFormat(
      "the key %R has %llu values, more than the image format holds for one key at its node",
      key.get(), static_cast<unsigned long long>(out.overfull_count)));
  if (!message) return nullptr;
  py_ref error(PyObject_CallFunctionObjArgs(state->value_limit_error, message.get(), nullptr));
  if (!error) return nullptr;
  py_ref count(PyLong_FromUnsignedLongLong(out.overfull_count));
  if (!count || PyObject_SetAttrString(error.get(), "key", key.get()) < 0 ||
      PyObject_SetAttrString(error.get(), "count", count.get()) < 0) {
    return nullptr;
  }
  PyErr_SetObject(state->value_limit_error, error.get());
  return nullptr;
}

// The stores being given back on threads of their own.  Never destroyed,
// as a free may still run while the process exits.
struct pending_frees {
  std::mutex lock;
  std::condition_variable done;
  size_t count = 0;
};

pending_frees*& frees();

// A forked child has none of its parent's threads, and the lock may have
// been held at the fork: it starts with none pending (the stores being
// freed stay its parent's business).
void frees_after_fork() { frees() = new pending_frees; }

pending_frees*& frees() {
  static pending_frees* p = [] {
    pthread_atfork(nullptr, nullptr, frees_after_fork);
    return new pending_frees;
  }();
  return p;
}

// A big store (tens of megabytes at half a million messages) takes a
// sixtieth of a second to give back: a thread of its own does it, so that
// the caller has the result as soon as the image is copied.
void free_store(trie* t) {
  constexpr uint64_t big = uint64_t{4} << 20;
  uint64_t bytes = uint64_t{t->word_capacity} * sizeof(uint32_t) + uint64_t{t->slot_capacity} * sizeof(trie_node);
  if (bytes < big) {
    trie_free(t);
    return;
  }
  pending_frees* p = frees();
  {
    std::lock_guard<std::mutex> hold(p->lock);
    ++p->count;
  }
  std::thread([t, p] {
    trie_free(t);
    std::lock_guard<std::mutex> hold(p->lock);
    if (--p->count == 0) p->done.notify_all();
  }).detach();
}

// A run starts once the stores of the runs before it are given back: the
// unmapping holds the lock of the address space that the run's thread
// stacks and page faults wait for, which held its threads back by
// milliseconds.
void wait_for_frees() {
  pending_frees* p = frees();
  std::unique_lock<std::mutex> hold(p->lock);
  p->done.wait(hold, [p] { return p->count == 0; });
}

// The whole image written at the descriptor's position: 0, or the errno.
// A megabyte a call, as the command line writes: single calls of tens of
// megabytes stalled in the kernel for a sixth of a second in some runs.
// The disk write of every 8 MB is started as soon as it is in the file,
// so the caller's fsync waits for the last few only (at half a million
// messages: 2-5 ms instead of 15-21).
int write_all(int fd, const uint8_t* data, size_t length) {
  constexpr off_t flush_every = off_t{8} << 20;
  off_t at = lseek(fd, 0, SEEK_CUR);  // -1 for a pipe: nothing to start
  off_t flushed = at;
  while (length > 0) {
    ssize_t n = write(fd, data, std::min<size_t>(length, size_t{1} << 20));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data += n;
    length -= static_cast<size_t>(n);
#ifdef SYNC_FILE_RANGE_WRITE
    if (at >= 0) {
      at += n;
      if (at - flushed >= flush_every) {
        sync_file_range(fd, flushed, at - flushed, SYNC_FILE_RANGE_WRITE);  // a hint: its failure changes nothing
        flushed = at;
      }
    }
#endif
  }
  return 0;
}

// Runs the request with the lock released and turns the outcome into the
// result or an exception.  `where` names the input in messages.  With
// write_to (a descriptor, else -1) the image goes there, still without the
// lock, instead of into a bytes object the caller would write out again.
PyObject* run(PyObject* module, index_request* rq, PyObject* progress, const char* where, int write_to) {
  core_state* state = static_cast<core_state*>(PyModule_GetState(module));
  host_run host;
  host.interpreter = current_interpreter();
  host.state = state;
  host.codec_cache = PyDict_New();
  if (!host.codec_cache) return nullptr;
  host.progress = progress == Py_None ? nullptr : progress;
  host.error = nullptr;
  rq->host = {&host, host_decode};

  index_control control;
  index_outcome out;
  int write_error = 0;
  host.caller = PyEval_SaveThread();
  wait_for_frees();
  run_index(*rq, &control, host_tick, &host, &out);
  bool written = write_to >= 0 && !host.error && out.status == run_status::DONE && out.image;
  if (written) write_error = write_all(write_to, out.image, static_cast<size_t>(out.image_length));
  PyEval_RestoreThread(host.caller);
  for (PyThreadState* ts : host.states) {
    PyThreadState_Clear(ts);
    PyThreadState_Delete(ts);
  }
  Py_DECREF(host.codec_cache);

  PyObject* result = nullptr;
  if (host.error) {
    raise_kept(host.error);  // takes the reference
  } else {
    switch (out.status) {
      case run_status::DONE:
        if (write_error) {
          errno = write_error;
          PyErr_SetFromErrno(PyExc_OSError);
        } else {
          result = make_result(*rq, out, written);
        }
        break;
      case run_status::CANCELLED:
        PyErr_SetNone(PyExc_KeyboardInterrupt);
        break;
      case run_status::READ_FAILED: {
        errno = out.error_number;
        const char* path = rq->files ? (*rq->files)[out.error_path].c_str() : where;
        PyErr_SetFromErrnoWithFilename(PyExc_OSError, path);
        break;
      }
      case run_status::TOO_MANY:
        PyErr_Format(state->error, "%s %s more messages than 32-bit values can number", where,
                     rq->files ? "hold" : "holds");
        break;
      case run_status::NO_MEMORY:
        PyErr_NoMemory();
        break;
      case run_status::HOST_FAILED:
        PyErr_SetString(state->error, "a charset's decoder failed");
        break;
      case run_status::OVERFULL:
        raise_limit(state, out);
        break;
      case run_status::TOO_LARGE:
        PyErr_Format(state->error, "the index of %s is too large for one image", where);
        break;
    }
  }
  if (out.store) free_store(out.store);
  return result;
}

// write_to: None, or a descriptor or an object with fileno().
bool take_descriptor(PyObject* write_to, int* fd) {
  *fd = -1;
  if (write_to == Py_None) return true;
  *fd = PyObject_AsFileDescriptor(write_to);
  return *fd >= 0;
}

bool take_options(PyObject* first, PyObject* jobs, index_request* rq) {
  unsigned long long number = PyLong_AsUnsignedLongLong(first);
  if (PyErr_Occurred()) return false;
  if (number < 1 || number > MAX_MESSAGES) {
    PyErr_SetString(PyExc_ValueError, "first_number must be between 1 and 2**31 - 1");
    return false;
  }
  long n = PyLong_AsLong(jobs);
  if (n == -1 && PyErr_Occurred()) return false;
  if (n < 1 || n > 1024) {
    PyErr_SetString(PyExc_ValueError, "jobs must be between 1 and 1024");
    return false;
  }
  rq->first_number = static_cast<uint32_t>(number);
  rq->jobs = static_cast<int>(n);
  return true;
}

// An open mbox and the range [start, end) of it to read, end clamped to the
// file's size at the call.
struct mbox_file {
  int fd = -1;
  uint64_t start = 0;
  uint64_t end = 0;
  ~mbox_file() {
    if (fd >= 0) close(fd);
  }
};

bool open_mbox(PyObject* module, const char* path, PyObject* start_obj, PyObject* end_obj, mbox_file* f) {
  unsigned long long start = PyLong_AsUnsignedLongLong(start_obj);
  if (PyErr_Occurred()) return false;
  unsigned long long end = UINT64_MAX;
  if (end_obj != Py_None) {
    end = PyLong_AsUnsignedLongLong(end_obj);
    if (PyErr_Occurred()) return false;
  }
  // Not blocking: a FIFO would wait for a writer in open().
  Py_BEGIN_ALLOW_THREADS f->fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  Py_END_ALLOW_THREADS if (f->fd < 0) {
    PyErr_SetFromErrnoWithFilename(PyExc_OSError, path);
    return false;
  }
  struct stat st;
  if (fstat(f->fd, &st) < 0) {
    PyErr_SetFromErrnoWithFilename(PyExc_OSError, path);
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    PyErr_SetFromErrnoWithFilename(PyExc_OSError, path);
    return false;
  }
  // Blocks are read at offsets, which only a regular file has.
  if (!S_ISREG(st.st_mode)) {
    core_state* state = static_cast<core_state*>(PyModule_GetState(module));
    PyErr_Format(state->error, "%s is not a regular file", path);
    return false;
  }
  uint64_t size = static_cast<uint64_t>(st.st_size);
  f->end = end < size ? end : size;
  f->start = start < f->end ? start : f->end;
  return true;
}

PyObject* py_envelope_offsets(PyObject* module, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"path", "start", "end", nullptr};
  PyObject* path = nullptr;
  PyObject* start = nullptr;
  PyObject* end = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O&|O!O:envelope_offsets", const_cast<char**>(keywords),
                                   PyUnicode_FSConverter, &path, &PyLong_Type, &start, &end)) {
    return nullptr;
  }
  py_ref path_bytes(path);
  py_ref zero(PyLong_FromLong(0));
  if (!zero) return nullptr;
  mbox_file f;
  if (!open_mbox(module, PyBytes_AS_STRING(path), start ? start : zero.get(), end, &f)) return nullptr;
  std::vector<uint64_t> offsets;
  int error_number = 0;
  bool ok;
  Py_BEGIN_ALLOW_THREADS ok = envelope_offsets(f.fd, f.start, f.end, &offsets, &error_number);
  Py_END_ALLOW_THREADS if (!ok) {
    errno = error_number;
    return PyErr_SetFromErrnoWithFilename(PyExc_OSError, PyBytes_AS_STRING(path));
  }
  py_ref list(api::list_new(static_cast<Py_ssize_t>(offsets.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < offsets.size(); ++i) {
    PyObject* n = PyLong_FromUnsignedLongLong(offsets[i]);
    if (!n) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), n);
  }
  return list.release();
}

PyObject* py_index_mbox(PyObject* module, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"path", "start", "end", "first_number", "jobs", "progress", "rows", "pack",
                                   "write_to", "_block", nullptr};
  PyObject* path = nullptr;
  PyObject* start = nullptr;
  PyObject* end = Py_None;
  PyObject* first = nullptr;
  PyObject* jobs = nullptr;
  PyObject* progress = Py_None;
  int rows = 0;
  int pack = 1;
  PyObject* write_to = Py_None;
  Py_ssize_t block = 0;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O&|O!OO!O!OppOn:index_mbox", const_cast<char**>(keywords),
                                   PyUnicode_FSConverter, &path, &PyLong_Type, &start, &end, &PyLong_Type,
                                   &first, &PyLong_Type, &jobs, &progress, &rows, &pack, &write_to, &block)) {
    return nullptr;
  }
  py_ref path_bytes(path);
  int out_fd;
  if (!take_descriptor(write_to, &out_fd)) return nullptr;
  py_ref one(PyLong_FromLong(1));
  py_ref zero(PyLong_FromLong(0));
  if (!one || !zero) return nullptr;
  index_request rq{};
  if (!take_options(first ? first : one.get(), jobs ? jobs : one.get(), &rq)) return nullptr;
  mbox_file f;
  if (!open_mbox(module, PyBytes_AS_STRING(path), start ? start : zero.get(), end, &f)) return nullptr;
  rq.fd = f.fd;
  rq.start = f.start;
  rq.end = f.end;
  rq.files = nullptr;
  rq.rows = rows != 0;
  rq.pack = pack != 0;
  rq.block = block > 0 ? static_cast<size_t>(block) : 0;
  return run(module, &rq, progress, PyBytes_AS_STRING(path), out_fd);
}

PyObject* py_index_files(PyObject* module, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"paths", "first_number", "jobs", "progress", "rows", "pack", "write_to", nullptr};
  PyObject* paths = nullptr;
  PyObject* first = nullptr;
  PyObject* jobs = nullptr;
  PyObject* progress = Py_None;
  int rows = 0;
  int pack = 1;
  PyObject* write_to = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O!O!OppO:index_files", const_cast<char**>(keywords), &paths,
                                   &PyLong_Type, &first, &PyLong_Type, &jobs, &progress, &rows, &pack, &write_to)) {
    return nullptr;
  }
  int out_fd;
  if (!take_descriptor(write_to, &out_fd)) return nullptr;
  py_ref one(PyLong_FromLong(1));
  if (!one) return nullptr;
  index_request rq{};
  if (!take_options(first ? first : one.get(), jobs ? jobs : one.get(), &rq)) return nullptr;
  py_ref sequence(PySequence_Fast(paths, "paths must be a sequence of file names"));
  if (!sequence) return nullptr;
  std::vector<std::string> files;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(sequence.get()); ++i) {
    PyObject* encoded = nullptr;
    if (!PyUnicode_FSConverter(PySequence_Fast_GET_ITEM(sequence.get(), i), &encoded)) return nullptr;
    py_ref held(encoded);
    files.emplace_back(PyBytes_AS_STRING(encoded), static_cast<size_t>(PyBytes_GET_SIZE(encoded)));
  }
  rq.fd = -1;
  rq.files = &files;
  rq.rows = rows != 0;
  rq.pack = pack != 0;
  rq.block = 0;
  return run(module, &rq, progress, "the message files", out_fd);
}

PyMethodDef core_methods[] = {
    {"envelope_offsets", as_cfunction(py_envelope_offsets), METH_VARARGS | METH_KEYWORDS,
     "envelope_offsets(path, start=0, end=None) -> list of the offsets of the envelope lines in [start, end)"},
    {"index_mbox", as_cfunction(py_index_mbox), METH_VARARGS | METH_KEYWORDS,
     "index_mbox(path, start=0, end=None, first_number=1, jobs=1, progress=None, rows=False, pack=True, "
     "write_to=None)\n"
     "-> dict: the image and the counts of the messages whose envelope lines start in [start, end)"},
    {"index_files", as_cfunction(py_index_files), METH_VARARGS | METH_KEYWORDS,
     "index_files(paths, first_number=1, jobs=1, progress=None, rows=False, pack=True, write_to=None)\n"
     "-> dict: the image and the counts of the files, each one message"},
    {nullptr, nullptr, 0, nullptr}};

int core_exec(PyObject* module) {
  core_state* state = static_cast<core_state*>(PyModule_GetState(module));
  state->error = PyErr_NewException("mailindex._core.Error", nullptr, nullptr);
  if (!state->error) return -1;
  state->value_limit_error = PyErr_NewException("mailindex._core.ValueLimitError", state->error, nullptr);
  if (!state->value_limit_error) return -1;
  py_ref codecs(PyImport_ImportModule("codecs"));
  if (!codecs) return -1;
  state->codecs_lookup = PyObject_GetAttrString(codecs.get(), "lookup");
  if (!state->codecs_lookup) return -1;
  if (PyModule_AddStringConstant(module, "__version__", PRAVIK_QUILLET_VERSION) < 0 ||
      PyModule_AddIntConstant(module, "MAX_MESSAGES", static_cast<long>(MAX_MESSAGES)) < 0 ||
      compat::add_object(module, "Error", state->error) < 0 ||
      compat::add_object(module, "ValueLimitError", state->value_limit_error) < 0) {
    return -1;
  }
  return 0;
}

PyModuleDef_Slot core_slots[] = {{Py_mod_exec, reinterpret_cast<void*>(core_exec)}, {0, nullptr}};

PyModuleDef core_module = {PyModuleDef_HEAD_INIT,
                           "mailindex._core",
                           "The native indexing core of mailindex.",
                           sizeof(core_state),
                           core_methods,
                           core_slots,
                           compat::traverse_state<core_state>,
                           compat::clear_state<core_state>,
                           compat::free_state<core_state>};

}  // namespace

COMPAT_EXPORT PyObject* PyInit__core(void) { return PyModuleDef_Init(&core_module); }
