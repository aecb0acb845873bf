// mirel_computer_use.registry: the process-wide map from provider names to
// the factories that build agents, desktop sandboxes and artifact stores.
//
// The maps are plain dicts read and written under the GIL, so a resolve that
// overlaps a registration sees the old or the new factory, never a damaged
// map. The registry never keeps an instance: every resolve calls the factory
// again. The Agent-S agent and the OpenSandbox provider need packages that
// most installations lack, so their modules load only at their first resolve.
#include <string>

#include "binding/classes.hpp"
#include "binding/imports.hpp"
#include "binding/modules.hpp"
#include "mirel_computer_use/errors.hpp"

namespace mrcu::registry {
namespace {

constexpr const char *kModule = "mirel_computer_use.registry";

struct State {
    py::object registry;  // the one ProviderRegistry
};
ModuleState<State> state{kModule};

// ---- ProviderRegistry -----------------------------------------------------------

void init(py::object self) {
    self.attr("_agents") = py::dict();
    self.attr("_sandboxes") = py::dict();
    self.attr("_artifacts") = py::dict();
}

void put(py::handle map, py::handle name, py::handle factory) {
    if (PyObject_SetItem(map.ptr(), name.ptr(), factory.ptr()) < 0) throw py::error_already_set();
}

void register_agent(py::object self, py::object name, py::object factory) { put(self.attr("_agents"), name, factory); }
void register_sandbox(py::object self, py::object name, py::object factory) { put(self.attr("_sandboxes"), name, factory); }
void register_artifact(py::object self, py::object name, py::object factory) { put(self.attr("_artifacts"), name, factory); }

// An absent name and a name registered with None are both unknown; the
// message lists every registered name, in registration order.
py::object resolve(py::handle map, py::handle name, py::handle config, const char *kind) {
    PyObject *factory = PyDict_GetItemWithError(map.ptr(), name.ptr());
    if (!factory && PyErr_Occurred()) throw py::error_already_set();
    if (!factory || factory == Py_None) {
        py::list names(py::reinterpret_borrow<py::object>(map));
        raise(errors::ConfigError, std::string("Unknown ") + kind + " provider " + repr_of(name) + ". Registered: " + repr_of(names));
    }
    return py::reinterpret_borrow<py::object>(factory)(config);
}

py::object resolve_agent(py::object self, py::object name, py::object config) {
    return resolve(self.attr("_agents"), name, config, "agent");
}
py::object resolve_sandbox(py::object self, py::object name, py::object config) {
    return resolve(self.attr("_sandboxes"), name, config, "sandbox");
}
py::object resolve_artifact(py::object self, py::object name, py::object config) {
    return resolve(self.attr("_artifacts"), name, config, "artifact");
}

// ---- module functions -------------------------------------------------------------

py::object get_registry() { return state->registry; }

void module_register_agent(py::object name, py::object factory) { state->registry.attr("register_agent")(name, factory); }
void module_register_sandbox(py::object name, py::object factory) { state->registry.attr("register_sandbox")(name, factory); }
void module_register_artifact(py::object name, py::object factory) { state->registry.attr("register_artifact")(name, factory); }

// ---- built-ins ----------------------------------------------------------------------

// The built-in providers, registered in this order at package load. A lazy
// one needs an outside package that most installations lack: its module
// loads at its first resolve. An eager one's module loads with the registry
// and its class is registered itself.
struct Builtin {
    const char *kind;  // "agent", "sandbox" or "artifact": the register_<kind> used
    const char *name;
    const char *module;
    const char *cls;
    bool lazy;
};

// clang-format off
constexpr Builtin kBuiltins[] = {
    {"agent", "cua", "mirel_computer_use.agent.cua", "CUAAgent", false},
    {"sandbox", "e2b", "mirel_computer_use.sandbox.e2b", "E2BSandbox", false},
    {"artifact", "local", "mirel_computer_use.artifact.local", "LocalArtifact", false},
    {"artifact", "minio", "mirel_computer_use.artifact.minio", "MinIOArtifact", false},
    {"agent", "agents", "mirel_computer_use.agent.agent_s", "AgentSAgent", true},
    {"sandbox", "opensandbox", "mirel_computer_use.sandbox.opensandbox", "OpenSandboxComputer", true},
};
// clang-format on

// `from <module> import <name>` (the module loads at the first call). The
// same ImportError as that statement when the module lacks the name.
py::object provider_class(py::handle module, py::handle name) {
    py::module_ mod = import_module(str_of(module).c_str());
    PyObject *cls = nullptr;
    int found = get_optional_attr(mod.ptr(), str_of(name).c_str(), &cls);
    if (found < 0) throw py::error_already_set();
    if (!found)
        raise(PyExc_ImportError, "cannot import name '" + str_of(name) + "' from '" + str_of(module) + "': this build does not provide it");
    return py::reinterpret_steal<py::object>(cls);
}

// A lazy provider's factory: its class, looked up at each call, built from the configuration.
py::object build_provider(py::object module, py::object name, py::object config) { return provider_class(module, name)(config); }

// The table as Python sees it, `_BUILTINS`: (kind, name, module, class, lazy)
// rows in registration order, so that tests and tools follow the table
// instead of repeating it.
py::tuple builtin_rows() {
    py::list rows;
    for (const Builtin &b : kBuiltins) rows.append(py::make_tuple(b.kind, b.name, b.module, b.cls, py::bool_(b.lazy)));
    return py::tuple(rows);
}

void register_builtins(py::module_ &m) {
    py::object registry = state->registry;
    for (const Builtin &b : kBuiltins) {
        py::str module(b.module), cls(b.cls);
        py::object factory = make_function(m, std::string("_") + b.name + "_factory", partial(build_provider, module, cls), {"config"});
        if (!b.lazy) {
            // The class itself when its module defines it; otherwise the
            // factory, which fails at resolve with the import error.
            PyObject *found = nullptr;
            int has = get_optional_attr(import_module(b.module).ptr(), b.cls, &found);
            if (has < 0) throw py::error_already_set();
            if (has) factory = py::reinterpret_steal<py::object>(found);
        }
        registry.attr((std::string("register_") + b.kind).c_str())(b.name, factory);
    }
}

void init_module(py::module_ &m) {
    State &s = state.init(m);
    m.doc() = "The process-wide registry of agent, sandbox and artifact-store providers.";

    py::object cls = ClassBuilder(m, "ProviderRegistry")
                         .doc("Three name-to-factory maps: agents, desktop sandboxes and artifact stores.\n\n"
                              "A factory takes the MirelComputerUseConfig and returns a new provider. Names are\n"
                              "matched exactly; registering a name again replaces its factory in place.")
                         .def("__init__", init, {"self"})
                         .def("register_agent", register_agent, {"self", "name", "factory"}, "Stores an agent factory under `name`.")
                         .def("register_sandbox", register_sandbox, {"self", "name", "factory"}, "Stores a sandbox factory under `name`.")
                         .def("register_artifact", register_artifact, {"self", "name", "factory"},
                              "Stores an artifact-store factory under `name`.")
                         .def("resolve_agent", resolve_agent, {"self", "name", "config"},
                              "The agent the factory registered under `name` builds from `config`; ConfigError for an unknown name.")
                         .def("resolve_sandbox", resolve_sandbox, {"self", "name", "config"},
                              "The desktop sandbox the factory registered under `name` builds; ConfigError for an unknown name.")
                         .def("resolve_artifact", resolve_artifact, {"self", "name", "config"},
                              "The artifact store the factory registered under `name` builds; ConfigError for an unknown name.")
                         .build();
    s.registry = cls();

    def(m, "get_registry", get_registry, {}, "The process-wide ProviderRegistry.");
    def(m, "register_agent", module_register_agent, {"name", "factory"},
        "Registers an agent factory (config -> BaseAgent) under `name`, replacing one of that name.");
    def(m, "register_sandbox", module_register_sandbox, {"name", "factory"},
        "Registers a desktop sandbox factory (config -> BaseSandbox) under `name`, replacing one of that name.");
    def(m, "register_artifact", module_register_artifact, {"name", "factory"},
        "Registers an artifact-store factory (config -> BaseArtifact) under `name`, replacing one of that name.");

    m.attr("_BUILTINS") = builtin_rows();
    register_builtins(m);
}

}  // namespace
}  // namespace mrcu::registry

MRCU_MODULE(mrcu::registry::kModule, mrcu::registry::init_module);
