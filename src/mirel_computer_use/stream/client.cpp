#include "binding/modules.hpp"

namespace {
void init_module(mrcu::py::module_ &m) { m.doc() = "The stream of one task's events."; }
}  // namespace

MRCU_MODULE("mirel_computer_use.stream.client", init_module);
