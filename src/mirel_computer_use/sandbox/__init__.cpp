// mirel_computer_use.sandbox: the sub-package; its modules register themselves.
#include "binding/modules.hpp"

namespace mrcu::sandbox {
namespace {

constexpr const char *kModule = "mirel_computer_use.sandbox";

void init_module(py::module_ &m) { m.doc() = "Desktop sandbox providers."; }

}  // namespace
}  // namespace mrcu::sandbox

MRCU_PACKAGE(mrcu::sandbox::kModule, mrcu::sandbox::init_module);
