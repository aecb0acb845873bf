#include "binding/modules.hpp"

namespace {
void init_module(mrcu::py::module_ &m) { m.doc() = "Optional tracing."; }
}  // namespace

MRCU_MODULE("mirel_computer_use.observability.tracing", init_module);
