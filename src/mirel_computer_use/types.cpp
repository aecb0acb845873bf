// mirel_computer_use.types: shared records and string enumerations: task
// events and results, actions, takeover records, the resume token with its
// one-line JSON wire form, and the identity and context of one agent run.
#include "mirel_computer_use/types.hpp"

#include <cmath>
#include <string>

#include "binding/common_names.hpp"
#include "binding/imports.hpp"
#include "binding/names.hpp"
#include "binding/modules.hpp"
#include "binding/records.hpp"
#include "binding/truth.hpp"

namespace mrcu::types {
using namespace mrcu::names;
namespace {

// Builds the record and enumeration classes of the Python module and holds the C++ behaviour
// behind them. `init_module` registers the classes and keeps the ones needed later in `state`, so
// it must have run before the coerce functions, `make_run_context` or `cancel_requested` are
// called. Token input narrows step by step: `coerce` sends text to `from_json`, which parses it
// and passes the dict to `from_dict`, which checks it and calls the class. A run context is built
// with its signals removed again, so that class-level descriptors make them on first read, and
// `cancel_requested` can look for one without making it.
constexpr const char *kModule = "mirel_computer_use.types";

// Filled once by `init_module`. The converters compare against these very objects, so a class must
// be stored here before anything coerces to it or tests for it.
struct State {
    py::object resume_token;                    // the ResumeToken class, for coerce()'s isinstance test
    py::object run_context;                     // the RunContext class
    py::object disposition, destroy, snapshot;  // SandboxDisposition and its members
};

ModuleState<State> state{kModule};

// Uses Python's own indexing, so a list, a tuple or any other indexable object works. The result
// is a new reference, handed to the caller; a failed lookup leaves as the Python exception it
// raised.
py::object item(py::handle container, long index) {
    PyObject *r = PyObject_GetItem(container.ptr(), py::int_(index).ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// Tests presence only: a key that maps to None counts as present. `token_from_dict` therefore
// passes an explicit None for `model` on as None, and uses the default "" only when the key is
// absent.
bool has_key(py::handle map, const char *key) {
    int r = PySequence_Contains(map.ptr(), py::str(key).ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// Goes through the general item lookup rather than the dict-only call, so a missing key raises
// KeyError and a dict subclass keeps its own lookup behaviour.
py::object value_of(py::handle map, const char *key) {
    PyObject *r = PyObject_GetItem(map.ptr(), py::str(key).ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// ---- ResumeToken -----------------------------------------------------------

py::object token_to_dict(py::object self) {
    py::object dims = self.attr("dimensions");
    py::dict d;
    // The insertion order here is the key order of the JSON text, since `json.dumps` keeps the
    // order of a dict unless told to sort.
    d["provider"] = self.attr("provider");
    d["sandbox_ref"] = self.attr(n_sandbox_ref);
    d["ref_kind"] = self.attr("ref_kind");
    // A new list, not the token's own pair: it has the shape JSON parsing gives back, and changing
    // it leaves the token as it was.
    py::list pair;
    pair.append(item(dims, 0));
    pair.append(item(dims, 1));
    d["dimensions"] = pair;
    d["history_ref"] = self.attr("history_ref");
    d["model"] = self.attr("model");
    // isoformat() writes exactly the wire form: fraction only when non-zero,
    // +HH:MM offset for an aware value, never "Z".
    d["created_at"] = self.attr("created_at").attr("isoformat")();
    d["schema_version"] = self.attr("schema_version");
    return d;
}

// Calls `to_dict` through the object, so a subclass that overrides it changes the JSON and `str()`
// as well. The separators drop the spaces `json.dumps` puts in by default: a pair is written as
// `[1280,800]`, not `[1280, 800]`.
py::object token_to_json(py::object self) {
    // ensure_ascii (the default) gives the \uXXXX escapes of the wire form.
    return imp::json_dumps()(self.attr("to_dict")(), py::arg("separators") = py::make_tuple(",", ":"));
}

// `str(token)` is the wire form itself, so text obtained that way can be given back to `coerce`.
py::object token_str(py::object self) { return self.attr(n_to_json)(); }

// Checks run from the outside in: the type, then the required keys, then the dimensions, then the
// timestamp. A value that is not a dict gives ValueError here, not TypeError, so `from_json`
// reports JSON such as `[1]` as bad data too.
py::object token_from_dict(py::object cls, py::object data) {
    if (!PyDict_Check(data.ptr())) raise(PyExc_ValueError, "ResumeToken data must be a dict, got " + type_name(data));

    // Collects the absent keys before raising, so one error names them together: `{"provider":
    // "p"}` gives "sandbox_ref, dimensions".
    std::string missing;
    for (const char *key : {"provider", "sandbox_ref", "dimensions"}) {
        if (has_key(data, key)) continue;
        if (!missing.empty()) missing += ", ";
        missing += key;
    }
    if (!missing.empty()) raise(PyExc_ValueError, "ResumeToken is missing required field(s): " + missing);

    // Read outside the try block because the error message below quotes the whole value.
    py::object dims = value_of(data, "dimensions");
    py::object width, height;
    // Lookup and conversion share one handler: for `[1280]`, item 0 succeeds and item 1 raises
    // IndexError, which becomes the same ValueError as an item that cannot be converted.
    try {
        width = to_int(item(dims, 0));
        height = to_int(item(dims, 1));
    } catch (py::error_already_set &e) {
        // Only a missing, unindexable or unconvertible item is a malformed
        // pair; anything else (OverflowError of inf, ...) is not ours to wrap.
        if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError) && !e.matches(PyExc_IndexError) && !e.matches(PyExc_KeyError))
            throw;
        std::string message = "ResumeToken 'dimensions' must be a 2-element [width, height], got " + repr_of(dims);
        raise_from(e, PyExc_ValueError, message);
    }

    // Text is parsed as ISO format, and its ValueError for malformed text goes to the caller
    // unwrapped. With the key absent or None, the token gets the value of `utc_now()` instead.
    py::object created_raw = has_key(data, "created_at") ? value_of(data, "created_at") : py::none();
    py::object created_at = PyUnicode_Check(created_raw.ptr()) ? imp::datetime_datetime().attr("fromisoformat")(created_raw) : utc_now();

    // The class declares no default for `ref_kind`, `history_ref` or `model`, so the fallbacks for
    // shorter dicts have to be supplied here. Calling `cls` with keywords keeps this independent
    // of the field order and gives a subclass its own type.
    py::dict kwargs;
    kwargs["provider"] = value_of(data, "provider");
    kwargs["sandbox_ref"] = value_of(data, "sandbox_ref");
    kwargs["ref_kind"] = has_key(data, "ref_kind") ? value_of(data, "ref_kind") : py::str("snapshot");
    // The pair becomes a tuple of the converted numbers, while the wire form holds a list.
    kwargs["dimensions"] = py::make_tuple(width, height);
    kwargs["history_ref"] = has_key(data, "history_ref") ? value_of(data, "history_ref") : py::none();
    kwargs["model"] = has_key(data, "model") ? value_of(data, "model") : py::str("");
    kwargs["created_at"] = created_at;
    // The fallback 1 equals the field's default in `init_module`; the two must stay the same, or a
    // dict without the key would give another version than the constructor does.
    kwargs["schema_version"] = has_key(data, "schema_version") ? to_int(value_of(data, "schema_version")) : py::int_(1);
    return cls(**kwargs);
}

// Only the parsing is wrapped. Valid JSON that is no token, such as `3`, passes this step and is
// refused by `from_dict` with its own message.
py::object token_from_json(py::object cls, py::object raw) {
    py::object parsed;
    try {
        parsed = imp::json_loads()(raw);
    } catch (py::error_already_set &e) {
        // A nesting too deep for the parser is as unusable as a syntax error,
        // and callers of the resume entry points expect ValueError for both.
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError) && !e.matches(PyExc_RecursionError)) throw;
        std::string message = "resume_from is not valid ResumeToken JSON: " + str_of(e.value());
        raise_from(e, PyExc_ValueError, message);
    }
    return cls.attr("from_dict")(parsed);
}

// A token comes back as the same object, not a copy. The test uses the stored base class rather
// than `cls`, so calling this on a subclass still accepts a plain ResumeToken.
py::object token_coerce(py::object cls, py::object value) {
    if (py::isinstance(value, state->resume_token)) return value;
    if (PyUnicode_Check(value.ptr())) return cls.attr("from_json")(value);
    if (PyDict_Check(value.ptr())) return cls.attr("from_dict")(value);
    // A wrong kind of input is a TypeError, while text or a dict with bad content gives ValueError
    // from the functions above. Bytes end here, since only str is treated as JSON.
    raise(PyExc_TypeError, "resume_from must be a ResumeToken, dict, or JSON str, got " + type_name(value));
}

// Members pass through unchanged, the two usual texts take a shortcut, and anything else is turned
// into lower-case text and looked up by value.
py::object disposition_coerce(py::object cls, py::object value) {
    if (py::isinstance(value, cls)) return value;
    // The texts every configuration holds, without a lookup by value.
    if (PyUnicode_CheckExact(value.ptr()) && cls.is(state->disposition)) {
        // Matches the lower-case spelling only: "Snapshot" falls through, is lowered to "snapshot"
        // and finds the same member by value. The stored members belong to one class, hence the
        // test on `cls` above.
        if (equals(value, n_destroy)) return state->destroy;
        if (equals(value, n_snapshot)) return state->snapshot;
    }
    py::object text = value;
    // Other objects are judged by their `str()`: None becomes "none", which is no member's value.
    if (!PyUnicode_Check(text.ptr())) {
        text = py::reinterpret_steal<py::object>(PyObject_Str(value.ptr()));
        if (!text) throw py::error_already_set();
    }
    // Not trimmed: " snapshot" is refused like any other unknown text.
    return cls(text.attr("lower")());
}

// ---- RunContext's signals ----------------------------------------------------

constinit ImportedName asyncio_event{"asyncio", "Event"};
// Where a descriptor keeps the name of the attribute it serves; the value it makes is stored on
// the instance under that name.
constinit Name n_name{"_name"};
constinit Name n_initially_set{"_initially_set"};

// A RunContext signal made when first read: a non-data descriptor on the
// class, so a signal given to the constructor (kept in the instance's
// __dict__) is what every read finds, and one the builder left out is made
// by the first read and kept there in the same way.
//
// While `peeking` (under the GIL), a read finds only a signal that is
// there, and None for one not made yet.
bool peeking = false;

// Only records the settings on the descriptor, which is shared by the instances of the class. No
// event is made here, so nothing leaks from one run into another.
void signal_init(py::object self, py::object name, bool initially_set) {
    setattr(self, n_name, name);
    setattr(self, n_initially_set, py::bool_(initially_set));
}

// Reached only while the instance has no value of its own under this name.
py::object signal_get(py::object self, py::object instance, py::object owner) {
    // A read on the class itself has no instance to store into, so it gives the descriptor.
    if (instance.is_none()) return self;
    if (peeking) return py::none();
    py::object event = asyncio_event()();
    // Set before it is stored or returned, so the first reader of `resume_event` already finds the
    // run free to go on.
    if (getattr(self, n_initially_set).ptr() == Py_True) call_method(event, n_set);
    // Without this store each read would make another event, and one task could wait on an event
    // that another task never sets.
    set_record_attr(instance, getattr(self, n_name), event);
    return event;
}

// A RunContext list made when first read, as the signals are: most runs
// retrieve no files, and nobody reads the empty list then.
void fresh_list_init(py::object self, py::object name) { setattr(self, n_name, name); }

// Gives each instance its own list and keeps it there, so what one reader appends the next one
// sees. It does not look at `peeking`, which `cancel_requested` sets for the cancel signal alone.
py::object fresh_list_get(py::object self, py::object instance, py::object owner) {
    if (instance.is_none()) return self;
    py::list made;
    set_record_attr(instance, getattr(self, n_name), made);
    return made;
}

// ---- the module ------------------------------------------------------------

void init_module(py::module_ &m) {
    // Must come first: the classes built below are stored through `s`.
    State &s = state.init(m);
    m.doc() = "Shared records and string enumerations of mirel_computer_use.";
    // Given as factories rather than as values, so that each record gets its own list or dict; one
    // default object would be shared by all records.
    py::object list_factory = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyList_Type));
    py::object dict_factory = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyDict_Type));
    py::object now_factory = make_function(m, "_utc_now", utc_now, {});

    // SandboxDisposition and ResumeToken.
    s.disposition = StrEnumBuilder(m, "SandboxDisposition")
                        .doc("What happens to the sandbox when a task or session ends.\n\n"
                             "DESTROY (the default) kills it; SNAPSHOT captures a durable, provider-backed\n"
                             "snapshot first, so that a later run can resume through a ResumeToken.")
                        .member("DESTROY", "destroy")
                        .member("SNAPSHOT", "snapshot")
                        .classmethod("coerce", disposition_coerce, {"cls", "value"},
                                     "Return the member for a member or its text in any letter case.")
                        .build();
    // Can be read only after `build()` has made the class. Keeping them spares
    // `disposition_coerce` a lookup for the usual texts.
    s.destroy = s.disposition.attr(n_DESTROY);
    s.snapshot = s.disposition.attr(n_SNAPSHOT);

    // `created_at` uses a factory because a plain default would freeze the time at which the
    // module was loaded.
    py::object token = record_class(m, "ResumeToken",
                                    {field("provider"), field("sandbox_ref"), field("ref_kind"), field("dimensions"), field("history_ref"),
                                     field("model"), field_factory("created_at", now_factory), field("schema_version", 1)},
                                    "Handle for continuing a run: a provider snapshot of the desktop plus the\n"
                                    "artifact URI of the agent's saved conversation history.\n\n"
                                    "Its text form is one line of compact JSON (to_json); ResumeToken.coerce\n"
                                    "accepts a token, a dict or that JSON text.")
                           .def("to_dict", token_to_dict, {"self"}, "The JSON-safe dict of the wire form.")
                           .def("to_json", token_to_json, {"self"}, "The wire form: one line of compact JSON.")
                           .def("__str__", token_str, {"self"})
                           .classmethod("from_dict", token_from_dict, {"cls", "data"}, "Rebuild a token from a dict produced by to_dict.")
                           .classmethod("from_json", token_from_json, {"cls", "raw"}, "Rebuild a token from its JSON text.")
                           .classmethod("coerce", token_coerce, {"cls", "value"},
                                        "Return a ResumeToken for a token, a dict or a JSON text.")
                           .build();
    s.resume_token = token;

    // Events, results and shared records.
    StrEnumBuilder event_type(m, "EventType");
    event_type.doc("Types of TaskEvent. The set is open: consumers tolerate types they do not know.\n\n"
                   "TASK_COMPLETED, TASK_FAILED and TASK_CANCELLED are terminal.");
    // The names come from `kEventTypes`, so an entry added there becomes a member without a change
    // here.
    for (const char *name : kEventTypes) event_type.member(name);
    event_type.build();

    StrEnumBuilder session_state(m, "SessionState");
    session_state.doc("Lifecycle states of a session.");
    for (const char *name : {"PENDING", "STARTING", "RUNNING", "PAUSED", "COMPLETED", "FAILED", "CANCELLED"}) session_state.member(name);
    session_state.build();

    StrEnumBuilder(m, "TakeoverState")
        .doc("Pause states of an agent loop under human takeover.")
        .member("RUNNING")
        .member("PAUSED")
        .build();

    // Only the first three fields are required. The rest default to None, so a producer passes
    // just what its event type carries.
    record_class(m, "TaskEvent",
                 {field("event_type"), field("task_id"), field("timestamp"), field("prompt", py::none()), field("step_index", py::none()),
                  field("action", py::none()), field("reasoning", py::none()), field("message", py::none()),
                  field("screenshot_b64", py::none()), field("result", py::none()), field("error", py::none()),
                  field("stream_url", py::none()), field("reason", py::none()), field("tokens_in", py::none()),
                  field("tokens_out", py::none()), field("cost", py::none())},
                 "One event of a task's event stream; event_type is a plain text (see EventType).",
                 // Events wait in a run's queue until read, most with text, numbers and a
                 // timestamp only: the collector's passes need not walk them.
                 RecordGc::UntrackedWhilePlain)
        .build();

    // `recording_status` starts as "FAILED", so a result built without word of a recording never
    // claims that one was uploaded.
    record_class(m, "TaskResult",
                 {field("task_id"), field("status"), field("output"), field("steps"), field("error"), field("stream_url", py::none()),
                  field_factory("screenshot_urls", list_factory), field_factory("file_urls", dict_factory),
                  field("recording_url", py::none()), field("recording_status", "FAILED"), field_factory("metadata", dict_factory),
                  field("resume_token", py::none())},
                 "The final result of a task.\n\n"
                 "status is \"COMPLETED\", \"FAILED\" or \"CANCELLED\"; recording_status is \"UPLOADED\",\n"
                 "\"PARTIAL\" or \"FAILED\"; resume_token is set under the snapshot disposition.")
        .build();

    record_class(m, "ActionDetail",
                 {field("type"), field("coordinate", py::none()), field("text", py::none()), field("key", py::none()),
                  field("direction", py::none()), field("amount", py::none()), field("raw", py::none())},
                 "One normalised agent action (click, type, key, scroll, screenshot, move, ...).")
        .build();

    record_class(m, "File", {field("path"), field("data")}, "A file to upload to or retrieve from the sandbox: absolute path and bytes.")
        .build();

    record_class(m, "Task", {field("task_id"), field("prompt"), field("status", "RUNNING")},
                 "A handle to a running or completed agent task.")
        .build();

    record_class(m, "TakeoverContext", {field("task_id"), field("reason"), field("vnc_url"), field("last_message")},
                 "Handed to on_takeover_needed: the task, why it paused (\"AGENT_REQUESTED\",\n"
                 "\"POLICY_TRIGGERED\" or \"CALLER_INITIATED\"), the noVNC URL and the agent's last message.")
        .build();

    // `resume` has no default: a takeover handler has to decide it explicitly.
    record_class(m, "TakeoverResponse", {field("resume"), field("message", py::none())},
                 "Returned by on_takeover_needed: whether to resume, and optional guidance for the agent.")
        .build();

    // Run identity and run context.
    record_class(m, "AgentSession", {field("session_id"), field("task_id"), field("prompt"), field("model")},
                 "Identity of one task run; holds no live handles, so it can be logged and stored.", RecordGc::UntrackedWhilePlain)
        .build();

    // The first six fields are a positional contract with `make_run_context`, which passes them in
    // this order and names only the later two. Moving one of the six means changing that call as
    // well.
    record_class(m, "RunContext",
                 {field("session"), field("sandbox"), field("event_queue"), field("cancel_event"), field("resume_event"),
                  field("paused_event"), field("handoff_message", py::none()), field("noop_count", 0),
                  field_factory("retrieve_files", list_factory), hidden(field("_last_message", py::none())),
                  hidden(field("_pending_takeover_reason", py::none())), hidden(field("_resume_history", py::none())),
                  hidden(field("_captured_history", py::none())), hidden(field("_auto_resume", false)),
                  hidden(field("_failure", py::none())), hidden(field("_desktop_released", py::none()))},
                 "Everything one run of BaseAgent.run needs: the run's AgentSession, the live\n"
                 "sandbox, the bounded event queue and the cancel, resume and paused events.\n\n"
                 "The builder supplies three fresh asyncio events: cancel_event clear,\n"
                 "resume_event set, paused_event clear. _auto_resume is true when every takeover of the\n"
                 "run is answered by resuming at once, with nobody to take over. _failure is the error\n"
                 "that ended the run with TASK_FAILED, when the agent had one. _desktop_released says why\n"
                 "the run's desktop was released under it, when it was.")
        .build();
    // Defines no `__set__` or `__delete__`. With either, Python would prefer the descriptor to the
    // value stored on the instance, and each read would make a new event.
    py::object signal = ClassBuilder(m, "_Signal")
                            .doc("A RunContext signal the runner leaves to be made when first read.")
                            .def("__init__", signal_init, {"self", "name", "initially_set"})
                            .def("__get__", signal_get, {"self", "instance", arg("owner", py::none())})
                            .build();
    py::object run_context = m.attr("RunContext");
    // Each name must equal the attribute it is assigned to, since `signal_get` stores the event
    // under it. `resume_event` alone starts set, because a new run is not paused.
    for (auto [name, initially_set] : {std::pair{"cancel_event", false}, std::pair{"resume_event", true}, std::pair{"paused_event", false}})
        run_context.attr(name) = signal(name, initially_set);
    py::object fresh_list = ClassBuilder(m, "_FreshList")
                                .doc("A RunContext list the runner leaves to be made when first read.")
                                .def("__init__", fresh_list_init, {"self", "name"})
                                .def("__get__", fresh_list_get, {"self", "instance", arg("owner", py::none())})
                                .build();
    // One name object serves as the class attribute and as the key for the stored list, so the two
    // cannot drift apart.
    const Name &files = run_context_fields::retrieve_files.name();
    setattr(run_context, files, fresh_list(py::reinterpret_borrow<py::object>(files.ptr())));
    s.run_context = run_context;
}

}  // namespace

// Gives None, the caller's own number or a new float, and otherwise raises: TypeError for the
// wrong kind of value, ValueError for a number out of range. Positive infinity is accepted.
py::object checked_seconds(py::handle value, const char *argument) {
    if (value.is_none()) return py::none();
    const std::string name = argument;
    // bool is a subclass of int and would pass the integer test, so True has to be excluded or it
    // would mean one second.
    bool exact = (PyFloat_Check(value.ptr()) || PyLong_Check(value.ptr())) && !PyBool_Check(value.ptr());
    // Other numeric types may go on: `Decimal("1.5")` is converted below and returned as the float
    // 1.5. Text such as "5" is no number to Python and is refused, and complex is named because
    // `PyNumber_Check` accepts it.
    if (!exact && (PyBool_Check(value.ptr()) || !PyNumber_Check(value.ptr()) || PyComplex_Check(value.ptr())))
        raise(PyExc_TypeError, name + " must be a number of seconds or None, got " + type_name(value));
    double seconds = PyFloat_AsDouble(value.ptr());
    // -1.0 is both the error signal and a possible value, so only a pending Python error tells
    // them apart. A real -1 goes on and is refused as negative.
    if (seconds == -1.0 && PyErr_Occurred()) {
        // An integer such as 10**400 does not fit a double. The pending error is cleared before
        // the clearer one is raised.
        if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
            PyErr_Clear();
            raise(PyExc_ValueError, name + " is beyond any number of seconds a float holds");
        }
        // A different error raised by the value's own conversion code is passed on unchanged.
        if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_ValueError)) throw py::error_already_set();
        PyErr_Clear();
        raise(PyExc_TypeError, name + " must be a number of seconds or None, got " + type_name(value));
    }
    // Needs its own test: comparisons with nan are false, so the check for negative values would
    // let it through.
    if (std::isnan(seconds)) raise(PyExc_ValueError, name + " must be a number of seconds, not nan");
    // A negative wait has no meaning: refused, -inf with the rest, rather
    // than read as "at once" (or, for -inf, as "never").
    if (seconds < 0) raise(PyExc_ValueError, name + " must be zero or more seconds (or None), got " + repr_of(value));
    // An int or float goes back as given, so 30 stays 30 and does not turn into 30.0.
    if (exact) return py::reinterpret_borrow<py::object>(value);
    return py::float_(seconds);
}

// Names the last two arguments of the call in `make_run_context`, in the same order as they are
// passed there.
constinit Keywords kw_built_run_context{"retrieve_files", "_resume_history"};

// The three signal fields have no default, so None is passed to satisfy the constructor and is
// then deleted from the instance. After that, a read finds the class's descriptor instead of the
// None.
py::object make_run_context(py::handle session, py::handle sandbox, py::handle event_queue, py::handle retrieve_files,
                            py::handle resume_history) {
    py::object none = py::none();
    py::object ctx = call_keywords(state->run_context, kw_built_run_context, session, sandbox, event_queue, none, none, none,
                                   retrieve_files, resume_history);
    // Left to their descriptors: made when first read. Most runs are never
    // cancelled or paused, and most retrieve no files; the agents check the
    // cancel signal without making it (cancel_requested), so a fleet whose
    // agents start together makes no burst of signals in its first steps.
    for (const Attr *signal : {&run_context_fields::cancel_event, &run_context_fields::resume_event, &run_context_fields::paused_event})
        if (PyObject_GenericSetAttr(ctx.ptr(), signal->name().ptr(), nullptr) < 0) throw py::error_already_set();
    // A null value means deletion. Only None is removed; a list the caller supplied, even an empty
    // one, stays in the context.
    if (retrieve_files.is_none() && PyObject_GenericSetAttr(ctx.ptr(), run_context_fields::retrieve_files.name().ptr(), nullptr) < 0)
        throw py::error_already_set();
    return ctx;
}

// For an exact RunContext this answers without making an event; other objects are read in the
// ordinary way.
bool cancel_requested(py::handle run_ctx) {
    py::object signal;
    if (Py_TYPE(run_ctx.ptr()) == reinterpret_cast<PyTypeObject *>(state->run_context.ptr())) {
        // The record's own lookup runs no Python code of a subclass while
        // peeking is set.
        peeking = true;
        // The C call reports failure by a null result instead of a C++ exception, so `peeking` is
        // reset before the error is thrown. Left set, it would make later first reads of a signal
        // give None.
        PyObject *found = PyObject_GetAttr(run_ctx.ptr(), run_context_fields::cancel_event.name().ptr());
        peeking = false;
        if (!found) throw py::error_already_set();
        signal = py::reinterpret_steal<py::object>(found);
        // None means that nobody has read the signal yet, so nobody can have set it.
        if (signal.is_none()) return false;
    } else {
        signal = run_context_fields::cancel_event.get(run_ctx);
    }
    return truthy(call_method(signal, n_is_set));
}

}  // namespace mrcu::types

MRCU_MODULE(mrcu::types::kModule, mrcu::types::init_module);
