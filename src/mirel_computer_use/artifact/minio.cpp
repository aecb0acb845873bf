#include "binding/modules.hpp"

namespace {
void init_module(mrcu::py::module_ &m) { m.doc() = "The S3-compatible artifact store."; }
}  // namespace

MRCU_MODULE("mirel_computer_use.artifact.minio", init_module);
