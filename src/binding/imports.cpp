#include "binding/imports.hpp"

#include <string>
#include <string_view>

namespace mrcu {

py::handle ImportedName::load() const {
    // Concurrent first uses (threads holding the GIL in turn) may both import;
    // the module cache makes that harmless and the loser drops its reference.
    py::object obj = py::module_::import(module_);
    if (attr_) {
        // A dotted attribute ("timezone.utc") is looked up one step at a time.
        std::string_view path(attr_);
        while (!path.empty()) {
            std::size_t dot = path.find('.');
            obj = obj.attr(std::string(path.substr(0, dot)).c_str());
            path = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
        }
    }
    PyObject *expected = nullptr;
    PyObject *raw = obj.ptr();
    if (cached_.compare_exchange_strong(expected, raw, std::memory_order_acq_rel)) {
        obj.release();  // kept for the life of the interpreter
        return raw;
    }
    return expected;
}

py::object require_optional(const char *module, const std::string &message) {
    try {
        return py::module_::import(module);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ImportError)) throw;
        raise_from(e, PyExc_ImportError, message);
    }
}

std::string install_hint(const char *extra) {
    // The README's install line, quoted for every shell: the package is built
    // from its source checkout, not fetched from an index.
    return std::string("Install with: pip install --no-build-isolation '.[") + extra + "]' (in the mirel-computer-use source checkout)";
}

}  // namespace mrcu
