#include "binding/modules.hpp"

namespace {
void init_module(mrcu::py::module_ &m) { m.doc() = "Human takeover routine and policy."; }
}  // namespace

MRCU_MODULE("mirel_computer_use.agent._takeover", init_module);
