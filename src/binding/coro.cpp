#include "binding/coro.hpp"

#include <frameobject.h>

#include "binding/common_names.hpp"
#include "binding/imports.hpp"
#include "binding/names.hpp"
#include "binding/truth.hpp"

#include <array>
#include <atomic>
#include <cstdlib>
#include <new>

namespace mrcu {
namespace {

// C++ coroutine frames alive now (live_coroutine_frames(), for the leak tests).
constinit std::atomic<long> live_frames{0};

enum class State : unsigned char { Created, Suspended, Running, Done };

struct CoroObject {
    PyObject_HEAD
    CoroPromise *promise;  // null once the frame is destroyed
    PyObject *function;    // owned, may be null: supplies the coroutine's names
    PyObject *weakrefs;
    PyObject *frame;  // owned, may be null: what `cr_frame` shows, made on first read
    State state;
};

// What a call of `__await__()` returns: a plain iterator over the
// coroutine, as with Python's own coroutine_wrapper, for code that iterates
// it (`yield from c.__await__()`: asyncio's wrapping of awaitables, wrapt's
// proxies). An `await` takes the coroutine itself (see coro_am_await).
struct WrapperObject {
    PyObject_HEAD
    CoroObject *coro;  // owned
};

PyTypeObject CoroType{PyVarObject_HEAD_INIT(nullptr, 0)};
PyTypeObject WrapperType{PyVarObject_HEAD_INIT(nullptr, 0)};

// ---- object reuse ----
//
// A coroutine object (and the wrapper an `await` from Python code asks for)
// is made at every call of a C++ body and dropped when it ends. Each one
// made counts toward the collector's next young collection: a session's end
// keeps about ten of them alive across a loop turn, so a fleet whose tasks
// end close together would bring on collections (of everything made since
// the last one) through them alone. Dropped objects are kept here and taken
// again, as CPython does for its tuples and lists: a reused object does not
// count, and the allocation is saved. A coroutine is kept only when no
// finalizer ran for it (the collector marks finalized objects for good), so
// PEP 442 finalization is as before; the caches are the GIL's (the module
// does not declare itself free-threaded). Sanitizer and debug builds bypass
// them so that a use after free is caught.
#if defined(__SANITIZE_ADDRESS__) || defined(Py_DEBUG) || defined(Py_TRACE_REFS)
constexpr bool kReuseObjects = false;
#else
constexpr bool kReuseObjects = true;
#endif
constexpr std::size_t kKeptObjects = 512;

template <typename T>
struct KeptObjects {
    std::array<T *, kKeptObjects> slots{};
    std::size_t count = 0;

    // A fresh object of `type` (refcount 1, not yet tracked), or null with
    // the error set.
    T *take(PyTypeObject *type) {
        if (kReuseObjects && count > 0) {
            T *o = slots[--count];
            PyObject_Init(reinterpret_cast<PyObject *>(o), type);
            return o;
        }
        return PyObject_GC_New(T, type);
    }
    // Frees an untracked object whose fields are cleared, or keeps it.
    void give(PyObject *o) {
        if (kReuseObjects && count < kKeptObjects && !PyObject_GC_IsFinalized(o) && !interpreter_finalizing()) {
            slots[count++] = reinterpret_cast<T *>(o);
            return;
        }
        PyObject_GC_Del(o);
    }
    static bool interpreter_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
        return Py_IsFinalizing();
#else
        return _Py_IsFinalizing();
#endif
    }
};
KeptObjects<CoroObject> kept_coroutines;
KeptObjects<WrapperObject> kept_wrappers;

inline std::coroutine_handle<CoroPromise> handle_of(CoroObject *co) {
    return std::coroutine_handle<CoroPromise>::from_promise(*co->promise);
}

void destroy_frame(CoroObject *co) noexcept {
    if (co->promise) {
        auto h = handle_of(co);
        co->promise = nullptr;
        h.destroy();
    }
    Py_CLEAR(co->frame);
}

PyObject *name_of(CoroObject *co, const char *attr) {
    if (co->function) {
        PyObject *v = PyObject_GetAttrString(co->function, attr);
        if (v) return v;
        PyErr_Clear();
    }
    return PyUnicode_FromString("<C++ coroutine>");
}

void set_stop_iteration(PyObject *value) {
    if (value == Py_None) {
        PyErr_SetNone(PyExc_StopIteration);
        return;
    }
    PyObject *e = PyObject_CallOneArg(PyExc_StopIteration, value);
    if (e) {
        PyErr_SetObject(PyExc_StopIteration, e);
        Py_DECREF(e);
    }
}

// Turns the finished body into a send result and frees the frame at once, so
// its locals are released as soon as the coroutine returns.
PySendResult finish(CoroObject *co, PyObject **presult) {
    CoroPromise &p = *co->promise;
    co->state = State::Done;
    if (p.error || p.raised) {
        std::exception_ptr err = std::move(p.error);
        PyObject *raised = std::exchange(p.raised, nullptr);
        destroy_frame(co);
        if (err) {
            Py_XDECREF(raised);
            try {
                std::rethrow_exception(err);
            } catch (...) {
                set_error_from_current_exception();
            }
            err = nullptr;
        } else {
            restore_exception(raised);
        }
        // A StopIteration leaking out of a coroutine would silently end the
        // caller's iteration; Python turns it into a RuntimeError, so do we.
        if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
            PyObject *cause = fetch_exception();
            PyErr_SetString(PyExc_RuntimeError, "coroutine raised StopIteration");
            PyObject *exc = fetch_exception();
            PyException_SetCause(exc, Py_NewRef(cause));
            PyException_SetContext(exc, cause);
            restore_exception(exc);
        }
        *presult = nullptr;
        return PYGEN_ERROR;
    }
    PyObject *result = p.result ? std::exchange(p.result, nullptr) : Py_NewRef(Py_None);
    destroy_frame(co);
    *presult = result;
    return PYGEN_RETURN;
}

// Runs the body until its next real suspension (a co_await whose iterator
// yielded) or its end.
PySendResult resume_body(CoroObject *co, PyObject **presult) {
    co->state = State::Running;
    auto h = handle_of(co);
    h.resume();
    if (h.done()) return finish(co, presult);
    co->state = State::Suspended;
    *presult = std::exchange(co->promise->yielded, nullptr);
    return PYGEN_NEXT;
}

// Hands the outcome of the awaited iterator (one of result / exc, both owned)
// to the suspended co_await and resumes the body.
PySendResult deliver(CoroObject *co, PyObject *result, PyObject *exc, PyObject **presult) {
    CoroPromise &p = *co->promise;
    Py_CLEAR(p.delegate);
    p.delegate_is_future = false;
    detail::PyAwaiter *aw = std::exchange(p.awaiter, nullptr);
    aw->slot.result = result;
    aw->slot.exc = exc;
    return resume_body(co, presult);
}

// close() of the awaited iterator, like CPython's gen_close_iter. Returns
// false with an error set when it raised.
bool close_delegate(PyObject *d) {
    PyObject *close = nullptr;
    int found = get_optional_attr(d, "close", &close);
    if (found < 0) return false;
    if (!found) return true;
    PyObject *r = PyObject_CallNoArgs(close);
    Py_DECREF(close);
    if (!r) return false;
    Py_DECREF(r);
    return true;
}

// Throws `exc` (stolen) into the awaited iterator. An iterator without a
// throw() method gets the exception delivered to the body instead, which the
// caller achieves by treating the restored error like one the iterator raised.
PySendResult throw_into_delegate(PyObject *d, PyObject *exc, PyObject **presult) {
    PyObject *thrower = nullptr;
    int found = get_optional_attr(d, "throw", &thrower);
    if (found <= 0) {
        if (found < 0) {
            Py_DECREF(exc);
        } else {
            restore_exception(exc);
        }
        return PYGEN_ERROR;
    }
    PyObject *r = PyObject_CallOneArg(thrower, exc);
    Py_DECREF(thrower);
    Py_DECREF(exc);
    if (r) {
        *presult = r;
        return PYGEN_NEXT;
    }
    if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
        PyObject *stop = fetch_exception();
        PyObject *value = PyObject_GetAttrString(stop, "value");
        Py_DECREF(stop);
        if (!value) return PYGEN_ERROR;
        *presult = value;
        return PYGEN_RETURN;
    }
    return PYGEN_ERROR;
}

// A step of a body suspended on an asyncio future (no iterator between
// them), as the future's own __await__ iterator takes it: a send gives the
// future's outcome, or yields the future once more when it is still
// pending and nobody took it (a second such send is asyncio's "await wasn't
// used with future"); a throw, GeneratorExit included, goes to the body,
// the future untouched.
PySendResult step_future(CoroObject *co, PyObject *fut, PyObject *exc, PyObject **presult) {
    if (exc) return deliver(co, nullptr, exc, presult);
    PyObject *done = PyObject_CallMethodNoArgs(fut, names::n_done.ptr());
    if (!done) return deliver(co, nullptr, fetch_exception(), presult);
    int finished = PyObject_IsTrue(done);
    Py_DECREF(done);
    if (finished < 0) return deliver(co, nullptr, fetch_exception(), presult);
    if (!finished) {
        PyObject *blocking = PyObject_GetAttr(fut, names::n_asyncio_future_blocking.ptr());
        int taken = blocking ? PyObject_IsTrue(blocking) : -1;
        Py_XDECREF(blocking);
        if (taken < 0) return deliver(co, nullptr, fetch_exception(), presult);
        if (taken) {
            PyErr_SetString(PyExc_RuntimeError, "await wasn't used with future");
            return deliver(co, nullptr, fetch_exception(), presult);
        }
        if (PyObject_SetAttr(fut, names::n_asyncio_future_blocking.ptr(), Py_True) < 0)
            return deliver(co, nullptr, fetch_exception(), presult);
        *presult = Py_NewRef(fut);
        return PYGEN_NEXT;
    }
    PyObject *r = PyObject_CallMethodNoArgs(fut, names::n_result.ptr());
    if (!r) return deliver(co, nullptr, fetch_exception(), presult);
    return deliver(co, r, nullptr, presult);
}

// One step of the coroutine: send `value`, or throw `exc` (owned, stolen)
// when it is not null.
PySendResult step(CoroObject *co, PyObject *value, PyObject *exc, PyObject **presult) {
    *presult = nullptr;
    switch (co->state) {
    case State::Running:
        Py_XDECREF(exc);
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return PYGEN_ERROR;
    case State::Done:
        if (exc) {
            restore_exception(exc);
        } else {
            PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        }
        return PYGEN_ERROR;
    case State::Created:
        if (exc) {
            // Throwing into a coroutine that never started ends it at once.
            co->state = State::Done;
            destroy_frame(co);
            restore_exception(exc);
            return PYGEN_ERROR;
        }
        if (value != Py_None) {
            PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
            return PYGEN_ERROR;
        }
        return resume_body(co, presult);
    case State::Suspended:
        break;
    }

    CoroPromise &p = *co->promise;
    PyObject *d = p.delegate;
    // A loop turn has nothing to pass the step on to: a send ends it, as
    // sleep(0) returns None whatever is sent; a throw (GeneratorExit too)
    // goes to the body.
    if (!d) return deliver(co, exc ? nullptr : Py_NewRef(Py_None), exc, presult);
    if (p.delegate_is_future) return step_future(co, d, exc, presult);
    if (Py_EnterRecursiveCall(" in a C++ coroutine")) {
        Py_XDECREF(exc);
        return PYGEN_ERROR;
    }
    co->state = State::Running;
    PyObject *r = nullptr;
    PySendResult sr;
    if (!exc) {
        sr = PyIter_Send(d, value, &r);
    } else if (PyErr_GivenExceptionMatches(exc, PyExc_GeneratorExit)) {
        // As in CPython: close the awaited iterator, then raise GeneratorExit
        // (or whatever closing it raised) in the body itself.
        bool ok = close_delegate(d);
        Py_LeaveRecursiveCall();
        if (!ok) {
            Py_DECREF(exc);
            exc = fetch_exception();
        }
        return deliver(co, nullptr, exc, presult);
    } else {
        sr = throw_into_delegate(d, exc, &r);
    }
    Py_LeaveRecursiveCall();
    if (sr == PYGEN_NEXT) {
        co->state = State::Suspended;
        *presult = r;
        return PYGEN_NEXT;
    }
    if (sr == PYGEN_RETURN) return deliver(co, r, nullptr, presult);
    return deliver(co, nullptr, fetch_exception(), presult);
}

// Builds the exception instance for throw(typ[, val[, tb]]).
PyObject *make_thrown(PyObject *typ, PyObject *val, PyObject *tb) {
    if (tb == Py_None) tb = nullptr;
    if (tb && !PyTraceBack_Check(tb)) {
        PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
        return nullptr;
    }
    PyObject *exc = nullptr;
    if (PyExceptionInstance_Check(typ)) {
        if (val && val != Py_None) {
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            return nullptr;
        }
        exc = Py_NewRef(typ);
    } else if (PyExceptionClass_Check(typ)) {
        if (!val || val == Py_None) {
            exc = PyObject_CallNoArgs(typ);
        } else if (PyObject_TypeCheck(val, reinterpret_cast<PyTypeObject *>(typ))) {
            exc = Py_NewRef(val);
        } else if (PyTuple_Check(val)) {
            exc = PyObject_Call(typ, val, nullptr);
        } else {
            exc = PyObject_CallOneArg(typ, val);
        }
        if (!exc) return nullptr;
        if (!PyExceptionInstance_Check(exc)) {
            PyErr_Format(PyExc_TypeError, "calling %R should have returned an instance of BaseException, not %s", typ,
                         Py_TYPE(exc)->tp_name);
            Py_DECREF(exc);
            return nullptr;
        }
    } else {
        PyErr_Format(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException, not %s", Py_TYPE(typ)->tp_name);
        return nullptr;
    }
    if (tb) PyException_SetTraceback(exc, tb);
    return exc;
}

PyObject *send_result(PySendResult sr, PyObject *r) {
    if (sr == PYGEN_NEXT) return r;
    if (sr == PYGEN_RETURN) {
        set_stop_iteration(r);
        Py_DECREF(r);
    }
    return nullptr;
}

PyObject *do_send(CoroObject *co, PyObject *arg) {
    PyObject *r;
    PySendResult sr = step(co, arg, nullptr, &r);
    return send_result(sr, r);
}

PyObject *do_throw(CoroObject *co, PyObject *const *args, Py_ssize_t nargs) {
    if (nargs < 1 || nargs > 3) {
        PyErr_Format(PyExc_TypeError, "throw expected at least 1 argument, got %zd", nargs);
        return nullptr;
    }
#if PY_VERSION_HEX >= 0x030C0000
    if (nargs > 1 && PyErr_WarnEx(PyExc_DeprecationWarning,
                                  "the (type, exc, tb) signature of throw() is deprecated, use the single-arg signature instead.", 1) < 0)
        return nullptr;
#endif
    PyObject *exc = make_thrown(args[0], nargs > 1 ? args[1] : nullptr, nargs > 2 ? args[2] : nullptr);
    if (!exc) return nullptr;
    PyObject *r;
    PySendResult sr = step(co, nullptr, exc, &r);
    return send_result(sr, r);
}

PyObject *do_close(CoroObject *co) {
    switch (co->state) {
    case State::Created:
        co->state = State::Done;
        destroy_frame(co);
        Py_RETURN_NONE;
    case State::Done:
        Py_RETURN_NONE;
    case State::Running:
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return nullptr;
    case State::Suspended:
        break;
    }
    PyObject *ge = PyObject_CallNoArgs(PyExc_GeneratorExit);
    if (!ge) return nullptr;
    PyObject *r;
    PySendResult sr = step(co, nullptr, ge, &r);
    if (sr == PYGEN_NEXT) {
        Py_DECREF(r);
        PyErr_SetString(PyExc_RuntimeError, "coroutine ignored GeneratorExit");
        return nullptr;
    }
    if (sr == PYGEN_RETURN) {
        Py_DECREF(r);
        Py_RETURN_NONE;
    }
    if (PyErr_ExceptionMatches(PyExc_GeneratorExit) || PyErr_ExceptionMatches(PyExc_StopIteration)) {
        PyErr_Clear();
        Py_RETURN_NONE;
    }
    return nullptr;
}

// ---- coroutine type slots ----

// next() of an await's iterator: a step with None; the coroutine's return
// value ends it (StopIteration, none set for None).
PyObject *iternext(CoroObject *co) {
    PyObject *r;
    PySendResult sr = step(co, Py_None, nullptr, &r);
    if (sr == PYGEN_NEXT) return r;
    if (sr == PYGEN_RETURN) {
        if (r != Py_None) set_stop_iteration(r);
        Py_DECREF(r);
    }
    return nullptr;
}

PySendResult coro_am_send(PyObject *self, PyObject *arg, PyObject **presult) {
    return step(reinterpret_cast<CoroObject *>(self), arg, nullptr, presult);
}

bool refuse_second_awaiter(CoroObject *co) {
    if (co->state != State::Suspended) return false;
    PyErr_SetString(PyExc_RuntimeError, "coroutine is being awaited already");
    return true;
}

// The `await` of Python code (its am_await slot) is handed the coroutine
// itself: the interpreter needs only an iterator it can send into (the
// coroutine's am_send and tp_iternext), and a wrapper would be one more
// object the collector walks for every waiting await, a stream's waiting
// read among them. The coroutine has no __iter__, so it is still no
// Iterator; a Python call of __await__() gets the wrapper (coro_await).
PyObject *coro_am_await(PyObject *self) {
    if (refuse_second_awaiter(reinterpret_cast<CoroObject *>(self))) return nullptr;
    return Py_NewRef(self);
}

PyObject *coro_await(PyObject *self, PyObject *) {
    if (refuse_second_awaiter(reinterpret_cast<CoroObject *>(self))) return nullptr;
    auto *w = kept_wrappers.take(&WrapperType);
    if (!w) return nullptr;
    w->coro = reinterpret_cast<CoroObject *>(Py_NewRef(self));
    PyObject_GC_Track(w);
    return reinterpret_cast<PyObject *>(w);
}

PyObject *coro_iternext(PyObject *self) { return iternext(reinterpret_cast<CoroObject *>(self)); }

PyObject *coro_send(PyObject *self, PyObject *arg) { return do_send(reinterpret_cast<CoroObject *>(self), arg); }

PyObject *coro_throw(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
    return do_throw(reinterpret_cast<CoroObject *>(self), args, nargs);
}

PyObject *coro_close(PyObject *self, PyObject *) { return do_close(reinterpret_cast<CoroObject *>(self)); }

int coro_traverse(PyObject *self, visitproc visit, void *arg) {
    auto *co = reinterpret_cast<CoroObject *>(self);
    Py_VISIT(co->function);
    Py_VISIT(co->frame);
    if (co->promise) {
        CoroPromise &p = *co->promise;
        Py_VISIT(p.delegate);
        Py_VISIT(p.yielded);
        Py_VISIT(p.result);
        if (p.awaiter) {
            Py_VISIT(p.awaiter->awaitable);
            Py_VISIT(p.awaiter->slot.result);
            Py_VISIT(p.awaiter->slot.exc);
        }
    }
    return 0;
}

int coro_clear(PyObject *self) {
    auto *co = reinterpret_cast<CoroObject *>(self);
    // Only reached for unreachable cycles, after the finalizer closed the
    // body; a body that ignored GeneratorExit is torn down here.
    if (co->state != State::Running) {
        destroy_frame(co);
        co->state = State::Done;
    }
    Py_CLEAR(co->function);
    Py_CLEAR(co->frame);
    return 0;
}

void coro_finalize(PyObject *self) {
    auto *co = reinterpret_cast<CoroObject *>(self);
    if (!co->promise) return;
    PyObject *saved = fetch_exception();
    if (co->state == State::Created) {
        PyObject *qualname = name_of(co, "__qualname__");
        if (qualname) {
            if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%U' was never awaited", qualname) < 0) PyErr_WriteUnraisable(self);
            Py_DECREF(qualname);
        } else {
            PyErr_WriteUnraisable(self);
        }
    } else if (co->state == State::Suspended) {
        PyObject *r = do_close(co);
        if (r) {
            Py_DECREF(r);
        } else {
            PyErr_WriteUnraisable(self);
        }
    }
    if (saved) restore_exception(saved);
}

void coro_dealloc(PyObject *self) {
    auto *co = reinterpret_cast<CoroObject *>(self);
    PyObject_GC_UnTrack(self);
    // The finalizer has nothing to do for a body that ended (its frame is
    // gone): it is not called, which leaves the object fit for reuse.
    if (co->promise) {
        // As CPython's generators do: the finalizer runs Python code
        // (close(), warnings, unraisable hooks) that may keep the object
        // alive. A resurrected coroutine must be tracked again, or a cycle
        // through it would never be collected.
        PyObject_GC_Track(self);
        if (PyObject_CallFinalizerFromDealloc(self) < 0) return;  // resurrected
        PyObject_GC_UnTrack(self);
    }
    if (co->weakrefs) PyObject_ClearWeakRefs(self);
    destroy_frame(co);
    Py_CLEAR(co->function);
    kept_coroutines.give(self);
}

PyObject *coro_repr(PyObject *self) {
    PyObject *qualname = name_of(reinterpret_cast<CoroObject *>(self), "__qualname__");
    if (!qualname) return nullptr;
    PyObject *r = PyUnicode_FromFormat("<coroutine object %U at %p>", qualname, self);
    Py_DECREF(qualname);
    return r;
}

PyObject *get_name(PyObject *self, void *) { return name_of(reinterpret_cast<CoroObject *>(self), "__name__"); }
PyObject *get_qualname(PyObject *self, void *) { return name_of(reinterpret_cast<CoroObject *>(self), "__qualname__"); }
PyObject *get_running(PyObject *self, void *) { return PyBool_FromLong(reinterpret_cast<CoroObject *>(self)->state == State::Running); }
PyObject *get_suspended(PyObject *self, void *) { return PyBool_FromLong(reinterpret_cast<CoroObject *>(self)->state == State::Suspended); }

// What `cr_frame` shows until the coroutine is closed. Tools read the
// coroutine's state from it (inspect.getcoroutinestate takes None for
// closed) and walk it (Task.get_stack, print_stack), so it is a real frame:
// one of the function's code object, without locals, that names the C++
// function in a stack listing.
// Both made once and kept for the life of the interpreter.
PyObject *empty_code() {
    static PyObject *code = nullptr;
    if (!code) code = reinterpret_cast<PyObject *>(PyCode_NewEmpty("<mirel_computer_use>", "<C++ coroutine>", 0));
    return code;
}

PyObject *make_frame(CoroObject *co) {
    static PyObject *globals = nullptr;
    if (!globals && !(globals = PyDict_New())) return nullptr;
    PyObject *code = nullptr;
    if (co->function) {
        code = PyObject_GetAttrString(co->function, "__code__");
        if (code && !PyCode_Check(code)) Py_CLEAR(code);
        if (!code) PyErr_Clear();
    }
    if (!code) {
        code = Py_XNewRef(empty_code());
        if (!code) return nullptr;
    }
    PyFrameObject *frame = PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject *>(code), globals, nullptr);
    Py_DECREF(code);
    return reinterpret_cast<PyObject *>(frame);
}

PyObject *get_frame(PyObject *self, void *) {
    auto *co = reinterpret_cast<CoroObject *>(self);
    if (co->state == State::Done || !co->promise) Py_RETURN_NONE;
    if (!co->frame) {
        co->frame = make_frame(co);
        if (!co->frame) return nullptr;
    }
    return Py_NewRef(co->frame);
}

PyObject *get_await(PyObject *self, void *) {
    auto *co = reinterpret_cast<CoroObject *>(self);
    if (co->promise && co->promise->delegate) return Py_NewRef(co->promise->delegate);
    Py_RETURN_NONE;
}
PyObject *get_none(PyObject *, void *) { Py_RETURN_NONE; }

PyMethodDef coro_methods[] = {
    // In place of the slot's own __await__, which would return the coroutine.
    {"__await__", coro_await, METH_NOARGS | METH_COEXIST, "Return an iterator to be used in await expression."},
    {"send", coro_send, METH_O, "send(arg) -> send 'arg' into coroutine,\nreturn next iterated value or raise StopIteration."},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(coro_throw)), METH_FASTCALL,
     "throw(value)\n\nRaise exception in coroutine, return next iterated value or raise StopIteration."},
    {"close", coro_close, METH_NOARGS, "close() -> raise GeneratorExit inside coroutine."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef coro_getset[] = {
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_qualname, nullptr, nullptr, nullptr},
    {"cr_running", get_running, nullptr, nullptr, nullptr},
    {"cr_await", get_await, nullptr, nullptr, nullptr},
    {"cr_suspended", get_suspended, nullptr, nullptr, nullptr},
    {"cr_frame", get_frame, nullptr, nullptr, nullptr},
    {"cr_code", get_none, nullptr, nullptr, nullptr},
    {"cr_origin", get_none, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyAsyncMethods coro_async = {coro_am_await, nullptr, nullptr, coro_am_send};

// ---- wrapper type slots ----

inline CoroObject *wrapped(PyObject *self) { return reinterpret_cast<WrapperObject *>(self)->coro; }

PyObject *wrapper_iternext(PyObject *self) { return iternext(wrapped(self)); }

PySendResult wrapper_am_send(PyObject *self, PyObject *arg, PyObject **presult) { return step(wrapped(self), arg, nullptr, presult); }

PyObject *wrapper_send(PyObject *self, PyObject *arg) { return do_send(wrapped(self), arg); }
PyObject *wrapper_throw(PyObject *self, PyObject *const *args, Py_ssize_t nargs) { return do_throw(wrapped(self), args, nargs); }
PyObject *wrapper_close(PyObject *self, PyObject *) { return do_close(wrapped(self)); }

int wrapper_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(reinterpret_cast<PyObject *>(wrapped(self)));
    return 0;
}

int wrapper_clear(PyObject *self) {
    auto *w = reinterpret_cast<WrapperObject *>(self);
    Py_CLEAR(w->coro);
    return 0;
}

void wrapper_dealloc(PyObject *self) {
    PyObject_GC_UnTrack(self);
    wrapper_clear(self);
    kept_wrappers.give(self);
}

PyMethodDef wrapper_methods[] = {
    {"send", wrapper_send, METH_O, nullptr},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(wrapper_throw)), METH_FASTCALL, nullptr},
    {"close", wrapper_close, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyAsyncMethods wrapper_async = {nullptr, nullptr, nullptr, wrapper_am_send};

// ---- frame allocation ----
//
// Frames are allocated and freed with the GIL held; the cache is per thread so
// it stays correct on free-threaded builds too. Sanitizer builds bypass it so
// that use-after-free of a frame is caught.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kUseFrameCache = false;
#else
constexpr bool kUseFrameCache = true;
#endif
constexpr std::size_t kBucketBytes = 64;
constexpr std::size_t kBuckets = 16;  // frames up to 1 KiB are cached
constexpr std::size_t kPerBucket = 32;

struct FrameCache {
    std::array<std::array<void *, kPerBucket>, kBuckets> slots{};
    std::array<std::size_t, kBuckets> count{};
    ~FrameCache() {
        for (std::size_t b = 0; b < kBuckets; ++b)
            for (std::size_t i = 0; i < count[b]; ++i) ::operator delete(slots[b][i]);
    }
};
thread_local FrameCache t_frames;

}  // namespace

// ---- promise ----

CoroPromise::CoroPromise() noexcept { live_frames.fetch_add(1, std::memory_order_relaxed); }

CoroPromise::~CoroPromise() {
    Py_XDECREF(delegate);
    Py_XDECREF(yielded);
    Py_XDECREF(result);
    Py_XDECREF(raised);
    live_frames.fetch_sub(1, std::memory_order_relaxed);
}

void *CoroPromise::operator new(std::size_t size) {
    if (kUseFrameCache) {
        std::size_t b = (size + kBucketBytes - 1) / kBucketBytes;
        if (b < kBuckets && t_frames.count[b] > 0) return t_frames.slots[b][--t_frames.count[b]];
        if (b < kBuckets) return ::operator new(b *kBucketBytes);
    }
    return ::operator new(size);
}

void CoroPromise::operator delete(void *p, std::size_t size) noexcept {
    if (kUseFrameCache) {
        std::size_t b = (size + kBucketBytes - 1) / kBucketBytes;
        if (b < kBuckets && t_frames.count[b] < kPerBucket) {
            t_frames.slots[b][t_frames.count[b]++] = p;
            return;
        }
    }
    ::operator delete(p);
}

Coro CoroPromise::get_return_object() noexcept { return Coro(Coro::handle_type::from_promise(*this)); }

detail::PyAwaiter CoroPromise::await_transform(Coro &&coro) {
    py::object obj = std::move(coro).into_python();
    return detail::PyAwaiter(obj.release().ptr());
}

namespace detail {

namespace {
// The iterator `await x` would drive, as CPython's _PyCoro_GetAwaitableIter.
PyObject *awaitable_iter(PyObject *o) {
    PyTypeObject *t = Py_TYPE(o);
    if (t == &CoroType) {
        // Our own coroutines are driven through am_send directly, without a wrapper.
        if (reinterpret_cast<CoroObject *>(o)->state == State::Suspended) {
            PyErr_SetString(PyExc_RuntimeError, "coroutine is being awaited already");
            return nullptr;
        }
        return Py_NewRef(o);
    }
    if (PyCoro_CheckExact(o)) {
        // As Python's own `await`: a coroutine suspended in another awaiter
        // must not have its next step run by this one (in the wrong task).
        static PyObject *cr_await = PyUnicode_InternFromString("cr_await");
        PyObject *awaited = PyObject_GetAttr(o, cr_await);
        if (!awaited) return nullptr;
        bool busy = awaited != Py_None;
        Py_DECREF(awaited);
        if (busy) {
            PyErr_SetString(PyExc_RuntimeError, "coroutine is being awaited already");
            return nullptr;
        }
        return Py_NewRef(o);
    }
    if (PyGen_CheckExact(o)) {
        // Generator-based coroutines (types.coroutine) are awaitable as they are.
        PyObject *code = PyObject_GetAttrString(o, "gi_code");
        if (!code) return nullptr;
        bool iterable = reinterpret_cast<PyCodeObject *>(code)->co_flags & CO_ITERABLE_COROUTINE;
        Py_DECREF(code);
        if (iterable) return Py_NewRef(o);
    }
    unaryfunc getter = t->tp_as_async ? t->tp_as_async->am_await : nullptr;
    if (!getter) {
        PyErr_Format(PyExc_TypeError, "object %.100s can't be used in 'await' expression", t->tp_name);
        return nullptr;
    }
    PyObject *res = getter(o);
    if (!res) return nullptr;
    if (PyCoro_CheckExact(res) || Py_TYPE(res) == &CoroType) {
        Py_DECREF(res);
        PyErr_SetString(PyExc_TypeError, "__await__() returned a coroutine");
        return nullptr;
    }
    if (!PyIter_Check(res)) {
        PyErr_Format(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'", Py_TYPE(res)->tp_name);
        Py_DECREF(res);
        return nullptr;
    }
    return res;
}

// asyncio's own Future and Task classes (the C ones: a subclass may await
// in its own way).
bool is_asyncio_future(PyObject *o) {
    static PyTypeObject *future = nullptr, *task = nullptr;
    static bool looked = false;
    if (!looked) {
        looked = true;
        PyObject *pending = fetch_exception();
        if (PyObject *m = PyImport_ImportModule("_asyncio")) {
            future = reinterpret_cast<PyTypeObject *>(PyObject_GetAttrString(m, "Future"));  // kept for good
            task = reinterpret_cast<PyTypeObject *>(PyObject_GetAttrString(m, "Task"));
            Py_DECREF(m);
        }
        PyErr_Clear();
        if (pending) restore_exception(pending);
    }
    PyTypeObject *t = Py_TYPE(o);
    return (future && t == future) || (task && t == task);
}

// An asyncio future (a task too) is awaited without the iterator its
// __await__ would make: the body yields the future to the driving task
// itself and its next step reads the outcome (step_future in the driver).
// A read that waits for an event holds one object fewer for the collector
// to walk, and makes one fewer per event.
bool suspend_on_future(PyAwaiter &aw, std::coroutine_handle<CoroPromise> h) {
    PyObject *fut = aw.awaitable;
    PyObject *done = PyObject_CallMethodNoArgs(fut, names::n_done.ptr());
    int finished = done ? PyObject_IsTrue(done) : -1;
    Py_XDECREF(done);
    if (finished > 0) {
        if (PyObject *r = PyObject_CallMethodNoArgs(fut, names::n_result.ptr())) {
            aw.slot.result = r;
        } else {
            aw.slot.exc = fetch_exception();
        }
        return false;
    }
    if (finished < 0 || PyObject_SetAttr(fut, names::n_asyncio_future_blocking.ptr(), Py_True) < 0) {
        aw.slot.exc = fetch_exception();
        return false;
    }
    CoroPromise &p = h.promise();
    p.delegate = Py_NewRef(fut);
    p.delegate_is_future = true;
    p.yielded = Py_NewRef(fut);
    p.awaiter = &aw;
    return true;
}
}  // namespace

bool PyAwaiter::await_suspend(std::coroutine_handle<CoroPromise> h) noexcept {
    if (!awaitable) {
        // A loop turn: the bare yield the task answers with one turn.
        CoroPromise &p = h.promise();
        p.yielded = Py_NewRef(Py_None);
        p.awaiter = this;
        return true;
    }
    if (is_asyncio_future(awaitable)) return suspend_on_future(*this, h);
    PyObject *it = awaitable_iter(awaitable);
    if (!it) {
        slot.exc = fetch_exception();
        return false;
    }
    if (Py_EnterRecursiveCall(" in a C++ coroutine")) {
        Py_DECREF(it);
        slot.exc = fetch_exception();
        return false;
    }
    PyObject *r = nullptr;
    PySendResult sr = PyIter_Send(it, Py_None, &r);
    Py_LeaveRecursiveCall();
    if (sr == PYGEN_NEXT) {
        CoroPromise &p = h.promise();
        p.delegate = it;
        p.yielded = r;
        p.awaiter = this;
        return true;
    }
    Py_DECREF(it);
    if (sr == PYGEN_RETURN) {
        slot.result = r;
    } else {
        slot.exc = fetch_exception();
    }
    return false;
}

Outcome TryAwaiter::await_resume() {
    if (slot.exc) {
        bool kept = any_error ? !PyErr_GivenExceptionMatches(slot.exc, PyExc_GeneratorExit)
                              : PyErr_GivenExceptionMatches(slot.exc, PyExc_Exception);
        if (kept) return Outcome::of_error(py::reinterpret_steal<py::object>(std::exchange(slot.exc, nullptr)));
        restore_exception(std::exchange(slot.exc, nullptr));
        throw py::error_already_set();
    }
    return Outcome::of_value(py::reinterpret_steal<py::object>(std::exchange(slot.result, nullptr)));
}

py::object PyAwaiter::await_resume() {
    if (slot.exc) {
        restore_exception(std::exchange(slot.exc, nullptr));
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(std::exchange(slot.result, nullptr));
}

}  // namespace detail

py::object Coro::into_python(PyObject *function) && {
    auto *co = kept_coroutines.take(&CoroType);
    if (!co) throw py::error_already_set();
    co->promise = &release().promise();
    co->function = Py_XNewRef(function);
    co->weakrefs = nullptr;
    co->frame = nullptr;
    co->state = State::Created;
    PyObject_GC_Track(co);
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(co));
}

TryAwait try_await(Coro &&coro) { return TryAwait{std::move(coro).into_python(), false}; }
TryAwait outcome_of(Coro &&coro) { return TryAwait{std::move(coro).into_python(), true}; }

Coro run_to_end(py::object awaitable, py::object on_interrupt) {
    py::object asyncio = py::reinterpret_borrow<py::object>(imp::asyncio());
    py::object step = asyncio.attr("ensure_future")(std::move(awaitable));
    Outcome interrupted;
    while (true) {
        Outcome r = co_await outcome_of(asyncio.attr("shield")(step));
        if (!r && !truthy(call_method(step, names::n_done))) {
            // The caller was interrupted; the step goes on and is awaited again.
            if (!interrupted.error()) {
                interrupted = r;
                if (!on_interrupt.is_none()) on_interrupt();
            }
            continue;
        }
        if (interrupted.error()) interrupted.rethrow();
        co_return r.value();
    }
}

bool Outcome::matches(py::handle type) const {
    if (!error_) return false;
    return PyErr_GivenExceptionMatches(error_.ptr(), type.ptr()) != 0;
}

void Outcome::rethrow() const {
    if (!error_) raise(PyExc_SystemError, "Outcome::rethrow() without an error");
    mrcu::rethrow(error_);
}

void Outcome::raise_from(py::handle type, const std::string &message) const {
    if (!error_) raise(PyExc_SystemError, "Outcome::raise_from() without an error");
    mrcu::raise_from(error_, type, message);
}
long live_coroutine_frames() noexcept { return live_frames.load(std::memory_order_relaxed); }

namespace bridge {
void init_types() {
    CoroType.tp_name = "mirel_computer_use.coroutine";
    CoroType.tp_basicsize = sizeof(CoroObject);
    CoroType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
    CoroType.tp_doc = "A coroutine whose body is C++.";
    CoroType.tp_dealloc = coro_dealloc;
    CoroType.tp_repr = coro_repr;
    CoroType.tp_as_async = &coro_async;
    CoroType.tp_traverse = coro_traverse;
    CoroType.tp_clear = coro_clear;
    CoroType.tp_finalize = coro_finalize;
    CoroType.tp_iternext = coro_iternext;  // no tp_iter: not an Iterator, as Python's coroutines
    CoroType.tp_methods = coro_methods;
    CoroType.tp_getset = coro_getset;
    CoroType.tp_weaklistoffset = offsetof(CoroObject, weakrefs);
    if (PyType_Ready(&CoroType) < 0) throw py::error_already_set();

    WrapperType.tp_name = "mirel_computer_use.coroutine_wrapper";
    WrapperType.tp_basicsize = sizeof(WrapperObject);
    WrapperType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
    WrapperType.tp_dealloc = wrapper_dealloc;
    WrapperType.tp_as_async = &wrapper_async;
    WrapperType.tp_traverse = wrapper_traverse;
    WrapperType.tp_clear = wrapper_clear;
    WrapperType.tp_iter = PyObject_SelfIter;
    WrapperType.tp_iternext = wrapper_iternext;
    WrapperType.tp_methods = wrapper_methods;
    if (PyType_Ready(&WrapperType) < 0) throw py::error_already_set();
}
}  // namespace bridge

}  // namespace mrcu
