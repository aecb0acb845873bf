// Component loggers and the process-wide logging set-up.
//
// With structlog present every component gets a lazy structlog logger with
// `component` bound. The logger is assembled from the pipeline in force at
// each call, so components that took their logger while the package loaded
// follow the pipeline `configure_logging` installs later (format, level and
// PII redaction). Without structlog the component logger is an adapter over
// the standard logger "mirel_computer_use.<component>" that accepts the same
// calls (event names with keyword fields, printf-style arguments).
#include "mirel_computer_use/observability/logging.hpp"

#include <cctype>
#include <cmath>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "binding/classes.hpp"
#include "binding/common_names.hpp"
#include "binding/function.hpp"
#include "binding/imports.hpp"
#include "binding/modules.hpp"
#include "binding/names.hpp"
#include "binding/optional_import.hpp"
#include "binding/truth.hpp"

namespace mrcu::observability {
using namespace mrcu::names;
namespace logging {
namespace {

constexpr const char *kModule = "mirel_computer_use.observability.logging";
constexpr const char *kPackageLogger = "mirel_computer_use";
constexpr int kMaxRedactionDepth = 32;

constexpr const char *kNoisyLoggers[] = {
    "core.telemetry", "computer", "cua_agent", "LiteLLM", "e2b.api", "e2b.api.client_sync", "httpx", "desktopenv.agent", "desktopenv",
};

// Keyword arguments of the standard logging calls; everything else a caller
// passes is a structured field.
constexpr const char *kStdlibKeywords[] = {"exc_info", "stack_info", "stacklevel", "extra"};

// structlog is a dependency of the package, but every use still degrades to
// the standard logging module when it cannot be imported.
constinit ImportedName structlog{"structlog"};
constinit ImportedName structlog_configure{"structlog", "configure"};
constinit ImportedName structlog_is_configured{"structlog", "is_configured"};
constinit ImportedName structlog_get_logger{"structlog", "get_logger"};
constinit ImportedName structlog_make_filtering_bound_logger{"structlog", "make_filtering_bound_logger"};
constinit ImportedName structlog_print_logger_factory{"structlog", "PrintLoggerFactory"};
constinit ImportedName structlog_merge_contextvars{"structlog.contextvars", "merge_contextvars"};
constinit ImportedName structlog_add_log_level{"structlog.processors", "add_log_level"};
constinit ImportedName structlog_time_stamper{"structlog.processors", "TimeStamper"};
constinit ImportedName structlog_stack_info_renderer{"structlog.processors", "StackInfoRenderer"};
constinit ImportedName structlog_format_exc_info{"structlog.processors", "format_exc_info"};
constinit ImportedName structlog_json_renderer{"structlog.processors", "JSONRenderer"};
constinit ImportedName structlog_console_renderer{"structlog.dev", "ConsoleRenderer"};

// The maker's PII handler (optional: redaction is skipped without it).
constinit ImportedName pii_handler_module{"mirel_observability.logs.regex_pii_logger_handler"};
constinit ImportedName init_pii_handler{"mirel_observability.logs.regex_pii_logger_handler", "init_regex_pii_logging_handler"};
constinit Name n_is_enabled_for{"isEnabledFor"};
constinit Name n_write{"write"};
constinit Name n_flush{"flush"};

struct State {
    py::object adapter_class;     // the standard-logging fallback adapter
    py::object redact_processor;  // _redact_pii, the structured pipeline step
    py::object standard_output;   // the _StandardOutput every structured line is printed to
    py::object json_serializer;   // _json_serialize, the JSON renderer's serializer
    // The encoder it keeps and the keyword arguments it was made with.
    py::object json_encoder, json_encoder_kw;
};
ModuleState<State> state{kModule};

constinit ImportedName json_encoder{"json", "JSONEncoder"};

// ---- the JSON renderer's serializer ----

constexpr int kMaxFastJsonDepth = 32;

// A str as json.dumps writes it by default (ensure_ascii): printable ASCII
// as it is, the short escapes, and \uXXXX (a surrogate pair beyond the
// basic plane) for everything else.
void append_json_string(std::string &out, PyObject *text) {
    static constexpr char kHex[] = "0123456789abcdef";
    const int kind = PyUnicode_KIND(text);
    const void *data = PyUnicode_DATA(text);
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    auto escape = [&](Py_UCS4 c) {
        out += "\\u";
        for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(c >> shift) & 0xf]);
    };
    out.push_back('"');
    for (Py_ssize_t i = 0; i < n; ++i) {
        const Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c >= ' ' && c <= '~' && c != '\\' && c != '"') {
            // A run of printable ASCII goes in as one block.
            Py_ssize_t end = i + 1;
            if (kind == PyUnicode_1BYTE_KIND) {
                const auto *bytes = static_cast<const unsigned char *>(data);
                while (end < n && bytes[end] >= ' ' && bytes[end] <= '~' && bytes[end] != '\\' && bytes[end] != '"') ++end;
                out.append(reinterpret_cast<const char *>(bytes) + i, static_cast<std::size_t>(end - i));
                i = end - 1;
            } else {
                out.push_back(static_cast<char>(c));
            }
            continue;
        }
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '"':
            out += "\\\"";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c >= 0x10000) {
                const Py_UCS4 v = c - 0x10000;
                escape(0xd800 | ((v >> 10) & 0x3ff));
                escape(0xdc00 | (v & 0x3ff));
            } else {
                escape(c);
            }
        }
    }
    out.push_back('"');
}

// The text of repr(x) by the base type's own repr (int or float), as the
// encoder takes it for their subclasses too.
bool append_repr(std::string &out, PyObject *obj, reprfunc repr) {
    PyObject *text = repr(obj);
    if (!text) return false;
    Py_ssize_t size = 0;
    const char *chars = PyUnicode_AsUTF8AndSize(text, &size);
    if (chars) out.append(chars, static_cast<std::size_t>(size));
    Py_DECREF(text);
    return chars != nullptr;
}

enum class Fast { Done, Other, Failed };

Fast append_json_float(std::string &out, PyObject *obj) {
    const double x = PyFloat_AS_DOUBLE(obj);
    if (std::isnan(x)) {
        out += "NaN";
    } else if (std::isinf(x)) {
        out += x > 0 ? "Infinity" : "-Infinity";
    } else if (!append_repr(out, obj, PyFloat_Type.tp_repr)) {
        return Fast::Failed;
    }
    return Fast::Done;
}

// Appends json.dumps(obj)'s text with its default settings (the renderer
// passes only `default`), for the values an event is made of: str, int,
// float, bool, None, and dicts, lists and tuples (the classes themselves:
// json reads a subclass through its items() or its iterator) of them.
// Fast::Other for anything else (a value for `default`, a key json refuses,
// nesting past kMaxFastJsonDepth), which the json module then encodes.
// Nothing here runs Python code (the reprs are int's and float's own), so
// no container changes while it is written and borrowed items stay valid.
Fast append_json(std::string &out, PyObject *obj, int depth) {
    if (PyUnicode_Check(obj)) {
        append_json_string(out, obj);
        return Fast::Done;
    }
    if (obj == Py_None || obj == Py_True || obj == Py_False) {
        out += obj == Py_None ? "null" : obj == Py_True ? "true" : "false";
        return Fast::Done;
    }
    if (PyLong_Check(obj)) return append_repr(out, obj, PyLong_Type.tp_repr) ? Fast::Done : Fast::Failed;
    if (PyFloat_Check(obj)) return append_json_float(out, obj);
    if (depth >= kMaxFastJsonDepth) return Fast::Other;
    if (PyList_CheckExact(obj) || PyTuple_CheckExact(obj)) {  // json iterates a subclass
        const bool list = PyList_CheckExact(obj);
        const Py_ssize_t n = list ? PyList_GET_SIZE(obj) : PyTuple_GET_SIZE(obj);
        out.push_back('[');
        for (Py_ssize_t i = 0; i < n; ++i) {
            if (i) out += ", ";
            PyObject *item = list ? PyList_GET_ITEM(obj, i) : PyTuple_GET_ITEM(obj, i);
            if (Fast got = append_json(out, item, depth + 1); got != Fast::Done) return got;
        }
        out.push_back(']');
        return Fast::Done;
    }
    if (PyDict_CheckExact(obj)) {  // a subclass may give other items(), which json reads
        out.push_back('{');
        Py_ssize_t pos = 0;
        PyObject *key = nullptr, *value = nullptr;
        bool first = true;
        while (PyDict_Next(obj, &pos, &key, &value)) {
            if (!first) out += ", ";
            first = false;
            if (PyUnicode_Check(key)) {
                append_json_string(out, key);
            } else if (key == Py_True || key == Py_False || key == Py_None) {
                out += key == Py_True ? "\"true\"" : key == Py_False ? "\"false\"" : "\"null\"";
            } else if (PyLong_Check(key) || PyFloat_Check(key)) {
                out.push_back('"');
                Fast got = PyLong_Check(key) ? (append_repr(out, key, PyLong_Type.tp_repr) ? Fast::Done : Fast::Failed)
                                             : append_json_float(out, key);
                if (got != Fast::Done) return got;
                out.push_back('"');
            } else {
                return Fast::Other;
            }
            out += ": ";
            if (Fast got = append_json(out, value, depth + 1); got != Fast::Done) return got;
        }
        out.push_back('}');
        return Fast::Done;
    }
    return Fast::Other;
}

// json.dumps(obj, **kw). A line's event (strings, numbers, flags and None,
// in dicts and lists) is written here when the renderer passes no keyword
// other than `default`, which such values never reach; anything else goes
// through one encoder kept for it: dumps makes a new encoder for every call
// given any keyword, and the text is the same. Made anew when the keywords
// change.
py::object json_serialize(py::object obj, py::dict kw) {
    const Py_ssize_t keywords = PyDict_GET_SIZE(kw.ptr());
    if (keywords == 0 || (keywords == 1 && PyDict_GetItemString(kw.ptr(), "default"))) {
        std::string out;
        out.reserve(256);
        Fast got = append_json(out, obj.ptr(), 0);
        if (got == Fast::Failed) throw py::error_already_set();
        if (got == Fast::Done) {
            PyObject *text = PyUnicode_DecodeASCII(out.data(), static_cast<Py_ssize_t>(out.size()), nullptr);
            if (!text) throw py::error_already_set();
            return py::reinterpret_steal<py::object>(text);
        }
    }
    State &s = state.get();
    if (!s.json_encoder || !equals(s.json_encoder_kw, kw)) {
        s.json_encoder = json_encoder()(**kw);
        s.json_encoder_kw = kw;
    }
    return s.json_encoder.attr("encode")(obj);
}

// ---- standard-logging fallback ----

py::str render_field(py::handle value) {
    if (PyUnicode_Check(value.ptr())) return py::reinterpret_borrow<py::str>(value);
    PyObject *r = PyObject_Repr(value.ptr());
    if (r) return py::reinterpret_steal<py::str>(r);
    // A field whose repr fails must not make the logging call fail.
    PyErr_Clear();
    return py::str("<" + std::string(Py_TYPE(value.ptr())->tp_name) + " object>");
}

// adapter.log(level, msg, *args, **kwargs): keyword fields (and fields bound
// with `bind`) are rendered as key=value after the message.
void adapter_log(py::object self, py::object level, py::object msg, py::tuple args, py::dict kwargs) {
    if (!truthy(self.attr(n_is_enabled_for)(level))) return;

    py::dict std_kwargs;
    for (const char *key : kStdlibKeywords) {
        if (kwargs.contains(key)) {
            std_kwargs[key] = kwargs[key];
            PyDict_DelItemString(kwargs.ptr(), key);
        }
    }
    py::dict fields;
    py::object bound = self.attr("extra");
    if (!bound.is_none()) fields.attr("update")(bound);
    fields.attr("update")(kwargs);
    if (PyDict_Size(fields.ptr()) > 0) {
        py::list parts;
        for (auto item : fields) parts.append(py::str(item.first) + py::str("=") + render_field(item.second));
        py::str suffix = py::str(" ").attr("join")(parts);
        // Field text must not be taken for placeholders of the printf arguments.
        if (!args.empty()) suffix = suffix.attr("replace")("%", "%%");
        msg = py::str(msg) + py::str(" ") + suffix;
    }
    self.attr("logger").attr("log")(level, msg, *args, **std_kwargs);
}

py::object adapter_bind(py::object self, py::dict more) {
    py::dict fields;
    py::object bound = self.attr("extra");
    if (!bound.is_none()) fields.attr("update")(bound);
    fields.attr("update")(more);
    return py::type::of(self)(self.attr("logger"), fields);
}

py::object make_adapter_class(py::module_ &m) {
    return ClassBuilder(m, "_StdlibComponentLogger")
        .base(imp::logging_logger_adapter())
        .doc("Component logger over the standard logging module, used when structlog is not installed.\n\n"
             "Accepts the calls made on structlog loggers: an event name with keyword fields\n"
             "(rendered as key=value after the message) and printf-style arguments.")
        .def("log", adapter_log, {"self", "level", "msg", varargs("args"), varkw("kwargs")})
        .def("bind", adapter_bind, {"self", varkw("fields")}, "A new logger with `fields` added to every line.")
        .build();
}

// ---- where structured lines go ----

// Standard output as a log sink that never fails its caller. Every line is
// written to the current sys.stdout (so redirections keep working); a line
// the stream cannot encode (a lone surrogate in a path or in an error's
// traceback, a console that is not UTF-8) is written with backslash escapes,
// and a stream that is closed or whose reader went away costs the line. A
// log call is made from the middle of a run's clean-up or an agent's failure
// path: it must never be what ends them.
bool write_failed_quietly(py::error_already_set &e) { return e.matches(PyExc_OSError) || e.matches(PyExc_ValueError); }

py::object output_write(py::object self, py::object text) {
    py::handle out = PySys_GetObject("stdout");  // borrowed
    if (!out || out.is_none()) return py::none();
    try {
        return call_method(out, n_write, text);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_UnicodeEncodeError)) {
            if (write_failed_quietly(e)) return py::none();
            throw;
        }
    }
    try {
        py::object encoding = py::getattr(out, "encoding", py::none());
        if (encoding.is_none()) encoding = py::str("utf-8");
        py::object escaped = text.attr("encode")(encoding, "backslashreplace").attr("decode")(encoding);
        return call_method(out, n_write, escaped);
    } catch (py::error_already_set &e) {
        if (write_failed_quietly(e)) return py::none();
        throw;
    }
}

void output_flush(py::object self) {
    py::handle out = PySys_GetObject("stdout");
    if (!out || out.is_none()) return;
    try {
        call_method(out, n_flush);
    } catch (py::error_already_set &e) {
        if (!write_failed_quietly(e)) throw;
    }
}

py::object make_output_class(py::module_ &m) {
    return ClassBuilder(m, "_StandardOutput")
        .doc("sys.stdout as the structured log lines' sink: lines it cannot encode are written with\n"
             "backslash escapes, and a closed or broken stream drops the line instead of raising.")
        .def("write", output_write, {"self", "text"})
        .def("flush", output_flush, {"self"})
        .build();
}

// ---- structlog pipelines ----

// Installs a structlog pipeline: the shared steps, then `extra` (in order),
// rendering lines at `level` and above to standard output.
void install_pipeline(int level, const std::vector<py::object> &extra) {
    py::list processors;
    processors.append(structlog_merge_contextvars());
    processors.append(structlog_add_log_level());
    processors.append(structlog_time_stamper()(py::arg("fmt") = "iso"));
    for (const py::object &step : extra) processors.append(step);
    structlog_configure()(py::arg("processors") = processors, py::arg("wrapper_class") = structlog_make_filtering_bound_logger()(level),
                          py::arg("context_class") = imp::builtins_dict(),
                          py::arg("logger_factory") = structlog_print_logger_factory()(state->standard_output));
}

void install_minimal_pipeline() {
    install_pipeline(kInfo, {py::reinterpret_borrow<py::object>(structlog_format_exc_info()), structlog_console_renderer()()});
}

py::object get_logger(py::object component) {
    try {
        if (!structlog_is_configured()().cast<bool>()) install_minimal_pipeline();
        py::dict initial;
        initial["component"] = component;
        return structlog_get_logger()(**initial);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ImportError)) throw;
    }
    py::object std_logger = imp::logging_get_logger()(py::str("mirel_computer_use.") + py::str(component));
    return state->adapter_class(std_logger, py::dict());
}

// The standard level number of a level name (any letter case); INFO for an
// unknown name.
int level_number(std::string name) {
    for (char &c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    py::dict levels = imp::logging_level_names_mapping()();
    py::str key(name);
    return levels.contains(key) ? levels[key].cast<int>() : kInfo;
}

void suppress_noisy_loggers(py::object level) {
    if (level.cast<int>() <= kDebug) return;
    for (py::handle name : state.attr("_NOISY_THIRD_PARTY_LOGGERS")) imp::logging_get_logger()(name).attr("setLevel")(kWarning);
}

// Calls the maker's PII handler initialisation for the package logger and
// remembers the handlers and filters it attached there, so the structured
// events can be passed through the same redaction.
void install_pii_handler() {
    py::object init = try_import(pii_handler_module, init_pii_handler);
    if (!init) return;
    py::object target = imp::logging_get_logger()(kPackageLogger);
    py::list before;
    for (py::handle h : target.attr("handlers")) before.append(h);
    for (py::handle f : target.attr("filters")) before.append(f);
    init(py::arg("logger_name") = kPackageLogger, py::arg("pii_regex_process_enabled") = true);
    py::list known = state.attr("_pii_filters");
    auto remember = [&](py::handle obj) {
        if (!before.contains(obj) && !known.contains(obj)) known.append(obj);
    };
    for (py::handle h : target.attr("handlers")) remember(h);
    for (py::handle f : target.attr("filters")) remember(f);
}

// The level of a structlog method name ("exception" logs at ERROR).
int level_of_method(py::handle method_name) {
    std::string name = str_of(method_name);
    return level_number(name == "exception" ? "error" : name);
}

// Text passed through the filters of the PII handler(s) on the package
// logger, as a record of that logger at `level`.
struct Redactor {
    py::list filters;  // the PII handler's objects still attached
    int level;

    py::object text(py::handle value) const {
        py::object record = imp::logging_log_record()(kPackageLogger, level, "", 0, value, py::none(), py::none());
        py::handle record_type = imp::logging_log_record();
        for (py::handle f : filters) {
            py::object result = f.attr("filter")(record);
            if (py::isinstance(result, record_type)) record = result;
        }
        return record.attr("getMessage")();
    }

    // Strings anywhere in the value are redacted; numbers, flags and None keep
    // their type; any other object, and containers nested deeper than any
    // sane event (self-references included), are redacted in the text form
    // both renderers would print for them (their repr).
    py::object value(py::handle v, int depth = 0) const {
        PyObject *o = v.ptr();
        if (PyUnicode_Check(o)) return text(v);
        if (o == Py_None || PyBool_Check(o) || PyLong_Check(o) || PyFloat_Check(o)) return py::reinterpret_borrow<py::object>(v);
        if (depth < kMaxRedactionDepth && PyDict_Check(o)) {
            py::dict out;
            for (auto item : py::reinterpret_borrow<py::dict>(v)) out[item.first] = value(item.second, depth + 1);
            return out;
        }
        if (depth < kMaxRedactionDepth && (PyList_Check(o) || PyTuple_Check(o))) {
            py::list out;
            for (py::handle item : v) out.append(value(item, depth + 1));
            if (PyTuple_Check(o)) return py::tuple(out);
            return out;
        }
        return text(py::repr(v));
    }
};

// Structured pipeline step, right before the renderer, while PII redaction
// is on: every value of the event goes through the same redaction as the
// standard records of the package logger, so both renderers print the same
// layout with the personal data replaced.
py::object redact_event(py::object logger, py::object method_name, py::object event) {
    py::list known = state.attr("_pii_filters");
    if (known.empty() || !PyDict_Check(event.ptr())) return event;
    py::object target = imp::logging_get_logger()(kPackageLogger);
    py::object handlers = target.attr("handlers"), filters = target.attr("filters");
    Redactor redactor{py::list(), level_of_method(method_name)};
    for (py::handle f : known)
        if (handlers.contains(f) || filters.contains(f)) redactor.filters.append(f);  // skip ones detached since
    if (redactor.filters.empty()) return event;
    return redactor.value(event);
}

void configure_logging(py::object config) {
    int level = level_number(py::str(config.attr("log_level")).cast<std::string>());
    bool pii = truthy(config.attr("pii_redaction_enabled"));
    if (try_import(structlog)) {
        bool json = py::object(config.attr("log_format")).equal(py::str("json"));
        py::object renderer = json ? structlog_json_renderer()(py::arg("serializer") = state->json_serializer)
                                   : structlog_console_renderer()();
        std::vector<py::object> steps{structlog_stack_info_renderer()(), py::reinterpret_borrow<py::object>(structlog_format_exc_info())};
        if (pii) steps.push_back(state->redact_processor);
        steps.push_back(renderer);
        install_pipeline(level, steps);
    }
    imp::logging_basic_config()(py::arg("level") = level);
    suppress_noisy_loggers(py::int_(level));
    // Without structlog the standard records are what this system logs, so
    // the redaction the caller asked for applies to them as well.
    if (pii) install_pii_handler();
}

// ---- levels that are dropped, loggers that are kept ----

constinit ImportedName structlog_config_module{"structlog._config"};
constinit ImportedName structlog_lazy_proxy{"structlog._config", "BoundLoggerLazyProxy"};
constinit ImportedName structlog_config{"structlog._config", "_CONFIG"};
constinit Name n_wrapper_class{"_wrapper_class"};
constinit Name n_default_wrapper_class{"default_wrapper_class"};
constinit Name n_default_processors{"default_processors"};
constinit Name n_logger_factory{"logger_factory"};
constinit Name n_default_context_class{"default_context_class"};
constinit Name n_get_effective_level{"get_effective_level"};
constinit Name n_bind{"bind"};

// The lowest level a structlog wrapper class writes: the filtering classes
// of make_filtering_bound_logger know theirs (get_effective_level, which
// reads nothing of the instance); -1 for any other class. Kept per class:
// those classes are made once per level and never change.
int lowest_level(py::handle cls) {
    static auto *known = new std::unordered_map<PyObject *, int>();  // classes kept alive below, never destroyed
    auto it = known->find(cls.ptr());
    if (it != known->end()) return it->second;
    int level = -1;
    PyObject *getter = nullptr;
    if (get_optional_attr(cls.ptr(), n_get_effective_level.ptr(), &getter) > 0) {
        py::object fn = py::reinterpret_steal<py::object>(getter);
        try {
            py::object got = fn(py::none());
            if (PyLong_Check(got.ptr())) level = got.cast<int>();
        } catch (py::error_already_set &e) {
            if (!is_ordinary(e)) throw;
        }
    } else if (PyErr_Occurred()) {
        PyErr_Clear();
    }
    Py_INCREF(cls.ptr());
    known->emplace(cls.ptr(), level);
    return level;
}

constexpr std::size_t kKeptLoggers = 64;

// A component's bound logger and the pipeline it was bound under. The
// objects are held, so none of the identities compared can be reused.
struct Bound {
    py::object proxy, processors, wrapper, factory, context_class;
    py::object logger;
};

py::object writer_or_raise(py::handle logger, int level) {
    py::object proxy_class = try_import(structlog_config_module, structlog_lazy_proxy);
    if (proxy_class && Py_TYPE(logger.ptr()) == reinterpret_cast<PyTypeObject *>(proxy_class.ptr())) {
        py::handle config = structlog_config();
        py::object wrapper = getattr(logger, n_wrapper_class);
        if (wrapper.is_none()) wrapper = getattr(config, n_default_wrapper_class);
        int lowest = lowest_level(wrapper);
        if (lowest >= 0 && level < lowest) return py::object();
        static auto *kept = new std::unordered_map<PyObject *, Bound>();  // one per component logger; never destroyed
        py::object processors = getattr(config, n_default_processors);
        py::object factory = getattr(config, n_logger_factory);
        py::object context_class = getattr(config, n_default_context_class);
        auto it = kept->find(logger.ptr());
        if (it != kept->end() && it->second.processors.is(processors) && it->second.wrapper.is(wrapper) && it->second.factory.is(factory) &&
            it->second.context_class.is(context_class))
            return it->second.logger;
        Bound made{py::reinterpret_borrow<py::object>(logger), processors, wrapper, factory, context_class, call_method(logger, n_bind)};
        py::object bound = made.logger;
        // The package has a handful of component loggers; many more means
        // loggers are being swapped in (tests, a host's own): start over
        // rather than keep every one ever seen alive.
        if (it == kept->end() && kept->size() >= kKeptLoggers) kept->clear();
        (*kept)[logger.ptr()] = std::move(made);
        return bound;
    }
    if (py::isinstance(logger, state->adapter_class) && !truthy(call_method(logger, n_is_enabled_for, py::int_(level))))
        return py::object();
    return py::reinterpret_borrow<py::object>(logger);
}

void init_module(py::module_ &m) {
    State &s = state.init(m);
    m.doc() = "Component loggers and logging set-up.";

    py::list noisy;
    for (const char *name : kNoisyLoggers) noisy.append(name);
    m.attr("_NOISY_THIRD_PARTY_LOGGERS") = noisy;
    m.attr("_pii_filters") = py::list();
    s.adapter_class = make_adapter_class(m);
    s.standard_output = make_output_class(m)();

    def(m, "get_logger", get_logger, {"component"},
        "Structured logger of a component, with `component` bound on every line.\n\n"
        "The first call installs a minimal console pipeline at INFO when structlog is not\n"
        "configured yet. Without structlog, an adapter over the standard logger\n"
        "\"mirel_computer_use.<component>\".");
    def(m, "configure_logging", configure_logging, {"config"},
        "Installs the process-wide logging from `log_level`, `log_format` and `pii_redaction_enabled`.");
    def(m, "_suppress_noisy_loggers", suppress_noisy_loggers, {"level"},
        "Sets the chatty outside loggers to WARNING unless `level` is DEBUG or lower.");
    s.json_serializer = def(m, "_json_serialize", json_serialize, {"obj", varkw("kw")},
                            "json.dumps(obj, **kw), through one encoder kept while the keywords stay the same.");
    s.redact_processor = def(m, "_redact_pii", redact_event, {"logger", "method_name", "event_dict"},
                             "Structured pipeline step: passes every value of the event through the PII handler's redaction.");
}

}  // namespace
}  // namespace logging

py::object log_context_var(const char *key) {
    static auto *known = new std::unordered_map<std::string, PyObject *>();  // kept for good
    auto it = known->find(key);
    if (it != known->end()) return py::reinterpret_borrow<py::object>(it->second);
    py::object bind = try_import(structlog_contextvars, bind_contextvars);
    if (!bind) return py::object();
    // Made (or found) the way structlog makes it, and read from the token of
    // a binding that is undone at once.
    py::dict fields;
    fields[py::str(key)] = py::ellipsis();
    py::object tokens = bind(**fields);
    py::object token = tokens[py::str(key)];
    py::object var = token.attr("var");
    if (PyContextVar_Reset(var.ptr(), token.ptr()) < 0) throw py::error_already_set();
    known->emplace(key, Py_NewRef(var.ptr()));
    return var;
}

namespace {

std::vector<PyObject *> referents_of(PyObject *o) {
    std::vector<PyObject *> found;
    traverseproc traverse = Py_TYPE(o)->tp_traverse;
    if (traverse)
        traverse(
            o,
            [](PyObject *referent, void *list) {
                static_cast<std::vector<PyObject *> *>(list)->push_back(referent);
                return 0;
            },
            &found);
    return found;
}

bool is_type(PyObject *o, std::string_view name) { return name == Py_TYPE(o)->tp_name; }

// Whether the mapping node `node`, and each node below it, holds nothing but
// context variables and values no reference cycle can pass through (the
// ids are text); the nodes are gathered in `nodes`. A 32-bit hash is spread
// over at most seven levels.
bool holds_only_plain(PyObject *node, std::vector<PyObject *> &nodes, int depth = 0) {
    if (depth > 7) return false;
    nodes.push_back(node);
    for (PyObject *held : referents_of(node)) {
        if (Py_TYPE(held) == Py_TYPE(node)) {
            if (!holds_only_plain(held, nodes, depth + 1)) return false;
        } else if (!PyContextVar_CheckExact(held) && PyObject_IS_GC(held)) {
            return false;
        }
    }
    return true;
}

// Binding a variable gives the context a new mapping (the `hamt` and its
// nodes), which CPython keeps in the collector's lists whatever it holds.
// A run's mapping lives as long as its task and holds only the variables
// structlog keeps for good and text: no cycle can pass through it, so it is
// left out of those lists, as CPython leaves out a tuple of plain values,
// instead of being walked by every full pass while the run lives. A mapping
// holding anything else (a variable of the caller's bound to an object)
// stays in. The mapping is immutable: a later binding makes new nodes,
// which CPython tracks as always.
void leave_plain_mapping_untracked(PyObject *context) {
    std::vector<PyObject *> held = referents_of(context);
    if (held.size() != 1 || !is_type(held[0], "hamt")) return;
    PyObject *mapping = held[0];
    std::vector<PyObject *> root = referents_of(mapping);
    if (root.size() != 1 || !is_type(root[0], "hamt_bitmap_node")) return;
    std::vector<PyObject *> nodes;
    if (!holds_only_plain(root[0], nodes)) return;
    for (PyObject *node : nodes)
        if (PyObject_GC_IsTracked(node)) PyObject_GC_UnTrack(node);
    if (PyObject_GC_IsTracked(mapping)) PyObject_GC_UnTrack(mapping);
}

}  // namespace

py::object run_log_context(py::handle session_id, py::handle task_id) {
    py::object context = py::reinterpret_steal<py::object>(PyContext_CopyCurrent());
    if (!context) throw py::error_already_set();
    py::object session_var = log_context_var("session_id");
    if (!session_var) return context;
    py::object task_var = log_context_var("task_id");
    if (PyContext_Enter(context.ptr()) < 0) throw py::error_already_set();
    PyObject *a = PyContextVar_Set(session_var.ptr(), session_id.ptr());
    PyObject *b = a && !task_id.is_none() ? PyContextVar_Set(task_var.ptr(), task_id.ptr()) : nullptr;
    bool failed = !a || (!task_id.is_none() && !b);
    Py_XDECREF(a);
    Py_XDECREF(b);
    PyObject *pending = failed ? fetch_exception() : nullptr;
    if (PyContext_Exit(context.ptr()) < 0) {
        Py_XDECREF(pending);
        throw py::error_already_set();
    }
    if (pending) {
        restore_exception(pending);
        throw py::error_already_set();
    }
    leave_plain_mapping_untracked(context.ptr());
    return context;
}

int level_of(const char *method) {
    std::string_view name(method);
    if (name == "debug") return kDebug;
    if (name == "info") return kInfo;
    if (name == "warning" || name == "warn") return kWarning;
    if (name == "error" || name == "exception") return kError;
    if (name == "critical" || name == "fatal") return 50;
    return 0;  // unknown: never taken for dropped
}

namespace {

constinit Name n_debug{"debug"};
constinit Name n_info{"info"};
constinit Name n_critical{"critical"};

// The interned method name of a level (null for any other text).
const Name *method_name(const char *level) {
    for (const Name *name : {&n_info, &n_debug, &n_warning, &n_error, &n_exception, &n_critical})
        if (std::string_view(level) == name->text()) return name;
    return nullptr;
}

}  // namespace

void log_fields(py::handle logger, const char *level, const char *event, const py::dict &fields) {
    try {
        py::object writer = line_writer(logger, level_of(level));
        if (!writer) return;
        const Name *method = method_name(level);
        if (!method) {
            writer.attr(level)(event, **fields);
            return;
        }
        // writer.<level>(event, **fields) as one vectorcall: the values stay
        // borrowed from `fields`, which the caller holds through the call.
        const Py_ssize_t count = PyDict_GET_SIZE(fields.ptr());
        py::str text(event);
        py::tuple keywords(count);
        std::vector<PyObject *> args{nullptr, writer.ptr(), text.ptr()};
        args.reserve(static_cast<std::size_t>(count) + 3);
        Py_ssize_t pos = 0, i = 0;
        PyObject *key = nullptr, *value = nullptr;
        while (PyDict_Next(fields.ptr(), &pos, &key, &value)) {
            if (!PyUnicode_Check(key)) raise(PyExc_TypeError, "log fields must be named by strings");
            PyTuple_SET_ITEM(keywords.ptr(), i++, Py_NewRef(key));
            args.push_back(value);
        }
        PyObject *done = PyObject_VectorcallMethod(method->ptr(), args.data() + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                                   count ? keywords.ptr() : nullptr);
        if (!done) throw py::error_already_set();
        Py_DECREF(done);
    } catch (py::error_already_set &e) {
        if (!is_ordinary(e)) throw;
    }
}

py::object line_writer(py::handle logger, int level) {
    try {
        return logging::writer_or_raise(logger, level);
    } catch (py::error_already_set &e) {
        if (!is_ordinary(e)) throw;
    }
    return py::reinterpret_borrow<py::object>(logger);
}

}  // namespace mrcu::observability

MRCU_MODULE(mrcu::observability::logging::kModule, mrcu::observability::logging::init_module);
