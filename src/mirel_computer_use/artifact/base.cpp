#include "binding/modules.hpp"

namespace {
void init_module(mrcu::py::module_ &m) { m.doc() = "The artifact store interface."; }
}  // namespace

MRCU_MODULE("mirel_computer_use.artifact.base", init_module);
