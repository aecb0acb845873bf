// mirel_computer_use.stream: the sub-package; its modules register themselves.
#include "binding/modules.hpp"

namespace mrcu::stream {
namespace {

constexpr const char *kModule = "mirel_computer_use.stream";

void init_module(py::module_ &m) { m.doc() = "Event streams."; }

}  // namespace
}  // namespace mrcu::stream

MRCU_PACKAGE(mrcu::stream::kModule, mrcu::stream::init_module);
