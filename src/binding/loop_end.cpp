#include "binding/loop_end.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "binding/common_names.hpp"
#include "binding/imports.hpp"
#include "binding/names.hpp"
#include "binding/truth.hpp"

namespace mrcu {
using namespace mrcu::names;

namespace detail {
struct LoopEndSet {
    std::unordered_set<PyObject *> objects;  // borrowed: each leaves before it is freed
};
}  // namespace detail

namespace {
using detail::LoopEndSet;
constinit ImportedName sys_get_asyncgen_hooks{"sys", "get_asyncgen_hooks"};
constinit Name n_asyncgens{"_asyncgens"};
constinit Name n_shutdown_called{"_asyncgens_shutdown_called"};
constinit Name n_left_at_loop_end{"_left_at_loop_end"};
constinit Name n_call_later{"call_later"};
constinit Name n_self{"__self__"};
constinit Name n_call_exception_handler{"call_exception_handler"};

constexpr const char *kWatchName = "mirel_computer_use.loop_end_watch";
// The watch's timer never fires: it only ties the watch to the loop's
// scheduled callbacks, which close() drops.
constexpr double kNever = 1e9;

struct Watch {
    PyObject *loop;              // borrowed, only a key of watched()
    PyObject *loop_ref;          // owned weak reference
    PyObject *closer = nullptr;  // owned, made with the loop's first LoopEndEntry
};

// The loops that have a watch, and their watches (borrowed: a watch dies no
// later than its loop, and takes its entry with it). The interpreter lock
// guards it.
std::unordered_map<PyObject *, Watch *> &watched() {
    static auto *loops = new std::unordered_map<PyObject *, Watch *>();  // never destroyed: outlives the interpreter's objects
    return *loops;
}

// Those told of every watched loop's end (watch_close), in the order given.
std::vector<LoopEnded> &listeners() {
    static auto *told = new std::vector<LoopEnded>();  // never destroyed, as watched()
    return *told;
}

// ---- the closer: one per loop, for every LoopEndEntry there -------------------------

// Holds no Python object (the registered ones are borrowed), so the
// collector does not track it; the loop's hook keeps a weak reference.
struct CloserObject {
    PyObject_HEAD
    PyObject *weakrefs;
    std::shared_ptr<LoopEndSet> *set;  // owned
};

LoopEndSet &set_of(PyObject *closer) { return **reinterpret_cast<CloserObject *>(closer)->set; }

// The registered objects as new references, but for one whose last
// reference went (its dealloc, which takes it out, is under way): a weak
// reference to it would be dead already.
std::vector<py::object> still_alive(const LoopEndSet &set) {
    std::vector<py::object> alive;
    alive.reserve(set.objects.size());
    for (PyObject *o : set.objects)
        if (Py_REFCNT(o) > 0) alive.push_back(py::reinterpret_borrow<py::object>(o));
    return alive;
}

// `obj._left_at_loop_end()`, when its class has one (not a real generator,
// nor another library's object); an error is unraisable.
void tell_left_behind(py::handle obj) {
    PyObject *report = nullptr;
    if (get_optional_attr(reinterpret_cast<PyObject *>(Py_TYPE(obj.ptr())), n_left_at_loop_end.ptr(), &report) < 0)
        throw py::error_already_set();
    if (!report) return;
    Py_DECREF(report);
    try {
        call_method(obj, n_left_at_loop_end);
    } catch (py::error_already_set &e) {
        e.discard_as_unraisable(py::reinterpret_borrow<py::object>(obj));
    }
}

// The body of a method called from Python: its result as a new reference,
// or null with the error set.
template <typename Body>
PyObject *c_method(Body body) noexcept {
    try {
        py::object result = body();
        return result.release().ptr();
    } catch (...) {
        set_error_from_current_exception();
    }
    return nullptr;
}

// The closes' gathering ended: each failure is reported as asyncio reports
// a generator whose close failed. `objects` (the bound self) is the tuple
// of what was closed, in the order of the results.
PyObject *report_failed_closes(PyObject *objects, PyObject *gathered) {
    return c_method([&] {
        py::handle future(gathered);
        if (truthy(call_method(future, n_cancelled))) return py::none();  // shutdown_asyncgens itself was cancelled
        py::list results = call_method(future, n_result);
        py::object loop = call_method(future, n_get_loop);
        py::tuple closed = py::reinterpret_borrow<py::tuple>(objects);
        for (std::size_t i = 0; i < closed.size(); ++i) {
            py::handle result = results[i];
            // An Exception only: a close that was cancelled is not reported.
            if (!PyObject_TypeCheck(result.ptr(), reinterpret_cast<PyTypeObject *>(PyExc_Exception))) continue;
            py::dict context;
            context["message"] = py::str("an error occurred during closing of asynchronous generator {!r}").attr(n_format)(closed[i]);
            context["exception"] = result;
            context["asyncgen"] = closed[i];
            call_method(loop, n_call_exception_handler, context);
        }
        return py::none();
    });
}
PyMethodDef report_failed_closes_def = {"_report_failed_closes", report_failed_closes, METH_O, nullptr};

// Called by shutdown_asyncgens among the loop's generators: closes every
// object still registered, as the loop closes each generator. The closes
// are gathered here and now rather than in a coroutine of the closer's
// own, so that they start in the same loop turn as the loop's other
// generators' closes; the gathering is what the loop awaits.
PyObject *closer_aclose(PyObject *self, PyObject *) {
    return c_method([&] {
        LoopEndSet &set = set_of(self);
        std::vector<py::object> alive = still_alive(set);
        set.objects.clear();  // as the loop forgets its generators once it closes them
        py::tuple closing(alive.size());
        py::tuple closes(alive.size());
        for (std::size_t i = 0; i < alive.size(); ++i) {
            closes[i] = call_method(alive[i], n_aclose);
            closing[i] = std::move(alive[i]);
        }
        py::object gathered = imp::asyncio_gather()(*closes, py::arg("return_exceptions") = true);
        py::object report = py::reinterpret_steal<py::object>(PyCFunction_New(&report_failed_closes_def, closing.ptr()));
        if (!report) throw py::error_already_set();
        call_method(gathered, n_add_done_callback, report);
        return gathered;
    });
}

// Called by report_left_behind (below) when the loop closed without
// shutting its generators down.
PyObject *closer_left_at_loop_end(PyObject *self, PyObject *) {
    return c_method([&] {
        for (py::object &obj : still_alive(set_of(self))) tell_left_behind(obj);
        return py::none();
    });
}

PyMethodDef closer_methods[] = {
    {"aclose", closer_aclose, METH_NOARGS, nullptr},
    {"_left_at_loop_end", closer_left_at_loop_end, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

void closer_dealloc(PyObject *self) {
    auto *closer = reinterpret_cast<CloserObject *>(self);
    if (closer->weakrefs) PyObject_ClearWeakRefs(self);
    delete closer->set;
    Py_TYPE(self)->tp_free(self);
}

PyTypeObject CloserType{PyVarObject_HEAD_INIT(nullptr, 0)};

py::object new_closer() {
    static const bool ready = [] {
        CloserType.tp_name = "mirel_computer_use._LoopEndCloser";
        CloserType.tp_basicsize = sizeof(CloserObject);
        CloserType.tp_flags = Py_TPFLAGS_DEFAULT;
        CloserType.tp_doc = "Closes what the package registered with an event loop's end.";
        CloserType.tp_dealloc = closer_dealloc;
        CloserType.tp_weaklistoffset = offsetof(CloserObject, weakrefs);
        CloserType.tp_methods = closer_methods;
        if (PyType_Ready(&CloserType) < 0) throw py::error_already_set();
        return true;
    }();
    (void)ready;
    CloserObject *made = PyObject_New(CloserObject, &CloserType);
    if (!made) throw py::error_already_set();
    made->weakrefs = nullptr;
    made->set = new std::shared_ptr<LoopEndSet>(std::make_shared<LoopEndSet>());
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(made));
}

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
    for (py::handle obj : py::list(registered)) tell_left_behind(obj);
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
        // By index: a listener runs Python code, which may watch a loop and
        // so give a listener.
        for (std::size_t i = 0; i < listeners().size(); ++i) {
            try {
                listeners()[i](watch->loop, closed);
            } catch (py::error_already_set &e) {
                e.discard_as_unraisable(py::reinterpret_borrow<py::object>(capsule));
            } catch (...) {
                PyErr_Clear();
            }
            PyErr_Clear();
        }
    }
    // Its registered objects were told above; what still holds an entry
    // keeps the set, not the closer.
    Py_XDECREF(watch->closer);
    Py_XDECREF(watch->loop_ref);
    delete watch;
    if (pending) restore_exception(pending);
}

PyObject *never_called(PyObject *, PyObject *) { Py_RETURN_NONE; }
PyMethodDef never_called_def = {"_loop_end_watch", never_called, METH_O, nullptr};

// One watch per loop, made with the first registration.
Watch &watch(py::handle loop) {
    if (auto found = watched().find(loop.ptr()); found != watched().end()) return *found->second;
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
    watched().emplace(loop.ptr(), made);
    return *made;
}

// The loop's firstiter hook, when `loop` runs in this thread and has not
// begun shutting its generators down; else null.
py::object hook_of(py::handle loop) {
    if (loop.is_none()) return {};
    py::object firstiter = py::tuple(sys_get_asyncgen_hooks()())[0];
    // Only the loop's own hook: another library's may take the object for
    // a real generator and read its frame.
    if (firstiter.is_none() || !py::getattr(firstiter, n_self, py::none()).is(loop)) return {};
    if (truthy(py::getattr(loop, n_shutdown_called, py::bool_(false)))) return {};
    return firstiter;
}

}  // namespace

py::object running_loop_or_none() {
    try {
        return call_function(imp::asyncio_get_running_loop());
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_RuntimeError)) throw;
    }
    return py::none();
}

void watch_close(py::handle loop, LoopEnded told) {
    // Given before the loop is looked at: a loop this passes over may be
    // watched later for close_at_loop_end, and its end is told then.
    if (std::find(listeners().begin(), listeners().end(), told) == listeners().end()) listeners().push_back(told);
    if (loop.is_none() || !py::hasattr(loop, n_shutdown_called)) return;
    watch(loop);
}

bool close_at_loop_end(py::handle loop, py::handle obj) {
    py::object firstiter = hook_of(loop);
    if (!firstiter) return false;
    firstiter(obj);
    watch(loop);
    return true;
}

bool LoopEndEntry::join(py::handle loop, py::handle obj) {
    py::object firstiter = hook_of(loop);
    if (!firstiter) return false;
    Watch &w = watch(loop);
    if (!w.closer) {
        py::object closer = new_closer();
        firstiter(closer);
        w.closer = closer.release().ptr();
    }
    const std::shared_ptr<LoopEndSet> &set = *reinterpret_cast<CloserObject *>(w.closer)->set;
    if (set != set_ || obj.ptr() != obj_) leave();
    set_ = set;
    obj_ = obj.ptr();
    set_->objects.insert(obj_);
    return true;
}

void LoopEndEntry::leave() noexcept {
    if (set_) set_->objects.erase(obj_);
    set_.reset();
    obj_ = nullptr;
}

}  // namespace mrcu
