// mirel_computer_use.agent.base: the interface every agent provider
// implements.
//
// `BaseAgent` is an ordinary abstract Python class (its base is abc.ABC), so
// providers subclass it in C++ or in Python alike. The runner calls `run`
// through attribute lookup and schedules whatever coroutine it returns as
// the agent's task, so a Python `async def run(self, ctx)` is driven exactly
// like a C++ one.
#include "binding/classes.hpp"
#include "binding/imports.hpp"
#include "binding/modules.hpp"

namespace mrcu::agent::base {
namespace {

constexpr const char *kModule = "mirel_computer_use.agent.base";

void init_module(py::module_ &m) {
    m.doc() = "The agent interface.";
    ClassBuilder(m, "BaseAgent")
        .base(imp::abc_abc())
        .doc("A computer-use agent: one asynchronous run(ctx) per task run.\n\n"
             "run drives the provider's observe, plan and act loop against ctx.sandbox and reports the run\n"
             "as TaskEvent records on ctx.event_queue (always with the waiting put): TASK_STARTED first, step\n"
             "events, takeovers through handle_takeover, and exactly one terminal event (TASK_COMPLETED,\n"
             "TASK_FAILED or TASK_CANCELLED) last. Ordinary errors become TASK_FAILED; a cancellation puts\n"
             "TASK_CANCELLED and goes on. The runner builds the agent once per session and calls run once\n"
             "per task, each time with a fresh RunContext.")
        .abstract_async("run", {"self", "ctx"}, "Runs one task to its terminal event; returns nothing.", returns_none)
        .build();
}

}  // namespace
}  // namespace mrcu::agent::base

MRCU_MODULE(mrcu::agent::base::kModule, mrcu::agent::base::init_module);
