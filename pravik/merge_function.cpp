// pravik.merge: packed images merged into one, each image's values shifted
// by its offset, as if their union had been packed.
#include <cerrno>
#include <cstdint>

#include "pravik/file_commit.h"
#include "pravik/image_reader.h"
#include "pravik/module.h"
#include "pravik/trie_merge.h"

namespace binding {
namespace {

// Owns what one call builds in C++.
struct merge_work {
  trie* store = nullptr;
  merge_source* sources = nullptr;
  merge_report report{};
  pack_refusal refusal{};
  merge_work() = default;
  merge_work(const merge_work&) = delete;
  merge_work& operator=(const merge_work&) = delete;
  ~merge_work() {
    if (store) trie_free(store);
    CHECKED_FREE(sources);
    image_error_clear(&report.error);
    pack_refusal_clear(&refusal);
  }
};

PyObject* raise_error(PyObject* module, PyObject* message) {
  if (message) {
    PyErr_SetObject(compat::module_state<pravik_state>(module)->error, message);
    Py_DECREF(message);
  }
  return nullptr;
}

PyObject* merge_failure(PyObject* module, merge_work* work) {
  size_t at = work->report.source;
  switch (work->report.status) {
    case merge_status::out_of_range:
      PyErr_Format(PyExc_ValueError, "image %d: a value shifted by its offset leaves 0..2**31-1",
                   static_cast<int>(at));
      return nullptr;
    case merge_status::overlap:
      PyErr_Format(PyExc_ValueError, "image %d: its shifted values overlap another image's range",
                   static_cast<int>(at));
      return nullptr;
    case merge_status::malformed:
      image_explain(work->sources[at].reader, &work->report.error);
      return raise_error(module, PyUnicode_FromFormat("image %d: %s", static_cast<int>(at),
                                                      work->report.error.message));
    case merge_status::merged:
      break;
  }
  return nullptr;
}

// The store packs to nothing: say which key passes the format's caps.
PyObject* pack_failure(PyObject* module, merge_work* work) {
  if (!trie_pack_refusal(work->store, &work->refusal)) {
    return raise_error(module, PyUnicode_FromString("the merged image would pass 2**31-1 bytes"));
  }
  py_ref key(api::text_from_units(work->refusal.key, work->refusal.key_length));
  if (!key) return nullptr;
  if (work->refusal.child_count > 8191) {
    return raise_error(module, PyUnicode_FromFormat("key %R continues with %d labels; the format holds at "
                                                    "most 8191", key.get(), work->refusal.child_count));
  }
  return raise_error(module, PyUnicode_FromFormat("key %R holds %d values at a node with %d children; the "
                                                  "format holds at most %u there", key.get(),
                                                  work->refusal.value_count, work->refusal.child_count,
                                                  work->refusal.value_cap));
}

}  // namespace

PyObject* merge_images(PyObject* module, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"images", "offsets", "path", nullptr};
  PyObject* images = nullptr;
  PyObject* offsets = nullptr;
  PyObject* path_object = Py_None;
  if (!api::parse_tuple_kw(args, kwargs, "OO|O:merge", const_cast<char**>(keywords), &images, &offsets,
                           &path_object)) {
    return nullptr;
  }
  compat::path_argument path;
  if (path_object != Py_None) {
    py_ref path_args(PyTuple_Pack(1, path_object));
    if (!path_args || !api::parse_tuple(path_args.get(), COMPAT_PATH_FORMAT ":merge", COMPAT_PATH_TARGETS(path))) {
      return nullptr;
    }
  }
  // Own sequences: the readers point into images that these keep alive.
  py_ref image_list(PySequence_Fast(images, "images must be a sequence of pravik.Image objects"));
  if (!image_list) return nullptr;
  py_ref offset_list(PySequence_Fast(offsets, "offsets must be a sequence of ints"));
  if (!offset_list) return nullptr;
  Py_ssize_t count = PySequence_Fast_GET_SIZE(image_list.get());
  if (PySequence_Fast_GET_SIZE(offset_list.get()) != count) {
    return value_error("images and offsets must have the same length");
  }
  merge_work work;
  work.sources = static_cast<merge_source*>(CHECKED_CALLOC(count ? count : 1, sizeof(merge_source)));
  for (Py_ssize_t i = 0; i < count; ++i) {
    const image_reader* reader = image_reader_of(module, PySequence_Fast_GET_ITEM(image_list.get(), i));
    if (!reader) return nullptr;
    int64_t offset = 0;
    if (!compat::exact_int(PySequence_Fast_GET_ITEM(offset_list.get(), i), &offset)) {
      return value_error("offsets must be ints between -2**32 and 2**32");
    }
    if (offset < -(int64_t{1} << 32) || offset > (int64_t{1} << 32)) {
      return value_error("offsets must be ints between -2**32 and 2**32");
    }
    work.sources[i] = merge_source{reader, offset};
  }
  work.store = trie_new();
  if (trie_merge(work.store, work.sources, static_cast<size_t>(count), &work.report) != merge_status::merged) {
    return merge_failure(module, &work);
  }
  int32_t length = 0;
  const uint8_t* image = trie_pack(work.store, &length);
  if (!image) return pack_failure(module, &work);
  if (path_object == Py_None) return api::bytes_from(reinterpret_cast<const char*>(image), length);
  int error_number = 0;
  bool written = false;
  Py_BEGIN_ALLOW_THREADS
  written = commit_file(path.path(), image, static_cast<size_t>(length), &error_number);
  Py_END_ALLOW_THREADS
  if (!written) {
    errno = error_number;
    return PyErr_SetFromErrnoWithFilename(PyExc_IOError, path.path());
  }
  Py_RETURN_NONE;
}

}  // namespace binding
