#include "binding/modules.hpp"

namespace {
void init_module(mrcu::py::module_ &m) { m.doc() = "The CUA agent on the cua-agent framework."; }
}  // namespace

MRCU_MODULE("mirel_computer_use.agent.cua", init_module);
