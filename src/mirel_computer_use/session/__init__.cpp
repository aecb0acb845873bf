#include "binding/modules.hpp"

namespace {
void init_module(mrcu::py::module_ &m) { m.doc() = "Sessions."; }
}  // namespace

MRCU_PACKAGE("mirel_computer_use.session", init_module);
