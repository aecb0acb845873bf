// mirel_computer_use.config: the validated settings record.
//
// `MirelComputerUseConfig` is an ordinary pydantic-settings model: the class
// is made at module load by pydantic's own metaclass from a namespace of
// annotations, defaults and validators whose callables are our C++ function
// objects (pydantic reads their signatures to decide what to pass). Range
// checks raise `ConfigError`, which pydantic does not wrap: only ValueError
// and AssertionError become validation errors, anything else ends the
// validation and reaches the caller as it is.
//
// Credentials keep their plain values (the providers read them as text), but
// never show in repr() or str() of the record, nor in the text of a
// validation error.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "binding/function.hpp"
#include "binding/imports.hpp"
#include "binding/modules.hpp"
#include "binding/truth.hpp"
#include "mirel_computer_use/_urls.hpp"
#include "mirel_computer_use/config.hpp"
#include "mirel_computer_use/errors.hpp"
#include "mirel_computer_use/observability/logging.hpp"

namespace mrcu::config {
namespace {

constexpr const char *kModule = "mirel_computer_use.config";
constexpr const char *kClassName = "MirelComputerUseConfig";
constexpr const char *kMasked = "**********";

// The settings library.
constinit ImportedName pydantic_field{"pydantic", "Field"};
constinit ImportedName pydantic_field_validator{"pydantic", "field_validator"};
constinit ImportedName pydantic_model_validator{"pydantic", "model_validator"};
constinit ImportedName pydantic_validation_error{"pydantic", "ValidationError"};
constinit ImportedName settings_base{"pydantic_settings", "BaseSettings"};
constinit ImportedName settings_config_dict{"pydantic_settings", "SettingsConfigDict"};

ModuleState<> state{kModule};

py::object type_object(PyTypeObject *t) { return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(t)); }
py::object optional_of(py::handle t) { return imp::typing_optional().attr("__getitem__")(t); }
py::object literal_of(std::initializer_list<const char *> values) {
    py::list items;
    for (const char *v : values) items.append(v);
    return imp::typing_literal().attr("__getitem__")(py::tuple(items));
}

// The provider that cannot work without a setting: the one that `selector`
// ("sandbox" or "artifact") names `provider`. validate_for_sandbox refuses a
// record that selects it and leaves the setting missing. The settings of a
// provider that gives a `group` name are reported together ("<group>
// requires: a, b. Set MRCU_<their common prefix>* ..."), the others one at a
// time ("<setting> is required when <selector>='<provider>'. ...").
struct Need {
    const char *selector = nullptr;
    const char *provider = nullptr;
    const char *group = nullptr;
    // Needed only when this gives a reason (" with ..."): the setting is then
    // reported on its own, after the provider's other settings.
    std::string (*only_when)(py::handle config) = nullptr;
};

// The key of a model provider: models named "<prefix>..." are called with
// it, and the client exports it as the provider's own `variable`.
struct ModelKey {
    const char *prefix = nullptr;
    const char *variable = nullptr;
};

// What a setting means beyond its value.
struct FieldRole {
    // A credential: never shown in repr() or str() of the record, nor in
    // the text of a validation error, and marked secret in the README.
    bool secret = false;
    Need needed_by = {};
    ModelKey model_key = {};
};

// One field: its name, type, default, the description users read (in the
// field's JSON schema, and in the README's settings table, which is
// generated from it) and its role. A provider's settings are rows here,
// their role says what the rest of this module does with them.
struct FieldDef {
    const char *name;
    py::object annotation;
    py::object default_value;
    const char *description;
    FieldRole role = {};
};

// The S3-compatible store needs a region with the AWS S3 global endpoint,
// which serves every region.
std::string with_aws_global_endpoint(py::handle config) {
    py::object host = urls::split_scheme()(config.attr("object_store_endpoint"))[py::int_(1)];
    if (!host.attr("lower")().equal(py::str(urls::kAwsGlobalS3Host))) return {};
    return std::string("with the AWS S3 global endpoint (") + urls::kAwsGlobalS3Host + ")";
}

constexpr Need kMinioNeed{"artifact", "minio", "MinIO artifact store"};

std::vector<FieldDef> field_table() {
    const py::object str = type_object(&PyUnicode_Type), integer = type_object(&PyLong_Type), real = type_object(&PyFloat_Type),
                     flag = type_object(&PyBool_Type);
    const py::object none = py::none();
    const py::object headers = optional_of(type_object(&PyDict_Type).attr("__class_getitem__")(py::make_tuple(str, str)));
    auto s = [](const char *v) { return py::object(py::str(v)); };
    auto i = [](long v) { return py::object(py::int_(v)); };
    auto f = [](double v) { return py::object(py::float_(v)); };
    auto b = [](bool v) { return py::object(py::bool_(v)); };
    // clang-format off
    return {
        {"agent", str, s("cua"),
         "Agent that carries out tasks: \"cua\" (the CUA agent on cua-agent) or \"agents\" (Agent-S on gui-agents), or a name given to register_agent()."},
        {"sandbox", str, s("e2b"),
         "Desktop sandbox provider: the name of a built-in one (\"e2b\" for E2B Desktop, the default) or a name given to register_sandbox(). Resume tokens name it and are refused by a client configured with another one."},
        {"artifact", str, s("local"),
         "Where screenshots, retrieved files, recordings and conversation histories are kept: \"local\" (a directory) or \"minio\" (an S3-compatible store), or a name given to register_artifact()."},
        {"model", str, s("anthropic/claude-sonnet-4-6"),
         "Language model the agent drives, as provider/name. Written into resume tokens; resuming a token made with another model fails unless allow_model_drift is set."},
        {"sandbox_timeout", integer, i(600),
         "Longest lifetime of a sandbox in seconds, counted from its creation (provisioning and desktop start-up included). The E2B provider caps it at 3600. Keep it at least task_timeout."},
        {"sandbox_image", str, s(""),
         "Image the sandbox boots: an E2B template name (empty: \"desktop\") or an OpenSandbox container image (empty: \"opensandbox/desktop:latest\")."},
        {"sandbox_provision_timeout", integer, i(300),
         "OpenSandbox: seconds allowed for creating or restoring a sandbox, and for a snapshot to become ready."},
        {"sandbox_ready_timeout", integer, i(30),
         "OpenSandbox: seconds to wait for a new or restored sandbox to pass its health check."},
        {"sandbox_request_timeout", integer, i(60),
         "OpenSandbox: seconds allowed for each request once the sandbox is up (actions, screenshots, files, snapshot creation)."},
        {"max_retrieved_file_bytes", integer, i(kDefaultMaxRetrievedFileBytes),
         "Largest file, in bytes, read from the sandbox: a file to retrieve at a task's end, or read with session.desktop.read_file(). A larger one is not read: it is logged as a warning with its size, retrieval gives it an empty URL and read_file() raises DesktopError."},
        {"e2b_api_key", optional_of(str), none,
         "E2B API key; required when sandbox is \"e2b\".",
         {.secret = true, .needed_by = {"sandbox", "e2b"}}},
        {"anthropic_api_key", optional_of(str), none,
         "Anthropic API key for claude models; the client exports it as ANTHROPIC_API_KEY.",
         {.secret = true, .model_key = {"anthropic/", "ANTHROPIC_API_KEY"}}},
        {"openai_api_key", optional_of(str), none,
         "OpenAI API key for gpt models; the client exports it as OPENAI_API_KEY.",
         {.secret = true, .model_key = {"openai/", "OPENAI_API_KEY"}}},
        {"task_timeout", real, f(600.0),
         "Seconds run_once() and run_sync() wait for each event of a task when no timeout is passed, and the default wait of the Layer 2 task.run() and task.wait()."},
        {"stream_queue_size", integer, i(64),
         "Capacity of each task's event queue; a full queue makes the agent wait for the reader."},
        {"max_steps", integer, i(100),
         "Agent steps after which the agent pauses for a takeover (\"POLICY_TRIGGERED\"). Agent-S stops with a failure after ten times this many predictions (see agents_max_steps)."},
        {"default_disposition", literal_of({"destroy", "snapshot"}), s("destroy"),
         "What happens to the desktop when a run ends that names no disposition and resumes no token: \"destroy\" it, or \"snapshot\" it and return a resume token."},
        {"keep_snapshot_history", flag, b(false),
         "Keep the snapshot and history of the token a run resumed from once the run has made a new one (by default they are deleted)."},
        {"strict_snapshot", flag, b(false),
         "Make snapshot and history failures errors instead of warnings; a \"snapshot\" run then also needs an artifact store that keeps histories."},
        {"allow_model_drift", flag, b(false),
         "Allow resuming a token made with another model (a warning instead of ResumeError)."},
        {"trajectory_max_images", optional_of(integer), none,
         "CUA agent: keep only this many most recent screenshots in the conversation sent to the model; unset keeps all."},
        {"trajectory_max_bytes", optional_of(integer), none,
         "Largest conversation history, in bytes, kept for resuming: a larger one is not saved (an error under strict_snapshot, else a warning), and one found on resume is ignored with a warning."},
        {"trajectory_pii_anonymization", flag, b(false),
         "CUA agent: anonymise personal data in the conversation (needs presidio-analyzer and presidio-anonymizer; without them a warning is logged and nothing is anonymised)."},
        {"local_artifact_dir", str, s("./artifacts"),
         "Root directory of the \"local\" artifact store; each session gets a directory below it."},
        {"object_store_endpoint", str, s(""),
         "Endpoint of the S3-compatible store (\"minio\"): host:port, or a URL whose http:// or https:// decides the scheme.",
         {.needed_by = kMinioNeed}},
        {"object_store_access_key", str, s(""),
         "Access key of the S3-compatible store.",
         {.secret = true, .needed_by = kMinioNeed}},
        {"object_store_secret_key", str, s(""),
         "Secret key of the S3-compatible store.",
         {.secret = true, .needed_by = kMinioNeed}},
        {"object_store_bucket", str, s("mirel-computer-use"),
         "Bucket of the S3-compatible store; created when missing."},
        {"object_store_secure", flag, b(false),
         "Use https for an endpoint written without a scheme (false: http)."},
        {"object_store_region", str, s(""),
         "Region of the bucket; required with the AWS S3 global endpoint (s3.amazonaws.com), empty for region-agnostic stores.",
         {.needed_by = {"artifact", "minio", nullptr, with_aws_global_endpoint}}},
        {"object_store_prefix", str, s(""),
         "Key prefix inside the bucket, keeping these artifacts apart from other data."},
        {"presigned_url_expiry_seconds", integer, i(3600),
         "Lifetime in seconds of the presigned URLs returned for stored artifacts."},
        {"repeated_noop_threshold", integer, i(6),
         "Consecutive steps without a real action after which the agent pauses for a takeover (\"POLICY_TRIGGERED\"); 0 or less turns this off."},
        {"agent_stuck_patterns", str, s("i need help,i'm stuck,i am stuck,cannot proceed,please help,requires human"),
         "Comma-separated phrases (any letter case) that, found in the agent's message, make it pause for a takeover (\"AGENT_REQUESTED\")."},
        {"agents_platform", literal_of({"ubuntu", "macos", "windows"}), s("ubuntu"),
         "Agent-S: the platform the model is told the desktop runs."},
        {"agents_grounding_model", str, s(""),
         "Agent-S: model that turns described targets into screen coordinates, as provider/name; empty uses model."},
        {"agents_enable_reflection", flag, b(false),
         "Agent-S: run the library's reflection agent after each step."},
        {"agents_step_delay", real, f(0.5),
         "Agent-S: seconds to wait after each action before the next screenshot and prediction (0 or less: no wait)."},
        {"agents_max_steps", optional_of(integer), none,
         "Agent-S: steps after which it pauses for a takeover, in place of max_steps; unset uses max_steps."},
        {"opensandbox_api_key", optional_of(str), none,
         "OpenSandbox API key; required when sandbox is \"opensandbox\".",
         {.secret = true, .needed_by = {"sandbox", "opensandbox"}}},
        {"opensandbox_url", str, s("http://localhost:8080"),
         "Address of the OpenSandbox server: a URL, or host:port meaning http. Write https:// for TLS."},
        {"opensandbox_server_proxy", flag, b(true),
         "Reach the sandbox's desktop and stream through the OpenSandbox server's proxy instead of directly."},
        {"log_level", literal_of({"DEBUG", "INFO", "WARNING", "ERROR"}), s("INFO"),
         "Level of the SDK's log output."},
        {"log_format", literal_of({"json", "console"}), s("json"),
         "Log lines as JSON objects (\"json\") or as readable console text (\"console\")."},
        {"otel_enabled", flag, b(false),
         "Create the SDK's OpenTelemetry metric instruments (and turn on tracing where the mirel_observability package is installed)."},
        {"otel_service_name", str, s("mirel-computer-use"),
         "Service name of the meter and of traces."},
        {"otel_exporter_endpoint", optional_of(str), none,
         "OTLP exporter endpoint for traces (used through mirel_observability)."},
        {"otel_use_grpc", flag, b(true),
         "OTLP over gRPC (true) or HTTP (false)."},
        {"otel_headers", headers, none,
         "Extra headers for the OTLP exporter, as a JSON object of texts (for example an authorisation header).",
         {.secret = true}},
        {"pii_redaction_enabled", flag, b(false),
         "Redact personal data in log lines (needs the mirel_observability package; without it nothing is redacted)."},
        {"sentry_enabled", flag, b(false),
         "Send errors and traces to Sentry (through mirel_observability)."},
        // A DSN carries the project's key in its user info.
        {"sentry_dsn", optional_of(str), none,
         "Sentry project DSN, used when sentry_enabled is set.",
         {.secret = true}},
        {"sentry_environment", optional_of(str), none,
         "Sentry environment name, such as production or staging."},
        {"sentry_release", optional_of(str), none,
         "Release name reported to Sentry."},
    };
    // clang-format on
}

// The fields' names and roles, kept when the class is built (plain C++:
// nothing here needs the interpreter).
std::vector<std::pair<std::string, FieldRole>> &field_roles() {
    static std::vector<std::pair<std::string, FieldRole>> roles;
    return roles;
}

bool is_secret(py::handle name) {
    std::string text = str_of(name);
    for (const auto &[field, role] : field_roles())
        if (role.secret && field == text) return true;
    return false;
}

[[noreturn]] void config_error(const std::string &message) { raise(errors::ConfigError, message); }

// A setting counts as missing when it is None or the empty text.
bool missing(py::handle value) { return value.is_none() || (PyUnicode_Check(value.ptr()) && PyUnicode_GET_LENGTH(value.ptr()) == 0); }

// ---- range checks ----
//
// One rule per validator the class declares, in the order pydantic runs them
// (the fields' declared order decides which error wins). Every rule refuses
// NaN and the infinities of a real field: a time-out of NaN compares false
// with everything and would pass any bound, and an infinite pause or
// time-out is never what a finite number of seconds means.

enum class Bound { None, Above, AtLeast };

struct RangeRule {
    const char *validator;
    std::vector<const char *> fields;
    Bound bound;
    long limit;
    bool optional;  // None passes
};

const std::vector<RangeRule> &range_rules() {
    static const std::vector<RangeRule> rules = {
        {"_validate_task_timeout", {"task_timeout"}, Bound::Above, 0, false},
        {"_validate_sandbox_timeouts",
         {"sandbox_timeout", "sandbox_provision_timeout", "sandbox_ready_timeout", "sandbox_request_timeout"},
         Bound::Above,
         0,
         false},
        {"_validate_max_retrieved_file_bytes", {"max_retrieved_file_bytes"}, Bound::AtLeast, 1, false},
        {"_validate_max_steps", {"max_steps"}, Bound::AtLeast, 1, false},
        {"_validate_agents_max_steps", {"agents_max_steps"}, Bound::AtLeast, 1, true},
        {"_validate_trajectory_max_bytes", {"trajectory_max_bytes"}, Bound::AtLeast, 1, true},
        {"_validate_stream_queue_size", {"stream_queue_size"}, Bound::AtLeast, 1, false},
        // A pause between two predictions: any finite number (none or a
        // negative one means no pause).
        {"_validate_agents_step_delay", {"agents_step_delay"}, Bound::None, 0, false},
    };
    return rules;
}

bool compare(py::handle a, long b, int op) {
    py::int_ rhs(b);
    int r = PyObject_RichCompareBool(a.ptr(), rhs.ptr(), op);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

void check_range(const RangeRule &rule, py::handle value, const std::string &field) {
    if (rule.optional && value.is_none()) return;
    std::string bound;
    if (rule.bound == Bound::Above) bound = "> " + std::to_string(rule.limit);
    if (rule.bound == Bound::AtLeast) bound = ">= " + std::to_string(rule.limit);
    if (PyFloat_Check(value.ptr()) && !std::isfinite(PyFloat_AS_DOUBLE(value.ptr())))
        config_error(field + " must be a finite number" + (bound.empty() ? "" : " " + bound) + ", got " + str_of(value));
    bool refused = (rule.bound == Bound::Above && compare(value, rule.limit, Py_LE)) ||
                   (rule.bound == Bound::AtLeast && compare(value, rule.limit, Py_LT));
    if (refused) config_error(field + " must be " + bound + ", got " + str_of(value));
}

// A model is named as provider/name. A name of no text reaches no model, and
// a run would learn that only from its first model call, with its desktop
// (billed) already provisioned.
py::object check_model(py::object, py::object v) {
    if (PyUnicode_Check(v.ptr()) && !truthy(v.attr("strip")()))
        config_error("model must name the language model as provider/name, such as 'anthropic/claude-sonnet-4-6', got " + repr_of(v));
    return v;
}

// The sandbox's lifetime clock starts at creation: a lifetime shorter than
// the task time-out lets the sandbox die mid-task, which the caller would see
// as a transport failure instead of a clean time-out.
py::object warn_on_insufficient_sandbox_headroom(py::object self) {
    py::object sandbox_timeout = self.attr("sandbox_timeout"), task_timeout = self.attr("task_timeout");
    int lt = PyObject_RichCompareBool(sandbox_timeout.ptr(), task_timeout.ptr(), Py_LT);
    if (lt < 0) throw py::error_already_set();
    if (lt == 1) {
        state.attr("logger").attr("warning")("sandbox_timeout_without_headroom", py::arg("sandbox_timeout") = sandbox_timeout,
                                             py::arg("task_timeout") = task_timeout);
    }
    return self;
}

// ---- construction ----

// A validation error that involves a credential is raised again with the
// credential's input replaced, so the error text never carries it.
py::object without_secret_inputs(py::handle error) {
    py::list details;
    bool touched = false;
    for (py::handle item : error.attr("errors")()) {
        py::dict d = py::reinterpret_borrow<py::dict>(item);
        py::tuple loc = d["loc"];
        bool secret = !loc.empty() && is_secret(loc[0]);
        touched = touched || secret;
        py::dict detail;
        detail["type"] = d["type"];
        detail["loc"] = loc;
        detail["input"] = secret ? py::object(py::str(kMasked)) : py::object(d["input"]);
        if (d.contains("ctx")) detail["ctx"] = d["ctx"];
        details.append(detail);
    }
    if (!touched) return py::object();
    return pydantic_validation_error().attr("from_exception_data")(error.attr("title"), details);
}

// The base's keyword-only loader options (_env_file, ...) pass through **values.
void config_init(py::object self, py::dict values) {
    py::object replacement;
    try {
        settings_base().attr("__init__")(self, **values);
        return;
    } catch (py::error_already_set &e) {
        if (!e.matches(pydantic_validation_error())) throw;
        replacement = without_secret_inputs(e.value());
        if (!replacement) throw;
    }
    rethrow(replacement);
}

// pydantic-settings reads a setting that takes an object (otel_headers)
// from the environment or .env with json.loads, and a ValueError there is a
// value that is no JSON: it is validated as the text it is and refused with
// the setting's validation error. JSON nested deeper than the interpreter's
// recursion limit makes json.loads raise RecursionError instead, which would
// end the construction with that; for this class's sources it is a value
// that cannot be decoded, like any other.
py::object decode_setting(py::object source, py::object field_name, py::object field, py::object value) {
    try {
        return py::type::of(source).attr("decode_complex_value")(source, field_name, field, value);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_RecursionError)) throw;
        raise_from(e, PyExc_ValueError, std::string("the value is JSON nested too deeply to be read"));
    }
}

// The sources pydantic-settings made for this construction, in its order,
// those of the environment and .env decoding through decode_setting. Only
// these instances are changed, never the library's classes; each holds
// itself through the attribute, a cycle the collector takes with them.
py::object customise_sources(py::object, py::object, py::object init_settings, py::object env_settings, py::object dotenv_settings,
                             py::object file_secret_settings) {
    for (const py::object &source : {env_settings, dotenv_settings})
        source.attr("decode_complex_value") = imp::functools_partial()(state.attr("_decode_setting"), source);
    return py::make_tuple(init_settings, env_settings, dotenv_settings, file_secret_settings);
}

// ---- operations on a built record ----

// The environment variable of a field.
std::string setting_of(const std::string &field) {
    std::string out = "MRCU_";
    for (char c : field) out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

std::string joined(const std::vector<std::string> &names) {
    std::string out;
    for (const std::string &name : names) out += (out.empty() ? "" : ", ") + name;
    return out;
}

// What the names share at their start: "object_store_" of the S3 settings.
std::string common_prefix(const std::vector<std::string> &names) {
    std::string common = names.front();
    for (const std::string &name : names)
        common.resize(std::mismatch(common.begin(), common.end(), name.begin(), name.end()).first - common.begin());
    return common;
}

// Whether the record chooses, with its `selector` setting, the provider
// that has this need.
bool chosen(py::handle self, const Need &need, const char *selector) {
    return need.selector && std::string_view(need.selector) == selector && py::object(self.attr(selector)).equal(py::str(need.provider));
}

// The settings the provider chosen by `selector` needs, in field order: one
// message for the first missing one, or one for all missing ones of a group,
// then the settings needed only in some cases.
void check_needs(py::handle self, const char *selector) {
    const char *group = nullptr;
    std::vector<std::string> members, absent;
    for (const auto &[field, role] : field_roles()) {
        const Need &need = role.needed_by;
        if (!chosen(self, need, selector) || need.only_when) continue;
        bool gone = missing(self.attr(field.c_str()));
        if (!need.group) {
            if (gone)
                config_error(field + " is required when " + selector + "='" + need.provider + "'. Set " + setting_of(field) +
                             " in your environment or .env file.");
            continue;
        }
        group = need.group;
        members.push_back(field);
        if (gone) absent.push_back(field);
    }
    if (!absent.empty())
        config_error(std::string(group) + " requires: " + joined(absent) + ". Set " + setting_of(common_prefix(members)) +
                     "* in your environment or .env file.");
    for (const auto &[field, role] : field_roles()) {
        const Need &need = role.needed_by;
        if (!chosen(self, need, selector) || !need.only_when) continue;
        std::string reason = need.only_when(self);
        if (!reason.empty() && missing(self.attr(field.c_str())))
            config_error(field + " is required " + reason + ". Set " + setting_of(field) + ".");
    }
}

// Only the built-in providers' settings are known here: a provider
// registered under another name checks its own configuration.
void validate_for_sandbox(py::object self) {
    check_needs(self, "sandbox");
    check_needs(self, "artifact");
}

// The built-in agents call their model's provider with the configured key
// or the provider's own variable. A run without either would provision a
// desktop (billed) only to fail at the first model call. Other providers,
// and agents of the user's own, are left to themselves.
void validate_for_model(py::object self) {
    py::object agent = self.attr("agent");
    bool agents = agent.equal(py::str("agents"));
    if (!agents && !agent.equal(py::str("cua"))) return;
    py::object environ = py::reinterpret_borrow<py::object>(imp::os_environ());
    std::vector<py::object> models{self.attr("model")};
    if (agents && !missing(self.attr("agents_grounding_model"))) models.push_back(self.attr("agents_grounding_model"));
    for (const py::object &model : models) {
        if (!PyUnicode_Check(model.ptr())) continue;
        std::string text = str_of(model);
        for (const auto &[field, role] : field_roles()) {
            const ModelKey &key = role.model_key;
            if (!key.prefix || text.rfind(key.prefix, 0) != 0) continue;
            if (!missing(self.attr(field.c_str())) || !missing(environ.attr("get")(key.variable))) continue;
            config_error("No API key for model '" + text + "': set " + setting_of(field) + " (" + field + ") or " + key.variable +
                         " in your environment or .env file.");
        }
    }
}

void apply(py::object self, bool mutate_env) {
    if (!mutate_env) return;
    py::object environ = py::reinterpret_borrow<py::object>(imp::os_environ());
    for (const auto &[field, role] : field_roles()) {
        if (!role.model_key.variable) continue;
        py::object value = self.attr(field.c_str());
        if (!missing(value)) environ[py::str(role.model_key.variable)] = value;
    }
}

py::object resolved_agents_max_steps(py::object self) {
    py::object v = self.attr("agents_max_steps");
    return v.is_none() ? py::object(self.attr("max_steps")) : v;
}

py::list stuck_patterns(py::object self) {
    py::list out;
    for (py::handle piece : self.attr("agent_stuck_patterns").attr("split")(",")) {
        py::object trimmed = piece.attr("strip")();
        if (PyObject_Length(trimmed.ptr()) > 0) out.append(trimmed.attr("lower")());
    }
    return out;
}

// ---- the class ----

// A member of the class, declared once (see function.hpp) and named
// `MirelComputerUseConfig.<name>`. The class is made by pydantic's
// metaclass, so its members are made one by one instead of by ClassBuilder.
template <Body F, std::size_t N>
py::object method(const char *name, F fn, const Param (&params)[N], std::string doc = {}) {
    return make_method(kModule, kClassName, name, std::move(fn), params, std::move(doc));
}

py::object range_validator(const RangeRule &rule) {
    py::tuple names(rule.fields.size());
    for (std::size_t k = 0; k < rule.fields.size(); ++k) names[k] = py::str(rule.fields[k]);
    py::object check;
    if (rule.fields.size() == 1) {
        check = method(rule.validator,
                       [&rule](py::object, py::object v) {
                           check_range(rule, v, rule.fields[0]);
                           return v;
                       },
                       {"cls", "v"});
    } else {
        // One validator for several fields: pydantic's validation info names
        // the field under test.
        check = method(rule.validator,
                       [&rule](py::object, py::object v, py::object info) {
                           check_range(rule, v, str_of(info.attr("field_name")));
                           return v;
                       },
                       {"cls", "v", "info"});
    }
    return pydantic_field_validator()(*names)(check);
}

py::object build_class() {
    py::dict ns;
    ns["__module__"] = kModule;
    ns["__qualname__"] = kClassName;
    ns["__doc__"] = "Validated settings of the SDK.\n\n"
                    "Each field comes from, highest first: a keyword argument, the environment variable\n"
                    "MRCU_<FIELD> (any letter case), an entry of that name in ./.env, the default.\n"
                    "A value out of range raises ConfigError; a value of the wrong type or outside a\n"
                    "field's allowed texts raises pydantic's ValidationError.";

    py::dict annotations;
    std::vector<FieldDef> fields = field_table();
    field_roles().clear();
    for (const FieldDef &f : fields) field_roles().emplace_back(f.name, f.role);
    for (FieldDef &f : fields) {
        annotations[f.name] = f.annotation;
        ns[f.name] = pydantic_field()(py::arg("default") = f.default_value, py::arg("description") = f.description,
                                      py::arg("repr") = !f.role.secret);
    }
    ns["__annotations__"] = annotations;
    ns["model_config"] = settings_config_dict()(py::arg("env_prefix") = "MRCU_", py::arg("env_file") = ".env", py::arg("extra") = "ignore");

    ns["_validate_model"] = pydantic_field_validator()("model")(method("_validate_model", check_model, {"cls", "v"}));
    for (const RangeRule &rule : range_rules()) ns[rule.validator] = range_validator(rule);
    ns["_warn_on_insufficient_sandbox_headroom"] = pydantic_model_validator()(py::arg("mode") = "after")(
        method("_warn_on_insufficient_sandbox_headroom", warn_on_insufficient_sandbox_headroom, {"self"}));

    ns["__init__"] = method("__init__", config_init, {"__pydantic_self__", varkw("values")});

    py::object base = py::reinterpret_borrow<py::object>(settings_base());
    py::object meta = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(Py_TYPE(base.ptr())));
    py::object cls = meta(kClassName, py::make_tuple(base), ns, py::arg("__pydantic_reset_parent_namespace__") = false);

    // Plain methods are set after creation: pydantic takes any other
    // non-annotated attribute of the namespace for a field without a type.
    cls.attr(
        "validate_for_sandbox") = method("validate_for_sandbox", validate_for_sandbox, {"self"},
                                         "Refuses missing credentials of the selected sandbox and artifact providers with ConfigError,\n"
                                         "naming the environment variable to set.");
    cls.attr("validate_for_model") =
        method("validate_for_model", validate_for_model, {"self"},
               "For the built-in agents ('cua', 'agents') and an 'anthropic/...' or 'openai/...' model: refuses\n"
               "with ConfigError when neither the key setting nor the provider's environment variable holds a key.");
    cls.attr("apply") = method("apply", apply, {"self", arg("mutate_env", false)},
                               "With `mutate_env` true, exports the configured model keys as ANTHROPIC_API_KEY and\n"
                               "OPENAI_API_KEY; keys that are not set leave their variables unchanged.");
    cls.attr("resolved_agents_max_steps") = method("resolved_agents_max_steps", resolved_agents_max_steps, {"self"},
                                                   "`agents_max_steps` when set, else `max_steps`.");
    cls.attr("settings_customise_sources") = imp::builtins_classmethod()(
        method("settings_customise_sources", customise_sources,
               {"cls", "settings_cls", "init_settings", "env_settings", "dotenv_settings", "file_secret_settings"},
               "pydantic-settings' sources in its own order; a value of the environment or .env nested too deeply\n"
               "to be decoded is refused as any other value that is no JSON."));
    cls.attr("stuck_patterns") = method("stuck_patterns", stuck_patterns, {"self"},
                                        "The comma-separated phrases of `agent_stuck_patterns`, trimmed and lower-cased,\n"
                                        "empty ones dropped; a new list on every call.");
    return cls;
}

void init_module(py::module_ &m) {
    state.init(m);
    m.doc() = "Validated configuration read from keywords, MRCU_ environment variables and .env.";
    m.attr("logger") = observability::get_logger()("config");
    def(m, "_decode_setting", decode_setting, {"source", "field_name", "field", "value"},
        "source.decode_complex_value(...), with JSON nested too deeply to be decoded refused as ValueError.");
    m.attr(kClassName) = build_class();
}

}  // namespace
}  // namespace mrcu::config

MRCU_MODULE(mrcu::config::kModule, mrcu::config::init_module);
