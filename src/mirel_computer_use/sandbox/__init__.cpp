#include "binding/modules.hpp"

namespace {
void init_module(mrcu::py::module_ &m) { m.doc() = "Desktop sandbox providers."; }
}  // namespace

MRCU_PACKAGE("mirel_computer_use.sandbox", init_module);
