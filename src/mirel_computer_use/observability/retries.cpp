// Retry presets for asynchronous operations.
//
// tenacity chooses its async path with `iscoroutinefunction` and, since 9.1.3,
// calls any other callable without awaiting it, so its `retry` decorator is
// not used here: the wrapper is one of our coroutine functions that drives
// `AsyncRetrying` in its loop form, which works the same for C++ coroutine
// functions and Python `async def` alike. The wrapper mirrors the wrapped
// operation's parameters so `inspect.signature` and method binding behave as
// on the operation itself.
#include "mirel_computer_use/observability/retries.hpp"

#include "binding/function.hpp"
#include "binding/imports.hpp"
#include "binding/modules.hpp"
#include "binding/optional_import.hpp"
#include "binding/truth.hpp"
#include "mirel_computer_use/errors.hpp"
#include "mirel_computer_use/observability/logging.hpp"

namespace mrcu::observability::retries {
namespace {

constexpr const char *kModule = "mirel_computer_use.observability.retries";

// tenacity is a dependency of the package; without it every preset is the
// identity decorator.
constinit ImportedName tenacity{"tenacity"};
constinit ImportedName tenacity_async_retrying{"tenacity", "AsyncRetrying"};
constinit ImportedName tenacity_retry_if_exception_type{"tenacity", "retry_if_exception_type"};
constinit ImportedName tenacity_stop_after_attempt{"tenacity", "stop_after_attempt"};
constinit ImportedName tenacity_wait_exponential_jitter{"tenacity", "wait_exponential_jitter"};
constinit ImportedName tenacity_before_sleep_log{"tenacity", "before_sleep_log"};

struct State {
    py::object noop;  // the identity decorator, handed out without tenacity
};
ModuleState<State> state{kModule};

// How a mirrored parameter is passed on to the wrapped operation.
enum class PassAs { Positional, VarPositional, Keyword, VarKeyword };

struct CallLayout {
    std::vector<PassAs> kinds;
    py::list names;  // held by the wrapper, as a tuple, with the policy and the operation
};

constexpr const char *kFinal = "_mrcu_final";

// fn(*args, **kwargs), awaited: as one step, so that an error raised by the
// call itself (bad arguments, a plain function raising) is an attempt's
// outcome like an error of the await.
Coro call_operation(py::object fn, py::object args, py::object kwargs) { co_return co_await fn(*args, **kwargs); }

// One call of the wrapped operation under a fresh copy of the policy. Each
// attempt awaits the operation anew; tenacity decides from the recorded
// outcome whether to wait (an asyncio sleep, so other tasks run) and go on.
// Cancellation and other non-ordinary exits leave at once: they are never
// handed to the policy.
Coro retry_call(py::object policy, py::object fn, py::object args, py::object kwargs) {
    py::object retrying = policy.attr("copy")();
    py::object iterator = retrying.attr("__aiter__")();
    py::object anext = iterator.attr("__anext__");
    py::object result = py::none();
    bool first = true;
    while (true) {
        Outcome next = co_await try_await(anext());
        if (!next) {
            if (next.matches(PyExc_StopAsyncIteration)) break;
            next.rethrow();
        }
        py::object attempt = next.value();
        if (first) {
            // Names the operation in the before-sleep record.
            py::object retry_state = attempt.attr("retry_state");
            retry_state.attr("fn") = fn;
            retry_state.attr("args") = args;
            retry_state.attr("kwargs") = kwargs;
            first = false;
        }
        attempt.attr("__enter__")();
        Outcome outcome = co_await try_await(call_operation(fn, args, kwargs));
        if (outcome) {
            result = outcome.value();
            attempt.attr("__exit__")(py::none(), py::none(), py::none());
            continue;
        }
        py::object exc = outcome.error();
        // An answer that a later attempt would only get again (a store
        // refusing the credentials) goes to the caller at once.
        if (is_final(exc)) outcome.rethrow();
        py::object swallowed = attempt.attr("__exit__")(py::type::of(exc), exc, exc.attr("__traceback__"));
        if (!truthy(swallowed)) outcome.rethrow();
    }
    co_return result;
}

// Parameters of `fn` for the wrapper; (*args, **kwargs) when `fn` has no
// readable signature.
std::vector<Param> mirror_parameters(py::handle fn, CallLayout &layout) {
    std::vector<Param> params;
    py::object sig;
    try {
        sig = imp::inspect_signature()(fn);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
    }
    if (!sig) {
        params = {varargs("args"), varkw("kwargs")};
        layout.kinds = {PassAs::VarPositional, PassAs::VarKeyword};
        layout.names.append(py::str("args"));
        layout.names.append(py::str("kwargs"));
        return params;
    }
    py::handle P = imp::inspect_parameter();
    const py::object empty = P.attr("empty");
    const py::object positional_only = P.attr("POSITIONAL_ONLY"), positional_or_keyword = P.attr("POSITIONAL_OR_KEYWORD"),
                     var_positional = P.attr("VAR_POSITIONAL"), keyword_only = P.attr("KEYWORD_ONLY");
    for (py::handle p : sig.attr("parameters").attr("values")()) {
        std::string name = py::str(p.attr("name"));
        py::object kind = p.attr("kind");
        py::object def = p.attr("default");
        bool has_default = !def.is(empty);
        if (kind.equal(positional_only) || kind.equal(positional_or_keyword)) {
            params.push_back(has_default ? arg(name, def) : arg(name));
            layout.kinds.push_back(PassAs::Positional);
        } else if (kind.equal(var_positional)) {
            params.push_back(varargs(name));
            layout.kinds.push_back(PassAs::VarPositional);
        } else if (kind.equal(keyword_only)) {
            params.push_back(has_default ? kwonly(name, def) : kwonly(name));
            layout.kinds.push_back(PassAs::Keyword);
        } else {
            params.push_back(varkw(name));
            layout.kinds.push_back(PassAs::VarKeyword);
        }
        layout.names.append(py::str(name));
    }
    return params;
}

py::object optional_attr(py::handle obj, const char *name) {
    PyObject *out = nullptr;
    int r = get_optional_attr(obj.ptr(), name, &out);
    if (r < 0) throw py::error_already_set();
    return r ? py::reinterpret_steal<py::object>(out) : py::object();
}

std::string text_attr(py::handle obj, const char *name, const std::string &fallback) {
    py::object v = optional_attr(obj, name);
    if (v && PyUnicode_Check(v.ptr())) return utf8_of(v);
    return fallback;
}

// The decorated operation: a coroutine function with the parameters, names
// and documentation of `fn`, `__wrapped__` pointing at it. The wrapper holds
// the policy, `fn` and the parameter names as function objects hold them,
// where the collector sees them: `fn` often refers back to its class (the
// `__class__` cell of `super()`), which refers to the wrapper.
enum WrapperHeld : std::size_t { kPolicy, kOperation, kNames };

py::object wrap_with_policy(py::object policy, py::object fn) {
    CallLayout layout;
    std::vector<Param> params = mirror_parameters(fn, layout);
    std::string name = text_attr(fn, "__name__", "wrapped");
    FunctionSpec spec{name,
                      text_attr(fn, "__qualname__", name),
                      text_attr(fn, "__module__", ""),
                      "",
                      std::move(params),
                      {policy, fn, py::tuple(layout.names)}};
    py::object wrapper = make_async_function(std::move(spec), [kinds = std::move(layout.kinds)](Args &a) {
        py::tuple names = a.held(kNames);
        py::list positional;
        py::dict keywords;
        for (std::size_t i = 0; i < kinds.size(); ++i) {
            switch (kinds[i]) {
            case PassAs::Positional:
                positional.append(a[i]);
                break;
            case PassAs::VarPositional:
                for (py::handle v : a[i]) positional.append(v);
                break;
            case PassAs::Keyword:
                keywords[names[i]] = a[i];
                break;
            case PassAs::VarKeyword:
                keywords.attr("update")(a[i]);
                break;
            }
        }
        return retry_call(a.held(kPolicy), a.held(kOperation), py::tuple(positional), keywords);
    });
    py::object doc = optional_attr(fn, "__doc__");
    wrapper.attr("__doc__") = doc ? doc : py::none();
    py::object fn_dict = optional_attr(fn, "__dict__");
    if (fn_dict && PyDict_Check(fn_dict.ptr())) wrapper.attr("__dict__").attr("update")(fn_dict);
    wrapper.attr("__wrapped__") = fn;
    return wrapper;
}

py::object noop(py::object fn) { return fn; }

// tenacity 9.2 renamed the first wait `initial` to `multiplier` and warns on
// the old name; older releases know only `initial`.
py::object make_wait(py::handle wait_jitter, py::handle initial, py::handle max_wait, py::handle jitter) {
    py::object parameters = imp::inspect_signature()(wait_jitter).attr("parameters");
    const char *first = parameters.contains("multiplier") ? "multiplier" : "initial";
    return wait_jitter(py::arg(first) = initial, py::arg("max") = max_wait, py::arg("jitter") = jitter);
}

py::object make_retry(py::object error_types, py::object max_attempts, py::object initial, py::object max_wait, py::object jitter) {
    py::object async_retrying = try_import(tenacity, tenacity_async_retrying);
    py::object retry_if = try_import(tenacity, tenacity_retry_if_exception_type);
    py::object stop_after = try_import(tenacity, tenacity_stop_after_attempt);
    py::object wait_jitter = try_import(tenacity, tenacity_wait_exponential_jitter);
    py::object before_sleep_log = try_import(tenacity, tenacity_before_sleep_log);
    if (!async_retrying || !retry_if || !stop_after || !wait_jitter || !before_sleep_log) return state->noop;

    py::object policy = async_retrying(py::arg("retry") = retry_if(error_types), py::arg("stop") = stop_after(max_attempts),
                                       py::arg("wait") = make_wait(wait_jitter, initial, max_wait, jitter),
                                       py::arg("before_sleep") = before_sleep_log(state.attr("logger"), kWarning),
                                       py::arg("reraise") = true);
    py::object decorator = make_function(state.module(), "decorator", partial(wrap_with_policy, policy), {"fn"},
                                         "Wraps an asynchronous operation with the retry policy.");
    decorator.attr("__qualname__") = "_make_retry.<locals>.decorator";
    return decorator;
}

struct Preset {
    const char *name;
    errors::ErrorClass error;
    int attempts;
    double initial;
    double max_wait;
    const char *doc;
};

constexpr Preset kPresets[] = {
    {"retry_provision", errors::SandboxProvisionError, 3, 2.0, 60.0,
     "Retry decorator for sandbox provisioning: SandboxProvisionError, 3 attempts, waits from 2 s up to 60 s."},
    {"retry_artifact", errors::ArtifactStoreError, 4, 1.0, 30.0,
     "Retry decorator for artifact-store uploads: ArtifactStoreError, 4 attempts, waits from 1 s up to 30 s."},
    {"retry_desktop", errors::DesktopError, 2, 0.5, 5.0,
     "Retry decorator for desktop actions: DesktopError, 2 attempts, waits from 0.5 s up to 5 s."},
};

// A preset: the retry decorator `make(error_types, **settings)` gives.
py::object make_preset(py::object make, py::object error_types, py::dict settings) { return make(error_types, **settings); }

void init_module(py::module_ &m) {
    State &s = state.init(m);
    m.doc() = "Retry presets for provisioning, desktop actions and artifact uploads.";
    m.attr("logger") = imp::logging_get_logger()("mirel_computer_use.retries");

    s.noop = def(m, "_noop", noop, {"fn"}, "Identity decorator: returns `fn` unchanged.");
    py::object make = def(m, "_make_retry", make_retry,
                          {"error_types", kwonly("max_attempts"), kwonly("initial"), kwonly("max_wait"), kwonly("jitter", 1.0)},
                          "Decorator retrying an asynchronous operation on `error_types` with exponential back-off and jitter.\n\n"
                          "Without tenacity the identity decorator is returned.");
    for (const Preset &p : kPresets) {
        py::dict settings;
        settings["max_attempts"] = p.attempts;
        settings["initial"] = p.initial;
        settings["max_wait"] = p.max_wait;
        def(m, p.name, partial(make_preset, make, py::make_tuple(p.error.get()), settings), {}, p.doc);
    }
}

}  // namespace
}  // namespace mrcu::observability::retries

namespace mrcu::observability {

void mark_final(py::handle error) {
    if (PyObject_SetAttrString(error.ptr(), retries::kFinal, Py_True) < 0) throw py::error_already_set();
}

bool is_final(py::handle error) {
    PyObject *mark = nullptr;
    if (get_optional_attr(error.ptr(), retries::kFinal, &mark) < 0) throw py::error_already_set();
    if (!mark) return false;
    int truth = PyObject_IsTrue(mark);
    Py_DECREF(mark);
    if (truth < 0) throw py::error_already_set();
    return truth == 1;
}

}  // namespace mrcu::observability

MRCU_MODULE(mrcu::observability::retries::kModule, mrcu::observability::retries::init_module);
