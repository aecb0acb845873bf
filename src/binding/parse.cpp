#include "binding/parse.hpp"

#include <cstring>
#include <string_view>

extern "C" int *mrcu_ast_conversion_depth(void);

namespace mrcu {
namespace {

// The name the text is compiled under. For the line of a syntax error in
// "exec" text CPython opens the file of that name, whatever the name (a
// "<unknown>" in the working directory included), and shows what that file
// holds. No path holds a NUL character, so this name is refused before the
// open call and its audit event; the brackets keep linecache, which a shown
// warning goes through, from looking for it either.
constexpr std::string_view kSourceName{"<unknown\0>", 10};

py::str source_name() {
    PyObject *name = PyUnicode_FromStringAndSize(kSourceName.data(), static_cast<Py_ssize_t>(kSourceName.size()));
    if (!name) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(name);
}

// The collector paused for the scope, resumed when it was running before.
class CollectorPaused {
public:
    CollectorPaused() : was_enabled_(PyGC_Disable() != 0) {}
    CollectorPaused(const CollectorPaused &) = delete;
    CollectorPaused &operator=(const CollectorPaused &) = delete;
    ~CollectorPaused() {
        if (was_enabled_) PyGC_Enable();
    }

private:
    bool was_enabled_;
};

py::object compile_tree(const char *source, int start) {
    py::str filename = source_name();
    PyCompilerFlags flags{};
    // A str is UTF-8 here, whatever coding comment the text holds.
    flags.cf_flags = PyCF_ONLY_AST | PyCF_SOURCE_IS_UTF8 | PyCF_IGNORE_COOKIE;
    flags.cf_feature_version = PY_MINOR_VERSION;
    CollectorPaused paused;
    PyObject *tree = Py_CompileStringObject(source, filename.ptr(), start, &flags, -1);
    if (!tree) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(tree);
}

// Whether the place mrcu_ast_conversion_depth() names holds CPython's
// count: after a parse it holds the conversion's start, the depth of C
// calls of this thread times CPython's scale (3 in 3.11, 2 in 3.12), so a
// parse five calls deeper leaves it five scales higher. Anything else (a
// layout other than the headers this was built with) reads otherwise. Only
// read here, never written. 1: it does, -1: it does not, 0: the trial could
// not tell (this thread is near its recursion limit), to be made again.
int depth_place_checked(int *place) {
    int base = 0, deeper = 0, entered = 0;
    bool parsed = false;
    try {
        compile_tree("x", Py_file_input);
        base = *place;
        for (; entered < 5; ++entered)
            if (Py_EnterRecursiveCall(" while checking the parser's depth count")) throw py::error_already_set();
        compile_tree("x", Py_file_input);
        deeper = *place;
        parsed = true;
    } catch (py::error_already_set &) {
        // The trial's failure (only a recursion limit is expected) is no caller's.
    }
    for (int i = 0; i < entered; ++i) Py_LeaveRecursiveCall();
    if (!parsed) return 0;
    int step = deeper - base;
    if (step != 10 && step != 15) return -1;
    return base >= 0 && base % (step / 5) == 0 ? 1 : -1;
}

// The interpreter's count, once checked (null where it is not shared or
// not where it was looked for). Read and set only with the GIL held.
int *depth_place() {
    static int checked = 0;  // see depth_place_checked
    int *place = mrcu_ast_conversion_depth();
    if (!place) return nullptr;
    if (checked == 0) checked = depth_place_checked(place);
    return checked > 0 ? place : nullptr;
}

}  // namespace

py::object parse_syntax_tree(py::object text, const char *mode) {
    int start = std::strcmp(mode, "eval") == 0 ? Py_eval_input : Py_file_input;
    Py_ssize_t size = 0;
    const char *source = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (!source) throw py::error_already_set();
    if (std::strlen(source) != static_cast<std::size_t>(size)) raise(PyExc_ValueError, "source code string cannot contain null bytes");
    py::str filename = source_name();
    if (PySys_Audit("compile", "OO", text.ptr(), filename.ptr()) < 0) throw py::error_already_set();
    int *place = depth_place();
    if (!place) return compile_tree(source, start);
    // Nothing between the two reads of the place runs Python code but the
    // parser's own warnings (an invalid escape in the text).
    int found = *place;
    try {
        py::object tree = compile_tree(source, start);
        *place = found;
        return tree;
    } catch (py::error_already_set &) {
        *place = found;
        throw;
    }
}

}  // namespace mrcu
