// The validated settings record.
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
#include <string>
#include <vector>

#include "binding/function.hpp"
#include "binding/imports.hpp"
#include "binding/modules.hpp"
#include "binding/truth.hpp"
#include "mirel_computer_use/errors.hpp"

namespace {
using namespace mrcu;

constexpr const char *kModule = "mirel_computer_use.config";
constexpr const char *kClassName = "MirelComputerUseConfig";
// The AWS S3 global (region-less) endpoint; requests there need a region.
constexpr const char *kAwsGlobalS3Host = "s3.amazonaws.com";
constexpr const char *kMasked = "**********";

constexpr const char *kSecretFields[] = {
    "e2b_api_key", "anthropic_api_key", "openai_api_key", "object_store_secret_key", "opensandbox_api_key", "otel_headers",
};

PyObject *g_dict = nullptr;  // this module's namespace, kept for the life of the interpreter

py::object type_object(PyTypeObject *t) { return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(t)); }
py::object optional_of(py::handle t) { return imp::typing_optional().attr("__getitem__")(t); }
py::object literal_of(std::initializer_list<const char *> values) {
    py::list items;
    for (const char *v : values) items.append(v);
    return imp::typing_literal().attr("__getitem__")(py::tuple(items));
}

struct FieldDef {
    const char *name;
    py::object annotation;
    py::object default_value;
};

std::vector<FieldDef> field_table() {
    const py::object str = type_object(&PyUnicode_Type), integer = type_object(&PyLong_Type), real = type_object(&PyFloat_Type),
                     flag = type_object(&PyBool_Type);
    const py::object none = py::none();
    const py::object headers = optional_of(type_object(&PyDict_Type).attr("__class_getitem__")(py::make_tuple(str, str)));
    auto s = [](const char *v) { return py::object(py::str(v)); };
    auto i = [](long v) { return py::object(py::int_(v)); };
    auto f = [](double v) { return py::object(py::float_(v)); };
    auto b = [](bool v) { return py::object(py::bool_(v)); };
    return {
        {"agent", str, s("cua")},
        {"sandbox", str, s("e2b")},
        {"artifact", str, s("local")},
        {"model", str, s("anthropic/claude-sonnet-4-6")},
        {"sandbox_timeout", integer, i(600)},
        {"sandbox_image", str, s("")},
        {"sandbox_provision_timeout", integer, i(300)},
        {"sandbox_ready_timeout", integer, i(30)},
        {"sandbox_request_timeout", integer, i(60)},
        {"e2b_api_key", optional_of(str), none},
        {"anthropic_api_key", optional_of(str), none},
        {"openai_api_key", optional_of(str), none},
        {"task_timeout", real, f(600.0)},
        {"stream_queue_size", integer, i(64)},
        {"max_steps", integer, i(100)},
        {"default_disposition", literal_of({"destroy", "snapshot"}), s("destroy")},
        {"keep_snapshot_history", flag, b(false)},
        {"strict_snapshot", flag, b(false)},
        {"allow_model_drift", flag, b(false)},
        {"trajectory_max_images", optional_of(integer), none},
        {"trajectory_max_bytes", optional_of(integer), none},
        {"trajectory_pii_anonymization", flag, b(false)},
        {"local_artifact_dir", str, s("./artifacts")},
        {"object_store_endpoint", str, s("")},
        {"object_store_access_key", str, s("")},
        {"object_store_secret_key", str, s("")},
        {"object_store_bucket", str, s("mirel-computer-use")},
        {"object_store_secure", flag, b(false)},
        {"object_store_region", str, s("")},
        {"object_store_prefix", str, s("")},
        {"presigned_url_expiry_seconds", integer, i(3600)},
        {"repeated_noop_threshold", integer, i(6)},
        {"agent_stuck_patterns", str, s("i need help,i'm stuck,i am stuck,cannot proceed,please help,requires human")},
        {"agents_platform", literal_of({"ubuntu", "macos", "windows"}), s("ubuntu")},
        {"agents_grounding_model", str, s("")},
        {"agents_enable_reflection", flag, b(false)},
        {"agents_step_delay", real, f(0.5)},
        {"agents_max_steps", optional_of(integer), none},
        {"opensandbox_api_key", optional_of(str), none},
        {"opensandbox_url", str, s("http://localhost:8080")},
        {"opensandbox_server_proxy", flag, b(true)},
        {"log_level", literal_of({"DEBUG", "INFO", "WARNING", "ERROR"}), s("INFO")},
        {"log_format", literal_of({"json", "console"}), s("json")},
        {"otel_enabled", flag, b(false)},
        {"otel_service_name", str, s("mirel-computer-use")},
        {"otel_exporter_endpoint", optional_of(str), none},
        {"otel_use_grpc", flag, b(true)},
        {"otel_headers", headers, none},
        {"pii_redaction_enabled", flag, b(false)},
        {"sentry_enabled", flag, b(false)},
        {"sentry_dsn", optional_of(str), none},
        {"sentry_environment", optional_of(str), none},
        {"sentry_release", optional_of(str), none},
    };
}

bool is_secret(py::handle name) {
    for (const char *s : kSecretFields)
        if (py::str(name).equal(py::str(s))) return true;
    return false;
}

[[noreturn]] void config_error(const std::string &message) { raise(errors::get("ConfigError"), message); }

std::string text(py::handle value) { return py::str(value).cast<std::string>(); }

bool compare(py::handle a, long b, int op) {
    py::int_ rhs(b);
    int r = PyObject_RichCompareBool(a.ptr(), rhs.ptr(), op);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// A setting counts as missing when it is None or the empty text.
bool missing(py::handle value) { return value.is_none() || (PyUnicode_Check(value.ptr()) && PyUnicode_GET_LENGTH(value.ptr()) == 0); }

// ---- validators ----

py::object validate_task_timeout(py::object cls, py::object v) {
    if (compare(v, 0, Py_LE)) config_error("task_timeout must be > 0, got " + text(v));
    return v;
}

py::object validate_sandbox_timeouts(py::object cls, py::object v, py::object info) {
    if (compare(v, 0, Py_LE)) config_error(text(info.attr("field_name")) + " must be > 0, got " + text(v));
    return v;
}

py::object validate_max_steps(py::object cls, py::object v) {
    if (compare(v, 1, Py_LT)) config_error("max_steps must be >= 1, got " + text(v));
    return v;
}

py::object validate_agents_max_steps(py::object cls, py::object v) {
    if (!v.is_none() && compare(v, 1, Py_LT)) config_error("agents_max_steps must be >= 1, got " + text(v));
    return v;
}

py::object validate_trajectory_max_bytes(py::object cls, py::object v) {
    if (!v.is_none() && compare(v, 1, Py_LT)) config_error("trajectory_max_bytes must be >= 1, got " + text(v));
    return v;
}

py::object validate_stream_queue_size(py::object cls, py::object v) {
    if (compare(v, 1, Py_LT)) config_error("stream_queue_size must be >= 1, got " + text(v));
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
        py::object logger = py::reinterpret_borrow<py::object>(g_dict)["logger"];
        logger.attr("warning")("sandbox_timeout_without_headroom", py::arg("sandbox_timeout") = sandbox_timeout,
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
    return imp::pydantic_validation_error().attr("from_exception_data")(error.attr("title"), details);
}

py::object config_init(Args &a) {
    py::object base_init = imp::pydantic_settings_base().attr("__init__");
    py::object replacement;
    try {
        base_init(a[0], **py::reinterpret_borrow<py::dict>(a[1]));
        return py::none();
    } catch (py::error_already_set &e) {
        if (!e.matches(imp::pydantic_validation_error())) throw;
        replacement = without_secret_inputs(e.value());
        if (!replacement) throw;
    }
    rethrow(replacement);
}

// ---- operations on a built record ----

py::object validate_for_sandbox(py::object self) {
    py::object sandbox = self.attr("sandbox");
    if (sandbox.equal(py::str("e2b")) && missing(self.attr("e2b_api_key")))
        config_error("e2b_api_key is required when sandbox='e2b'. Set MRCU_E2B_API_KEY in your environment or .env file.");
    if (sandbox.equal(py::str("opensandbox")) && missing(self.attr("opensandbox_api_key")))
        config_error("opensandbox_api_key is required when sandbox='opensandbox'. Set MRCU_OPENSANDBOX_API_KEY in your environment or .env file.");
    if (!py::object(self.attr("artifact")).equal(py::str("minio"))) return py::none();

    std::string absent;
    for (const char *name : {"object_store_endpoint", "object_store_access_key", "object_store_secret_key"}) {
        if (missing(self.attr(name))) absent += (absent.empty() ? "" : ", ") + std::string(name);
    }
    if (!absent.empty())
        config_error("MinIO artifact store requires: " + absent + ". Set MRCU_OBJECT_STORE_* in your environment or .env file.");

    py::object host = imp::mrcu_split_scheme()(self.attr("object_store_endpoint"))[py::int_(1)];
    if (host.attr("lower")().equal(py::str(kAwsGlobalS3Host)) && missing(self.attr("object_store_region")))
        config_error(std::string("object_store_region is required with the AWS S3 global endpoint (") + kAwsGlobalS3Host +
                     "). Set MRCU_OBJECT_STORE_REGION.");
    return py::none();
}

py::object apply(py::object self, py::object mutate_env) {
    if (!truthy(mutate_env)) return py::none();
    py::object environ = py::reinterpret_borrow<py::object>(imp::os_environ());
    const std::pair<const char *, const char *> keys[] = {{"ANTHROPIC_API_KEY", "anthropic_api_key"}, {"OPENAI_API_KEY", "openai_api_key"}};
    for (const auto &[variable, field] : keys) {
        py::object value = self.attr(field);
        if (!missing(value)) environ[py::str(variable)] = value;
    }
    return py::none();
}

py::object resolved_agents_max_steps(py::object self) {
    py::object v = self.attr("agents_max_steps");
    return v.is_none() ? py::object(self.attr("max_steps")) : v;
}

py::object stuck_patterns(py::object self) {
    py::list out;
    for (py::handle piece : self.attr("agent_stuck_patterns").attr("split")(",")) {
        py::object trimmed = piece.attr("strip")();
        if (PyObject_Length(trimmed.ptr()) > 0) out.append(trimmed.attr("lower")());
    }
    return out;
}

// ---- the class ----

py::object method(const char *name, const char *doc, std::vector<Param> params, SyncImpl impl) {
    return make_sync_function(FunctionSpec{name, std::string(kClassName) + "." + name, kModule, doc, std::move(params)}, std::move(impl));
}

py::object build_class() {
    py::dict ns;
    ns["__module__"] = kModule;
    ns["__qualname__"] = kClassName;
    ns["__doc__"] =
        "Validated settings of the SDK.\n\n"
        "Each field comes from, highest first: a keyword argument, the environment variable\n"
        "MRCU_<FIELD> (any letter case), an entry of that name in ./.env, the default.\n"
        "A value out of range raises ConfigError; a value of the wrong type or outside a\n"
        "field's allowed texts raises pydantic's ValidationError.";

    py::dict annotations;
    py::object field = py::reinterpret_borrow<py::object>(imp::pydantic_field());
    for (FieldDef &f : field_table()) {
        annotations[f.name] = f.annotation;
        if (is_secret(py::str(f.name))) {
            ns[f.name] = field(py::arg("default") = f.default_value, py::arg("repr") = false);
        } else {
            ns[f.name] = f.default_value;
        }
    }
    ns["__annotations__"] = annotations;
    ns["model_config"] = imp::pydantic_settings_config_dict()(py::arg("env_prefix") = "MRCU_", py::arg("env_file") = ".env",
                                                              py::arg("extra") = "ignore");

    py::object field_validator = py::reinterpret_borrow<py::object>(imp::pydantic_field_validator());
    auto validator = [&](const char *name, std::vector<const char *> fields, std::vector<Param> params, SyncImpl impl) {
        py::tuple names(fields.size());
        for (std::size_t k = 0; k < fields.size(); ++k) names[k] = py::str(fields[k]);
        ns[name] = field_validator(*names)(method(name, "", std::move(params), std::move(impl)));
    };
    validator("_validate_task_timeout", {"task_timeout"}, {arg("cls"), arg("v")}, sync_impl(validate_task_timeout));
    validator("_validate_sandbox_timeouts", {"sandbox_timeout", "sandbox_provision_timeout", "sandbox_ready_timeout", "sandbox_request_timeout"},
              {arg("cls"), arg("v"), arg("info")}, sync_impl(validate_sandbox_timeouts));
    validator("_validate_max_steps", {"max_steps"}, {arg("cls"), arg("v")}, sync_impl(validate_max_steps));
    validator("_validate_agents_max_steps", {"agents_max_steps"}, {arg("cls"), arg("v")}, sync_impl(validate_agents_max_steps));
    validator("_validate_trajectory_max_bytes", {"trajectory_max_bytes"}, {arg("cls"), arg("v")},
              sync_impl(validate_trajectory_max_bytes));
    validator("_validate_stream_queue_size", {"stream_queue_size"}, {arg("cls"), arg("v")}, sync_impl(validate_stream_queue_size));
    ns["_warn_on_insufficient_sandbox_headroom"] = imp::pydantic_model_validator()(py::arg("mode") = "after")(
        method("_warn_on_insufficient_sandbox_headroom", "", {arg("self")}, sync_impl(warn_on_insufficient_sandbox_headroom)));

    // The base's keyword-only loader options (_env_file, ...) pass through **values.
    ns["__init__"] = method("__init__", "", {arg("__pydantic_self__"), varkw("values")}, config_init);

    py::object base = py::reinterpret_borrow<py::object>(imp::pydantic_settings_base());
    py::object meta = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(Py_TYPE(base.ptr())));
    py::object cls = meta(kClassName, py::make_tuple(base), ns, py::arg("__pydantic_reset_parent_namespace__") = false);

    // Plain methods are set after creation: pydantic takes any other
    // non-annotated attribute of the namespace for a field without a type.
    cls.attr("validate_for_sandbox") =
        method("validate_for_sandbox",
               "Refuses missing credentials of the selected sandbox and artifact providers with ConfigError,\n"
               "naming the environment variable to set.",
               {arg("self")}, sync_impl(validate_for_sandbox));
    cls.attr("apply") = method("apply",
                               "With `mutate_env` true, exports the configured model keys as ANTHROPIC_API_KEY and\n"
                               "OPENAI_API_KEY; keys that are not set leave their variables unchanged.",
                               {arg("self"), arg("mutate_env", false)}, sync_impl(apply));
    cls.attr("resolved_agents_max_steps") = method("resolved_agents_max_steps", "`agents_max_steps` when set, else `max_steps`.",
                                                   {arg("self")}, sync_impl(resolved_agents_max_steps));
    cls.attr("stuck_patterns") = method("stuck_patterns",
                                        "The comma-separated phrases of `agent_stuck_patterns`, trimmed and lower-cased,\n"
                                        "empty ones dropped; a new list on every call.",
                                        {arg("self")}, sync_impl(stuck_patterns));
    return cls;
}

void init_module(py::module_ &m) {
    m.doc() = "Validated configuration read from keywords, MRCU_ environment variables and .env.";
    g_dict = py::object(m.attr("__dict__")).inc_ref().ptr();
    m.attr("logger") = imp::mrcu_get_logger()("config");
    m.attr(kClassName) = build_class();
}

}  // namespace

MRCU_MODULE("mirel_computer_use.config", init_module);
