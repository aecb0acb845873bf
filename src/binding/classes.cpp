/*
 * Gathers a Python class's namespace, bases and finishing steps through chained calls, then
 * creates the class in one go by calling its metaclass in build(). The member makers turn a
 * parameter list and a C++ body into a Python function and store it in the shared namespace. The
 * abstract ones also mark that function and set a flag, which build() reads to choose the
 * metaclass. No class object exists before build(), so work that needs one is queued with
 * after_build().
 */
#include "binding/classes.hpp"

#include "binding/imports.hpp"
#include "binding/members.hpp"

namespace mrcu {

// The name is read from the member module_, since the parameter has been moved from by then;
// module_ must therefore stay declared before module_name_.
ClassBuilder::ClassBuilder(py::module_ module, std::string name)
    : module_(std::move(module)), module_name_(py::str(module_.attr("__name__"))), name_(std::move(name)) {
    // Set explicitly, because type() would otherwise take __module__ from the globals of whichever
    // Python frame is running.
    ns_["__module__"] = py::str(module_name_);
    ns_["__qualname__"] = py::str(name_);
}

// The second field is the qualified name: class "Store" with method "load" gives "Store.load".
FunctionSpec ClassBuilder::spec(const std::string &name, std::vector<Param> params, std::string doc) const {
    return FunctionSpec{name, name_ + "." + name, module_name_, std::move(doc), std::move(params)};
}

ClassBuilder &ClassBuilder::base(py::handle b) {
    bases_.append(b);
    return *this;
}

ClassBuilder &ClassBuilder::doc(std::string text) {
    ns_["__doc__"] = py::str(text);
    return *this;
}

// A name given twice keeps the later member, in the earlier one's place.
ClassBuilder &ClassBuilder::put(const std::string &name, py::object member) {
    ns_[py::str(name)] = std::move(member);
    return *this;
}

ClassBuilder &ClassBuilder::put_wrapped(const std::string &name, py::object fn, Wrap how) {
    py::handle wrapper = how == Wrap::Static ? imp::builtins_staticmethod() : imp::builtins_classmethod();
    return put(name, wrapper(fn));
}

ClassBuilder &ClassBuilder::put_property(const std::string &name, py::object getter, const std::string &doc, bool abstract,
                                         py::object setter) {
    // A property reports itself abstract when its getter does, so the mark goes on the function.
    if (abstract) getter.attr("__isabstractmethod__") = py::bool_(true);
    py::object text = doc.empty() ? py::object(py::none()) : py::object(py::str(doc));
    return put(name, imp::builtins_property()(getter, setter, py::none(), text));
}

// Bases keep the order of the calls, which fixes the method resolution order.
ClassBuilder &ClassBuilder::native() {
    bases_.append(py::handle(reinterpret_cast<PyObject *>(native_base())));
    return *this;
}

// Replaces the stored member with the decorator's result, so the member must be added first; with
// several decorators the last one applied is outermost.
ClassBuilder &ClassBuilder::decorate(const std::string &name, py::handle decorator) {
    py::str key(name);
    if (!ns_.contains(key)) throw std::logic_error("decorate(): " + name_ + " has no member " + name + " yet");
    ns_[key] = decorator(ns_[key]);
    return *this;
}

namespace {
// The unreachable co_return makes this a coroutine; without it the error would be raised by the
// plain call. The name is taken by value so that the coroutine frame owns it.
Coro abstract_async_body(std::string qualname) {
    raise(PyExc_NotImplementedError, qualname + " is abstract");
    co_return py::none();
}

// The message names the instance's class, not the interface, so it says
// which provider lacks the operation.
Coro unsupported_body(py::object self, std::string name) {
    raise(PyExc_NotImplementedError, type_name(self) + " does not support " + name + "()");
    co_return py::none();
}

Coro none_body() { co_return py::none(); }
}  // namespace

// The bodies below read no argument, so the parameter list given (the
// signature Python sees) cannot disagree with them.
ClassBuilder &ClassBuilder::put_abstract_async(const std::string &name, std::vector<Param> params, std::string doc, AsyncImpl body) {
    // ABCMeta looks for this mark while the class is being created, so it must be set before
    // build(). The body can still run, through super() in an override.
    py::object f = make_async_function(spec(name, std::move(params), std::move(doc)), std::move(body));
    f.attr("__isabstractmethod__") = py::bool_(true);
    abstract_ = true;
    return put(name, std::move(f));
}

ClassBuilder &ClassBuilder::abstract_async(const std::string &name, std::vector<Param> params, std::string doc) {
    std::string qn = name_ + "." + name;
    // The name is captured by value because the Python function outlives this call.
    return put_abstract_async(name, std::move(params), std::move(doc), [qn](Args &) { return abstract_async_body(qn); });
}

ClassBuilder &ClassBuilder::abstract_async(const std::string &name, std::vector<Param> params, std::string doc, ReturnsNone) {
    return put_abstract_async(name, std::move(params), std::move(doc), [](Args &) { return none_body(); });
}

ClassBuilder &ClassBuilder::abstract(const std::string &name, std::vector<Param> params, std::string doc) {
    std::string qn = name_ + "." + name;
    py::object f = make_sync_function(spec(name, std::move(params), std::move(doc)),
                                      [qn](Args &) -> py::object { raise(PyExc_NotImplementedError, qn + " is abstract"); });
    f.attr("__isabstractmethod__") = py::bool_(true);
    abstract_ = true;
    return put(name, std::move(f));
}

ClassBuilder &ClassBuilder::put_abstract_property(const std::string &name, std::string doc, SyncImpl getter) {
    abstract_ = true;
    // doc is copied into the spec, not moved, because the property needs it too.
    return put_property(name, make_sync_function(spec(name, {"self"}, doc), std::move(getter)), doc, true);
}

ClassBuilder &ClassBuilder::abstract_property(const std::string &name, std::string doc) {
    std::string qn = name_ + "." + name;
    return put_abstract_property(name, std::move(doc),
                                 [qn](Args &) -> py::object { raise(PyExc_NotImplementedError, qn + " is abstract"); });
}

ClassBuilder &ClassBuilder::abstract_property(const std::string &name, std::string doc, ReturnsNone) {
    return put_abstract_property(name, std::move(doc), [](Args &) -> py::object { return py::none(); });
}

// Not marked abstract: a subclass lacking the method can still be instantiated and fails only when
// it is used. The body reads a[0], so params must begin with self.
ClassBuilder &ClassBuilder::optional_async(const std::string &name, std::vector<Param> params, std::string doc) {
    return put(name, make_async_function(spec(name, std::move(params), std::move(doc)),
                                         [name](Args &a) { return unsupported_body(a[0], name); }));
}

ClassBuilder &ClassBuilder::attr(const std::string &name, py::object value) {
    ns_[py::str(name)] = std::move(value);
    return *this;
}

py::object ClassBuilder::build() {
    py::tuple bases = bases_.empty() ? py::make_tuple(py::reinterpret_borrow<py::object>(imp::builtins_object())) : py::tuple(bases_);
    bool abstract_base = false;
    // A class with no abstract member of its own still gets ABCMeta when a base has it, so
    // inherited abstract methods stay enforced.
    for (py::handle b : bases)
        if (py::isinstance(b, imp::abc_abcmeta())) abstract_base = true;
    py::object meta = (abstract_ || abstract_base) ? py::reinterpret_borrow<py::object>(imp::abc_abcmeta())
                                                   : py::reinterpret_borrow<py::object>(imp::builtins_type());
    py::object cls = meta(py::str(name_), bases, ns_);
    // Steps run in the order they were added, before the module gets the class; if one throws, the
    // class is not published there.
    for (const auto &finish : finish_) finish(cls);
    module_.attr(name_.c_str()) = cls;
    return cls;
}

ClassBuilder &ClassBuilder::after_build(std::function<void(py::handle cls)> finish) {
    finish_.push_back(std::move(finish));
    return *this;
}

}  // namespace mrcu
