#include "binding/classes.hpp"

#include "binding/imports.hpp"

namespace mrcu {

ClassBuilder::ClassBuilder(py::module_ module, std::string name)
    : module_(std::move(module)), module_name_(py::str(module_.attr("__name__"))), name_(std::move(name)) {
    ns_["__module__"] = py::str(module_name_);
    ns_["__qualname__"] = py::str(name_);
}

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

ClassBuilder &ClassBuilder::def_async(const std::string &name, std::vector<Param> params, AsyncImpl impl, std::string doc) {
    ns_[py::str(name)] = make_async_function(spec(name, std::move(params), std::move(doc)), std::move(impl));
    return *this;
}

ClassBuilder &ClassBuilder::def(const std::string &name, std::vector<Param> params, SyncImpl impl, std::string doc) {
    ns_[py::str(name)] = make_sync_function(spec(name, std::move(params), std::move(doc)), std::move(impl));
    return *this;
}

namespace {
Coro abstract_async_body(std::string qualname) {
    raise(PyExc_NotImplementedError, qualname + " is abstract");
    co_return py::none();
}

// The message names the instance's class, not the interface, so it says
// which provider lacks the operation.
Coro unsupported_body(py::object self, std::string name) {
    raise(PyExc_NotImplementedError, py::str(py::type::handle_of(self).attr("__name__")).cast<std::string>() + " does not support " +
                                         name + "()");
    co_return py::none();
}
}  // namespace

ClassBuilder &ClassBuilder::abstract_async(const std::string &name, std::vector<Param> params, std::string doc, AsyncImpl body) {
    std::string qn = name_ + "." + name;
    if (!body) body = [qn](Args &) { return abstract_async_body(qn); };
    py::object f = make_async_function(spec(name, std::move(params), std::move(doc)), std::move(body));
    f.attr("__isabstractmethod__") = py::bool_(true);
    ns_[py::str(name)] = f;
    abstract_ = true;
    return *this;
}

ClassBuilder &ClassBuilder::abstract(const std::string &name, std::vector<Param> params, std::string doc) {
    std::string qn = name_ + "." + name;
    py::object f = make_sync_function(spec(name, std::move(params), std::move(doc)), [qn](Args &) -> py::object {
        raise(PyExc_NotImplementedError, qn + " is abstract");
    });
    f.attr("__isabstractmethod__") = py::bool_(true);
    ns_[py::str(name)] = f;
    abstract_ = true;
    return *this;
}

ClassBuilder &ClassBuilder::abstract_property(const std::string &name, std::string doc, SyncImpl getter) {
    std::string qn = name_ + "." + name;
    if (!getter) getter = [qn](Args &) -> py::object { raise(PyExc_NotImplementedError, qn + " is abstract"); };
    py::object f = make_sync_function(spec(name, {arg("self")}, doc), std::move(getter));
    f.attr("__isabstractmethod__") = py::bool_(true);
    py::object prop = py::reinterpret_borrow<py::object>(imp::builtins_property())(f, py::none(), py::none(), doc.empty() ? py::object(py::none()) : py::object(py::str(doc)));
    ns_[py::str(name)] = prop;
    abstract_ = true;
    return *this;
}

ClassBuilder &ClassBuilder::optional_async(const std::string &name, std::vector<Param> params, std::string doc) {
    ns_[py::str(name)] = make_async_function(spec(name, std::move(params), std::move(doc)),
                                             [name](Args &a) { return unsupported_body(a[0], name); });
    return *this;
}

ClassBuilder &ClassBuilder::staticmethod(const std::string &name, std::vector<Param> params, SyncImpl impl, std::string doc) {
    py::object f = make_sync_function(spec(name, std::move(params), std::move(doc)), std::move(impl));
    ns_[py::str(name)] = py::reinterpret_borrow<py::object>(imp::builtins_staticmethod())(f);
    return *this;
}

ClassBuilder &ClassBuilder::classmethod(const std::string &name, std::vector<Param> params, SyncImpl impl, std::string doc) {
    py::object f = make_sync_function(spec(name, std::move(params), std::move(doc)), std::move(impl));
    ns_[py::str(name)] = py::reinterpret_borrow<py::object>(imp::builtins_classmethod())(f);
    return *this;
}

ClassBuilder &ClassBuilder::property(const std::string &name, SyncImpl getter, std::string doc) {
    py::object f = make_sync_function(spec(name, {arg("self")}, doc), std::move(getter));
    ns_[py::str(name)] = py::reinterpret_borrow<py::object>(imp::builtins_property())(f, py::none(), py::none(),
                                                                          doc.empty() ? py::object(py::none()) : py::object(py::str(doc)));
    return *this;
}

ClassBuilder &ClassBuilder::attr(const std::string &name, py::object value) {
    ns_[py::str(name)] = std::move(value);
    return *this;
}

py::object ClassBuilder::build() {
    py::tuple bases = bases_.empty() ? py::make_tuple(py::reinterpret_borrow<py::object>(imp::builtins_object())) : py::tuple(bases_);
    bool abstract_base = false;
    for (py::handle b : bases)
        if (py::isinstance(b, imp::abc_abcmeta())) abstract_base = true;
    py::object meta = (abstract_ || abstract_base) ? py::reinterpret_borrow<py::object>(imp::abc_abcmeta())
                                                    : py::reinterpret_borrow<py::object>(imp::builtins_type());
    py::object cls = meta(py::str(name_), bases, ns_);
    module_.attr(name_.c_str()) = cls;
    return cls;
}

}  // namespace mrcu
