// vextil._speedups: the compiled fast paths of the vextil binding, a CPython 3.11 extension
// module of its own.
//
//   batch()       Fact objects -> the batch call's input record -> qv_pipeline_batch_v1 -> frames
//   decompress()  a frame -> the receiving call's JSON request -> qv_fusion_decompress_json_v1
//                 -> the answer as a dict
//   link_*()      the datagram carriage of vextil.link, from the link library the vextil tool
//                 is built with (it has no pure-Python twin, so the two cannot drift)
//
// Each has a pure-Python twin in the vextil package that stays the reference; both build the
// same request bytes and return equal results. These calls give way (return None, or the
// answer's bytes) on any input they were not planned for, and the twin then decides and raises
// the binding's usual errors. The library is reached through the addresses of its functions,
// handed over by bind(): this module links neither the library nor libpython, and the library
// never needs it. The library runs with the interpreter lock released.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <charconv>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "answer_parser.h"
#include "batch_request.h"
#include "link_calls.h"

namespace vextil_speedups {
namespace {

// The interface version the binding checks before it uses this module.
constexpr int kInterface = 1;
constexpr size_t kMaxResult = 2147483647;  // the output convention's largest result

using JsonCallFn = int32_t (*)(const uint8_t*, size_t, uint8_t*, size_t);

struct Bound {
  JsonCallFn pipeline_batch = nullptr;
  CompressFactFn compress_fact = nullptr;
  JsonCallFn decompress_json = nullptr;
  RecordTypes types;
};
Bound bound;
PyObject* error_key;  // "error", the key of the library's error answers

// A caller-owned output buffer of at least the asked capacity, reused per thread (the library
// writes into it with the interpreter lock released, so it may not be shared).
struct OutBuffer {
  std::unique_ptr<uint8_t[]> data;
  size_t capacity = 0;
  uint8_t* reserve(size_t n) {
    if (n > capacity) {
      data.reset(new uint8_t[n]);
      capacity = n;
    }
    return data.get();
  }
};
thread_local OutBuffer out_buffer;
thread_local std::string request_buffer;

size_t clamp_capacity(Py_ssize_t capacity) {
  if (capacity < 1) return 1;
  return static_cast<size_t>(capacity) > kMaxResult ? kMaxResult : static_cast<size_t>(capacity);
}

bool get_u64(PyObject* o, uint64_t& v) {
  v = PyLong_AsUnsignedLongLong(o);
  return !(v == static_cast<uint64_t>(-1) && PyErr_Occurred());
}

bool get_bytes(PyObject* o, std::string_view& v, const char* what) {
  if (!PyBytes_CheckExact(o)) {
    PyErr_Format(PyExc_TypeError, "%s must be bytes", what);
    return false;
  }
  v = {PyBytes_AS_STRING(o), static_cast<size_t>(PyBytes_GET_SIZE(o))};
  return true;
}

// (scale, seconds_to_ms, status_code_max, unit_code_max[, sent_statuses, sent_units,
// max_readings]): the compressor's settings, and a sender's texts as it sends them.
bool get_wire(PyObject* o, WireSettings& w) {
  const Py_ssize_t n = PyTuple_CheckExact(o) ? PyTuple_GET_SIZE(o) : 0;
  if (n != 4 && n != 7) {
    PyErr_SetString(PyExc_TypeError, "wire settings must be a 4-tuple or a 7-tuple");
    return false;
  }
  if (n == 7) {
    w.sent_statuses = PyTuple_GET_ITEM(o, 4);
    w.sent_units = PyTuple_GET_ITEM(o, 5);
    w.max_readings = PyLong_AsSize_t(PyTuple_GET_ITEM(o, 6));
    if (!PyDict_CheckExact(w.sent_statuses) || !PyDict_CheckExact(w.sent_units)) {
      PyErr_SetString(PyExc_TypeError, "a sender's texts must be dicts");
      return false;
    }
  }
  w.scale = PyFloat_AsDouble(PyTuple_GET_ITEM(o, 0));
  const int s2ms = PyObject_IsTrue(PyTuple_GET_ITEM(o, 1));
  w.status_code_max = PyLong_AsSize_t(PyTuple_GET_ITEM(o, 2));
  w.unit_code_max = PyLong_AsSize_t(PyTuple_GET_ITEM(o, 3));
  w.seconds_to_ms = s2ms == 1;
  return s2ms >= 0 && !PyErr_Occurred();
}

bool is_bound() {
  if (bound.pipeline_batch == nullptr) {
    PyErr_SetString(PyExc_RuntimeError, "vextil._speedups is not bound to the library");
    return false;
  }
  return true;
}

// The request of batch() and batch_request(): (handle, ctx_id, root, items, wire).
Built request_from(PyObject* const* args, Py_ssize_t nargs, BatchRequest& req) {
  if (nargs != 5) {
    PyErr_SetString(PyExc_TypeError, "expected (handle, ctx_id, root, items, wire)");
    return Built::kError;
  }
  uint64_t handle = 0, ctx_id = 0;
  std::string_view root;
  WireSettings wire;
  if (!is_bound() || !get_u64(args[0], handle) || !get_u64(args[1], ctx_id) ||
      !get_bytes(args[2], root, "root") || !get_wire(args[4], wire)) {
    return Built::kError;
  }
  return build_batch_request(handle, ctx_id, root, args[3], bound.types, wire,
                             bound.compress_fact, req);
}

// The frames of a batch output: one per item, None for a zero-length entry, padded with None
// up to count (the twin's _batch_entries).
PyObject* batch_entries(const uint8_t* out, size_t size, size_t count) {
  PyObject* list = PyList_New(0);
  if (list == nullptr) return nullptr;
  size_t pos = 4;
  while (pos + 4 <= size) {
    const size_t n = (size_t{out[pos]} << 24) | (size_t{out[pos + 1]} << 16) |
                     (size_t{out[pos + 2]} << 8) | size_t{out[pos + 3]};
    pos += 4;
    const size_t take = n <= size - pos ? n : size - pos;
    PyObject* frame = n == 0 ? Py_NewRef(Py_None)
                             : PyBytes_FromStringAndSize(reinterpret_cast<const char*>(out + pos),
                                                         static_cast<Py_ssize_t>(take));
    if (frame == nullptr || PyList_Append(list, frame) != 0) {
      Py_XDECREF(frame);
      Py_DECREF(list);
      return nullptr;
    }
    Py_DECREF(frame);
    pos += take;
  }
  for (size_t i = static_cast<size_t>(PyList_GET_SIZE(list)); i < count; ++i) {
    if (PyList_Append(list, Py_None) != 0) {
      Py_DECREF(list);
      return nullptr;
    }
  }
  return list;
}

// bind(pipeline_batch, compress_fact, decompress_json, Fact, Reading, BatchItem)
PyObject* bind(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 6 || !PyType_Check(args[3]) || !PyType_Check(args[4]) || !PyType_Check(args[5])) {
    PyErr_SetString(PyExc_TypeError, "expected three addresses and three types");
    return nullptr;
  }
  void* const batch = PyLong_AsVoidPtr(args[0]);
  void* const compress = PyLong_AsVoidPtr(args[1]);
  void* const decompress = PyLong_AsVoidPtr(args[2]);
  if (PyErr_Occurred()) return nullptr;
  if (batch == nullptr || compress == nullptr || decompress == nullptr) {
    PyErr_SetString(PyExc_ValueError, "a function address is null");
    return nullptr;
  }

  if (error_key == nullptr && (error_key = PyUnicode_InternFromString("error")) == nullptr) {
    return nullptr;
  }
  bound.pipeline_batch = reinterpret_cast<JsonCallFn>(batch);
  bound.compress_fact = reinterpret_cast<CompressFactFn>(compress);
  bound.decompress_json = reinterpret_cast<JsonCallFn>(decompress);
  for (PyTypeObject** slot : {&bound.types.fact, &bound.types.reading, &bound.types.batch_item}) {
    Py_XDECREF(*slot);
  }
  bound.types.fact = reinterpret_cast<PyTypeObject*>(Py_NewRef(args[3]));
  bound.types.reading = reinterpret_cast<PyTypeObject*>(Py_NewRef(args[4]));
  bound.types.batch_item = reinterpret_cast<PyTypeObject*>(Py_NewRef(args[5]));
  if (!init_batch_request(bound.types)) return nullptr;
  Py_RETURN_NONE;
}

// batch_request(handle, ctx_id, root, items, wire) -> (request, count, bound) | None
PyObject* batch_request(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  BatchRequest req;
  switch (request_from(args, nargs, req)) {
    case Built::kError: return nullptr;
    case Built::kGiveWay: Py_RETURN_NONE;
    case Built::kOk: break;
  }
  return Py_BuildValue("(y#nn)", req.bytes.data(), static_cast<Py_ssize_t>(req.bytes.size()),
                       static_cast<Py_ssize_t>(req.count), static_cast<Py_ssize_t>(req.bound));
}

// batch(handle, ctx_id, root, items, wire) -> [frame | None, ...] | (result, bound) | None
// (result, bound) when the call failed (0) or its output outgrew the bound (-size).
PyObject* batch(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  BatchRequest req;
  switch (request_from(args, nargs, req)) {
    case Built::kError: return nullptr;
    case Built::kGiveWay: Py_RETURN_NONE;
    case Built::kOk: break;
  }
  const size_t capacity = clamp_capacity(static_cast<Py_ssize_t>(
      req.bound > kMaxResult ? kMaxResult : req.bound));
  uint8_t* out = nullptr;
  try {
    out = out_buffer.reserve(capacity);
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
  int32_t n = 0;
  const auto* in = reinterpret_cast<const uint8_t*>(req.bytes.data());
  const size_t in_size = req.bytes.size();
  Py_BEGIN_ALLOW_THREADS
  n = bound.pipeline_batch(in, in_size, out, capacity);
  Py_END_ALLOW_THREADS
  if (n <= 0) return Py_BuildValue("(in)", n, static_cast<Py_ssize_t>(req.bound));
  return batch_entries(out, static_cast<size_t>(n), req.count);
}

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

void append_base64(std::string& out, std::string_view in) {
  const auto* s = reinterpret_cast<const unsigned char*>(in.data());
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const uint32_t v = (uint32_t{s[i]} << 16) | (uint32_t{s[i + 1]} << 8) | s[i + 2];
    const char q[4] = {kBase64[v >> 18], kBase64[(v >> 12) & 63], kBase64[(v >> 6) & 63],
                       kBase64[v & 63]};
    out.append(q, 4);
  }
  if (const size_t rest = in.size() - i; rest > 0) {
    const uint32_t v = (uint32_t{s[i]} << 16) | (rest == 2 ? uint32_t{s[i + 1]} << 8 : 0);
    const char q[4] = {kBase64[v >> 18], kBase64[(v >> 12) & 63],
                       rest == 2 ? kBase64[(v >> 6) & 63] : '=', '='};
    out.append(q, 4);
  }
}

// The receiving call's request, byte for byte as the twin writes it:
// {"ctx_id":N,"packet_b64":"...","registry_root":ROOT} with ROOT a JSON text (null or a string).
void build_decompress_request(std::string& out, uint64_t ctx_id, std::string_view frame,
                              std::string_view root_json) {
  out.clear();
  out.reserve(64 + frame.size() * 4 / 3 + root_json.size());
  out += "{\"ctx_id\":";
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, ctx_id).ptr;
  out.append(digits, end);
  out += ",\"packet_b64\":\"";
  append_base64(out, frame);
  out += "\",\"registry_root\":";
  out += root_json;
  out += '}';
}

// One receiving call into the thread's buffers; the result as the call returned it.
int32_t call_decompress(uint64_t ctx_id, std::string_view frame, std::string_view root_json,
                        size_t capacity, uint8_t** out) {
  build_decompress_request(request_buffer, ctx_id, frame, root_json);
  *out = out_buffer.reserve(capacity);
  int32_t n = 0;
  const auto* in = reinterpret_cast<const uint8_t*>(request_buffer.data());
  const size_t in_size = request_buffer.size();
  Py_BEGIN_ALLOW_THREADS
  n = bound.decompress_json(in, in_size, *out, capacity);
  Py_END_ALLOW_THREADS
  return n;
}

// The first buffer for a frame's answer: room for any FULL answer (the twin's bound, per byte
// of the frame) and the largest answer seen so far.
size_t first_capacity(size_t frame_size, size_t hint) {
  const size_t full = frame_size > (kMaxResult - 512) / 26 ? kMaxResult : 26 * frame_size + 512;
  return clamp_capacity(static_cast<Py_ssize_t>(full > hint ? full : hint));
}

// decompress(ctx_id, frame, root_json, capacity) -> (result, dict | bytes | None)
// result as the call returned it; the answer as a dict, or as bytes where the parser gives
// way; None when the result is not positive.
PyObject* decompress(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 4) {
    PyErr_SetString(PyExc_TypeError, "expected (ctx_id, frame, root_json, capacity)");
    return nullptr;
  }
  uint64_t ctx_id = 0;
  std::string_view frame, root_json;
  if (!is_bound() || !get_u64(args[0], ctx_id) || !get_bytes(args[1], frame, "frame") ||
      !get_bytes(args[2], root_json, "root_json")) {
    return nullptr;
  }
  const Py_ssize_t asked = PyLong_AsSsize_t(args[3]);
  if (asked == -1 && PyErr_Occurred()) return nullptr;
  uint8_t* out = nullptr;
  int32_t n = 0;
  try {
    n = call_decompress(ctx_id, frame, root_json, clamp_capacity(asked), &out);
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
  if (n <= 0) return Py_BuildValue("(iO)", n, Py_None);
  const auto* text = reinterpret_cast<const char*>(out);
  PyObject* answer = parse_answer(text, static_cast<size_t>(n));
  if (answer == nullptr) answer = PyBytes_FromStringAndSize(text, n);
  if (answer == nullptr) return nullptr;
  return Py_BuildValue("(iN)", n, answer);
}

// Frames received per release of the interpreter lock by decompress_many().
constexpr Py_ssize_t kChunk = 64;

// The answers of a chunk of frames, back to back in one text.
struct ChunkAnswers {
  std::string text;
  std::vector<std::pair<size_t, int32_t>> answers;  // offset in text, result of the call
  bool out_of_memory = false;
};

// Receives frames in order without the interpreter lock; stops after a frame whose result is
// negative (its answer must be read back before another frame changes the template).
void receive_chunk(uint64_t ctx_id, const std::vector<std::string_view>& frames,
                   std::string_view root_json, size_t& hint, ChunkAnswers& out) {
  try {
    for (const std::string_view frame : frames) {
      const size_t capacity = first_capacity(frame.size(), hint);
      const size_t at = out.text.size();
      out.text.resize(at + capacity);
      build_decompress_request(request_buffer, ctx_id, frame, root_json);
      const int32_t n = bound.decompress_json(
          reinterpret_cast<const uint8_t*>(request_buffer.data()), request_buffer.size(),
          reinterpret_cast<uint8_t*>(out.text.data() + at), capacity);
      out.text.resize(n > 0 ? at + static_cast<size_t>(n) : at);
      out.answers.emplace_back(at, n);
      if (n > 0 && static_cast<size_t>(n) > hint) hint = static_cast<size_t>(n);
      if (n < 0) break;
    }
  } catch (const std::bad_alloc&) {
    out.out_of_memory = true;
  }
}

// decompress_many(ctx_id, frames, start, root_json, hint, results) -> (stop, hint, pending)
// Receives frames[start:] in order and appends one entry per frame to results: the answer's
// dict, or, for an answer that is not a plain dict of readings, (result, answer) as
// decompress() gives them, its index in results listed in pending for the twin to finish.
// Stops after a frame with a negative result (stop is the index after it), else at the end.
// hint is the largest answer seen, the given hint included.
PyObject* decompress_many(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 6) {
    PyErr_SetString(PyExc_TypeError,
                    "expected (ctx_id, frames, start, root_json, hint, results)");
    return nullptr;
  }
  uint64_t ctx_id = 0;
  std::string_view root_json;
  PyObject* const frames = args[1];
  PyObject* const results = args[5];
  if (!is_bound() || !get_u64(args[0], ctx_id) || !get_bytes(args[3], root_json, "root_json")) {
    return nullptr;
  }
  if (!PyList_CheckExact(frames) || !PyList_CheckExact(results)) {
    PyErr_SetString(PyExc_TypeError, "frames and results must be lists");
    return nullptr;
  }
  const Py_ssize_t start = PyLong_AsSsize_t(args[2]);
  const Py_ssize_t hint_in = PyLong_AsSsize_t(args[4]);
  if (PyErr_Occurred()) return nullptr;
  size_t hint = hint_in > 0 ? static_cast<size_t>(hint_in) : 0;
  PyObject* pending = PyList_New(0);
  if (pending == nullptr) return nullptr;
  Py_ssize_t i = start < 0 ? 0 : start;
  bool stopped = false;
  while (!stopped && i < PyList_GET_SIZE(frames)) {
    // The chunk's frames are held, so that the list may change while the lock is released.
    std::vector<PyObject*> held;
    std::vector<std::string_view> views;
    ChunkAnswers answers;
    try {
      for (Py_ssize_t j = i; j < PyList_GET_SIZE(frames) && j < i + kChunk; ++j) {
        PyObject* const item = PyList_GET_ITEM(frames, j);
        if (!PyBytes_CheckExact(item)) break;
        held.push_back(Py_NewRef(item));
        views.emplace_back(PyBytes_AS_STRING(item), static_cast<size_t>(PyBytes_GET_SIZE(item)));
      }
      answers.text.reserve(views.size() * 512);
      answers.answers.reserve(views.size());
    } catch (const std::bad_alloc&) {
      answers.out_of_memory = true;
    }
    if (views.empty() && !answers.out_of_memory) {
      Py_DECREF(pending);
      PyErr_SetString(PyExc_TypeError, "frames must be bytes");
      return nullptr;
    }
    if (!answers.out_of_memory) {
      Py_BEGIN_ALLOW_THREADS
      receive_chunk(ctx_id, views, root_json, hint, answers);
      Py_END_ALLOW_THREADS
    }
    bool failed = answers.out_of_memory;
    if (failed) PyErr_NoMemory();
    for (const auto& [at, n] : answers.answers) {
      if (failed) break;
      PyObject* entry = nullptr;
      const char* const text = answers.text.data() + at;
      PyObject* answer = n > 0 ? parse_answer(text, static_cast<size_t>(n)) : nullptr;
      const int error = answer == nullptr ? 1 : PyDict_Contains(answer, error_key);
      if (error == 0) {
        entry = answer;
      } else if (error > 0) {
        if (answer == nullptr) {
          answer = n > 0 ? PyBytes_FromStringAndSize(text, n) : Py_NewRef(Py_None);
        }
        entry = answer == nullptr ? nullptr : Py_BuildValue("(iN)", n, answer);
        PyObject* index = entry == nullptr ? nullptr : PyLong_FromSsize_t(PyList_GET_SIZE(results));
        if (index == nullptr || PyList_Append(pending, index) != 0) Py_CLEAR(entry);
        Py_XDECREF(index);
      } else {
        Py_DECREF(answer);
      }
      if (entry == nullptr || PyList_Append(results, entry) != 0) failed = true;
      Py_XDECREF(entry);
      stopped = n < 0;
    }
    i += static_cast<Py_ssize_t>(answers.answers.size());
    for (PyObject* o : held) Py_DECREF(o);
    if (failed) {
      Py_DECREF(pending);
      return nullptr;
    }
  }
  return Py_BuildValue("(nnN)", i, static_cast<Py_ssize_t>(hint), pending);
}

// decompress_request(ctx_id, frame, root_json) -> bytes, the request decompress() sends.
PyObject* decompress_request(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  uint64_t ctx_id = 0;
  std::string_view frame, root_json;
  if (nargs != 3 || !get_u64(args[0], ctx_id) || !get_bytes(args[1], frame, "frame") ||
      !get_bytes(args[2], root_json, "root_json")) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "expected (ctx_id, frame, root_json)");
    return nullptr;
  }
  std::string req;
  build_decompress_request(req, ctx_id, frame, root_json);
  return PyBytes_FromStringAndSize(req.data(), static_cast<Py_ssize_t>(req.size()));
}

// parse_answer(text: bytes) -> dict | None
PyObject* parse_answer_py(PyObject*, PyObject* arg) {
  std::string_view text;
  if (!get_bytes(arg, text, "text")) return nullptr;
  PyObject* o = parse_answer(text.data(), text.size());
  if (o == nullptr && !PyErr_Occurred()) Py_RETURN_NONE;
  return o;
}

PyMethodDef methods[] = {
    {"bind", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(bind)), METH_FASTCALL,
     "bind(pipeline_batch, compress_fact, decompress_json, Fact, Reading, BatchItem)\n"
     "Hands over the library's function addresses and the binding's record types."},
    {"batch", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(batch)), METH_FASTCALL,
     "batch(handle, ctx_id, root, items, wire) -> frames | (result, bound) | None"},
    {"batch_request",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(batch_request)), METH_FASTCALL,
     "batch_request(handle, ctx_id, root, items, wire) -> (request, count, bound) | None"},
    {"decompress", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(decompress)),
     METH_FASTCALL, "decompress(ctx_id, frame, root_json, capacity) -> (result, answer)"},
    {"decompress_many",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(decompress_many)),
     METH_FASTCALL,
     "decompress_many(ctx_id, frames, start, root_json, hint, results) "
     "-> (stop, hint, pending)"},
    {"decompress_request",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(decompress_request)),
     METH_FASTCALL, "decompress_request(ctx_id, frame, root_json) -> bytes"},
    {"parse_answer", parse_answer_py, METH_O, "parse_answer(text) -> dict | None"},
    {"link_new", link_new, METH_NOARGS, "link_new() -> state"},
    {"link_wrap", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(link_wrap)),
     METH_FASTCALL, "link_wrap(state, frame) -> datagram"},
    {"link_forced", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(link_forced)),
     METH_FASTCALL, "link_forced(state, aids) -> list of bool"},
    {"link_ask", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(link_ask)),
     METH_FASTCALL, "link_ask(state, aid, tid)"},
    {"link_admit", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(link_admit)),
     METH_FASTCALL, "link_admit(state, datagram) -> (verdict, frame, why)"},
    {"link_settle", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(link_settle)),
     METH_FASTCALL, "link_settle(state, datagram, applied)"},
    {"link_refresh", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(link_refresh)),
     METH_FASTCALL, "link_refresh(state, datagram) -> request | None"},
    {"link_read_refresh", link_read_refresh, METH_O,
     "link_read_refresh(request) -> (aid, tid, nonce) | None"},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "vextil._speedups",
    "Compiled fast paths of the vextil binding (see vextil._accel).",
    -1,
    methods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace vextil_speedups

PyMODINIT_FUNC PyInit__speedups() {
  PyObject* m = PyModule_Create(&vextil_speedups::module_def);
  if (m == nullptr) return nullptr;
  if (PyModule_AddIntConstant(m, "INTERFACE", vextil_speedups::kInterface) != 0) {
    Py_DECREF(m);
    return nullptr;
  }
  return m;
}
