// mirel_computer_use.agent.cua: the default agent, driving the cua-agent
// framework's ComputerAgent with the desktop actions of the run's sandbox as
// its computer tool and turning every result of the framework into task
// events.
//
// Loading this module stays cheap and offline: the framework (which pulls in
// litellm, takes seconds and reaches for the network at import) is imported
// when the first CUAAgent is built, the callback base class included; the
// runner has it imported in a thread first (`_load_framework`). The
// two module attributes that depend on it, `_AsyncCallbackHandler` and
// `_MirelHistoryCaptureCallback`, are made on first use (module __getattr__).
//
// One framework run copies its input list when it starts, so a hand-off
// message typed during a takeover cannot be appended to it. Instead the run
// is ended at the framework's next turn boundary (the `_HandoffGate`
// callback stops it right before the next model call, after the actions the
// model already asked for have run) and a new run continues with the whole
// conversation and the hand-off as a user message. Steps, token totals, the
// captured history and the event numbering carry on as one task.
//
// The module spans cua.cpp, cua_items.cpp, cua_callbacks.cpp, cua_logging.cpp
// and cua_clients.cpp (cua_parts.hpp says what each holds).
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "binding/async_with.hpp"
#include "binding/optional_import.hpp"
#include "binding/scope_exit.hpp"
#include "mirel_computer_use/agent/cua_parts.hpp"
#include "mirel_computer_use/errors.hpp"
#include "mirel_computer_use/observability/logging.hpp"
#include "mirel_computer_use/observability/tracing.hpp"
#include "mirel_computer_use/sandbox/base.hpp"

namespace mrcu::agent::cua {

constexpr const char *kModule = "mirel_computer_use.agent.cua";
ModuleState<State> state{kModule};

namespace {

// How long a cancelled run waits for room in a full event queue before it
// drops its TASK_CANCELLED event: a consumer that stopped reading must not
// keep a cancelled agent task alive.
constexpr double kCancelPutSeconds = 1.0;

constexpr const char *kFrameworkMissing = "cua-agent package is required for agent='cua'. ";
constexpr const char *kPresidioHint = "install Presidio (presidio-analyzer, presidio-anonymizer) to enable trajectory PII anonymization";

// The framework's parts, looked up when first needed (never at module load).
constinit ImportedName computer_agent{"cua_agent", "ComputerAgent"};
constinit ImportedName image_retention{"cua_agent.callbacks.image_retention", "ImageRetentionCallback"};
constinit ImportedName pii_anonymization{"cua_agent.callbacks.pii_anonymization", "PIIAnonymizationCallback"};
constinit ImportedName threading_thread{"threading", "Thread"};
constinit Name n_set_running_or_notify_cancel{"set_running_or_notify_cancel"};
constinit ImportedName inspect_signature{"inspect", "Signature"};

py::object new_event(const char *event_type, py::handle task_id) {
    return types::task_event()(py::arg("event_type") = event_type, py::arg("task_id") = task_id,
                               py::arg("timestamp") = agent::event_now()());
}

// -- the framework's computer ---------------------------------------------------------
//
// The framework carries out a model's computer action by looking the
// action's name up on its computer object and calling what it finds with the
// model's arguments. Handed the sandbox itself, a model could name any of the
// sandbox's members: run a shell command, snapshot, delete another session's
// snapshot, destroy the desktop, boot an image of its choice. The framework
// is therefore given a `_DesktopComputer`: the desktop actions of its
// computer protocol and nothing else, each forwarding to the sandbox through
// attribute lookup (so a Python subclass of BaseSandbox is what runs). Any
// other name, private and special ones included, is missing to attribute
// lookup from outside, and the framework reports it to the model as an
// unknown action. The sandbox is kept where only the forwarding reaches it.

bool is_computer_action(const std::string &name) {
    for (const sandbox::desktop::Member *member : sandbox::desktop::kInterface)
        if (member->role == sandbox::desktop::Role::Action && name == member->name) return true;
    return false;
}

// The object's own attribute lookup, past the restricted one.
py::object own_attr(py::handle self, py::handle name) {
    PyObject *v = PyObject_GenericGetAttr(self.ptr(), name.ptr());
    if (!v) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(v);
}

// `__class__` stays visible: isinstance checks (the framework's protocol
// check among them) read it. Calling the class is refused by its signature.
py::object computer_getattribute(py::object self, py::object name) {
    if (PyUnicode_Check(name.ptr())) {
        std::string text = str_of(name);
        if (is_computer_action(text) || text == "__class__") return own_attr(self, name);
    }
    raise(PyExc_AttributeError,
          "'" + type_name(self) + "' object has no attribute " + repr_of(name) + " (the agent's computer offers only its desktop actions)");
}

void computer_init(py::object self, py::object sandbox) {
    if (PyObject_GenericSetAttr(self.ptr(), py::str("_sandbox").ptr(), sandbox.ptr()) < 0) throw py::error_already_set();
}

// The model's values are checked here, against the sandbox's own screen,
// before the sandbox sees them (a user's provider included). A refused value
// goes back to the model as the tool's error, as the framework reports an
// unknown action, so the model can correct itself; the step budget still
// bounds a model that keeps sending such values.
Coro forward(py::object self, std::string name, py::tuple args) {
    py::object sandbox = own_attr(self, py::str("_sandbox"));
    Outcome checked = co_await try_await(sandbox::checked_action_args(sandbox, name, args));
    if (!checked) {
        if (!checked.matches(errors::DesktopError)) checked.rethrow();
        // A screen size no screen can have is the desktop's failure, which
        // ends the run, not the model's to correct (the framework takes a
        // failing get_dimensions() for a default size and goes on).
        Outcome screen = co_await try_await(sandbox::checked_dimensions(sandbox));
        if (!screen && screen.matches(errors::DesktopError)) screen.rethrow();
        checked.raise_from(framework_argument_error(), str_of(checked.error()));
    }
    // The desktop's answers about its screen reach the framework, which
    // sizes its coordinates by one and decodes (and scales) the other in
    // this process, only checked: a size X could have, a PNG image no
    // larger than twice that size, checked from its header.
    if (name == "get_dimensions") co_return co_await sandbox::checked_dimensions(sandbox);
    py::object method = sandbox.attr(name.c_str());
    py::object result = co_await method(*py::reinterpret_borrow<py::tuple>(checked.value()));
    if (name == "screenshot") co_return co_await sandbox::checked_screenshot(sandbox, result);
    co_return result;
}

py::object make_desktop_computer_class(py::module_ &m) {
    // `_DesktopComputer(sandbox, /)`: no keyword binds to it, so the class
    // met as an action (through `__class__`) is refused before any call.
    py::handle parameter = imp::inspect_parameter();
    py::list params;
    params.append(parameter("sandbox", parameter.attr("POSITIONAL_ONLY")));
    py::object signature = inspect_signature()(params);
    ClassBuilder cls(m, "_DesktopComputer");
    cls.doc("The computer handed to the cua-agent framework: the desktop actions of a sandbox and nothing else.\n\n"
            "Each action forwards to the sandbox's method of the same name; every other attribute is missing.")
        .attr("__signature__", signature)
        .def("__init__", computer_init, {"self", "sandbox"})
        .def("__getattribute__", computer_getattribute, {"self", "name"});
    // Each action as the interface declares it, so the framework binds the
    // model's arguments exactly as the sandbox's own method would.
    for (const sandbox::desktop::Member *member : sandbox::desktop::kInterface) {
        if (member->role != sandbox::desktop::Role::Action) continue;
        std::string name = member->name;
        FunctionSpec spec{name, cls.qualname() + "." + name, kModule, member->doc, member->param_list(true)};
        cls.attr(name, make_async_function(std::move(spec), [name](Args &a) {
                     py::tuple args(a.size() - 1);
                     for (std::size_t i = 1; i < a.size(); ++i) args[i - 1] = a[i];
                     return forward(a[0], name, std::move(args));
                 }));
    }
    return cls.build();
}

// -- the framework's import, off the loop --------------------------------------------
//
// Importing the framework (litellm under it) takes seconds of CPU, during
// which the importing thread holds the interpreter: done inside a loop, it
// stalls every other task there. The runner awaits `_load_framework()`
// before it builds the agent; the import then runs in a thread of its own,
// once for the whole process however many loops ask at the same time, and
// the constructor finds the modules loaded. Python's import locks keep any
// other thread that imports the framework meanwhile waiting until it is
// whole.

void import_framework(py::object future) {
    try {
        imp::importlib_import_module()("cua_agent");
        try {
            imp::importlib_import_module()("cua_agent.callbacks.base");
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_ImportError)) throw;  // no callback base: the constructor copes
        }
        call_method(future, n_set_result, none());
    } catch (py::error_already_set &e) {
        call_method(future, n_set_exception, e.value());
    }
}

Coro load_framework() {
    State &s = *state;
    if (s.framework_loaded) co_return none();
    py::object pending = s.framework_import;
    if (pending.is_none()) {
        // The framework reads its telemetry switch as it loads.
        quiet_framework_telemetry();
        pending = imp::concurrent_future()();
        // Running: a cancelled waiter cannot cancel the import for the others.
        call_method(pending, n_set_running_or_notify_cancel);
        s.framework_import = pending;
        py::object thread = threading_thread()(py::arg("target") = s.import_framework, py::arg("args") = py::make_tuple(pending),
                                               py::arg("name") = "mirel_computer_use: import cua-agent", py::arg("daemon") = true);
        call_method(thread, n_start);
    }
    Outcome imported = co_await try_await(imp::asyncio_wrap_future()(pending));
    if (imported) {
        s.framework_loaded = true;
    } else if (s.framework_import.is(pending)) {
        // The constructor imports again and reports the failure in its own
        // words; a later run tries the thread again.
        s.framework_import = none();
    }
    co_return none();
}

// -- CUAAgent ----------------------------------------------------------------------

void agent_init(py::object self, py::object config) {
    self.attr("_config") = config;
    quiet_framework_telemetry();
    py::object cls;
    try {
        cls = py::reinterpret_borrow<py::object>(computer_agent());
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ImportError)) throw;
        raise_from(e, PyExc_ImportError, std::string(kFrameworkMissing) + install_hint("cua"));
    }
    make_callback_class();
    self.attr("_ComputerAgent") = cls;
}

// An optional framework callback, or None (with the warning) when it cannot
// be imported or built for want of a package.
template <typename Build>
py::object optional_callback(const ImportedName &name, Build build, const std::function<void()> &warn) {
    try {
        return build(py::reinterpret_borrow<py::object>(name()));
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ImportError)) throw;
    }
    warn();
    return none();
}

py::list make_redaction_callbacks(py::object self) {
    py::object config = self.attr("_config");
    py::list callbacks;
    py::object max_images = config.attr("trajectory_max_images");
    if (!max_images.is_none()) {
        py::object cb = optional_callback(
            image_retention, [&](py::object cls) { return cls(py::arg("only_n_most_recent_images") = max_images); },
            [] { log("warning", "image_retention_callback_unavailable"); });
        if (!cb.is_none()) callbacks.append(cb);
    }
    if (truthy(config.attr("trajectory_pii_anonymization"))) {
        py::object cb = optional_callback(
            pii_anonymization, [](py::object cls) { return cls(); },
            [] { log("warning", "pii_anonymization_unavailable", py::arg("hint") = kPresidioHint); });
        if (!cb.is_none()) callbacks.append(cb);
    }
    return callbacks;
}

py::object make_history_callback(py::object self, py::object ctx) {
    make_callback_class();
    if (state.module().attr("_AsyncCallbackHandler").is_none()) return none();
    return state.module().attr("_MirelHistoryCaptureCallback")(ctx);
}

Coro delegate_takeover(py::object self, py::object ctx, py::object reason) {
    co_await agent::handle_takeover()(ctx, reason);
    co_return none();
}

// The configured key of the model's provider ("anthropic/..." or
// "openai/..."), handed to the framework so that each client's runs use
// its own key whatever the process environment holds; None leaves the
// framework to its environment.
py::object provider_key(py::handle config, py::handle model) {
    if (!is_str(model)) return none();
    std::string text = str_of(model);
    std::string provider = text.substr(0, text.find('/'));
    if (provider == text) return none();
    const char *field = provider == "anthropic" ? "anthropic_api_key" : provider == "openai" ? "openai_api_key" : nullptr;
    if (!field) return none();
    py::object key = config.attr(field);
    return nonempty_str(key) ? key : none();
}

// What one run keeps between framework results.
struct Counters {
    long step_index = 1;
    long screenshot_seq = 0;
    long budget_takeovers = 0;
    py::object tokens_in = py::int_(0);
    py::object tokens_out = py::int_(0);
    py::object cost_sum = py::float_(0.0);
    bool any_cost = false;
    // A real step whose action's screenshot comes in a later result (the
    // framework yields a computer call and its output separately): held
    // back until that output arrives, or the next result shows it will not.
    py::object held = py::none();
    py::object held_call = py::none();  // the call_id of the held step's action
    // The calls of the last model answer after its first, by call_id, whose
    // outputs are still to come (see resolve_extra).
    py::dict extra_calls;
};
// The helper coroutines share the run's counters: each keeps them alive
// for as long as its frame lives, whoever awaits it.
using SharedCounters = std::shared_ptr<Counters>;

Coro put(py::object queue, py::object event) {
    co_await queue.attr("put")(event);
    co_return none();
}

// Applies the hand-off of a takeover that just ended: a non-empty message
// waits at the gate for the next framework run.
void take_handoff(py::handle ctx, py::handle gate) {
    py::object handoff = ctx.attr("handoff_message");
    if (!nonempty_str(handoff)) return;
    gate.attr("_pending").attr("append")(handoff);
    ctx.attr("handoff_message") = none();
}

// Where nobody can take over (every takeover is resumed at once), reaching
// the step budget a second time ends the task instead of another takeover:
// otherwise a model that never finishes would run on for good.
void refuse_second_budget(py::handle ctx, py::handle max_steps, const Counters *c) {
    if (!truthy(ctx.attr(types::run_context_fields::auto_resume)) || c->budget_takeovers < 1) return;
    raise(errors::AgentError,
          "step budget of " + str_of(max_steps) + " steps (max_steps) reached a second time with nobody to take over; the task ends here");
}

// The takeover chain after one step or result; at most one trigger fires.
// Returns True when the run was cancelled (through its cancel signal) during
// the takeover: TASK_CANCELLED is then queued and the run ends.
Coro takeover_chain(py::object self, py::object ctx, py::object policy, py::object gate, py::object event, SharedCounters c) {
    py::object config = self.attr("_config");
    py::object task_id = ctx.attr("session").attr(n_task_id);
    py::object max_steps = config.attr("max_steps");
    const char *reason = nullptr;
    bool new_epoch = false;
    if (compare(policy.attr("steps_in_epoch"), max_steps, Py_GE)) {
        log("info", "max_steps_reached", py::arg("task_id") = task_id, py::arg("max_steps") = max_steps);
        refuse_second_budget(ctx, max_steps, c.get());
        ++c->budget_takeovers;
        reason = "POLICY_TRIGGERED";
        new_epoch = true;
    } else {
        py::object threshold = config.attr("repeated_noop_threshold");
        py::object message = event.attr("message");
        py::object noop_count = ctx.attr("noop_count");
        if (compare(threshold, py::int_(0), Py_GT) && compare(noop_count, threshold, Py_GE)) {
            log("info", "repeated_noop_takeover", py::arg("task_id") = task_id, py::arg("noop_count") = noop_count);
            reason = "POLICY_TRIGGERED";
        } else if (truthy(policy.attr("is_stuck")(message.is_none() ? py::object(py::str("")) : message))) {
            log("info", "stuck_pattern_detected", py::arg("task_id") = task_id);
            reason = "AGENT_REQUESTED";
        } else if (!truthy(ctx.attr("resume_event").attr(n_is_set)())) {
            log("info", "caller_initiated_takeover", py::arg("task_id") = task_id);
            reason = "CALLER_INITIATED";
        }
    }
    if (!reason) co_return py::bool_(false);
    co_await self.attr("_handle_takeover")(ctx, py::str(reason));
    if (types::cancel_requested(ctx)) {
        co_await put(ctx.attr("event_queue"), new_event(types::kTaskCancelled, task_id));
        co_return py::bool_(true);
    }
    take_handoff(ctx, gate);
    if (new_epoch) policy.attr("steps_in_epoch") = py::int_(0);
    co_return py::bool_(false);
}

// Adds one result's usage to the totals and to `event`'s counts (to the
// totals alone when `event` is None).
void count_usage(py::handle ctx, py::handle event, py::handle result, Counters *c) {
    py::tuple counted = usage_tokens_and_cost(get(result, "usage"));
    py::object tokens_in = counted[0], tokens_out = counted[1], cost = counted[2];
    if (!event.is_none()) {
        py::object event_cost = event.attr("cost");
        event.attr("tokens_in") = add(event.attr("tokens_in").is_none() ? py::object(py::int_(0)) : py::object(event.attr("tokens_in")),
                                      tokens_in);
        event.attr("tokens_out") = add(event.attr("tokens_out").is_none() ? py::object(py::int_(0)) : py::object(event.attr("tokens_out")),
                                       tokens_out);
        if (!cost.is_none()) event.attr("cost") = event_cost.is_none() ? cost : add(event_cost, cost);
    }
    c->tokens_in = add(c->tokens_in, tokens_in);
    c->tokens_out = add(c->tokens_out, tokens_out);
    if (!cost.is_none()) {
        c->cost_sum = add(c->cost_sum, cost);
        c->any_cost = true;
    }
    py::object index = event.is_none() ? py::object(py::int_(c->step_index)) : py::object(event.attr("step_index"));
    log("debug", "step_tokens", py::arg("task_id") = ctx.attr("session").attr(n_task_id), py::arg("step_index") = index,
        py::arg("tokens_in") = tokens_in, py::arg("tokens_out") = tokens_out, py::arg("cost") = cost);
}

// The call_id of the computer call that gave a real step its action, when
// the screenshot after that action is still to come in a later result;
// None otherwise.
py::object awaited_call(py::handle result) {
    py::object call = none();
    py::list outputs;
    for (py::handle item : get(result, "output", py::list())) {
        py::object kind = get(item, "type", py::str(""));
        if (call.is_none() && (equals(kind, kTypeComputerCall) || equals(kind, kTypeFunctionCall))) {
            if (!equals(kind, kTypeComputerCall)) return none();
            call = get(item, "call_id");
            if (!nonempty_str(call)) return none();
        } else if (equals(kind, kTypeComputerCallOutput)) {
            outputs.append(get(item, "call_id"));
        }
    }
    if (call.is_none() || truthy(outputs.attr("__contains__")(call))) return none();
    return call;
}

// The output item of `call_id` in `result`, or None.
py::object output_of(py::handle result, py::handle call_id) {
    for (py::handle item : get(result, "output", py::list())) {
        if (is_map(item) && equals(get(item, "type", py::str("")), kTypeComputerCallOutput) && equals(get(item, "call_id"), call_id))
            return py::reinterpret_borrow<py::object>(item);
    }
    return none();
}

// `result` without `item` and without its usage (already counted): the rest
// of the result to handle as one of its own, or None when nothing is left.
py::object rest_of(py::handle result, py::handle item) {
    py::list kept;
    for (py::handle other : get(result, "output", py::list()))
        if (!other.is(item)) kept.append(other);
    if (py::len(kept) == 0) return none();
    py::dict rest = imp::builtins_dict()(result);
    rest["output"] = kept;
    if (rest.contains("usage")) PyDict_DelItemString(rest.ptr(), "usage");
    return rest;
}

// Puts a real step (raising the counters as it goes on the queue).
Coro emit_step(py::object ctx, py::object policy, py::object event, SharedCounters c) {
    if (nonempty_str(event.attr("screenshot_b64"))) ++c->screenshot_seq;
    co_await put(ctx.attr("event_queue"), event);
    ++c->step_index;
    policy.attr("steps_in_epoch") = add(policy.attr("steps_in_epoch"), py::int_(1));
    py::object action = event.attr("action");
    log("debug", "step_completed", py::arg("task_id") = ctx.attr("session").attr(n_task_id),
        py::arg("step_index") = py::int_(c->step_index - 1), py::arg("action_kind") = action.attr("type"));
    co_return none();
}

// Puts the held step, then runs the takeover chain for it. True when the
// run was cancelled during a takeover.
Coro release_held(py::object self, py::object ctx, py::object policy, py::object gate, SharedCounters c) {
    py::object event = c->held;
    c->held = none();
    c->held_call = none();
    co_await emit_step(ctx, policy, event, c);
    co_return co_await takeover_chain(self, ctx, policy, gate, event, c);
}

bool is_call(py::handle kind) { return equals(kind, kTypeComputerCall) || equals(kind, kTypeFunctionCall); }
bool is_output(py::handle kind) { return equals(kind, kTypeComputerCallOutput) || equals(kind, "function_call_output"); }

// A model's answer: the framework carries its calls out one after the
// other and yields each one's output as a result of its own. The answer's
// step shows its first call (the first-item rule); the later calls whose
// outputs are still to come are kept, so that each of them carried out is
// reported as a step of its own. A result without calls changes nothing.
void note_extra_calls(py::handle result, Counters *c) {
    py::list items = get(result, "output", py::list());
    py::set answered;
    bool any = false;
    for (py::handle item : items) {
        py::object kind = get(item, "type", py::str(""));
        if (is_output(kind)) {
            py::object call_id = get(item, "call_id");
            if (is_str(call_id)) answered.add(call_id);
        }
        any = any || is_call(kind);
    }
    if (!any) return;
    py::dict calls;
    bool first = true;
    for (py::handle item : items) {
        if (!is_call(get(item, "type", py::str("")))) continue;
        py::object call_id = get(item, "call_id");
        if (!first && nonempty_str(call_id) && !answered.contains(call_id)) calls[call_id] = item;
        first = false;
    }
    c->extra_calls = calls;
}

// The next result while later calls of an answer wait for their outputs:
// each output of one of them is resolved here. A call carried out (its
// output holds the screenshot after it) is a step of its own, shown by its
// call and that output as _parse_step shows a result; one refused (its
// tool's error) is no step. Neither is a step without an action: they
// belong to an answer whose first call was its step, so the no-op count is
// left alone, and a look or a wait among them puts only its SCREENSHOT.
// Returns what is left of the result to handle as one of its own (None for
// nothing), or True when the run was cancelled during a takeover.
Coro resolve_extra(py::object self, py::object ctx, py::object result, py::object policy, py::object gate, SharedCounters c) {
    py::list mine, rest;
    for (py::handle item : get(result, "output", py::list())) {
        py::object call_id = is_map(item) && is_output(get(item, "type", py::str(""))) ? get(item, "call_id") : none();
        (is_str(call_id) && c->extra_calls.contains(call_id) ? mine : rest).append(item);
    }
    if (py::len(mine) == 0) co_return result;
    py::object task_id = ctx.attr("session").attr(n_task_id);
    bool counted = false;
    for (py::handle output : mine) {
        py::object call = c->extra_calls.attr("pop")(get(output, "call_id"));
        if (!equals(get(output, "type"), kTypeComputerCallOutput)) continue;
        py::dict pair;
        pair["output"] = py::make_tuple(call, output);
        py::object index = py::int_(c->step_index);
        py::dict span_attrs;
        span_attrs["step_index"] = index;
        py::object event = sync_with(observability::start_span()("mrcu.agent.step", **span_attrs),
                                     [&] { return parse_step(task_id, index, pair); });
        if (counted) {
            // The result's usage went with its first step.
            event.attr("tokens_in") = py::int_(0);
            event.attr("tokens_out") = py::int_(0);
        } else {
            count_usage(ctx, event, result, c.get());
            counted = true;
        }
        if (is_noop(event.attr("action"))) {
            if (!nonempty_str(event.attr("screenshot_b64"))) continue;
            py::object shot = new_event(types::kScreenshot, task_id);
            shot.attr("step_index") = py::int_(c->screenshot_seq);
            shot.attr("screenshot_b64") = event.attr("screenshot_b64");
            co_await put(ctx.attr("event_queue"), shot);
            ++c->screenshot_seq;
        } else {
            ctx.attr("noop_count") = py::int_(0);
            co_await emit_step(ctx, policy, event, c);
        }
        py::object cancelled = co_await takeover_chain(self, ctx, policy, gate, event, c);
        if (truthy(cancelled)) co_return py::bool_(true);
    }
    if (!counted) count_usage(ctx, none(), result, c.get());
    if (py::len(rest) == 0) co_return none();
    py::dict left = imp::builtins_dict()(result);
    left["output"] = rest;
    if (left.contains("usage")) PyDict_DelItemString(left.ptr(), "usage");
    co_return left;
}

// One framework result: events, tokens, no-op bookkeeping. Returns the step
// event for the takeover chain, or None for a real step held back for its
// screenshot (its chain runs when it is released).
Coro handle_result(py::object self, py::object ctx, py::object result, py::object policy, SharedCounters c) {
    py::object task_id = ctx.attr("session").attr(n_task_id);
    py::object queue = ctx.attr("event_queue");
    py::object index = py::int_(c->step_index);
    py::dict span_attrs;
    span_attrs["step_index"] = index;
    py::object event = sync_with(observability::start_span()("mrcu.agent.step", **span_attrs),
                                 [&] { return parse_step(task_id, index, result); });
    count_usage(ctx, event, result, c.get());
    note_extra_calls(result, c.get());

    py::object message = event.attr("message");
    if (nonempty_str(message)) ctx.attr(types::run_context_fields::last_message) = message;

    py::object action = event.attr("action");
    bool has_screenshot = nonempty_str(event.attr("screenshot_b64"));
    if (is_noop(action)) {
        ctx.attr("noop_count") = add(ctx.attr("noop_count"), py::int_(1));
        if (has_screenshot) {
            py::object shot = new_event(types::kScreenshot, task_id);
            shot.attr("step_index") = py::int_(c->screenshot_seq);
            shot.attr("screenshot_b64") = event.attr("screenshot_b64");
            co_await put(queue, shot);
            ++c->screenshot_seq;
        }
        co_return event;
    }
    ctx.attr("noop_count") = py::int_(0);
    py::object awaited = has_screenshot ? none() : awaited_call(result);
    if (!awaited.is_none()) {
        c->held = event;
        c->held_call = awaited;
        co_return none();
    }
    co_await emit_step(ctx, policy, event, c);
    co_return event;
}

// The next result while a step is held: its action's output completes the
// step (screenshot and usage), and whatever else the result holds is
// handled as a result of its own; any other result releases the step as it
// is first. Returns what is left to handle (None for nothing), or True when
// the run was cancelled during the held step's takeover.
Coro resolve_held(py::object self, py::object ctx, py::object result, py::object policy, py::object gate, SharedCounters c) {
    py::object output = output_of(result, c->held_call);
    py::object rest = result;
    if (!output.is_none()) {
        py::object screenshot = extract_screenshot(output);
        if (nonempty_str(screenshot)) c->held.attr("screenshot_b64") = screenshot;
        count_usage(ctx, c->held, result, c.get());
        rest = rest_of(result, output);
    }
    py::object cancelled = co_await release_held(self, ctx, policy, gate, c);
    if (truthy(cancelled)) co_return py::bool_(true);
    co_return rest;
}

py::object user_message(py::handle text) {
    py::dict msg;
    msg["role"] = py::str("user");
    msg["content"] = text;
    return msg;
}

// The framework's agent for one task: the desktop's tools, and our
// callbacks (redaction, the conversation's capture, the gate, the caps)
// beside the user's.
py::object make_framework(py::object self, py::object ctx, py::object gate) {
    py::object config = self.attr("_config");
    py::object session = ctx.attr("session");
    py::object sandbox = ctx.attr(n_sandbox);

    py::list tools;
    tools.append(state->desktop_computer(sandbox));
    for (py::handle t : sandbox.attr("extra_tools")()) tools.append(t);

    py::list callbacks;
    for (py::handle cb : self.attr("_make_redaction_callbacks")()) callbacks.append(cb);
    py::object history = self.attr("_make_history_callback")(ctx);
    if (!history.is_none()) callbacks.append(history);
    callbacks.append(gate);
    callbacks.append(state->action_cap());
    callbacks.append(state->framework_refusals(sandbox));
    callbacks.append(state->finite_conversation());

    py::dict kwargs;
    kwargs["model"] = session.attr("model");
    kwargs["tools"] = tools;
    kwargs["telemetry_enabled"] = py::bool_(false);
    kwargs["use_prompt_caching"] = py::bool_(true);
    kwargs["callbacks"] = callbacks;
    py::object key = provider_key(config, session.attr("model"));
    if (!key.is_none()) kwargs["api_key"] = key;
    return self.attr("_ComputerAgent")(**kwargs);
}

// The first run's messages: a resumed conversation, then the prompt.
py::list first_messages(py::handle ctx) {
    py::list messages;
    py::object seed = ctx.attr(types::run_context_fields::resume_history);
    if (!seed.is_none()) {
        for (py::handle item : seed) messages.append(item);
    }
    if (py::len(messages) > 0)
        log("info", "agent_history_resumed", py::arg("task_id") = ctx.attr("session").attr(n_task_id),
            py::arg("seed_items") = py::len(messages));
    messages.append(user_message(ctx.attr("session").attr("prompt")));
    return messages;
}

// One run of the framework over `messages`, each result reported as it
// comes. True when the task ended there (the cancel signal, or a cancel
// during a takeover); false when the framework's run came to its end.
Coro framework_run(py::object self, py::object ctx, py::object policy, py::object gate, py::object framework, py::object messages,
                   SharedCounters shared) {
    Counters &counters = *shared;
    py::object queue = ctx.attr("event_queue");
    py::object stop_iteration = py::reinterpret_borrow<py::object>(PyExc_StopAsyncIteration);
    py::object stream = framework.attr(n_run)(messages).attr("__aiter__")();
    while (true) {
        Outcome next = co_await try_await(stream.attr("__anext__")());
        if (!next) {
            if (next.matches(stop_iteration)) break;
            next.rethrow();
        }
        if (types::cancel_requested(ctx)) {
            // The held step's action was carried out: it is reported.
            if (!counters.held.is_none()) co_await emit_step(ctx, policy, counters.held, shared);
            co_await put(queue, new_event(types::kTaskCancelled, ctx.attr("session").attr(n_task_id)));
            co_return py::bool_(true);
        }
        py::object result = next.value();
        if (!counters.held.is_none()) {
            result = co_await resolve_held(self, ctx, result, policy, gate, shared);
            if (PyBool_Check(result.ptr())) co_return py::bool_(true);  // cancelled during a takeover
            if (result.is_none()) continue;
        }
        if (py::len(counters.extra_calls) > 0) {
            result = co_await resolve_extra(self, ctx, result, policy, gate, shared);
            if (PyBool_Check(result.ptr())) co_return py::bool_(true);  // cancelled during a takeover
            if (result.is_none()) continue;
        }
        py::object event = co_await handle_result(self, ctx, result, policy, shared);
        if (event.is_none()) continue;
        py::object cancelled = co_await takeover_chain(self, ctx, policy, gate, event, shared);
        if (truthy(cancelled)) co_return py::bool_(true);
    }
    if (!counters.held.is_none()) co_return co_await release_held(self, ctx, policy, gate, shared);
    co_return py::bool_(false);
}

// After a framework run came to its end: with hand-offs waiting, it was the
// gate that ended it, and the next run goes on with the conversation so far
// and them (the list returned). None when none is waiting.
py::object next_messages(py::handle gate, py::object messages) {
    py::list pending = gate.attr("_pending");
    if (py::len(pending) == 0) return py::none();
    py::list next;
    py::object conversation = gate.attr("_conversation");
    for (py::handle item : conversation.is_none() ? messages : conversation) next.append(item);
    for (py::handle text : pending) next.append(user_message(text));
    pending.attr(n_clear)();
    return next;
}

// The terminal event of a run that ended on its own, with its totals.
Coro report_completed(py::object ctx, SharedCounters shared) {
    Counters &counters = *shared;
    py::object session = ctx.attr("session");
    py::object task_id = session.attr(n_task_id);
    py::object tokens_total = add(counters.tokens_in, counters.tokens_out);
    py::object cost_total = counters.any_cost ? counters.cost_sum : none();
    py::dict metadata;
    metadata["model"] = session.attr("model");
    metadata["steps"] = py::int_(counters.step_index);
    metadata["tokens_in"] = counters.tokens_in;
    metadata["tokens_out"] = counters.tokens_out;
    metadata["tokens_total"] = tokens_total;
    metadata["cost_total"] = cost_total;
    py::object result = types::task_result()(py::arg("task_id") = task_id, py::arg("status") = "COMPLETED",
                                             py::arg("output") = ctx.attr(types::run_context_fields::last_message),
                                             py::arg("steps") = py::list(), py::arg("error") = none(), py::arg("metadata") = metadata);
    py::object completed = new_event(types::kTaskCompleted, task_id);
    completed.attr(n_result) = result;
    co_await put(ctx.attr("event_queue"), completed);
    log("info", "task_completed", py::arg("task_id") = task_id, py::arg("steps") = py::int_(counters.step_index));
    log("info", "task_tokens_summary", py::arg("task_id") = task_id, py::arg("tokens_in") = counters.tokens_in,
        py::arg("tokens_out") = counters.tokens_out, py::arg("tokens_total") = tokens_total, py::arg("cost_total") = cost_total);
    co_return none();
}

// The guarded part of a run: everything from the tool list to the terminal
// event of a run that ends normally or on the cancel signal. Errors and
// cancellation leave it for run()'s handlers.
Coro guarded_run(py::object self, py::object ctx, py::object policy, py::object gate) {
    py::object framework = make_framework(self, ctx, gate);
    py::object messages = first_messages(ctx);
    SharedCounters shared = std::make_shared<Counters>();
    while (!messages.is_none()) {
        py::object ended = co_await framework_run(self, ctx, policy, gate, framework, messages, shared);
        if (truthy(ended)) co_return none();
        messages = next_messages(gate, messages);
    }
    co_return co_await report_completed(ctx, shared);
}

Coro spanned_run(py::object self, py::object ctx, py::object policy, py::object gate) {
    py::dict attrs;
    attrs["task_id"] = ctx.attr("session").attr(n_task_id);
    co_return co_await with_scope(observability::start_span()("mrcu.task", **attrs), guarded_run(self, ctx, policy, gate));
}

// TASK_CANCELLED on the way out of a cancelled task, without blocking: when
// the queue is full it waits a short while for room, then drops the event.
Coro put_cancelled(py::object queue, py::object task_id) {
    py::object event = new_event(types::kTaskCancelled, task_id);
    bool full = false;
    try {
        queue.attr(n_put_nowait)(event);
    } catch (py::error_already_set &e) {
        if (!e.matches(imp::asyncio_queue_full())) throw;
        full = true;
    }
    if (!full) co_return none();
    // A second cancellation while waiting drops it as well; the caller
    // raises the first one on either way.
    Outcome waited = co_await outcome_of(imp::asyncio_wait_for()(queue.attr("put")(event), kCancelPutSeconds));
    if (!waited)
        log("warning", "task_cancelled_event_dropped", py::arg("task_id") = task_id, py::arg("queue_size") = queue.attr("maxsize"));
    co_return none();
}

// The text of a failed task: the sandbox's own account of its failure when
// it has one (it logs what it recognised), else the error's text.
std::string failure_text(py::handle sandbox, py::handle error, py::handle task_id) {
    std::string own = str_of(error);
    PyObject *describe = nullptr;
    int found = get_optional_attr(sandbox.ptr(), "describe_failure", &describe);
    if (found < 0) PyErr_Clear();
    if (found > 0) {
        py::object method = py::reinterpret_steal<py::object>(describe);
        try {
            py::object described = method(error);
            if (!described.is_none()) return str_of(described);
        } catch (py::error_already_set &e) {
            if (!is_ordinary(e)) throw;
            log("warning", "failure_description_failed", py::arg("task_id") = task_id, py::arg("error") = str_of(e.value()));
        }
    }
    log("exception", "task_failed", py::arg("task_id") = task_id, py::arg("error") = own, py::arg("exc_info") = error);
    return own;
}

Coro run(py::object self, py::object ctx) {
    long long logging_run = keep_litellm_logging_per_loop();
    ScopeExit logging_back([logging_run] {
        if (logging_run) litellm_logging_run_ended(logging_run);
    });
    drop_litellm_clients_at_loop_end();
    py::object session = ctx.attr("session");
    py::object task_id = session.attr(n_task_id);
    py::object queue = ctx.attr("event_queue");

    // Every log line of this task, in any component, carries its ids.
    py::object bind = try_import(observability::structlog_contextvars, observability::bind_contextvars);
    if (bind) bind(py::arg("session_id") = session.attr(n_session_id), py::arg("task_id") = task_id);

    py::object started = new_event(types::kTaskStarted, task_id);
    started.attr("prompt") = session.attr("prompt");
    co_await put(queue, started);
    py::object policy = agent::takeover_policy()(self.attr("_config").attr("stuck_patterns")());
    py::object gate = state->handoff_gate();

    Outcome out = co_await outcome_of(spanned_run(self, ctx, policy, gate));
    // A hand-off reaches the model only with the framework's next run; one
    // still waiting when the task ends never did, whatever TAKEOVER_RESUMED
    // said when it was given.
    py::list undelivered = gate.attr("_pending");
    if (py::len(undelivered) > 0)
        log("warning", "handoff_not_delivered", py::arg("task_id") = task_id, py::arg("messages") = py::len(undelivered));
    if (out) co_return none();
    if (out.matches(imp::asyncio_cancelled_error())) {
        co_await put_cancelled(queue, task_id);
        out.rethrow();
    }
    if (!out.matches(py::handle(PyExc_Exception))) out.rethrow();  // KeyboardInterrupt, SystemExit
    py::object failed = new_event(types::kTaskFailed, task_id);
    setattr(failed, n_error, py::str(failure_text(ctx.attr(n_sandbox), out.error(), task_id)));
    // The event carries text only; the error itself stays with the run, for
    // whoever raises the task's failure to chain it.
    types::run_context_fields::failure.set(ctx, out.error());
    co_await put(queue, failed);
    co_return none();
}

void init_module(py::module_ &m) {
    State &s = state.init(m);
    m.doc() = "The CUA agent on the cua-agent framework.";
    m.attr("logger") = observability::get_logger()("agent");

    m.attr("_TYPE_REASONING") = kTypeReasoning;
    m.attr("_TYPE_MESSAGE") = kTypeMessage;
    m.attr("_TYPE_COMPUTER_CALL") = kTypeComputerCall;
    m.attr("_TYPE_FUNCTION_CALL") = kTypeFunctionCall;
    m.attr("_TYPE_COMPUTER_CALL_OUTPUT") = kTypeComputerCallOutput;
    m.attr("_STEP_COMPLETED") = types::kStepCompleted;
    m.attr("_TASK_STARTED") = types::kTaskStarted;
    m.attr("_TASK_COMPLETED") = types::kTaskCompleted;
    m.attr("_TASK_FAILED") = types::kTaskFailed;
    m.attr("_TASK_CANCELLED") = types::kTaskCancelled;
    init_items(m, s);
    init_callbacks(m, s);

    s.desktop_computer = make_desktop_computer_class(m);
    s.import_framework = make_function(m, "_import_framework", import_framework, {"future"});

    init_logging_worker(m);
    init_loop_clients(m, s);

    ClassBuilder(m, "CUAAgent")
        .base(base_agent())
        .doc("The default agent: runs the cua-agent framework's ComputerAgent with the run's sandbox\n"
             "as its computer tool and reports every step as a task event.\n\n"
             "Building it needs the cua-agent package (the 'cua' extra).")
        .def("__init__", agent_init, {"self", "config"})
        .staticmethod("_load_framework", load_framework, {},
                      "Imports the framework in a thread of its own (once per process), so no event loop waits for it.")
        .def("run", run, {"self", "ctx"}, "Runs one task; ends with exactly one terminal event on ctx.event_queue.")
        .def("_make_redaction_callbacks", make_redaction_callbacks, {"self"},
             "The image retention and PII anonymisation callbacks the configuration asks for.")
        .def("_make_history_callback", make_history_callback, {"self", "ctx"},
             "The history-capture callback for a run, or None without the framework's callback base.")
        .def("_handle_takeover", delegate_takeover, {"self", "ctx", "reason"}, "Pauses the run for a human takeover.")
        .build();
}

}  // namespace
}  // namespace mrcu::agent::cua

MRCU_MODULE(mrcu::agent::cua::kModule, mrcu::agent::cua::init_module);
