#include "binding/modules.hpp"

namespace {
void init_module(mrcu::py::module_ &m) { m.doc() = "The process-wide registry of agent, sandbox and artifact-store providers."; }
}  // namespace

MRCU_MODULE("mirel_computer_use.registry", init_module);
