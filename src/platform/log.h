// One whole line per event on standard output, flushed at once and never interleaved
// with another thread's line (stdout is often a pipe or a file).
#pragma once
#include <string_view>

namespace trovela {

void log_line(std::string_view line);
// Standard error, same guarantees; used for stack traces and failures of background threads.
void log_error(std::string_view text);
// Writes text without a line break (the entry's prompt).
void log_raw(std::string_view text);

}  // namespace trovela
