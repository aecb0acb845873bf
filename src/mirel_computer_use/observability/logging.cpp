#include "binding/modules.hpp"

namespace {
void init_module(mrcu::py::module_ &m) { m.doc() = "Component loggers and logging set-up."; }
}  // namespace

MRCU_MODULE("mirel_computer_use.observability.logging", init_module);
