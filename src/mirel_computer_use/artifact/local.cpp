#include "binding/modules.hpp"

namespace {
void init_module(mrcu::py::module_ &m) { m.doc() = "The local-directory artifact store."; }
}  // namespace

MRCU_MODULE("mirel_computer_use.artifact.local", init_module);
