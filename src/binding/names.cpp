#include "binding/names.hpp"

namespace mrcu {

PyObject *Name::load() const {
    // Concurrent first uses (threads holding the GIL in turn) may both make
    // it; the loser drops its reference.
    PyObject *made = PyUnicode_InternFromString(text_);
    if (!made) throw py::error_already_set();
    PyObject *expected = nullptr;
    if (cached_.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) return made;  // kept for good
    Py_DECREF(made);
    return expected;
}

}  // namespace mrcu
