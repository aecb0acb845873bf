#include "binding/modules.hpp"

namespace {
void init_module(mrcu::py::module_ &m) {}
}  // namespace

MRCU_MODULE("mirel_computer_use._urls", init_module);
