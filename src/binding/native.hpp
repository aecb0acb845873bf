// C++ members of the instances of a Python class.
//
// State that only C++ code reads (flags, counters, the handles a coroutine
// hands from one call to the next) does not need to live in the instance's
// __dict__, where every access builds a key, probes a dictionary and boxes
// a number, and where every list or set is one more object for the cycle
// collector. A class built with `ClassBuilder::native()` derives from a base
// type whose instances carry one C++ object of the class's own members
// struct next to their __dict__:
//
//     struct StreamMembers : MembersOf<StreamMembers> {
//         py::object queue;                     // held: the collector sees it
//         std::vector<py::object> held;         // each item held
//         bool done = false;
//         auto held_objects() { return std::tie(queue, held); }
//     };
//     ... StreamMembers &m = members<StreamMembers>(self); m.done = true;
//
// The members are made on first use (so a Python subclass whose __init__
// does not call the base's still has them) and destroyed with the
// instance. The cycle collector visits and clears every Python object the
// struct lists in `held_objects()`: py::object, containers of py::object,
// and nested members (anything with traverse/clear, held by unique_ptr). A
// member that Python code (a test, a subclass) needs stays reachable as a
// property reading and writing the C++ member (ClassBuilder::property with
// a setter).
//
// All access is under the GIL. The collector clears the members of an
// unreachable instance only after the finalizers of everything unreachable
// ran (PEP 442), so a suspended coroutine holding the instance has been
// closed by then; code reached from finalizers must still expect cleared
// (null) members.
#pragma once

#include <memory>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include "binding/pyutil.hpp"

namespace mrcu {

// What the base type keeps: one of these per instance, made on first use.
struct Members {
    virtual ~Members() = default;
    virtual int traverse(visitproc visit, void *arg) = 0;
    virtual void clear() = 0;
};

namespace detail {

inline int visit_one(py::object &o, visitproc visit, void *arg) {
    Py_VISIT(o.ptr());
    return 0;
}
template <typename C>
    requires requires(C c) { c.begin()->ptr(); }
int visit_one(C &container, visitproc visit, void *arg) {
    for (py::object &o : container) Py_VISIT(o.ptr());
    return 0;
}
template <typename T>
int visit_one(std::unique_ptr<T> &nested, visitproc visit, void *arg) {
    return nested ? nested->traverse(visit, arg) : 0;
}

// Each cleared one is unset before its reference goes, so code that the
// release runs (a finalizer) finds it empty, never half freed.
inline void clear_one(py::object &o) { py::object gone = std::move(o); }
template <typename C>
    requires requires(C c) { c.begin()->ptr(); }
void clear_one(C &container) {
    C gone;
    gone.swap(container);
}
template <typename T>
void clear_one(std::unique_ptr<T> &nested) {
    if (nested) nested->clear();
}

}  // namespace detail

// Members whose traverse and clear follow from the list `held_objects()`
// gives (a std::tie of the members that hold Python objects).
template <typename Derived>
struct MembersOf : Members {
    int traverse(visitproc visit, void *arg) override {
        return std::apply([&](auto &...m) { return (... || detail::visit_one(m, visit, arg)); },
                          static_cast<Derived *>(this)->held_objects());
    }
    void clear() override {
        std::apply([](auto &...m) { (detail::clear_one(m), ...); }, static_cast<Derived *>(this)->held_objects());
    }
};

// The base type of native classes (made once, when the extension loads).
PyTypeObject *native_base();

namespace detail {
struct NativeObject {
    PyObject_HEAD
    Members *members;  // owned; null until first use
};
[[noreturn]] void not_native(py::handle self, const char *wanted);
}  // namespace detail

// The members of `self`, made on first use. TypeError when `self` is not an
// instance of a native class, or one whose members are of another struct.
template <typename M>
M &members(py::handle self) {
    PyObject *o = self.ptr();
    if (!PyObject_TypeCheck(o, native_base())) [[unlikely]]
        detail::not_native(self, typeid(M).name());
    auto *n = reinterpret_cast<detail::NativeObject *>(o);
    if (!n->members) {
        n->members = new M();
        return *static_cast<M *>(n->members);
    }
    if (typeid(*n->members) != typeid(M)) [[unlikely]]
        detail::not_native(self, typeid(M).name());
    return *static_cast<M *>(n->members);
}

// The members of `self` when it is an instance of a native class whose
// members are of struct M (made on first use), else null.
template <typename M>
M *members_if(py::handle self) {
    if (!PyObject_TypeCheck(self.ptr(), native_base())) return nullptr;
    auto *n = reinterpret_cast<detail::NativeObject *>(self.ptr());
    if (n->members && typeid(*n->members) != typeid(M)) return nullptr;
    return &members<M>(self);
}

namespace bridge {
void init_native();  // called once when the extension loads
}

}  // namespace mrcu
