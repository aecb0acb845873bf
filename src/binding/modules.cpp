/*
 * Keeps one process-wide table of modules, filled by static registrars, and serves it to Python
 * through a single object on sys.meta_path that acts as both finder and loader. An import looks up
 * the full dotted name, gets a spec whose loader is that same object, and ends in the entry's init
 * function, where a module with a ModuleState fills it. ModuleStateBase enters the same path from
 * C++: asking for a module not yet loaded imports it by name, so the finder has to be installed
 * before that.
 */
#include "binding/modules.hpp"

#include <cstring>

#include "binding/imports.hpp"
#include "binding/names.hpp"

namespace mrcu {
namespace {

std::vector<ModuleInfo> &registry() {
    // Function-local so registration from static initialisers of other
    // translation units never sees an unconstructed vector.
    static std::vector<ModuleInfo> modules;
    return modules;
}

// Exact match on the full dotted name; the first registration wins. The pointer goes into the
// vector, so it must not be kept across a later registration.
const ModuleInfo *find(const std::string &name) {
    for (const ModuleInfo &m : registry())
        if (name == m.name) return &m;
    return nullptr;
}

// The finder and loader object placed on sys.meta_path.
struct Finder {};

}  // namespace

// Only the pointer to the name is stored, so the string must live as long as the table, as a
// literal does.
ModuleRegistrar::ModuleRegistrar(const char *name, bool package, ModuleInit init) { registry().push_back(ModuleInfo{name, package, init}); }

py::module_ import_module(const char *name) { return py::module_::import(name); }

void install_module_finder(py::module_ &package) {
    package.attr("__path__") = py::list();
    py::object modules = py::reinterpret_borrow<py::object>(imp::sys_modules());
    std::string pkg_name = str_of(package.attr("__name__"));
    // Importing a submodule while the package initialises needs the package
    // in sys.modules already (single-phase init puts it there only after).
    if (!modules.contains(pkg_name)) modules[py::str(pkg_name)] = package;

    auto finder_cls = py::class_<Finder>(package, "_SubmoduleFinder", py::module_local())
                          .def(py::init<>())
                          .def(
                              "find_spec",
                              [](py::object self, const std::string &fullname, py::object path, py::object target) -> py::object {
                                  const ModuleInfo *info = find(fullname);
                                  // None lets the import system go on to the next finder.
                                  if (!info) return py::none();
                                  return imp::importlib_modulespec()(fullname, self, py::arg("origin") = "built-in",
                                                                     py::arg("is_package") = info->package);
                              },
                              py::arg("fullname"), py::arg("path") = py::none(), py::arg("target") = py::none())
                          .def("create_module", [](py::object, py::object) -> py::object { return py::none(); })
                          .def("exec_module",
                               [](py::object, py::module_ module) {
                                   std::string name = str_of(module.attr("__name__"));
                                   const ModuleInfo *info = find(name);
                                   if (!info) throw py::import_error("no module named " + name);
                                   if (info->package && !py::hasattr(module, "__path__")) module.attr("__path__") = py::list();
                                   // The module is already in sys.modules here, so a circular
                                   // import gets it partly filled; if init throws, the import
                                   // system removes it again.
                                   info->init(module);
                               })
                          .def("invalidate_caches", [](py::object) {});
    py::list meta_path = imp::sys_meta_path().cast<py::list>();
    for (py::handle f : meta_path)
        if (py::isinstance(f, finder_cls)) return;
    // At the front, so a registered name is answered here before the path-based finder searches
    // any directory.
    meta_path.insert(0, finder_cls());
}

// Takes a reference that is never given back. The first module stays the kept one, even if init
// runs again with another.
void ModuleStateBase::keep(py::module_ &m) {
    if (!module_) module_ = m.inc_ref().ptr();
}

// Importing runs init, which sets module_ through keep(). When the name is already in sys.modules,
// as during its own init before keep(), nothing runs and module_ stays null, hence the check.
void ModuleStateBase::ensure_loaded() const {
    import_module(name_);
    if (!module_) throw std::logic_error(std::string("module ") + name_ + " did not initialise its ModuleState");
}

py::module_ ModuleStateBase::module() const {
    if (!module_) ensure_loaded();
    return py::reinterpret_borrow<py::module_>(module_);
}

py::object ModuleStateBase::attr(const char *name) const { return module().attr(name); }

namespace {
// Only a missing attribute (0) becomes None; a negative result rethrows the pending Python error,
// and a positive one hands over the reference in `out`.
py::object found_or_none(int found, PyObject *out) {
    if (found < 0) throw py::error_already_set();
    return found ? py::reinterpret_steal<py::object>(out) : py::object(py::none());
}
}  // namespace

py::object ModuleStateBase::attr_or_none(const char *name) const {
    PyObject *out = nullptr;
    int found = get_optional_attr(module().ptr(), name, &out);
    return found_or_none(found, out);
}

py::object ModuleStateBase::attr_or_none(const Name &name) const {
    PyObject *out = nullptr;
    int found = get_optional_attr(module().ptr(), name.ptr(), &out);
    return found_or_none(found, out);
}

void ModuleStateBase::set_attr(const char *name, py::handle value) const {
    if (PyObject_SetAttrString(module().ptr(), name, value.ptr()) < 0) throw py::error_already_set();
}

}  // namespace mrcu
