#include "binding/modules.hpp"

namespace {
void init_module(mrcu::py::module_ &m) { m.doc() = "The Agent-S agent on the gui-agents framework."; }
}  // namespace

MRCU_MODULE("mirel_computer_use.agent.agent_s", init_module);
