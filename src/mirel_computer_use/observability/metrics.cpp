#include "binding/modules.hpp"

namespace {
void init_module(mrcu::py::module_ &m) { m.doc() = "Metric instruments and their recording helpers."; }
}  // namespace

MRCU_MODULE("mirel_computer_use.observability.metrics", init_module);
