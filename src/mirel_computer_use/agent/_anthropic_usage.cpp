#include "binding/modules.hpp"

namespace {
void init_module(mrcu::py::module_ &m) { m.doc() = "Token and cost accounting of model calls."; }
}  // namespace

MRCU_MODULE("mirel_computer_use.agent._anthropic_usage", init_module);
