// The exception hierarchy, built from the table in errors.hpp. Classes are
// made with `type(...)` so they are ordinary Python exception classes:
// picklable, subclassable, and raised from C++ with
// `mrcu::raise(errors::DesktopError, ...)`.
#include "mirel_computer_use/errors.hpp"

#include "binding/classes.hpp"
#include "binding/imports.hpp"
#include "binding/modules.hpp"

namespace mrcu::errors {
namespace {

constexpr std::size_t kCount = std::size(kTable);

// Kept for the life of the interpreter once the module has loaded.
PyObject *classes[kCount] = {};

void init_module(py::module_ &m) {
    m.doc() = "Exception hierarchy of mirel_computer_use.";
    py::dict made;
    for (std::size_t i = 0; i < kCount; ++i) {
        const ErrorDef &def = kTable[i];
        py::object base = std::string_view(def.base) == "Exception" ? py::reinterpret_borrow<py::object>(PyExc_Exception)
                                                                     : py::object(made[def.base]);
        py::dict ns;
        ns["__module__"] = m.attr("__name__");
        ns["__qualname__"] = def.name;
        ns["__doc__"] = def.doc;
        if (std::string(def.name) == "TaskError") {
            ns["__init__"] = make_sync_function(
                FunctionSpec{"__init__", "TaskError.__init__", "mirel_computer_use.errors", "",
                             {arg("self"), varargs("args"), kwonly("resume_token", py::none())}},
                // The base gets exactly the positional arguments, so a second
                // positional argument never becomes the token. The base is
                // reached through super() so subclasses that mix in another
                // exception type keep its initialisation.
                [](Args &a) -> py::object {
                    py::object super = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PySuper_Type));
                    super(TaskError.get(), a[0]).attr("__init__")(*a[1]);
                    a[0].attr("resume_token") = a[2];
                    return py::none();
                });
        }
        py::object cls = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyType_Type))(def.name, py::make_tuple(base), ns);
        made[def.name] = cls;
        m.attr(def.name) = cls;
        classes[i] = cls.inc_ref().ptr();
    }
}

}  // namespace

py::handle ErrorClass::get() const {
    auto i = static_cast<std::size_t>(id_);
    if (!classes[i]) import_module("mirel_computer_use.errors");
    return classes[i];
}

py::handle get(const char *name) {
    for (std::size_t i = 0; i < kCount; ++i)
        if (std::string_view(kTable[i].name) == name) return ErrorClass(static_cast<Id>(i)).get();
    throw std::logic_error(std::string("unknown error class ") + name);
}

}  // namespace mrcu::errors

MRCU_MODULE("mirel_computer_use.errors", mrcu::errors::init_module);
