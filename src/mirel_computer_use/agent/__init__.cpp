// mirel_computer_use.agent: the sub-package; its modules register themselves.
#include "binding/modules.hpp"

namespace mrcu::agent {
namespace {

constexpr const char *kModule = "mirel_computer_use.agent";

void init_module(py::module_ &m) { m.doc() = "Agents and the agent runtime."; }

}  // namespace
}  // namespace mrcu::agent

MRCU_PACKAGE(mrcu::agent::kModule, mrcu::agent::init_module);
