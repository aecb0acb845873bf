// Every outside Python object the system uses is looked up once, on first
// use, through one of the handles below, and kept for the life of the
// interpreter. Nothing else in the code base calls `py::module_::import` for
// a name it uses repeatedly.
#pragma once

#include <atomic>

#include "binding/pyutil.hpp"

namespace mrcu {

class ImportedName {
public:
    constexpr ImportedName(const char *module, const char *attr = nullptr) : module_(module), attr_(attr) {}

    // Borrowed reference, valid for the life of the interpreter. Raises the
    // import's own error (ImportError, AttributeError) when it fails; a failed
    // lookup is retried on the next call.
    py::handle get() const {
        if (PyObject *o = cached_.load(std::memory_order_acquire)) return o;
        return load();
    }
    py::handle operator()() const { return get(); }
    const char *module_name() const { return module_; }

private:
    py::handle load() const;
    const char *module_;
    const char *attr_;
    mutable std::atomic<PyObject *> cached_{nullptr};
};

// Imports an optional package for a feature, failing with an ImportError that
// says which extra of mirel-computer-use to install.
py::object require_optional(const char *module, const char *extra, const char *feature);

namespace imp {
// Standard library.
inline ImportedName asyncio{"asyncio"};
inline ImportedName asyncio_sleep{"asyncio", "sleep"};
inline ImportedName asyncio_cancelled_error{"asyncio", "CancelledError"};
inline ImportedName builtins_compile{"builtins", "compile"};
inline ImportedName builtins_exec{"builtins", "exec"};
inline ImportedName builtins_object{"builtins", "object"};
inline ImportedName builtins_type{"builtins", "type"};
inline ImportedName builtins_property{"builtins", "property"};
inline ImportedName builtins_staticmethod{"builtins", "staticmethod"};
inline ImportedName builtins_classmethod{"builtins", "classmethod"};
inline ImportedName abc_abcmeta{"abc", "ABCMeta"};
inline ImportedName datetime_datetime{"datetime", "datetime"};
inline ImportedName datetime_timezone_utc{"datetime", "timezone"};
inline ImportedName enum_enum{"enum", "Enum"};
inline ImportedName importlib_modulespec{"importlib.machinery", "ModuleSpec"};
inline ImportedName inspect_signature{"inspect", "signature"};
inline ImportedName json_dumps{"json", "dumps"};
inline ImportedName json_loads{"json", "loads"};
inline ImportedName json_decode_error{"json", "JSONDecodeError"};
inline ImportedName re_compile{"re", "compile"};
inline ImportedName sys_modules{"sys", "modules"};
inline ImportedName sys_meta_path{"sys", "meta_path"};
inline ImportedName types_function_type{"types", "FunctionType"};
inline ImportedName types_module_type{"types", "ModuleType"};
inline ImportedName reprlib_recursive_repr{"reprlib", "recursive_repr"};
inline ImportedName builtins_print{"builtins", "print"};
inline ImportedName io_bytesio{"io", "BytesIO"};
inline ImportedName logging_get_logger{"logging", "getLogger"};
inline ImportedName operator_index{"operator", "index"};
inline ImportedName pathlib_path{"pathlib", "Path"};
inline ImportedName shutil_rmtree{"shutil", "rmtree"};
inline ImportedName subprocess_run{"subprocess", "run"};
inline ImportedName sys_module{"sys"};
inline ImportedName tempfile_mkdtemp{"tempfile", "mkdtemp"};
inline ImportedName urllib_parse_urlsplit{"urllib.parse", "urlsplit"};
// Optional: recording (loaded only when a recording operation needs them).
inline ImportedName playwright_async_api{"playwright.async_api"};
inline ImportedName playwright_async_playwright{"playwright.async_api", "async_playwright"};
inline ImportedName pil_image{"PIL.Image"};
}  // namespace imp

}  // namespace mrcu
