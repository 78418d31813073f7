// The CPython 3.11 extension module quorvantelix_vextil: PyInit_quorvantelix_vextil and the one
// function abi_info_py. The only code that knows the interpreter.
//
// The library must load, and its C interface work, in a process without an interpreter. So no
// interpreter symbol is referenced here: the headers only give types and constants, and every
// API function and exception object is looked up in the importing process when the module is
// imported, through the table below. (Even a data symbol such as PyExc_ImportError would be
// bound when the library loads.) Reference counts go through Py_IncRef/Py_DecRef for the same
// reason: the inline Py_DECREF calls an interpreter function.
#define PY_SSIZE_T_CLEAN
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
#pragma GCC diagnostic ignored "-Wconversion"
#pragma GCC diagnostic ignored "-Wshadow"
#include <Python.h>
#pragma GCC diagnostic pop

#include <dlfcn.h>

#include <atomic>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

#include "lib/boundary.h"
#include "quorvantelix_vextil.h"

namespace {

constexpr const char* kModuleName = "quorvantelix_vextil";
constexpr const char* kFaultTypeName = "quorvantelix_vextil.BoundaryFault";
constexpr std::string_view kAbiInfo = "quorvantelix_vextil c-api+rtld";  // tag: API bound at run time
static_assert(kAbiInfo.size() == 30);
constexpr const char* kNoIdError = "attempted to fetch exception but none was set";
constexpr const char* kSubInterpreterError =
    "quorvantelix_vextil does not support sub-interpreters: it was imported by another "
    "interpreter of this process";

// The interpreter's API, resolved from the importing process.
struct PyApi {
  decltype(&PyInterpreterState_Get) InterpreterState_Get;
  decltype(&PyInterpreterState_GetID) InterpreterState_GetID;
  decltype(&PyErr_Occurred) Err_Occurred;
  decltype(&PyErr_SetString) Err_SetString;
  decltype(&PyErr_NewException) Err_NewException;
  decltype(&PyModule_Create2) Module_Create2;
  decltype(&PyModule_GetNameObject) Module_GetNameObject;
  decltype(&PyModule_GetDict) Module_GetDict;
  decltype(&PyModule_AddObjectRef) Module_AddObjectRef;
  decltype(&PyCMethod_New) CMethod_New;
  decltype(&PyDict_GetItemWithError) Dict_GetItemWithError;
  decltype(&PyDict_SetItemString) Dict_SetItemString;
  decltype(&PyList_New) List_New;
  decltype(&PyList_Append) List_Append;
  decltype(&PyUnicode_FromString) Unicode_FromString;
  decltype(&PyUnicode_FromStringAndSize) Unicode_FromStringAndSize;
  decltype(&Py_IncRef) IncRef;
  decltype(&Py_DecRef) DecRef;
  PyObject** Exc_BaseException;
  PyObject** Exc_SystemError;
  PyObject** Exc_ImportError;
  const char* missing;  // the first name not found, or nullptr when the table is complete
};

template <typename T>
void resolve(T& slot, const char* name, const char*& missing) {
  slot = reinterpret_cast<T>(dlsym(RTLD_DEFAULT, name));
  if (slot == nullptr && missing == nullptr) missing = name;
}

PyApi resolve_api() {
  PyApi a{};
  const char*& m = a.missing;
  resolve(a.InterpreterState_Get, "PyInterpreterState_Get", m);
  resolve(a.InterpreterState_GetID, "PyInterpreterState_GetID", m);
  resolve(a.Err_Occurred, "PyErr_Occurred", m);
  resolve(a.Err_SetString, "PyErr_SetString", m);
  resolve(a.Err_NewException, "PyErr_NewException", m);
  resolve(a.Module_Create2, "PyModule_Create2", m);
  resolve(a.Module_GetNameObject, "PyModule_GetNameObject", m);
  resolve(a.Module_GetDict, "PyModule_GetDict", m);
  resolve(a.Module_AddObjectRef, "PyModule_AddObjectRef", m);
  resolve(a.CMethod_New, "PyCMethod_New", m);
  resolve(a.Dict_GetItemWithError, "PyDict_GetItemWithError", m);
  resolve(a.Dict_SetItemString, "PyDict_SetItemString", m);
  resolve(a.List_New, "PyList_New", m);
  resolve(a.List_Append, "PyList_Append", m);
  resolve(a.Unicode_FromString, "PyUnicode_FromString", m);
  resolve(a.Unicode_FromStringAndSize, "PyUnicode_FromStringAndSize", m);
  resolve(a.IncRef, "Py_IncRef", m);
  resolve(a.DecRef, "Py_DecRef", m);
  resolve(a.Exc_BaseException, "PyExc_BaseException", m);
  resolve(a.Exc_SystemError, "PyExc_SystemError", m);
  resolve(a.Exc_ImportError, "PyExc_ImportError", m);
  return a;
}

// Filled on the first import; both entries run with the interpreter lock held.
const PyApi& api() {
  static const PyApi table = resolve_api();
  return table;
}

std::atomic<int64_t> g_interpreter_id{-1};
PyObject* g_module = nullptr;      // owned; set once, never released
PyObject* g_fault_type = nullptr;  // owned; created on first use

// Turns an internal fault into the dedicated exception (derived from BaseException, so that
// handlers for Exception do not swallow it). Ends the process when that is impossible.
void raise_fault(const char* what) noexcept {
  const PyApi& a = api();
  if (a.Err_SetString == nullptr || a.Err_NewException == nullptr ||
      a.Exc_BaseException == nullptr) {
    qv::fatal_fault(what);
  }
  if (g_fault_type == nullptr) {
    g_fault_type = a.Err_NewException(kFaultTypeName, *a.Exc_BaseException, nullptr);
    if (g_fault_type == nullptr) qv::fatal_fault(what);
  }
  a.Err_SetString(g_fault_type, what);
}

// Runs an entry's body; an internal fault (an exception of any kind) becomes the dedicated
// interpreter exception and the entry returns NULL.
template <typename Fn>
PyObject* py_boundary(Fn&& fn) noexcept {
  try {
    return fn();
  } catch (const std::exception& e) {
    raise_fault(e.what());
  } catch (...) {
    raise_fault("unknown exception");
  }
  return nullptr;
}

// Holds one reference and drops it at scope end unless released.
class Ref {
 public:
  explicit Ref(PyObject* p) : p_(p) {}
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() {
    if (p_ != nullptr) api().DecRef(p_);
  }
  PyObject* get() const { return p_; }
  PyObject* release() {
    PyObject* p = p_;
    p_ = nullptr;
    return p;
  }

 private:
  PyObject* p_;
};

PyObject* abi_info_py(PyObject* /*module*/, PyObject* /*unused*/) {
  return py_boundary([] {
    return api().Unicode_FromStringAndSize(kAbiInfo.data(), static_cast<Py_ssize_t>(kAbiInfo.size()));
  });
}

PyMethodDef g_abi_info_def = {"abi_info_py", abi_info_py, METH_NOARGS, "abi_info_py()\n--\n\n"};

PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT,
    kModuleName,
    "",       // docstring
    0,        // per-module state size
    nullptr,  // methods: abi_info_py is added by the initialiser
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// Adds abi_info_py to a new module and lists it in __all__. False with an error set on failure.
bool fill_module(PyObject* module) {
  const PyApi& a = api();
  Ref name(a.Module_GetNameObject(module));
  if (name.get() == nullptr) return false;
  Ref function(a.CMethod_New(&g_abi_info_def, module, name.get(), nullptr));
  if (function.get() == nullptr) return false;

  PyObject* dict = a.Module_GetDict(module);  // borrowed
  Ref all_key(a.Unicode_FromString("__all__"));
  if (all_key.get() == nullptr) return false;
  PyObject* all = a.Dict_GetItemWithError(dict, all_key.get());  // borrowed
  if (all == nullptr) {
    if (a.Err_Occurred() != nullptr) return false;
    Ref empty(a.List_New(0));
    if (empty.get() == nullptr || a.Dict_SetItemString(dict, "__all__", empty.get()) < 0) {
      return false;
    }
    all = empty.get();  // the module's dict holds it from here on
  }
  Ref function_name(a.Unicode_FromString(g_abi_info_def.ml_name));
  if (function_name.get() == nullptr || a.List_Append(all, function_name.get()) < 0) return false;
  return a.Module_AddObjectRef(module, g_abi_info_def.ml_name, function.get()) == 0;
}

PyObject* init_module() {
  const PyApi& a = api();
  if (a.missing != nullptr) {
    throw std::runtime_error(std::string("interpreter function not found: ") + a.missing);
  }
  const int64_t id = a.InterpreterState_GetID(a.InterpreterState_Get());
  if (id == -1) {
    if (a.Err_Occurred() == nullptr) a.Err_SetString(*a.Exc_SystemError, kNoIdError);
    return nullptr;
  }
  int64_t expected = -1;
  if (!g_interpreter_id.compare_exchange_strong(expected, id) && expected != id) {
    a.Err_SetString(*a.Exc_ImportError, kSubInterpreterError);
    return nullptr;
  }
  if (g_module != nullptr) {
    a.IncRef(g_module);
    return g_module;
  }
  Ref module(a.Module_Create2(&g_module_def, PYTHON_API_VERSION));
  if (module.get() == nullptr || !fill_module(module.get())) return nullptr;
  g_module = module.get();
  a.IncRef(g_module);  // the cache's reference
  return module.release();
}

}  // namespace

extern "C" QV_API PyObject* PyInit_quorvantelix_vextil(void) {
  return py_boundary(init_module);
}
