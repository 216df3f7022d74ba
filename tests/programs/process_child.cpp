// A child program for the process runner's tests. Its arguments are steps, run in order:
//   out N      N bytes of 'o' on stdout        err N     N bytes of 'e' on stderr
//   mix N      N bytes on each stream, alternating in 4 KiB blocks
//   say TEXT   TEXT on stdout                  stdin     the byte count of stdin, on stdout
//   sleep MS   sleeps                          exit CODE ends with CODE
//   signal N   raises signal N                 orphan MS leaves a process that sleeps MS
//                                                        holding stdout and stderr open
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {
void write_all(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n <= 0) std::exit(90);
    done += static_cast<std::size_t>(n);
  }
}
}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string step = argv[i];
    const std::string value = argv[i + 1];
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
      std::size_t count = 0;
      char buffer[4096];
      for (ssize_t n; (n = ::read(0, buffer, sizeof buffer)) > 0;) {
        count += static_cast<std::size_t>(n);
      }
      write_all(1, std::to_string(count));
    } else if (step == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stol(value)));
    } else if (step == "exit") {
      return std::stoi(value);
    } else if (step == "signal") {
      ::raise(std::stoi(value));
    } else if (step == "orphan") {
      if (::fork() == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::stol(value)));
        std::_Exit(0);
      }
    } else {
      std::fprintf(stderr, "unknown step %s\n", step.c_str());
      return 91;
    }
  }
  return 0;
}
