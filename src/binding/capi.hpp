// Helpers over the CPython C API that every other part builds on: the
// current exception taken and put back, attributes that may be missing,
// text and number conversions.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <type_traits>
#include <utility>

namespace mrcu {
namespace py = pybind11;

// Any C++ value or Python handle as a new owned py::object.
template <typename T>
py::object to_object(T &&value) {
    if constexpr (std::is_base_of_v<py::handle, std::decay_t<T>>) {
        return py::reinterpret_borrow<py::object>(value);
    } else {
        return py::cast(std::forward<T>(value));
    }
}

// Takes the current Python error as one owned, normalised exception instance
// (traceback attached) and clears the error indicator. Returns nullptr when no
// error is set. Hides the 3.11 / 3.12 API split.
inline PyObject *fetch_exception() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    return PyErr_GetRaisedException();
#else
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    if (!type) return nullptr;
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb && value) PyException_SetTraceback(value, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    return value;
#endif
}

// Sets `exc` (a stolen exception instance) as the current error without
// touching its __context__ or __cause__.
inline void restore_exception(PyObject *exc) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(exc);
#else
    PyObject *type = Py_NewRef(reinterpret_cast<PyObject *>(Py_TYPE(exc)));
    PyObject *tb = PyException_GetTraceback(exc);
    PyErr_Restore(type, exc, tb);
#endif
}

// getattr(obj, name) that reports a missing attribute as 0 instead of an
// error; 1 with *out set on success, -1 with an error set otherwise. The name
// is text or a Python str (an interned Name: no str is made for the lookup).
// A miss on an ordinary object makes no AttributeError at all: these probes
// sit on per-event paths where most of them miss.
inline int get_optional_attr(PyObject *obj, PyObject *name, PyObject **out) noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return PyObject_GetOptionalAttr(obj, name, out);
#else
    return _PyObject_LookupAttr(obj, name, out);
#endif
}
inline int get_optional_attr(PyObject *obj, const char *name, PyObject **out) noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return PyObject_GetOptionalAttrString(obj, name, out);
#else
    PyObject *text = PyUnicode_FromString(name);
    if (!text) {
        *out = nullptr;
        return -1;
    }
    int found = _PyObject_LookupAttr(obj, text, out);
    Py_DECREF(text);
    return found;
#endif
}

// Converts the C++ exception being handled into a Python error indicator.
// Must be called from inside a catch block.
void set_error_from_current_exception() noexcept;

// Raises `type(message)` as a C++ exception that crosses back into Python
// unchanged (pybind11's error_already_set).
[[noreturn]] void raise(PyObject *type, const char *message);
[[noreturn]] void raise(py::handle type, const std::string &message);

// True when the exception is an ordinary error (an Exception subclass), so
// handlers for "any error" never swallow CancelledError, KeyboardInterrupt,
// SystemExit or GeneratorExit.
inline bool is_ordinary(const py::error_already_set &e) { return e.matches(PyExc_Exception); }

// `raise new_type(message) from cause`: the cause is the exception carried by
// `cause`, which is consumed.
[[noreturn]] void raise_from(py::error_already_set &cause, py::handle new_type, const std::string &message);
// The same with the cause given as an exception instance.
[[noreturn]] void raise_from(py::handle cause, py::handle new_type, const std::string &message);
// pybind11's own `raise_from(error_already_set &, PyObject *, const char *)`
// is found by argument-dependent lookup, and it only sets the error
// indicator and returns. Called with a built-in type (`PyExc_*`) and a
// C-string message it is an exact match and wins over the overloads above:
// the handler then falls through with the error pending, and the error is
// lost. This overload makes such an unqualified call ambiguous, a compile
// error; `mrcu::raise_from(...)`, or a std::string message, raises.
[[noreturn]] void raise_from(py::error_already_set &cause, PyObject *new_type, const char *message);

// `raise exc` for an exception instance caught earlier: it goes on unchanged,
// with its own traceback, cause and context.
[[noreturn]] void rethrow(py::handle exc);

// ---- one of each small conversion ------------------------------------------
// Every module needs these; they live here so that each has one spelling and
// one set of errors.

// The one conversion of Python text to C++ text. A str whose text holds a
// lone surrogate (read with "surrogateescape", a JSON "\udXXX" escape, an
// error message made from either) has no UTF-8 form; such a surrogate is
// written as its escape, the six characters \udXXX, as Python's
// "backslashreplace" does, so that error texts, messages and URLs from
// outside always convert and never fail the path that carries them.
// Anything but a str raises TypeError. Text that must name something
// exactly (a file, a label) is tested with has_utf8_form first: an escaped
// form would name something else.
std::string utf8_of(py::handle text);
// True when the str holds no lone surrogate, so its UTF-8 form is exact.
bool has_utf8_form(py::handle text);
// str(obj) / repr(obj) as UTF-8 (through utf8_of); errors of
// __str__/__repr__ pass on.
std::string str_of(py::handle obj);
std::string repr_of(py::handle obj);
// type(obj).__name__, for messages ("must be a str, got int").
std::string type_name(py::handle obj);
// int(value), with int()'s own errors (ValueError, TypeError).
py::object to_int(py::handle value);
// The text of `value` (through utf8_of), which must be a str: anything else
// raises TypeError("<what> must be a str, got <type>"). Callers name the
// argument the way the user wrote it, e.g. require_str(uri, "history URI").
std::string require_str(py::handle value, const char *what);
// `a == b` as Python compares (the operands' __eq__); its errors pass on.
bool equals(py::handle a, py::handle b);
// `a == text`, the text as a str.
bool equals(py::handle a, const char *text);
// str(uuid.uuid4()): a random UUID (version 4) in its canonical text form,
// from the operating system's random source, as uuid4() takes it.
py::str uuid4_text();
// Whether `queue` is an asyncio.Queue itself (not a subclass, whose
// methods may do more).
bool is_plain_asyncio_queue(py::handle queue);
// `queue.get_nowait()` of an asyncio queue: the item, or a null object
// when the queue is empty (its QueueEmpty is not raised).
py::object take_nowait(py::handle queue);

// `asyncio.current_task()`: the running loop's current task or None;
// RuntimeError when no loop runs.
py::object current_task();

// `loop.time()` as a number.
double loop_time(py::handle loop);

}  // namespace mrcu
