// mirel_computer_use.agent._model_calls: the gateway every model call of the
// Agent-S library passes through, and the token and cost accounting of those
// calls.
//
// The library's Anthropic engine keeps only the text of each answer. `install`
// replaces the engine class, in the namespace through which the library
// creates its engines, by a subclass that makes the call itself, adds the
// response's usage (and its price, when the price table knows the model) to
// the accumulator of the running task, and answers the library as before.
//
// The engine runs on the run's own prediction thread, inside a copy of the
// task's context: `_current` there holds the task's own accumulator, so tasks
// running at the same time never add to each other's totals. The task reads
// its accumulator only between predictions, so no lock is needed.
//
// The same context holds the run's `_ModelCalls`, through which every model
// call of a run goes. It keeps the calls apart from the prediction thread:
// the request runs as a task on the run's event loop while the thread waits
// for it, so the run can end a call at once (a blocked socket read in a
// thread could not be), and once the run has ended, its loop will never run
// again, or a model answered that the key is refused, no further call is
// made: the thread gets `_RunEnded`, which the library's own retry loops
// (they catch Exception) let through, so the prediction unwinds within
// moments. It also counts the calls and their
// failures, from which the run tells a model that keeps failing.
#include <functional>
#include <string>

#include "mirel_computer_use/agent/_model_calls.hpp"

#include "binding/classes.hpp"
#include "binding/imports.hpp"
#include "binding/modules.hpp"
#include "binding/records.hpp"
#include "binding/truth.hpp"

namespace mrcu::agent::anthropic_usage {
namespace {

constexpr const char *kModule = "mirel_computer_use.agent._model_calls";
constexpr const char *kEngineModule = "gui_agents.s3.core.mllm";

constinit ImportedName contextvars_context_var{"contextvars", "ContextVar"};
constinit ImportedName builtins_float{"builtins", "float"};
constinit ImportedName builtins_int{"builtins", "int"};
// The model SDK's client (imported by install() first) and the price table
// (imported by the first call that is priced).
constinit ImportedName anthropic_client{"anthropic", "Anthropic"};
constinit ImportedName anthropic_async_client{"anthropic", "AsyncAnthropic"};
constinit ImportedName anthropic_authentication_error{"anthropic", "AuthenticationError"};
constinit ImportedName anthropic_permission_denied_error{"anthropic", "PermissionDeniedError"};
constinit ImportedName litellm_cost_per_token{"litellm", "cost_per_token"};
constinit ImportedName asyncio_run_coroutine_threadsafe{"asyncio", "run_coroutine_threadsafe"};
constinit ImportedName threading_module{"threading"};

// How often a prediction thread waiting for the run's loop looks whether
// that loop will ever answer: nothing tells the thread when a loop driven by
// hand is stopped, closed, or left stopped at the interpreter's exit.
constexpr double kLoopLookSeconds = 0.1;

constexpr const char *kMissingKey = "ANTHROPIC_API_KEY must be provided as api_key parameter or as an environment variable.";

struct State {
    py::object run_ended;  // the _RunEnded class
    py::object no_answer;  // the _NoAnswer class
};

ModuleState<State> state{kModule};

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

// The key of this call: the engine's own key, else ANTHROPIC_API_KEY.
py::object key_for(py::handle self) {
    py::object key = self.attr("api_key");
    if (!truthy(key)) key = imp::os_environ().attr("get")("ANTHROPIC_API_KEY");
    if (key.is_none()) raise(PyExc_ValueError, kMissingKey);
    return key;
}

// The engine's client for `key`; a new client whenever the key changes.
py::object client_for(py::handle self, py::handle key) {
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

// ---------------------------------------------------------------------------
// The run's model calls
// ---------------------------------------------------------------------------

constexpr const char *kRunEnded = "the run has ended: no further model calls";

[[noreturn]] void raise_run_ended() { raise(state->run_ended, kRunEnded); }

// A refusal that retrying cannot mend: the key is missing, wrong or lacks
// the right.
bool is_fatal(py::handle error) {
    if (py::isinstance(error, py::handle(PyExc_ValueError)) && str_of(error) == kMissingKey) return true;
    try {
        return py::isinstance(error, anthropic_authentication_error()) || py::isinstance(error, anthropic_permission_denied_error());
    } catch (py::error_already_set &e) {
        if (!is_ordinary(e)) throw;
        return false;
    }
}

void calls_init(py::object self, py::object loop) {
    self.attr("loop") = loop;
    self.attr("ended") = py::bool_(false);
    self.attr("calls") = py::int_(0);
    self.attr("failures") = py::int_(0);
    self.attr("last_error") = py::none();
    self.attr("fatal") = py::none();
    self.attr("_pending") = py::set();
    self.attr("_clients") = py::dict();
}

// Ends the run's calls: none is made any more and those under way are
// cancelled, which wakes the thread waiting for each of them at once.
void calls_close(py::object self) {
    self.attr("ended") = py::bool_(true);
    // A request's future hands its cancel to the loop, which a closed loop
    // refuses from inside the future's callback (logged as a failure); the
    // threads waiting on a closed loop give up by themselves.
    if (truthy(self.attr("loop").attr("is_closed")())) return;
    for (py::handle future : py::list(self.attr("_pending"))) future.attr("cancel")();
}

// Closes the clients the run's calls used (on the run's loop).
Coro calls_aclose(py::object self) {
    calls_close(self);
    py::dict clients = self.attr("_clients");
    py::list open(clients.attr("values")());
    clients.attr("clear")();
    for (py::handle client : open) co_await try_await(client.attr("close")());
    co_return py::none();
}

// One request, as a task on the run's loop, with the run's client for `key`.
Coro request_on_loop(py::object calls, py::object key, py::dict kw) {
    py::dict clients = calls.attr("_clients");
    py::object client;
    if (clients.contains(key)) {
        client = clients[key];
    } else {
        client = anthropic_async_client()(py::arg("api_key") = key);
        clients[key] = client;
    }
    co_return co_await client.attr("messages").attr("create")(**kw);
}

// Whether this thread runs `loop`: waiting there for a task of that loop
// would never end.
bool on_loop_thread(py::handle loop) { return imp::asyncio().attr("_get_running_loop")().is(loop); }

// Whether `loop` will never run again: it is closed, or it stands stopped
// while the interpreter shuts down. A loop merely stopped may be run again
// (a loop driven by hand runs in bursts), so a request queued there still
// waits; at the interpreter's exit threading joins this very thread before
// anything could run the loop, and a thread that waited on would hold the
// exit for good.
bool loop_gone(py::handle loop) {
    if (truthy(loop.attr("is_closed")())) return true;
    if (truthy(loop.attr("is_running")())) return false;
    PyObject *raw = nullptr;
    int found = get_optional_attr(threading_module().ptr(), "_SHUTTING_DOWN", &raw);
    if (found < 0) throw py::error_already_set();
    return found == 1 && truthy(py::reinterpret_steal<py::object>(raw));
}

// The request on the run's loop, waited for in this (the prediction) thread
// until it is answered, the run ends (which cancels it) or the loop is gone.
py::object request_through(py::handle calls, py::object key, py::dict kw) {
    py::object coro = request_on_loop(py::reinterpret_borrow<py::object>(calls), key, kw).into_python();
    py::object future;
    try {
        future = asyncio_run_coroutine_threadsafe()(coro, calls.attr("loop"));
    } catch (py::error_already_set &e) {
        if (!is_ordinary(e)) throw;
        coro.attr("close")();
        raise_run_ended();  // the run's loop is closed: the run is over
    }
    py::object loop = calls.attr("loop");
    // Left queued on a loop that never runs it again, no answer will come;
    // the request is not cancelled (a closed loop would refuse that from the
    // future's callback).
    py::object response = agent::wait_on_run_loop(
        calls, future, [&](py::handle) { return loop_gone(loop); }, kRunEnded);
    if (!response) raise_run_ended();
    return response;
}

// messages.create(**kw) for one engine: through the run's calls when the
// current context has them, else with the engine's own client in this
// thread. A failure is counted; one that retrying cannot mend ends the
// run's calls.
py::object send(py::handle self, py::dict kw) {
    py::object calls = state.attr("_calls").attr("get")();
    if (calls.is_none()) return client_for(self, key_for(self)).attr("messages").attr("create")(**kw);
    if (truthy(calls.attr("ended"))) raise_run_ended();
    calls.attr("calls") = py::object(calls.attr("calls")) + py::int_(1);
    try {
        py::object key = key_for(self);
        if (on_loop_thread(calls.attr("loop"))) return client_for(self, key).attr("messages").attr("create")(**kw);
        return request_through(calls, key, kw);
    } catch (py::error_already_set &e) {
        if (!is_ordinary(e)) throw;
        calls.attr("failures") = py::object(calls.attr("failures")) + py::int_(1);
        calls.attr("last_error") = e.value();
        if (is_fatal(e.value())) {
            calls.attr("fatal") = e.value();
            calls_close(calls);
            raise_run_ended();
        }
        throw;
    }
}

// messages.create(system=..., model=..., messages=..., <own>, **extra): the
// caller's extra keywords come last and may not repeat ours, as in a call.
py::object create(py::handle self, py::handle messages, py::dict own, py::dict extra) {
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
    py::object response = send(self, kw);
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

// A call whose answer is no model's answer: no content, no text, or not a
// Messages API answer at all (a proxy's HTML page comes back as text). The
// library would ask again, three times in each of its three format
// attempts; within a run the call counts as failed instead and the
// prediction ends, so a model that keeps answering so ends the run.
[[noreturn]] void no_answer(const std::string &why) { agent::refuse_answer(state.attr("_calls").attr("get")(), why); }

// The content blocks of a model's answer, at least one.
py::list answer_content(py::handle response) {
    PyObject *raw = nullptr;
    int found = get_optional_attr(response.ptr(), "content", &raw);
    if (found < 0) throw py::error_already_set();
    py::object content = py::reinterpret_steal<py::object>(raw);
    if (!found || !PyList_Check(content.ptr())) {
        std::string what = PyUnicode_Check(response.ptr())
                               ? py::repr(py::reinterpret_borrow<py::object>(response)[py::slice(0, 60, 1)]).cast<std::string>()
                               : "a " + type_name(response);
        no_answer("is not a model's answer: " + what);
    }
    if (PyList_GET_SIZE(content.ptr()) == 0) no_answer("held no content");
    return py::reinterpret_borrow<py::list>(content);
}

// The text `attr` of one content block; the answer's own text must hold
// more than blanks.
py::object block_field(py::handle content, Py_ssize_t index, const char *attr) {
    py::object block = content[py::int_(index)];
    PyObject *raw = nullptr;
    int found = get_optional_attr(block.ptr(), attr, &raw);
    if (found < 0) throw py::error_already_set();
    py::object text = py::reinterpret_steal<py::object>(raw);
    if (!found || !PyUnicode_Check(text.ptr())) no_answer(std::string("held no ") + attr + " where it was expected");
    return text;
}

py::object block_text(py::handle response, bool last_of_two) {
    py::list content = answer_content(response);
    py::object text = block_field(content, last_of_two && py::len(content) > 1 ? 1 : 0, "text");
    if (!truthy(text.attr("strip")())) no_answer("held no text");
    return text;
}

py::object generate(py::object self, py::object messages, py::object temperature, py::object max_new_tokens, py::dict extra) {
    if (truthy(self.attr("thinking"))) {
        py::object response = create(self, messages, thinking_params(), extra);
        return block_text(response, true);
    }
    py::dict own;
    own["max_tokens"] = truthy(max_new_tokens) ? max_new_tokens : py::object(py::int_(4096));
    own["temperature"] = temperature.is_none() ? py::object(self.attr("temperature")) : temperature;
    return block_text(create(self, messages, own, extra), false);
}

py::object generate_with_thinking(py::object self, py::object messages, py::object /*temperature*/, py::object /*max_new_tokens*/,
                                  py::dict extra) {
    py::object response = create(self, messages, thinking_params(), extra);
    py::list content = answer_content(response);
    py::object thoughts = content.size() > 1 ? block_field(content, 0, "thinking") : py::object(py::str(""));
    py::object answer = block_text(response, true);
    return py::str("<thoughts>\n") + py::str(thoughts) + py::str("\n</thoughts>\n\n<answer>\n") + py::str(answer) +
           py::str("\n</answer>\n");
}

void install() {
    if (truthy(state.attr("_INSTALLED"))) return;
    py::module_ m = state.module();

    py::object mllm = py::module_::import(kEngineModule);
    py::object base = from_import("gui_agents.s3.core.engine", "LMMEngineAnthropic");
    from_import("anthropic", "Anthropic");
    from_import("anthropic", "AsyncAnthropic");

    // No retry policy of its own: the SDK's client retries a request as it
    // does for the library's own engine, and the library repeats a failed
    // call itself; a third layer only made a failing model slower to notice.
    py::object engine = ClassBuilder(m, "_TrackingAnthropicEngine")
                            .base(base)
                            .doc("The library's Anthropic engine, recording each call's tokens and cost into the running task's\n"
                                 "accumulator.")
                            .def("generate", generate,
                                 {"self", "messages", arg("temperature", 0.0), arg("max_new_tokens", py::none()), varkw("kwargs")},
                                 "Answers the library's message list through the Anthropic API and records the call's usage.")
                            .def("generate_with_thinking", generate_with_thinking,
                                 {"self", "messages", arg("temperature", 0.0), arg("max_new_tokens", py::none()), varkw("kwargs")},
                                 "Answers with extended thinking, as '<thoughts>...</thoughts><answer>...</answer>' text, and\n"
                                 "records the call's usage. temperature and max_new_tokens are accepted and ignored.")
                            .build();
    mllm.attr("LMMEngineAnthropic") = engine;
    state.set_attr("_INSTALLED", py::bool_(true));
}

void init_module(py::module_ &m) {
    State &st = state.init(m);
    m.doc() = "Token and cost accounting of the model calls the Agent-S library makes through its Anthropic engine.";

    record_class(m, "_Accum",
                 {field("tokens_in", 0), field("tokens_out", 0), field("cache_creation", 0), field("cache_read", 0), field("cost", 0.0),
                  field("cost_known", false)},
                 "Usage of one task's model calls. cost sums the calls that could be priced (US dollars);\n"
                 "cost_known turns true with the first priced call.")
        .build();
    m.attr("_current") = contextvars_context_var()("mrcu_agents_usage", py::arg("default") = py::none());
    m.attr("_calls") = contextvars_context_var()("mrcu_agents_calls", py::arg("default") = py::none());
    st.run_ended = py::reinterpret_steal<py::object>(
        PyErr_NewExceptionWithDoc("mirel_computer_use.agent._model_calls._RunEnded",
                                  "Raised in a prediction once its run has ended: no further model call is made.\n"
                                  "A BaseException, so that the library's retry loops let it through.",
                                  PyExc_BaseException, nullptr));
    if (!st.run_ended) throw py::error_already_set();
    m.attr("_RunEnded") = st.run_ended;
    st.no_answer = py::reinterpret_steal<py::object>(
        PyErr_NewExceptionWithDoc("mirel_computer_use.agent._model_calls._NoAnswer",
                                  "Raised in a prediction whose model call was answered with no model's answer (no content,\n"
                                  "no text, or not a Messages API answer): the call counts as failed and the prediction ends.\n"
                                  "A BaseException, so that the library's retry loops let it through.",
                                  PyExc_BaseException, nullptr));
    if (!st.no_answer) throw py::error_already_set();
    m.attr("_NoAnswer") = st.no_answer;
    ClassBuilder(m, "_ModelCalls")
        .doc("The model calls of one Agent-S run: made as tasks on the run's event loop, counted with their\n"
             "failures, and refused once the run has ended or the model refused the key (fatal).")
        .def("__init__", calls_init, {"self", "loop"})
        .def("close", calls_close, {"self"}, "Refuses further calls and cancels those under way.")
        .def("aclose", calls_aclose, {"self"}, "close(), then closes the clients the calls used.")
        .build();
    m.attr("_INSTALLED") = py::bool_(false);

    def(m, "install", install, {}, "Replaces the Agent-S library's Anthropic engine by the usage-recording engine, once per process.");
    def(m, "_record", record, {"model", "response"}, "Adds the usage of one response to the current task's accumulator.");
    def(m, "_compute_cost", compute_cost, {"model", "ti", "to_", "cc", "cr"},
        "The price in US dollars of one call with these token counts, or None when it cannot be priced.");
}

}  // namespace
}  // namespace mrcu::agent::anthropic_usage

namespace mrcu::agent {

void refuse_answer(py::handle calls, const std::string &why) {
    std::string message = "the model's answer " + why;
    if (calls.is_none()) raise(PyExc_ValueError, message);
    calls.attr("failures") = py::object(calls.attr("failures")) + py::int_(1);
    calls.attr("last_error") = py::handle(PyExc_ValueError)(message);
    raise(anthropic_usage::state->no_answer, message);
}

py::object wait_on_run_loop(py::handle calls, py::object future, const std::function<bool(py::handle)> &give_up, const std::string &ended) {
    py::object pending = calls.attr("_pending");
    pending.attr("add")(future);
    if (truthy(calls.attr("ended"))) {
        // close() ran between the caller's look at `ended` and the add: what
        // it would have cancelled is cancelled here (never through a closed
        // loop, which refuses it from the future's callback).
        if (!truthy(calls.attr("loop").attr("is_closed")())) future.attr("cancel")();
        pending.attr("discard")(future);
        raise(anthropic_usage::state->run_ended, ended);
    }
    try {
        while (true) {
            try {
                py::object result = future.attr("result")(py::arg("timeout") = anthropic_usage::kLoopLookSeconds);
                pending.attr("discard")(future);
                return result;
            } catch (py::error_already_set &e) {
                if (e.matches(imp::futures_cancelled_error())) raise(anthropic_usage::state->run_ended, ended);
                // What failed with TimeoutError itself is done.
                if (!e.matches(PyExc_TimeoutError) || truthy(future.attr("done")())) throw;
            }
            if (give_up(future)) {
                pending.attr("discard")(future);
                return py::object();
            }
        }
    } catch (py::error_already_set &) {
        pending.attr("discard")(future);
        throw;
    }
}

}  // namespace mrcu::agent

MRCU_MODULE(mrcu::agent::anthropic_usage::kModule, mrcu::agent::anthropic_usage::init_module);
