#include "binding/modules.hpp"

namespace {
void init_module(mrcu::py::module_ &m) { m.doc() = "Event streams."; }
}  // namespace

MRCU_PACKAGE("mirel_computer_use.stream", init_module);
