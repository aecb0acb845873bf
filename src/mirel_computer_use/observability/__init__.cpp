#include "binding/modules.hpp"

namespace {
void init_module(mrcu::py::module_ &m) { m.doc() = "Observability module — structured logging, retries, and optional OpenTelemetry."; }
}  // namespace

MRCU_PACKAGE("mirel_computer_use.observability", init_module);
