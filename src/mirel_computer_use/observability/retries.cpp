#include "binding/modules.hpp"

namespace {
void init_module(mrcu::py::module_ &m) { m.doc() = "Retry presets for provisioning, desktop actions and artifact uploads."; }
}  // namespace

MRCU_MODULE("mirel_computer_use.observability.retries", init_module);
