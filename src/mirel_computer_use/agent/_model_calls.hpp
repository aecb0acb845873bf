// What the Agent-S agent uses of mirel_computer_use.agent._model_calls:
// the per-task accumulator of tokens and cost and the per-task model calls,
// and the context variables that hold the running task's own.
#pragma once

#include <functional>
#include <string>

#include "binding/imports.hpp"

namespace mrcu::agent {

// _Accum(): a fresh accumulator (tokens_in, tokens_out, cost).
inline constinit ImportedName usage_accum{"mirel_computer_use.agent._model_calls", "_Accum"};
// _current: the ContextVar holding the running task's accumulator.
inline constinit ImportedName usage_current{"mirel_computer_use.agent._model_calls", "_current"};
// _ModelCalls(loop): the model calls of one run; _calls: the ContextVar
// holding the running task's.
inline constinit ImportedName model_calls{"mirel_computer_use.agent._model_calls", "_ModelCalls"};
inline constinit ImportedName model_calls_current{"mirel_computer_use.agent._model_calls", "_calls"};
// _RunEnded: what a prediction raises once its run's calls were ended.
inline constinit ImportedName model_run_ended{"mirel_computer_use.agent._model_calls", "_RunEnded"};
// _NoAnswer: what a prediction raises when a model call's answer was empty
// or no model's answer at all (counted as a failed call).
inline constinit ImportedName model_no_answer{"mirel_computer_use.agent._model_calls", "_NoAnswer"};

// Ends a prediction of the run whose model calls are `calls` (its
// _ModelCalls) as one whose model call gave no answer: the call counts as
// failed, with "the model's answer <why>" as the run's last error, and
// _NoAnswer is raised. Outside a run (`calls` None) ValueError with that text.
[[noreturn]] void refuse_answer(py::handle calls, const std::string &why);

// Waits in a worker thread (a prediction's) for `future`, which a task or
// callback on the run's loop completes, as one of the pending calls of the
// run (`calls`, its _ModelCalls): the run's end cancels them, which ends the
// wait with _RunEnded(`ended`). The loop does not say when it stops running,
// so every tenth of a second the wait asks `give_up(future)`; true ends it
// with a null object, for the caller to do without the loop. Other errors
// are the future's own.
py::object wait_on_run_loop(py::handle calls, py::object future, const std::function<bool(py::handle)> &give_up, const std::string &ended);

}  // namespace mrcu::agent
