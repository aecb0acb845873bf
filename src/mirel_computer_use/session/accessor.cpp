#include "binding/modules.hpp"

namespace {
void init_module(mrcu::py::module_ &m) { m.doc() = "Layer 2 accessors of a session."; }
}  // namespace

MRCU_MODULE("mirel_computer_use.session.accessor", init_module);
