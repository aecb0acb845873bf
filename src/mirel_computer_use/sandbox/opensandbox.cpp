#include "binding/modules.hpp"

namespace {
void init_module(mrcu::py::module_ &m) { m.doc() = "The OpenSandbox desktop provider."; }
}  // namespace

MRCU_MODULE("mirel_computer_use.sandbox.opensandbox", init_module);
