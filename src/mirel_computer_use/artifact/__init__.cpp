#include "binding/modules.hpp"

namespace {
void init_module(mrcu::py::module_ &m) { m.doc() = "Artifact stores."; }
}  // namespace

MRCU_PACKAGE("mirel_computer_use.artifact", init_module);
