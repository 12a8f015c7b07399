// quorlix._native: the Python extension module.
//
// One class, NativeConnection, whose native part owns one session behind a
// mutex, and six exception classes (QuorlError and five subclasses). Every
// call crosses the boundary the same way: convert the arguments with the
// interpreter lock held, release the lock, take the connection mutex, run the
// engine on the calling thread, drop the mutex, take the lock back, then build
// the Python result or raise. A C++ exception inside a statement is a panic:
// the session is dropped (closing the connection and removing its files) and
// InternalError "engine panicked; connection closed" is raised.
//
// A connection belongs to the process that made it. In a forked child
// (os.fork, multiprocessing's fork start method) every call but `closed`
// raises ConnectionClosedError before touching the mutex (another thread may
// have held it at the fork), `closed` reads True, and dropping the object
// leaks the native part: the session's files, folder and lock are the
// parent's, and its memory is the child's copy of the parent's pages.
//
// Built on the stable ABI through lib/pyglue, with multi-phase init and a
// heap type, so one build serves CPython 3.11 and later.
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "arrow/kept_memory.h"
#include "platform/allocator.h"
#include "pyglue/pyglue.h"
#include "session.h"
#include "session/result_stream.h"

namespace quorlix::native {
namespace {

using pyglue::Ref;

// Execution options and session limits fixed by the connection.
constexpr uint64_t kPredicateCacheBytes = 16 * 1024 * 1024;
constexpr uint64_t kBatchRows = 8192;
constexpr uint64_t kMaxCatalogObjects = 128;
constexpr uint64_t kMaxColumns = 256;
constexpr uint64_t kMaxRowsPerTable = 1'000'000;

#ifdef QX_TEST_HOOKS
// Test hook, compiled only into the test copy of the module (never into the
// one `pip install .` builds): when this environment variable is set at
// construction, a statement whose text equals its value panics inside the
// protected region. It is the only way to exercise the panic path from
// Python.
constexpr const char* kFaultVariable = "QUORLIX_TEST_PANIC_SQL";
#endif

// The exception classes, created once per interpreter while the module is
// first executed (and always with the interpreter lock held).
struct ExceptionClasses {
  PyObject* quorl = nullptr;
  PyObject* sql = nullptr;
  PyObject* internal = nullptr;
  PyObject* unsupported = nullptr;
  PyObject* resource = nullptr;
  PyObject* closed = nullptr;
};
ExceptionClasses g_errors;
PyObject* g_connection_type = nullptr;

bool create_exception_classes() {
  if (g_errors.quorl) return true;
  ExceptionClasses made;
  made.quorl = pyglue::new_exception_class("_native.QuorlError", PyExc_Exception);
  if (!made.quorl) return false;
  made.sql = pyglue::new_exception_class("_native.SQLError", made.quorl);
  made.internal = made.sql ? pyglue::new_exception_class("_native.InternalError", made.quorl) : nullptr;
  made.unsupported = made.internal ? pyglue::new_exception_class("_native.UnsupportedError", made.quorl) : nullptr;
  made.resource = made.unsupported ? pyglue::new_exception_class("_native.ResourceError", made.quorl) : nullptr;
  made.closed = made.resource ? pyglue::new_exception_class("_native.ConnectionClosedError", made.quorl) : nullptr;
  if (!made.closed) {
    for (PyObject* p : {made.quorl, made.sql, made.internal, made.unsupported, made.resource}) Py_XDECREF(p);
    return false;
  }
  g_errors = made;
  return true;
}

// The success value of one execute call: the result stream either already
// in a bytes object (an owned reference) or in bytes still to be copied.
struct Reply {
  std::optional<std::vector<uint8_t>> stream;
  PyObject* bytes = nullptr;
  uint64_t count = 0;
};

// A bytes object made while the interpreter lock is released (the lock is
// taken only to make or drop it); dropped with the lock unless handed on.
// One of up to platform::kHeapServedBlockBytes is taken from the
// allocator's heap, even past the size it would map afresh, so that the
// pages of a result the caller has dropped serve the next one (its bytes
// are written in full whatever the memory held). Below 1 MiB the heap
// serves it anyway, and the setting is left alone.
class DetachedBytes {
 public:
  explicit DetachedBytes(uint64_t size) {
    std::optional<platform::HeapServedBlocks> from_heap;
    if (size >= (uint64_t{1} << 20) && size <= platform::kHeapServedBlockBytes) from_heap.emplace();
    pyglue::with_gil([&] {
      object_ = PyBytes_FromStringAndSize(nullptr, Py_ssize_t(size));
      if (object_) {
        data_ = reinterpret_cast<uint8_t*>(PyBytes_AsString(object_));
      } else {
        PyErr_Clear();  // the copying road below reports its own failure
      }
    });
  }
  ~DetachedBytes() {
    if (object_) pyglue::with_gil([&] { Py_DECREF(object_); });
  }
  DetachedBytes(const DetachedBytes&) = delete;
  DetachedBytes& operator=(const DetachedBytes&) = delete;
  uint8_t* data() const { return data_; }
  PyObject* release() { return std::exchange(object_, nullptr); }

 private:
  PyObject* object_ = nullptr;
  uint8_t* data_ = nullptr;
};

// The error value of one call.
struct Failure {
  std::string message;
  const char* kind;
  std::optional<std::string_view> hint;

  static Failure from(const session::Error& e) { return Failure{e.message, e.kind, e.guidance()}; }

  // Raises the matching exception with native_message and (when present) hint.
  PyObject* python() const {
    const std::string_view k = kind;
    PyObject* cls = g_errors.internal;
    if (k == "semantic" || k == "engine") cls = g_errors.sql;
    else if (k == "resource") cls = g_errors.resource;
    else if (k == "unsupported") cls = g_errors.unsupported;
    else if (k == "closed") cls = g_errors.closed;
    std::string text = message;
    if (hint) {
      text += "\nHint: ";
      text += *hint;
    }
    return pyglue::raise_with_attributes(cls, text, {{"native_message", message}, {"hint", hint}});
  }
};

// The native part of a connection. All mutable state sits behind `mutex`.
struct Native {
  const pid_t owner = ::getpid();
  std::mutex mutex;
  bool poisoned = false;
  std::unique_ptr<session::Session> session;
  uint64_t max_result_bytes = 0;
#ifdef QX_TEST_HOOKS
  std::optional<std::string> fault_sql;
#endif
};

struct ConnectionObject {
  PyObject_HEAD
  Native* native;
};

Native* native_of(PyObject* self) { return reinterpret_cast<ConnectionObject*>(self)->native; }

bool foreign(const Native& native) { return ::getpid() != native.owner; }

PyObject* raise_foreign() {
  return Failure{session::kForeignProcessText, session::kClosed, std::nullopt}.python();
}

// Sets the poisoned flag when the scope is left by an exception, i.e. a call
// ended abnormally while holding the mutex outside the protected region.
class PoisonOnUnwind {
 public:
  explicit PoisonOnUnwind(Native& n) : native_(n), depth_(std::uncaught_exceptions()) {}
  ~PoisonOnUnwind() {
    if (std::uncaught_exceptions() > depth_) native_.poisoned = true;
  }

 private:
  Native& native_;
  int depth_;
};

Failure poisoned_failure() { return Failure{"connection lock poisoned", "internal", std::nullopt}; }

std::variant<Reply, Failure> run_statement(Native& native, std::string_view sql) {
  std::lock_guard lock(native.mutex);
  // Ends after everything the statement made is gone but the reply.
  struct ReturnIdleHeap {
    ~ReturnIdleHeap() { session::return_idle_heap(); }
  } return_idle_heap;
  session::RunningStatement running;
  PoisonOnUnwind poison(native);
  if (native.poisoned) return poisoned_failure();
  if (!native.session) return Failure{"connection is closed", "closed", std::nullopt};
  try {
#ifdef QX_TEST_HOOKS
    if (native.fault_sql && sql == *native.fault_sql) throw std::runtime_error("injected fault");
#endif
    auto outcome = native.session->execute_sql_mode(sql, session::kPlainMode);
    if (!outcome) return Failure::from(outcome.error());
    if (const uint64_t* count = std::get_if<uint64_t>(&*outcome)) return Reply{std::nullopt, nullptr, *count};
    session::QueryOutput output = std::move(std::get<session::QueryOutput>(*outcome));
    // A stream whose exact size fits the cap is laid out first and written
    // straight into the bytes object Python receives, in parts on the
    // connection's workers: one copy of the result instead of two, and not
    // on one thread. Anything else (over the cap, no memory for the object,
    // a batch the writer refuses) takes the copying road, which reports it.
    std::optional<arrow::ipc::StreamLayout> layout;
    if (auto made = arrow::ipc::StreamLayout::make(*output.batch)) layout.emplace(std::move(*made));
    if (layout && layout->size() <= native.max_result_bytes &&
        layout->size() <= uint64_t(PY_SSIZE_T_MAX)) {
      DetachedBytes bytes(layout->size());
      if (bytes.data()) {
        session::write_result_parts(*layout, bytes.data(), native.session->options().workers);
        const uint64_t rows = uint64_t(output.batch->num_rows);
        layout.reset();  // its hold on the batch's buffers goes first
        output = {};
        return Reply{std::nullopt, bytes.release(), rows};
      }
    }
    session::ResultSink sink(native.max_result_bytes);
    Status written = session::write_result_stream(*output.batch, sink);
    const uint64_t rows = uint64_t(output.batch->num_rows);
    output = {};  // the execution and its reservations go before any reply is made
    if (!written) {
      return Failure{std::move(written).error(), sink.limit_hit() ? "resource" : "internal", std::nullopt};
    }
    return Reply{sink.take(), nullptr, rows};
  } catch (...) {
    native.session.reset();
    return Failure{"engine panicked; connection closed", "internal", std::nullopt};
  }
}

// ---- NativeConnection -------------------------------------------------------

PyObject* connection_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return pyglue::guard([&]() -> PyObject* {
    static const char* const kNames[] = {"directory", "workers", "memory_bytes",
                                         "catalog_bytes", "max_result_bytes", "allow_local_files"};
    PyObject* raw[6];
    if (!pyglue::parse_arguments(args, kwargs, "NativeConnection", kNames, 6, raw)) return nullptr;
    auto directory = pyglue::to_path(raw[0], kNames[0]);
    if (!directory) return nullptr;
    auto workers = pyglue::to_u64(raw[1], kNames[1]);
    if (!workers) return nullptr;
    auto memory_bytes = pyglue::to_u64(raw[2], kNames[2]);
    if (!memory_bytes) return nullptr;
    auto catalog_bytes = pyglue::to_u64(raw[3], kNames[3]);
    if (!catalog_bytes) return nullptr;
    auto max_result_bytes = pyglue::to_u64(raw[4], kNames[4]);
    if (!max_result_bytes) return nullptr;
    auto allow_local_files = pyglue::to_bool(raw[5], kNames[5]);
    if (!allow_local_files) return nullptr;
    if (*max_result_bytes == 0) {
      PyErr_SetString(g_errors.resource, "max_result_bytes must be positive");
      return nullptr;
    }
#ifdef QX_TEST_HOOKS
    std::optional<std::string> fault_sql;
    if (const char* v = std::getenv(kFaultVariable)) fault_sql = v;
#endif

    auto created = pyglue::without_gil([&] {
      execute::Options options;
      options.predicate_cache_bytes = kPredicateCacheBytes;
      options.workers = *workers;
      options.batch_rows = kBatchRows;
      options.memory_bytes = *memory_bytes;
      options.column_pruning = true;
      options.optimise = true;
      session::Limits limits{*catalog_bytes, kMaxCatalogObjects, kMaxColumns, kMaxRowsPerTable};
      auto s = session::Session::create(*directory, std::move(options), limits);
      if (s) (*s)->set_allow_local_files(*allow_local_files);
      return s;
    });
    if (!created) return Failure::from(created.error()).python();

    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    PyObject* self = alloc(type, 0);
    if (!self) {
      pyglue::without_gil([&] { created->reset(); });
      return nullptr;
    }
    auto* native = new Native;
    native->session = std::move(*created);
    native->max_result_bytes = *max_result_bytes;
#ifdef QX_TEST_HOOKS
    native->fault_sql = std::move(fault_sql);
#endif
    reinterpret_cast<ConnectionObject*>(self)->native = native;
    return self;
  });
}

void connection_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  Native* native = native_of(self);
  reinterpret_cast<ConnectionObject*>(self)->native = nullptr;
  // The last reference is gone, so no other thread can be inside a call;
  // dropping the session only unlinks files and needs no lock release (the
  // object may also be freed while the interpreter shuts down). A forked
  // child's copy is left as it is: everything it names is the parent's.
  if (!foreign(*native)) delete native;
  auto free_slot = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_slot(self);
  Py_DECREF(type);
}

PyObject* connection_execute(PyObject* self, PyObject* args, PyObject* kwargs) {
  return pyglue::guard([&]() -> PyObject* {
    static const char* const kNames[] = {"sql"};
    PyObject* raw[1];
    if (!pyglue::parse_arguments(args, kwargs, "execute", kNames, 1, raw)) return nullptr;
    auto sql = pyglue::to_text(raw[0], kNames[0]);
    if (!sql) return nullptr;
    Native& native = *native_of(self);
    if (foreign(native)) return raise_foreign();
    std::variant<Reply, Failure> result = pyglue::without_gil([&] { return run_statement(native, *sql); });
    if (Failure* f = std::get_if<Failure>(&result)) return f->python();
    Reply& reply = std::get<Reply>(result);
    Ref first;
    if (reply.bytes) {
      first = Ref::steal(reply.bytes);
    } else if (reply.stream) {
      first = Ref::steal(pyglue::new_bytes(reply.stream->data(), reply.stream->size()));
      std::vector<uint8_t>().swap(*reply.stream);
      if (!first) return nullptr;
    } else {
      first = Ref::borrow(Py_None);
    }
    Ref count = Ref::steal(PyLong_FromUnsignedLongLong(reply.count));
    if (!count) return nullptr;
    return PyTuple_Pack(2, first.get(), count.get());
  });
}

PyObject* connection_close(PyObject* self, PyObject*) {
  return pyglue::guard([&]() -> PyObject* {
    Native& native = *native_of(self);
    if (foreign(native)) return raise_foreign();
    const bool ok = pyglue::without_gil([&] {
      std::lock_guard lock(native.mutex);
      if (native.poisoned) return false;
      native.session.reset();
      return true;
    });
    if (!ok) return poisoned_failure().python();
    Py_RETURN_NONE;
  });
}

PyObject* connection_closed(PyObject* self, void*) {
  return pyglue::guard([&]() -> PyObject* {
    Native& native = *native_of(self);
    if (foreign(native)) Py_RETURN_TRUE;
    std::optional<bool> closed = pyglue::without_gil([&]() -> std::optional<bool> {
      std::lock_guard lock(native.mutex);
      if (native.poisoned) return std::nullopt;
      return !native.session;
    });
    if (!closed) return poisoned_failure().python();
    return PyBool_FromLong(*closed);
  });
}

PyMethodDef g_methods[] = {
    {"execute", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(connection_execute)),
     METH_VARARGS | METH_KEYWORDS, "execute($self, sql)\n--\n\n"},
    {"close", connection_close, METH_NOARGS, "close($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef g_getset[] = {
    {"closed", connection_closed, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot g_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(connection_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(connection_dealloc)},
    {Py_tp_methods, g_methods},
    {Py_tp_getset, g_getset},
    {Py_tp_doc, const_cast<char*>(
         "NativeConnection(directory, workers, memory_bytes, catalog_bytes, max_result_bytes, "
         "allow_local_files)\n--\n\n")},
    {0, nullptr},
};

PyType_Spec g_spec = {
    "quorlix._native.NativeConnection",
    sizeof(ConnectionObject),
    0,
    Py_TPFLAGS_DEFAULT,
    g_slots,
};

int module_exec(PyObject* module) {
  static const bool kept = (platform::keep_freed_memory(), true);
  (void)kept;
  return pyglue::guard_status([&]() -> int {
    if (!create_exception_classes()) return -1;
    if (!g_connection_type) {
      g_connection_type = PyType_FromSpec(&g_spec);
      if (!g_connection_type) return -1;
    }
    const std::pair<const char*, PyObject*> entries[] = {
        {"NativeConnection", g_connection_type}, {"QuorlError", g_errors.quorl},
        {"SQLError", g_errors.sql},             {"UnsupportedError", g_errors.unsupported},
        {"ResourceError", g_errors.resource},   {"InternalError", g_errors.internal},
        {"ConnectionClosedError", g_errors.closed},
    };
    for (const auto& [name, object] : entries) {
      if (PyModule_AddObjectRef(module, name, object) < 0) return -1;
    }
    return 0;
  });
}

// _kept_memory(): (bytes kept beside the budgets now, their cap, connections
// open), read together; internal, for the tests of the kept stores.
PyObject* module_kept_memory(PyObject*, PyObject*) {
  return pyglue::guard([&]() -> PyObject* {
    const auto [held, cap, open] = pyglue::without_gil([] {
      return std::tuple{kept_memory::held_bytes(), kept_memory::cap_bytes(), session::open_sessions()};
    });
    return Py_BuildValue("(KKK)", static_cast<unsigned long long>(held), static_cast<unsigned long long>(cap),
                         static_cast<unsigned long long>(open));
  });
}

PyMethodDef g_module_methods[] = {
    {"_kept_memory", module_kept_memory, METH_NOARGS, "_kept_memory()\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef_Slot g_module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

PyModuleDef g_module = {
    PyModuleDef_HEAD_INIT, "_native", "", 0, g_module_methods, g_module_slots, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace quorlix::native

PyMODINIT_FUNC PyInit__native() { return PyModuleDef_Init(&quorlix::native::g_module); }
