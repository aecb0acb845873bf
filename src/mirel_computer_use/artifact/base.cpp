// mirel_computer_use.artifact.base: the abstract artifact store, and the
// naming rules the built-in stores share (artifact/base.hpp).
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
#include "mirel_computer_use/errors.hpp"

namespace mrcu::artifact {

namespace {
// Works on the Python str itself, with no conversion to UTF-8 first, so text holding lone
// surrogates can be searched too.
bool str_contains(py::handle text, const py::str &needle) {
    int r = PySequence_Contains(text.ptr(), needle.ptr());
    // A negative result means a Python error is already set; it is passed on, not read as "not
    // found".
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// Explicit ranges keep the answer independent of the C locale and well defined for negative char
// values.
bool ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
}  // namespace

// The type test comes first because the length call below needs a str; another type is a
// TypeError, a bad str a ValueError.
void check_session_id(py::handle session_id) {
    if (!py::isinstance<py::str>(session_id)) raise(PyExc_TypeError, "session_id must be a str, got " + type_name(session_id));
    // "." and ".." are compared with the whole id, so "..a" passes while "a/b" fails on its slash.
    // The NUL needle is built with an explicit length: as a plain C string it would be empty, and
    // an empty needle is found in every str.
    bool ok = PyUnicode_GetLength(session_id.ptr()) > 0 && !str_contains(session_id, py::str("/")) &&
              !str_contains(session_id, py::str("\0", 1)) && !session_id.equal(py::str(".")) && !session_id.equal(py::str(".."));
    if (!ok) raise(PyExc_ValueError, "session_id must be a single path component, got " + repr_of(session_id));
}

void check_extension(py::handle ext) {
    // The order matters: the length and ASCII tests need a str, and the conversion below needs
    // ASCII so that one char is one character. A non-str therefore also ends in the ValueError.
    bool ok = py::isinstance<py::str>(ext) && PyUnicode_GetLength(ext.ptr()) > 0 && PyUnicode_IS_ASCII(ext.ptr());
    if (ok) {
        // "png" passes; ".png" and "tar.gz" fail on the dot.
        for (char c : std::string(py::str(ext)))
            if (!ascii_alnum(c)) ok = false;
    }
    if (!ok) raise(PyExc_ValueError, "ext must be a non-empty alphanumeric file extension without a dot, got " + repr_of(ext));
}

// For example "/home/../a//b.txt" gives ["home", "a", "b.txt"]. Different paths can clean to the
// same list, as "a/b" and "a/../b" do, and then share one destination in a store.
py::list clean_sandbox_path(py::handle path) {
    require_str(path, "path");
    py::list kept;
    for (py::handle part : path.attr("split")("/")) {
        if (PyUnicode_GetLength(part.ptr()) == 0 || part.equal(py::str(".")) || part.equal(py::str(".."))) continue;
        // A name read with "surrogateescape" stands for the file system's
        // own bytes and is kept; any other lone surrogate names no file.
        if (!has_utf8_form(part)) {
            try {
                imp::os_fsencode()(part);
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_UnicodeEncodeError)) throw;
                raise(errors::ArtifactStoreError,
                      "path " + repr_of(path) + " cannot be stored: " + repr_of(part) + " holds a lone surrogate that names no file");
            }
        }
        // No file name holds a NUL: the desktop has no such file, and a
        // file-system call would end the name there, storing it elsewhere.
        if (str_contains(part, py::str("\0", 1)))
            raise(errors::ArtifactStoreError,
                  "path " + repr_of(path) + " cannot be stored: " + repr_of(part) + " holds a NUL character, which no file name has");
        // The str is kept unencoded; the local store encodes each component itself when it builds
        // the destination.
        kept.append(part);
    }
    // Reached for "/" or "../..". Without a component the local store would take its "files"
    // directory itself as the destination.
    if (kept.empty()) kept.append(py::str("file"));
    return kept;
}

// Nothing checks whether the name is already taken; uniqueness rests on the random UUID alone. The
// result satisfies is_history_name.
std::string new_history_name() {
    std::string hex = str_of(imp::uuid_uuid4()().attr("hex"));
    return "history-" + hex + ".json";
}

bool is_history_name(const std::string &name) {
    static constexpr std::string_view head = "history", tail = ".json";
    // Keeps head and tail from overlapping and the unsigned subtractions below from wrapping.
    if (name.size() < head.size() + tail.size()) return false;
    if (name.compare(0, head.size(), head) != 0) return false;
    if (name.compare(name.size() - tail.size(), tail.size(), tail) != 0) return false;
    // Only the middle is checked: in "history-3f.json" indexes 7 to 9, "-3f". An empty middle
    // passes, so "history.json" is accepted. A "/" or "." there is refused.
    for (std::size_t i = head.size(); i < name.size() - tail.size(); ++i) {
        char c = name[i];
        if (!ascii_alnum(c) && c != '-' && c != '_') return false;
    }
    return true;
}

// Python does the formatting, so no C integer width limits the number: 7 gives "0007", 12345 gives
// "12345".
std::string sequence_number(py::handle seq) { return str_of(py::str("{:04d}").attr("format")(seq)); }

namespace base {
namespace {

// base_artifact in base.hpp spells the same module name, so the two must change together.
constexpr const char *kModule = "mirel_computer_use.artifact.base";

void init_module(py::module_ &m) {
    m.doc() = "The artifact store interface.";
    // LocalArtifact derives from this class, overrides its eight operations with the same
    // parameter names and order, and turns supports_history on; a changed signature here has to be
    // repeated there.
    ClassBuilder(m, "BaseArtifact")
        .doc("Abstract artifact store.\n\n"
             "Persists step screenshots, files retrieved from the sandbox, the session\n"
             "recording and, when ``supports_history`` is true, the conversation history\n"
             "a resumed run needs. The save operations return an artifact URI (which may\n"
             "expire); ``save_history`` returns a stable history URI that ``load_history``\n"
             "and ``delete_history`` of a store built from the same configuration resolve.")
        .attr("supports_history", py::bool_(false))
        .abstract_async("save_screenshot", {"self", "session_id", "seq", "data"},
                        "Store the PNG bytes of one step and return an artifact URI.")
        .abstract_async("save_file", {"self", "session_id", "path", "data"},
                        "Store a file retrieved from the sandbox path ``path`` and return an artifact URI.")
        .abstract_async("save_recording", {"self", "session_id", "data", "ext"},
                        "Store the session recording (``ext`` without a dot) and return an artifact URI.")
        .optional_async("save_history", {"self", "session_id", "data"}, "Store a conversation-history document and return its history URI.")
        .optional_async("load_history", {"self", "uri"}, "Return the bytes of the history document named by ``uri``.")
        .optional_async("delete_history", {"self", "uri"}, "Delete the history document named by ``uri``; a missing one counts as deleted.")
        .optional_async("save_history_owner", {"self", "uri", "ref"},
                        "Record the snapshot ``ref`` as the owner of the history document named by ``uri``,\n"
                        "replacing an earlier record. Only a resume token that names that snapshot loads or\n"
                        "deletes the document; a store without owner records keeps no history for resume tokens.")
        .optional_async("load_history_owner", {"self", "uri"},
                        "The snapshot reference recorded as the owner of the history document named by ``uri``,\n"
                        "or None when none is recorded; raises FileNotFoundError when the document is gone.")
        .build();
}

}  // namespace
}  // namespace base
}  // namespace mrcu::artifact

MRCU_MODULE(mrcu::artifact::base::kModule, mrcu::artifact::base::init_module);
