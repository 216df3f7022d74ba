// The detached-thread starter and the guard of every background thread's entry.
#include "platform/detached_thread.h"

#include <exception>
#include <thread>
#include <utility>

#include "platform/log.h"

namespace trovela {
namespace {

void report_failure(const std::string& name) noexcept {
  // The report itself may fail (no memory for the line); the thread still ends quietly.
  try {
    try {
      throw;
    } catch (const std::exception& error) {
      log_error(name + ": " + error.what());
    } catch (...) {
      log_error(name);
    }
  } catch (...) {  // NOLINT(bugprone-empty-catch): the log itself failed; nothing is left to tell
  }
}

}  // namespace

void start_detached(std::string name, std::function<void()> body) {
  std::thread([name = std::move(name), body = std::move(body)]() noexcept {
    try {
      body();
    } catch (...) {
      report_failure(name);
    }
  }).detach();
}

}  // namespace trovela
