// Cached imports: every outside Python object the system uses is looked up
// once, on first use, through an `ImportedName`, and kept for the life of the
// interpreter. Nothing calls `py::module_::import` for a name it uses
// repeatedly.
//
// Where a handle lives:
// - the standard library's, used across the code base: here, in `imp`;
// - a third-party package's: in the one source that uses it, at namespace
//   scope (`constinit` makes it a constant, free of start-up order):
//       namespace { constinit ImportedName aiofiles_open{"aiofiles", "open"}; }
// - one of our own modules' objects that other modules reach at run time: in
//   that module's header, e.g. sandbox/base.hpp's `sandbox::base_sandbox`:
//       inline constinit ImportedName base_sandbox{"mirel_computer_use.sandbox.base", "BaseSandbox"};
// so adding or changing one recompiles only its users. Only standard-library
// handles belong here.
#pragma once

#include <atomic>
#include <string>

#include "binding/capi.hpp"

namespace mrcu {

class ImportedName {
public:
    // `attr` may be a dotted path within the module ("timezone.utc").
    constexpr ImportedName(const char *module, const char *attr = nullptr) : module_(module), attr_(attr) {}

    // Borrowed reference, valid for the life of the interpreter. Raises the
    // import's own error (ImportError, AttributeError) when it fails; a failed
    // lookup is retried on the next call.
    py::handle get() const {
        if (PyObject *o = cached_.load(std::memory_order_acquire)) return o;
        return load();
    }
    py::handle operator()() const { return get(); }

private:
    py::handle load() const;
    const char *module_;
    const char *attr_;
    mutable std::atomic<PyObject *> cached_{nullptr};
};

// Imports an optional package, failing with an ImportError that carries
// `message` (which says what to install), the import failure chained.
py::object require_optional(const char *module, const std::string &message);

// "Install with: pip install --no-build-isolation '.[<extra>]' (in the
// mirel-computer-use source checkout)": the one form of every install hint.
std::string install_hint(const char *extra);

namespace imp {
// Standard library.
inline ImportedName abc_abc{"abc", "ABC"};
inline ImportedName abc_abcmeta{"abc", "ABCMeta"};
inline ImportedName asyncio{"asyncio"};
inline ImportedName asyncio_cancelled_error{"asyncio", "CancelledError"};
inline ImportedName asyncio_current_task{"asyncio", "current_task"};
inline ImportedName asyncio_current_tasks{"asyncio.tasks", "_current_tasks"};
inline ImportedName asyncio_base_loop_time{"asyncio.base_events", "BaseEventLoop.time"};
inline ImportedName asyncio_ensure_future{"asyncio", "ensure_future"};
inline ImportedName asyncio_gather{"asyncio", "gather"};
inline ImportedName asyncio_get_running_loop{"asyncio", "get_running_loop"};
inline ImportedName asyncio_lock{"asyncio", "Lock"};
inline ImportedName asyncio_queue{"asyncio", "Queue"};
inline ImportedName asyncio_queue_empty{"asyncio", "QueueEmpty"};
inline ImportedName asyncio_queue_full{"asyncio", "QueueFull"};
inline ImportedName asyncio_shield{"asyncio", "shield"};
inline ImportedName asyncio_sleep{"asyncio", "sleep"};
inline ImportedName asyncio_task{"asyncio", "Task"};
inline ImportedName asyncio_timeout{"asyncio", "timeout"};
inline ImportedName asyncio_to_thread{"asyncio", "to_thread"};
inline ImportedName asyncio_wait{"asyncio", "wait"};
inline ImportedName asyncio_wait_for{"asyncio", "wait_for"};
inline ImportedName asyncio_wrap_future{"asyncio", "wrap_future"};
inline ImportedName base64_b64decode{"base64", "b64decode"};
inline ImportedName base64_b64encode{"base64", "b64encode"};
inline ImportedName binascii_a2b_base64{"binascii", "a2b_base64"};
inline ImportedName builtins_classmethod{"builtins", "classmethod"};
inline ImportedName builtins_compile{"builtins", "compile"};
inline ImportedName builtins_dict{"builtins", "dict"};
inline ImportedName builtins_exec{"builtins", "exec"};
inline ImportedName builtins_object{"builtins", "object"};
inline ImportedName builtins_print{"builtins", "print"};
inline ImportedName builtins_property{"builtins", "property"};
inline ImportedName builtins_staticmethod{"builtins", "staticmethod"};
inline ImportedName builtins_super{"builtins", "super"};
inline ImportedName builtins_type{"builtins", "type"};
inline ImportedName concurrent_future{"concurrent.futures", "Future"};
inline ImportedName concurrent_thread_pool_executor{"concurrent.futures", "ThreadPoolExecutor"};
inline ImportedName futures_cancelled_error{"concurrent.futures", "CancelledError"};
inline ImportedName contextlib_nullcontext{"contextlib", "nullcontext"};
inline ImportedName contextvars_copy_context{"contextvars", "copy_context"};
inline ImportedName datetime_datetime{"datetime", "datetime"};
// The class method bound once: looking it up makes a bound method per call.
inline ImportedName datetime_now{"datetime", "datetime.now"};
inline ImportedName datetime_utc{"datetime", "timezone.utc"};
inline ImportedName enum_enum{"enum", "Enum"};
inline ImportedName functools_partial{"functools", "partial"};
inline ImportedName importlib_import_module{"importlib", "import_module"};
inline ImportedName importlib_modulespec{"importlib.machinery", "ModuleSpec"};
inline ImportedName inspect_isawaitable{"inspect", "isawaitable"};
inline ImportedName inspect_parameter{"inspect", "Parameter"};
inline ImportedName inspect_signature{"inspect", "signature"};
inline ImportedName io_bytesio{"io", "BytesIO"};
inline ImportedName json_dumps{"json", "dumps"};
inline ImportedName json_loads{"json", "loads"};
inline ImportedName logging_basic_config{"logging", "basicConfig"};
inline ImportedName logging_get_logger{"logging", "getLogger"};
inline ImportedName logging_level_names_mapping{"logging", "getLevelNamesMapping"};
inline ImportedName logging_log_record{"logging", "LogRecord"};
inline ImportedName logging_logger_adapter{"logging", "LoggerAdapter"};
inline ImportedName operator_index{"operator", "index"};
inline ImportedName os_environ{"os", "environ"};
inline ImportedName os_fsdecode{"os", "fsdecode"};
inline ImportedName os_fsencode{"os", "fsencode"};
inline ImportedName os_path_realpath{"os.path", "realpath"};
inline ImportedName pathlib_path{"pathlib", "Path"};
inline ImportedName re_compile{"re", "compile"};
inline ImportedName re_ignorecase{"re", "IGNORECASE"};
inline ImportedName shutil_rmtree{"shutil", "rmtree"};
inline ImportedName ssl_create_default_context{"ssl", "create_default_context"};
inline ImportedName subprocess_run{"subprocess", "run"};
inline ImportedName sys{"sys"};
inline ImportedName sys_meta_path{"sys", "meta_path"};
inline ImportedName sys_modules{"sys", "modules"};
inline ImportedName tempfile_mkdtemp{"tempfile", "mkdtemp"};
inline ImportedName threading_event{"threading", "Event"};
inline ImportedName time_monotonic{"time", "monotonic"};
inline ImportedName types_function_type{"types", "FunctionType"};
inline ImportedName typing_literal{"typing", "Literal"};
inline ImportedName typing_optional{"typing", "Optional"};
inline ImportedName urllib_parse_urlsplit{"urllib.parse", "urlsplit"};
inline ImportedName uuid_uuid4{"uuid", "uuid4"};
inline ImportedName warnings_warn{"warnings", "warn"};
inline ImportedName weakref_ref{"weakref", "ref"};
inline ImportedName weakref_weak_key_dictionary{"weakref", "WeakKeyDictionary"};
}  // namespace imp

}  // namespace mrcu
