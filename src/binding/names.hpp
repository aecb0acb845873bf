// Attribute and method names as Python strings made once.
//
// `obj.attr("done")` builds a new str for every call: the text is decoded
// and hashed each time before the lookup even starts. A `Name` is interned
// on first use and kept for the life of the interpreter, so a lookup with it
// is one dictionary probe with a cached hash. A name lives at namespace
// scope of the source that uses it, like imports (binding/imports.hpp), or,
// when several sources use it, once in binding/common_names.hpp:
//
//     constinit Name n_done{"done"};
//     ... task.attr(n_done)() ...            // pybind11 takes it as a key
//     ... call_method(task, n_done) ...      // no bound method is made
//
// A field of one module's objects that other modules read or write is an
// `Attr` declared once, in the owning module's header:
//
//     // agent/runner.hpp
//     inline constinit Attr runner_stream_url{"_stream_url"};
//     // session/manager.cpp
//     py::object url = agent::runner_stream_url.get(runner);
//
// so every reader spells it through one declaration, and a misspelt use is a
// compile error instead of an AttributeError at run time.
#pragma once

#include <atomic>
#include <utility>

#include "binding/capi.hpp"

namespace mrcu {

class Name {
public:
    constexpr explicit Name(const char *text) : text_(text) {}
    Name(const Name &) = delete;
    Name &operator=(const Name &) = delete;

    // Borrowed interned str, valid for the life of the interpreter.
    PyObject *ptr() const {
        if (PyObject *o = cached_.load(std::memory_order_acquire)) return o;
        return load();
    }
    operator py::handle() const { return ptr(); }
    const char *text() const { return text_; }

private:
    PyObject *load() const;
    const char *text_;
    mutable std::atomic<PyObject *> cached_{nullptr};
};

// obj.<name>
inline py::object getattr(py::handle obj, const Name &name) {
    PyObject *r = PyObject_GetAttr(obj.ptr(), name.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// obj.<name> = value
inline void setattr(py::handle obj, const Name &name, py::handle value) {
    if (PyObject_SetAttr(obj.ptr(), name.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

// obj.<name>(args...) through the method call protocol: no bound method is
// made for the call. Arguments are Python handles (py::handle, py::object).
template <typename... A>
py::object call_method(py::handle obj, const Name &name, const A &...args) {
    PyObject *argv[] = {obj.ptr(), py::handle(args).ptr()...};
    PyObject *r = PyObject_VectorcallMethod(name.ptr(), argv, (1 + sizeof...(A)) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// fn(args...) as one vectorcall, where a pybind11 call would build a tuple
// of the arguments first. Arguments are Python handles.
template <typename... A>
py::object call_function(py::handle fn, const A &...args) {
    PyObject *argv[] = {nullptr, py::handle(args).ptr()...};
    PyObject *r = PyObject_Vectorcall(fn.ptr(), argv + 1, sizeof...(A) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// The keyword names of a call, as a tuple of interned strs made once:
//     constinit Keywords kw_event{"event_type", "task_id"};
//     call_keywords(types::task_event(), kw_event, type, task_id);
template <std::size_t N>
class Keywords {
public:
    template <typename... T>
    constexpr explicit Keywords(T... names) : names_{names...} {}
    Keywords(const Keywords &) = delete;
    Keywords &operator=(const Keywords &) = delete;

    PyObject *tuple() const {
        if (PyObject *t = cached_.load(std::memory_order_acquire)) return t;
        PyObject *t = PyTuple_New(N);
        if (!t) throw py::error_already_set();
        for (std::size_t i = 0; i < N; ++i) {
            PyObject *name = PyUnicode_InternFromString(names_[i]);
            if (!name) {
                Py_DECREF(t);
                throw py::error_already_set();
            }
            PyTuple_SET_ITEM(t, static_cast<Py_ssize_t>(i), name);
        }
        PyObject *expected = nullptr;
        if (cached_.compare_exchange_strong(expected, t, std::memory_order_acq_rel)) return t;  // kept for good
        Py_DECREF(t);
        return expected;
    }

private:
    const char *names_[N];
    mutable std::atomic<PyObject *> cached_{nullptr};
};
template <typename... T>
Keywords(T...) -> Keywords<sizeof...(T)>;

// fn(a, b, ..., **{keywords[i]: v[i]}): of the handles given, the last N are
// the keyword values, the others positional. One vectorcall: no argument
// tuple, no keyword dict.
template <std::size_t N, typename... A>
py::object call_keywords(py::handle fn, const Keywords<N> &keywords, const A &...args) {
    static_assert(sizeof...(A) >= N, "call_keywords: fewer values than keywords");
    PyObject *argv[] = {nullptr, py::handle(args).ptr()...};
    PyObject *r = PyObject_Vectorcall(fn.ptr(), argv + 1, (sizeof...(A) - N) | PY_VECTORCALL_ARGUMENTS_OFFSET, keywords.tuple());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// obj.<name>(a, b, ..., **{keywords[i]: v[i]}) through the method call
// protocol: no bound method, no argument tuple, no keyword dict.
template <std::size_t N, typename... A>
py::object call_method_keywords(py::handle obj, const Name &name, const Keywords<N> &keywords, const A &...args) {
    static_assert(sizeof...(A) >= N, "call_method_keywords: fewer values than keywords");
    PyObject *argv[] = {obj.ptr(), py::handle(args).ptr()...};
    PyObject *r = PyObject_VectorcallMethod(name.ptr(), argv, (1 + sizeof...(A) - N) | PY_VECTORCALL_ARGUMENTS_OFFSET, keywords.tuple());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// An attribute of another module's objects, read and written through its
// one declaration (see the top of this file).
class Attr {
public:
    constexpr explicit Attr(const char *attribute) : name_(attribute) {}
    py::object get(py::handle obj) const { return getattr(obj, name_); }
    void set(py::handle obj, py::handle value) const { setattr(obj, name_, value); }
    const Name &name() const { return name_; }
    operator py::handle() const { return name_; }  // as a key: obj.attr(field)

private:
    Name name_;
};

}  // namespace mrcu
