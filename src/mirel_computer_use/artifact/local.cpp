// mirel_computer_use.artifact.local: artifacts as files below a root
// directory, one directory per session, named by "file://" URIs.
//
// Every save writes a temporary file of its own next to the destination and
// renames it into place (see write_replacing). A small payload, a step
// screenshot above all, is written at once by the caller on the loop's
// thread: on a local disk that is a few tens of microseconds, much less than
// handing it to a worker thread and back. A larger one is one blocking job
// in the loop's default executor, so the loop never waits long on the disk.
// Reads and removals go through aiofiles. Paths are handled as the file
// system's bytes (os.fsencode), so names that are not valid UTF-8 survive the
// round trip through a URI.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <string>

#include "binding/async_with.hpp"
#include "binding/classes.hpp"
#include "binding/imports.hpp"
#include "binding/modules.hpp"
#include "binding/names.hpp"
#include "binding/truth.hpp"
#include "mirel_computer_use/artifact/base.hpp"

namespace mrcu::artifact::local {
namespace {

constexpr const char *kModule = "mirel_computer_use.artifact.local";

// The file-I/O library runs each blocking call in the loop's default
// executor.
constinit ImportedName aiofiles_open{"aiofiles", "open"};
constinit ImportedName aiofiles_remove{"aiofiles.os", "remove"};
constinit ImportedName aiofiles_exists{"aiofiles.ospath", "exists"};

// Payloads up to this size are written on the caller's thread. On a local
// disk the whole save (open, write, close, rename to a new name) takes about
// 20 us for a few-KB screenshot and 70 us for 256 KB, while a round trip
// through a worker thread costs 0.1-0.3 ms of CPU whatever the size.
constexpr Py_ssize_t kDirectWriteMax = 256 * 1024;

struct State {
    py::object write_job;  // a large save, run on a worker thread
};
ModuleState<State> state{kModule};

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
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.' || c == '_' || c == '~' ||
           c == '/';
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

Coro read_body(py::object file) { co_return co_await file.attr("read")(); }

// An owner record holds one snapshot reference; anything larger is no
// record this store wrote.
constexpr Py_ssize_t kOwnerMaxBytes = 64 * 1024;

Coro read_owner_body(py::object file) { co_return co_await file.attr("read")(kOwnerMaxBytes + 1); }

Coro read_file(py::object path) { co_return co_await async_with(aiofiles_open()(std::move(path), "rb"), read_body); }

// ---- saving -------------------------------------------------------------

// A failed file-system call: its errno and the path(s) it was about.
struct Failure {
    int error = 0;
    std::string path, path2;
    explicit operator bool() const { return error != 0; }
};

// The failure as the OSError subclass Python's own call would raise.
[[noreturn]] void raise_failure(const Failure &failed) {
    py::object first = from_bytes(failed.path);
    py::object second = failed.path2.empty() ? py::object() : from_bytes(failed.path2);
    errno = failed.error;
    PyErr_SetFromErrnoWithFilenameObjects(PyExc_OSError, first.ptr(), second ? second.ptr() : nullptr);
    throw py::error_already_set();
}

// The bytes of a bytes-like payload, held while it is written. A str or
// another object without a contiguous buffer is a TypeError or BufferError
// here, before anything exists on disk.
class Payload {
public:
    explicit Payload(py::handle data) {
        if (PyObject_GetBuffer(data.ptr(), &view_, PyBUF_SIMPLE) != 0) throw py::error_already_set();
    }
    ~Payload() { PyBuffer_Release(&view_); }
    Payload(const Payload &) = delete;
    Payload &operator=(const Payload &) = delete;
    const char *data() const { return static_cast<const char *>(view_.buf); }
    Py_ssize_t size() const { return view_.len; }

private:
    Py_buffer view_{};
};

// Creates `dir` and its missing ancestors, accepting those that exist (also
// when a concurrent save makes them meanwhile).
Failure make_dirs(const std::string &dir) {
    for (int round = 0; round < 2; ++round) {
        if (::mkdir(dir.c_str(), 0777) == 0) return {};
        int error = errno;
        if (error == EEXIST) {
            struct stat st;
            if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
            return {EEXIST, dir};
        }
        std::string parent = parent_of(dir);
        if (error != ENOENT || round == 1 || parent == dir) return {error, dir};
        if (Failure failed = make_dirs(parent)) return failed;
    }
    return {};
}

// A name for a temporary file in `dir` that this process has not used:
// O_EXCL refuses one that exists all the same (another process, a left-over).
std::string temporary_name(const std::string &dir) {
    static std::atomic<unsigned long long> counter{0};
    char name[64];
    std::snprintf(name, sizeof name, ".mrcu-%lx-%llx.tmp", static_cast<unsigned long>(::getpid()), counter.fetch_add(1));
    return join(dir, name);
}

// One save, never touching Python, so the worker thread runs it without the
// interpreter lock. The payload goes into a temporary file of its own in the
// destination's directory, which is then renamed over the destination: a
// reader sees the earlier file or the new one, never a part of either, a
// failed write (disk full) leaves the earlier file as it was, and of
// concurrent saves to one name exactly one payload stays. The directory is
// made only when the file cannot be opened for want of it. The temporary
// file is removed on every failure, and instead of the rename once the
// caller has gone (`abandoned` answers true): a cancelled save changes
// nothing unless it was already complete.
Failure write_replacing(const std::string &dir, const std::string &dest, const char *data, std::size_t size,
                        const std::function<bool()> &abandoned) {
    std::string temp;
    int fd = -1;
    bool made = false;
    for (int attempt = 0;; ++attempt) {
        temp = temporary_name(dir);
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) break;
        int error = errno;
        if (error == EEXIST && attempt < 100) continue;
        if (error == ENOENT && !made) {
            made = true;
            if (Failure failed = make_dirs(dir)) return failed;
            continue;
        }
        return {error, temp};
    }
    auto discard = [&](int error, std::string path2 = {}) {
        ::unlink(temp.c_str());
        return Failure{error, temp, std::move(path2)};
    };
    while (size > 0) {
        ssize_t n = ::write(fd, data, size < (std::size_t{1} << 30) ? size : (std::size_t{1} << 30));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            int error = n < 0 ? errno : EIO;
            ::close(fd);
            return discard(error);
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0 && errno != EINTR) return discard(errno);
    if (abandoned && abandoned()) return discard(0);
    if (::rename(temp.c_str(), dest.c_str()) != 0) return discard(errno, dest);
    return {};
}

// The job of a large save on a worker thread: the interpreter lock is held
// only to look at the payload and at `abandoned` (a threading.Event).
void write_job(py::bytes dir, py::bytes dest, py::object data, py::object abandoned) {
    std::string dir_path(dir), dest_path(dest);
    auto gone = [&abandoned] {
        py::gil_scoped_acquire held;
        return truthy(abandoned.attr("is_set")());
    };
    if (gone()) return;
    Payload payload(data);
    Failure failed;
    {
        py::gil_scoped_release released;
        failed = write_replacing(dir_path, dest_path, payload.data(), static_cast<std::size_t>(payload.size()), gone);
    }
    if (failed) raise_failure(failed);
}

Coro save_at(std::string dest, py::object data) {
    std::string dir = parent_of(dest);
    bool direct;
    {
        Payload payload(data);
        direct = payload.size() <= kDirectWriteMax;
        // Nothing is awaited: a cancellation cannot arrive half-way.
        if (direct) {
            Failure failed = write_replacing(dir, dest, payload.data(), static_cast<std::size_t>(payload.size()), nullptr);
            if (failed) raise_failure(failed);
        }
    }
    if (!direct) {
        py::object abandoned = imp::threading_event()();
        py::object loop = call_function(imp::asyncio_get_running_loop());
        py::object job = loop.attr("run_in_executor")(py::none(), state->write_job, py::bytes(dir), py::bytes(dest), std::move(data),
                                                      abandoned);
        co_await run_to_end(std::move(job), abandoned.attr("set"));
    }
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

// Each call writes a document of its own, so an earlier resume token keeps
// the history it was minted with.
Coro save_history(py::object self, py::object session_id, py::object data) {
    std::string dest = join(session_dir(self, session_id), new_history_name());
    co_return co_await save_at(dest, std::move(data));
}

Coro load_history(py::object self, py::object uri) {
    py::object path = co_await history_path(self, uri);
    co_return co_await read_file(std::move(path));
}

// The owner record of a history document sits beside it, under a name that
// is no history document's (is_history_name), so no history URI reaches it.
py::object owner_path(py::handle history) { return from_bytes(to_bytes(history) + ".owner"); }

Coro remove_if_present(py::object path) {
    Outcome removed = co_await try_await(aiofiles_remove()(std::move(path)));
    if (!removed && !removed.matches(PyExc_FileNotFoundError)) removed.rethrow();
    co_return py::none();
}

// The document goes first: a record left by a failed removal still proves
// the owner of a document that is gone, so deleting again finishes the job,
// while a document left without its record could never be proven again.
Coro delete_history(py::object self, py::object uri) {
    py::object path = co_await history_path(self, uri);
    co_await remove_if_present(path);
    co_await remove_if_present(owner_path(path));
    co_return py::none();
}

Coro save_history_owner(py::object self, py::object uri, py::object ref) {
    if (!PyUnicode_Check(ref.ptr()) || PyUnicode_GetLength(ref.ptr()) == 0)
        raise(PyExc_ValueError, "ref must be a non-empty str, got " + repr_of(ref));
    py::object path = co_await history_path(self, uri);
    py::bytes data = ref.attr("encode")("utf-8");
    if (PyBytes_GET_SIZE(data.ptr()) > kOwnerMaxBytes) raise(PyExc_ValueError, "ref is longer than an owner record holds");
    co_await save_at(to_bytes(owner_path(path)), data);
    co_return py::none();
}

Coro load_history_owner(py::object self, py::object uri) {
    py::object path = co_await history_path(self, uri);
    Outcome read = co_await try_await(async_with(aiofiles_open()(owner_path(path), "rb"), read_owner_body));
    if (!read) {
        if (!read.matches(PyExc_FileNotFoundError)) read.rethrow();
        // No record: whether there is still a document without one.
        if (!truthy(co_await aiofiles_exists()(path))) {
            errno = ENOENT;
            PyErr_SetFromErrnoWithFilenameObject(PyExc_FileNotFoundError, path.ptr());
            throw py::error_already_set();
        }
        co_return py::none();
    }
    py::object data = read.value();
    if (py::len(data) > static_cast<std::size_t>(kOwnerMaxBytes))
        raise(PyExc_ValueError, "the owner record of " + repr_of(uri) + " is larger than an owner record can be");
    co_return data.attr("decode")("utf-8");
}

void init_module(py::module_ &m) {
    State &s = state.init(m);
    m.doc() = "The local-directory artifact store.";
    // The file-I/O library is a hard dependency of the package: load it with
    // the module so a broken install shows at import time.
    aiofiles_open();
    aiofiles_remove();
    aiofiles_exists();
    s.write_job = make_function(m, "_write_job", write_job, {"dir", "dest", "data", "abandoned"});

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
        .def("save_recording", save_recording, {"self", "session_id", "data", "ext"}, "Write ``recording.<ext>`` in the session directory.")
        .def("save_history", save_history, {"self", "session_id", "data"}, "Write a new history document and return its URI.")
        .def("load_history", load_history, {"self", "uri"}, "Read the history document named by a URI from ``save_history``.")
        .def("delete_history", delete_history, {"self", "uri"},
             "Delete the history document named by a URI from ``save_history``, and its owner record.")
        .def("save_history_owner", save_history_owner, {"self", "uri", "ref"},
             "Record the snapshot ``ref`` as the owner of a history document, in a file beside it.")
        .def("load_history_owner", load_history_owner, {"self", "uri"},
             "The snapshot recorded as the owner of a history document, or None when none is.")
        .build();
}

}  // namespace
}  // namespace mrcu::artifact::local

MRCU_MODULE(mrcu::artifact::local::kModule, mrcu::artifact::local::init_module);
