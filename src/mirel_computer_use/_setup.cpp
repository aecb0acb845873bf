#include "binding/modules.hpp"

namespace {
void init_module(mrcu::py::module_ &m) { m.doc() = "The mirel-computer-use-setup command that installs the recording browser."; }
}  // namespace

MRCU_MODULE("mirel_computer_use._setup", init_module);
