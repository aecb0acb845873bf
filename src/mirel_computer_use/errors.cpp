// mirel_computer_use.errors: the exception hierarchy, built from the table in
// errors.hpp. Classes are made with `type(...)` so they are ordinary Python
// exception classes: picklable, subclassable, and raised from C++ with
// `mrcu::raise(errors::DesktopError, ...)`.
#include "mirel_computer_use/errors.hpp"

#include <array>
#include <string>
#include <string_view>

#include "binding/function.hpp"
#include "binding/modules.hpp"

namespace mrcu::errors {
namespace {

constexpr const char *kModule = "mirel_computer_use.errors";
constexpr std::size_t kCount = std::size(kTable);

struct State {
    std::array<py::object, kCount> classes;  // in table order
};
ModuleState<State> state{kModule};

// TaskError(*args, resume_token=None). The base gets exactly the positional
// arguments, so a second positional argument never becomes the token. The
// base is reached through super() so subclasses that mix in another
// exception type keep its initialisation.
void task_error_init(py::object self, py::tuple args, py::object resume_token) {
    py::object super = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PySuper_Type));
    super(TaskError.get(), self).attr("__init__")(*args);
    self.attr("resume_token") = std::move(resume_token);
}

void init_module(py::module_ &m) {
    State &s = state.init(m);
    m.doc() = "Exception hierarchy of mirel_computer_use.";
    py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyType_Type));
    py::dict made;
    for (std::size_t i = 0; i < kCount; ++i) {
        const ErrorDef &def = kTable[i];
        py::object base = std::string_view(def.base) == "Exception" ? py::reinterpret_borrow<py::object>(PyExc_Exception)
                                                                    : py::object(made[def.base]);
        py::dict ns;
        ns["__module__"] = m.attr("__name__");
        ns["__qualname__"] = def.name;
        ns["__doc__"] = def.doc;
        if (static_cast<Id>(i) == Id::TaskError) {
            ns["__init__"] = make_method(kModule, def.name, "__init__", task_error_init,
                                         {"self", varargs("args"), kwonly("resume_token", py::none())});
        }
        py::object cls = type(def.name, py::make_tuple(base), ns);
        made[def.name] = cls;
        m.attr(def.name) = cls;
        s.classes[i] = cls;
    }
}

}  // namespace

py::handle ErrorClass::get() const { return state->classes[static_cast<std::size_t>(id_)]; }

}  // namespace mrcu::errors

MRCU_MODULE(mrcu::errors::kModule, mrcu::errors::init_module);
