#include "binding/pyutil.hpp"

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

void raise_from(py::handle cause, py::handle new_type, const std::string &message) {
    py::object exc = py::reinterpret_borrow<py::object>(new_type)(message);
    PyException_SetCause(exc.ptr(), Py_NewRef(cause.ptr()));
    PyException_SetContext(exc.ptr(), Py_NewRef(cause.ptr()));
    rethrow(exc);
}

void rethrow(py::handle exc) {
    restore_exception(Py_NewRef(exc.ptr()));
    throw py::error_already_set();
}

}  // namespace mrcu
