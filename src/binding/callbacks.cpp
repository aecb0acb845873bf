#include "binding/callbacks.hpp"

#include "binding/common_names.hpp"
#include "binding/imports.hpp"
#include "binding/names.hpp"

namespace mrcu {
using namespace mrcu::names;
namespace {

constinit ImportedName contextvars_context{"contextvars", "Context"};
constinit Name n_call_at{"call_at"};
constinit Name n_context{"context"};
constinit Name n_quiet_context_key{"mirel_computer_use.quiet_context"};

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

// Kept in the thread state's dictionary rather than in a C++ thread_local:
// CPython clears that dictionary when the thread state goes, so a thread
// pool's short-lived workers leave nothing behind.
py::handle quiet_context() {
    PyObject *dict = PyThreadState_GetDict();
    if (!dict) raise(PyExc_RuntimeError, "no Python thread state to keep the callbacks' context in");
    PyObject *context = PyDict_GetItemWithError(dict, n_quiet_context_key.ptr());
    if (context) return context;
    if (PyErr_Occurred()) throw py::error_already_set();
    py::object made = contextvars_context()();
    if (PyDict_SetItem(dict, n_quiet_context_key.ptr(), made.ptr()) < 0) throw py::error_already_set();
    return made.ptr();  // the dictionary keeps it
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
