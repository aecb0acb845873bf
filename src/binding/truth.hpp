// Python truth testing from C++.
#pragma once

#include "binding/capi.hpp"

namespace mrcu {

// `bool(value)` with Python's rules; an error raised by `__bool__` passes on.
inline bool truthy(py::handle value) {
    int r = PyObject_IsTrue(value.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

}  // namespace mrcu
