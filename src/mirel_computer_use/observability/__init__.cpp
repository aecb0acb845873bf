// mirel_computer_use.observability: the sub-package; re-exports the logging
// operations. The metrics, retry and tracing modules load when something
// imports them.
#include "binding/modules.hpp"

namespace mrcu::observability {
namespace {

constexpr const char *kModule = "mirel_computer_use.observability";

void init_module(py::module_ &m) {
    m.doc() = "Observability module — structured logging, retries, and optional OpenTelemetry.";
    py::module_ logging = import_module("mirel_computer_use.observability.logging");
    py::list all;
    for (const char *name : {"configure_logging", "get_logger"}) {
        m.attr(name) = logging.attr(name);
        all.append(name);
    }
    m.attr("__all__") = all;
}

}  // namespace
}  // namespace mrcu::observability

MRCU_PACKAGE(mrcu::observability::kModule, mrcu::observability::init_module);
