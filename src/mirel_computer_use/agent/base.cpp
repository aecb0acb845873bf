#include "binding/modules.hpp"

namespace {
void init_module(mrcu::py::module_ &m) { m.doc() = "The agent interface."; }
}  // namespace

MRCU_MODULE("mirel_computer_use.agent.base", init_module);
