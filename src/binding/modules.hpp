// Submodules of the single extension.
//
// Every module of the package (`mirel_computer_use.errors`,
// `mirel_computer_use.sandbox.base`, ...) is registered here by its source
// file and created by an import-system finder when first imported, so both
// `import mirel_computer_use.errors` and `from mirel_computer_use.sandbox.base
// import BaseSandbox` work. The package initialiser imports the modules that
// load with the package; modules it does not import stay out of `sys.modules`
// until something imports them.
//
// One source per module, laid out as
//
//     namespace mrcu::sandbox::e2b {           // the module's dotted path
//     namespace {
//     constexpr const char *kModule = "mirel_computer_use.sandbox.e2b";
//     ... bodies, ModuleState, init_module(py::module_ &m) ...
//     }  // namespace
//     }  // namespace mrcu::sandbox::e2b
//     MRCU_MODULE(mrcu::sandbox::e2b::kModule, mrcu::sandbox::e2b::init_module);
//
// and, for a module that loads with the package, its name in the eager list
// of __init__.cpp.
//
// Namespaces: a module's namespace is its dotted path below the package
// (mirel_computer_use.observability.retries -> mrcu::observability::retries),
// a leading underscore dropped (_urls -> mrcu::urls); a sub-package's own
// module (sandbox/__init__.cpp) uses the sub-package's (mrcu::sandbox), and
// the package itself mrcu. Everything of the source stays in the inner
// anonymous namespace, except what the module offers other C++ sources,
// declared in its header: in the sub-package's namespace for a module of a
// sub-package (sandbox/base.hpp: mrcu::sandbox::describe_exception), in the
// module's own for a top-level module (errors.hpp: mrcu::errors::DesktopError,
// _urls.hpp: mrcu::urls::split_scheme).
#pragma once

#include <string>
#include <vector>

#include "binding/capi.hpp"

namespace mrcu {

using ModuleInit = void (*)(py::module_ &);

struct ModuleInfo {
    const char *name;  // full dotted name
    bool package;
    ModuleInit init;
};

// Registers a submodule; used through a namespace-scope static in each source.
struct ModuleRegistrar {
    ModuleRegistrar(const char *name, bool package, ModuleInit init);
};

// Installs the finder on sys.meta_path (once) and marks `package` as a package.
void install_module_finder(py::module_ &package);

// `importlib.import_module(name)` for one of our modules.
py::module_ import_module(const char *name);

// What a module keeps between calls: its module object and the C++ state it
// made at import (classes, shared instances, compiled patterns). One
// namespace-scope instance per module source replaces loose global pointers:
//
//     struct State { py::object capture; py::object no_span; };
//     ModuleState<State> state{kModule};
//     void init_module(py::module_ &m) {
//         State &s = state.init(m);
//         s.no_span = ...;
//     }
//     ... state->no_span ...   state.attr("logger") ...
//
// The state and the module are kept for the life of the interpreter (never
// destroyed, so no Python object is released after the interpreter is gone).
// Using the state before the module was imported imports it first, so
// another module may call in at any time.
struct NoState {};

class Name;

class ModuleStateBase {
public:
    constexpr explicit ModuleStateBase(const char *name) : name_(name) {}
    const char *name() const { return name_; }

    // The module object (imports it when not loaded yet).
    py::module_ module() const;
    // A module attribute read at the time of the call, so what a test or
    // user put there (`module.logger = ...`) is what the C++ code uses.
    py::object attr(const char *name) const;
    // The attribute, or None when the module has none of that name.
    py::object attr_or_none(const char *name) const;
    py::object attr_or_none(const Name &name) const;
    void set_attr(const char *name, py::handle value) const;

protected:
    void keep(py::module_ &m);
    void ensure_loaded() const;
    const char *name_;
    PyObject *module_ = nullptr;  // kept for the life of the interpreter
};

template <typename T = NoState>
class ModuleState : public ModuleStateBase {
public:
    constexpr explicit ModuleState(const char *name) : ModuleStateBase(name) {}

    // Called once, first thing in the module's init function.
    T &init(py::module_ &m) {
        keep(m);
        if (!state_) state_ = new T{};  // never deleted: lives as long as the interpreter
        return *state_;
    }
    T &get() const {
        if (!state_) ensure_loaded();
        return *state_;
    }
    T *operator->() const { return &get(); }
    T &operator*() const { return get(); }

private:
    T *state_ = nullptr;
};

}  // namespace mrcu

#define MRCU_CONCAT_INNER(a, b) a##b
#define MRCU_CONCAT(a, b) MRCU_CONCAT_INNER(a, b)
// MRCU_MODULE("mirel_computer_use.errors", init_fn) / MRCU_PACKAGE(...)
#define MRCU_MODULE(name, init) \
    static ::mrcu::ModuleRegistrar MRCU_CONCAT(mrcu_module_, __LINE__) { name, false, init }
#define MRCU_PACKAGE(name, init) \
    static ::mrcu::ModuleRegistrar MRCU_CONCAT(mrcu_module_, __LINE__) { name, true, init }
