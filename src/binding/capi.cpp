#include "binding/capi.hpp"

#include <sys/random.h>

#include <cerrno>

#include "binding/common_names.hpp"
#include "binding/imports.hpp"
#include "binding/names.hpp"

namespace mrcu {

void set_error_from_current_exception() noexcept {
    try {
        throw;
    } catch (py::error_already_set &e) {
        e.restore();
    } catch (...) {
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
    PyException_SetCause(exc.ptr(), Py_NewRef(cause.ptr()));
    PyException_SetContext(exc.ptr(), Py_NewRef(cause.ptr()));
    rethrow(exc);
}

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

namespace {
constinit Name n_get_nowait{"get_nowait"};
constinit Name n_queue_items{"_queue"};
constinit Name n_putters{"_putters"};
constinit Name n_popleft{"popleft"};
}  // namespace

bool is_plain_asyncio_queue(py::handle queue) {
    return Py_TYPE(queue.ptr()) == reinterpret_cast<PyTypeObject *>(imp::asyncio_queue().ptr());
}

// Before Python 3.12 asyncio.current_task() is a Python function, a frame
// on every read of a stream; what it reads, the table of current tasks by
// loop that asyncio's tasks keep (a dict, _asyncio's own when it is built),
// is read here. From 3.12 the function is asyncio's C one.
py::object current_task() {
#if PY_VERSION_HEX < 0x030C0000
    py::object loop = call_function(imp::asyncio_get_running_loop());
    PyObject *task = PyDict_GetItemWithError(imp::asyncio_current_tasks().ptr(), loop.ptr());  // borrowed
    if (task) return py::reinterpret_borrow<py::object>(task);
    if (PyErr_Occurred()) throw py::error_already_set();
    return py::none();
#else
    return call_function(imp::asyncio_current_task());
#endif
}

// asyncio's own loops read time.monotonic() in BaseEventLoop.time, a
// Python frame that every read of a stream paid for its deadline; for such
// a loop the clock is read here. A loop whose class has a time() of its own,
// or that has one set on itself (a test's stand-in clock), is asked.
double loop_time(py::handle loop) {
    PyObject *found = _PyType_Lookup(Py_TYPE(loop.ptr()), names::n_time.ptr());  // borrowed
    bool own_clock = found && found == imp::asyncio_base_loop_time().ptr();
    if (own_clock) {
        // A loop without a __dict__ has nothing set on itself.
        py::object dict = py::reinterpret_steal<py::object>(PyObject_GenericGetDict(loop.ptr(), nullptr));
        if (!dict) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
            PyErr_Clear();
        } else {
            PyObject *set = PyDict_GetItemWithError(dict.ptr(), names::n_time.ptr());
            if (!set && PyErr_Occurred()) throw py::error_already_set();
            own_clock = !set;
        }
    }
    py::object now = own_clock ? call_function(imp::time_monotonic()) : call_method(loop, names::n_time);
    double value = PyFloat_AsDouble(now.ptr());
    if (value == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return value;
}

// From an asyncio.Queue itself the item is taken as its get_nowait() takes
// it (the first item of its deque, then a waiting putter woken), without
// the Python frames of get_nowait(), empty(), _get() and _wakeup_next() on
// every event. Any other queue: an empty one is the ordinary case here
// (every read that then waits), so it is asked first, since a QueueEmpty
// raised costs an exception, a frame and a traceback for the collector
// each time. One that empties in between still gives its QueueEmpty,
// cleared without becoming a C++ exception.
py::object take_nowait(py::handle queue) {
    if (is_plain_asyncio_queue(queue)) {
        py::object items = getattr(queue, n_queue_items);
        const Py_ssize_t count = PyObject_Length(items.ptr());
        if (count < 0) throw py::error_already_set();
        if (count == 0) return py::object();
        py::object item = call_method(items, n_popleft);
        py::object putters = getattr(queue, n_putters);
        const int waiting = PyObject_IsTrue(putters.ptr());
        if (waiting < 0) throw py::error_already_set();
        if (waiting) call_method(queue, names::n_wakeup_next, putters);
        return item;
    }
    py::handle empty = imp::asyncio_queue_empty();  // imported before any error is pending
    PyObject *args[] = {queue.ptr()};
    PyObject *is_empty = PyObject_VectorcallMethod(names::n_empty.ptr(), args, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    if (!is_empty) throw py::error_already_set();
    int answer = PyObject_IsTrue(is_empty);
    Py_DECREF(is_empty);
    if (answer < 0) throw py::error_already_set();
    if (answer) return py::object();
    PyObject *item = PyObject_VectorcallMethod(n_get_nowait.ptr(), args, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    if (item) return py::reinterpret_steal<py::object>(item);
    if (!PyErr_ExceptionMatches(empty.ptr())) throw py::error_already_set();
    PyErr_Clear();
    return py::object();
}

py::str uuid4_text() {
    unsigned char b[16];
    std::size_t got = 0;
    while (got < sizeof b) {
        ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            PyErr_SetFromErrno(PyExc_OSError);
            throw py::error_already_set();
        }
        got += static_cast<std::size_t>(n);
    }
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
    static constexpr char kHex[] = "0123456789abcdef";
    char text[36];
    std::size_t at = 0;
    for (std::size_t i = 0; i < sizeof b; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text[at++] = '-';
        text[at++] = kHex[b[i] >> 4];
        text[at++] = kHex[b[i] & 0x0f];
    }
    return py::str(text, sizeof text);
}

}  // namespace mrcu
