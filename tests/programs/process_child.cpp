// A child program for the process runner's tests. Its arguments are steps, run in order:
//   out N      N bytes of 'o' on stdout        err N     N bytes of 'e' on stderr
//   mix N      N bytes on each stream, alternating in 4 KiB blocks
//   say TEXT   TEXT on stdout                  stdin     the byte count of stdin, on stdout
//   sleep MS   sleeps                          exit CODE ends with CODE
//   signal N   ends as killed by signal N      orphan MS leaves a process that sleeps MS
//                                                        holding stdout and stderr open
//   orphan-pid MS  the same, and writes the process id of what it left on stdout
//   args X     each later argument on its own line of stdout, then ends with 0
#include "programs/process_child.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

int main(int argc, char** argv) {
  using trovela::child::write_all;
  const std::vector<std::string> args = trovela::child::arguments(argc, argv);
  const std::size_t count = args.size();
  for (std::size_t i = 1; i + 1 < count; i += 2) {
    const std::string& step = args[i];
    const std::string& value = args[i + 1];
    if (step == "out") {
      write_all(1, std::string(std::stoul(value), 'o'));
    } else if (step == "err") {
      write_all(2, std::string(std::stoul(value), 'e'));
    } else if (step == "mix") {
      std::size_t left = std::stoul(value);
      const std::string o(4096, 'o');
      const std::string e(4096, 'e');
      while (left > 0) {
        const std::size_t n = left < 4096 ? left : 4096;
        write_all(1, o.substr(0, n));
        write_all(2, e.substr(0, n));
        left -= n;
      }
    } else if (step == "say") {
      write_all(1, value);
    } else if (step == "stdin") {
      write_all(1, std::to_string(trovela::child::count_stdin()));
    } else if (step == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stol(value)));
    } else if (step == "exit") {
      return std::stoi(value);
    } else if (step == "signal") {
      trovela::child::raise_signal(std::stoi(value));
    } else if (step == "orphan") {
      trovela::child::leave_orphan(std::stol(value));
    } else if (step == "orphan-pid") {
      write_all(1, std::to_string(trovela::child::leave_orphan(std::stol(value))));
    } else if (step == "args") {
      for (std::size_t j = i + 1; j < count; ++j) write_all(1, args[j] + "\n");
      return 0;
    } else {
      std::fprintf(stderr, "unknown step %s\n", step.c_str());
      return 91;
    }
  }
  return 0;
}
