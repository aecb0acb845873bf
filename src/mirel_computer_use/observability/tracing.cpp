// mirel_computer_use.observability.tracing: optional tracing through the maker's telemetry library and the
// OpenTelemetry tracing API.
//
// `init_tracing` switches tracing on at most once per process; until then
// `start_span` hands out one shared do-nothing scope, so the off path imports
// nothing and creates no span.
#include "mirel_computer_use/observability/tracing.hpp"

#include "binding/classes.hpp"
#include "binding/function.hpp"
#include "binding/imports.hpp"
#include "binding/modules.hpp"
#include "binding/names.hpp"
#include "binding/optional_import.hpp"
#include "binding/truth.hpp"

namespace mrcu::observability {
namespace tracing {
namespace {

constexpr const char *kModule = "mirel_computer_use.observability.tracing";

// The maker's telemetry library and the OpenTelemetry tracing API, both
// optional: tracing stays off without them.
constinit ImportedName mirel_observability{"mirel_observability"};
constinit ImportedName init_telemetry_fn{"mirel_observability", "init_telemetry"};
constinit ImportedName telemetry_config_class{"mirel_observability", "TelemetryConfig"};
constinit ImportedName otel_backend_config_class{"mirel_observability", "OpenTelemetryBackendConfig"};
constinit ImportedName sentry_backend_config_class{"mirel_observability", "SentryBackendConfig"};
constinit ImportedName otel_trace{"opentelemetry.trace"};

// The switch and the tracer, module attributes read on every span the
// package opens, traced or not; a span scope keeps its tracer under the same
// name.
constinit Name n_enabled{"_enabled"};
constinit Name n_tracer{"_tracer"};

struct State {
    py::object scope_class;  // _SpanScope
    py::object no_span;      // the shared scope of the off path
};
ModuleState<State> state{kModule};

void init_tracing(py::object config) {
    if (truthy(state.attr_or_none(n_enabled))) return;
    bool otel = truthy(config.attr("otel_enabled"));
    bool sentry = truthy(config.attr("sentry_enabled"));
    if (!otel && !sentry) return;

    py::object init_telemetry = try_import(mirel_observability, init_telemetry_fn);
    py::object telemetry_config = try_import(mirel_observability, telemetry_config_class);
    py::object otel_backend = try_import(mirel_observability, otel_backend_config_class);
    py::object sentry_backend = try_import(mirel_observability, sentry_backend_config_class);
    if (!init_telemetry || !telemetry_config || !otel_backend || !sentry_backend) return;
    if (!try_import(otel_trace)) return;

    py::object service_name = config.attr("otel_service_name");
    if (otel && truthy(config.attr("otel_exporter_endpoint"))) {
        py::object headers = config.attr("otel_headers");
        bool non_empty_map = PyDict_Check(headers.ptr()) && PyDict_Size(headers.ptr()) > 0;
        py::object backend = otel_backend(py::arg("endpoint") = config.attr("otel_exporter_endpoint"),
                                          py::arg("use_grpc") = config.attr("otel_use_grpc"),
                                          py::arg("headers") = non_empty_map ? headers : py::dict());
        py::dict attributes;
        attributes["service.name"] = service_name;
        init_telemetry(telemetry_config(py::arg("attributes") = attributes, py::arg("backend_config") = backend,
                                        py::arg("use_httpx") = true, py::arg("use_requests") = true));
    }
    if (sentry && truthy(config.attr("sentry_dsn"))) {
        py::object backend = sentry_backend(py::arg("dsn") = config.attr("sentry_dsn"),
                                            py::arg("environment") = config.attr("sentry_environment"),
                                            py::arg("release") = config.attr("sentry_release"));
        py::dict attributes;
        attributes["service.name"] = service_name;
        init_telemetry(telemetry_config(py::arg("attributes") = attributes, py::arg("backend_config") = backend));
    }
    state.set_attr(n_tracer.text(), otel_trace().attr("get_tracer")(service_name));
    state.set_attr(n_enabled.text(), py::bool_(true));
}

bool enabled_now() { return truthy(state.attr_or_none(n_enabled)) && !state.attr_or_none(n_tracer).is_none(); }

py::object start_span(py::object name, py::dict attrs) {
    py::object tracer = state.attr_or_none(n_tracer);
    if (!truthy(state.attr_or_none(n_enabled)) || tracer.is_none()) return state->no_span;
    py::object scope = state->scope_class();
    scope.attr(n_tracer) = tracer;
    scope.attr("_name") = name;
    scope.attr("_attrs") = attrs;
    scope.attr("_cm") = py::none();
    return scope;
}

// Enters the tracer's current-span context and sets the attributes in the
// caller's order. A failure while setting them leaves the span context
// before the error passes on, so the span never stays current.
py::object scope_enter(py::object self) {
    py::object cm = self.attr(n_tracer).attr("start_as_current_span")(self.attr("_name"));
    py::object span = cm.attr("__enter__")();
    try {
        py::object set_attribute = span.attr("set_attribute");
        for (auto item : py::reinterpret_borrow<py::dict>(self.attr("_attrs"))) set_attribute(item.first, item.second);
    } catch (py::error_already_set &e) {
        cm.attr("__exit__")(e.type(), e.value(), e.trace() ? e.trace() : py::none());
        throw;
    }
    self.attr("_cm") = cm;
    return span;
}

py::object scope_exit(py::object self, py::object exc_type, py::object exc, py::object tb) {
    py::object cm = self.attr("_cm");
    if (cm.is_none()) return py::bool_(false);
    self.attr("_cm") = py::none();
    return cm.attr("__exit__")(exc_type, exc, tb);
}

void init_module(py::module_ &m) {
    State &s = state.init(m);
    m.doc() = "Optional tracing.";
    m.attr(n_enabled) = py::bool_(false);
    m.attr(n_tracer) = py::none();
    s.no_span = imp::contextlib_nullcontext()();

    s.scope_class = ClassBuilder(m, "_SpanScope")
                        .doc("Scope of one trace span: the span is current inside the block and ends with it.")
                        .def("__enter__", scope_enter, {"self"})
                        .def("__exit__", scope_exit, {"self", "exc_type", "exc", "tb"})
                        .build();

    def(m, "init_tracing", init_tracing, {"config"},
        "Switches tracing on once per process when `otel_enabled` or `sentry_enabled` is set.\n\n"
        "Initialises the telemetry back ends through mirel_observability and obtains the tracer; a\n"
        "missing package leaves tracing off and the next call tries again.");
    def(m, "start_span", start_span, {"name", varkw("attrs")},
        "Scope of one span named `name` with each keyword set as an attribute, in order.\n\n"
        "The scope hands the span to the block, or None while tracing is off.");
}

}  // namespace
}  // namespace tracing

bool tracing_enabled() { return tracing::enabled_now(); }

}  // namespace mrcu::observability

MRCU_MODULE(mrcu::observability::tracing::kModule, mrcu::observability::tracing::init_module);
