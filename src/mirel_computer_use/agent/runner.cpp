#include "binding/modules.hpp"

namespace {
void init_module(mrcu::py::module_ &m) { m.doc() = "The agent runner that owns one session's sandbox."; }
}  // namespace

MRCU_MODULE("mirel_computer_use.agent.runner", init_module);
