#include "binding/modules.hpp"

namespace {
void init_module(mrcu::py::module_ &m) { m.doc() = "The E2B Desktop sandbox provider."; }
}  // namespace

MRCU_MODULE("mirel_computer_use.sandbox.e2b", init_module);
