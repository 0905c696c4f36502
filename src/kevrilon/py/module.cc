// The CPython module kevrilon._kevrilon and its class Store.
//
// Every method call converts its arguments into owned C++ values, runs one store operation to
// its end on the store's runtime while the calling thread keeps the interpreter lock, and only
// then builds its Python result. Store failures become OSError with the error's text; a broken
// invariant of stored data, or the interpreter failing to make a result object, becomes the
// module's internal-failure exception (derived from BaseException, so `except Exception` does
// not hide it).
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <iterator>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "kevrilon/core/from_batch.h"
#include "kevrilon/core/ingest.h"
#include "kevrilon/core/queries.h"
#include "kevrilon/core/store.h"
#include "kevrilon/core/version.h"
#include "kevrilon/py/arena_cache.h"
#include "kevrilon/py/store_runtime.h"
#include "platform/base/utf8.h"

namespace kevrilon::py {
namespace {

// ---- Owned references and failures ----

// An owned reference, released at scope end.
class Ref {
 public:
  explicit Ref(PyObject* p = nullptr) : p_(p) {}
  Ref(Ref&& other) noexcept : p_(other.release()) {}
  Ref& operator=(Ref&& other) noexcept {
    if (this != &other) {
      Py_XDECREF(p_);
      p_ = other.release();
    }
    return *this;
  }
  ~Ref() { Py_XDECREF(p_); }
  PyObject* get() const { return p_; }
  PyObject* release() { return std::exchange(p_, nullptr); }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  PyObject* p_;
};

PyObject* internal_failure_type() {
  // Created once per process and kept.
  static PyObject* type = nullptr;
  if (type == nullptr) {
    type = PyErr_NewExceptionWithDoc(
        "kevrilon._kevrilon.InternalFailure",
        "A broken invariant inside kevrilon (stored data that breaks its table's schema, or the "
        "interpreter failing to create a result object).",
        PyExc_BaseException, nullptr);
  }
  return type;
}

// Raises the internal failure with `text`; returns nullptr for the caller to return.
PyObject* raise_internal(std::string_view text) {
  if (text.empty()) text = "internal failure in kevrilon";
  PyObject* type = internal_failure_type();
  if (type == nullptr) return nullptr;  // the interpreter's own error stays set
  Ref message(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
  if (!message) return nullptr;
  PyErr_SetObject(type, message.get());
  return nullptr;
}

// The interpreter failed to create an object: show its error, then the internal failure.
PyObject* api_failure() {
  if (PyErr_Occurred()) PyErr_Print();
  return raise_internal("Python API call failed");
}

// OSError with `text` as its only argument (no errno, no file name).
PyObject* raise_store_error(const std::string& text) {
  Ref message(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
  if (!message) return api_failure();
  PyErr_SetObject(PyExc_OSError, message.get());
  return nullptr;
}

// ---- Argument binding and conversion ----

struct Signature {
  const char* method;  // "open", "query_window", ...
  std::span<const char* const> params;
};

// Binds positional and keyword arguments to the parameters; only the first one is required.
// `out` gets borrowed references (nullptr where not given). False with TypeError set.
bool bind(const Signature& sig, PyObject* args, PyObject* kwargs, std::vector<PyObject*>& out) {
  const size_t count = sig.params.size();
  out.assign(count, nullptr);
  const Py_ssize_t given = PyTuple_Size(args);
  if (given < 0) return false;
  if (static_cast<size_t>(given) > count) {
    if (count == 1) {
      PyErr_Format(PyExc_TypeError, "Store.%s() takes 1 positional arguments but %zd were given",
                   sig.method, given);
    } else {
      PyErr_Format(PyExc_TypeError,
                   "Store.%s() takes from 1 to %zu positional arguments but %zd were given",
                   sig.method, count, given);
    }
    return false;
  }
  for (Py_ssize_t i = 0; i < given; ++i) out[static_cast<size_t>(i)] = PyTuple_GetItem(args, i);
  if (kwargs != nullptr) {
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      Py_ssize_t len = 0;
      const char* name = PyUnicode_Check(key) ? PyUnicode_AsUTF8AndSize(key, &len) : nullptr;
      if (name == nullptr) {
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "Store.%s() keywords must be strings", sig.method);
        return false;
      }
      const std::string_view keyword(name, static_cast<size_t>(len));
      size_t index = count;
      for (size_t i = 0; i < count; ++i) {
        if (keyword == sig.params[i]) index = i;
      }
      if (index == count) {
        PyErr_Format(PyExc_TypeError, "Store.%s() got an unexpected keyword argument '%U'",
                     sig.method, key);
        return false;
      }
      if (out[index] != nullptr) {
        PyErr_Format(PyExc_TypeError, "Store.%s() got multiple values for argument '%s'",
                     sig.method, sig.params[index]);
        return false;
      }
      out[index] = value;
    }
  }
  if (out[0] == nullptr) {
    PyErr_Format(PyExc_TypeError, "Store.%s() missing 1 required positional argument: '%s'",
                 sig.method, sig.params[0]);
    return false;
  }
  return true;
}

// A pending TypeError becomes "argument '<name>': <its message>", keeping its cause; any other
// pending exception is left as it is.
void prefix_type_error(const char* name) {
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) return;
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  Ref t(type), v(value), tb(traceback);
  Ref text(v ? PyObject_Str(v.get()) : nullptr);
  if (!text) {
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError, "argument '%s': conversion failed", name);
    return;
  }
  Ref cause(v ? PyException_GetCause(v.get()) : nullptr);
  PyErr_Format(PyExc_TypeError, "argument '%s': %U", name, text.get());
  if (!cause) return;
  PyObject* new_type = nullptr;
  PyObject* new_value = nullptr;
  PyObject* new_traceback = nullptr;
  PyErr_Fetch(&new_type, &new_value, &new_traceback);
  PyErr_NormalizeException(&new_type, &new_value, &new_traceback);
  if (new_value != nullptr) PyException_SetCause(new_value, cause.release());
  PyErr_Restore(new_type, new_value, new_traceback);
}

// A str (or subclass) as strict UTF-8.
std::optional<std::string> text_arg(PyObject* obj, const char* name) {
  if (!PyUnicode_Check(obj)) {
    Ref type_name(PyType_GetQualName(Py_TYPE(obj)));
    if (!type_name) return std::nullopt;
    PyErr_Format(PyExc_TypeError, "argument '%s': '%U' object cannot be converted to 'str'", name,
                 type_name.get());
    return std::nullopt;
  }
  Ref bytes(PyUnicode_AsUTF8String(obj));  // UnicodeEncodeError for lone surrogates
  if (!bytes) return std::nullopt;
  const char* data = PyBytes_AsString(bytes.get());
  const Py_ssize_t size = PyBytes_Size(bytes.get());
  if (data == nullptr || size < 0) return std::nullopt;
  return std::string(data, static_cast<size_t>(size));
}

bool is_absent(PyObject* obj) { return obj == nullptr || obj == Py_None; }

bool double_arg(PyObject* obj, const char* name, std::optional<double>& out) {
  out.reset();
  if (is_absent(obj)) return true;
  const double value = PyFloat_AsDouble(obj);
  if (value == -1.0 && PyErr_Occurred()) {
    prefix_type_error(name);
    return false;
  }
  out = value;
  return true;
}

// A retention-time bound: as double_arg, and a NaN, which would bound nothing either way, refused
// with a ValueError that names the argument.
// A NaN bound is refused rather than taken for no bound: a caller passing one (a failed
// computation, mostly) would otherwise get every spectrum of the run back without a word.
bool bound_arg(PyObject* obj, const char* name, std::optional<double>& out) {
  if (!double_arg(obj, name, out)) return false;
  if (out && std::isnan(*out)) {
    PyErr_Format(PyExc_ValueError, "argument '%s': a retention-time bound cannot be NaN", name);
    return false;
  }
  return true;
}

// An int directly, anything else through its index conversion (so a float is refused).
Ref index_of(PyObject* obj, const char* name) {
  if (PyLong_Check(obj)) {
    Py_INCREF(obj);
    return Ref(obj);
  }
  Ref index(PyNumber_Index(obj));
  if (!index) prefix_type_error(name);
  return index;
}

bool u8_arg(PyObject* obj, const char* name, std::optional<uint8_t>& out) {
  out.reset();
  if (is_absent(obj)) return true;
  Ref index = index_of(obj, name);
  if (!index) return false;
  const long value = PyLong_AsLong(index.get());
  if (value == -1 && PyErr_Occurred()) {
    prefix_type_error(name);
    return false;
  }
  if (value < 0 || value > 255) {
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    return false;
  }
  out = static_cast<uint8_t>(value);
  return true;
}

bool u64_arg(PyObject* obj, const char* name, std::optional<uint64_t>& out) {
  out.reset();
  if (is_absent(obj)) return true;
  Ref index = index_of(obj, name);
  if (!index) return false;
  const unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    prefix_type_error(name);
    return false;
  }
  out = value;
  return true;
}

// ---- Result values: each maker returns a new reference, or nullptr with an error set ----

PyObject* py_text(std::string_view s) {
  return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}
PyObject* py_none() {
  Py_INCREF(Py_None);
  return Py_None;
}
PyObject* py_opt_text(const std::optional<std::string>& s) { return s ? py_text(*s) : py_none(); }
PyObject* py_opt_float(const std::optional<double>& v) {
  return v ? PyFloat_FromDouble(*v) : py_none();
}
PyObject* py_opt_u32(const std::optional<uint32_t>& v) {
  return v ? PyLong_FromUnsignedLongLong(*v) : py_none();
}

// A float as PyFloat_FromDouble makes one when its free list is empty; nullptr with an error
// set. A list of more than a hundred floats empties that free list anyway, so a list's items are
// made this way, without looking at it for each. The header is written as the interpreter's own
// initialisation writes it for a static type (which holds no reference to it), apart from its
// tracing hooks: reference counting builds, and tracemalloc's note for an object reused from a
// free list, which a block fresh from the object allocator (traced there) never is. Builds whose
// object header is laid out otherwise (free-threaded, or newer than the interpreters this was
// checked against) take the interpreter's own initialisation.
PyObject* new_float(double value) {
  auto* item = static_cast<PyFloatObject*>(PyObject_Malloc(sizeof(PyFloatObject)));
  if (item == nullptr) return PyErr_NoMemory();
  auto* object = reinterpret_cast<PyObject*>(item);
#if defined(Py_REF_DEBUG) || defined(Py_TRACE_REFS) || defined(Py_GIL_DISABLED) || \
    PY_VERSION_HEX >= 0x030D0000
  PyObject_Init(object, &PyFloat_Type);
#else
  Py_SET_TYPE(object, &PyFloat_Type);
  Py_SET_REFCNT(object, 1);
#endif
  item->ob_fval = value;
  return object;
}

// The values as a list of floats: the list and its item array are the ones PyList_New makes for
// that length, except that the array is not zeroed first (every slot is written at once).
template <class T>
PyObject* py_float_list(std::span<const T> values) {
#ifdef Py_GIL_DISABLED
  // A free-threaded interpreter lays its lists' item arrays out itself.
  Ref list(PyList_New(static_cast<Py_ssize_t>(values.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < values.size(); ++i) {
    PyObject* item = PyFloat_FromDouble(static_cast<double>(values[i]));
    if (item == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
#else
  Ref list(PyList_New(0));
  if (!list || values.empty()) return list.release();
  auto** items = static_cast<PyObject**>(PyMem_Malloc(values.size() * sizeof(PyObject*)));
  if (items == nullptr) return PyErr_NoMemory();
  auto* l = reinterpret_cast<PyListObject*>(list.get());
  l->ob_item = items;
  l->allocated = static_cast<Py_ssize_t>(values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    PyObject* item = new_float(static_cast<double>(values[i]));  // float widens exactly
    if (item == nullptr) {
      Py_SET_SIZE(list.get(), static_cast<Py_ssize_t>(i));  // the items made so far are freed
      return nullptr;
    }
    items[i] = item;
  }
  Py_SET_SIZE(list.get(), static_cast<Py_ssize_t>(values.size()));
  return list.release();
#endif
}
template <class T>
PyObject* py_float_list(const std::vector<T>& values) {
  return py_float_list(std::span<const T>(values));
}

// Stores `value` (a new reference, taken over) under `key`. A value the interpreter could not
// create is the internal failure; a failing insert raises the interpreter's own error.
bool set_item(PyObject* dict, PyObject* key, PyObject* value) {
  Ref v(value);
  if (!v) {
    api_failure();
    return false;
  }
  return PyDict_SetItem(dict, key, v.get()) == 0;
}
bool set_item(PyObject* dict, const char* key, PyObject* value) {
  Ref v(value);
  if (!v) {
    api_failure();
    return false;
  }
  Ref k(PyUnicode_FromStringAndSize(key, static_cast<Py_ssize_t>(std::strlen(key))));
  if (!k) {
    api_failure();
    return false;
  }
  return PyDict_SetItem(dict, k.get(), v.get()) == 0;
}

// Holds off the interpreter's cyclic collector while a result is built. Every container made is
// reachable from the result, so collections in between would only walk the lists' floats again
// and again; the collector works as usual once the result is made.
class CollectorPause {
 public:
  CollectorPause() : was_enabled_(PyGC_Disable() == 1) {}
  CollectorPause(const CollectorPause&) = delete;
  CollectorPause& operator=(const CollectorPause&) = delete;
  ~CollectorPause() {
    if (was_enabled_) PyGC_Enable();
  }

 private:
  bool was_enabled_;
};

// A list of one dict per row, made by `fill(dict, row)`; nullptr with an error set.
template <class Row, class Fill>
PyObject* dict_list(const std::vector<Row>& rows, Fill fill) {
  const CollectorPause pause;
  Ref list(PyList_New(0));
  if (!list) return api_failure();
  for (const Row& row : rows) {
    Ref dict(PyDict_New());
    if (!dict) return api_failure();
    if (!fill(dict.get(), row)) return nullptr;
    if (PyList_Append(list.get(), dict.get()) != 0) return nullptr;
  }
  return list.release();
}

PyObject* py_opt_float(const arrow::Float64Array* column, int64_t row) {
  return column && column->is_valid(row) ? PyFloat_FromDouble(column->value(row)) : py_none();
}
PyObject* py_opt_text(const arrow::StringArray* column, int64_t row) {
  return column && column->is_valid(row) ? py_text(column->value(row)) : py_none();
}

// In the order the dicts hold them.
constexpr const char* kSpectrumKeys[] = {"run_id",    "scan_num", "ms_level",     "rt",       "mz",
                                         "intensity", "tic",      "precursor_mz", "native_id"};

// The keys of a window answer's dicts, and the dict every row's dict is a copy of: its keys in
// their order, each holding None, so that a row's dict is made at its full size at once rather
// than grown as its keys come. Made on first use and kept for the process (as the module is):
// the shape is never handed out, so it stays as it was made. nullptr with an error set.
struct SpectrumShape {
  PyObject* keys[std::size(kSpectrumKeys)];
  PyObject* dict;
};

const SpectrumShape* spectrum_shape() {
  static const SpectrumShape* kept = nullptr;
  if (kept != nullptr) return kept;
  Ref keys[std::size(kSpectrumKeys)];
  Ref dict(PyDict_New());
  if (!dict) return nullptr;
  for (size_t k = 0; k < std::size(kSpectrumKeys); ++k) {
    keys[k] = Ref(PyUnicode_InternFromString(kSpectrumKeys[k]));
    if (!keys[k] || PyDict_SetItem(dict.get(), keys[k].get(), Py_None) != 0) return nullptr;
  }
  auto* shape = new SpectrumShape;
  for (size_t k = 0; k < std::size(kSpectrumKeys); ++k) shape->keys[k] = keys[k].release();
  shape->dict = dict.release();
  kept = shape;
  return kept;
}

// The rows of a window answer as dicts, ordered by scan number and cut to `limit`, made
// straight from the answer's columns.
PyObject* spectra_result(const std::vector<arrow::RecordBatch>& batches,
                         std::optional<uint8_t> ms_level, std::optional<uint64_t> limit) {
  std::vector<SpectrumColumns> columns;
  columns.reserve(batches.size());
  for (const auto& batch : batches) {
    auto c = spectrum_columns(batch);
    if (!c) return raise_internal(c.error().message);
    columns.push_back(std::move(*c));
  }
  const std::vector<RowPosition> order = rows_by_scan(columns, limit, ms_level);
  Ref list(PyList_New(static_cast<Py_ssize_t>(order.size())));
  if (!list) return api_failure();
  if (order.empty()) return list.release();
  const SpectrumShape* shape = spectrum_shape();
  if (shape == nullptr) return api_failure();
  const auto& keys = shape->keys;
  const CollectorPause pause;
  // Rows of one run share its text; one string object serves them all.
  std::string_view last_run_id;
  Ref run_id;
  for (size_t i = 0; i < order.size(); ++i) {
    const SpectrumColumns& c = columns[order[i].batch];
    const int64_t r = order[i].row;
    Ref dict(PyDict_Copy(shape->dict));
    if (!dict) return api_failure();
    const std::string_view id = c.run_id->value(r);
    if (!run_id || id != last_run_id) {
      run_id = Ref(py_text(id));
      if (!run_id) return api_failure();
      last_run_id = id;
    }
    // The row's objects of a float's size (its floats and its scan number) are made in the
    // reverse of the order in which its dict frees them (the values in key order, a list from
    // its last item on). Each of the interpreter's small-object pools then gets its blocks back
    // in the order it handed them out, and the next answer walks them in address order again;
    // made in key order, every answer shuffled the pools' free lists further, and in a process
    // whose pools outlive the answers (one that keeps some small objects) later answers walked
    // their memory out of order, up to twice as slowly.
    Ref values[std::size(kSpectrumKeys)];
    const auto make = [&](size_t k, PyObject* value) {
      values[k] = Ref(value);
      return static_cast<bool>(values[k]);
    };
    if (!(make(7, py_opt_float(c.precursor_mz, r)) && make(6, py_opt_float(c.tic, r)) &&
          make(5, py_float_list(c.intensity_of(r))) && make(4, py_float_list(c.mz_of(r))) &&
          make(3, py_opt_float(c.rt, r)) &&
          make(1, PyLong_FromUnsignedLongLong(c.scan_num->value(r))) &&
          make(2, PyLong_FromLong(c.ms_level->value(r))) &&
          make(8, py_opt_text(c.native_id, r)))) {
      return api_failure();
    }
    Py_INCREF(run_id.get());
    values[0] = Ref(run_id.get());
    PyObject* d = dict.get();
    for (size_t k = 0; k < std::size(kSpectrumKeys); ++k) {
      if (!set_item(d, keys[k], values[k].release())) return nullptr;
    }
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), dict.release());
  }
  return list.release();
}

// ---- The Store object ----

// This process's id, asked of the system once and again in the child of each fork (the C
// library runs the handler there before fork returns), so that a call makes no system call
// to tell whether it runs in a forked child.
pid_t kept_pid = 0;
void note_pid() { kept_pid = ::getpid(); }
pid_t this_process() {
  static const bool followed = ::pthread_atfork(nullptr, nullptr, note_pid) == 0;
  if (!followed) return ::getpid();
  if (kept_pid == 0) note_pid();
  return kept_pid;
}

// Destroyed in reverse order: the runtime first (its threads end), then the core, then the path.
struct StoreState {
  std::string path;
  std::shared_ptr<const StoreCore> core;
  std::unique_ptr<StoreRuntime> runtime;
  pid_t pid = this_process();  // the process that opened the store
};

// A process forked from the one that opened the store has none of its threads: the runtime's
// pool would never run what it is given, and the core's locks may be held by threads that are
// gone. The child opens the store again for itself; what it inherited is left alone, never
// released (releasing would wait for those threads).
bool own_store(StoreState& state) {
  if (state.pid == this_process()) return true;
  auto runtime = std::make_unique<StoreRuntime>();
  auto core = runtime->run([&] { return StoreCore::open(state.path); });
  if (!core) {
    raise_internal("nested entry into the store's runtime");
    return false;
  }
  if (!*core) {
    raise_store_error(core->error().to_string());
    return false;
  }
  (void)state.runtime.release();
  new std::shared_ptr<const StoreCore>(std::move(state.core));
  state.core = std::make_shared<const StoreCore>(std::move(**core));
  state.runtime = std::move(runtime);
  state.pid = this_process();
  return true;
}

struct StoreObject {
  PyObject_HEAD StoreState* state;
};

PyTypeObject* store_type();

// The store of a method's receiver; with `own`, made this process's own first (own_store).
// Python checks a method descriptor's receiver before calling it ("descriptor 'runs' for
// 'kevrilon._kevrilon.Store' objects doesn't apply to a 'int' object"), so the text below is
// only seen by a call that reaches the method some other way (its C function called directly).
StoreState* receiver(PyObject* self, bool own = true) {
  PyTypeObject* type = store_type();
  if (type == nullptr) return nullptr;
  if (self == nullptr || !PyObject_TypeCheck(self, type)) {
    Ref name(self ? PyType_GetQualName(Py_TYPE(self)) : nullptr);
    if (name)
      PyErr_Format(PyExc_TypeError, "'%U' object cannot be converted to 'Store'", name.get());
    else if (!PyErr_Occurred())
      PyErr_SetString(PyExc_TypeError, "no receiver for a Store method");
    return nullptr;
  }
  StoreState* state = reinterpret_cast<StoreObject*>(self)->state;
  return !own || own_store(*state) ? state : nullptr;
}

// Runs `op` on the store's runtime. nullopt with the internal failure raised on a nested entry.
template <class F>
auto run_on_store_runtime(StoreRuntime& runtime, F&& op) {
  auto result = runtime.run(std::forward<F>(op));
  if (!result) raise_internal("nested entry into the store's runtime");
  return result;
}

// C++ exceptions (allocation failures) never cross into the interpreter. Running out of memory
// is a failure of the operation like any other, raised as OSError; what the store holds is as
// before the call.
template <class F>
PyObject* guarded(F&& body) {
  try {
    return body();
  } catch (const std::bad_alloc& e) {
    return raise_store_error(std::string("out of memory: ") + e.what());
  } catch (const std::length_error& e) {
    return raise_store_error(std::string("out of memory: ") + e.what());
  } catch (const std::system_error& e) {
    // The system refused a resource (a thread, a lock): a failure of the operation as well.
    return raise_store_error(std::string("system error: ") + e.what());
  } catch (const std::exception& e) {
    return raise_internal(e.what());
  } catch (...) {
    return raise_internal("");
  }
}

constexpr const char* kOpenParams[] = {"path"};
constexpr const char* kIngestParams[] = {"path"};
constexpr const char* kQueryParams[] = {"run_id", "rt_min", "rt_max", "ms_level", "limit"};
constexpr const char* kChromatogramParams[] = {"run_id"};

PyObject* store_open(PyObject* /*unused*/, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    std::vector<PyObject*> bound;
    if (!bind({"open", kOpenParams}, args, kwargs, bound)) return nullptr;
    auto path = text_arg(bound[0], "path");
    if (!path) return nullptr;
    PyTypeObject* type = store_type();
    if (type == nullptr) return nullptr;

    auto runtime = std::make_unique<StoreRuntime>();
    auto core = run_on_store_runtime(*runtime, [&] { return StoreCore::open(*path); });
    if (!core) return nullptr;
    if (!*core) {
      std::string text = core->error().to_string();
      runtime.reset();
      return raise_store_error(text);
    }
    Ref object(PyType_GenericAlloc(type, 0));
    if (!object) return api_failure();
    auto* store = reinterpret_cast<StoreObject*>(object.get());
    store->state = new StoreState{
        std::move(*path), std::make_shared<const StoreCore>(std::move(**core)), std::move(runtime)};
    return object.release();
  });
}

PyObject* store_ingest_mzml(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    std::vector<PyObject*> bound;
    if (!bind({"ingest_mzml", kIngestParams}, args, kwargs, bound)) return nullptr;
    StoreState* store = receiver(self);
    if (store == nullptr) return nullptr;
    auto path = text_arg(bound[0], "path");
    if (!path) return nullptr;
    std::shared_ptr<const StoreCore> core = store->core;
    // Signals are looked at between batches on this thread, which keeps the interpreter lock: a
    // Ctrl-C stops the ingest with its KeyboardInterrupt, and nothing of the run is visible.
    const auto interrupted = [] { return PyErr_CheckSignals() != 0; };
    auto run_id = run_on_store_runtime(*store->runtime,
                                       [&] { return ingest_mzml(*core, *path, interrupted); });
    if (!run_id) return nullptr;
    if (!*run_id) {
      if (run_id->error().is_interrupted()) return nullptr;  // the handler's exception is set
      return raise_store_error(run_id->error().to_string());
    }
    PyObject* text = py_text(**run_id);
    return text ? text : api_failure();
  });
}

PyObject* store_create_default_indexes(PyObject* self, PyObject* /*unused*/) {
  return guarded([&]() -> PyObject* {
    StoreState* store = receiver(self);
    if (store == nullptr) return nullptr;
    std::shared_ptr<const StoreCore> core = store->core;
    auto built =
        run_on_store_runtime(*store->runtime, [&] { return create_default_indexes(*core); });
    if (!built) return nullptr;
    if (!*built) return raise_store_error(built->error().to_string());
    Py_RETURN_NONE;
  });
}

PyObject* store_runs(PyObject* self, PyObject* /*unused*/) {
  return guarded([&]() -> PyObject* {
    StoreState* store = receiver(self);
    if (store == nullptr) return nullptr;
    std::shared_ptr<const StoreCore> core = store->core;
    auto batches = run_on_store_runtime(*store->runtime, [&] { return fetch_runs(*core); });
    if (!batches) return nullptr;
    if (!*batches) return raise_store_error(batches->error().to_string());
    auto rows = runs_from_batches(**batches);
    if (!rows) return raise_internal(rows.error().message);
    return dict_list(*rows, [](PyObject* d, const RunRow& r) {
      return set_item(d, "run_id", py_text(r.run_id)) &&
             set_item(d, "source_path", py_opt_text(r.source_path)) &&
             set_item(d, "source_format", py_text(r.source_format)) &&
             set_item(d, "instrument", py_opt_text(r.instrument)) &&
             set_item(d, "start_time", py_opt_text(r.start_time)) &&
             set_item(d, "spectrum_count", py_opt_u32(r.spectrum_count)) &&
             set_item(d, "ms1_count", py_opt_u32(r.ms1_count)) &&
             set_item(d, "ms2_count", py_opt_u32(r.ms2_count));
    });
  });
}

PyObject* store_query_window(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    std::vector<PyObject*> bound;
    if (!bind({"query_window", kQueryParams}, args, kwargs, bound)) return nullptr;
    StoreState* store = receiver(self);
    if (store == nullptr) return nullptr;
    auto run_id = text_arg(bound[0], "run_id");
    if (!run_id) return nullptr;
    std::optional<double> rt_min;
    std::optional<double> rt_max;
    std::optional<uint8_t> ms_level;
    std::optional<uint64_t> limit;
    if (!bound_arg(bound[1], "rt_min", rt_min) || !bound_arg(bound[2], "rt_max", rt_max) ||
        !u8_arg(bound[3], "ms_level", ms_level) || !u64_arg(bound[4], "limit", limit)) {
      return nullptr;
    }
    std::shared_ptr<const StoreCore> core = store->core;
    // The window is read whole and the level kept while the answer is made: a run interleaves
    // its levels, so the rows of one level lie in many short runs of rows, and reading those
    // costs more than reading the window's contiguous rows and passing over the others.
    auto batches = run_on_store_runtime(*store->runtime, [&] {
      return query_spectra_window(*core, *run_id, rt_min.value_or(kNoLowerBound),
                                  rt_max.value_or(kNoUpperBound), std::nullopt,
                                  kSpectrumColumnNames);
    });
    if (!batches) return nullptr;
    if (!*batches) return raise_store_error(batches->error().to_string());
    return spectra_result(**batches, ms_level, limit);
  });
}

PyObject* store_chromatograms(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    std::vector<PyObject*> bound;
    if (!bind({"chromatograms", kChromatogramParams}, args, kwargs, bound)) return nullptr;
    StoreState* store = receiver(self);
    if (store == nullptr) return nullptr;
    auto run_id = text_arg(bound[0], "run_id");
    if (!run_id) return nullptr;
    std::shared_ptr<const StoreCore> core = store->core;
    auto batches =
        run_on_store_runtime(*store->runtime, [&] { return fetch_chromatograms(*core, *run_id); });
    if (!batches) return nullptr;
    if (!*batches) return raise_store_error(batches->error().to_string());
    auto rows = chromatograms_from_batches(**batches);
    if (!rows) return raise_internal(rows.error().message);
    return dict_list(*rows, [](PyObject* d, const ChromatogramRow& r) {
      return set_item(d, "run_id", py_text(r.run_id)) &&
             set_item(d, "chrom_id", py_text(r.chrom_id)) &&
             set_item(d, "chrom_type", py_opt_text(r.chrom_type)) &&
             set_item(d, "precursor_mz", py_opt_float(r.precursor_mz)) &&
             set_item(d, "product_mz", py_opt_float(r.product_mz)) &&
             set_item(d, "time", py_float_list(r.time)) &&
             set_item(d, "intensity", py_float_list(r.intensity));
    });
  });
}

// ---- __repr__ ----

// The characters that extend a grapheme without being a combining mark by category
// (Other_Grapheme_Extend, Unicode 14, the interpreter's own character data): spacing marks, the
// halfwidth sound marks (Lm), the zero-width non-joiner and the tag characters. Like Mn and Me
// they join the character before them.
bool other_grapheme_extend(char32_t cp) {
  static constexpr std::pair<char32_t, char32_t> kRanges[] = {
      {0x09BE, 0x09BE},   {0x09D7, 0x09D7},   {0x0B3E, 0x0B3E},   {0x0B57, 0x0B57},
      {0x0BBE, 0x0BBE},   {0x0BD7, 0x0BD7},   {0x0CC2, 0x0CC2},   {0x0CD5, 0x0CD6},
      {0x0D3E, 0x0D3E},   {0x0D57, 0x0D57},   {0x0DCF, 0x0DCF},   {0x0DDF, 0x0DDF},
      {0x1B35, 0x1B35},   {0x200C, 0x200C},   {0x302E, 0x302F},   {0xFF9E, 0xFF9F},
      {0x1133E, 0x1133E}, {0x11357, 0x11357}, {0x114B0, 0x114B0}, {0x114BD, 0x114BD},
      {0x115AF, 0x115AF}, {0x11930, 0x11930}, {0x1D165, 0x1D165}, {0x1D16E, 0x1D172},
      {0xE0020, 0xE007F}};
  for (const auto& [first, last] : kRanges) {
    if (cp >= first && cp <= last) return true;
  }
  return false;
}

// Whether a non-ASCII character is shown as it is: printable, and not a character that extends a
// grapheme (Grapheme_Extend), which would attach itself to the quote before it. nullopt with an
// error set.
std::optional<bool> shown_as_is(char32_t cp) {
  static PyObject* unicodedata = nullptr;
  if (unicodedata == nullptr) {
    unicodedata = PyImport_ImportModule("unicodedata");
    if (unicodedata == nullptr) return std::nullopt;
  }
  Ref ch(PyUnicode_FromOrdinal(static_cast<int>(cp)));
  if (!ch) return std::nullopt;
  Ref printable(PyObject_CallMethod(ch.get(), "isprintable", nullptr));
  if (!printable) return std::nullopt;
  if (!PyObject_IsTrue(printable.get())) return false;
  if (other_grapheme_extend(cp)) return false;
  Ref category(PyObject_CallMethod(unicodedata, "category", "O", ch.get()));
  if (!category) return std::nullopt;
  const char* cat = PyUnicode_AsUTF8AndSize(category.get(), nullptr);
  if (cat == nullptr) return std::nullopt;
  return std::strcmp(cat, "Mn") != 0 && std::strcmp(cat, "Me") != 0;
}

// The path between double quotes with \\, \", \t, \r, \n, \0 and \u{...} escapes.
std::optional<std::string> quoted_path(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    const base::Utf8Char c = base::decode_utf8_at(text, i);
    i += c.length;
    const char32_t cp = c.code_point;
    switch (cp) {
      case '\\':
        out += "\\\\";
        continue;
      case '"':
        out += "\\\"";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\0':
        out += "\\0";
        continue;
      default:
        break;
    }
    bool as_is = cp >= 0x20 && cp != 0x7F;
    if (cp >= 0x80) {
      auto shown = shown_as_is(cp);
      if (!shown) return std::nullopt;
      as_is = *shown;
    }
    if (as_is) {
      base::append_utf8(out, cp);
    } else {
      char hex[16];
      std::snprintf(hex, sizeof hex, "\\u{%x}", static_cast<unsigned>(cp));
      out += hex;
    }
  }
  out += '"';
  return out;
}

PyObject* store_repr(PyObject* self) {
  return guarded([&]() -> PyObject* {
    StoreState* store = receiver(self, false);
    if (store == nullptr) return nullptr;
    auto path = quoted_path(store->path);
    if (!path) return api_failure();
    PyObject* text = py_text("<kevrilon.Store path=" + *path + ">");
    return text ? text : api_failure();
  });
}

// ---- The type and the module ----

PyObject* store_new(PyTypeObject* /*type*/, PyObject* /*args*/, PyObject* /*kwargs*/) {
  PyErr_SetString(PyExc_TypeError, "No constructor defined for Store");
  return nullptr;
}

void store_dealloc(PyObject* self) {
  StoreState* state = reinterpret_cast<StoreObject*>(self)->state;
  // In a forked process a state inherited from the parent is not released (see own_store).
  if (state != nullptr && state->pid == this_process()) delete state;
  PyTypeObject* type = Py_TYPE(self);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(type);
}

// The casts are the documented way to put functions of other shapes into a method table.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wcast-function-type"
PyMethodDef kStoreMethods[] = {
    {"open", reinterpret_cast<PyCFunction>(store_open), METH_VARARGS | METH_KEYWORDS | METH_STATIC,
     "open(path)\n--\n\nOpen (or create) a Kevrilon store at `path`."},
    {"ingest_mzml", reinterpret_cast<PyCFunction>(store_ingest_mzml), METH_VARARGS | METH_KEYWORDS,
     "ingest_mzml($self, path)\n--\n\nIngest a single `.mzML` file using the streaming reader.\n"
     "Returns the resulting `run_id`."},
    {"create_default_indexes", store_create_default_indexes, METH_NOARGS,
     "create_default_indexes($self)\n--\n\nBuild the default scalar indexes on spectra/runs "
     "tables."},
    {"runs", store_runs, METH_NOARGS,
     "runs($self)\n--\n\nList runs in the store. Returns a list of dicts with run_id,\n"
     "source_format, instrument, spectrum_count."},
    // The window's doc goes on past its four lines to say how infinite and NaN bounds are
    // taken, which the lines before leave open and a caller would otherwise find by trial.
    {"query_window", reinterpret_cast<PyCFunction>(store_query_window),
     METH_VARARGS | METH_KEYWORDS,
     "query_window($self, run_id, rt_min=None, rt_max=None, ms_level=None, limit=None)\n--\n\n"
     "Range-query spectra in a retention-time window. Returns a list\n"
     "of dicts (scan_num, ms_level, rt, mz, intensity, tic,\n"
     "precursor_mz). `mz` and `intensity` are returned as Python\n"
     "lists of floats.\n\n"
     "A bound of None, rt_min=-inf or rt_max=inf sets no limit on that\n"
     "side; rt_min=inf or rt_max=-inf matches no spectrum; a NaN bound\n"
     "raises ValueError."},
    {"chromatograms", reinterpret_cast<PyCFunction>(store_chromatograms),
     METH_VARARGS | METH_KEYWORDS,
     "chromatograms($self, run_id)\n--\n\nFetch chromatograms for a run as a list of dicts."},
    {nullptr, nullptr, 0, nullptr},
};
#pragma GCC diagnostic pop

PyTypeObject* store_type() {
  // Created once per process and kept.
  static PyObject* type = nullptr;
  if (type == nullptr) {
    static PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>("Torvo-backed mass-spectrometry store.")},
        {Py_tp_methods, kStoreMethods},
        {Py_tp_repr, reinterpret_cast<void*>(store_repr)},
        {Py_tp_new, reinterpret_cast<void*>(store_new)},
        {Py_tp_dealloc, reinterpret_cast<void*>(store_dealloc)},
        {0, nullptr},
    };
    static PyType_Spec spec = {"kevrilon._kevrilon.Store", sizeof(StoreObject), 0,
                               Py_TPFLAGS_DEFAULT, slots};
    type = PyType_FromSpec(&spec);
  }
  return reinterpret_cast<PyTypeObject*>(type);
}

// Appends `name` to the module's __all__ (made on first use), then sets the attribute. Steals
// `value`.
bool add_attribute(PyObject* module, const char* name, PyObject* value) {
  Ref v(value);
  if (!v) return false;
  Ref all(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    all = Ref(PyList_New(0));
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) != 0) return false;
  }
  Ref key(PyUnicode_FromString(name));
  if (!key || PyList_Append(all.get(), key.get()) != 0) return false;
  return PyObject_SetAttr(module, key.get(), v.get()) == 0;
}

// ---- The interpreter's arenas ----

// Freed arenas kept for the next objects (see arena_cache.h). A 10 % window of the 100 MB run
// makes about 16 MiB of arenas (some 700,000 floats); 32 MiB keeps that twice over. Larger
// answers fault in only the part beyond it, as before. The pages are kept as they are: offering
// them back with MADV_FREE cost 12 % of such an answer, and they would still count as resident.
constexpr size_t kKeptArenaBytes = size_t{32} << 20;

void* cached_arena_alloc(void* ctx, size_t size) {
  return static_cast<ArenaCache*>(ctx)->allocate(size);
}
void cached_arena_free(void* ctx, void* arena, size_t size) {
  static_cast<ArenaCache*>(ctx)->release(arena, size);
}

// Puts the cache in front of the interpreter's arena allocator, whichever it is: arenas made
// before (by the interpreter's start and by the modules imported before this one) go back to it
// through the cache like the cache's own. Kept for the process, as the module is: the allocator
// may be asked for arenas until the very end. Runs with the interpreter lock held, once.
void install_arena_cache() {
  static ArenaCache* installed = nullptr;
  if (installed != nullptr) return;
  PyObjectArenaAllocator previous;
  PyObject_GetArenaAllocator(&previous);
  installed =
      new ArenaCache(ArenaSource{previous.ctx, previous.alloc, previous.free}, kKeptArenaBytes);
  PyObjectArenaAllocator cached{installed, cached_arena_alloc, cached_arena_free};
  PyObject_SetArenaAllocator(&cached);
}

PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT,
    "_kevrilon",
    "Module initialization.",
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace kevrilon::py

PyMODINIT_FUNC PyInit__kevrilon() {
  using namespace kevrilon::py;
  static PyObject* kept = nullptr;
  if (kept != nullptr) {
    PyErr_SetString(PyExc_ImportError,
                    "kevrilon._kevrilon may be initialised only once per interpreter process");
    return nullptr;
  }
  Ref module(PyModule_Create(&kModule));
  if (!module) return nullptr;
  install_arena_cache();
  if (!add_attribute(module.get(), "__version__", PyUnicode_FromString(kevrilon::kVersion))) {
    return nullptr;
  }
  PyTypeObject* type = store_type();
  if (type == nullptr) return nullptr;
  Py_INCREF(reinterpret_cast<PyObject*>(type));
  if (!add_attribute(module.get(), "Store", reinterpret_cast<PyObject*>(type))) return nullptr;
  kept = module.release();
  Py_INCREF(kept);
  return kept;
}
