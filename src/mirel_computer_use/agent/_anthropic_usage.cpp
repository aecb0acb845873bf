// mirel_computer_use.agent._anthropic_usage: token and cost accounting of the model calls the Agent-S library makes.
//
// The library's Anthropic engine keeps only the text of each answer. `install`
// replaces the engine class, in the namespace through which the library
// creates its engines, by a subclass that makes the call itself, adds the
// response's usage (and its price, when the price table knows the model) to
// the accumulator of the running task, and answers the library as before.
//
// The engine runs on a worker thread of the event loop's pool, inside a copy
// of the task's context: `_current` there holds the task's own accumulator,
// so tasks running at the same time never add to each other's totals. The
// task reads its accumulator only between predictions, so no lock is needed.
#include <string>

#include "binding/classes.hpp"
#include "binding/imports.hpp"
#include "binding/modules.hpp"
#include "binding/records.hpp"
#include "binding/truth.hpp"

namespace mrcu::agent::anthropic_usage {
namespace {

constexpr const char *kModule = "mirel_computer_use.agent._anthropic_usage";
constexpr const char *kEngineModule = "gui_agents.s3.core.mllm";

constinit ImportedName contextvars_context_var{"contextvars", "ContextVar"};
constinit ImportedName builtins_float{"builtins", "float"};
constinit ImportedName builtins_int{"builtins", "int"};
// The model SDK's client (imported by install() first) and the price table
// (imported by the first call that is priced).
constinit ImportedName anthropic_client{"anthropic", "Anthropic"};
constinit ImportedName litellm_cost_per_token{"litellm", "cost_per_token"};

ModuleState<> state{kModule};

// `from module import name`, failing with ImportError as that statement does.
py::object from_import(const char *module, const char *name) {
    py::object mod = py::module_::import(module);
    PyObject *value = nullptr;
    int found = get_optional_attr(mod.ptr(), name, &value);
    if (found < 0) throw py::error_already_set();
    if (found == 0) raise(PyExc_ImportError, std::string("cannot import name '") + name + "' from '" + module + "'");
    return py::reinterpret_steal<py::object>(value);
}

// ---------------------------------------------------------------------------
// Recording and pricing
// ---------------------------------------------------------------------------

py::object compute_cost(py::object model, py::object ti, py::object to, py::object cc, py::object cr) {
    try {
        py::object pair = litellm_cost_per_token()(py::arg("model") = model, py::arg("prompt_tokens") = ti,
                                                   py::arg("completion_tokens") = to, py::arg("cache_creation_input_tokens") = cc,
                                                   py::arg("cache_read_input_tokens") = cr);
        py::object first = pair[py::int_(0)], second = pair[py::int_(1)];
        return builtins_float()(first) + builtins_float()(second);
    } catch (py::error_already_set &e) {
        if (!is_ordinary(e)) throw;
        return py::none();  // no price table, an unknown model, an odd answer: unpriced
    }
}

// A usage count as an int; absent, None or any false value counts as 0.
py::object count(py::handle usage, const char *name) {
    PyObject *value = nullptr;
    int found = get_optional_attr(usage.ptr(), name, &value);
    if (found < 0) throw py::error_already_set();
    py::object v = py::reinterpret_steal<py::object>(value);
    if (found == 0 || !truthy(v)) return py::int_(0);
    return builtins_int()(v);
}

void add(py::handle acc, const char *field, py::handle amount) {
    acc.attr(field) = py::object(acc.attr(field)) + py::reinterpret_borrow<py::object>(amount);
}

void record(py::object model, py::object response) {
    py::object acc = state.attr("_current").attr("get")();
    if (acc.is_none()) return;
    PyObject *raw = nullptr;
    int found = get_optional_attr(response.ptr(), "usage", &raw);
    if (found < 0) throw py::error_already_set();
    py::object usage = py::reinterpret_steal<py::object>(raw);
    if (found == 0 || usage.is_none()) return;

    py::object ti = count(usage, "input_tokens"), to = count(usage, "output_tokens");
    py::object cc = count(usage, "cache_creation_input_tokens"), cr = count(usage, "cache_read_input_tokens");
    add(acc, "tokens_in", ti);
    add(acc, "tokens_out", to);
    add(acc, "cache_creation", cc);
    add(acc, "cache_read", cr);

    py::object cost = state.attr("_compute_cost")(model, ti, to, cc, cr);
    if (!cost.is_none()) {
        add(acc, "cost", cost);
        acc.attr("cost_known") = py::bool_(true);
    }
}

// ---------------------------------------------------------------------------
// The recording engine
// ---------------------------------------------------------------------------

// The engine's client for the key of this call: the engine's own key, else
// ANTHROPIC_API_KEY; a new client whenever that key changes.
py::object client_for(py::handle self) {
    py::object key = self.attr("api_key");
    if (!truthy(key)) key = imp::os_environ().attr("get")("ANTHROPIC_API_KEY");
    if (key.is_none())
        raise(PyExc_ValueError, "ANTHROPIC_API_KEY must be provided as api_key parameter or as an environment variable.");
    PyObject *cached = nullptr;
    int found = get_optional_attr(self.ptr(), "_cached_api_key", &cached);
    if (found < 0) throw py::error_already_set();
    py::object cached_key = py::reinterpret_steal<py::object>(cached);
    if (found == 0 || !cached_key.equal(key)) {
        self.attr("llm_client") = anthropic_client()(py::arg("api_key") = key);
        self.attr("_cached_api_key") = key;
    }
    return self.attr("llm_client");
}

// messages.create(system=..., model=..., messages=..., <own>, **extra): the
// caller's extra keywords come last and may not repeat ours, as in a call.
py::object create(py::handle self, py::handle client, py::handle messages, py::dict own, py::dict extra) {
    py::dict kw;
    kw["system"] = messages[py::int_(0)]["content"][py::int_(0)]["text"];
    kw["model"] = self.attr("model");
    kw["messages"] = messages[py::slice(1, PY_SSIZE_T_MAX, 1)];
    for (auto item : own) kw[item.first] = item.second;
    for (auto item : extra) {
        if (kw.contains(item.first))
            raise(PyExc_TypeError, "messages.create() got multiple values for keyword argument '" + str_of(item.first) + "'");
        kw[item.first] = item.second;
    }
    py::object response = client.attr("messages").attr("create")(**kw);
    record(self.attr("model"), response);
    return response;
}

py::dict thinking_params() {
    py::dict own, thinking;
    thinking["type"] = "enabled";
    thinking["budget_tokens"] = 4096;
    own["max_tokens"] = 8192;
    own["thinking"] = thinking;
    return own;
}

py::object block_text(py::handle response, Py_ssize_t index) { return response.attr("content")[py::int_(index)].attr("text"); }

py::object generate(py::object self, py::object messages, py::object temperature, py::object max_new_tokens, py::dict extra) {
    py::object client = client_for(self);
    if (truthy(self.attr("thinking"))) {
        py::object response = create(self, client, messages, thinking_params(), extra);
        return block_text(response, py::len(response.attr("content")) > 1 ? 1 : 0);
    }
    py::dict own;
    own["max_tokens"] = truthy(max_new_tokens) ? max_new_tokens : py::object(py::int_(4096));
    own["temperature"] = temperature.is_none() ? py::object(self.attr("temperature")) : temperature;
    return block_text(create(self, client, messages, own, extra), 0);
}

py::object generate_with_thinking(py::object self, py::object messages, py::object /*temperature*/, py::object /*max_new_tokens*/,
                                  py::dict extra) {
    py::object client = client_for(self);
    py::object content = create(self, client, messages, thinking_params(), extra).attr("content");
    py::object thoughts = py::str(""), answer;
    if (py::len(content) > 1) {
        thoughts = content[py::int_(0)].attr("thinking");
        answer = content[py::int_(1)].attr("text");
    } else {
        answer = content[py::int_(0)].attr("text");
    }
    return py::str("<thoughts>\n") + py::str(thoughts) + py::str("\n</thoughts>\n\n<answer>\n") + py::str(answer) +
           py::str("\n</answer>\n");
}

void install() {
    if (truthy(state.attr("_INSTALLED"))) return;
    py::module_ m = state.module();

    py::object mllm = py::module_::import(kEngineModule);
    py::object base = from_import("gui_agents.s3.core.engine", "LMMEngineAnthropic");
    py::object backoff = py::module_::import("backoff");
    from_import("anthropic", "Anthropic");
    py::object a_connection = from_import("anthropic", "APIConnectionError");
    py::object a_rate = from_import("anthropic", "RateLimitError");
    py::object o_connection = from_import("openai", "APIConnectionError");
    py::object o_api = from_import("openai", "APIError");
    py::object o_rate = from_import("openai", "RateLimitError");
    py::tuple retried = py::make_tuple(o_connection, o_api, o_rate, a_connection, a_rate);

    // Each operation is retried as a whole (key, client and request) on
    // connection and rate-limit errors, for at most 60 s in all.
    py::object retry = backoff.attr("on_exception")(backoff.attr("expo"), retried, py::arg("max_time") = 60);
    py::object engine =
        ClassBuilder(m, "_TrackingAnthropicEngine")
            .base(base)
            .doc("The library's Anthropic engine, recording each call's tokens and cost into the running task's\n"
                 "accumulator.")
            .def("generate", generate, {"self", "messages", arg("temperature", 0.0), arg("max_new_tokens", py::none()), varkw("kwargs")},
                 "Answers the library's message list through the Anthropic API and records the call's usage.")
            .def("generate_with_thinking", generate_with_thinking,
                 {"self", "messages", arg("temperature", 0.0), arg("max_new_tokens", py::none()), varkw("kwargs")},
                 "Answers with extended thinking, as '<thoughts>...</thoughts><answer>...</answer>' text, and\n"
                 "records the call's usage. temperature and max_new_tokens are accepted and ignored.")
            .decorate("generate", retry)
            .decorate("generate_with_thinking", retry)
            .build();
    state.set_attr("_BACKOFF_EXCEPTIONS", retried);
    mllm.attr("LMMEngineAnthropic") = engine;
    state.set_attr("_INSTALLED", py::bool_(true));
}

void init_module(py::module_ &m) {
    state.init(m);
    m.doc() = "Token and cost accounting of the model calls the Agent-S library makes through its Anthropic engine.";

    record_class(m, "_Accum",
                 {field("tokens_in", 0), field("tokens_out", 0), field("cache_creation", 0), field("cache_read", 0), field("cost", 0.0),
                  field("cost_known", false)},
                 "Usage of one task's model calls. cost sums the calls that could be priced (US dollars);\n"
                 "cost_known turns true with the first priced call.")
        .build();
    m.attr("_current") = contextvars_context_var()("mrcu_agents_usage", py::arg("default") = py::none());
    m.attr("_INSTALLED") = py::bool_(false);

    def(m, "install", install, {}, "Replaces the Agent-S library's Anthropic engine by the usage-recording engine, once per process.");
    def(m, "_record", record, {"model", "response"}, "Adds the usage of one response to the current task's accumulator.");
    def(m, "_compute_cost", compute_cost, {"model", "ti", "to_", "cc", "cr"},
        "The price in US dollars of one call with these token counts, or None when it cannot be priced.");
}

}  // namespace
}  // namespace mrcu::agent::anthropic_usage

MRCU_MODULE(mrcu::agent::anthropic_usage::kModule, mrcu::agent::anthropic_usage::init_module);
