/* What the header functions cannot beat: for bytes arguments, the same
 * result objects as quillet's (the same shared field names and charsets,
 * the argument itself for a text that is one plain piece), found by the
 * cheapest scan there is: memchr and memmem for the separators, and only
 * for the forms the bench's mailbox holds.  It is no parser: malformed
 * input gets whatever falls out.  Built for `make bench` only, Python 3. */
#define PY_SSIZE_T_CLEAN
#define _GNU_SOURCE /* memmem */
#include <Python.h>
#include <string.h>

#define SHARED_SLOTS 64
#define SCRATCH 4096

/* Field names and charsets recur: the object made last for a slot is
 * handed out again, as quillet's binding does. */
static PyObject* shared[SHARED_SLOTS];

static PyObject* shared_text(const char* s, Py_ssize_t n, int native) {
  unsigned slot = (unsigned)n * 31u;
  if (n > 0) slot += (unsigned char)s[0] * 7u + (unsigned char)s[n - 1];
  slot = (slot + (unsigned)native) % SHARED_SLOTS;
  PyObject* held = shared[slot];
  if (held) {
    int same = native ? PyUnicode_CheckExact(held) && PyUnicode_GET_LENGTH(held) == n &&
                            memcmp(PyUnicode_DATA(held), s, (size_t)n) == 0
                      : PyBytes_CheckExact(held) && PyBytes_GET_SIZE(held) == n &&
                            memcmp(PyBytes_AS_STRING(held), s, (size_t)n) == 0;
    if (same) {
      Py_INCREF(held);
      return held;
    }
  }
  PyObject* made = native ? PyUnicode_FromStringAndSize(s, n) : PyBytes_FromStringAndSize(s, n);
  if (!made) return NULL;
  Py_INCREF(made);
  Py_XSETREF(shared[slot], made);
  return made;
}

/* A METH_O function gets any object; the bench passes bytes only. */
static int refuse(PyObject* arg) {
  if (PyBytes_CheckExact(arg)) return 0;
  PyErr_SetString(PyExc_TypeError, "quillet_floor takes bytes only");
  return 1;
}

static int is_blank(char c) { return c == ' ' || c == '\t'; }
static int is_white(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

/* ------------------------------------------------------------------------
 * parse_header: lines by memchr, the name up to the colon by memchr. */

struct piece {
  const char* s;
  Py_ssize_t n;
};
#define MAX_PIECES 64

static int store_field(PyObject* dict, const char* name, Py_ssize_t name_n, struct piece* pieces,
                       int count) {
  PyObject* value;
  if (count == 1) {
    value = PyBytes_FromStringAndSize(pieces[0].s, pieces[0].n);
  } else {
    Py_ssize_t total = count - 1;
    for (int i = 0; i < count; ++i) total += pieces[i].n;
    value = PyBytes_FromStringAndSize(NULL, total);
    if (value) {
      char* out = PyBytes_AS_STRING(value);
      for (int i = 0; i < count; ++i) {
        if (i) *out++ = ' ';
        memcpy(out, pieces[i].s, (size_t)pieces[i].n);
        out += pieces[i].n;
      }
    }
  }
  if (!value) return -1;
  PyObject* key = shared_text(name, name_n, 0);
  if (!key) {
    Py_DECREF(value);
    return -1;
  }
  PyObject* list = PyDict_GetItem(dict, key);
  int rc = 0;
  if (list) {
    rc = PyList_Append(list, value);
  } else {
    list = PyList_New(1);
    if (!list) {
      rc = -1;
    } else {
      Py_INCREF(value);
      PyList_SET_ITEM(list, 0, value);
      rc = PyDict_SetItem(dict, key, list);
      Py_DECREF(list);
    }
  }
  Py_DECREF(key);
  Py_DECREF(value);
  return rc;
}

static PyObject* floor_parse_header(PyObject* self, PyObject* arg) {
  (void)self;
  if (refuse(arg)) return NULL;
  const char* p = PyBytes_AS_STRING(arg);
  const char* end = p + PyBytes_GET_SIZE(arg);
  PyObject* dict = PyDict_New();
  if (!dict) return NULL;
  const char* name = NULL;
  Py_ssize_t name_n = 0;
  struct piece pieces[MAX_PIECES];
  int count = 0;
  while (p < end) {
    const char* nl = memchr(p, '\n', (size_t)(end - p));
    const char* line_end = nl ? nl : end;
    const char* next = nl ? nl + 1 : end;
    if (line_end > p && line_end[-1] == '\r') --line_end;
    if (line_end == p) break; /* the empty line */
    if (is_blank(*p)) {
      while (p < line_end && is_blank(*p)) ++p;
      if (name && count < MAX_PIECES) pieces[count++] = (struct piece){p, line_end - p};
    } else {
      if (name && store_field(dict, name, name_n, pieces, count) < 0) goto fail;
      const char* colon = memchr(p, ':', (size_t)(line_end - p));
      if (!colon) {
        name = NULL;
        break;
      }
      const char* name_end = colon;
      while (name_end > p && is_blank(name_end[-1])) --name_end;
      name = p;
      name_n = name_end - p;
      const char* value = colon + 1;
      while (value < line_end && is_blank(*value)) ++value;
      pieces[0] = (struct piece){value, line_end - value};
      count = 1;
    }
    p = next;
  }
  if (name && store_field(dict, name, name_n, pieces, count) < 0) goto fail;
  return dict;
fail:
  Py_DECREF(dict);
  return NULL;
}

/* ------------------------------------------------------------------------
 * decode_header: "=?" by memmem, the two '?' by memchr, "?=" by memmem. */

static int add_pair(PyObject* list, PyObject* first, PyObject* second) {
  if (!first || !second) {
    Py_XDECREF(first);
    Py_XDECREF(second);
    return -1;
  }
  PyObject* pair = PyTuple_New(2);
  if (!pair) {
    Py_DECREF(first);
    Py_DECREF(second);
    return -1;
  }
  PyTuple_SET_ITEM(pair, 0, first);
  PyTuple_SET_ITEM(pair, 1, second);
  int rc = PyList_Append(list, pair);
  Py_DECREF(pair);
  return rc;
}

/* Digit and symbol values by table, -1 for none; filled at import. */
static signed char hex_value[256];
static signed char base64_value[256];

static void fill_tables(void) {
  const char* digits = "0123456789ABCDEF";
  const char* symbols = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  memset(hex_value, -1, sizeof hex_value);
  memset(base64_value, -1, sizeof base64_value);
  for (int i = 0; i < 16; ++i) {
    hex_value[(unsigned char)digits[i]] = (signed char)i;
    if (i >= 10) hex_value[(unsigned char)(digits[i] + 32)] = (signed char)i;
  }
  for (int i = 0; i < 64; ++i) base64_value[(unsigned char)symbols[i]] = (signed char)i;
}

static int hex(char c) { return hex_value[(unsigned char)c]; }
static int base64(char c) { return base64_value[(unsigned char)c]; }

static Py_ssize_t decode_q(char* out, const char* in, Py_ssize_t n) {
  Py_ssize_t o = 0;
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (in[i] == '=' && i + 2 < n && hex(in[i + 1]) >= 0 && hex(in[i + 2]) >= 0) {
      out[o++] = (char)(hex(in[i + 1]) * 16 + hex(in[i + 2]));
      i += 2;
    } else {
      out[o++] = in[i] == '_' ? ' ' : in[i];
    }
  }
  return o;
}

static Py_ssize_t decode_b(char* out, const char* in, Py_ssize_t n) {
  Py_ssize_t o = 0;
  Py_ssize_t i = 0;
  /* Whole groups of four symbols, three bytes each, while they last. */
  while (n - i >= 4) {
    int s0 = base64(in[i]), s1 = base64(in[i + 1]), s2 = base64(in[i + 2]), s3 = base64(in[i + 3]);
    if ((s0 | s1 | s2 | s3) < 0) break;
    unsigned group = ((unsigned)s0 << 18) | ((unsigned)s1 << 12) | ((unsigned)s2 << 6) | (unsigned)s3;
    out[o] = (char)(group >> 16);
    out[o + 1] = (char)((group >> 8) & 0xFF);
    out[o + 2] = (char)(group & 0xFF);
    o += 3;
    i += 4;
  }
  unsigned bits = 0;
  int have = 0;
  for (; i < n; ++i) {
    int v = base64(in[i]);
    if (v < 0) continue;
    bits = (bits << 6) | (unsigned)v;
    have += 6;
    if (have >= 8) {
      have -= 8;
      out[o++] = (char)((bits >> have) & 0xFF);
    }
  }
  return o;
}

static PyObject* floor_decode_header(PyObject* self, PyObject* arg) {
  (void)self;
  if (refuse(arg)) return NULL;
  const char* p = PyBytes_AS_STRING(arg);
  const char* end = p + PyBytes_GET_SIZE(arg);
  PyObject* list = PyList_New(0);
  if (!list) return NULL;
  const char* word = memmem(p, (size_t)(end - p), "=?", 2);
  if (!word) {
    if (p != end) {
      Py_INCREF(arg);
      Py_INCREF(Py_None);
      if (add_pair(list, arg, Py_None) < 0) goto fail;
    }
    return list;
  }
  char scratch[SCRATCH];
  while (p < end) {
    if (!word) word = end;
    if (word > p && add_pair(list, PyBytes_FromStringAndSize(p, word - p), (Py_INCREF(Py_None), Py_None)) < 0)
      goto fail;
    if (word == end) break;
    const char* charset = word + 2;
    const char* q1 = memchr(charset, '?', (size_t)(end - charset));
    const char* q2 = q1 ? memchr(q1 + 1, '?', (size_t)(end - q1 - 1)) : NULL;
    if (!q2) {
      if (add_pair(list, PyBytes_FromStringAndSize(word, end - word), (Py_INCREF(Py_None), Py_None)) < 0)
        goto fail;
      break;
    }
    const char* text = q2 + 1;
    const char* close = memmem(text, (size_t)(end - text), "?=", 2);
    const char* text_end = close ? close : end;
    Py_ssize_t n = text_end - text;
    Py_ssize_t charset_n = q1 - charset;
    if (n > 0 && n <= SCRATCH && charset_n <= 64) {
      char lowered[64];
      for (Py_ssize_t i = 0; i < charset_n; ++i)
        lowered[i] = charset[i] >= 'A' && charset[i] <= 'Z' ? (char)(charset[i] + 32) : charset[i];
      char encoding = q2 - q1 == 2 ? q1[1] : 0;
      PyObject* decoded;
      if (encoding == 'q' || encoding == 'Q') {
        decoded = PyBytes_FromStringAndSize(scratch, decode_q(scratch, text, n));
      } else if (encoding == 'b' || encoding == 'B') {
        decoded = PyBytes_FromStringAndSize(scratch, decode_b(scratch, text, n));
      } else {
        decoded = PyBytes_FromStringAndSize(text, n);
      }
      PyObject* name = charset_n ? shared_text(lowered, charset_n, 1) : (Py_INCREF(Py_None), Py_None);
      if (add_pair(list, decoded, name) < 0) goto fail;
    }
    if (!close) break;
    p = close + 2;
    if (p < end && is_white(*p)) ++p;
    word = memmem(p, (size_t)(end - p), "=?", 2);
  }
  return list;
fail:
  Py_DECREF(list);
  return NULL;
}

/* ------------------------------------------------------------------------
 * parse_addresses: the colon, then each address up to a ',' outside quotes
 * by memchr; "<" and ">" or "(" by memchr within it. */

static PyObject* unescaped(const char* s, Py_ssize_t n) {
  if (!memchr(s, '\\', (size_t)n)) return PyBytes_FromStringAndSize(s, n);
  PyObject* out = PyBytes_FromStringAndSize(NULL, n);
  if (!out) return NULL;
  char* o = PyBytes_AS_STRING(out);
  Py_ssize_t k = 0;
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (s[i] == '\\' && i + 1 < n) ++i;
    o[k++] = s[i];
  }
  if (_PyBytes_Resize(&out, k) < 0) return NULL;
  return out;
}

static PyObject* floor_parse_addresses(PyObject* self, PyObject* arg) {
  (void)self;
  if (refuse(arg)) return NULL;
  const char* p = PyBytes_AS_STRING(arg);
  const char* end = p + PyBytes_GET_SIZE(arg);
  PyObject* list = PyList_New(0);
  if (!list) return NULL;
  const char* colon = memchr(p, ':', (size_t)(end - p));
  if (!colon) return list;
  p = colon + 1;
  for (;;) {
    while (p < end && (is_white(*p) || *p == ',')) ++p;
    if (p == end) break;
    /* The address ends at the first ',' outside a quoted string. */
    const char* q = p;
    const char* stop;
    for (;;) {
      const char* comma = memchr(q, ',', (size_t)(end - q));
      stop = comma ? comma : end;
      const char* quote = memchr(q, '"', (size_t)(stop - q));
      if (!quote) break;
      const char* close = quote;
      do {
        close = memchr(close + 1, '"', (size_t)(end - close - 1));
      } while (close && close[-1] == '\\');
      if (!close) {
        stop = end;
        break;
      }
      q = close + 1;
    }
    const char* angle = memchr(p, '<', (size_t)(stop - p));
    PyObject* name;
    PyObject* address;
    if (angle) {
      const char* close = memchr(angle, '>', (size_t)(stop - angle));
      const char* a = p;
      const char* b = angle;
      while (a < b && is_white(*a)) ++a;
      while (b > a && is_white(b[-1])) --b;
      if (b - a >= 2 && *a == '"' && b[-1] == '"') {
        ++a;
        --b;
      }
      name = unescaped(a, b - a);
      address = PyBytes_FromStringAndSize(angle + 1, (close ? close : stop) - angle - 1);
    } else {
      const char* paren = memchr(p, '(', (size_t)(stop - p));
      const char* b = paren ? paren : stop;
      while (b > p && is_white(b[-1])) --b;
      name = PyBytes_FromStringAndSize("", 0);
      address = PyBytes_FromStringAndSize(p, b - p);
    }
    if (add_pair(list, name, address) < 0) goto fail;
    p = stop;
  }
  return list;
fail:
  Py_DECREF(list);
  return NULL;
}

static PyMethodDef floor_methods[] = {
    {"parse_header", floor_parse_header, METH_O, "The floor of quillet.parse_header."},
    {"decode_header", floor_decode_header, METH_O, "The floor of quillet.decode_header."},
    {"parse_addresses", floor_parse_addresses, METH_O, "The floor of quillet.parse_addresses."},
    {NULL, NULL, 0, NULL}};

static struct PyModuleDef floor_module = {PyModuleDef_HEAD_INIT, "quillet_floor",
                                          "Floors for the quillet bench.", -1, floor_methods,
                                          NULL, NULL, NULL, NULL};

PyMODINIT_FUNC PyInit_quillet_floor(void) {
  fill_tables();
  return PyModule_Create(&floor_module);
}
