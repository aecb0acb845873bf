#include "binding/callbacks.hpp"

#include "binding/imports.hpp"
#include "binding/names.hpp"

namespace mrcu {
namespace {

constinit ImportedName contextvars_context{"contextvars", "Context"};
constinit Name n_add_done_callback{"add_done_callback"};
constinit Name n_call_at{"call_at"};
constinit Name n_context{"context"};

// ("context",): the keyword names of the calls below.
PyObject *context_keyword() {
    static PyObject *names = nullptr;
    if (!names) {
        names = PyTuple_Pack(1, n_context.ptr());
        if (!names) throw py::error_already_set();
    }
    return names;
}

}  // namespace

py::handle quiet_context() {
    static PyObject *context = nullptr;
    if (!context) context = contextvars_context()().release().ptr();  // kept for good
    return context;
}

void add_done_callback_quietly(py::handle future, py::handle fn) {
    PyObject *kw = context_keyword();
    PyObject *args[] = {future.ptr(), fn.ptr(), quiet_context().ptr()};
    PyObject *r = PyObject_VectorcallMethod(n_add_done_callback.ptr(), args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, kw);
    if (!r) throw py::error_already_set();
    Py_DECREF(r);
}

py::object call_at_quietly(py::handle loop, double when, py::handle fn, py::handle arg) {
    PyObject *kw = context_keyword();
    py::object at = py::float_(when);
    PyObject *args[] = {loop.ptr(), at.ptr(), fn.ptr(), arg.ptr(), quiet_context().ptr()};
    PyObject *r = PyObject_VectorcallMethod(n_call_at.ptr(), args, 4 | PY_VECTORCALL_ARGUMENTS_OFFSET, kw);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

}  // namespace mrcu
