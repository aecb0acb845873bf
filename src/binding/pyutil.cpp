/*
 * Carries errors between C++ exceptions and Python's pending error, and turns Python values into
 * C++ ones. Failures of the Python C API leave here as `py::error_already_set`, which takes over
 * the pending error when it is constructed, so the error must be set before the throw. Text
 * conversions all end in `utf8_of`, which copies the bytes, so the result outlives the Python
 * object.
 */
#include "binding/pyutil.hpp"

#include "binding/imports.hpp"

namespace mrcu {

// Call only inside a catch block: the bare `throw` re-raises the exception being handled to sort
// it by type, and would terminate the program without one.
void set_error_from_current_exception() noexcept {
    try {
        throw;
    } catch (py::error_already_set &e) {
        e.restore();
    } catch (...) {
        // pybind11's registered translators set the Python error; what none of them accepts is
        // thrown again and becomes a SystemError.
        try {
            py::detail::try_translate_exceptions();
        } catch (...) {
            PyErr_SetString(PyExc_SystemError, "unhandled C++ exception in mirel_computer_use");
        }
    }
}

void raise(PyObject *type, const char *message) {
    PyErr_SetString(type, message);
    throw py::error_already_set();
}

void raise(py::handle type, const std::string &message) {
    PyErr_SetString(type.ptr(), message.c_str());
    throw py::error_already_set();
}

void raise_from(py::error_already_set &cause, py::handle new_type, const std::string &message) {
    py::raise_from(cause, new_type.ptr(), message.c_str());
    throw py::error_already_set();
}

void raise_from(py::error_already_set &cause, PyObject *new_type, const char *message) {
    raise_from(cause, py::handle(new_type), std::string(message));
}

void raise_from(py::handle cause, py::handle new_type, const std::string &message) {
    py::object exc = py::reinterpret_borrow<py::object>(new_type)(message);
    // Both setters steal a reference, and `cause` is only borrowed, so each gets its own.
    PyException_SetCause(exc.ptr(), Py_NewRef(cause.ptr()));
    PyException_SetContext(exc.ptr(), Py_NewRef(cause.ptr()));
    rethrow(exc);
}

// Identity counts as equality here, before any `__eq__` runs: a NaN object equals itself.
bool equals(py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

bool equals(py::handle a, const char *text) { return equals(a, py::str(text)); }

std::string utf8_of(py::handle text) {
    if (!PyUnicode_Check(text.ptr())) raise(PyExc_TypeError, "expected a str, got " + type_name(text));
    Py_ssize_t size = 0;
    if (const char *utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &size)) return std::string(utf8, static_cast<std::size_t>(size));
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
    PyErr_Clear();
    py::object escaped = py::reinterpret_steal<py::object>(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "backslashreplace"));
    if (!escaped) throw py::error_already_set();
    return std::string(PyBytes_AS_STRING(escaped.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(escaped.ptr())));
}

bool has_utf8_form(py::handle text) {
    if (PyUnicode_AsUTF8AndSize(text.ptr(), nullptr)) return true;
    // Only an encoding failure means "no"; others, such as a MemoryError, pass to the caller.
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
    PyErr_Clear();
    return false;
}

std::string str_of(py::handle obj) {
    py::object text = py::reinterpret_steal<py::object>(PyObject_Str(obj.ptr()));
    if (!text) throw py::error_already_set();
    return utf8_of(text);
}

std::string repr_of(py::handle obj) {
    py::object text = py::reinterpret_steal<py::object>(PyObject_Repr(obj.ptr()));
    if (!text) throw py::error_already_set();
    return utf8_of(text);
}

std::string type_name(py::handle obj) { return str_of(py::type::handle_of(obj).attr("__name__")); }

// Converts as `int(value)` does: 3.9 gives 3, "12" gives 12.
py::object to_int(py::handle value) {
    PyObject *r = PyNumber_Long(value.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

std::string require_str(py::handle value, const char *what) {
    if (!PyUnicode_Check(value.ptr())) raise(PyExc_TypeError, std::string(what) + " must be a str, got " + type_name(value));
    return utf8_of(value);
}

void rethrow(py::handle exc) {
    restore_exception(Py_NewRef(exc.ptr()));
    throw py::error_already_set();
}

// A null object means the queue was empty, which stays distinct from a queued None.
py::object take_nowait(py::handle queue) {
    try {
        return queue.attr("get_nowait")();
    } catch (py::error_already_set &e) {
        if (!e.matches(imp::asyncio_queue_empty())) throw;
    }
    return py::object();
}

}  // namespace mrcu
