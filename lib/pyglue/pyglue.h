// The binding layer between CPython and native code, on the stable ABI only
// (Py_LIMITED_API 0x030B0000), so one built module serves every CPython from
// 3.11 on.
//
// It carries what every entry point needs and nothing engine-specific:
//   - Ref: an owned reference (RAII Py_DECREF);
//   - WithoutGil / without_gil: release the interpreter lock around native
//     work and always take it back, also when the work throws; with_gil
//     takes it for a moment inside such work (to make or drop an object);
//   - parse_arguments: positional-or-keyword parameters by name (missing,
//     surplus and unknown arguments are reported naming the function and
//     parameter); then one checked converter per parameter (to_u64, to_bool,
//     to_path, to_text) whose failures name the parameter;
//   - exception classes created once per interpreter and raised with extra
//     instance attributes;
//   - guard: the fault boundary that turns a C++ exception escaping an entry
//     point into a Python exception instead of terminating the process.
//
// Protocol of an entry point: convert every argument first (with the lock
// held), then release the lock for engine work that touches no Python object,
// then take it back and build the result. Every function here that returns
// false / nullopt / nullptr has set a Python exception.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quorlix::pyglue {

// An owned (strong) reference; null means "no object / error set".
class Ref {
 public:
  Ref() = default;
  static Ref steal(PyObject* p) { Ref r; r.p_ = p; return r; }
  static Ref borrow(PyObject* p) { Py_XINCREF(p); return steal(p); }
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref&& o) noexcept { if (this != &o) { reset(); p_ = std::exchange(o.p_, nullptr); } return *this; }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { reset(); }

  PyObject* get() const { return p_; }
  PyObject* release() { return std::exchange(p_, nullptr); }
  explicit operator bool() const { return p_ != nullptr; }
  void reset() { Py_XDECREF(std::exchange(p_, nullptr)); }

 private:
  PyObject* p_ = nullptr;
};

// Releases the interpreter lock for its lifetime. Python objects must not be
// touched while it is alive.
class WithoutGil {
 public:
  WithoutGil() : state_(PyEval_SaveThread()) {}
  ~WithoutGil() { PyEval_RestoreThread(state_); }
  WithoutGil(const WithoutGil&) = delete;
  WithoutGil& operator=(const WithoutGil&) = delete;

 private:
  PyThreadState* state_;
};

// Runs f without the interpreter lock and returns its value; the lock is back
// when this returns or throws.
template <class F>
auto without_gil(F&& f) -> decltype(f()) {
  WithoutGil released;
  return f();
}

// Runs f with the interpreter lock taken, from a thread that released it
// (inside without_gil); the lock is released again when this returns.
template <class F>
auto with_gil(F&& f) -> decltype(f()) {
  struct Held {
    PyGILState_STATE state = PyGILState_Ensure();
    ~Held() { PyGILState_Release(state); }
  } held;
  return f();
}

// Parses (args, kwargs) against `count` parameter names, all required and
// positional-or-keyword; stores borrowed references in out[0..count).
// `function` names the callable in messages.
bool parse_arguments(PyObject* args, PyObject* kwargs, const char* function,
                     const char* const* names, int count, PyObject** out);

// An unsigned 64-bit integer from an int (bool is refused). Negative and too
// large values are refused with OverflowError; nothing wraps.
std::optional<uint64_t> to_u64(PyObject* value, const char* parameter);
// A bool object (True/False only).
std::optional<bool> to_bool(PyObject* value, const char* parameter);
// A file-system path from str, bytes or an os.PathLike, encoded with the
// file-system encoding; a path holding a NUL byte is refused (ValueError)
// because the C library would silently cut it.
std::optional<std::string> to_path(PyObject* value, const char* parameter);
// UTF-8 text of a str.
std::optional<std::string_view> to_text(PyObject* value, const char* parameter);

// Creates an exception class from a qualified name ("module.Name") and a
// base, with no documentation and no class dictionary. A failure raises
// RuntimeError "Failed to initialize new exception type.".
PyObject* new_exception_class(const char* qualified_name, PyObject* base);

// Builds an instance of `cls` with `text` as its only argument and sets each
// (name, value) string attribute that has a value; a failure to set an
// attribute is cleared and ignored. Then raises it. Always returns nullptr.
// Bytes of the texts that are not UTF-8 appear as \xNN escapes.
struct TextAttribute {
  const char* name;
  std::optional<std::string_view> value;
};
PyObject* raise_with_attributes(PyObject* cls, std::string_view text,
                                std::initializer_list<TextAttribute> attributes);

// A bytes object holding a copy of the bytes, or nullptr with an error set.
PyObject* new_bytes(const void* data, size_t size);

// Sets the fault exception (RuntimeError "native fault: ...") for a C++
// exception that escaped native code. Call from a catch block.
void set_fault_from_current_exception();

// The fault boundary for entry points returning a new reference (or nullptr
// with an error set): a C++ exception escaping f becomes a Python exception.
template <class F>
PyObject* guard(F&& f) noexcept {
  try {
    return f();
  } catch (...) {
    set_fault_from_current_exception();
    return nullptr;
  }
}

// The same for entry points returning an int status (0 success, -1 error).
template <class F>
int guard_status(F&& f) noexcept {
  try {
    return f();
  } catch (...) {
    set_fault_from_current_exception();
    return -1;
  }
}

}  // namespace quorlix::pyglue
