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
// and nested members (anything with traverse/clear, held by unique_ptr).
// The debug build checks that list when the first struct of each type is
// made: a field holding Python objects that it leaves out, or names twice,
// is a fatal error naming the struct and the field's position. A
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

#include <algorithm>
#include <concepts>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "binding/fields.hpp"
#include "binding/capi.hpp"

namespace mrcu {

// What the base type keeps: one of these per instance, made on first use.
// Also the interface of C++ state that a members struct nests through a
// unique_ptr (the run a stream ends): what holds Python objects tells the
// collector about them.
struct Members {
    virtual ~Members() = default;
    virtual int traverse(visitproc visit, void *arg) = 0;
    virtual void clear() = 0;
};

namespace detail {

template <typename T>
inline constexpr bool is_object = std::is_base_of_v<py::object, T>;
template <typename C>
inline constexpr bool is_object_container = !std::is_base_of_v<py::handle, C> && requires(C c) {
    { c.begin()->ptr() } -> std::convertible_to<PyObject *>;
};
template <typename T>
inline constexpr bool is_nested = false;
template <typename T>
inline constexpr bool is_nested<std::unique_ptr<T>> = requires(T &t, visitproc visit, void *arg) {
    t.traverse(visit, arg);
    t.clear();
};
// A field of one of these kinds holds Python objects.
template <typename T>
inline constexpr bool holds_objects = is_object<T> || is_object_container<T> || is_nested<T>;

// A py::object of any type (a py::dict is visited as itself, not its keys).
template <typename O>
    requires is_object<O>
int visit_one(O &o, visitproc visit, void *arg) {
    Py_VISIT(o.ptr());
    return 0;
}
template <typename C>
    requires is_object_container<C>
int visit_one(C &container, visitproc visit, void *arg) {
    for (auto &o : container) Py_VISIT(o.ptr());
    return 0;
}
template <typename T>
int visit_one(std::unique_ptr<T> &nested, visitproc visit, void *arg) {
    return nested ? nested->traverse(visit, arg) : 0;
}

// Each cleared one is unset before its reference goes, so code that the
// release runs (a finalizer) finds it empty, never half freed.
template <typename O>
    requires is_object<O>
void clear_one(O &o) { O gone = std::move(o); }
template <typename C>
    requires is_object_container<C>
void clear_one(C &container) {
    C gone;
    gone.swap(container);
}
template <typename T>
void clear_one(std::unique_ptr<T> &nested) {
    if (nested) nested->clear();
}

std::string type_label(const std::type_info &type);

}  // namespace detail

// The base of a members struct: its traverse and clear follow from the list
// `held_objects()` gives (a std::tie of the fields that hold Python
// objects). A struct that must do more when cleared defines its own
// clear() and calls this one's.
//
// A members struct is an aggregate (no constructors, no virtual functions,
// every field public and declared in the struct itself), so that the debug
// build can list its fields and check that held_objects() names every one
// that holds Python objects (see unlisted_objects).
template <typename Derived>
struct MembersOf {
    int traverse(visitproc visit, void *arg) {
        return std::apply([&](auto &...m) { return (... || detail::visit_one(m, visit, arg)); },
                          static_cast<Derived *>(this)->held_objects());
    }
    void clear() {
        std::apply([](auto &...m) { (detail::clear_one(m), ...); }, static_cast<Derived *>(this)->held_objects());
    }
};

// What is wrong with `m`'s held_objects(), or "" when nothing is: a field
// holding Python objects that it leaves out (the collector could neither
// see a cycle through it nor clear it), or one it names twice (the
// collector would count one reference as two and free what is still used).
template <typename M>
std::string unlisted_objects(M &m) {
    static_assert(std::is_base_of_v<MembersOf<M>, M>, "mrcu: a members struct derives from MembersOf<itself>");
    static_assert(std::is_aggregate_v<M>,
                  "mrcu: a members struct is an aggregate (no constructors or virtual functions, public fields) so "
                  "that its fields can be checked against held_objects(); keep an interface in Holding<M, Interface>");
    // One initializer goes to the MembersOf base, which has no fields.
    auto fields = detail::tie_fields<detail::initializer_count<M>() - 1>(m);
    std::vector<const void *> listed;
    std::apply([&](auto &...h) { (listed.push_back(&h), ...); }, m.held_objects());
    std::string problems;
    std::size_t number = 0;
    auto check = [&](auto &field) {
        ++number;
        using F = std::remove_cvref_t<decltype(field)>;
        auto times = std::count(listed.begin(), listed.end(), static_cast<const void *>(&field));
        const char *wrong = nullptr;
        if (detail::holds_objects<F> && times == 0) wrong = "is not in held_objects(): the cycle collector can neither see nor clear it";
        else if (times > 1) wrong = "is in held_objects() more than once: the cycle collector would count its references twice";
        if (wrong)
            problems += (problems.empty() ? "" : "; ") + detail::type_label(typeid(M)) + ": field " + std::to_string(number) + " (" +
                        detail::type_label(typeid(F)) + ") " + wrong;
    };
    std::apply([&](auto &...f) { (check(f), ...); }, fields);
    return problems;
}

namespace detail {
// A fatal error naming `problems`, when there are any.
void held_objects_check(const std::string &problems);

// In a debug build, stops the process when the first members struct of this
// type is made and unlisted_objects finds something wrong with it.
template <typename M>
void check_members_once(M &m) {
#ifndef NDEBUG
    static const bool checked = (held_objects_check(unlisted_objects(m)), true);
    (void)checked;
#else
    (void)&unlisted_objects<M>;  // compiled in every build, so both refuse the same structs
#endif
}
}  // namespace detail

// An object of `Interface` (Members, or an interface derived from it) whose
// Python objects are those of members struct M: what a native instance
// keeps (Holding<M>) and what a polymorphic member nests
// (`struct OneCallRun final : Holding<OneCallHeld, stream::Run>`).
template <typename M, typename Interface = Members>
struct Holding : Interface, M {
    static_assert(std::is_base_of_v<Members, Interface>, "mrcu: Holding's interface derives from Members");
    Holding() { detail::check_members_once<M>(*this); }
    int traverse(visitproc visit, void *arg) override { return M::traverse(visit, arg); }
    void clear() override { M::clear(); }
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
        auto *made = new Holding<M>();
        n->members = made;
        return *made;
    }
    if (typeid(*n->members) != typeid(Holding<M>)) [[unlikely]]
        detail::not_native(self, typeid(M).name());
    return *static_cast<Holding<M> *>(n->members);
}

// The members of `self` when it is an instance of a native class whose
// members are of struct M (made on first use), else null.
template <typename M>
M *members_if(py::handle self) {
    if (!PyObject_TypeCheck(self.ptr(), native_base())) return nullptr;
    auto *n = reinterpret_cast<detail::NativeObject *>(self.ptr());
    if (n->members && typeid(*n->members) != typeid(Holding<M>)) return nullptr;
    return &members<M>(self);
}

namespace bridge {
void init_native();  // called once when the extension loads
}

}  // namespace mrcu
