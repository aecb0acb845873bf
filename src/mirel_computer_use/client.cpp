#include "binding/modules.hpp"

namespace {
void init_module(mrcu::py::module_ &m) { m.doc() = "The public client: one-call streaming runs and explicit sessions."; }
}  // namespace

MRCU_MODULE("mirel_computer_use.client", init_module);
