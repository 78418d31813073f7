// BatchRequest: the input record of qv_pipeline_batch_v1 (handle, context, registry root, then
// per item the aid, the force flag and the binary Fact) written straight from the binding's
// Python objects, with a bound of the call's output. It accepts only the shapes it was planned
// for (exact Fact, Reading and BatchItem objects, tuples, str, float and int, bytes records,
// facts the wire can carry) and gives way on anything else, so that the binding's pure-Python
// twin decides, and raises its usual errors. It never leaves a Python exception set except
// MemoryError.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vextil_speedups {

// The binding's record types; a value of any other type (a subclass too) makes the builder
// give way.
struct RecordTypes {
  PyTypeObject* fact = nullptr;
  PyTypeObject* reading = nullptr;
  PyTypeObject* batch_item = nullptr;
};

// The compressor's settings that the checks and the bound depend on.
struct WireSettings {
  double scale = 10000.0;  // 10 ** precision
  bool seconds_to_ms = true;
  size_t status_code_max = 0;  // longest status code, in bytes
  size_t unit_code_max = 0;    // longest unit code, in bytes
  // A sender's texts as it hands them to the library (dicts of str: the status or unit as the
  // host wrote it -> the text sent for it), borrowed for the call; nullptr: sent as written.
  // A status or unit missing from its dict, a reading given as a tuple and a fact of more
  // than max_readings readings make the builder give way, so that the binding's own code
  // decides (and fills the dicts).
  PyObject* sent_statuses = nullptr;
  PyObject* sent_units = nullptr;
  size_t max_readings = 0;
};

// qv_compress_fact_v1, asked for the line length of a bytes record (it changes nothing).
using CompressFactFn = int32_t (*)(uint64_t, const uint8_t*, size_t, uint8_t*, size_t);

enum class Built { kOk, kGiveWay, kError };

struct BatchRequest {
  std::string bytes;  // the input record
  size_t count = 0;   // items written
  size_t bound = 0;   // the call's output is at most this long
};

// Builds the request for the items of a list. kError leaves a Python exception set.
Built build_batch_request(uint64_t handle, uint64_t ctx_id, std::string_view root,
                          PyObject* items, const RecordTypes& types,
                          const WireSettings& wire, CompressFactFn compress_fact,
                          BatchRequest& out);

// Interns the attribute names the builder reads and finds the record types' field slots;
// false with an exception set on failure.
bool init_batch_request(const RecordTypes& types);

}  // namespace vextil_speedups
