// mirel_computer_use.artifact.base: the abstract artifact store.
//
// Users subclass BaseArtifact in Python. The three save operations are
// abstract; the history operations refuse with NotImplementedError by
// default, and callers branch on that error kind, so it must stay distinct
// from every failure a real store can raise.
#include "mirel_computer_use/artifact/base.hpp"

#include <string>

#include "binding/classes.hpp"
#include "binding/imports.hpp"
#include "binding/modules.hpp"

namespace mrcu {

namespace artifact {

namespace {
bool str_contains(py::handle text, const py::str &needle) {
    int r = PySequence_Contains(text.ptr(), needle.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

bool ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
}  // namespace

void check_session_id(py::handle session_id) {
    if (!py::isinstance<py::str>(session_id))
        raise(PyExc_TypeError, "session_id must be a str, got " + std::string(py::str(py::type::of(session_id).attr("__name__"))));
    bool ok = PyUnicode_GetLength(session_id.ptr()) > 0 && !str_contains(session_id, py::str("/")) &&
              !str_contains(session_id, py::str("\0", 1)) && !session_id.equal(py::str(".")) &&
              !session_id.equal(py::str(".."));
    if (!ok) raise(PyExc_ValueError, "session_id must be a single path component, got " + std::string(py::repr(session_id)));
}

void check_extension(py::handle ext) {
    bool ok = py::isinstance<py::str>(ext) && PyUnicode_GetLength(ext.ptr()) > 0 && PyUnicode_IS_ASCII(ext.ptr());
    if (ok) {
        for (char c : std::string(py::str(ext)))
            if (!ascii_alnum(c)) ok = false;
    }
    if (!ok)
        raise(PyExc_ValueError,
              "ext must be a non-empty alphanumeric file extension without a dot, got " + std::string(py::repr(ext)));
}

py::list clean_sandbox_path(py::handle path) {
    if (!py::isinstance<py::str>(path))
        raise(PyExc_TypeError, "path must be a str, got " + std::string(py::str(py::type::of(path).attr("__name__"))));
    py::list kept;
    for (py::handle part : path.attr("split")("/")) {
        if (PyUnicode_GetLength(part.ptr()) == 0 || part.equal(py::str(".")) || part.equal(py::str(".."))) continue;
        kept.append(part);
    }
    if (kept.empty()) kept.append(py::str("file"));
    return kept;
}

std::string new_history_name() {
    std::string hex = py::str(imp::uuid_uuid4()().attr("hex"));
    return "history-" + hex + ".json";
}

bool is_history_name(const std::string &name) {
    static constexpr std::string_view head = "history", tail = ".json";
    if (name.size() < head.size() + tail.size()) return false;
    if (name.compare(0, head.size(), head) != 0) return false;
    if (name.compare(name.size() - tail.size(), tail.size(), tail) != 0) return false;
    for (std::size_t i = head.size(); i < name.size() - tail.size(); ++i) {
        char c = name[i];
        if (!ascii_alnum(c) && c != '-' && c != '_') return false;
    }
    return true;
}

std::string sequence_number(py::handle seq) { return py::str(py::str("{:04d}").attr("format")(seq)); }

}  // namespace artifact

namespace {

void init_module(py::module_ &m) {
    m.doc() = "The artifact store interface.";
    ClassBuilder(m, "BaseArtifact")
        .doc("Abstract artifact store.\n\n"
             "Persists step screenshots, files retrieved from the sandbox, the session\n"
             "recording and, when ``supports_history`` is true, the conversation history\n"
             "a resumed run needs. The save operations return an artifact URI (which may\n"
             "expire); ``save_history`` returns a stable history URI that ``load_history``\n"
             "and ``delete_history`` of a store built from the same configuration resolve.")
        .attr("supports_history", py::bool_(false))
        .abstract_async("save_screenshot", {arg("self"), arg("session_id"), arg("seq"), arg("data")},
                        "Store the PNG bytes of one step and return an artifact URI.")
        .abstract_async("save_file", {arg("self"), arg("session_id"), arg("path"), arg("data")},
                        "Store a file retrieved from the sandbox path ``path`` and return an artifact URI.")
        .abstract_async("save_recording", {arg("self"), arg("session_id"), arg("data"), arg("ext")},
                        "Store the session recording (``ext`` without a dot) and return an artifact URI.")
        .optional_async("save_history", {arg("self"), arg("session_id"), arg("data")},
                        "Store a conversation-history document and return its history URI.")
        .optional_async("load_history", {arg("self"), arg("uri")}, "Return the bytes of the history document named by ``uri``.")
        .optional_async("delete_history", {arg("self"), arg("uri")},
                        "Delete the history document named by ``uri``; a missing one counts as deleted.")
        .build();
}

}  // namespace
}  // namespace mrcu

MRCU_MODULE("mirel_computer_use.artifact.base", mrcu::init_module);
