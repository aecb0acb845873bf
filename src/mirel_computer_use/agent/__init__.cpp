#include "binding/modules.hpp"

namespace {
void init_module(mrcu::py::module_ &m) { m.doc() = "Agents and the agent runtime."; }
}  // namespace

MRCU_PACKAGE("mirel_computer_use.agent", init_module);
