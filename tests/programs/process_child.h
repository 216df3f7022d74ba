// What the process runner's child program does differently on each platform
// (process_child_posix.cpp, process_child_windows.cpp).
#pragma once
#include <cstddef>
#include <string>
#include <vector>

namespace trovela::child {

// The program's arguments as UTF-8, argv[0] first.
std::vector<std::string> arguments(int argc, char** argv);
// Writes all of data to standard output (stream 1) or standard error (stream 2), unchanged.
void write_all(int stream, const std::string& data);
// Reads standard input to its end and returns the byte count.
std::size_t count_stdin();
// Ends the program as the platform's "killed" does (POSIX: raises the signal).
void raise_signal(int number);
// Starts a process that sleeps ms while holding this program's standard output and error open,
// and returns its process id without waiting for it.
long leave_orphan(long ms);

}  // namespace trovela::child
