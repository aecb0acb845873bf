#include "binding/loop_end.hpp"

#include <unordered_set>

#include "binding/common_names.hpp"
#include "binding/imports.hpp"
#include "binding/ledger.hpp"
#include "binding/names.hpp"
#include "binding/truth.hpp"

namespace mrcu {
using namespace mrcu::names;

namespace {
constinit ImportedName sys_get_asyncgen_hooks{"sys", "get_asyncgen_hooks"};
constinit Name n_asyncgens{"_asyncgens"};
constinit Name n_shutdown_called{"_asyncgens_shutdown_called"};
constinit Name n_left_at_loop_end{"_left_at_loop_end"};
constinit Name n_call_later{"call_later"};
constinit Name n_self{"__self__"};

constexpr const char *kWatchName = "mirel_computer_use.loop_end_watch";
// The watch's timer never fires: it only ties the watch to the loop's
// scheduled callbacks, which close() drops.
constexpr double kNever = 1e9;

// The loops that have a watch (borrowed: a watch dies no later than its
// loop, and takes its entry with it). The interpreter lock guards it.
std::unordered_set<PyObject *> &watched() {
    static auto *loops = new std::unordered_set<PyObject *>();  // never destroyed: outlives the interpreter's objects
    return *loops;
}

struct Watch {
    PyObject *loop;      // borrowed, only a key of watched()
    PyObject *loop_ref;  // owned weak reference
};

bool finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}

// The loop closed: when it never shut its generators down, what is
// registered there and reports itself is asked to.
void report_left_behind(py::handle loop) {
    if (truthy(py::getattr(loop, n_shutdown_called, py::bool_(true)))) return;
    py::object registered = py::getattr(loop, n_asyncgens, py::none());
    if (registered.is_none()) return;
    for (py::handle obj : py::list(registered)) {
        PyObject *report = nullptr;
        if (get_optional_attr(reinterpret_cast<PyObject *>(Py_TYPE(obj.ptr())), n_left_at_loop_end.text(), &report) < 0)
            throw py::error_already_set();
        if (!report) continue;  // a real generator, or another library's
        Py_DECREF(report);
        try {
            call_method(obj, n_left_at_loop_end);
        } catch (py::error_already_set &e) {
            e.discard_as_unraisable(py::reinterpret_borrow<py::object>(obj));
        }
    }
}

// The capsule's destructor: the loop dropped the watch's timer, which only
// close() (or the loop's own end) does.
void watch_ended(PyObject *capsule) {
    auto *watch = static_cast<Watch *>(PyCapsule_GetPointer(capsule, kWatchName));
    if (!watch) {
        PyErr_Clear();
        return;
    }
    watched().erase(watch->loop);
    PyObject *pending = fetch_exception();
    if (!finalizing()) {
        // None once the loop is gone.
        py::object loop = py::reinterpret_steal<py::object>(PyObject_CallNoArgs(watch->loop_ref));
        bool closed = false;
        if (loop && !loop.is_none()) {
            try {
                closed = truthy(loop.attr(n_is_closed)());
                if (closed) report_left_behind(loop);
            } catch (py::error_already_set &e) {
                e.discard_as_unraisable(py::reinterpret_borrow<py::object>(capsule));
            } catch (...) {
                PyErr_Clear();
            }
        }
        PyErr_Clear();
        try {
            ledger::loop_ended(watch->loop, closed);
        } catch (py::error_already_set &e) {
            e.discard_as_unraisable(py::reinterpret_borrow<py::object>(capsule));
        } catch (...) {
            PyErr_Clear();
        }
        PyErr_Clear();
    }
    Py_XDECREF(watch->loop_ref);
    delete watch;
    if (pending) restore_exception(pending);
}

PyObject *never_called(PyObject *, PyObject *) { Py_RETURN_NONE; }
PyMethodDef never_called_def = {"_loop_end_watch", never_called, METH_O, nullptr};

// One watch per loop, made with the first registration.
void watch(py::handle loop) {
    if (watched().count(loop.ptr())) return;
    static PyObject *callback = nullptr;
    if (!callback) {
        callback = PyCFunction_New(&never_called_def, nullptr);  // kept for good
        if (!callback) throw py::error_already_set();
    }
    auto *made = new Watch{loop.ptr(), nullptr};
    py::object capsule = py::reinterpret_steal<py::object>(PyCapsule_New(made, kWatchName, watch_ended));
    if (!capsule) {
        delete made;
        throw py::error_already_set();
    }
    made->loop_ref = imp::weakref_ref()(loop).release().ptr();
    loop.attr(n_call_later)(kNever, py::handle(callback), capsule);
    watched().insert(loop.ptr());
}

}  // namespace

py::object running_loop_or_none() {
    try {
        return imp::asyncio_get_running_loop()();
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_RuntimeError)) throw;
    }
    return py::none();
}

void watch_close(py::handle loop) {
    if (loop.is_none() || !py::hasattr(loop, n_shutdown_called)) return;
    watch(loop);
}

bool close_at_loop_end(py::handle loop, py::handle obj) {
    if (loop.is_none()) return false;
    py::object firstiter = py::tuple(sys_get_asyncgen_hooks()())[0];
    // Only the loop's own hook: another library's may take the object for
    // a real generator and read its frame.
    if (firstiter.is_none() || !py::getattr(firstiter, n_self, py::none()).is(loop)) return false;
    if (truthy(py::getattr(loop, n_shutdown_called, py::bool_(false)))) return false;
    firstiter(obj);
    watch(loop);
    return true;
}

}  // namespace mrcu
