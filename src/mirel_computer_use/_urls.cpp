// mirel_computer_use._urls: endpoint parsing shared by the configuration
// check, the S3-compatible store and the OpenSandbox provider (one rule, so
// an endpoint written with https is never downgraded by a stale protocol
// setting), and the shortening of URLs before they reach a log line.
#include "mirel_computer_use/_urls.hpp"

#include "binding/function.hpp"
#include "binding/imports.hpp"
#include "binding/modules.hpp"

namespace mrcu::urls {
namespace {

constexpr const char *kModule = "mirel_computer_use._urls";

constexpr const char *kSplitDoc = R"doc(Split an endpoint into (scheme, host).

An explicit "http://" or "https://" prefix (any letter case) wins over
``default_scheme`` and is returned lower-cased; without one,
``default_scheme`` comes back unchanged. Surrounding whitespace is trimmed,
then slashes at both ends of the host part; a port and a path stay.)doc";

// scheme "://", optional user info "...@", then host, port and path up to a
// query, a fragment, white space or a quote.
constexpr const char *kUrlPattern = R"re(([A-Za-z][A-Za-z0-9+.\-]*://)(?:[^\s/?#@"'<>]*@)?([^\s?#"'<>]*)(?:[?#][^\s"'<>]*)?)re";

struct State {
    py::object prefix;  // the http(s) prefix of split_scheme
    py::object url;     // kUrlPattern
};
ModuleState<State> state{kModule};

py::object split_scheme(py::object value, py::object default_scheme) {
    py::object raw = value.attr("strip")();
    py::object match = state->prefix.attr("match")(raw);
    if (match.is_none()) return py::make_tuple(default_scheme, raw.attr("strip")("/"));
    Py_ssize_t end = match.attr("end")().cast<Py_ssize_t>();
    PyObject *rest = PySequence_GetSlice(raw.ptr(), end, PY_SSIZE_T_MAX);
    if (!rest) throw py::error_already_set();
    py::object host = py::reinterpret_steal<py::object>(rest).attr("strip")("/");
    return py::make_tuple(match.attr("group")(1).attr("lower")(), host);
}

void init_module(py::module_ &m) {
    State &s = state.init(m);
    m.doc() = "Endpoint scheme splitting and URLs fit for logs.";
    s.prefix = imp::re_compile()("^(https?)://", imp::re_ignorecase());
    s.url = imp::re_compile()(kUrlPattern);
    m.attr("_SCHEME_PREFIX") = s.prefix;
    def(m, "split_scheme", split_scheme, {"value", arg("default_scheme", "http")}, kSplitDoc);
}

}  // namespace

py::object without_secrets(py::handle text) {
    if (text.is_none()) return py::none();
    py::object shown = PyUnicode_Check(text.ptr()) ? py::reinterpret_borrow<py::object>(text) : py::object(py::str(text));
    return state->url.attr("sub")("\\1\\2", shown);
}

}  // namespace mrcu::urls

MRCU_MODULE(mrcu::urls::kModule, mrcu::urls::init_module);
