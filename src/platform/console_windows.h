// Where a Windows GUI program's output goes. trovela.exe is a GUI program (no console window of
// its own that would end the launcher when closed), so at its start it finds its output: the
// handles a parent gave it (a pipe, a file), else the console of the parent it was started from
// (cmd, PowerShell), else a bounded log file in the user's local application data.
#pragma once
#include <cstdint>
#include <filesystem>

namespace trovela::win {

// Half a mebibyte: weeks of a till's lines; with the previous file kept, at most twice that.
inline constexpr std::uintmax_t kLogFileBound = 512 * 1024;

// %LOCALAPPDATA%\trovela\trovela.log
std::filesystem::path log_file_path();

// Called first thing in main(), on the main thread, before anything is logged.
void attach_output();

}  // namespace trovela::win
