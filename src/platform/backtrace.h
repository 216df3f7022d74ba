// What the fatal path writes about a failure: its kind and the chain of calls where it was
// caught. The chain is one file per platform (execinfo on POSIX; the stack walk and, where
// available, the debug-help library's names on Windows).
#pragma once
#include <string>

namespace trovela {

// The readable form of a mangled name ("trovela::WindowError"); the name itself when it is not
// one.
std::string demangle(const char* mangled);

// The readable name of the failure being handled, e.g. "trovela::WindowError"; "unknown"
// outside a handler.
std::string current_failure_kind();

// The chain of calls at the caller, one frame a line, each indented four spaces; empty where the
// platform gives none.
std::string call_chain();

}  // namespace trovela
