// The chain of calls on Windows: the stack walk's return addresses, named by the debug-help
// library when it is there and knows the address ("name+0x1f [0x...]"), else the bare address.
#include <windows.h>
// After windows.h, which it needs.
#include <dbghelp.h>

#include <cstdio>
#include <mutex>

#include "platform/backtrace.h"

namespace trovela {
namespace {

// The debug-help library, loaded once; its functions are not thread-safe, so every use holds
// the mutex.
struct DebugHelp {
  decltype(&SymInitializeW) initialize = nullptr;
  decltype(&SymFromAddr) from_address = nullptr;
  decltype(&SymSetOptions) set_options = nullptr;
  bool ready = false;
};

std::mutex g_debug_help_mutex;

DebugHelp& debug_help() {
  static DebugHelp help = [] {
    DebugHelp loaded;
    HMODULE module = LoadLibraryExW(L"dbghelp.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!module) return loaded;
    loaded.initialize = reinterpret_cast<decltype(&SymInitializeW)>(
        reinterpret_cast<void*>(GetProcAddress(module, "SymInitializeW")));
    loaded.from_address = reinterpret_cast<decltype(&SymFromAddr)>(
        reinterpret_cast<void*>(GetProcAddress(module, "SymFromAddr")));
    loaded.set_options = reinterpret_cast<decltype(&SymSetOptions)>(
        reinterpret_cast<void*>(GetProcAddress(module, "SymSetOptions")));
    if (!loaded.initialize || !loaded.from_address) return loaded;
    if (loaded.set_options) loaded.set_options(SYMOPT_UNDNAME | SYMOPT_DEFERRED_LOADS);
    loaded.ready = loaded.initialize(GetCurrentProcess(), nullptr, TRUE) != FALSE;
    return loaded;
  }();
  return help;
}

std::string hex(DWORD64 value) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

// "name+0x1f [0x...]" where the library names the address, else "[0x...]".
std::string frame_text(DebugHelp& help, DWORD64 address) {
  if (help.ready) {
    alignas(SYMBOL_INFO) char buffer[sizeof(SYMBOL_INFO) + MAX_SYM_NAME];
    auto* symbol = reinterpret_cast<SYMBOL_INFO*>(buffer);
    symbol->SizeOfStruct = sizeof(SYMBOL_INFO);
    symbol->MaxNameLen = MAX_SYM_NAME;
    DWORD64 offset = 0;
    if (help.from_address(GetCurrentProcess(), address, &offset, symbol)) {
      return demangle(symbol->Name) + "+" + hex(offset) + " [" + hex(address) + "]";
    }
  }
  return "[" + hex(address) + "]";
}

}  // namespace

std::string call_chain() {
  void* frames[62];
  const USHORT count = CaptureStackBackTrace(0, 62, frames, nullptr);
  std::lock_guard lock(g_debug_help_mutex);
  DebugHelp& help = debug_help();
  std::string text;
  for (USHORT i = 0; i < count; ++i) {
    text += "    ";
    text += frame_text(help, reinterpret_cast<DWORD64>(frames[i]));
    text += '\n';
  }
  return text;
}

}  // namespace trovela
