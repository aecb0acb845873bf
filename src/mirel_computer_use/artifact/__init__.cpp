// mirel_computer_use.artifact: the sub-package; its modules register themselves.
#include "binding/modules.hpp"

namespace mrcu::artifact {
namespace {

constexpr const char *kModule = "mirel_computer_use.artifact";

void init_module(py::module_ &m) { m.doc() = "Artifact stores."; }

}  // namespace
}  // namespace mrcu::artifact

MRCU_PACKAGE(mrcu::artifact::kModule, mrcu::artifact::init_module);
