#include "binding/modules.hpp"

namespace {
void init_module(mrcu::py::module_ &m) { m.doc() = "Desktop recording: browser capture of the live view and the GIF fallback."; }
}  // namespace

MRCU_MODULE("mirel_computer_use.recording", init_module);
