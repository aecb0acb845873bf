// mirel_computer_use.observability.metrics: optional metric instruments on
// the OpenTelemetry metrics API.
//
// Each instrument lives in a module variable that stays None until
// `init_metrics` runs with metrics on; every recording function reads its
// variable at call time and returns at once while it is None, so callers
// record unconditionally. Values and attributes go to the instrument exactly
// as the caller gave them.
#include <initializer_list>
#include <utility>

#include "binding/function.hpp"
#include "binding/imports.hpp"
#include "binding/modules.hpp"
#include "binding/optional_import.hpp"
#include "binding/truth.hpp"

namespace mrcu::observability::metrics {
namespace {

constexpr const char *kModule = "mirel_computer_use.observability.metrics";

// The OpenTelemetry metrics API (optional: metrics stay off without it).
constinit ImportedName otel_metrics{"opentelemetry.metrics"};

// Decides which `create_*` method of the meter builds the instrument, and so which call it accepts
// later: a histogram takes `record`, both counters take `add`. Only the up-down counter is meant
// for negative amounts.
enum class Kind { Histogram, Counter, UpDownCounter };

// One row ties a module variable to the metric behind it. `variable` has to equal the literal that
// a recording function passes to `use`: a name that is not in the namespace is treated like None,
// so a typo drops the values without an error.
struct Instrument {
    const char *variable;
    Kind kind;
    const char *metric;
};

// Walked twice: `init_module` sets each variable to None, and `init_metrics` replaces it with an
// instrument. A new row also needs a recording function, its `def` and, for C++ callers, an entry
// in metrics.hpp.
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

struct State {
    py::dict variables;  // this module's namespace, where the instruments live
};
// `init_module` fills this before it defines any function, so `use` can rely on `variables` being
// set.
ModuleState<State> state{kModule};

using Attributes = std::initializer_list<std::pair<const char *, py::object>>;

// instrument.<op>(value[, attributes]) on the instrument held in the module
// variable `variable`, read at the call; nothing while it is None. Without
// attributes the value is passed alone.
void use(const char *variable, const char *op, py::object value, Attributes attributes) {
    py::str key(variable);
    PyObject *instrument = PyDict_GetItemWithError(state->variables.ptr(), key.ptr());  // borrowed
    // Null means either that the key is absent or that the lookup raised. The error has to be
    // checked before returning, or it would stay pending and surface in unrelated code.
    if (!instrument) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return;
    }
    if (instrument == Py_None) return;
    // Takes a reference of its own first, because the attribute lookup can run Python code that
    // rebinds the variable and frees the borrowed instrument.
    py::object method = py::reinterpret_borrow<py::object>(instrument).attr(op);
    if (attributes.size() == 0) {
        method(value);
        return;
    }
    py::dict attrs;
    // `key` is an attribute name here and hides the variable name above. The list only views pairs
    // living in the caller's expression, so they are copied into a new dict for this call and the
    // list is not kept.
    for (const auto &[key, v] : attributes) attrs[key] = v;
    method(value, attrs);
}

void record(const char *variable, py::object value, Attributes attributes = {}) { use(variable, "record", std::move(value), attributes); }
void add(const char *variable, py::object value, Attributes attributes) { use(variable, "add", std::move(value), attributes); }
void count(const char *variable, Attributes attributes) { use(variable, "add", py::int_(1), attributes); }

void record_session_duration(py::object seconds, py::object terminal_status) {
    record("_session_duration", seconds, {{"terminal_status", terminal_status}});
}
void record_provision_seconds(py::object seconds, py::object backend) { record("_provision_seconds", seconds, {{"backend", backend}}); }
// The value is `delta`, although it comes second. A sandbox that goes away is recorded with -1,
// which becomes `add(-1, {"backend": backend})`.
void inc_active_sandboxes(py::object backend, py::object delta) { add("_active_sandboxes", delta, {{"backend", backend}}); }
// The parameter `count` hides the helper of that name inside this body.
void record_step_count(py::object count, py::object backend, py::object terminal_status) {
    record("_step_count", count, {{"backend", backend}, {"terminal_status", terminal_status}});
}
void record_step_duration(py::object seconds, py::object backend) { record("_step_duration", seconds, {{"backend", backend}}); }
void record_artifact_upload(py::object seconds, py::object kind) { record("_artifact_upload_seconds", seconds, {{"kind", kind}}); }
void inc_artifact_upload_failure(py::object kind) { count("_artifact_upload_failures", {{"kind", kind}}); }
// Adds 1 to a counter despite its name; the status travels as an attribute, so outcomes can be
// told apart.
void record_recording_status(py::object status) { count("_recording_status", {{"status", status}}); }
void record_takeover_duration(py::object seconds, py::object reason) { record("_takeover_duration", seconds, {{"reason", reason}}); }
void record_snapshot_seconds(py::object seconds, py::object backend) { record("_snapshot_seconds", seconds, {{"backend", backend}}); }
void record_resume_seconds(py::object seconds, py::object backend) { record("_resume_seconds", seconds, {{"backend", backend}}); }
// Compares nothing: each call adds 1, so the caller decides whether the two models differ.
void inc_model_drift(py::object token_model, py::object config_model) {
    count("_model_drift", {{"token_model", token_model}, {"config_model", config_model}});
}
void inc_snapshot_gc(py::object target) { count("_snapshot_gc", {{"target", target}}); }
void inc_snapshot_failure(py::object reason) { count("_snapshot_failures", {{"reason", reason}}); }
// Passes no attributes, so the instrument is called with the size alone: 2048 becomes
// `record(2048)`.
void record_snapshot_history_bytes(py::object size_bytes) { record("_snapshot_history_bytes", size_bytes); }

void init_metrics(py::object config) {
    // Returning here leaves the variables as they are, so a later call with metrics off does not
    // remove instruments made earlier.
    if (!truthy(config.attr("otel_enabled"))) return;
    if (!try_import(otel_metrics)) return;
    py::object meter = otel_metrics().attr("get_meter")(config.attr("otel_service_name"));
    // Fetched before the loop, so a meter lacking one of them raises while every variable is still
    // untouched.
    py::object create_histogram = meter.attr("create_histogram"), create_counter = meter.attr("create_counter"),
               create_up_down = meter.attr("create_up_down_counter");
    for (const Instrument &inst : kInstruments) {
        py::object created;
        switch (inst.kind) {
        case Kind::Histogram:
            created = create_histogram(inst.metric);
            break;
        case Kind::Counter:
            created = create_counter(inst.metric);
            break;
        case Kind::UpDownCounter:
            created = create_up_down(inst.metric);
            break;
        }
        // Stored row by row, so an error part-way leaves earlier rows recording and later ones
        // unchanged. `use` reads the same dict, so the next recording already finds the
        // instrument.
        state->variables[inst.variable] = created;
    }
}

void init_module(py::module_ &m) {
    State &s = state.init(m);
    m.doc() = "Metric instruments and their recording helpers.";
    // The live namespace, not a copy: assigning a module variable from Python also changes what
    // the recording functions see.
    s.variables = m.attr("__dict__");
    for (const Instrument &inst : kInstruments) m.attr(inst.variable) = py::none();

    def(m, "init_metrics", init_metrics, {"config"},
        "Creates the metric instruments when `otel_enabled` is set and the OpenTelemetry API is installed.");

    // Names in braces follow the C++ parameter order and are the keywords Python callers use.
    // metrics.hpp looks the functions up by these strings, so both must change together.
    def(m, "record_session_duration", record_session_duration, {"seconds", "terminal_status"}, "Records a session's duration in seconds.");
    def(m, "record_provision_seconds", record_provision_seconds, {"seconds", "backend"}, "Records how long provisioning a sandbox took.");
    // The default of 1 exists only in this binding; the C++ function itself requires `delta`.
    def(m, "inc_active_sandboxes", inc_active_sandboxes, {"backend", arg("delta", 1)},
        "Adds `delta` (default 1) to the number of live sandboxes.");
    def(m, "record_step_count", record_step_count, {"count", "backend", "terminal_status"}, "Records the number of agent steps of a task.");
    def(m, "record_step_duration", record_step_duration, {"seconds", "backend"}, "Records one agent step's duration.");
    def(m, "record_artifact_upload", record_artifact_upload, {"seconds", "kind"}, "Records how long an artifact upload took.");
    def(m, "inc_artifact_upload_failure", inc_artifact_upload_failure, {"kind"}, "Counts a failed artifact upload.");
    def(m, "record_recording_status", record_recording_status, {"status"}, "Counts a recording outcome.");
    def(m, "record_takeover_duration", record_takeover_duration, {"seconds", "reason"}, "Records how long a human takeover lasted.");
    def(m, "record_snapshot_seconds", record_snapshot_seconds, {"seconds", "backend"}, "Records how long a snapshot took.");
    def(m, "record_resume_seconds", record_resume_seconds, {"seconds", "backend"},
        "Records how long restoring a sandbox from a snapshot took.");
    def(m, "inc_model_drift", inc_model_drift, {"token_model", "config_model"}, "Counts a resume whose token was made with another model.");
    def(m, "inc_snapshot_gc", inc_snapshot_gc, {"target"}, "Counts a released predecessor snapshot or history.");
    def(m, "inc_snapshot_failure", inc_snapshot_failure, {"reason"}, "Counts a failed snapshot step.");
    def(m, "record_snapshot_history_bytes", record_snapshot_history_bytes, {"size_bytes"},
        "Records the size of a saved conversation history in bytes.");
}

}  // namespace
}  // namespace mrcu::observability::metrics

MRCU_MODULE(mrcu::observability::metrics::kModule, mrcu::observability::metrics::init_module);
