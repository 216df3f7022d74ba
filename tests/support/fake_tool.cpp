// A stand-in for a system tool (certutil, security, update-ca-certificates, ...), started by
// tests as a real child process through a link or copy named after the tool.
//
// It is told what to do by files in the directory named by $TROVELA_FAKE_TOOL_DIR, each named
// after the name it was started under (the last component of argv[0]), e.g. for "certutil":
//   certutil.stdout  bytes written to standard output (absent: nothing)
//   certutil.stderr  bytes written to standard error (absent: nothing)
//   certutil.sleep   seconds to sleep before exiting (absent: none)
//   certutil.exit    exit code as a decimal number (absent: 0)
// and it records each start:
//   certutil.argv    its arguments after argv[0], one per line (replaced on each start)
//   certutil.calls   one line appended per start
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

namespace {
namespace fs = std::filesystem;

std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}
}  // namespace

int main(int argc, char** argv) {
  const char* dir_text = std::getenv("TROVELA_FAKE_TOOL_DIR");
  if (dir_text == nullptr || *dir_text == '\0' || argc < 1) {
    std::cerr << "fake tool: TROVELA_FAKE_TOOL_DIR is not set\n";
    return 99;
  }
  const fs::path dir(dir_text);
  const std::string name = fs::path(argv[0]).filename().string();

  {
    std::ofstream record(dir / (name + ".argv"), std::ios::binary | std::ios::trunc);
    for (int i = 1; i < argc; ++i) record << argv[i] << '\n';
    std::ofstream calls(dir / (name + ".calls"), std::ios::binary | std::ios::app);
    calls << "call\n";
  }

  if (auto out = read_file(dir / (name + ".stdout"))) {
    std::fwrite(out->data(), 1, out->size(), stdout);
    std::fflush(stdout);
  }
  if (auto err = read_file(dir / (name + ".stderr"))) {
    std::fwrite(err->data(), 1, err->size(), stderr);
    std::fflush(stderr);
  }
  if (auto sleep = read_file(dir / (name + ".sleep"))) {
    const double seconds = std::strtod(sleep->c_str(), nullptr);
    if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  }
  if (auto code = read_file(dir / (name + ".exit"))) {
    return static_cast<int>(std::strtol(code->c_str(), nullptr, 10));
  }
  return 0;
}
