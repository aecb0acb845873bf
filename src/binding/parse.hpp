// Python's parser for text that is only read, never run.
#pragma once

#include "binding/capi.hpp"

namespace mrcu {

// The syntax tree of `text` (a str) in `mode` ("exec" or "eval"), as
// ast.parse(text, mode=mode) gives it, audited as compile() is. Errors are
// ast.parse's (SyntaxError, ValueError for a NUL character,
// UnicodeEncodeError for a lone surrogate). The text is compiled under a
// name no file can have ("<unknown", a NUL, ">"), so a syntax error shows
// the text's own line and nothing is read from the file system.
//
// CPython 3.11 and 3.12 count the depth of the tree being converted into
// Python objects once per interpreter, not per conversion, and 3.11 may run
// the collector's finalizers (Python code, so another thread may take the
// interpreter) in the middle of a conversion: a parse made meanwhile on
// another thread sets the count to its own start, and the conversion that
// was interrupted fails with "AST constructor recursion depth mismatch", a
// host's own ast.parse on its main thread too. This parse runs with the
// collector paused, so nothing interrupts its conversion, and leaves the
// interpreter's count as it found it. It writes the count only once it has
// seen, on the first parse, that the place it knows moves as CPython's
// count does; elsewhere (a CPython laid out otherwise) it writes nothing.
py::object parse_syntax_tree(py::object text, const char *mode);

}  // namespace mrcu
