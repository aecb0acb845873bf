// Submodules of the single extension.
//
// Every module of the package (`mirel_computer_use.errors`,
// `mirel_computer_use.sandbox.base`, ...) is registered here by its source
// file and created by an import-system finder when first imported, so both
// `import mirel_computer_use.errors` and `from mirel_computer_use.sandbox.base
// import BaseSandbox` work. The package initialiser imports the modules that
// load with the package; modules it does not import stay out of `sys.modules`
// until something imports them.
#pragma once

#include <string>
#include <vector>

#include "binding/pyutil.hpp"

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

const std::vector<ModuleInfo> &registered_modules();

// Installs the finder on sys.meta_path (once) and marks `package` as a package.
void install_module_finder(py::module_ &package);

// `importlib.import_module(name)` for one of our modules.
py::module_ import_module(const char *name);

}  // namespace mrcu

#define MRCU_CONCAT_INNER(a, b) a##b
#define MRCU_CONCAT(a, b) MRCU_CONCAT_INNER(a, b)
// MRCU_MODULE("mirel_computer_use.errors", init_fn) / MRCU_PACKAGE(...)
#define MRCU_MODULE(name, init) static ::mrcu::ModuleRegistrar MRCU_CONCAT(mrcu_module_, __LINE__){name, false, init}
#define MRCU_PACKAGE(name, init) static ::mrcu::ModuleRegistrar MRCU_CONCAT(mrcu_module_, __LINE__){name, true, init}
