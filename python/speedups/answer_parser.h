// AnswerParser: the JSON answer of qv_fusion_decompress_json_v1 turned into a dict, as
// json.loads turns it. It reads the compact JSON the library writes (objects, strings without
// escapes, numbers, true, false, null) and gives way on anything else (escapes, blanks, arrays,
// deep nesting, bytes that are not UTF-8, text after the object), so that json.loads decides.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>

namespace vextil_speedups {

// The dict of a JSON object text, or nullptr with no exception set when the parser gives way.
// Equal to json.loads(text) whenever it returns a dict.
PyObject* parse_answer(const char* text, size_t size);

}  // namespace vextil_speedups
