#include "binding/members.hpp"

#include <string>

namespace mrcu {
namespace {

using detail::NativeObject;

PyTypeObject NativeType{PyVarObject_HEAD_INIT(nullptr, 0)};

int native_traverse(PyObject *self, visitproc visit, void *arg) {
    Members *m = reinterpret_cast<NativeObject *>(self)->members;
    return m ? m->traverse(visit, arg) : 0;
}

int native_clear(PyObject *self) {
    if (Members *m = reinterpret_cast<NativeObject *>(self)->members) m->clear();
    return 0;
}

// object.__new__ makes the instance: it also sets up the inline storage of
// the __dict__ that Python subclasses keep their attributes in (3.11 and
// later), where a bare allocation would make every instance a real dict.
PyObject *native_new(PyTypeObject *type, PyObject *, PyObject *) {
    static PyObject *no_args = PyTuple_New(0);
    if (!no_args) return nullptr;
    return PyBaseObject_Type.tp_new(type, no_args, nullptr);
}

// Reached from the dealloc of the Python subclass (which already dropped
// the __dict__ and the weak references), or directly for the base itself.
void native_dealloc(PyObject *self) {
    PyObject_GC_UnTrack(self);
    delete std::exchange(reinterpret_cast<NativeObject *>(self)->members, nullptr);
    Py_TYPE(self)->tp_free(self);
}

}  // namespace

PyTypeObject *native_base() { return &NativeType; }

namespace detail {
std::string type_label(const std::type_info &type) {
    std::string name = type.name();
    py::detail::clean_type_id(name);
    return name;
}

void held_objects_check(const std::string &problems) {
    if (!problems.empty()) Py_FatalError(("mirel_computer_use: " + problems).c_str());
}

void not_native(py::handle self, const char *wanted) {
    raise(PyExc_TypeError, "mirel_computer_use: a " + type_name(self) + " object has no C++ members of type " + wanted);
}
}  // namespace detail

namespace bridge {
void init_native() {
    NativeType.tp_name = "mirel_computer_use._NativeBase";
    NativeType.tp_basicsize = sizeof(NativeObject);
    NativeType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
    NativeType.tp_doc = "Base of the classes whose instances keep C++ members next to their __dict__.";
    NativeType.tp_new = native_new;
    NativeType.tp_dealloc = native_dealloc;
    NativeType.tp_traverse = native_traverse;
    NativeType.tp_clear = native_clear;
    NativeType.tp_free = PyObject_GC_Del;
    if (PyType_Ready(&NativeType) < 0) throw py::error_already_set();
}
}  // namespace bridge

}  // namespace mrcu
