#include "binding/modules.hpp"

namespace {
void init_module(mrcu::py::module_ &m) { m.doc() = "The desktop sandbox interface."; }
}  // namespace

MRCU_MODULE("mirel_computer_use.sandbox.base", init_module);
