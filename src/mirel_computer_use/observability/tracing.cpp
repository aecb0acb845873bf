// Optional tracing through the maker's telemetry library and the
// OpenTelemetry tracing API.
//
// `init_tracing` switches tracing on at most once per process; until then
// `start_span` hands out one shared do-nothing scope, so the off path imports
// nothing and creates no span.
#include "binding/classes.hpp"
#include "binding/function.hpp"
#include "binding/imports.hpp"
#include "binding/modules.hpp"
#include "binding/optional_import.hpp"
#include "binding/truth.hpp"

namespace {
using namespace mrcu;

constexpr const char *kModule = "mirel_computer_use.observability.tracing";

PyObject *g_dict = nullptr;         // this module's namespace
PyObject *g_scope_class = nullptr;  // _SpanScope
PyObject *g_no_span = nullptr;      // the shared scope of the off path

py::object module_var(const char *name) {
    PyObject *v = PyDict_GetItemString(g_dict, name);
    return v ? py::reinterpret_borrow<py::object>(v) : py::object(py::none());
}

void set_module_var(const char *name, py::handle value) {
    if (PyDict_SetItemString(g_dict, name, value.ptr()) < 0) throw py::error_already_set();
}

py::object init_tracing(py::object config) {
    if (truthy(module_var("_enabled"))) return py::none();
    bool otel = truthy(config.attr("otel_enabled"));
    bool sentry = truthy(config.attr("sentry_enabled"));
    if (!otel && !sentry) return py::none();

    py::object init_telemetry = try_import(imp::mirel_observability, imp::mirel_observability_init_telemetry);
    py::object telemetry_config = try_import(imp::mirel_observability, imp::mirel_observability_telemetry_config);
    py::object otel_backend = try_import(imp::mirel_observability, imp::mirel_observability_otel_backend_config);
    py::object sentry_backend = try_import(imp::mirel_observability, imp::mirel_observability_sentry_backend_config);
    if (!init_telemetry || !telemetry_config || !otel_backend || !sentry_backend) return py::none();
    if (!try_import(imp::otel_trace)) return py::none();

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
    set_module_var("_tracer", imp::otel_trace().attr("get_tracer")(service_name));
    set_module_var("_enabled", py::bool_(true));
    return py::none();
}

py::object start_span(Args &a) {
    py::object tracer = module_var("_tracer");
    if (!truthy(module_var("_enabled")) || tracer.is_none()) return py::reinterpret_borrow<py::object>(g_no_span);
    py::object scope = py::reinterpret_borrow<py::object>(g_scope_class)();
    scope.attr("_tracer") = tracer;
    scope.attr("_name") = a[0];
    scope.attr("_attrs") = a[1];
    scope.attr("_cm") = py::none();
    return scope;
}

// Enters the tracer's current-span context and sets the attributes in the
// caller's order. A failure while setting them leaves the span context
// before the error passes on, so the span never stays current.
py::object scope_enter(Args &a) {
    py::object self = a[0];
    py::object cm = self.attr("_tracer").attr("start_as_current_span")(self.attr("_name"));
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

py::object scope_exit(Args &a) {
    py::object cm = a[0].attr("_cm");
    if (cm.is_none()) return py::bool_(false);
    a[0].attr("_cm") = py::none();
    return cm.attr("__exit__")(a[1], a[2], a[3]);
}

void init_module(py::module_ &m) {
    m.doc() = "Optional tracing.";
    g_dict = py::object(m.attr("__dict__")).inc_ref().ptr();
    m.attr("_enabled") = py::bool_(false);
    m.attr("_tracer") = py::none();
    g_no_span = imp::contextlib_nullcontext()().inc_ref().ptr();

    g_scope_class = ClassBuilder(m, "_SpanScope")
                        .doc("Scope of one trace span: the span is current inside the block and ends with it.")
                        .def("__enter__", {arg("self")}, scope_enter)
                        .def("__exit__", {arg("self"), arg("exc_type"), arg("exc"), arg("tb")}, scope_exit)
                        .build()
                        .inc_ref()
                        .ptr();

    m.attr("init_tracing") = make_sync_function(
        FunctionSpec{"init_tracing", "init_tracing", kModule,
                     "Switches tracing on once per process when `otel_enabled` or `sentry_enabled` is set.\n\n"
                     "Initialises the telemetry back ends through mirel_observability and obtains the tracer; a\n"
                     "missing package leaves tracing off and the next call tries again.",
                     {arg("config")}},
        sync_impl(init_tracing));
    m.attr("start_span") = make_sync_function(
        FunctionSpec{"start_span", "start_span", kModule,
                     "Scope of one span named `name` with each keyword set as an attribute, in order.\n\n"
                     "The scope hands the span to the block, or None while tracing is off.",
                     {arg("name"), varkw("attrs")}},
        start_span);
}

}  // namespace

MRCU_MODULE("mirel_computer_use.observability.tracing", init_module);
