// mirel_computer_use.artifact.local: artifacts as files below a root
// directory, one directory per session, named by "file://" URIs.
//
// Every disk step goes through aiofiles, which runs the blocking call in the
// loop's default executor, so the event loop never waits on the disk. Paths
// are handled as the file system's bytes (os.fsencode), so names that are
// not valid UTF-8 survive the round trip through a URI.
#include <string>

#include "binding/async_with.hpp"
#include "binding/classes.hpp"
#include "binding/imports.hpp"
#include "binding/modules.hpp"
#include "mirel_computer_use/artifact/base.hpp"

namespace mrcu::artifact::local {
namespace {

constexpr const char *kModule = "mirel_computer_use.artifact.local";

// The file-I/O library runs each blocking call in the loop's default
// executor.
constinit ImportedName aiofiles_open{"aiofiles", "open"};
constinit ImportedName aiofiles_makedirs{"aiofiles.os", "makedirs"};
constinit ImportedName aiofiles_replace{"aiofiles.os", "replace"};
constinit ImportedName aiofiles_remove{"aiofiles.os", "remove"};

std::string to_bytes(py::handle path) { return std::string(py::bytes(imp::os_fsencode()(path))); }
py::object from_bytes(const std::string &path) { return imp::os_fsdecode()(py::bytes(path)); }

std::string join(const std::string &dir, const std::string &name) {
    if (!dir.empty() && dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

std::string parent_of(const std::string &path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

bool uri_safe(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.' || c == '_' ||
           c == '~' || c == '/';
}

std::string file_uri(const std::string &path) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out = "file://";
    for (unsigned char c : path) {
        if (uri_safe(c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;  // lower-case escapes are never produced, so never accepted
}

std::string root_of(py::handle self) { return to_bytes(self.attr("_root")); }

std::string session_dir(py::handle self, py::handle session_id) {
    check_session_id(session_id);
    return join(root_of(self), to_bytes(session_id));
}

Coro make_parent(std::string path) {
    co_await aiofiles_makedirs()(from_bytes(parent_of(path)), py::arg("exist_ok") = true);
    co_return py::none();
}

Coro write_body(py::object file, py::object data) {
    co_await file.attr("write")(std::move(data));
    co_return py::none();
}

Coro read_body(py::object file) { co_return co_await file.attr("read")(); }

// Writes `data` in one write; the file is always closed (see async_with for
// which error wins when the close fails too).
Coro write_file(std::string path, py::object data) {
    co_return co_await async_with(aiofiles_open()(from_bytes(path), "wb"), write_body, std::move(data));
}

Coro read_file(py::object path) { co_return co_await async_with(aiofiles_open()(std::move(path), "rb"), read_body); }

Coro save_at(std::string dest, py::object data) {
    co_await make_parent(dest);
    co_await write_file(dest, std::move(data));
    co_return py::str(file_uri(dest));
}

// ---- history URIs -------------------------------------------------------

[[noreturn]] void refuse_uri(py::handle self, py::handle uri) {
    raise(PyExc_ValueError, "Unrecognised history URI " + repr_of(uri) + " for artifact root " + repr_of(self.attr("_root")));
}

// The file path named by a history URI, accepted only in the exact form this
// store produces for a history document of one of its sessions: a resume
// token is caller-supplied text, and its history reference must not be able
// to read or delete any other file.
std::string history_path_lexical(py::handle self, py::handle uri) {
    std::string text = require_str(uri, "history URI");
    if (!PyUnicode_IS_ASCII(uri.ptr())) refuse_uri(self, uri);
    auto lower = [](std::string s) {
        for (char &c : s)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return s;
    };
    if (text.size() < 8 || lower(text.substr(0, 7)) != "file://") refuse_uri(self, uri);
    auto path_start = text.find('/', 7);
    if (path_start == std::string::npos) refuse_uri(self, uri);
    std::string host = lower(text.substr(7, path_start - 7));
    if (!host.empty() && host != "localhost") refuse_uri(self, uri);

    std::string encoded = text.substr(path_start), path;
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        char c = encoded[i];
        if (c == '%' && i + 2 < encoded.size() && hex_value(encoded[i + 1]) >= 0 && hex_value(encoded[i + 2]) >= 0) {
            path += static_cast<char>(hex_value(encoded[i + 1]) * 16 + hex_value(encoded[i + 2]));
            i += 2;
        } else if (uri_safe(static_cast<unsigned char>(c))) {
            path += c;
        } else {
            refuse_uri(self, uri);
        }
    }
    // Only the canonical spelling: no escapes of characters that need none.
    if (file_uri(path).substr(7) != encoded) refuse_uri(self, uri);

    std::string dir = parent_of(path);
    std::string name = path.substr(dir == "/" ? 1 : dir.size() + 1);
    std::string session = dir.substr(dir.rfind('/') + 1);
    if (session.empty() || session == "." || session == ".." || session.find('\0') != std::string::npos) refuse_uri(self, uri);
    if (!is_history_name(name)) refuse_uri(self, uri);
    if (join(join(root_of(self), session), name) != path) refuse_uri(self, uri);
    return path;
}

// The lexical check above, then the same path with symbolic links resolved
// must still be that path, so a link planted below the root cannot lead out.
Coro history_path(py::object self, py::object uri) {
    std::string path = history_path_lexical(self, uri);
    py::object decoded = from_bytes(path);
    py::object resolved = co_await imp::asyncio_to_thread()(imp::os_path_realpath(), decoded);
    if (!resolved.equal(decoded)) refuse_uri(self, uri);
    co_return decoded;
}

// ---- operations ---------------------------------------------------------

void init(py::object self, py::object config) {
    py::object dir = config.attr("local_artifact_dir");
    self.attr("_root") = py::str(imp::pathlib_path()(dir).attr("expanduser")().attr("resolve")());
}

Coro save_screenshot(py::object self, py::object session_id, py::object seq, py::object data) {
    std::string dir = session_dir(self, session_id);
    std::string dest = join(dir, "screenshot_" + sequence_number(seq) + ".png");
    co_return co_await save_at(dest, std::move(data));
}

Coro save_file(py::object self, py::object session_id, py::object path, py::object data) {
    std::string dest = join(session_dir(self, session_id), "files");
    for (py::handle part : clean_sandbox_path(path)) dest = join(dest, to_bytes(part));
    co_return co_await save_at(dest, std::move(data));
}

Coro save_recording(py::object self, py::object session_id, py::object data, py::object ext) {
    std::string dir = session_dir(self, session_id);
    check_extension(ext);
    co_return co_await save_at(join(dir, "recording." + str_of(ext)), std::move(data));
}

// Each call writes a document of its own, through a temporary file renamed
// into place, so a reader never sees a half-written history and an earlier
// resume token keeps the history it was minted with. The temporary file is
// removed however the write ends, cancellation included.
Coro save_history(py::object self, py::object session_id, py::object data) {
    std::string dir = session_dir(self, session_id);
    std::string name = new_history_name();
    std::string dest = join(dir, name), temp = join(dir, "." + name + ".tmp");
    co_await make_parent(dest);
    Outcome step = co_await settle(write_file(temp, std::move(data)));
    if (step) step = co_await settle(aiofiles_replace()(from_bytes(temp), from_bytes(dest)));
    if (!step) {
        // Best effort: the write's error is the one the caller needs.
        co_await try_await(aiofiles_remove()(from_bytes(temp)));
        step.rethrow();
    }
    co_return py::str(file_uri(dest));
}

Coro load_history(py::object self, py::object uri) {
    py::object path = co_await history_path(self, uri);
    co_return co_await read_file(std::move(path));
}

Coro delete_history(py::object self, py::object uri) {
    py::object path = co_await history_path(self, uri);
    Outcome removed = co_await try_await(aiofiles_remove()(std::move(path)));
    if (!removed && !removed.matches(PyExc_FileNotFoundError)) removed.rethrow();
    co_return py::none();
}

void init_module(py::module_ &m) {
    m.doc() = "The local-directory artifact store.";
    // The file-I/O library is a hard dependency of the package: load it with
    // the module so a broken install shows at import time.
    aiofiles_open();
    aiofiles_makedirs();

    ClassBuilder(m, "LocalArtifact")
        .base(base_artifact())
        .doc("Artifact store on the local file system.\n\n"
             "Artifacts of a session are files below ``<local_artifact_dir>/<session_id>``;\n"
             "every save returns the ``file://`` URI of the file written.")
        .attr("supports_history", py::bool_(true))
        .def("__init__", init, {"self", "config"})
        .def("save_screenshot", save_screenshot, {"self", "session_id", "seq", "data"},
             "Write ``screenshot_<seq:04d>.png`` in the session directory.")
        .def("save_file", save_file, {"self", "session_id", "path", "data"},
             "Write a retrieved file under ``files/`` at its cleaned sandbox path.")
        .def("save_recording", save_recording, {"self", "session_id", "data", "ext"},
             "Write ``recording.<ext>`` in the session directory.")
        .def("save_history", save_history, {"self", "session_id", "data"}, "Write a new history document and return its URI.")
        .def("load_history", load_history, {"self", "uri"}, "Read the history document named by a URI from ``save_history``.")
        .def("delete_history", delete_history, {"self", "uri"},
             "Delete the history document named by a URI from ``save_history``.")
        .build();
}

}  // namespace
}  // namespace mrcu::artifact::local

MRCU_MODULE(mrcu::artifact::local::kModule, mrcu::artifact::local::init_module);
