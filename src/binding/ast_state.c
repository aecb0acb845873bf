/* Where CPython 3.11 and 3.12 keep the depth of the syntax tree being
   converted into Python objects: once per interpreter, not per conversion.
   C, because CPython's internal headers are C (parse.cpp says why it is
   needed and checks the place before it writes there). */
#define Py_BUILD_CORE 1
#include <Python.h>

#if PY_VERSION_HEX < 0x030D0000
#include "internal/pycore_interp.h"

int *mrcu_ast_conversion_depth(void) { return &PyInterpreterState_Get()->ast.recursion_depth; }
#else
/* 3.13 keeps it per conversion: nothing shared to look after. */
int *mrcu_ast_conversion_depth(void) { return NULL; }
#endif
