// Endpoint parsing shared by the configuration check, the S3-compatible store
// and the OpenSandbox provider: one rule, so an endpoint written with https is
// never downgraded by a stale protocol setting.
#include "binding/function.hpp"
#include "binding/imports.hpp"
#include "binding/modules.hpp"

namespace {
using namespace mrcu;

constexpr const char *kSplitDoc = R"doc(Split an endpoint into (scheme, host).

An explicit "http://" or "https://" prefix (any letter case) wins over
``default_scheme`` and is returned lower-cased; without one,
``default_scheme`` comes back unchanged. Surrounding whitespace is trimmed,
then slashes at both ends of the host part; a port and a path stay.)doc";

void init_module(py::module_ &m) {
    m.doc() = "Endpoint scheme splitting.";
    py::object prefix = imp::re_compile()("^(https?)://", imp::re_ignorecase());
    m.attr("_SCHEME_PREFIX") = prefix;
    m.attr("split_scheme") = make_sync_function(
        FunctionSpec{"split_scheme", "split_scheme", "mirel_computer_use._urls", kSplitDoc, {arg("value"), arg("default_scheme", "http")}},
        [prefix](Args &a) -> py::object {
            py::object raw = a[0].attr("strip")();
            py::object match = prefix.attr("match")(raw);
            if (match.is_none()) return py::make_tuple(a[1], raw.attr("strip")("/"));
            Py_ssize_t end = match.attr("end")().cast<Py_ssize_t>();
            PyObject *rest = PySequence_GetSlice(raw.ptr(), end, PY_SSIZE_T_MAX);
            if (!rest) throw py::error_already_set();
            py::object host = py::reinterpret_steal<py::object>(rest).attr("strip")("/");
            return py::make_tuple(match.attr("group")(1).attr("lower")(), host);
        });
}

}  // namespace

MRCU_MODULE("mirel_computer_use._urls", init_module);
