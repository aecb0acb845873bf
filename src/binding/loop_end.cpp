#include "binding/loop_end.hpp"

#include "binding/imports.hpp"

namespace mrcu {

namespace {
constinit ImportedName sys_get_asyncgen_hooks{"sys", "get_asyncgen_hooks"};
}  // namespace

py::object running_loop_or_none() {
    try {
        return imp::asyncio_get_running_loop()();
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_RuntimeError)) throw;
    }
    return py::none();
}

bool close_at_loop_end(py::handle loop, py::handle obj) {
    if (loop.is_none()) return false;
    py::object firstiter = py::tuple(sys_get_asyncgen_hooks()())[0];
    // Only the loop's own hook: another library's may take the object for
    // a real generator and read its frame.
    if (firstiter.is_none() || !py::getattr(firstiter, "__self__", py::none()).is(loop)) return false;
    firstiter(obj);
    return true;
}

}  // namespace mrcu
