// `from module import name` for optional packages.
#pragma once

#include "binding/imports.hpp"

namespace mrcu {

// The object `name` of an optional package, or a null object when the package
// cannot be imported or lacks the name (both an ImportError for
// `from module import name`). Any other error raised while the package loads
// passes to the caller.
inline py::object try_import(const ImportedName &module, const ImportedName &name) {
    try {
        module.get();
    } catch (py::error_already_set &e) {
        if (e.matches(PyExc_ImportError)) return py::object();
        throw;
    }
    try {
        return py::reinterpret_borrow<py::object>(name.get());
    } catch (py::error_already_set &e) {
        if (e.matches(PyExc_ImportError) || e.matches(PyExc_AttributeError)) return py::object();
        throw;
    }
}

// The class `cls` of an optional package, or a null handle when it cannot be
// imported (any ordinary error: the package is missing, or lacks the class
// in the installed version), so that a check of an error against it answers
// "not that" instead of failing in turn.
inline py::handle optional_class(const ImportedName &cls) {
    try {
        return cls.get();
    } catch (py::error_already_set &e) {
        if (!is_ordinary(e)) throw;
        return py::handle();
    }
}

// True when the package can be imported; any error other than ImportError
// passes to the caller.
inline bool try_import(const ImportedName &module) {
    try {
        module.get();
        return true;
    } catch (py::error_already_set &e) {
        if (e.matches(PyExc_ImportError)) return false;
        throw;
    }
}

}  // namespace mrcu
