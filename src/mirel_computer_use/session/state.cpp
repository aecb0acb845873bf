// mirel_computer_use.session.state: the table of permitted moves and the
// guard every state change of a session goes through (leaving a session
// sets FAILED and CANCELLED directly, see session.cpp).
#include <array>
#include <string>
#include <string_view>

#include "binding/function.hpp"
#include "binding/imports.hpp"
#include "binding/modules.hpp"
#include "mirel_computer_use/errors.hpp"
#include "mirel_computer_use/types.hpp"

namespace mrcu::session::state {
namespace {

constexpr const char *kModule = "mirel_computer_use.session.state";

constinit ImportedName mapping_proxy{"types", "MappingProxyType"};

struct Moves {
    std::string_view from;
    std::array<std::string_view, 4> to;  // empty entries unused
};

// The order here is the order the refusal message lists the permitted states
// in, so the message is the same on every run.
constexpr Moves kMoves[] = {
    {"PENDING", {"STARTING"}},
    {"STARTING", {"RUNNING", "FAILED"}},
    {"RUNNING", {"COMPLETED", "FAILED", "CANCELLED", "PAUSED"}},
    {"PAUSED", {"RUNNING", "CANCELLED"}},
};

const Moves *moves_from(std::string_view state) {
    for (const Moves &m : kMoves)
        if (m.from == state) return &m;
    return nullptr;  // terminal: no move leaves it
}

py::object transition(py::object current, py::object next_state) {
    // Members pass through unchanged; their texts are accepted, anything else
    // fails with SessionState's own ValueError.
    py::handle cls = types::session_state();
    // A member is its own value's text (SessionState is a str enum): no
    // lookup for the members every session passes.
    if (Py_TYPE(current.ptr()) != reinterpret_cast<PyTypeObject *>(cls.ptr())) current = cls(current);
    if (Py_TYPE(next_state.ptr()) != reinterpret_cast<PyTypeObject *>(cls.ptr())) next_state = cls(next_state);
    std::string from = utf8_of(current);
    std::string to = utf8_of(next_state);

    std::string allowed;
    if (const Moves *m = moves_from(from)) {
        for (std::string_view target : m->to) {
            if (target.empty()) break;
            if (target == to) return next_state;
            if (!allowed.empty()) allowed += ", ";
            allowed.append("'").append(target).append("'");
        }
    }
    raise(errors::MirelComputerUseError,
          "Invalid session state transition: '" + from + "' \u2192 '" + to + "'. Allowed from '" + from + "': [" + allowed + "]");
}

void init_module(py::module_ &m) {
    m.doc() = "The session state machine: VALID_TRANSITIONS and the guard transition().";
    py::handle cls = types::session_state();
    py::dict table;
    for (const Moves &moves : kMoves) {
        py::list targets;
        for (std::string_view target : moves.to)
            if (!target.empty()) targets.append(cls(py::str(target.data(), target.size())));
        table[cls(py::str(moves.from.data(), moves.from.size()))] = py::frozenset(targets);
    }
    // Read-only: the table is shared by every session of the process.
    m.attr("VALID_TRANSITIONS") = mapping_proxy()(table);
    def(m, "transition", transition, {"current", "next_state"},
        "Return next_state when the table permits the move from current, else raise\n"
        "MirelComputerUseError naming both states and the permitted ones.\n\n"
        "Changes nothing: the caller assigns the result to the session's state.");
}

}  // namespace
}  // namespace mrcu::session::state

MRCU_MODULE(mrcu::session::state::kModule, mrcu::session::state::init_module);
