#include "binding/records.hpp"

#include <stdexcept>

#include "binding/imports.hpp"
#include "binding/names.hpp"

namespace mrcu {
namespace {

constinit Name n_init{"__init__"};
constinit Name n_dict{"__dict__"};

// The default that `inspect.signature` shows for a field with a factory
// (`<factory>`, as dataclasses print it); `__init__` replaces it with a fresh
// value. Made once and kept for the life of the interpreter.
py::handle factory_marker() {
    static PyObject *marker = nullptr;
    if (!marker) {
        py::dict ns;
        ns["__module__"] = py::str("mirel_computer_use");
        ns["__slots__"] = py::tuple();
        ns["__repr__"] = make_method("mirel_computer_use", "_FactoryDefault", "__repr__", [](py::handle) { return py::str("<factory>"); },
                                     {"self"});
        py::object cls = py::reinterpret_borrow<py::object>(imp::builtins_type())("_FactoryDefault", py::make_tuple(imp::builtins_object()),
                                                                                  ns);
        marker = cls().release().ptr();
    }
    return marker;
}

py::tuple field_values(py::handle names, PyObject *self) {
    Py_ssize_t n = PyTuple_GET_SIZE(names.ptr());
    py::tuple values(n);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *v = PyObject_GetAttr(self, PyTuple_GET_ITEM(names.ptr(), i));
        if (!v) throw py::error_already_set();
        PyTuple_SET_ITEM(values.ptr(), i, v);
    }
    return values;
}

// Leaves the Py_ReprEnter scope on every path, exceptions included.
struct ReprScope {
    PyObject *obj;
    ~ReprScope() { Py_ReprLeave(obj); }
};

// The members of every record class, bound (with `partial`) to the class's
// field names, which its functions hold.
py::object record_eq(py::tuple names, py::handle self_obj, py::handle other_obj) {
    PyObject *self = self_obj.ptr(), *other = other_obj.ptr();
    if (Py_TYPE(self) != Py_TYPE(other)) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
    if (self == other) return py::bool_(true);
    PyObject *r = PyObject_RichCompare(field_values(names, self).ptr(), field_values(names, other).ptr(), Py_EQ);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// `names`: the fields shown.
py::object record_repr(py::tuple names, py::handle self_obj) {
    PyObject *self = self_obj.ptr();
    int entered = Py_ReprEnter(self);
    if (entered < 0) throw py::error_already_set();
    if (entered > 0) return py::str("...");
    ReprScope scope{self};
    py::list parts;
    for (py::handle name : names) {
        py::object value = py::reinterpret_steal<py::object>(PyObject_GetAttr(self, name.ptr()));
        if (!value) throw py::error_already_set();
        parts.append(py::str("{}={}").format(name, py::repr(value)));
    }
    py::object qualname = py::type::handle_of(self_obj).attr("__qualname__");
    return py::str("{}({})").format(qualname, py::str(", ").attr("join")(parts));
}

// Whether a reference cycle can pass through `value`: CPython's own test
// for the items of a dict (a tuple the collector has let go of holds only
// plain values).
bool may_be_in_cycle(PyObject *value) { return PyObject_IS_GC(value) && (!PyTuple_CheckExact(value) || PyObject_GC_IsTracked(value)); }

void keep_tracked(PyObject *self) {
    if (!PyObject_GC_IsTracked(self)) PyObject_GC_Track(self);
}

// The members of a class of records left untracked while plain: what can
// put a value in the record tracks it again (`__dict__`, before handing the
// dict out; an attribute set, once a value that can be part of a cycle is
// in).
py::object plain_record_setattr(py::handle self, py::handle name, py::handle value) {
    if (PyObject_GenericSetAttr(self.ptr(), name.ptr(), value.ptr()) < 0) throw py::error_already_set();
    if (may_be_in_cycle(value.ptr())) keep_tracked(self.ptr());
    return py::none();
}

// `__dict__` goes through the descriptor type() made for the class
// (`standard`), which knows how each Python version keeps an instance's
// dict; PyObject_GenericSetDict does not on 3.13.0, where the dict it sets
// is not the one the collector then visits.
py::object plain_record_dict(py::object standard, py::handle self) {
    keep_tracked(self.ptr());
    PyObject *dict = Py_TYPE(standard.ptr())->tp_descr_get(standard.ptr(), self.ptr(), reinterpret_cast<PyObject *>(Py_TYPE(self.ptr())));
    if (!dict) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(dict);
}

py::object plain_record_set_dict(py::object standard, py::handle self, py::handle value) {
    if (Py_TYPE(standard.ptr())->tp_descr_set(standard.ptr(), self.ptr(), value.ptr()) < 0) throw py::error_already_set();
    keep_tracked(self.ptr());
    return py::none();
}

py::object plain_record_del_dict(py::object standard, py::handle self) {
    if (Py_TYPE(standard.ptr())->tp_descr_set(standard.ptr(), self.ptr(), nullptr) < 0) throw py::error_already_set();
    return py::none();
}

// Puts the class's `__dict__` behind the members above. (Not through
// setattr(): the metatype's own `__dict__` stands in the way.)
void wrap_instance_dict(py::handle cls) {
    auto *type = reinterpret_cast<PyTypeObject *>(cls.ptr());
    PyObject *found = PyDict_GetItemWithError(type->tp_dict, n_dict.ptr());
    if (!found) {
        if (PyErr_Occurred()) throw py::error_already_set();
        throw std::logic_error(std::string("record ") + type->tp_name + " has no __dict__ to wrap");
    }
    py::object standard = py::reinterpret_borrow<py::object>(found);
    const std::string module = py::str(cls.attr("__module__")), name = type->tp_name;
    py::object property = py::reinterpret_borrow<py::object>(
        imp::builtins_property())(make_method(module, name, "__dict__", partial(plain_record_dict, standard), {"self"}),
                                  make_method(module, name, "__dict__", partial(plain_record_set_dict, standard), {"self", "value"}),
                                  make_method(module, name, "__dict__", partial(plain_record_del_dict, standard), {"self"}),
                                  standard.attr("__doc__"));
    if (PyDict_SetItem(type->tp_dict, n_dict.ptr(), property.ptr()) < 0) throw py::error_already_set();
    PyType_Modified(type);
}

// What __init__ holds: the field names, their factories (None where a field
// has none) and whether its records are left untracked while plain.
enum InitHeld : std::size_t { kNames, kFactories, kUntracked };

// A record of the class itself (not of a subclass, whose __init__ may have
// set more before this one) being made, not made again.
bool fresh_record_of_own_class(Args &a, py::handle first_field) {
    PyObject *self = a[0].ptr();
    if (!a.function()) return false;
    // Borrowed, and only compared.
    PyObject *own_init = PyDict_GetItemWithError(Py_TYPE(self)->tp_dict, n_init.ptr());
    if (!own_init && PyErr_Occurred()) throw py::error_already_set();
    if (own_init != a.function()) return false;
    PyObject *found = nullptr;
    if (get_optional_attr(self, first_field.ptr(), &found) < 0) throw py::error_already_set();
    Py_XDECREF(found);
    return found == nullptr;
}

py::object record_init(Args &a) {
    py::tuple names = a.held(kNames), factories = a.held(kFactories);
    PyObject *self = a[0].ptr();
    const bool untrack = a.held(kUntracked).ptr() == Py_True && names.size() > 0 && fresh_record_of_own_class(a, names[0]);
    bool plain = true;
    for (std::size_t i = 0; i < names.size(); ++i) {
        py::object &value = a[i + 1];
        if (!factories[i].is_none() && value.is(factory_marker())) value = factories[i]();
        // (The class's own __setattr__ would do the same, one call slower.)
        int set = untrack ? PyObject_GenericSetAttr(self, names[i].ptr(), value.ptr())
                          : PyObject_SetAttr(self, names[i].ptr(), value.ptr());
        if (set < 0) throw py::error_already_set();
        plain = plain && !may_be_in_cycle(value.ptr());
    }
    if (untrack && plain && PyObject_GC_IsTracked(self)) PyObject_GC_UnTrack(self);
    return py::none();
}

}  // namespace

void set_record_attr(py::handle record, py::handle name, py::handle value) { plain_record_setattr(record, name, value); }

ClassBuilder record_class(py::module_ module, std::string name, std::vector<Field> fields, std::string doc, RecordGc gc) {
    std::vector<Param> params{arg("self")};
    py::list names, factories, shown;
    bool seen_default = false;
    for (Field &f : fields) {
        bool has_default = f.default_value || f.factory;
        if (!has_default && seen_default)
            throw std::logic_error("record " + name + ": required field " + f.name + " follows a field with a default");
        seen_default = seen_default || has_default;
        py::object field_name = py::reinterpret_steal<py::object>(PyUnicode_InternFromString(f.name.c_str()));
        names.append(field_name);
        factories.append(f.factory ? f.factory : py::none());
        if (f.repr) shown.append(field_name);
        if (f.factory) {
            params.push_back(arg(f.name, factory_marker()));
        } else if (f.default_value) {
            params.push_back(arg(f.name, f.default_value));
        } else {
            params.push_back(arg(f.name));
        }
    }

    // The fields are known only here, at run time: __init__ is the run-time
    // form of function.hpp, one argument per field after self.
    FunctionSpec init_spec{"__init__",
                           name + ".__init__",
                           detail::module_name_of(module),
                           "",
                           std::move(params),
                           {py::tuple(names), py::tuple(factories), py::bool_(gc == RecordGc::UntrackedWhilePlain)}};
    py::object init = make_sync_function(std::move(init_spec), record_init);
    ClassBuilder cb(std::move(module), std::move(name));
    if (!doc.empty()) cb.doc(std::move(doc));
    cb.attr("__init__", std::move(init));
    cb.def("__eq__", partial(record_eq, py::tuple(names)), {"self", "other"});
    cb.def("__repr__", partial(record_repr, py::tuple(shown)), {"self"});
    cb.attr("__hash__", py::none());
    cb.attr("__match_args__", py::tuple(names));
    if (gc == RecordGc::UntrackedWhilePlain) {
        cb.def("__setattr__", plain_record_setattr, {"self", "name", "value"});
        cb.after_build(wrap_instance_dict);
    }
    return cb;
}

StrEnumBuilder::StrEnumBuilder(py::module_ module, std::string name)
    : module_(std::move(module)), module_name_(py::str(module_.attr("__name__"))), name_(std::move(name)) {}

StrEnumBuilder &StrEnumBuilder::member(std::string name, std::string value) {
    members_.emplace_back(std::move(name), std::move(value));
    return *this;
}

StrEnumBuilder &StrEnumBuilder::doc(std::string text) {
    doc_ = std::move(text);
    return *this;
}

StrEnumBuilder &StrEnumBuilder::put_classmethod(const std::string &name, py::object fn) {
    extras_.emplace_back(name, py::reinterpret_borrow<py::object>(imp::builtins_classmethod())(fn));
    return *this;
}

namespace {
// str(member) and format(member, spec) read `TypeName.MEMBER`.
py::str enum_str(py::handle self) { return py::str("{}.{}").format(py::type::handle_of(self).attr("__name__"), self.attr("_name_")); }

py::object enum_format(py::handle self, py::handle format_spec) {
    // PyObject_Str, not py::str: the member is a str already and py::str
    // would hand it back unconverted.
    py::object text = py::reinterpret_steal<py::object>(PyObject_Str(self.ptr()));
    if (!text) throw py::error_already_set();
    PyObject *r = PyObject_Format(text.ptr(), format_spec.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

}  // namespace

py::object StrEnumBuilder::build() {
    py::handle enum_base = imp::enum_enum();
    py::object meta = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(Py_TYPE(enum_base.ptr())));
    py::tuple bases = py::make_tuple(py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyUnicode_Type)), enum_base);
    // Members must go through the enum's own class namespace, as in a class body.
    py::object ns = meta.attr("__prepare__")(name_, bases);
    ns["__module__"] = py::str(module_name_);
    ns["__qualname__"] = py::str(name_);
    if (!doc_.empty()) ns["__doc__"] = py::str(doc_);
    for (const auto &[member, value] : members_) ns[py::str(member)] = py::str(value);
    ns["__str__"] = make_method(module_name_, name_, "__str__", enum_str, {"self"});
    ns["__format__"] = make_method(module_name_, name_, "__format__", enum_format, {"self", "format_spec"});
    for (const auto &[name, value] : extras_) ns[py::str(name)] = value;
    py::object cls = meta(py::str(name_), bases, ns);
    module_.attr(name_.c_str()) = cls;
    return cls;
}

}  // namespace mrcu
