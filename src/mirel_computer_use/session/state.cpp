#include "binding/modules.hpp"

namespace {
void init_module(mrcu::py::module_ &m) { m.doc() = "The session state machine."; }
}  // namespace

MRCU_MODULE("mirel_computer_use.session.state", init_module);
