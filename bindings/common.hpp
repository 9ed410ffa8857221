// The binding layer every extension module of the package builds on: owning references, the
// barrier that keeps C++ exceptions out of the interpreter (and the one internal-error exception
// they become), argument binding with the interpreter's own messages, the converters of arguments
// (each failure noted "while processing '{name}'" in one place), the array readers, and the
// module slots.
//
// Everything here has internal linkage (an unnamed namespace in a header, on purpose): each
// extension module is one translation unit and keeps its own copy, so no symbol is shared between
// the modules' shared objects. What they must share, the internal-error exception, is shared
// through the interpreter (internal_error_type).
//
// Layout:
//   1. owning references and the C++-exception barrier (`guarded`)
//   2. argument binding (`Signature`, `BoundArguments`)
//   3. conversions: extractors (`extract_*`, no note) and argument converters (`to_*`, which add
//      the "while processing" note in one place), the array readers and new arrays
//   4. the released interpreter lock
//   5. bound functions and the module definition
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/arrayobject.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "error.hpp"

namespace varnett::binding {
namespace {

using tolvane::format;
// ---------------------------------------------------------------------------------------------
// 1. Owning references and the C++-exception barrier

// An owned reference, released when it goes out of scope.
class Ref {
 public:
  Ref() = default;
  static Ref steal(PyObject* owned) { return Ref(owned); }
  static Ref borrow(PyObject* borrowed) {
    Py_XINCREF(borrowed);
    return Ref(borrowed);
  }
  Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  Ref& operator=(Ref&& other) noexcept {
    PyObject* old = std::exchange(object_, std::exchange(other.object_, nullptr));
    Py_XDECREF(old);
    return *this;
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { Py_XDECREF(object_); }

  PyObject* get() const { return object_; }
  PyObject* release() { return std::exchange(object_, nullptr); }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  explicit Ref(PyObject* owned) : object_(owned) {}
  PyObject* object_ = nullptr;
};

// Returns the process-wide object kept in `slot`, creating it with `make` (which returns a new
// reference or null with an error set) on first use. Two threads may race to create it; the
// loser's object is dropped and both get the winner's. The object is never released.
template <class Make>
PyObject* once_per_process(std::atomic<PyObject*>& slot, Make&& make) {
  if (PyObject* existing = slot.load(std::memory_order_acquire)) return existing;
  PyObject* fresh = make();
  if (fresh == nullptr) return nullptr;
  PyObject* winner = nullptr;
  if (slot.compare_exchange_strong(winner, fresh, std::memory_order_acq_rel)) return fresh;
  Py_DECREF(fresh);
  return winner;
}

// The internal-error exception: a broken invariant of the core. It derives directly from
// BaseException so that `except Exception` handlers do not swallow it. It is deliberately not a
// module attribute. Every extension module raises the same class: the first module to need it
// creates it and leaves it in the interpreter's dictionary for extensions, where the others find
// it (setdefault, so two modules racing to create it still agree).
PyObject* internal_error_type() {
  static std::atomic<PyObject*> type{nullptr};
  return once_per_process(type, []() -> PyObject* {
    PyObject* shared = PyInterpreterState_GetDict(PyInterpreterState_Get());
    if (shared == nullptr) {
      PyErr_SetString(PyExc_SystemError, "the interpreter keeps no dictionary for extensions");
      return nullptr;
    }
    const Ref key = Ref::steal(PyUnicode_FromString("varnett.InternalError"));
    const Ref fresh =
        Ref::steal(PyErr_NewException("_varnett.InternalError", PyExc_BaseException, nullptr));
    if (!key || !fresh) return nullptr;
    return Py_XNewRef(PyDict_SetDefault(shared, key.get(), fresh.get()));
  });
}

void raise_internal_error(const char* message) {
  if (PyObject* type = internal_error_type()) PyErr_SetString(type, message);
}

// Runs the C++ body of an entry point; `failed` is what the entry point returns when a Python
// error is set (null or -1). No C++ exception crosses into the interpreter: a broken invariant
// becomes the internal-error exception with the message as its only argument, an allocation
// failure MemoryError. Code that releases the interpreter lock must re-acquire it in a destructor,
// so that the lock is held again when a handler here runs.
template <class Body>
auto guarded(Body&& body, std::invoke_result_t<Body&> failed) noexcept
    -> std::invoke_result_t<Body&> {
  try {
    return body();
  } catch (const tolvane::InternalError& error) {
    raise_internal_error(error.what());
  } catch (const std::bad_alloc&) {
    PyErr_SetString(PyExc_MemoryError, "out of memory: the simulation's work storage was refused");
  } catch (const std::length_error&) {
    PyErr_SetString(PyExc_MemoryError,
                    "out of memory: the simulation asked for more elements than a container can "
                    "address");
  } catch (const std::exception& error) {
    raise_internal_error(error.what());
  } catch (...) {
    raise_internal_error("an unknown C++ exception reached the module boundary");
  }
  return failed;
}

// Sets `type` with `message` and returns nullopt, so that a builder can `return raise(...)`.
std::nullopt_t raise(PyObject* type, const std::string& message) {
  PyErr_SetString(type, message.c_str());
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// 2. Argument binding

// A callable's parameters as its text signature lists them: the first `positional` may be given
// positionally or by keyword, the rest only by keyword. The first `required` must be given (all
// of them unless said otherwise); the others keep the defaults their converters' outputs start
// with.
struct Signature {
  const char* full_name;  // "{class}.{method}()", as binding errors name the callable
  std::span<const char* const> names;
  std::size_t positional;
  std::size_t required = std::numeric_limits<std::size_t>::max();
};

// One bound argument: the object (kept alive by the BoundArguments it came from; null for an
// optional parameter not given) and the parameter's name.
struct Argument {
  PyObject* object;
  const char* name;
};

// An optional parameter not given, or given as None.
bool absent(const Argument& argument) {
  return argument.object == nullptr || argument.object == Py_None;
}

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'".
std::string quoted_list(const std::vector<const char*>& names) {
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i != 0) {
      if (names.size() > 2) text += ',';
      text += i + 1 == names.size() ? " and " : " ";
    }
    text += format("'{}'", names[i]);
  }
  return text;
}

// The arguments of one call, bound to a signature. Holds a reference to every bound object, so
// the objects outlive the call's own tuple and dict whatever conversions do meanwhile.
class BoundArguments {
 public:
  explicit BoundArguments(const Signature& signature)
      : signature_(signature), values_(signature.names.size()) {}

  // Binds the call's positional tuple and keyword dict (or null). On failure sets TypeError with
  // the standard binding message and returns false. Checks run in this order: too many
  // positional arguments, then each keyword in the call's order (unknown, given twice), then
  // missing positional parameters, then missing keyword-only parameters.
  bool bind(PyObject* args, PyObject* kwargs) {
    const Py_ssize_t given = PyTuple_GET_SIZE(args);
    const auto positional = static_cast<Py_ssize_t>(signature_.positional);
    if (given > positional) {
      PyErr_Format(PyExc_TypeError, "%s takes %zd positional arguments but %zd %s given",
                   signature_.full_name, positional, given, given == 1 ? "was" : "were");
      return false;
    }
    for (Py_ssize_t i = 0; i < given; ++i) values_[i] = Ref::borrow(PyTuple_GET_ITEM(args, i));
    if (kwargs != nullptr) {
      Py_ssize_t position = 0;
      PyObject* key = nullptr;
      PyObject* value = nullptr;
      while (PyDict_Next(kwargs, &position, &key, &value)) {
        const std::optional<std::size_t> index = index_of(key);
        if (!index) {
          PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%S'",
                       signature_.full_name, key);
          return false;
        }
        if (values_[*index]) {
          PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%s'",
                       signature_.full_name, signature_.names[*index]);
          return false;
        }
        values_[*index] = Ref::borrow(value);
      }
    }
    const std::size_t required = std::min(signature_.required, values_.size());
    return none_missing(0, std::min(signature_.positional, required), "positional") &&
           none_missing(signature_.positional, required, "keyword");
  }

  // The bound argument of the parameter `name` (which must be one of the signature's).
  Argument operator[](std::string_view name) const {
    for (std::size_t i = 0; i < values_.size(); ++i) {
      if (name == signature_.names[i]) return Argument{values_[i].get(), signature_.names[i]};
    }
    tolvane::fail("{} has no parameter '{}'", signature_.full_name, name);
  }

 private:
  std::optional<std::size_t> index_of(PyObject* key) const {
    if (!PyUnicode_Check(key)) return std::nullopt;
    for (std::size_t i = 0; i < signature_.names.size(); ++i) {
      if (PyUnicode_CompareWithASCIIString(key, signature_.names[i]) == 0) return i;
    }
    return std::nullopt;
  }

  // Checks that parameters [begin, end) are bound; `kind` is "positional" or "keyword".
  bool none_missing(std::size_t begin, std::size_t end, const char* kind) const {
    std::vector<const char*> missing;
    for (std::size_t i = begin; i < end; ++i) {
      if (!values_[i]) missing.push_back(signature_.names[i]);
    }
    if (missing.empty()) return true;
    const std::string message =
        format("{} missing {} required {} {}: ", signature_.full_name, missing.size(), kind,
               missing.size() == 1 ? "argument" : "arguments") +
        quoted_list(missing);
    PyErr_SetString(PyExc_TypeError, message.c_str());
    return false;
  }

  const Signature& signature_;
  std::vector<Ref> values_;
};

// ---------------------------------------------------------------------------------------------
// 3. Conversions

// The error being raised, taken out of the interpreter as one normalised exception object.
Ref take_raised_error() {
#if PY_VERSION_HEX >= 0x030C0000
  return Ref::steal(PyErr_GetRaisedException());
#else
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  if (value != nullptr && traceback != nullptr) PyException_SetTraceback(value, traceback);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  return Ref::steal(value);
#endif
}

void restore_raised_error(Ref error) {
#if PY_VERSION_HEX >= 0x030C0000
  PyErr_SetRaisedException(error.release());
#else
  PyObject* value = error.release();
  PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(value))), value,
                PyException_GetTraceback(value));
#endif
}

// Adds the note "while processing '{name}'" to the error being raised (as `add_note` does),
// keeping its class and message. Should the note itself fail, that failure is raised instead.
void note_while_processing(const char* name) {
  Ref error = take_raised_error();
  if (!error) return;
  const Ref note = Ref::steal(PyUnicode_FromFormat("while processing '%s'", name));
  if (!note) return;
  const Ref added = Ref::steal(PyObject_CallMethod(error.get(), "add_note", "O", note.get()));
  if (!added) return;
  restore_raised_error(std::move(error));
}

// TypeError "'{type}' object is not an instance of '{expected}'", or "'None' is not an instance of
// '{expected}'". Returns false for the converters' convenience.
bool raise_class_mismatch(PyObject* given, const char* expected) {
  if (given == Py_None) {
    PyErr_Format(PyExc_TypeError, "'None' is not an instance of '%s'", expected);
    return false;
  }
  const Ref type_name = Ref::steal(PyType_GetQualName(Py_TYPE(given)));
  if (type_name) {
    PyErr_Format(PyExc_TypeError, "'%U' object is not an instance of '%s'", type_name.get(),
                 expected);
  }
  return false;
}

// Extractors: convert one object, setting the Python error on failure (without a note).

// Whatever the interpreter's float conversion takes (float, int, __float__, __index__).
bool extract_f64(PyObject* object, double& out) {
  const double value = PyFloat_AsDouble(object);
  if (value == -1.0 && PyErr_Occurred()) return false;
  out = value;
  return true;
}

// As extract_f64, then rounded to single precision.
bool extract_f32(PyObject* object, float& out) {
  double wide = 0.0;
  if (!extract_f64(object, wide)) return false;
  out = static_cast<float>(wide);
  return true;
}

// Whatever the interpreter's integer conversion takes (int, __index__), within 32 bits.
bool extract_i32(PyObject* object, std::int32_t& out) {
  int overflow = 0;
  const long long value = PyLong_AsLongLongAndOverflow(object, &overflow);
  if (value == -1 && overflow == 0 && PyErr_Occurred()) return false;
  if (overflow > 0 || value > std::numeric_limits<std::int32_t>::max()) {
    PyErr_SetString(PyExc_OverflowError, "number too large to fit in target type");
    return false;
  }
  if (overflow < 0 || value < std::numeric_limits<std::int32_t>::min()) {
    PyErr_SetString(PyExc_OverflowError, "number too small to fit in target type");
    return false;
  }
  out = static_cast<std::int32_t>(value);
  return true;
}

// A sequence's reported length is only a hint for reserving memory, trusted up to this many
// items: a sequence may report any length, and a longer one grows the vector as items arrive.
constexpr Py_ssize_t kLargestTrustedLengthHint = Py_ssize_t{1} << 16;

// Any object that passes the interpreter's sequence check, except str; its items are converted by
// `extract_item` (an object -> std::optional<T>, nullopt with an error set) in iteration order.
template <class T, class ExtractItem>
bool extract_sequence(PyObject* object, std::vector<T>& out, ExtractItem&& extract_item) {
  if (PyUnicode_Check(object)) {
    PyErr_SetString(PyExc_TypeError, "a str cannot be taken as a sequence of items");
    return false;
  }
  if (!PySequence_Check(object)) return raise_class_mismatch(object, "Sequence");
  const Py_ssize_t length_hint = PySequence_Size(object);
  if (length_hint < 0) {
    PyErr_Clear();
  } else {
    out.reserve(static_cast<std::size_t>(std::min(length_hint, kLargestTrustedLengthHint)));
  }
  const Ref iterator = Ref::steal(PyObject_GetIter(object));
  if (!iterator) return false;
  while (const Ref item = Ref::steal(PyIter_Next(iterator.get()))) {
    std::optional<T> value = extract_item(item.get());
    if (!value) return false;
    out.push_back(std::move(*value));
  }
  return PyErr_Occurred() == nullptr;
}

template <class T>
constexpr int numpy_type_number() {
  if constexpr (std::is_same_v<T, float>) {
    return NPY_FLOAT32;
  } else if constexpr (std::is_same_v<T, double>) {
    return NPY_FLOAT64;
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    return NPY_INT64;
  } else {
    static_assert(std::is_same_v<T, std::uint64_t>, "no NumPy dtype for this element type");
    return NPY_UINT64;
  }
}

// An accepted NumPy array of element type T and exactly `Rank` dimensions, described as it was
// when it was converted (later Python code could reshape the array object in place; its data
// stay where they are while the bound arguments hold it). Read only, never copied.
template <class T, int Rank>
struct NdArray {
  const char* data = nullptr;
  std::array<npy_intp, Rank> shape{};
  std::array<npy_intp, Rank> strides{};  // bytes, possibly negative
  bool contiguous_and_aligned = false;
};

// A numpy.ndarray (or subclass) with exactly `Rank` dimensions and a dtype equivalent to T's
// (same kind, size and byte order); nothing is cast or copied.
template <class T, int Rank>
bool extract_array(PyObject* object, NdArray<T, Rank>& out) {
  if (!PyArray_Check(object)) return raise_class_mismatch(object, "ndarray");
  auto* array = reinterpret_cast<PyArrayObject*>(object);
  if (PyArray_NDIM(array) != Rank) return raise_class_mismatch(object, "ndarray");
  const Ref expected =
      Ref::steal(reinterpret_cast<PyObject*>(PyArray_DescrFromType(numpy_type_number<T>())));
  if (!expected) return false;
  if (!PyArray_EquivTypes(PyArray_DESCR(array), reinterpret_cast<PyArray_Descr*>(expected.get()))) {
    return raise_class_mismatch(object, "ndarray");
  }
  out.data = static_cast<const char*>(PyArray_DATA(array));
  std::copy_n(PyArray_DIMS(array), Rank, out.shape.begin());
  std::copy_n(PyArray_STRIDES(array), Rank, out.strides.begin());
  out.contiguous_and_aligned = PyArray_ISALIGNED(array) &&
                               (PyArray_IS_C_CONTIGUOUS(array) || PyArray_IS_F_CONTIGUOUS(array));
  return true;
}

// Argument converters: extraction plus the "while processing" note.

// The one place where a conversion failure gets its note. An optional parameter not given leaves
// `out` as it was: its default.
template <class Extract>
bool convert(const Argument& argument, Extract&& extract) {
  if (argument.object == nullptr || extract(argument.object)) return true;
  note_while_processing(argument.name);
  return false;
}

bool to_f32(const Argument& argument, float& out) {
  return convert(argument, [&](PyObject* object) { return extract_f32(object, out); });
}

bool to_f64(const Argument& argument, double& out) {
  return convert(argument, [&](PyObject* object) { return extract_f64(object, out); });
}

bool to_i32(const Argument& argument, std::int32_t& out) {
  return convert(argument, [&](PyObject* object) { return extract_i32(object, out); });
}

template <class T, class ExtractItem>
bool to_sequence(const Argument& argument, std::vector<T>& out, ExtractItem&& extract_item) {
  return convert(argument, [&](PyObject* object) {
    return extract_sequence(object, out, std::forward<ExtractItem>(extract_item));
  });
}

template <class T, int Rank>
bool to_array(const Argument& argument, NdArray<T, Rank>& out) {
  return convert(argument, [&](PyObject* object) { return extract_array(object, out); });
}

// A str, read in place as UTF-8 (valid while the bound arguments hold the object).
bool extract_text(PyObject* object, std::string_view& out) {
  if (!PyUnicode_Check(object)) return raise_class_mismatch(object, "str");
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(object, &size);
  if (text == nullptr) return false;
  out = std::string_view(text, static_cast<std::size_t>(size));
  return true;
}

bool to_text(const Argument& argument, std::string_view& out) {
  return convert(argument, [&](PyObject* object) { return extract_text(object, out); });
}

// An aligned C-order array of T with exactly `Rank` dimensions, made from anything NumPy turns
// into one by a safe cast (sequences, scalars, arrays of another dtype or layout, which are
// copied); an array that already fits is read in place. It holds the array it reads.
template <class T, int Rank>
class CArray {
 public:
  const T* data() const { return static_cast<const T*>(PyArray_DATA(array())); }
  std::size_t size(int axis = 0) const {
    return static_cast<std::size_t>(PyArray_DIM(array(), axis));
  }
  std::span<const T> flat() const {
    return std::span(data(), static_cast<std::size_t>(PyArray_SIZE(array())));
  }
  // A row of a two-dimensional array.
  std::span<const T> row(std::size_t i) const {
    static_assert(Rank == 2, "only a two-dimensional array has rows");
    return flat().subspan(i * size(1), size(1));
  }

  bool take(PyObject* object) {
    Ref converted =
        Ref::steal(PyArray_FROM_OTF(object, numpy_type_number<T>(), NPY_ARRAY_IN_ARRAY));
    if (!converted) return false;
    const int rank = PyArray_NDIM(reinterpret_cast<PyArrayObject*>(converted.get()));
    if (rank != Rank) {
      PyErr_Format(PyExc_ValueError, "an array of %d dimension(s) was given where %d are needed",
                   rank, Rank);
      return false;
    }
    array_ = std::move(converted);
    return true;
  }

 private:
  PyArrayObject* array() const { return reinterpret_cast<PyArrayObject*>(array_.get()); }
  Ref array_;
};

template <class T, int Rank>
bool to_c_array(const Argument& argument, CArray<T, Rank>& out) {
  return convert(argument, [&](PyObject* object) { return out.take(object); });
}

// A new zero-filled array of T and the given shape, or null with MemoryError set.
template <class T, std::size_t Rank>
Ref new_array(std::array<npy_intp, Rank> shape) {
  return Ref::steal(PyArray_ZEROS(static_cast<int>(Rank), shape.data(), numpy_type_number<T>(), 0));
}

template <class T>
T* array_data(const Ref& array) {
  return static_cast<T*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.get())));
}

// Array readers, used by constructor bodies after every argument is converted.

// A one-dimensional array read in place as one run of elements: unless empty it must be
// contiguous and aligned. The TypeError raised otherwise carries no note.
template <class T>
std::optional<std::span<const T>> read_flat(const NdArray<T, 1>& array) {
  const auto length = static_cast<std::size_t>(array.shape[0]);
  if (length == 0) return std::span<const T>();
  if (!array.contiguous_and_aligned) {
    raise(PyExc_TypeError, "The given array is not contiguous or is misaligned.");
    return std::nullopt;
  }
  return std::span<const T>(reinterpret_cast<const T*>(array.data), length);
}
// ---------------------------------------------------------------------------------------------
// 4. The interpreter lock

// The interpreter lock, released for the lifetime of this object and re-acquired when it ends,
// also when an exception leaves the scope (so `guarded` runs with the lock held).
class ReleasedLock {
 public:
  ReleasedLock() : state_(PyEval_SaveThread()) {}
  ~ReleasedLock() { PyEval_RestoreThread(state_); }
  ReleasedLock(const ReleasedLock&) = delete;
  ReleasedLock& operator=(const ReleasedLock&) = delete;

 private:
  PyThreadState* state_;
};

// ---------------------------------------------------------------------------------------------
// 5. Functions and modules

// The C body of a function or method bound to a signature.
using BoundBody = PyObject* (*)(PyObject* self, const BoundArguments& arguments);

// The entry point of a bound body: binds the call's arguments to `S`, then runs the body behind
// the exception barrier.
template <const Signature& S, BoundBody Body>
PyObject* bound_call(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded(
      [&]() -> PyObject* {
        BoundArguments arguments(S);
        if (!arguments.bind(args, kwargs)) return nullptr;
        return Body(self, arguments);
      },
      nullptr);
}

// The method table's entry of a bound body.
template <const Signature& S, BoundBody Body>
constexpr PyMethodDef bound_method(const char* name, const char* doc) {
  return {
      .ml_name = name,
      .ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&bound_call<S, Body>)),
      .ml_flags = METH_VARARGS | METH_KEYWORDS,
      .ml_doc = doc};
}

// What every module's execution step does first: NumPy's C API, then the internal-error
// exception. Returns false with an error set.
bool prepare_module() {
  return PyArray_ImportNumPyAPI() >= 0 && internal_error_type() != nullptr;
}

PyModuleDef module_definition(const char* name, const char* doc, PyMethodDef* methods,
                              PyModuleDef_Slot* slots) {
  return {.m_base = PyModuleDef_HEAD_INIT,
          .m_name = name,
          .m_doc = doc,
          .m_size = 0,
          .m_methods = methods,
          .m_slots = slots,
          .m_traverse = nullptr,
          .m_clear = nullptr,
          .m_free = nullptr};
}

}  // namespace
}  // namespace varnett::binding

// The slots of a module whose execution step is `exec`. The type objects and the internal-error
// exception are process-wide, so no module can be isolated per sub-interpreter (NumPy cannot
// either); none needs the interpreter lock beyond the C API's own rules.
#if PY_VERSION_HEX >= 0x030C0000
#define VARNETT_SLOT_INTERPRETERS \
  {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#else
#define VARNETT_SLOT_INTERPRETERS
#endif
#if PY_VERSION_HEX >= 0x030D0000
#define VARNETT_SLOT_GIL {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#else
#define VARNETT_SLOT_GIL
#endif
// clang-format off
#define VARNETT_MODULE_SLOTS(exec)                    \
  {Py_mod_exec, reinterpret_cast<void*>(&(exec))},    \
  VARNETT_SLOT_INTERPRETERS                           \
  VARNETT_SLOT_GIL                                    \
  {0, nullptr}
// clang-format on
