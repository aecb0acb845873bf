/*
 * Turns C++ callables into Python function objects that can be called, bound as methods and
 * introspected. new_function checks the declared parameters and stores them with the body in a
 * FunctionData owned by the Python object. A call enters through fn_vectorcall, where bind fills
 * one Args slot per parameter before the body runs, and a C++ exception from the body becomes a
 * Python one. Introspection is built on demand from a real Python function compiled out of
 * generated source. bridge::init_function_type has to run before the first function is made,
 * because it completes the type they are allocated with.
 */
#include "binding/function.hpp"

#include "binding/imports.hpp"

namespace mrcu {
namespace {

// Kept behind a pointer because the Python object's memory comes from PyObject_GC_New, which runs
// no C++ constructors. The same index names a parameter in params, in names and in the Args slots.
// is_async tells which of async_fn and sync_fn is filled.
struct FunctionData {
    bool is_async = false;
    AsyncImpl async_fn;
    SyncImpl sync_fn;
    std::vector<Param> params;
    std::vector<py::object> names;  // interned parameter names
    // These parameters occupy the indexes from 0 to n_positional - 1, which new_function enforces,
    // so bind can copy positional argument i straight into slot i.
    std::size_t n_positional = 0;   // positional-or-keyword parameters
    int var_positional = -1;        // index of *args, if any
    int var_keyword = -1;           // index of **kwargs, if any
    // Positional parameters without a default: for (a, b, c=1) this is 2 while n_positional is 3.
    std::size_t n_required_positional = 0;
    py::object name, qualname, doc;
    py::object code, signature;    // built on first use
    py::object annotations;        // set by functools.update_wrapper and friends
    std::vector<py::object> held;  // FunctionSpec::held; null once cleared
};

// PyObject_HEAD has to stay first, since the code casts between PyObject * and FunctionObject *.
// The type finds vectorcall, dict and weakrefs through their offsets.
struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject *dict;
    PyObject *weakrefs;
    FunctionData *data;
};

// Filled in by init_function_type. Its address also serves as the identity check before a PyObject
// is cast to FunctionObject.
PyTypeObject FunctionType{PyVarObject_HEAD_INIT(nullptr, 0)};

inline FunctionData &data_of(PyObject *self) { return *reinterpret_cast<FunctionObject *>(self)->data; }

std::string display_name(const FunctionData &d) { return py::str(d.qualname).cast<std::string>() + "()"; }

// Returns the parameter's index, -1 if no parameter has that name, or -2 with a Python error set.
// The first pass compares only pointers, which is enough when the caller's keyword is interned
// like the stored names.
int find_param(const FunctionData &d, PyObject *key) {
    for (std::size_t i = 0; i < d.names.size(); ++i) {
        if (d.names[i].ptr() == key) return static_cast<int>(i);
    }
    // An equal string can still be a different object, for instance a key built at run time and
    // passed through **, so the contents are compared before giving up.
    for (std::size_t i = 0; i < d.names.size(); ++i) {
        int eq = PyUnicode_Compare(d.names[i].ptr(), key);
        if (eq == 0) return static_cast<int>(i);
        // PyUnicode_Compare returns -1 both for "less than" and for failure; only the error
        // indicator tells them apart.
        if (eq == -1 && PyErr_Occurred()) return -2;
    }
    return -1;
}

// Binds vectorcall arguments to the parameters with Python's rules and
// messages. Returns false with a TypeError set on a mismatch.
bool bind(const FunctionData &d, Args &a, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    // An empty slot means "not given yet". The duplicate check and the filling of defaults below
    // both depend on that.
    py::object *slot = a.slots();
    const std::size_t np = d.n_positional;
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    std::size_t npos = static_cast<std::size_t>(nargs);

    if (npos > np) {
        if (d.var_positional < 0) {
            if (np == d.n_required_positional) {
                PyErr_Format(PyExc_TypeError, "%s takes %zu positional argument%s but %zd %s given", display_name(d).c_str(), np,
                             np == 1 ? "" : "s", nargs, nargs == 1 ? "was" : "were");
            } else {
                PyErr_Format(PyExc_TypeError, "%s takes from %zu to %zu positional arguments but %zd %s given", display_name(d).c_str(),
                             d.n_required_positional, np, nargs, nargs == 1 ? "was" : "were");
            }
            return false;
        }
        // With two positional parameters and five arguments, the tuple gets 5 - 2 = 3 items,
        // args[2] to args[4], and npos drops to 2 so that the loop below fills only the named
        // slots.
        slot[d.var_positional] = py::reinterpret_steal<py::object>(PyTuple_New(nargs - np));
        // PyTuple_SET_ITEM steals a reference while args only lends them, so each item needs a new
        // one.
        for (std::size_t i = np; i < npos; ++i) PyTuple_SET_ITEM(slot[d.var_positional].ptr(), i - np, Py_NewRef(args[i]));
        npos = np;
    } else if (d.var_positional >= 0) {
        slot[d.var_positional] = py::reinterpret_steal<py::object>(PyTuple_New(0));
    }
    for (std::size_t i = 0; i < npos; ++i) slot[i] = py::reinterpret_borrow<py::object>(args[i]);

    if (d.var_keyword >= 0) slot[d.var_keyword] = py::reinterpret_steal<py::object>(PyDict_New());
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject *key = PyTuple_GET_ITEM(kwnames, k);
        // Vectorcall places keyword values after the positional ones: for f(1, 2, c=3), nargs is 2
        // and the value of c is args[2].
        PyObject *value = args[nargs + k];
        int idx = find_param(d, key);
        if (idx == -2) return false;
        // The names of *args and **kwargs are not keywords themselves. A keyword spelled like one
        // of them is treated as unknown, so it goes into the **kwargs dict or is refused.
        bool named = idx >= 0 && static_cast<int>(idx) != d.var_positional && static_cast<int>(idx) != d.var_keyword;
        if (!named) {
            if (d.var_keyword < 0) {
                PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%U'", display_name(d).c_str(), key);
                return false;
            }
            if (PyDict_SetItem(slot[d.var_keyword].ptr(), key, value) < 0) return false;
            continue;
        }
        // Already filled by a positional argument, as in f(1, a=2) where a is the first parameter.
        if (slot[idx]) {
            PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%U'", display_name(d).c_str(), key);
            return false;
        }
        slot[idx] = py::reinterpret_borrow<py::object>(value);
    }

    // Defaults, then report what is still missing the way Python does.
    std::vector<std::string> missing_pos, missing_kw;
    // The starred parameters are skipped because they were given their tuple or dict above, even
    // if empty.
    for (std::size_t i = 0; i < d.params.size(); ++i) {
        const Param &p = d.params[i];
        if (p.kind == Param::Kind::VarPositional || p.kind == Param::Kind::VarKeyword || slot[i]) continue;
        if (p.default_value) {
            slot[i] = p.default_value;
        } else if (p.kind == Param::Kind::KeywordOnly) {
            missing_kw.push_back(p.name);
        } else {
            missing_pos.push_back(p.name);
        }
    }
    auto report = [&](const std::vector<std::string> &names, const char *kind) {
        std::string list;
        for (std::size_t i = 0; i < names.size(); ++i) {
            // Two names give 'a' and 'b'; three give 'a', 'b', and 'c'.
            if (i) list += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
            list += "'" + names[i] + "'";
        }
        PyErr_Format(PyExc_TypeError, "%s missing %zu required %s argument%s: %s", display_name(d).c_str(), names.size(), kind,
                     names.size() == 1 ? "" : "s", list.c_str());
    };
    // Only one error can be raised, so missing positional arguments take precedence over
    // keyword-only ones.
    if (!missing_pos.empty()) {
        report(missing_pos, "positional");
        return false;
    }
    if (!missing_kw.empty()) {
        report(missing_kw, "keyword-only");
        return false;
    }
    return true;
}

// Exceptions from the body are caught here because they must not unwind through the interpreter's
// C frames. Args receives self so that the body can reach the held objects and error messages can
// name the function.
PyObject *fn_vectorcall(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    FunctionData &d = data_of(self);
    Args a(d.params.size(), self);
    if (!bind(d, a, args, PyVectorcall_NARGS(nargsf), kwnames)) return nullptr;
    try {
        if (d.is_async) return d.async_fn(a).into_python(self).release().ptr();
        py::object r = d.sync_fn(a);
        // A sync body may return an empty object, which becomes None; a null result without an
        // error set would be invalid to the interpreter.
        return r ? r.release().ptr() : Py_NewRef(Py_None);
    } catch (...) {
        set_error_from_current_exception();
        return nullptr;
    }
}

// Source text of a Python function with the same parameters; compiled for
// the __code__ object that introspection reads.
std::string signature_source(const FunctionData &d) {
    // An async function named run with a required self and a keyword-only timeout that has a
    // default gives "async def run(self, *, timeout=None):" followed by a pass body.
    std::string src = d.is_async ? "async def " : "def ";
    src += py::str(d.name).cast<std::string>() + "(";
    bool star_written = false;
    for (std::size_t i = 0; i < d.params.size(); ++i) {
        const Param &p = d.params[i];
        if (i) src += ", ";
        switch (p.kind) {
        case Param::Kind::PositionalOrKeyword:
            src += p.name;
            // None is a placeholder that marks the parameter as optional. signature_of puts the
            // real defaults on the function it builds.
            if (p.default_value) src += "=None";
            break;
        case Param::Kind::KeywordOnly:
            // A bare star is written once, before the first keyword-only parameter, and only if
            // there is no *args, which already ends the positional ones.
            if (!star_written && d.var_positional < 0) src += "*, ";
            star_written = true;
            src += p.name;
            if (p.default_value) src += "=None";
            break;
        case Param::Kind::VarPositional:
            star_written = true;
            src += "*" + p.name;
            break;
        case Param::Kind::VarKeyword:
            src += "**" + p.name;
            break;
        }
    }
    src += "):\n    pass\n";
    return src;
}

// Python matches this tuple to the last positional parameters. That works because new_function
// refuses a parameter without a default after one that has it.
py::object defaults_of(const FunctionData &d) {
    py::list defs;
    for (const Param &p : d.params)
        if (p.kind == Param::Kind::PositionalOrKeyword && p.default_value) defs.append(p.default_value);
    if (defs.empty()) return py::none();
    return py::tuple(defs);
}

py::object kwdefaults_of(const FunctionData &d) {
    py::dict defs;
    for (const Param &p : d.params)
        if (p.kind == Param::Kind::KeywordOnly && p.default_value) defs[py::str(p.name)] = p.default_value;
    if (defs.empty()) return py::none();
    return defs;
}

// Runs the generated source in an empty namespace, takes the resulting function out by name and
// keeps only its code object. The result is cached until __qualname__ is set.
py::object code_of(PyObject *self) {
    FunctionData &d = data_of(self);
    if (!d.code) {
        py::dict ns;
        py::object compiled = imp::builtins_compile()(signature_source(d), "<mirel_computer_use>", "exec");
        imp::builtins_exec()(compiled, ns, ns);
        py::object fn = ns[d.name];
        py::object code = fn.attr("__code__");
#if PY_VERSION_HEX >= 0x030B0000
        // The source defines the function at top level, so its compiled co_qualname lacks any
        // class prefix. The attribute exists from Python 3.11 on.
        code = code.attr("replace")(py::arg("co_qualname") = d.qualname);
#endif
        d.code = code;
    }
    return d.code;
}

py::object signature_of(PyObject *self) {
    FunctionData &d = data_of(self);
    if (!d.signature) {
        // inspect.signature needs a function carrying defaults, which a code object does not have.
        // The globals can be empty because this function is only inspected, not called.
        py::object fn = imp::types_function_type()(code_of(self), py::dict(), d.name);
        fn.attr("__defaults__") = defaults_of(d);
        fn.attr("__kwdefaults__") = kwdefaults_of(d);
        d.signature = imp::inspect_signature()(fn);
    }
    return d.signature;
}

// Adapts a function returning py::object to the C getter signature. F is a template argument, so
// each attribute gets a plain function pointer of its own.
template <py::object (*F)(PyObject *)>
PyObject *getter(PyObject *self, void *) {
    try {
        return F(self).release().ptr();
    } catch (...) {
        set_error_from_current_exception();
        return nullptr;
    }
}

py::object get_name(PyObject *self) { return data_of(self).name; }
py::object get_qualname(PyObject *self) { return data_of(self).qualname; }
py::object get_doc(PyObject *self) { return data_of(self).doc; }
py::object get_defaults(PyObject *self) { return defaults_of(data_of(self)); }
py::object get_kwdefaults(PyObject *self) { return kwdefaults_of(data_of(self)); }
py::object get_annotations(PyObject *self) {
    FunctionData &d = data_of(self);
    // The new dict is stored, not just returned, so that entries a caller adds to it are still
    // there on the next read.
    if (!d.annotations) d.annotations = py::dict();
    return d.annotations;
}

int set_str(py::object &slot, PyObject *value, const char *what) {
    // A null value means the attribute is being deleted, which is refused like a wrong type.
    if (!value || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
        return -1;
    }
    slot = py::reinterpret_borrow<py::object>(value);
    return 0;
}
int set_name(PyObject *self, PyObject *value, void *) { return set_str(data_of(self).name, value, "__name__"); }
int set_qualname(PyObject *self, PyObject *value, void *) {
    FunctionData &d = data_of(self);
    // The cached code object may carry the old qualified name, so it is dropped and rebuilt on the
    // next read.
    d.code = py::object();
    return set_str(d.qualname, value, "__qualname__");
}
int set_annotations(PyObject *self, PyObject *value, void *) {
    if (value && value != Py_None && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
        return -1;
    }
    // Deleting the attribute or assigning None empties the slot, and get_annotations then creates
    // a fresh dict.
    data_of(self).annotations = value && value != Py_None ? py::reinterpret_borrow<py::object>(value) : py::object();
    return 0;
}
int set_doc(PyObject *self, PyObject *value, void *) {
    data_of(self).doc = value ? py::reinterpret_borrow<py::object>(value) : py::none();
    return 0;
}

// Read through an instance, the function becomes a bound method; read through the class, where obj
// is null, it is returned as it is.
PyObject *fn_descr_get(PyObject *self, PyObject *obj, PyObject *) {
    if (!obj || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

PyObject *fn_repr(PyObject *self) {
    FunctionData &d = data_of(self);
    return PyUnicode_FromFormat("<%s %U at %p>", d.is_async ? "coroutine function" : "function", d.qualname.ptr(), self);
}

// Every Python object the function owns is visited, and every one that can
// be part of a cycle is cleared, as Python's own functions do: the held
// objects, the defaults, the documentation, annotations, __dict__ and what
// introspection built (a signature holds the defaults). A call after the
// collector cleared the function reports a missing argument or a cleared
// object instead of reaching a dead one.
int fn_traverse(PyObject *self, visitproc visit, void *arg) {
    auto *f = reinterpret_cast<FunctionObject *>(self);
    Py_VISIT(f->dict);
    if (FunctionData *d = f->data) {
        for (const py::object &o : d->held) Py_VISIT(o.ptr());
        for (const Param &p : d->params) Py_VISIT(p.default_value.ptr());
        Py_VISIT(d->annotations.ptr());
        Py_VISIT(d->doc.ptr());
        Py_VISIT(d->code.ptr());
        Py_VISIT(d->signature.ptr());
    }
    return 0;
}

int fn_clear(PyObject *self) {
    auto *f = reinterpret_cast<FunctionObject *>(self);
    Py_CLEAR(f->dict);
    if (FunctionData *d = f->data) {
        // Released once the function is consistent again, at the end of the
        // block: a decref may run code that reaches this function.
        std::vector<py::object> dropped;
        // Moving leaves empty entries but keeps the size of held, so Args::held still passes its
        // range check and reports the cleared object.
        for (py::object &o : d->held) dropped.push_back(std::move(o));
        for (Param &p : d->params) dropped.push_back(std::move(p.default_value));
        dropped.push_back(std::move(d->annotations));
        dropped.push_back(std::move(d->code));
        dropped.push_back(std::move(d->signature));
        // The documentation becomes None instead of null because get_doc returns it unchecked, and
        // a getter returning null without an error set breaks the interpreter's rules.
        dropped.push_back(std::exchange(d->doc, py::none()));
    }
    return 0;
}

void fn_dealloc(PyObject *self) {
    auto *f = reinterpret_cast<FunctionObject *>(self);
    // Untracking comes first so that a collection started during the teardown cannot traverse a
    // half-destroyed object. Weak references are cleared while the data still exists, since their
    // callbacks may run Python code.
    PyObject_GC_UnTrack(self);
    if (f->weakrefs) PyObject_ClearWeakRefs(self);
    Py_CLEAR(f->dict);
    delete f->data;
    f->data = nullptr;
    PyObject_GC_Del(self);
}

PyGetSetDef fn_getset[] = {
    {"__name__", getter<get_name>, set_name, nullptr, nullptr},
    {"__qualname__", getter<get_qualname>, set_qualname, nullptr, nullptr},
    {"__doc__", getter<get_doc>, set_doc, nullptr, nullptr},
    {"__code__", getter<code_of>, nullptr, nullptr, nullptr},
    {"__signature__", getter<signature_of>, nullptr, nullptr, nullptr},
    {"__defaults__", getter<get_defaults>, nullptr, nullptr, nullptr},
    {"__kwdefaults__", getter<get_kwdefaults>, nullptr, nullptr, nullptr},
    {"__annotations__", getter<get_annotations>, set_annotations, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Takes ownership of the spec and of one body, the other being empty. Throws std::logic_error for
// a parameter list that breaks the ordering rules.
py::object new_function(FunctionSpec spec, bool is_async, AsyncImpl afn, SyncImpl sfn) {
    auto data = std::make_unique<FunctionData>();
    data->is_async = is_async;
    data->async_fn = std::move(afn);
    data->sync_fn = std::move(sfn);
    data->params = std::move(spec.params);
    data->held = std::move(spec.held);
    // A list Python itself would refuse is a declaration bug: it fails the
    // module's import instead of producing a wrong signature later.
    bool seen_default = false, seen_kwonly = false;
    for (std::size_t i = 0; i < data->params.size(); ++i) {
        const Param &p = data->params[i];
        for (std::size_t j = 0; j < i; ++j)
            if (data->params[j].name == p.name) throw std::logic_error("duplicate parameter '" + p.name + "' in " + spec.name);
        if (data->var_keyword >= 0)
            throw std::logic_error("parameter after **" + data->params[data->var_keyword].name + " in " + spec.name);
        data->names.push_back(py::reinterpret_steal<py::object>(PyUnicode_InternFromString(p.name.c_str())));
        switch (p.kind) {
        case Param::Kind::PositionalOrKeyword:
            // n_positional equals i only while each earlier parameter was positional too. In (a,
            // *, b) followed by a positional c, i is 2 but n_positional is 1, so c is refused.
            if (data->var_positional >= 0 || data->var_keyword >= 0 || data->n_positional != i)
                throw std::logic_error("positional parameter after *args, keyword-only or **kwargs in " + spec.name);
            ++data->n_positional;
            if (p.default_value) {
                seen_default = true;
            } else if (seen_default) {
                throw std::logic_error("parameter without default after one with a default in " + spec.name);
            } else {
                ++data->n_required_positional;
            }
            break;
        case Param::Kind::KeywordOnly:
            seen_kwonly = true;
            break;
        case Param::Kind::VarPositional:
            if (data->var_positional >= 0 || seen_kwonly)
                throw std::logic_error("*" + p.name + " after *args or a keyword-only parameter in " + spec.name);
            data->var_positional = static_cast<int>(i);
            break;
        case Param::Kind::VarKeyword:
            data->var_keyword = static_cast<int>(i);
            break;
        }
    }
    data->name = py::str(spec.name);
    data->qualname = py::str(spec.qualname.empty() ? spec.name : spec.qualname);
    data->doc = spec.doc.empty() ? py::object(py::none()) : py::object(py::str(spec.doc));

    // The unique_ptr keeps the data until the allocation has succeeded, so a failure here frees
    // it. The new object's own fields are uninitialized, and each must be set before
    // PyObject_GC_Track lets the collector traverse it.
    auto *f = PyObject_GC_New(FunctionObject, &FunctionType);
    if (!f) throw py::error_already_set();
    f->vectorcall = fn_vectorcall;
    f->dict = nullptr;
    f->weakrefs = nullptr;
    f->data = data.release();
    PyObject_GC_Track(f);
    py::object obj = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(f));
    // No getset entry covers __module__, so this lands in the instance's __dict__.
    if (!spec.module.empty()) obj.attr("__module__") = py::str(spec.module);
    return obj;
}

}  // namespace

py::object make_async_function(FunctionSpec spec, AsyncImpl impl) { return new_function(std::move(spec), true, std::move(impl), {}); }
py::object make_sync_function(FunctionSpec spec, SyncImpl impl) { return new_function(std::move(spec), false, {}, std::move(impl)); }

void Args::out_of_range(std::size_t i) const {
    std::string who = function_ && Py_TYPE(function_) == &FunctionType ? display_name(data_of(function_)) : "a C++ function";
    raise(PyExc_SystemError, "the body of " + who + " reads argument " + std::to_string(i) + " but declares only " + std::to_string(n_));
}

// Objects are found by their position in FunctionSpec::held. Both a bad index and an object
// dropped by fn_clear raise SystemError, so the body does not receive an empty object.
py::object Args::held(std::size_t i) const {
    if (!function_ || Py_TYPE(function_) != &FunctionType) raise(PyExc_SystemError, "a body reads a held object outside a C++ function");
    FunctionData &d = data_of(function_);
    if (i >= d.held.size())
        raise(PyExc_SystemError, "the body of " + display_name(d) + " reads held object " + std::to_string(i) + " but the function holds " +
                                     std::to_string(d.held.size()));
    if (!d.held[i]) raise(PyExc_SystemError, display_name(d) + " was called after the garbage collector cleared it");
    return d.held[i];
}

// An empty object stands for "no default", which is different from Kind::None, whose default is
// Python's None.
py::object ConstDefault::value() const {
    switch (kind_) {
    case Kind::Required:
        return py::object();
    case Kind::None:
        return py::none();
    case Kind::Int:
        return py::int_(integer_);
    case Kind::Float:
        return py::float_(real_);
    case Kind::Text:
        return py::str(text_);
    }
    return py::object();
}

// For a method, self takes index 0 and declared parameter i ends up at i + 1, which is also its
// index in Args. The extra place in reserve is for self.
std::vector<Param> Declaration::param_list(bool method) const {
    std::vector<Param> out;
    out.reserve(arity + 1);
    if (method) out.emplace_back("self");
    for (std::size_t i = 0; i < arity; ++i) {
        const ConstParam &p = params[i];
        if (p.default_value.required()) {
            out.emplace_back(p.name);
        } else {
            out.emplace_back(p.name, Param::Kind::PositionalOrKeyword, p.default_value.value());
        }
    }
    return out;
}

namespace detail {

void held_type_error(Args &a, std::size_t i, const char *expected) {
    PyObject *fn = a.function();
    std::string who = fn && Py_TYPE(fn) == &FunctionType ? display_name(data_of(fn)) : "a C++ function";
    raise(PyExc_SystemError,
          "the object bound to parameter " + std::to_string(i) + " of " + who + " must be " + expected + ", not " + type_name(a.held(i)));
}

void argument_type_error(Args &a, std::size_t i, const char *expected) {
    PyObject *fn = a.function();
    std::string who = "argument";
    if (fn && Py_TYPE(fn) == &FunctionType) {
        FunctionData &d = data_of(fn);
        // The index is used unchecked, so i must be a declared parameter's index, counting self
        // for a method.
        who = display_name(d) + " argument '" + d.params[i].name + "'";
    }
    raise(PyExc_TypeError, who + " must be " + expected + ", not " + type_name(a[i]));
}

std::string module_name_of(py::handle module) { return str_of(module.attr("__name__")); }

}  // namespace detail

namespace bridge {
void init_function_type() {
    FunctionType.tp_name = "mirel_computer_use.function";
    FunctionType.tp_basicsize = sizeof(FunctionObject);
    // Py_TPFLAGS_METHOD_DESCRIPTOR lets the interpreter call a method with the instance as first
    // argument and skip creating the bound method. It requires fn_descr_get to bind in the
    // equivalent way.
    FunctionType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR;
    FunctionType.tp_doc = "A function implemented in C++.";
    FunctionType.tp_vectorcall_offset = offsetof(FunctionObject, vectorcall);
    // Callers that use a tuple and a dict are converted and sent to the same fn_vectorcall entry.
    FunctionType.tp_call = PyVectorcall_Call;
    FunctionType.tp_dealloc = fn_dealloc;
    FunctionType.tp_repr = fn_repr;
    FunctionType.tp_traverse = fn_traverse;
    FunctionType.tp_clear = fn_clear;
    FunctionType.tp_descr_get = fn_descr_get;
    FunctionType.tp_getset = fn_getset;
    FunctionType.tp_dictoffset = offsetof(FunctionObject, dict);
    FunctionType.tp_weaklistoffset = offsetof(FunctionObject, weakrefs);
    // PyType_Ready reads the slots set above and inherits the unset ones from the base type, so it
    // has to come last.
    if (PyType_Ready(&FunctionType) < 0) throw py::error_already_set();
}
}  // namespace bridge

}  // namespace mrcu
