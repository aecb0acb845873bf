#include "binding/modules.hpp"

namespace {
void init_module(mrcu::py::module_ &m) { m.doc() = "Validated configuration read from keywords, MRCU_ environment variables and .env."; }
}  // namespace

MRCU_MODULE("mirel_computer_use.config", init_module);
