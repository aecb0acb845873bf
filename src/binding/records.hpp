// Plain value records and string enumerations defined from C++.
//
// A record class behaves like a Python dataclass with `eq=True` and no hash:
// `__init__` takes the fields by position or name (a real signature, Python's
// own argument errors), every instance keeps its fields in its `__dict__`
// exactly as given, `__eq__` compares records of the very same class field by
// field, `__repr__` reads `Name(field=value, ...)`, and `__hash__` is None.
// Instances pickle and copy through the default object protocol, so the
// class only has to be reachable as `module.Name`.
//
// A string enumeration is a real `enum.Enum` mixed with `str`: members equal
// their value text and serialise as it, while `str()` and `format()` read
// `TypeName.MEMBER` on every interpreter version (defined here rather than
// inherited, since enum's own rules for mixed-in members moved between
// releases).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "binding/classes.hpp"

namespace mrcu {

struct Field {
    std::string name;
    py::object default_value;  // null: required, unless `factory` is set
    py::object factory;        // called anew for every record that omits the field
    bool repr = true;          // shown in __repr__
};

inline Field field(std::string name) { return Field{std::move(name), {}, {}, true}; }
template <typename T>
Field field(std::string name, T &&default_value) {
    return Field{std::move(name), to_object(std::forward<T>(default_value)), {}, true};
}
// A field whose default is made per record, e.g. `field_factory("tags", list)`.
inline Field field_factory(std::string name, py::object factory) { return Field{std::move(name), {}, std::move(factory), true}; }
// The same field, left out of the debugging representation.
inline Field hidden(Field f) {
    f.repr = false;
    return f;
}

// Whether the cyclic collector keeps the records of a class in its lists.
// `UntrackedWhilePlain`: a record made with plain values only (text,
// numbers, timestamps, None: nothing a reference cycle can pass through), as
// the records made for every run and every event are, is left out of them, as CPython leaves out such dicts and
// tuples, so that the collector's passes do not walk it. It goes back in as
// soon as a value that can be part of a cycle is set on it (an attribute, or
// anything through its `__dict__`; `object.__setattr__`, which passes by the
// class's own `__setattr__`, is not seen). A subclass's records always stay
// in.
enum class RecordGc { Tracked, UntrackedWhilePlain };

// Sets a record's attribute as the class's `__setattr__` does, for C++
// code that sets one directly (a descriptor filling in what it made): a
// record left out of the collector's lists goes back in as the value is
// set, when the value can be part of a cycle.
void set_record_attr(py::handle record, py::handle name, py::handle value);

// A ClassBuilder preloaded with the record members; add methods and build().
// Required fields must come before fields with defaults.
ClassBuilder record_class(py::module_ module, std::string name, std::vector<Field> fields, std::string doc = {},
                          RecordGc gc = RecordGc::Tracked);

class StrEnumBuilder {
public:
    StrEnumBuilder(py::module_ module, std::string name);

    StrEnumBuilder &member(std::string name, std::string value);
    StrEnumBuilder &member(const std::string &name) { return member(name, name); }
    StrEnumBuilder &doc(std::string text);
    // A class method, declared as in ClassBuilder (the body's first
    // parameter receives the class):
    //     .classmethod("coerce", coerce, {"cls", "value"}, "doc")
    template <Body F, std::size_t N>
    StrEnumBuilder &classmethod(const std::string &name, F fn, const Param (&params)[N], std::string doc = {}) {
        return put_classmethod(name, make_method(module_name_, name_, name, std::move(fn), params, std::move(doc)));
    }

    // Creates the enumeration, binds it in the module and returns it.
    py::object build();

private:
    StrEnumBuilder &put_classmethod(const std::string &name, py::object fn);
    py::module_ module_;
    std::string module_name_;
    std::string name_;
    std::string doc_;
    std::vector<std::pair<std::string, std::string>> members_;
    std::vector<std::pair<std::string, py::object>> extras_;
};

}  // namespace mrcu
