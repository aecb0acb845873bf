// Optional metric instruments on the OpenTelemetry metrics API.
//
// Each instrument lives in a module variable that stays None until
// `init_metrics` runs with metrics on; every recording function reads its
// variable at call time and returns at once while it is None, so callers
// record unconditionally. Values and attributes go to the instrument exactly
// as the caller gave them.
#include "binding/function.hpp"
#include "binding/imports.hpp"
#include "binding/modules.hpp"
#include "binding/optional_import.hpp"
#include "binding/truth.hpp"

namespace {
using namespace mrcu;

constexpr const char *kModule = "mirel_computer_use.observability.metrics";

enum class Kind { Histogram, Counter, UpDownCounter };

struct Instrument {
    const char *variable;
    Kind kind;
    const char *metric;
};

constexpr Instrument kInstruments[] = {
    {"_session_duration", Kind::Histogram, "mrcu.session.duration_seconds"},
    {"_provision_seconds", Kind::Histogram, "mrcu.sandbox.provision_seconds"},
    {"_active_sandboxes", Kind::UpDownCounter, "mrcu.sandbox.active_count"},
    {"_step_count", Kind::Histogram, "mrcu.agent.step_count"},
    {"_step_duration", Kind::Histogram, "mrcu.agent.step_duration_seconds"},
    {"_artifact_upload_seconds", Kind::Histogram, "mrcu.artifact.upload_seconds"},
    {"_artifact_upload_failures", Kind::Counter, "mrcu.artifact.upload_failures_total"},
    {"_recording_status", Kind::Counter, "mrcu.recording.status_total"},
    {"_takeover_duration", Kind::Histogram, "mrcu.takeover.duration_seconds"},
    {"_snapshot_seconds", Kind::Histogram, "mrcu.sandbox.snapshot_seconds"},
    {"_resume_seconds", Kind::Histogram, "mrcu.sandbox.resume_seconds"},
    {"_model_drift", Kind::Counter, "mrcu.snapshot.model_drift_total"},
    {"_snapshot_gc", Kind::Counter, "mrcu.snapshot.gc_total"},
    {"_snapshot_failures", Kind::Counter, "mrcu.snapshot.failure_total"},
    {"_snapshot_history_bytes", Kind::Histogram, "mrcu.snapshot.history_bytes"},
};

// A recording function: which parameter (or the constant 1) is the value,
// and which parameters become attributes. Without attribute parameters the
// value is passed alone.
struct Recorder {
    const char *name;
    const char *variable;
    const char *op;  // "record" or "add"
    std::vector<const char *> params;
    std::vector<std::pair<const char *, int>> defaults;  // parameter, integer default
    int value_param;                                      // -1: the constant 1
    std::vector<int> attribute_params;
    const char *doc;
};

const std::vector<Recorder> &recorders() {
    static const std::vector<Recorder> table = {
        {"record_session_duration", "_session_duration", "record", {"seconds", "terminal_status"}, {}, 0, {1},
         "Records a session's duration in seconds."},
        {"record_provision_seconds", "_provision_seconds", "record", {"seconds", "backend"}, {}, 0, {1},
         "Records how long provisioning a sandbox took."},
        {"inc_active_sandboxes", "_active_sandboxes", "add", {"backend", "delta"}, {{"delta", 1}}, 1, {0},
         "Adds `delta` (default 1) to the number of live sandboxes."},
        {"record_step_count", "_step_count", "record", {"count", "backend", "terminal_status"}, {}, 0, {1, 2},
         "Records the number of agent steps of a task."},
        {"record_step_duration", "_step_duration", "record", {"seconds", "backend"}, {}, 0, {1}, "Records one agent step's duration."},
        {"record_artifact_upload", "_artifact_upload_seconds", "record", {"seconds", "kind"}, {}, 0, {1},
         "Records how long an artifact upload took."},
        {"inc_artifact_upload_failure", "_artifact_upload_failures", "add", {"kind"}, {}, -1, {0}, "Counts a failed artifact upload."},
        {"record_recording_status", "_recording_status", "add", {"status"}, {}, -1, {0}, "Counts a recording outcome."},
        {"record_takeover_duration", "_takeover_duration", "record", {"seconds", "reason"}, {}, 0, {1},
         "Records how long a human takeover lasted."},
        {"record_snapshot_seconds", "_snapshot_seconds", "record", {"seconds", "backend"}, {}, 0, {1},
         "Records how long a snapshot took."},
        {"record_resume_seconds", "_resume_seconds", "record", {"seconds", "backend"}, {}, 0, {1},
         "Records how long restoring a sandbox from a snapshot took."},
        {"inc_model_drift", "_model_drift", "add", {"token_model", "config_model"}, {}, -1, {0, 1},
         "Counts a resume whose token was made with another model."},
        {"inc_snapshot_gc", "_snapshot_gc", "add", {"target"}, {}, -1, {0}, "Counts a released predecessor snapshot or history."},
        {"inc_snapshot_failure", "_snapshot_failures", "add", {"reason"}, {}, -1, {0}, "Counts a failed snapshot step."},
        {"record_snapshot_history_bytes", "_snapshot_history_bytes", "record", {"size_bytes"}, {}, 0, {},
         "Records the size of a saved conversation history in bytes."},
    };
    return table;
}

PyObject *g_dict = nullptr;  // this module's namespace, kept for the life of the interpreter

py::object init_metrics(py::object config) {
    if (!truthy(config.attr("otel_enabled"))) return py::none();
    if (!try_import(imp::otel_metrics)) return py::none();
    py::object meter = imp::otel_metrics().attr("get_meter")(config.attr("otel_service_name"));
    py::object create_histogram = meter.attr("create_histogram"), create_counter = meter.attr("create_counter"),
               create_up_down = meter.attr("create_up_down_counter");
    for (const Instrument &inst : kInstruments) {
        py::object created;
        switch (inst.kind) {
        case Kind::Histogram: created = create_histogram(inst.metric); break;
        case Kind::Counter: created = create_counter(inst.metric); break;
        case Kind::UpDownCounter: created = create_up_down(inst.metric); break;
        }
        if (PyDict_SetItemString(g_dict, inst.variable, created.ptr()) < 0) throw py::error_already_set();
    }
    return py::none();
}

void init_module(py::module_ &m) {
    m.doc() = "Metric instruments and their recording helpers.";
    g_dict = py::object(m.attr("__dict__")).inc_ref().ptr();
    for (const Instrument &inst : kInstruments) m.attr(inst.variable) = py::none();

    m.attr("init_metrics") = make_sync_function(
        FunctionSpec{"init_metrics", "init_metrics", kModule,
                     "Creates the metric instruments when `otel_enabled` is set and the OpenTelemetry API is installed.",
                     {arg("config")}},
        sync_impl(init_metrics));

    for (const Recorder &r : recorders()) {
        std::vector<Param> params;
        for (const char *p : r.params) {
            bool has_default = false;
            for (const auto &d : r.defaults)
                if (std::string(d.first) == p) {
                    params.push_back(arg(p, d.second));
                    has_default = true;
                }
            if (!has_default) params.push_back(arg(p));
        }
        py::object variable = py::str(r.variable);
        py::object op = py::str(r.op);
        std::vector<py::object> keys;
        for (int idx : r.attribute_params) keys.push_back(py::str(r.params[static_cast<std::size_t>(idx)]));
        const Recorder *rec = &r;
        m.attr(r.name) = make_sync_function(
            FunctionSpec{r.name, r.name, kModule, r.doc, std::move(params)}, [rec, variable, op, keys](Args &a) -> py::object {
                PyObject *instrument = PyDict_GetItemWithError(g_dict, variable.ptr());
                if (!instrument) {
                    if (PyErr_Occurred()) throw py::error_already_set();
                    return py::none();
                }
                if (instrument == Py_None) return py::none();
                py::object value = rec->value_param < 0 ? py::object(py::int_(1)) : a[static_cast<std::size_t>(rec->value_param)];
                py::object method = py::reinterpret_borrow<py::object>(instrument).attr(op);
                if (keys.empty()) {
                    method(value);
                    return py::none();
                }
                py::dict attributes;
                for (std::size_t i = 0; i < keys.size(); ++i) attributes[keys[i]] = a[static_cast<std::size_t>(rec->attribute_params[i])];
                method(value, attributes);
                return py::none();
            });
    }
}

}  // namespace

MRCU_MODULE("mirel_computer_use.observability.metrics", init_module);
