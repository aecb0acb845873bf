// What the sources of mirel_computer_use.agent.agent_s share: agent_s.cpp
// (the agent, its run loop and the module) and agent_s_parser.cpp (the
// action-code parser). Private to them.
#pragma once

#include "binding/imports.hpp"
#include "binding/capi.hpp"

namespace mrcu::agent::agent_s {

// Python's syntax-tree node classes that both the parser and the reader of
// the library's action calls look for.
inline constinit ImportedName ast_call{"ast", "Call"};
inline constinit ImportedName ast_attribute{"ast", "Attribute"};
inline constinit ImportedName ast_name{"ast", "Name"};
inline constinit ImportedName ast_starred{"ast", "Starred"};

inline bool isinstance(py::handle obj, const ImportedName &type) { return py::isinstance(obj, type()); }
inline bool is_text(py::handle v) { return v && PyUnicode_Check(v.ptr()); }

// The syntax tree of `text` in `mode_text` ("exec" or "eval"), parsed under
// the package's parse lock (agent_s.cpp says why and where). Text longer
// than the action code that is read is refused unparsed, with ValueError.
py::object parse_code(py::object text, const char *mode_text);

// The value of a literal argument node, or a null object when it is none.
py::object literal(py::handle node);

// The action dict of one prediction's code, {"terminal": ...} for DONE and
// FAIL, or None when the code holds no action.
py::object parse_pyautogui(py::object code);

// The text stripped of surrounding whitespace and of one pair of matching quotes.
py::object unquote(py::object s);

}  // namespace mrcu::agent::agent_s
