// mirel_computer_use.agent.runner: provisioning, resume and teardown of the
// session's desktop.

#include "mirel_computer_use/agent/runner_parts.hpp"

#include "binding/callbacks.hpp"

namespace mrcu::agent::runner {
namespace {

constinit Name n_agent_name{"agent"};
constinit Name n_provision{"provision"};
constinit Name n_resolve_agent{"resolve_agent"};
constinit Name n_load_framework{"_load_framework"};
constinit Name n_load_resume_history{"_load_resume_history"};
constinit Name n_start_recording{"_start_recording"};
constinit Name n_supports_history{"supports_history"};
constinit Name n_resume_from{"resume_from"};
constinit Name n_decode{"decode"};
constinit Name n_load_history{"load_history"};
constinit Name n_wait_for_stream_ready{"wait_for_stream_ready"};

}  // namespace

// ---- teardown ------------------------------------------------------------------------------

namespace {

constinit Name n_sandbox_id{"sandbox_id"};

py::object destroy_in_span(py::object sandbox) {
    return in_span("mrcu.sandbox.destroy", {{"triggered_by", py::str("cleanup")}}, call_method(sandbox, n_destroy));
}

Coro destroy_call(py::object sandbox) { co_return co_await destroy_in_span(sandbox); }

// The destroy as its task runs it: its ordinary error is its result, so a
// failed destroy the end of a loop waited for is not reported again there
// as a task that failed; a cancellation (or worse) ends the task as usual.
Coro destroy_step(py::object sandbox) {
    Outcome ended = co_await try_await(destroy_call(sandbox));
    co_return ended ? py::object(py::none()) : ended.error();
}

}  // namespace

// The provider's id of the desktop, for the ledger (None when the provider
// cannot say).
py::object desktop_of(py::handle sandbox) {
    try {
        return getattr(sandbox, n_sandbox_id);
    } catch (py::error_already_set &e) {
        if (!is_ordinary(e)) throw;
    }
    return py::none();
}

// Destroys a provider object within `limit` seconds: the destroy runs as a
// shielded task of its own (runner_ledger.cpp) that this waits for, also
// through cancellations, and a destroy that is still running at the limit is
// given up on (cancelled). A loop that ends meanwhile carries it through its
// shut-down; the desktop's ledger entry `desktop` (0 for an object that was
// never provisioned) is closed once the destroy succeeded, and names the
// desktop when a loop closes before. Returns (what went wrong as text or
// None, the interruption or None): the caller reports the first and then
// raises the second.
Coro destroy_within(py::object sandbox, double limit, ledger::Id desktop) {
    py::object loop = call_function(imp::asyncio_get_running_loop());
    double deadline = loop_time(loop) + limit;
    py::object task = start_shielded(destroy_step(sandbox).into_python(), deadline, limit);
    py::tuple waited = co_await wait_through(task, deadline);
    py::object problem = py::none();
    if (!truthy(waited[0])) give_up_shielded(task);
    if (gave_up(task)) {
        problem = py::str("destroy() did not finish within {:g} s").attr(n_format)(limit);
    } else if (truthy(call_method(task, n_cancelled))) {
        problem = py::str("destroy() was cancelled");
    } else {
        py::object error = call_method(task, n_result);
        if (!error.is_none()) problem = error_text(error);
    }
    // A destroy that returned may still have left the desktop running: a
    // built-in provider says so in an attribute rather than raising.
    PyObject *kept = nullptr;
    if (problem.is_none() && get_optional_attr(sandbox.ptr(), sandbox::n_destroy_failed.ptr(), &kept) < 0) throw py::error_already_set();
    if (kept) {
        py::object failure = py::reinterpret_steal<py::object>(kept);
        if (!failure.is_none()) problem = failure;
    }
    if (problem.is_none()) ledger::close_entry(desktop);
    co_return py::make_tuple(problem, waited[1]);
}

namespace {

// Destroys a desktop the runner no longer hands out, within
// `_destroy_timeout`. Failures are logged, never raised; a cancellation is
// passed on once the destroy ended.
Coro discard(py::object self, py::object sandbox, bool counted, ledger::Id desktop) {
    if (counted) observability::inc_active_sandboxes()(backend_of(self), -1);
    py::tuple ended = co_await destroy_within(sandbox, runner_fields::destroy_timeout.get(self).cast<double>(), desktop);
    if (!ended[0].is_none()) {
        py::dict fields = session_fields(self);
        fields["error"] = ended[0];
        // The desktop may still run: named here, and tried again at the exit.
        if (std::shared_ptr<ledger::Entry> entry = ledger::find(desktop)) {
            fields["sandbox_id"] = entry->ref;
            entry->named = true;
        }
        log_event("warning", "sandbox_destroy_error", fields);
    }
    if (!ended[1].is_none()) rethrow(ended[1]);
    co_return py::none();
}

}  // namespace

Coro destroy_sandbox(py::object self) {
    py::object sandbox = self.attr(runner_fields::sandbox);
    if (sandbox.is_none()) co_return py::none();
    RunnerMembers &m = members_of(self);
    bool counted = std::exchange(m.live_counted, false);
    ledger::Id desktop = std::exchange(m.desktop_entry, 0);
    // Released before the await: no other teardown can reach this desktop.
    runner_fields::sandbox.set(self, py::none());
    co_await discard(self, sandbox, counted, desktop);
    co_return py::none();
}

void count_teardown(py::handle self) { ++members_of(self).teardowns; }

Coro destroy_while_storing(py::object self, py::object upload, double deadline) {
    Outcome destroyed = co_await outcome_of(call_method(self, n_destroy_sandbox));
    if (upload && !upload.is_none()) {
        // Interrupted (cancelled, closed): the store is given up at once.
        if (!destroyed) {
            give_up_teardown_upload(upload);
        } else {
            destroyed = co_await outcome_of(finish_teardown_upload(upload, deadline));
        }
    }
    if (!destroyed) destroyed.rethrow();
    co_return py::none();
}

// The recording is stored while the desktop is destroyed, not before: a
// store that is slow or does not answer must not keep the desktop (and its
// bill) up. Both together take no longer than the destroy's bound; a store
// of the recording still going then is given up.
Coro cleanup(py::object self) {
    count_teardown(self);
    double deadline = loop_time(call_function(imp::asyncio_get_running_loop())) + runner_fields::destroy_timeout.get(self).cast<double>();
    // A desktop that never recorded has no recording to stop.
    Outcome stopped = Outcome::none();
    if (getattr(self, n_recorder).is_none()) {
        members_of(self).recording_stopped = true;
    } else {
        stopped = co_await outcome_of(stop_recorder_for_teardown(self));
    }
    // The recording's store, when there is one (an empty handle otherwise).
    py::object upload = stopped ? stopped.value() : py::object();
    Outcome destroyed = co_await outcome_of(destroy_while_storing(self, upload, deadline));
    if (!stopped) stopped.rethrow();
    if (!destroyed) destroyed.rethrow();
    co_return py::none();
}

// ---- preparation ----------------------------------------------------------------------------

// Binds the session id into the log context of the task running prepare,
// for prepare's own work only (the provider's log lines while it
// provisions); the caller's context gets its old value back when prepare
// ends, so the caller's later lines carry no session that has ended. The
// agent task binds its own ids (start_agent_task). Returns what unbind
// takes: the variable and the token of its old value.
std::pair<py::object, py::object> bind_session(py::handle self) {
    py::object var = observability::log_context_var("session_id");
    if (!var) return {};
    PyObject *token = PyContextVar_Set(var.ptr(), getattr(self, n_own_session_id).ptr());
    if (!token) throw py::error_already_set();
    return {var, py::reinterpret_steal<py::object>(token)};
}

void unbind(const std::pair<py::object, py::object> &bound) {
    if (!bound.first) return;
    // A close() from the collector runs in another context, where the
    // binding does not exist: nothing to undo there.
    if (PyContextVar_Reset(bound.first.ptr(), bound.second.ptr()) < 0) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
        PyErr_Clear();
    }
}

namespace {

void check_strict_snapshot(py::handle self) {
    if (!is_snapshot(getattr(self, n_disposition))) return;
    if (!truthy(config_of(self, n_strict_snapshot))) return;
    if (truthy(self.attr(n_artifact_store).attr(n_supports_history))) return;
    raise(errors::ConfigError, kStrictNeedsHistory);
}

// A token's snapshot id goes to the provider's restore as it stands: the
// E2B SDK takes a false one for its default template and boots a fresh
// desktop, which the run would then take for the restored one, and other
// kinds of value come back from either provider as errors that point
// elsewhere. Anything but a non-empty text is refused before any provider
// is resolved or called.
void check_snapshot_ref(py::handle token) {
    py::object ref = token.attr(n_sandbox_ref);
    if (is_nonempty_str(ref)) return;
    raise(errors::ResumeError,
          "ResumeToken 'sandbox_ref' must be a non-empty snapshot id (text), got " + repr_of(ref) + "; nothing was restored");
}

void check_model(py::handle self, py::handle token) {
    py::object token_model = token.attr(n_model), config_model = config_of(self, n_model);
    if (!is_nonempty_str(token_model) || equals(token_model, config_model)) return;
    if (!truthy(config_of(self, n_allow_model_drift)))
        raise(errors::ResumeError, "ResumeToken was produced with model '" + str_of(token_model) + "' but the configured model is '" +
                                       str_of(config_model) + "'" + kDriftAdvice);
    py::dict fields = session_fields(self);
    fields["token_model"] = token_model;
    fields["config_model"] = config_model;
    fields["compatibility_hint"] = py::str(kDriftHint);
    log_event("warning", "resume_model_drift", fields);
    observability::inc_model_drift()(token_model, config_model);
}

// The configuration's agent: its ordinary error (an unknown name, a
// failing factory) as the outcome.
Outcome resolve_agent(py::handle config) {
    try {
        return Outcome::of_value(call_method(registry::get_registry()(), n_resolve_agent, getattr(config, n_agent_name), config));
    } catch (py::error_already_set &e) {
        if (!is_ordinary(e)) throw;
        return Outcome::of_error(py::reinterpret_borrow<py::object>(e.value()));
    }
}

// Provisions the desktop, or restores it from `token`, in its span.
py::object bring_up(py::handle self, py::handle sandbox, py::handle token) {
    py::object backend = backend_of(self);
    if (token.is_none()) return in_span("mrcu.sandbox.provision", {{"backend", backend}}, call_method(sandbox, n_provision));
    return in_span("mrcu.sandbox.resume", {{"backend", backend}},
                   sandbox.attr(n_resume_from)(token.attr(n_sandbox_ref), token.attr(n_ref_kind)));
}

// The parsed history when it is a JSON array of objects within the size
// limit; otherwise ValueError saying why.
py::object parse_history(py::handle self, py::handle data) {
    Py_ssize_t size = py::len(data);
    py::object limit = config_of(self, n_trajectory_max_bytes);
    if (!limit.is_none() && size > limit.cast<long long>())
        raise(PyExc_ValueError,
              "history document is " + std::to_string(size) + " bytes, over trajectory_max_bytes (" + str_of(limit) + ")");
    PyObject *raw = PyBytes_FromObject(data.ptr());
    if (!raw) throw py::error_already_set();
    py::object parsed = imp::json_loads()(py::reinterpret_steal<py::object>(raw).attr(n_decode)("utf-8"));
    bool objects = PyList_Check(parsed.ptr());
    if (objects)
        for (py::handle item : parsed)
            if (!PyDict_Check(item.ptr())) objects = false;
    if (!objects) raise(PyExc_ValueError, "history document is not a JSON array of objects");
    return parsed;
}

}  // namespace

Coro load_history_items(py::object self, py::object ref) {
    if (ref.is_none() || !truthy(ref)) co_return py::none();
    Outcome loaded = co_await try_await(self.attr(n_artifact_store).attr(n_load_history)(ref));
    py::dict fields = session_fields(self);
    if (!loaded) {
        if (loaded.matches(PyExc_NotImplementedError)) {
            log_event("warning", "artifact_store_no_history", fields);
        } else {
            fields["error"] = error_text(loaded.error());
            log_event("warning", "load_history_failed", fields);
        }
        co_return py::none();
    }
    try {
        co_return parse_history(self, loaded.value());
    } catch (py::error_already_set &e) {
        if (!is_ordinary(e)) throw;
        fields["error"] = error_text(e.value());
    }
    log_event("warning", "load_history_failed", fields);
    co_return py::none();
}

namespace {

// What follows a successful provision or restore: the loaded history, the
// stream wait and the recording. Returns (stream url, history).
Coro finish_prepare(py::object self, py::object sandbox, py::object token) {
    py::object history = py::none();
    if (!token.is_none()) history = co_await self.attr(n_load_resume_history)(token);
    py::object url = getattr(sandbox, n_stream_url);
    if (!url.is_none()) {
        py::object ready = co_await sandbox.attr(n_wait_for_stream_ready)(mrcu::sandbox::kStreamReadyTimeout);
        if (!truthy(ready)) {
            py::dict fields = session_fields(self);
            fields["stream_url"] = urls::without_secrets(url);
            log_event("warning", "stream_not_ready", fields);
        }
    }
    if (logging_at(observability::kInfo)) {
        py::dict fields = session_fields(self);
        fields["backend"] = backend_of(self);
        fields["stream_url"] = urls::without_secrets(url);
        log_event("info", "sandbox_provisioned", fields);
    }
    if (is_nonempty_str(url)) co_await self.attr(n_start_recording)(url);
    co_return py::make_tuple(url, history);
}

}  // namespace

// Gives up a desktop this prepare brought up: its recording is stopped (and
// stored) and the desktop destroyed.
Coro abandon(py::object self, py::object sandbox, ledger::Id desktop) {
    Outcome stopped = co_await outcome_of(self.attr(n_stop_recorder_best_effort)());
    co_await discard(self, sandbox, true, desktop);
    if (!stopped) stopped.rethrow();
    co_return py::none();
}

namespace {

bool overtaken(py::handle self, long long generation) { return members_of(self).teardowns != generation; }

// The configured agent provider's framework, imported off the loop when
// the provider offers that (`_load_framework`, the CUA agent's): the
// constructor would otherwise import it inside the loop, holding every other
// task there for seconds. Its failures are left to the constructor to report.
Coro load_agent_framework(py::object config) {
    py::object agents = registry::registry_fields::agents.get(registry::get_registry()());
    if (!PyDict_Check(agents.ptr())) co_return py::none();
    PyObject *factory = PyDict_GetItemWithError(agents.ptr(), getattr(config, n_agent_name).ptr());
    if (!factory) {
        if (PyErr_Occurred()) throw py::error_already_set();
        co_return py::none();
    }
    PyObject *load = nullptr;
    if (get_optional_attr(factory, n_load_framework.ptr(), &load) < 0) throw py::error_already_set();
    if (!load) co_return py::none();
    py::object loader = py::reinterpret_steal<py::object>(load);
    co_await try_await(loader());
    co_return py::none();
}

Coro prepare_once(py::object self, py::object token) {
    auto bound = bind_session(self);
    ScopeExit unbound([&] { unbind(bound); });
    check_strict_snapshot(self);
    if (!token.is_none()) {
        check_snapshot_ref(token);
        check_model(self, token);
    }
    long long generation = members_of(self).teardowns;
    py::object config = runner_fields::config.get(self);
    co_await load_agent_framework(config);
    py::object sandbox = call_method(registry::get_registry()(), n_resolve_sandbox, getattr(config, n_sandbox), config);

    Outcome agent = resolve_agent(config);
    if (!agent) {
        co_await discard(self, sandbox, false, 0);
        agent.rethrow();
    }

    double t0 = clock();
    // In the ledger from before the creation until the desktop's destroy
    // succeeded: a creation that the end of its loop cuts off is still known
    // at the loop's close and at the exit, which end what it made or name it.
    ledger::Id desktop = ledger::add_intent(ledger::Kind::Desktop, sandbox, getattr(self, n_own_session_id));
    Outcome up = co_await outcome_of(bring_up(self, sandbox, token));
    if (!up) {
        co_await discard(self, sandbox, false, desktop);
        up.rethrow();
    }
    ledger::created(desktop, desktop_of(sandbox));
    double elapsed = clock() - t0;
    (token.is_none() ? observability::record_provision_seconds : observability::record_resume_seconds)()(elapsed, backend_of(self));
    observability::inc_active_sandboxes()(backend_of(self), 1);

    Outcome ready = Outcome::none();
    if (!overtaken(self, generation)) ready = co_await outcome_of(finish_prepare(self, sandbox, token));
    if (!ready) {
        co_await abandon(self, sandbox, desktop);
        ready.rethrow();
    }
    if (overtaken(self, generation)) {
        co_await abandon(self, sandbox, desktop);
        raise(errors::SandboxError, kOvertaken);
    }

    py::object url = ready.value()[py::int_(0)];
    self.attr(runner_fields::sandbox) = sandbox;
    members_of(self).live_counted = true;
    members_of(self).desktop_entry = desktop;
    self.attr(n_agent) = agent.value();
    set_or_default(self, runner_fields::stream_url.name(), url);
    // Only a restore that succeeded makes the token this runner's predecessor
    // (whose snapshot and history a later capture deletes); a fresh desktop
    // has none.
    set_or_default(self, n_predecessor_token, token);
    set_or_default(self, n_resume_history, ready.value()[py::int_(1)]);
    adopt_resumed_history(self, token, ready.value()[py::int_(1)]);
    co_return url;
}

bool being_cancelled() {
    py::object task = current_task();
    return !task.is_none() && task.attr(n_cancelling)().cast<long long>() > 0;
}

}  // namespace

Coro prepare(py::object self, py::object resume_from) {
    for (;;) {
        py::object pending = self.attr(n_preparing);
        if (pending.is_none()) break;
        Outcome shared = co_await outcome_of(imp::asyncio_shield()(pending));
        if (shared) co_return shared.value();
        // The caller running that preparation was cancelled: this one
        // starts over, unless it is being cancelled itself.
        if (truthy(pending.attr(n_cancelled)()) && !being_cancelled()) continue;
        shared.rethrow();
    }
    if (!self.attr(runner_fields::sandbox).is_none()) co_return py::object(self.attr(runner_fields::stream_url));

    py::object future = call_function(imp::asyncio_get_running_loop()).attr(n_create_future)();
    self.attr(n_preparing) = future;
    // Also when this coroutine is closed mid-flight (GeneratorExit skips
    // everything after the await): a preparation marked as in flight for
    // good would make every later prepare wait for it forever.
    ScopeExit unmark([&] {
        if (py::object(self.attr(n_preparing)).is(future)) set_or_default(self, n_preparing, py::none());
        if (!truthy(future.attr(n_done)())) future.attr(n_cancel)();
    });
    Outcome prepared = co_await outcome_of(prepare_once(self, resume_from));
    set_or_default(self, n_preparing, py::none());
    if (prepared) {
        future.attr(n_set_result)(prepared.value());
        co_return prepared.value();
    }
    if (prepared.matches(imp::asyncio_cancelled_error())) {
        future.attr(n_cancel)();
    } else {
        future.attr(n_set_exception)(prepared.error());
        future.attr(n_exception)();  // retrieved: there may be no waiter to read it
    }
    prepared.rethrow();
}

}  // namespace mrcu::agent::runner
