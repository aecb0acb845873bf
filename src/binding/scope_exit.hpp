// Clean-up that runs however a scope is left.
//
// A C++ coroutine body is left in three ways: it returns, it raises, or it
// is closed (close(), or the finalizer of a coroutine collected while
// suspended, as happens to the coroutine of a pending task that is garbage
// collected). A close raises GeneratorExit at the suspended co_await, so no
// code after that await runs, not even the reset that follows a outcome_of().
// State that a body sets before an await and resets after it (a "prepare
// in progress" future, a pending queue read) would then stay set for good
// and wedge every later call. A ScopeExit declared right after the state is
// set undoes it on all three ways out, as Python's `finally:` does. Like a
// `finally:` reached by close(), it cannot await: it only undoes what can be
// undone at once (cancel a future, clear a field, put an item back).
//
//     self.attr("_preparing") = future;
//     ScopeExit reset([&] { self.attr("_preparing") = py::none(); ... });
//
// It may run while an exception unwinds the body, so it never throws: an
// error of the clean-up is reported as unraisable (sys.unraisablehook), and
// a Python error being raised at that moment is kept as it was.
#pragma once

#include <utility>

#include "binding/capi.hpp"

namespace mrcu {

template <typename F>
class [[nodiscard]] ScopeExit {
public:
    explicit ScopeExit(F fn) : fn_(std::move(fn)) {}
    ScopeExit(const ScopeExit &) = delete;
    ScopeExit &operator=(const ScopeExit &) = delete;
    ~ScopeExit() {
        if (armed_) run();
    }

    // The way out was handled in line: nothing to do when the scope ends.
    void dismiss() noexcept { armed_ = false; }

private:
    void run() noexcept {
        PyObject *raising = fetch_exception();
        try {
            fn_();
        } catch (py::error_already_set &e) {
            e.discard_as_unraisable("mirel_computer_use: clean-up on leaving a coroutine");
        } catch (...) {
            PyErr_SetString(PyExc_SystemError, "C++ error in a clean-up on leaving a coroutine");
            PyErr_WriteUnraisable(nullptr);
        }
        if (raising) restore_exception(raising);
    }

    F fn_;
    bool armed_ = true;
};

}  // namespace mrcu
