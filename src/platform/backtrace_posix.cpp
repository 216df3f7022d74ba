// The chain of calls on POSIX systems: execinfo's frames with their function names demangled
// (names need the executable linked with -rdynamic).
#include <execinfo.h>

#include <cstdlib>
#include <memory>

#include "platform/backtrace.h"

namespace trovela {
namespace {

// "binary(mangled+0x1f) [0x...]" with the function name demangled.
std::string readable_frame(const std::string& frame) {
  const auto open = frame.find('(');
  const auto plus = frame.find('+', open);
  if (open != std::string::npos && plus != std::string::npos && plus > open + 1) {
    const std::string mangled = frame.substr(open + 1, plus - open - 1);
    return frame.substr(0, open + 1) + demangle(mangled.c_str()) + frame.substr(plus);
  }
  return frame;
}

}  // namespace

std::string call_chain() {
  void* frames[64];
  const int count = backtrace(frames, 64);
  std::unique_ptr<char*, decltype(&std::free)> symbols(backtrace_symbols(frames, count),
                                                       &std::free);
  if (!symbols) return {};
  std::string text;
  for (int i = 0; i < count; ++i) {
    text += "    ";
    text += readable_frame(symbols.get()[i]);
    text += '\n';
  }
  return text;
}

}  // namespace trovela
