// Python classes defined from C++.
//
// The classes are ordinary Python classes (made by `type` or `abc.ABCMeta`),
// so users subclass them in Python like any other: an abstract member makes
// instantiation fail with abc's TypeError until a subclass provides it, and
// default methods written in C++ reach the instance's other methods through
// Python attribute lookup (`self.attr("screenshot")()`), so a Python override
// is what runs.
#pragma once

#include <string>
#include <vector>

#include "binding/function.hpp"

namespace mrcu {

class ClassBuilder {
public:
    // `module` is the module the class belongs to (it is set there by build()).
    ClassBuilder(py::module_ module, std::string name);

    ClassBuilder &base(py::handle b);
    ClassBuilder &doc(std::string text);
    ClassBuilder &def_async(const std::string &name, std::vector<Param> params, AsyncImpl impl, std::string doc = {});
    ClassBuilder &def(const std::string &name, std::vector<Param> params, SyncImpl impl, std::string doc = {});
    // Abstract members: instantiation fails until a subclass defines them.
    // Reached through super(), their own body runs: `body` when given, else
    // one raising NotImplementedError.
    ClassBuilder &abstract_async(const std::string &name, std::vector<Param> params, std::string doc = {}, AsyncImpl body = {});
    ClassBuilder &abstract(const std::string &name, std::vector<Param> params, std::string doc = {});
    ClassBuilder &abstract_property(const std::string &name, std::string doc = {}, SyncImpl getter = {});
    // An optional member of an interface: the default raises
    // NotImplementedError("<ConcreteClass> does not support <name>()"), which
    // callers that treat the operation as optional catch.
    ClassBuilder &optional_async(const std::string &name, std::vector<Param> params, std::string doc = {});
    ClassBuilder &staticmethod(const std::string &name, std::vector<Param> params, SyncImpl impl, std::string doc = {});
    ClassBuilder &classmethod(const std::string &name, std::vector<Param> params, SyncImpl impl, std::string doc = {});
    ClassBuilder &property(const std::string &name, SyncImpl getter, std::string doc = {});
    ClassBuilder &attr(const std::string &name, py::object value);

    // Creates the class, binds it in the module and returns it.
    py::object build();

    const std::string &qualname() const { return name_; }
    std::string module_name() const { return module_name_; }

private:
    FunctionSpec spec(const std::string &name, std::vector<Param> params, std::string doc) const;
    py::module_ module_;
    std::string module_name_;
    std::string name_;
    py::list bases_;
    py::dict ns_;
    bool abstract_ = false;
};

}  // namespace mrcu
