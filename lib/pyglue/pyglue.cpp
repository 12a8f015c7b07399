/*
 * Turns the arguments of a Python call into C++ values, and C++ results and failures into Python
 * objects and exceptions. parse_arguments fills one slot per parameter, and the to_* converters
 * then check the slots one by one. On the way back, exception messages and attributes both go
 * through text_object. These functions call into the interpreter, so the thread must hold its
 * lock.
 */
#include "pyglue/pyglue.h"

#include <exception>
#include <string>

namespace quorlix::pyglue {

// A null slot means not given yet, which is how both duplicates and gaps are found. With names a
// and b, args (1,) and kwargs {a: 2}, the positional pass fills out[0], so keyword a is refused as
// a second value; without kwargs, b is reported missing at pos 2. The slots stay valid only while
// args and kwargs hold the objects.
bool parse_arguments(PyObject* args, PyObject* kwargs, const char* function,
                     const char* const* names, int count, PyObject** out) {
  for (int i = 0; i < count; ++i) out[i] = nullptr;
  const Py_ssize_t positional = args ? PyTuple_Size(args) : 0;
  if (positional < 0) return false;
  if (positional > count) {
    PyErr_Format(PyExc_TypeError, "%s() takes %d positional arguments but %zd were given",
                 function, count, positional);
    return false;
  }
  for (Py_ssize_t i = 0; i < positional; ++i) out[i] = PyTuple_GetItem(args, i);
  if (kwargs) {
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      int match = -1;
      if (PyUnicode_Check(key)) {
        for (int i = 0; i < count; ++i) {
          if (PyUnicode_CompareWithASCIIString(key, names[i]) == 0) { match = i; break; }
        }
      }
      if (match < 0) {
        if (PyUnicode_Check(key)) {
          PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", function, key);
        } else {
          PyErr_Format(PyExc_TypeError, "%s() keywords must be strings", function);
        }
        return false;
      }
      if (out[match]) {
        PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", function,
                     names[match]);
        return false;
      }
      out[match] = value;
    }
  }
  for (int i = 0; i < count; ++i) {
    if (!out[i]) {
      PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s' (pos %d)", function,
                   names[i], i + 1);
      return false;
    }
  }
  return true;
}

std::optional<uint64_t> to_u64(PyObject* value, const char* parameter) {
  // bool is a subclass of int, so PyLong_Check alone would let True through as 1.
  if (!PyLong_Check(value) || PyBool_Check(value)) {
    PyErr_Format(PyExc_TypeError, "argument '%s': expected an unsigned 64-bit integer", parameter);
    return std::nullopt;
  }
  // PyLong_AsUnsignedLongLong refuses negative and too large values with
  // OverflowError (unlike the "K" format, which wraps them).
  const unsigned long long v = PyLong_AsUnsignedLongLong(value);
  // The error value is also the valid result for 18446744073709551615, so only a pending exception
  // tells the two apart.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
      PyErr_Clear();
      PyErr_Format(PyExc_OverflowError,
                   "argument '%s': value must be an integer from 0 to 18446744073709551615",
                   parameter);
    }
    return std::nullopt;
  }
  return static_cast<uint64_t>(v);
}

std::optional<bool> to_bool(PyObject* value, const char* parameter) {
  if (!PyBool_Check(value)) {
    PyErr_Format(PyExc_TypeError, "argument '%s': expected a bool", parameter);
    return std::nullopt;
  }
  return value == Py_True;
}

std::optional<std::string> to_path(PyObject* value, const char* parameter) {
  Ref fs = Ref::steal(PyOS_FSPath(value));
  if (!fs) {
    // Errors of other types raised by an object's __fspath__ reach the caller unchanged.
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Clear();
      PyErr_Format(PyExc_TypeError, "argument '%s': expected str, bytes or os.PathLike", parameter);
    }
    return std::nullopt;
  }
  Ref bytes;
  if (PyUnicode_Check(fs.get())) {
    bytes = Ref::steal(PyUnicode_EncodeFSDefault(fs.get()));
    if (!bytes) return std::nullopt;
  } else {
    bytes = std::move(fs);
  }
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(bytes.get(), &data, &size) < 0) return std::nullopt;
  // Copies with the explicit size, because data points into an object released on return and a NUL
  // inside must survive to be found below.
  std::string path(data, size_t(size));
  if (path.find('\0') != std::string::npos) {
    PyErr_Format(PyExc_ValueError, "argument '%s': embedded null byte", parameter);
    return std::nullopt;
  }
  return path;
}

// The view points into the UTF-8 form cached in the str, so it must not outlive value. A str with
// lone surrogates has no such form and fails with the codec's exception.
std::optional<std::string_view> to_text(PyObject* value, const char* parameter) {
  if (!PyUnicode_Check(value)) {
    PyErr_Format(PyExc_TypeError, "argument '%s': expected str", parameter);
    return std::nullopt;
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(value, &size);
  if (!data) return std::nullopt;
  return std::string_view(data, size_t(size));
}

PyObject* new_exception_class(const char* qualified_name, PyObject* base) {
  PyObject* cls = PyErr_NewException(qualified_name, base, nullptr);
  if (!cls) {
    PyErr_Clear();
    PyErr_SetString(PyExc_RuntimeError, "Failed to initialize new exception type.");
  }
  return cls;
}

// Engine texts may carry bytes from files and statements (column names,
// values, damaged footers) that are not UTF-8: those bytes show as \xNN
// escapes instead of failing the conversion with a UnicodeDecodeError.
PyObject* text_object(std::string_view text) {
  return PyUnicode_DecodeUTF8(text.data(), Py_ssize_t(text.size()), "backslashreplace");
}

// If the message or the instance cannot be built, the exception from that failure stays set
// instead.
PyObject* raise_with_attributes(PyObject* cls, std::string_view text,
                                std::initializer_list<TextAttribute> attributes) {
  Ref message = Ref::steal(text_object(text));
  if (!message) return nullptr;
  Ref instance = Ref::steal(PyObject_CallFunctionObjArgs(cls, message.get(), nullptr));
  if (!instance) return nullptr;
  for (const TextAttribute& a : attributes) {
    if (!a.value) continue;
    Ref v = Ref::steal(text_object(*a.value));
    // Clearing keeps a failed attribute from leaving an exception pending during the next round's
    // calls.
    if (!v || PyObject_SetAttrString(instance.get(), a.name, v.get()) < 0) PyErr_Clear();
  }
  PyErr_SetObject(cls, instance.get());
  return nullptr;
}

// With null data CPython leaves the contents unfilled, so data may be null only when size is 0.
PyObject* new_bytes(const void* data, size_t size) {
  return PyBytes_FromStringAndSize(static_cast<const char*>(data), Py_ssize_t(size));
}

void set_fault_from_current_exception() {
  std::string what = "unknown fault";
  try {
    // Rethrows the exception being handled so the clauses below can sort it by type; with none
    // active, this ends the process. Anything not derived from std::exception keeps the default
    // text.
    throw;
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  PyErr_Format(PyExc_RuntimeError, "native fault: %s", what.c_str());
}

}  // namespace quorlix::pyglue
