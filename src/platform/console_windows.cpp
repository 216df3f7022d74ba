// A GUI program's standard output: inherited handles, the parent's console, or the log file.
#include "platform/console_windows.h"

#include <windows.h>

#include <cstdio>
#include <system_error>

#include "platform/dirs.h"
#include "platform/log_file.h"

namespace trovela::win {
namespace {

bool usable(HANDLE handle) {
  return handle != nullptr && handle != INVALID_HANDLE_VALUE &&
         GetFileType(handle) != FILE_TYPE_UNKNOWN;
}

}  // namespace

std::filesystem::path log_file_path() { return user_data_dir() / "trovela.log"; }

void attach_output() {
  if (usable(GetStdHandle(STD_OUTPUT_HANDLE)) || usable(GetStdHandle(STD_ERROR_HANDLE))) {
    // Started with its output redirected (a pipe, a file, a console the parent handed on): the
    // C runtime already writes there. A console shows the log's UTF-8 as it is.
    SetConsoleOutputCP(CP_UTF8);
    return;
  }
  if (AttachConsole(ATTACH_PARENT_PROCESS)) {
    SetConsoleOutputCP(CP_UTF8);
    std::FILE* ignored = nullptr;
    freopen_s(&ignored, "CONOUT$", "w", stdout);
    freopen_s(&ignored, "CONOUT$", "w", stderr);
    return;
  }
  // The Start menu, the session's Run key, Explorer: nobody reads standard output.
  const std::filesystem::path file = log_file_path();
  std::error_code ignored;
  std::filesystem::create_directories(file.parent_path().parent_path(), ignored);
  create_private_dir(file.parent_path());
  log_to_file(file, kLogFileBound);
}

}  // namespace trovela::win
