#include "binding/modules.hpp"

namespace {
void init_module(mrcu::py::module_ &m) { m.doc() = "The session object and its accessors."; }
}  // namespace

MRCU_MODULE("mirel_computer_use.session.session", init_module);
