// The datagram carriage for the binding (vextil.link): the very checks the vextil tool runs,
// from the link library it is built with. Each call takes the link's state, a capsule made by
// link_new(); the caller holds the interpreter lock throughout (the calls are short).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace vextil_speedups {

// link_new() -> capsule
PyObject* link_new(PyObject* self, PyObject* unused);
// link_wrap(state, frame) -> datagram without its tag: the frame and its sequence number
PyObject* link_wrap(PyObject* self, PyObject* const* args, Py_ssize_t nargs);
// link_forced(state, aids) -> list of bool: the items a batch must send as FULL frames
PyObject* link_forced(PyObject* self, PyObject* const* args, Py_ssize_t nargs);
// link_ask(state, aid, tid): a refresh request taken
PyObject* link_ask(PyObject* self, PyObject* const* args, Py_ssize_t nargs);
// link_admit(state, carried) -> (verdict, frame, why): verdict 0 apply, 1 repeat, 2 late,
// 3 out of step, 4 not a data frame (the library answers it), 5 too short for the carriage
PyObject* link_admit(PyObject* self, PyObject* const* args, Py_ssize_t nargs);
// link_settle(state, carried, applied): what became of an admitted frame
PyObject* link_settle(PyObject* self, PyObject* const* args, Py_ssize_t nargs);
// link_refresh(state, carried) -> the refresh request for its template (without tag), or None
// when the limit holds it back
PyObject* link_refresh(PyObject* self, PyObject* const* args, Py_ssize_t nargs);
// link_read_refresh(bytes) -> (aid, tid, nonce) or None
PyObject* link_read_refresh(PyObject* self, PyObject* arg);

}  // namespace vextil_speedups
