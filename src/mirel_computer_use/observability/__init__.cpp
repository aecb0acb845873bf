// The observability sub-package: re-exports the logging operations. The
// metrics, retry and tracing modules load when something imports them.
#include "binding/modules.hpp"

namespace {

void init_module(mrcu::py::module_ &m) {
    namespace py = pybind11;
    m.doc() = "Observability module — structured logging, retries, and optional OpenTelemetry.";
    py::module_ logging = mrcu::import_module("mirel_computer_use.observability.logging");
    m.attr("configure_logging") = logging.attr("configure_logging");
    m.attr("get_logger") = logging.attr("get_logger");
    py::list all;
    all.append("configure_logging");
    all.append("get_logger");
    m.attr("__all__") = all;
}

}  // namespace

MRCU_PACKAGE("mirel_computer_use.observability", init_module);
