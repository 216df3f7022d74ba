// Raw handles, not the C runtime's streams: no text-mode line-break translation, no buffering.
#include <windows.h>
// (needs <windows.h> first)
#include <shellapi.h>

#include <cstdlib>
#include <string>

#include "programs/process_child.h"

namespace trovela::child {

// The wide command line, not argv: argv is in the ANSI code page and loses what it cannot hold.
std::vector<std::string> arguments(int, char**) {
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> args;
  for (int i = 0; wide != nullptr && i < count; ++i) {
    const int size = WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
    std::string arg(size > 0 ? static_cast<std::size_t>(size) : 1, '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, arg.data(), size, nullptr, nullptr);
    arg.resize(arg.size() - 1);
    args.push_back(arg);
  }
  LocalFree(wide);
  return args;
}

void write_all(int stream, const std::string& data) {
  HANDLE out = GetStdHandle(stream == 2 ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
  std::size_t done = 0;
  while (done < data.size()) {
    DWORD n = 0;
    if (!WriteFile(out, data.data() + done, static_cast<DWORD>(data.size() - done), &n, nullptr) ||
        n == 0) {
      std::exit(90);
    }
    done += n;
  }
}

std::size_t count_stdin() {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  std::size_t count = 0;
  char buffer[4096];
  DWORD n = 0;
  while (ReadFile(in, buffer, sizeof buffer, &n, nullptr) && n > 0) count += n;
  return count;
}

// Windows has no signals from outside; the number becomes the exit code of an abrupt end.
void raise_signal(int number) { TerminateProcess(GetCurrentProcess(), 128 + number); }

long leave_orphan(long ms) {
  wchar_t self[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, self, MAX_PATH);
  if (length == 0 || length == MAX_PATH) std::exit(92);
  std::wstring command = L"\"" + std::wstring(self, length) + L"\" sleep " + std::to_wstring(ms);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(self, command.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                      nullptr, &startup, &info)) {
    std::exit(93);
  }
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  return static_cast<long>(info.dwProcessId);
}

}  // namespace trovela::child
