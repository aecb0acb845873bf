// mirel_computer_use.agent.agent_s: the Agent-S agent, which drives the gui-agents library's AgentS3 in a loop of
// screenshot, prediction, parsing and execution.
//
// The library answers every prediction with pyautogui-style code. That code
// is never run here: it is parsed with Python's own parser into a syntax
// tree, one call is picked by a fixed order of rules, its arguments are read
// as Python literals, and the resulting action dict is carried out through
// the sandbox interface. The library's own step that checks and translates
// the model's action call (an eval of the model's text) is replaced by a
// reader of that call when an agent is built. Nothing of the library is
// imported when this module loads; the constructor checks for it and each
// run builds its own agent.
#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "binding/async_with.hpp"
#include "binding/classes.hpp"
#include "binding/imports.hpp"
#include "binding/modules.hpp"
#include "binding/parse.hpp"
#include "binding/truth.hpp"
#include "mirel_computer_use/observability/logging.hpp"
#include "mirel_computer_use/observability/tracing.hpp"
#include "mirel_computer_use/types.hpp"
#include "mirel_computer_use/agent/agent_s_parts.hpp"
#include "mirel_computer_use/agent/_model_calls.hpp"
#include "mirel_computer_use/agent/_takeover.hpp"
#include "mirel_computer_use/agent/base.hpp"
#include "mirel_computer_use/sandbox/base.hpp"
#include "mirel_computer_use/errors.hpp"

namespace mrcu::agent::agent_s {

namespace {
constexpr const char *kModule = "mirel_computer_use.agent.agent_s";
ModuleState<> state{kModule};

constinit ImportedName builtins_abs{"builtins", "abs"};

// CPython 3.11 keeps the depth of the syntax tree it is converting in one
// place for the whole interpreter, not per thread: two threads converting
// trees at once corrupt it, and either parse (a host's own included) fails
// with "AST constructor recursion depth mismatch". The package's parses
// (binding/parse.hpp) run uninterrupted and leave that place as they found
// it; they also take one lock, and the library's check, which runs in the
// prediction thread, has its code parsed on the run's loop thread while
// that loop runs the run.
constinit ImportedName threading_lock{"threading", "Lock"};

py::object parse_locked(py::object text, py::object mode) {
    py::object lock = state.attr("_parse_lock");
    lock.attr("acquire")();
    try {
        py::object tree = parse_syntax_tree(text, str_of(mode).c_str());
        lock.attr("release")();
        return tree;
    } catch (...) {
        lock.attr("release")();
        throw;
    }
}

// On the run's loop: the parse a prediction thread waits for, unless the
// thread gave up on it meanwhile (the future is cancelled then).
void parse_for_thread(py::object future, py::object text, py::object mode) {
    if (!truthy(future.attr("set_running_or_notify_cancel")())) return;
    try {
        future.attr("set_result")(parse_locked(text, mode));
    } catch (py::error_already_set &e) {
        future.attr("set_exception")(e.value());
        if (!is_ordinary(e)) throw;
    }
}

bool loop_stopped(py::handle loop) { return truthy(loop.attr("is_closed")()) || !truthy(loop.attr("is_running")()); }

constexpr const char *kParseRunEnded = "the run has ended: its action code is not parsed";

// The longest action code parsed, in characters once surrounding whitespace
// is stripped. The parse runs on the run's loop, and what it takes grows
// with the code: hostile code of a megabyte (a literal of a quarter of a
// million items, a chain of comparisons) held the loop for seconds and took
// over 400 MB; at this length the costliest shape takes about a tenth of a
// second and 20 MB (bench/action_code_bench.py). Honest code fits with room
// to spare: the longest is one type action of sandbox::kMaxTypedChars
// characters, each written as an escape of up to ten (\U0001f600), in the
// library's typing code of about 500 characters (in the model's call: with
// the description of the field).
constexpr Py_ssize_t kMaxActionCodeChars = 24000;
static_assert(kMaxActionCodeChars >= 10 * sandbox::kMaxTypedChars + 2000);

// Why code of `length` characters is not parsed, or nothing when it is.
std::optional<std::string> overlong(Py_ssize_t length) {
    if (length <= kMaxActionCodeChars) return std::nullopt;
    return "action code of " + std::to_string(length) + " characters, more than the " + std::to_string(kMaxActionCodeChars) +
           " that are read";
}

[[noreturn]] void raise_run_ended() { raise(agent::model_run_ended(), kParseRunEnded); }

}  // namespace

// The tree of `text`, parsed on the loop of the run whose model calls the
// current context carries when this thread runs no loop of its own. The
// wait for it is one of the run's pending calls, so the run's end (which
// cancels them) wakes it at once with the run's end. A run that has ended
// parses nothing; a loop that does not run (stopped, or closed) never
// answers, so the code is parsed here, under the lock, instead. Code over
// kMaxActionCodeChars is refused before any of that.
py::object parse_code(py::object text, const char *mode_text) {
    if (!PyUnicode_Check(text.ptr())) raise(PyExc_TypeError, "action code must be text, got " + type_name(text));
    if (std::optional<std::string> why = overlong(PyUnicode_GET_LENGTH(text.ptr()))) raise(PyExc_ValueError, *why);
    py::object mode = py::str(mode_text);
    py::object calls = model_calls_current().attr("get")();
    py::object loop = calls.is_none() ? py::object(py::none()) : py::object(calls.attr("loop"));
    if (loop.is_none() || imp::asyncio().attr("_get_running_loop")().is(loop)) return parse_locked(text, mode);
    if (truthy(calls.attr("ended"))) raise_run_ended();
    if (loop_stopped(loop)) return parse_locked(text, mode);
    py::object future = imp::concurrent_future()();
    try {
        loop.attr("call_soon_threadsafe")(state.attr("_parse_for_thread"), future, text, mode);
    } catch (py::error_already_set &e) {
        if (!is_ordinary(e)) throw;
        return parse_locked(text, mode);  // the run's loop closed just now
    }
    // A parse the loop has begun ends in moments; one it has not begun never
    // begins on a loop that stopped.
    auto stopped = [&](py::handle queued) { return loop_stopped(loop) && truthy(queued.attr("cancel")()); };
    py::object tree = agent::wait_on_run_loop(calls, future, stopped, kParseRunEnded);
    return tree ? tree : parse_locked(text, mode);
}

namespace {

// ---------------------------------------------------------------------------
// Action execution and action details
// ---------------------------------------------------------------------------

// The sandbox's name of one predicted key, from the desktop key table (which
// knows pyautogui's names; multi-letter names are case-insensitive there as
// in pyautogui); a name without one is refused before anything is pressed,
// so a combination is never pressed in part.
py::object sandbox_key(py::handle name, py::handle keys) {
    std::optional<std::string> key;
    if (is_text(name)) {
        Py_ssize_t size = 0;
        const char *utf8 = PyUnicode_AsUTF8AndSize(name.ptr(), &size);
        if (!utf8) PyErr_Clear();
        if (utf8) key = sandbox::desktop_key(std::string(utf8, static_cast<std::size_t>(size)));
    }
    if (!key) {
        std::string message = "Agent-S predicted the key " + py::repr(name).cast<std::string>() +
                              ", which has no sandbox key name; none of the keys " + py::repr(keys).cast<std::string>() + " was pressed";
        raise(errors::AgentError, message);
    }
    return py::str(*key);
}

py::list sandbox_keys(py::handle keys) {
    py::list out;
    for (py::handle name : keys) out.append(sandbox_key(name, keys));
    return out;
}

py::object item(py::handle action, const char *key) { return action[py::str(key)]; }

// One sandbox operation with checked values (sandbox/base.hpp): the
// sandbox, a user's own provider included, never sees a value the model
// wrote unless it passed the checks.
Coro checked_operation(py::object sandbox, std::string operation, py::tuple args) {
    py::object checked = co_await sandbox::checked_action_args(sandbox, operation, args);
    co_await sandbox.attr(operation.c_str())(*py::reinterpret_borrow<py::tuple>(checked));
    co_return py::none();
}

// The click on a field before typing into it, with its position checked.
Coro focus_click(py::object sandbox, py::object x, py::object y) {
    py::tuple checked = co_await sandbox::checked_action_args(sandbox, "click", py::make_tuple(x, y, "left"));
    co_await sandbox.attr("click")(checked[0], checked[1]);
    co_return py::none();
}

Coro execute_action(py::object sandbox, py::object action) {
    std::string type = str_of(item(action, "type"));
    std::string operation = type;
    py::tuple args;
    if (type == "click") {
        args = py::make_tuple(item(action, "x"), item(action, "y"), action.attr("get")("button", "left"));
    } else if (type == "double_click" || type == "right_click" || type == "move") {
        args = py::make_tuple(item(action, "x"), item(action, "y"));
    } else if (type == "type") {
        args = py::make_tuple(item(action, "text"));
    } else if (type == "key") {
        operation = "keypress";
        args = py::make_tuple(sandbox_keys(item(action, "keys")));
    } else if (type == "scroll") {
        args = py::make_tuple(item(action, "x"), item(action, "y"), item(action, "scroll_x"), item(action, "scroll_y"));
    } else if (type == "drag") {
        args = py::make_tuple(item(action, "path"));
    } else {
        co_return py::none();
    }
    co_await checked_operation(sandbox, operation, args);
    co_return py::none();
}

py::object action_to_detail(py::object action) {
    py::object type = item(action, "type");
    std::string t = PyUnicode_Check(type.ptr()) ? str_of(type) : std::string();
    py::dict kw;
    kw["type"] = type;
    auto pair = [](py::handle x, py::handle y) { return py::make_tuple(x, y); };
    if (t == "click" || t == "double_click" || t == "right_click" || t == "move") {
        kw["coordinate"] = pair(item(action, "x"), item(action, "y"));
        kw["raw"] = action;
    } else if (t == "type") {
        kw["text"] = item(action, "text");
        kw["raw"] = action;
    } else if (t == "key") {
        kw["key"] = py::str("+").attr("join")(item(action, "keys"));
        kw["raw"] = action;
    } else if (t == "scroll") {
        kw["coordinate"] = pair(item(action, "x"), item(action, "y"));
        py::object sx = action.attr("get")("scroll_x", 0), sy = action.attr("get")("scroll_y", 0);
        py::int_ zero(0);
        auto cmp = [](py::handle a, py::handle b, int op) {
            int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
            if (r < 0) throw py::error_already_set();
            return r == 1;
        };
        py::handle abs = builtins_abs();
        if (cmp(sy, zero, Py_GT)) {
            kw["direction"] = "up";
            kw["amount"] = sy;
        } else if (cmp(sy, zero, Py_LT)) {
            kw["direction"] = "down";
            kw["amount"] = abs(sy);
        } else if (cmp(sx, zero, Py_GT)) {
            kw["direction"] = "right";
            kw["amount"] = sx;
        } else {
            kw["direction"] = "left";
            kw["amount"] = abs(sx);
        }
        kw["raw"] = action;
    } else if (t == "drag") {
        py::object path = action.attr("get")("path", py::list());
        if (py::len(path)) {
            py::object first = path[py::int_(0)];
            kw["coordinate"] = pair(item(first, "x"), item(first, "y"));
        }
        py::dict raw;
        raw["path"] = path;
        kw["raw"] = raw;
    } else {
        kw["raw"] = action;
    }
    return types::action_detail()(**kw);
}

// ---------------------------------------------------------------------------
// Construction of the library's agent
// ---------------------------------------------------------------------------

const std::string kInstallHint = install_hint("agents");

constinit ImportedName gui_agents_package{"gui_agents"};
constinit ImportedName gui_agents_agent_s3{"gui_agents.s3.agents.agent_s", "AgentS3"};
constinit ImportedName gui_agents_osworld_aci{"gui_agents.s3.agents.grounding", "OSWorldACI"};

// ---------------------------------------------------------------------------
// The library's translation of an action call
// ---------------------------------------------------------------------------

// The library checks and translates the model's `agent.<action>(...)` call
// by handing the model's text to Python's eval, in this process. Text that
// a web page can steer never runs here: the call is read with Python's
// parser instead, accepted only as one call of an action the grounding
// agent declares, with literal arguments, and then made on the agent.
constinit ImportedName gui_agents_common_utils{"gui_agents.s3.utils.common_utils"};

[[noreturn]] void refuse_action_code(const std::string &why) {
    raise(PyExc_ValueError, "Agent-S action code refused (it is read, never run): " + why);
}

// Action code that a model's answer gave, refused unparsed when it is too
// long to be honest: in a run (`calls`, its _ModelCalls) the prediction ends
// as one whose model call gave no answer, which counts as failed, so a model
// that keeps answering so ends the run; elsewhere the code is refused.
void refuse_overlong_code(py::handle calls, py::handle stripped) {
    std::optional<std::string> why = overlong(PyUnicode_GET_LENGTH(stripped.ptr()));
    if (!why) return;
    if (calls.is_none()) refuse_action_code(*why);
    agent::refuse_answer(calls, "held " + *why);
}

// The value of a literal argument node; anything else refuses the code.
py::object literal_argument(py::handle node) {
    if (isinstance(node, ast_starred)) refuse_action_code("an argument is unpacked with *");
    py::object v = literal(node);
    if (!v) refuse_action_code("an argument is not a literal value");
    return v;
}

// Text reaches the desktop at its typing pace, so the code of an action that
// types more than one type action may is refused here: the library then
// tells the model its action was not valid and asks again (and skips the
// turn when the model insists), so the run goes on and nothing is typed.
// The code is read as the run will read it, once it is short enough to be.
void refuse_overlong_typing(py::handle produced, py::handle calls) {
    if (!is_text(produced)) return;
    py::object stripped = py::reinterpret_borrow<py::object>(produced).attr("strip")();
    refuse_overlong_code(calls, stripped);
    py::object action = parse_pyautogui(stripped);
    if (!PyDict_Check(action.ptr())) return;
    PyObject *type = PyDict_GetItemString(action.ptr(), "type");  // borrowed
    PyObject *text = PyDict_GetItemString(action.ptr(), "text");
    if (!type || !text || !equals(type, "type")) return;
    try {
        sandbox::check_typed_length(text);
    } catch (py::error_already_set &e) {
        if (!e.matches(errors::DesktopError)) throw;
        refuse_action_code(str_of(e.value()));
    }
}

py::object grounded_action(py::object agent, py::object code, py::object obs) {
    agent.attr("assign_screenshot")(obs);
    if (!PyUnicode_Check(code.ptr())) refuse_action_code("the code is not text");
    py::object calls = agent::model_calls_current().attr("get")();
    py::object stripped = code.attr("strip")();
    refuse_overlong_code(calls, stripped);
    py::object tree;
    try {
        tree = parse_code(stripped, "eval");
    } catch (py::error_already_set &e) {
        if (!is_ordinary(e)) throw;
        refuse_action_code("the code is not one Python expression");
    }
    py::object call = tree.attr("body");
    if (!isinstance(call, ast_call)) refuse_action_code("the code is not a call");
    py::object func = call.attr("func");
    if (!isinstance(func, ast_attribute) || !isinstance(func.attr("value"), ast_name) || str_of(func.attr("value").attr("id")) != "agent")
        refuse_action_code("the code does not call an action of agent");
    py::object name = func.attr("attr");
    std::string method = str_of(name);
    // The library marks its actions with an attribute of the function; the
    // agent's other methods (grounding, scaling, its state) are no actions.
    PyObject *declared = nullptr;
    int found = method.rfind('_', 0) == 0
                    ? 0
                    : get_optional_attr(reinterpret_cast<PyObject *>(Py_TYPE(agent.ptr())), method.c_str(), &declared);
    if (found < 0) throw py::error_already_set();
    py::object fn = py::reinterpret_steal<py::object>(declared);
    bool action = false;
    if (found) {
        PyObject *mark = nullptr;
        int marked = get_optional_attr(fn.ptr(), "is_agent_action", &mark);
        if (marked < 0) throw py::error_already_set();
        action = marked && mark == Py_True;
        Py_XDECREF(mark);
    }
    if (!action) refuse_action_code("agent." + method + " is not one of the agent's actions");

    py::list args;
    for (py::handle node : call.attr("args")) args.append(literal_argument(node));
    py::dict kwargs;
    for (py::handle kw : call.attr("keywords")) {
        py::object key = kw.attr("arg");
        if (key.is_none()) refuse_action_code("arguments are unpacked with **");
        kwargs[key] = literal_argument(kw.attr("value"));
    }
    py::object produced = agent.attr(name)(*py::tuple(args), **kwargs);
    refuse_overlong_typing(produced, calls);
    return produced;
}

// Puts the reading translation in place of the library's evaluating one,
// in every module of the library that holds it (each imported it by name).
void guard_library() {
    py::object ours = state.attr("_create_pyautogui_code");
    gui_agents_common_utils().attr("create_pyautogui_code") = ours;
    py::list modules(imp::sys_modules().attr("items")());
    for (py::handle item : modules) {
        py::object name = item[py::int_(0)], module = item[py::int_(1)];
        if (module.is_none() || !PyUnicode_Check(name.ptr()) || !truthy(name.attr("startswith")("gui_agents."))) continue;
        PyObject *raw = nullptr;
        int found = get_optional_attr(module.ptr(), "create_pyautogui_code", &raw);
        if (found < 0) throw py::error_already_set();
        py::object held = py::reinterpret_steal<py::object>(raw);
        if (found && !held.is(ours)) module.attr("create_pyautogui_code") = ours;
    }
}

py::object split_model(py::object model) {
    if (truthy(model.attr("__contains__")("/"))) {
        py::object parts = model.attr("split")("/", 1);
        return py::make_tuple(parts[py::int_(0)], parts[py::int_(1)]);
    }
    return py::make_tuple("anthropic", model);
}

// The library knows its platforms as "linux", "darwin" and "windows"; the
// configuration's names would make its open and switch actions fail.
py::object library_platform(py::object platform) {
    if (platform.equal(py::str("ubuntu"))) return py::str("linux");
    if (platform.equal(py::str("macos"))) return py::str("darwin");
    return platform;
}

py::dict engine_params(py::object model) {
    py::object parts = split_model(model);
    py::dict d;
    d["engine_type"] = parts[py::int_(0)];
    d["model"] = parts[py::int_(1)];
    return d;
}

py::object build_agent(py::object model, py::object config) {
    py::dict engine = engine_params(model);
    py::object grounding_model = config.attr("agents_grounding_model");
    py::dict grounding = truthy(grounding_model) ? engine_params(grounding_model) : py::dict(engine.attr("copy")());
    grounding["grounding_width"] = 1920;
    grounding["grounding_height"] = 1080;

    py::object agent_s3, osworld_aci;
    try {
        agent_s3 = py::reinterpret_borrow<py::object>(gui_agents_agent_s3());
        osworld_aci = py::reinterpret_borrow<py::object>(gui_agents_osworld_aci());
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ImportError)) throw;
        raise_from(e, PyExc_ImportError, std::string("AgentS3 (gui-agents>=0.3.0) is required for agent='agents'. ") + kInstallHint);
    }
    guard_library();
    py::object platform = library_platform(config.attr("agents_platform"));
    py::object aci = osworld_aci(py::arg("env") = py::none(), py::arg("platform") = platform,
                                 py::arg("engine_params_for_generation") = engine, py::arg("engine_params_for_grounding") = grounding,
                                 py::arg("width") = 1920, py::arg("height") = 1080);
    return agent_s3(engine, aci, py::arg("platform") = platform, py::arg("max_trajectory_length") = 8,
                    py::arg("enable_reflection") = config.attr("agents_enable_reflection"));
}

// ---------------------------------------------------------------------------
// The run loop
// ---------------------------------------------------------------------------

constinit ImportedName asyncio_timeout_error{"asyncio", "TimeoutError"};

// The text form of a prediction's info. The library's info is a dict whose
// "plan" is the model's whole answer (its reasoning and its action); that
// text is what events, the result and the stuck-phrase check read, rather
// than the dict's repr, which escapes quotes and line breaks.
py::str info_text(py::handle info) {
    if (PyDict_Check(info.ptr())) {
        PyObject *plan = PyDict_GetItemString(info.ptr(), "plan");  // borrowed
        if (plan && PyUnicode_Check(plan)) return py::reinterpret_borrow<py::str>(plan);
    }
    return py::str(info);
}

py::object text_or_none(py::handle value) { return truthy(value) ? py::object(info_text(value)) : py::object(py::none()); }

py::object make_event(const char *type, py::handle task_id, py::dict fields = py::dict()) {
    fields["event_type"] = type;
    fields["task_id"] = task_id;
    fields["timestamp"] = agent::event_now()();
    return types::task_event()(**fields);
}

void log(py::handle logger, const char *level, const char *event, py::dict fields) { logger.attr(level)(event, **fields); }

py::object span(const char *name, const char *attr, py::handle value) {
    py::dict attrs;
    attrs[attr] = value;
    return observability::start_span()(name, **attrs);
}

// The state of one run that the loop changes and the end of the run reads.
struct Run {
    py::object self, ctx, agent, policy, accum, logger;
    py::object task_id, queue, config;
    // The run's model calls (_ModelCalls) and the one thread its predictions
    // run on: owned by the run, so that neither outlives it.
    py::object calls, executor;
    py::object last_info = py::none();
    long step_index = 1;
    long screenshot_seq = 0;
    long failed_predictions = 0;  // in a row: every model call of each failed
    long budget_takeovers = 0;
    // Predictions without an action since the last action, and the no-op
    // takeovers among them.
    long noops_since_action = 0;
    long noop_takeovers = 0;
    // Hand-offs added to the prompt since the last model call (none has
    // reached the model yet), and the number of calls made by then.
    long handoffs_waiting = 0;
    long calls_at_handoff = 0;
    bool cancelled_by_signal = false;
};
// The helper coroutines share the run: each keeps it alive for as long as
// its frame lives, whoever awaits it.
using SharedRun = std::shared_ptr<Run>;

// How many predictions in a row may fail in every model call before the
// run ends: the library turns a failed call into an empty answer, so a
// model that keeps failing would otherwise look like one that keeps waiting.
constexpr long kFailedPredictionsLimit = 3;

Coro put(py::object queue, py::object event) {
    co_await queue.attr("put")(event);
    co_return py::none();
}

// A takeover through the agent's own method, then the person's hand-off:
// appended to the task instruction, and the library's conversation started
// again, since the library puts the instruction into its prompt only on its
// first turn. A cancel signal given during the pause ends the run at once
// (the routine then puts no resume event): true when it did.
Coro take_over(SharedRun run, std::string reason) {
    co_await run->self.attr("_handle_takeover")(run->ctx, py::str(reason));
    if (types::cancel_requested(run->ctx)) {
        co_await put(run->queue, make_event(types::kTaskCancelled, run->task_id));
        run->cancelled_by_signal = true;
        co_return py::bool_(true);
    }
    py::object message = run->ctx.attr("handoff_message");
    if (truthy(message)) {
        py::object session = run->ctx.attr("session");
        // Text that cannot be encoded (a lone surrogate) would make every
        // later request of the run fail: it goes to the model escaped.
        py::object text = py::str(message).attr("encode")("utf-8", "backslashreplace").attr("decode")("utf-8");
        session.attr("prompt") = py::str(session.attr("prompt")) + py::str("\n\n[HUMAN GUIDANCE]: ") + text;
        run->ctx.attr("handoff_message") = py::none();
        long calls = run->calls.attr("calls").cast<long>();
        run->handoffs_waiting = calls == run->calls_at_handoff ? run->handoffs_waiting + 1 : 1;
        run->calls_at_handoff = calls;
        if (py::hasattr(run->agent, "reset")) run->agent.attr("reset")();
    }
    co_return py::bool_(false);
}

py::dict step_usage(const Run &run, py::handle before_in, py::handle before_out, py::handle before_cost) {
    py::dict d;
    d["tokens_in"] = py::object(run.accum.attr("tokens_in")) - py::reinterpret_borrow<py::object>(before_in);
    d["tokens_out"] = py::object(run.accum.attr("tokens_out")) - py::reinterpret_borrow<py::object>(before_out);
    d["cost"] = truthy(run.accum.attr("cost_known"))
                    ? py::object(py::object(run.accum.attr("cost")) - py::reinterpret_borrow<py::object>(before_cost))
                    : py::object(py::none());
    return d;
}

// One prediction on the run's own thread, in the run's context copy. A
// model that refused the key ends the prediction with its own error; one
// whose answer was no answer, or held action code too long to be read,
// ends it without an action (the call counts as failed, so a model that
// keeps doing so ends the run).
py::object predict_in_thread(py::object calls, py::object ctx_copy, py::object predict, py::object prompt, py::object obs) {
    try {
        return ctx_copy.attr("run")(predict, prompt, obs);
    } catch (py::error_already_set &e) {
        if (e.matches(agent::model_no_answer())) return py::make_tuple(py::none(), py::list());
        if (!e.matches(agent::model_run_ended())) throw;
        py::object fatal = calls.attr("fatal");
        if (fatal.is_none()) throw;  // the run is over: nobody waits for this
        rethrow(fatal);
    }
}

Coro predict(SharedRun run, py::object ctx_copy, py::object loop, py::object obs) {
    py::object prompt = run->ctx.attr("session").attr("prompt");
    py::object result = co_await loop.attr("run_in_executor")(run->executor, state.attr("_predict_in_thread"), run->calls, ctx_copy,
                                                              run->agent.attr("predict"), prompt, obs);
    co_return result;
}

// Ends the run when every model call of kFailedPredictionsLimit predictions
// in a row failed, with the last failure's text.
void check_model_calls(Run *run, py::handle calls_before, py::handle failures_before) {
    long made = (py::object(run->calls.attr("calls")) - py::reinterpret_borrow<py::object>(calls_before)).cast<long>();
    long failed = (py::object(run->calls.attr("failures")) - py::reinterpret_borrow<py::object>(failures_before)).cast<long>();
    if (made == 0) return;
    run->failed_predictions = failed == made ? run->failed_predictions + 1 : 0;
    if (run->failed_predictions < kFailedPredictionsLimit) return;
    py::object last = run->calls.attr("last_error");
    std::string message = "Every model call of " + std::to_string(kFailedPredictionsLimit) +
                          " predictions in a row failed. Last error: " + (last.is_none() ? std::string("unknown") : str_of(last));
    if (last.is_none()) raise(errors::AgentError, message);
    raise_from(last, errors::AgentError, message);
}

// Where nobody can take over (every takeover is resumed at once), a second
// arrival at the step budget ends the task instead of another takeover.
void refuse_second_budget(Run *run, py::handle max_steps) {
    if (!truthy(run->ctx.attr(types::run_context_fields::auto_resume)) || run->budget_takeovers < 1) return;
    const char *setting = run->config.attr("agents_max_steps").is_none() ? "max_steps" : "agents_max_steps";
    raise(errors::AgentError, "step budget of " + str_of(max_steps) + " steps (" + setting +
                                  ") reached a second time with nobody to take over; the task ends here");
}

// Where nobody can take over, a second no-op takeover with no action since
// the first ends the task: the model answers but gives nothing to do, and
// each further prediction would only be billed.
void refuse_second_noop_takeover(Run *run, py::handle threshold) {
    if (!truthy(run->ctx.attr(types::run_context_fields::auto_resume)) || run->noop_takeovers < 1) return;
    raise(errors::AgentError, "Agent-S gave no usable action in " + std::to_string(run->noops_since_action) +
                                  " predictions in a row (repeated_noop_threshold of " + str_of(threshold) +
                                  " reached twice) with nobody to take over; the task ends here");
}

Coro execute(SharedRun run, py::object action) {
    co_await state.attr("_execute_action")(run->ctx.attr("sandbox"), action);
    co_return py::none();
}

// The run's counters and usage as a prediction begins: what the step's
// usage and the failed-calls check are measured from.
struct Before {
    py::object tokens_in, tokens_out, cost, calls, failures;
};

Before before_prediction(const Run &run) {
    return Before{run.accum.attr("tokens_in"), run.accum.attr("tokens_out"), run.accum.attr("cost"), run.calls.attr("calls"),
                  run.calls.attr("failures")};
}

// One prediction's answer, read: what the rest of its step works from.
struct Answer {
    py::object screenshot;  // the step's screenshot, base64, as taken
    py::object info;        // the library's info about its answer
    py::object stripped;    // the first action's code, stripped ("" for none)
    bool has_info = false;
    py::dict usage;  // the step's tokens and cost
};

// The desktop's screenshot, checked from its PNG header before it is decoded
// here and by the library.
Coro observe(SharedRun run) {
    py::object sandbox = run->ctx.attr("sandbox");
    py::object screenshot = co_await sandbox.attr("screenshot")();
    co_return co_await sandbox::checked_screenshot(sandbox, screenshot);
}

// Reads what predict gave ((info, actions)), notes the info as the run's
// last and logs the step's usage.
Answer read_answer(Run &run, py::object result, py::object screenshot, const Before &before) {
    py::list unpacked = py::list(result);
    if (py::len(unpacked) != 2)
        raise(PyExc_ValueError, "Agent-S prediction did not give (info, actions): got " + std::to_string(py::len(unpacked)) + " values");
    Answer answer;
    answer.screenshot = std::move(screenshot);
    answer.info = unpacked[0];
    py::object actions = unpacked[1];
    answer.usage = step_usage(run, before.tokens_in, before.tokens_out, before.cost);
    py::object action_text = py::str("");
    if (truthy(actions)) {
        py::object first = actions[py::int_(0)];
        if (truthy(first)) action_text = first;
    }
    answer.stripped = action_text.attr("strip")();
    answer.has_info = truthy(answer.info);
    if (answer.has_info) run.last_info = info_text(answer.info);

    py::dict tokens_log;
    tokens_log["task_id"] = run.task_id;
    tokens_log["step_index"] = run.step_index;
    for (const char *k : {"tokens_in", "tokens_out", "cost"}) tokens_log[k] = answer.usage[k];
    log(run.logger, "debug", "step_tokens", tokens_log);
    return answer;
}

// "DONE": the last step, with the library's info as its message.
Coro report_done(SharedRun run, Answer answer) {
    py::dict f(answer.usage);
    f["step_index"] = run->step_index;
    f["message"] = text_or_none(answer.info);
    f["screenshot_b64"] = answer.screenshot;
    co_await put(run->queue, make_event(types::kStepCompleted, run->task_id, f));
    co_return py::none();
}

// An answer with no action the desktop can take: the screenshot is still
// shown, and the reasoning where there was some; the no-op counts grow.
Coro report_noop(SharedRun run, Answer answer) {
    py::object ctx = run->ctx;
    ctx.attr("noop_count") = py::object(ctx.attr("noop_count")) + py::int_(1);
    run->noops_since_action += 1;
    py::dict f;
    f["step_index"] = run->screenshot_seq;
    f["screenshot_b64"] = answer.screenshot;
    co_await put(run->queue, make_event(types::kScreenshot, run->task_id, f));
    run->screenshot_seq += 1;
    if (answer.has_info) {
        ctx.attr(types::run_context_fields::last_message) = info_text(answer.info);
        py::dict g(answer.usage);
        g["step_index"] = run->step_index;
        g["reasoning"] = info_text(answer.info);
        co_await put(run->queue, make_event(types::kStepCompleted, run->task_id, g));
    }
    co_return py::none();
}

// The action on the desktop (after the click that focuses its field, where
// it has one), the step reported, and the no-op counts cleared.
Coro act(SharedRun run, Answer answer, py::object action) {
    py::object ctx = run->ctx;
    py::object focus = action.attr("pop")("_focus", py::none());
    if (truthy(focus)) {
        co_await focus_click(ctx.attr("sandbox"), focus[py::str("x")], focus[py::str("y")]);
        co_await imp::asyncio_sleep()(0.1);
    }
    py::object kind = action.attr("get")("type", "");
    co_await with_scope(span("mrcu.sandbox.action", "action", kind), execute(run, action));
    co_await imp::asyncio_sleep()(run->config.attr("agents_step_delay"));
    py::object detail = state.attr("_action_to_detail")(action);
    py::dict f(answer.usage);
    f["step_index"] = run->step_index;
    f["action"] = detail;
    f["reasoning"] = text_or_none(answer.info);
    f["screenshot_b64"] = answer.screenshot;
    co_await put(run->queue, make_event(types::kStepCompleted, run->task_id, f));
    run->screenshot_seq += 1;
    ctx.attr("noop_count") = py::int_(0);
    run->noops_since_action = 0;
    run->noop_takeovers = 0;
    run->step_index += 1;
    run->policy.attr("steps_in_epoch") = py::object(run->policy.attr("steps_in_epoch")) + py::int_(1);
    py::dict g;
    g["task_id"] = run->task_id;
    g["step_index"] = run->step_index - 1;
    g["action_kind"] = detail.attr("type");
    log(run->logger, "debug", "step_completed", g);
    co_return py::none();
}

bool compare(py::handle a, py::handle b, int op) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// The policy checks after a step: the first that holds leads to one
// takeover. True when the run ended during it (a cancel signal).
Coro apply_policies(SharedRun run, Answer answer, py::object max_steps) {
    py::object ctx = run->ctx;
    py::int_ zero(0);
    py::dict who;
    who["task_id"] = run->task_id;
    py::object threshold = run->config.attr("repeated_noop_threshold");
    py::object stuck_text = (answer.has_info ? info_text(answer.info) : py::str("")) + py::str(" ") + answer.stripped;
    if (compare(run->policy.attr("steps_in_epoch"), max_steps, Py_GE)) {
        py::dict f(who);
        f["max_steps"] = max_steps;
        log(run->logger, "info", "max_steps_reached", f);
        refuse_second_budget(run.get(), max_steps);
        ++run->budget_takeovers;
        if (truthy(co_await take_over(run, "POLICY_TRIGGERED"))) co_return py::bool_(true);
        run->policy.attr("steps_in_epoch") = zero;
    } else if (compare(threshold, zero, Py_GT) && compare(ctx.attr("noop_count"), threshold, Py_GE)) {
        py::dict f(who);
        f["noop_count"] = ctx.attr("noop_count");
        log(run->logger, "info", "repeated_noop_takeover", f);
        refuse_second_noop_takeover(run.get(), threshold);
        ++run->noop_takeovers;
        co_return co_await take_over(run, "POLICY_TRIGGERED");
    } else if (truthy(run->policy.attr("is_stuck")(stuck_text))) {
        log(run->logger, "info", "stuck_pattern_detected", who);
        co_return co_await take_over(run, "AGENT_REQUESTED");
    } else if (!truthy(ctx.attr("resume_event").attr("is_set")())) {
        log(run->logger, "info", "caller_initiated_takeover", who);
        co_return co_await take_over(run, "CALLER_INITIATED");
    }
    co_return py::bool_(false);
}

// Iterations until "DONE", the cancel signal or an error.
Coro iterate(SharedRun run) {
    py::object ctx = run->ctx;
    run->agent = state.attr("_build_agent")(ctx.attr("session").attr("model"), run->config);
    py::object loop = call_function(imp::asyncio_get_running_loop());
    py::object max_steps = run->config.attr("resolved_agents_max_steps")();
    long max_outer = max_steps.cast<long>() * 10;
    py::object ctx_copy = imp::contextvars_copy_context()();

    for (long iteration = 0; iteration < max_outer; ++iteration) {
        if (types::cancel_requested(ctx)) {
            co_await put(run->queue, make_event(types::kTaskCancelled, run->task_id));
            run->cancelled_by_signal = true;
            co_return py::none();
        }
        py::object screenshot = co_await observe(run);
        py::dict obs;
        obs["screenshot"] = imp::base64_b64decode()(screenshot);
        Before before = before_prediction(*run);
        py::object result = co_await with_scope(span("mrcu.agent.step", "step_index", py::int_(run->step_index)),
                                                predict(run, ctx_copy, loop, obs));
        check_model_calls(run.get(), before.calls, before.failures);
        Answer answer = read_answer(*run, result, screenshot, before);

        if (answer.stripped.equal(py::str("DONE"))) {
            co_await report_done(run, answer);
            co_return py::none();
        }
        if (answer.stripped.equal(py::str("FAIL")))
            raise(errors::AgentError,
                  "Agent-S reported FAIL at step " + std::to_string(run->step_index) + ": " + utf8_of(info_text(answer.info)));
        py::object action = state.attr("_parse_pyautogui")(answer.stripped);
        if (action.is_none()) co_await report_noop(run, answer);
        else co_await act(run, answer, action);
        if (truthy(co_await apply_policies(run, answer, max_steps))) co_return py::none();
    }
    // The budget is a bound on predictions, not an outcome: a run that used
    // it up without "DONE" has not completed its task.
    raise(errors::AgentError, "step budget exhausted after " + std::to_string(max_outer) + " predictions");
}

// Puts the terminal event of a cancelled run without blocking on a full
// queue for long: the consumer may be gone. It waits about a second for room.
Coro put_after_cancel(SharedRun run) {
    py::object event = make_event(types::kTaskCancelled, run->task_id);
    try {
        run->queue.attr("put_nowait")(event);
        co_return py::none();
    } catch (py::error_already_set &e) {
        if (!e.matches(imp::asyncio_queue_full())) throw;
    }
    Outcome put = co_await try_await(imp::asyncio_wait_for()(run->queue.attr("put")(event), 1.0));
    if (!put) {
        if (!put.matches(asyncio_timeout_error())) put.rethrow();
        py::dict f;
        f["task_id"] = run->task_id;
        f["event_type"] = types::kTaskCancelled;
        log(run->logger, "warning", "terminal_event_dropped", f);
    }
    co_return py::none();
}

// The run's end after the "mrcu.task" span closed: the terminal event for the
// loop's outcome.
Coro finish(SharedRun run, Outcome loop) {
    if (!loop) {
        if (loop.matches(imp::asyncio_cancelled_error())) {
            co_await put_after_cancel(run);
            loop.rethrow();
        }
        py::object exc = loop.error();
        py::object error = py::str(exc);
        py::dict f;
        f["task_id"] = run->task_id;
        f["error"] = error;
        f["exc_info"] = exc;
        log(run->logger, "exception", "task_failed", f);
        py::dict g;
        g["error"] = error;
        // The event carries text only; the error itself stays with the run.
        types::run_context_fields::failure.set(run->ctx, exc);
        co_await put(run->queue, make_event(types::kTaskFailed, run->task_id, g));
        co_return py::none();
    }
    if (run->cancelled_by_signal) co_return py::none();

    py::object acc = run->accum;
    py::object tokens_in = acc.attr("tokens_in"), tokens_out = acc.attr("tokens_out");
    py::object tokens_total = tokens_in + tokens_out;
    py::object cost_total = truthy(acc.attr("cost_known")) ? py::object(acc.attr("cost")) : py::object(py::none());
    py::dict metadata;
    metadata["model"] = run->ctx.attr("session").attr("model");
    metadata["steps"] = run->step_index;
    metadata["tokens_in"] = tokens_in;
    metadata["tokens_out"] = tokens_out;
    metadata["tokens_total"] = tokens_total;
    metadata["cost_total"] = cost_total;
    py::object result = types::task_result()(py::arg("task_id") = run->task_id, py::arg("status") = "COMPLETED",
                                             py::arg("output") = run->last_info, py::arg("steps") = py::list(),
                                             py::arg("error") = py::none(), py::arg("metadata") = metadata);
    py::dict f;
    f["result"] = result;
    co_await put(run->queue, make_event(types::kTaskCompleted, run->task_id, f));
    py::dict done;
    done["task_id"] = run->task_id;
    done["steps"] = run->step_index;
    log(run->logger, "info", "task_completed", done);
    py::dict summary;
    summary["task_id"] = run->task_id;
    summary["tokens_in"] = tokens_in;
    summary["tokens_out"] = tokens_out;
    summary["tokens_total"] = tokens_total;
    summary["cost_total"] = cost_total;
    log(run->logger, "info", "task_tokens_summary", summary);
    co_return py::none();
}

// Sets a context variable of the run (its accumulator, its model calls),
// and resets it when the run ends, on every path out of it (including a
// coroutine closed from outside, where the reset may fail and is then
// dropped: that context is gone).
class ContextSetting {
public:
    ContextSetting(py::handle var, py::object value) : var_(py::reinterpret_borrow<py::object>(var)), token_(var_.attr("set")(value)) {}
    ContextSetting(const ContextSetting &) = delete;
    ContextSetting &operator=(const ContextSetting &) = delete;
    ~ContextSetting() {
        PyObject *saved = fetch_exception();
        PyObject *done = PyObject_CallMethod(var_.ptr(), "reset", "O", token_.ptr());
        if (done) {
            Py_DECREF(done);
        } else {
            PyErr_Clear();
        }
        if (saved) restore_exception(saved);
    }

private:
    py::object var_, token_;
};

// Ends the run's model calls and lets its prediction thread go, without
// waiting for it: a prediction under way stops at its next model call (the
// one in flight is cancelled), so the thread ends within moments. Also on a
// coroutine closed from outside.
void release_threads(Run &run) noexcept {
    PyObject *saved = fetch_exception();
    PyObject *closed = PyObject_CallMethod(run.calls.ptr(), "close", nullptr);
    if (closed) {
        Py_DECREF(closed);
    } else {
        PyErr_Clear();
    }
    PyObject *shutdown = PyObject_GetAttrString(run.executor.ptr(), "shutdown");
    PyObject *args = PyTuple_New(0);
    PyObject *kwargs = Py_BuildValue("{s:O,s:O}", "wait", Py_False, "cancel_futures", Py_True);
    PyObject *done = shutdown && args && kwargs ? PyObject_Call(shutdown, args, kwargs) : nullptr;
    Py_XDECREF(done);
    Py_XDECREF(kwargs);
    Py_XDECREF(args);
    Py_XDECREF(shutdown);
    if (!done) PyErr_Clear();
    if (saved) restore_exception(saved);
}

class RunThreads {
public:
    explicit RunThreads(Run &run) : run_(run) {}
    RunThreads(const RunThreads &) = delete;
    RunThreads &operator=(const RunThreads &) = delete;
    ~RunThreads() { release_threads(run_); }

private:
    Run &run_;
};

Coro run(py::object self, py::object ctx) {
    SharedRun shared = std::make_shared<Run>();
    Run &run = *shared;
    run.self = self;
    run.ctx = ctx;
    run.config = self.attr("_config");
    run.logger = state.attr("logger");
    py::object session = ctx.attr("session");
    run.task_id = session.attr("task_id");
    run.queue = ctx.attr("event_queue");

    try {
        py::dict bound;
        bound["session_id"] = session.attr("session_id");
        bound["task_id"] = run.task_id;
        observability::structlog_contextvars().attr("bind_contextvars")(**bound);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ImportError)) throw;
    }
    py::dict started;
    started["prompt"] = session.attr("prompt");
    co_await put(run.queue, make_event(types::kTaskStarted, run.task_id, started));
    run.policy = agent::takeover_policy()(run.config.attr("stuck_patterns")());
    run.accum = agent::usage_accum()();
    ContextSetting current(agent::usage_current(), run.accum);
    run.calls = agent::model_calls()(call_function(imp::asyncio_get_running_loop()));
    ContextSetting current_calls(agent::model_calls_current(), run.calls);
    run.executor = imp::concurrent_thread_pool_executor()(py::arg("max_workers") = 1,
                                                          py::arg("thread_name_prefix") = "mrcu-agents-predict");
    RunThreads threads(run);

    Outcome loop = co_await outcome_of(with_scope(span("mrcu.task", "task_id", run.task_id), iterate(shared)));
    release_threads(run);
    // A hand-off reaches the model with the next prediction's first call;
    // one given after the run's last call never did, whatever
    // TAKEOVER_RESUMED said when it was given.
    if (run.handoffs_waiting > 0 && run.calls.attr("calls").cast<long>() == run.calls_at_handoff) {
        py::dict f;
        f["task_id"] = run.task_id;
        f["messages"] = run.handoffs_waiting;
        log(run.logger, "warning", "handoff_not_delivered", f);
    }
    Outcome closed = co_await outcome_of(run.calls.attr("aclose")());
    // A cancellation that arrived while the clients closed ends the run as one.
    if (loop && !closed && closed.matches(imp::asyncio_cancelled_error())) loop = closed;
    // Interrupts and exits pass on without a terminal event.
    if (!loop && !loop.matches(imp::asyncio_cancelled_error()) && !loop.matches(PyExc_Exception)) loop.rethrow();
    co_await finish(shared, loop);
    co_return py::none();
}

Coro handle_takeover(py::object self, py::object ctx, py::object reason) {
    co_await agent::handle_takeover()(ctx, reason);
    co_return py::none();
}

void init(py::object self, py::object config) {
    try {
        gui_agents_package();
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ImportError)) throw;
        raise_from(e, PyExc_ImportError, std::string("gui-agents package is required for agent='agents'. ") + kInstallHint);
    }
    try {
        state.attr("_install_usage_tracking")();
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ImportError)) throw;
        std::string what = str_of(e.value());
        raise_from(e, PyExc_ImportError, what + " (needed by agent='agents'). " + kInstallHint);
    }
    self.attr("_config") = config;
}

void init_module(py::module_ &m) {
    state.init(m);
    m.doc() = "The Agent-S agent on the gui-agents framework.";

    def(m, "_unquote", unquote, {"s"}, "The text stripped of surrounding whitespace and of one pair of matching quotes.");
    def(m, "_parse_pyautogui", parse_pyautogui, {"code"},
        "Reads Agent-S action code into one action dict, the terminal form {'terminal': 'DONE'|'FAIL'},\n"
        "or None. The code is parsed, never run; call arguments are read as Python literals.");
    def(m, "_execute_action", execute_action, {"sandbox", "action"},
        "Carries out one action dict through exactly one sandbox operation (none for an unknown type).\n"
        "Key names are translated to the sandbox's; an unknown one raises AgentError before any key is pressed.");
    def(m, "_action_to_detail", action_to_detail, {"action"}, "The ActionDetail describing one action dict.");
    def(m, "_create_pyautogui_code", grounded_action, {"agent", "code", "obs"},
        "The library's translation of one 'agent.<action>(...)' call into desktop code, without evaluating it:\n"
        "only a call of one of the agent's actions with literal arguments is made; other code raises ValueError.\n"
        "In a run, code too long to be read ends the prediction as a model call without an answer.");
    def(m, "_split_model", split_model, {"model"},
        "(engine type, model id) of a 'provider/name' model string; 'anthropic' when it has no '/'.");
    def(m, "_build_agent", build_agent, {"model", "config"}, "A new AgentS3 with its OSWorldACI grounding for one task.");
    def(m, "_predict_in_thread", predict_in_thread, {"calls", "ctx_copy", "predict", "prompt", "obs"},
        "Runs one prediction in the run's context; a model's refusal of the key is raised as itself.");

    m.attr("logger") = observability::get_logger()("agent");
    m.attr("_parse_lock") = threading_lock()();
    m.attr("_MAX_ACTION_CODE_CHARS") = py::int_(kMaxActionCodeChars);
    def(m, "_parse_for_thread", parse_for_thread, {"future", "text", "mode"},
        "Parses action code on the run's loop for a prediction thread, unless the thread gave up on it.");
    for (const char *name : {types::kTaskStarted, types::kStepCompleted, types::kTaskCompleted, types::kTaskFailed, types::kTaskCancelled})
        m.attr((std::string("_") + name).c_str()) = name;
    m.attr("_install_usage_tracking") = import_module("mirel_computer_use.agent._model_calls").attr("install");

    ClassBuilder(m, "AgentSAgent")
        .base(agent::base_agent())
        .doc("The agent provider 'agents': drives the gui-agents library's AgentS3 in a loop of screenshot,\n"
             "prediction, parsing of the predicted action code and execution through the sandbox.\n\n"
             "Constructed from a MirelComputerUseConfig; needs the gui-agents library and the agents extra.\n"
             "Each run builds its own library agent and usage accumulator.")
        .def("__init__", init, {"self", "config"})
        .def("_handle_takeover", handle_takeover, {"self", "ctx", "reason"},
             "Pauses the run for a human takeover and returns once it was resumed.")
        .def("run", run, {"self", "ctx"},
             "Carries out one task on the run context's sandbox, putting its events on the context's queue\n"
             "and ending with exactly one terminal event.")
        .build();
}

}  // namespace

}  // namespace mrcu::agent::agent_s

MRCU_MODULE(mrcu::agent::agent_s::kModule, mrcu::agent::agent_s::init_module);
