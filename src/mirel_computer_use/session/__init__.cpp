// mirel_computer_use.session: the sub-package; its modules register themselves.
#include "binding/modules.hpp"

namespace mrcu::session {
namespace {

constexpr const char *kModule = "mirel_computer_use.session";

void init_module(py::module_ &m) { m.doc() = "Sessions."; }

}  // namespace
}  // namespace mrcu::session

MRCU_PACKAGE(mrcu::session::kModule, mrcu::session::init_module);
