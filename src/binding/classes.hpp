// Python classes defined from C++.
//
// The classes are ordinary Python classes (made by `type` or `abc.ABCMeta`),
// so users subclass them in Python like any other: an abstract member makes
// instantiation fail with abc's TypeError until a subclass provides it, and
// default methods written in C++ reach the instance's other methods through
// Python attribute lookup (`self.attr("screenshot")()`), so a Python override
// is what runs.
//
//     ClassBuilder(m, "LocalArtifact")
//         .base(artifact::base_artifact())
//         .doc("...")
//         .def("__init__", init, {"self", "config"})                 // void init(py::object, py::object)
//         .def("save_history", save_history, {"self", "session_id", "data"}, "doc")  // Coro save_history(...)
//         .property("sandbox_id", sandbox_id, "doc")                 // py::object sandbox_id(py::object self)
//         .build();
//
// Members are declared with the checked form of function.hpp; methods list
// "self" as their first parameter, like a Python method.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "binding/function.hpp"

namespace mrcu {

// Marks the default body of an abstract member as returning None.
struct ReturnsNone {};
inline constexpr ReturnsNone returns_none{};

class ClassBuilder {
public:
    // `module` is the module the class belongs to (it is set there by build()).
    ClassBuilder(py::module_ module, std::string name);

    ClassBuilder &base(py::handle b);
    ClassBuilder &doc(std::string text);

    // A method, declared once (see function.hpp): a body returning Coro makes
    // an async method, any other a plain one. Methods list "self" first.
    //     .def("click", click, {"self", "x", "y", arg("button", "left")}, "Clicks.")
    template <Body F, std::size_t N>
    ClassBuilder &def(const std::string &name, F fn, const Param (&params)[N], std::string doc = {}) {
        detail::check_declaration<F, N>();
        return put(name, detail::make_checked(spec(name, detail::param_list(params), std::move(doc)), std::move(fn)));
    }
    // A method declared in a table (see Declaration in function.hpp): its
    // name, parameters and defaults come from `D`, and so does its doc unless
    // the class says something of its own.
    //     .def<desktop::click>(click)
    template <const auto &D, Body F>
    ClassBuilder &def(F fn, std::string doc = D.doc) {
        static_assert(std::is_base_of_v<Declaration, std::remove_cvref_t<decltype(D)>>, "mrcu: def<D>() takes a Declaration");
        detail::check_declaration<F, D.arity + 1>();
        return put(D.name, detail::make_checked(spec(D.name, D.param_list(true), std::move(doc)), std::move(fn)));
    }
    template <Body F, std::size_t N>
    ClassBuilder &staticmethod(const std::string &name, F fn, const Param (&params)[N], std::string doc = {}) {
        detail::check_declaration<F, N>();
        return put_wrapped(name, detail::make_checked(spec(name, detail::param_list(params), std::move(doc)), std::move(fn)), Wrap::Static);
    }
    template <Body F>
    ClassBuilder &staticmethod(const std::string &name, F fn, NoParamList, std::string doc = {}) {
        detail::check_declaration<F, 0>();
        return put_wrapped(name, detail::make_checked(spec(name, {}, std::move(doc)), std::move(fn)), Wrap::Static);
    }
    // The body's first parameter receives the class.
    template <Body F, std::size_t N>
    ClassBuilder &classmethod(const std::string &name, F fn, const Param (&params)[N], std::string doc = {}) {
        detail::check_declaration<F, N>();
        return put_wrapped(name, detail::make_checked(spec(name, detail::param_list(params), std::move(doc)), std::move(fn)), Wrap::Class);
    }
    // A read-only property; the body takes `self` only.
    template <Body F>
    ClassBuilder &property(const std::string &name, F fn, std::string doc = {}) {
        detail::check_declaration<F, 1>();
        static_assert(!std::is_same_v<typename detail::traits_of<F>::result, Coro>, "mrcu: a property cannot be a coroutine");
        return put_property(name, detail::make_checked(spec(name, {"self"}, doc), std::move(fn)), doc, false);
    }
    // A read-only property declared in a table (a Declaration without parameters).
    template <const auto &D, Body F>
    ClassBuilder &property(F fn, std::string doc = D.doc) {
        static_assert(std::is_base_of_v<Declaration, std::remove_cvref_t<decltype(D)>>, "mrcu: property<D>() takes a Declaration");
        static_assert(D.arity == 0, "mrcu: a property's declaration names no parameters");
        return property(D.name, std::move(fn), std::move(doc));
    }
    // A property that can also be set; the setter body takes `self` and the
    // value. For C++ members (binding/members.hpp) that Python code reads
    // and writes.
    template <Body G, Body S>
    ClassBuilder &property(const std::string &name, G get, S set, std::string doc = {}) {
        detail::check_declaration<G, 1>();
        detail::check_declaration<S, 2>();
        static_assert(!std::is_same_v<typename detail::traits_of<G>::result, Coro>, "mrcu: a property cannot be a coroutine");
        static_assert(!std::is_same_v<typename detail::traits_of<S>::result, Coro>, "mrcu: a property cannot be a coroutine");
        return put_property(name, detail::make_checked(spec(name, {"self"}, doc), std::move(get)), doc, false,
                            detail::make_checked(spec(name, {"self", "value"}, ""), std::move(set)));
    }
    // The instances keep C++ members next to their __dict__ (binding/members.hpp).
    ClassBuilder &native();
    // Replaces the member `name` defined above by `decorator(member)`, e.g. a
    // retry policy around one method:
    //     .def("provision", provision, {"self"}).decorate("provision", retry)
    ClassBuilder &decorate(const std::string &name, py::handle decorator);

    // Abstract members: instantiation fails until a subclass defines them.
    // They have no C++ body of their own; reached through super(), the one
    // they get runs: it raises NotImplementedError, or, given `returns_none`,
    // returns None as an empty Python method would. The parameter list is
    // only the signature Python sees, as nothing reads the arguments.
    //     .abstract_async("click", {"self", "x", "y"}, "Clicks at (x, y).", returns_none)
    ClassBuilder &abstract_async(const std::string &name, std::vector<Param> params, std::string doc = {});
    ClassBuilder &abstract_async(const std::string &name, std::vector<Param> params, std::string doc, ReturnsNone);
    ClassBuilder &abstract(const std::string &name, std::vector<Param> params, std::string doc = {});
    ClassBuilder &abstract_property(const std::string &name, std::string doc = {});
    ClassBuilder &abstract_property(const std::string &name, std::string doc, ReturnsNone);
    // An optional member of an interface: the default raises
    // NotImplementedError("<ConcreteClass> does not support <name>()"), which
    // callers that treat the operation as optional catch.
    ClassBuilder &optional_async(const std::string &name, std::vector<Param> params, std::string doc = {});
    ClassBuilder &attr(const std::string &name, py::object value);
    // Called with the class once build() has made it: for what only the
    // made class has (the descriptors type() adds).
    ClassBuilder &after_build(std::function<void(py::handle cls)> finish);

    // Creates the class, binds it in the module and returns it.
    py::object build();

    const std::string &qualname() const { return name_; }

private:
    FunctionSpec spec(const std::string &name, std::vector<Param> params, std::string doc) const;
    ClassBuilder &put_abstract_async(const std::string &name, std::vector<Param> params, std::string doc, AsyncImpl body);
    ClassBuilder &put_abstract_property(const std::string &name, std::string doc, SyncImpl getter);
    ClassBuilder &put(const std::string &name, py::object member);
    enum class Wrap { Static, Class };
    ClassBuilder &put_wrapped(const std::string &name, py::object fn, Wrap how);
    ClassBuilder &put_property(const std::string &name, py::object getter, const std::string &doc, bool abstract,
                               py::object setter = py::none());
    py::module_ module_;
    std::string module_name_;
    std::string name_;
    py::list bases_;
    py::dict ns_;
    bool abstract_ = false;
    std::vector<std::function<void(py::handle)>> finish_;
};

}  // namespace mrcu
