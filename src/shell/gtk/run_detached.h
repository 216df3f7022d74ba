// Runs work on a detached thread of its own, for the shell's handlers and bridge calls.
#pragma once
#include <exception>
#include <functional>
#include <string>
#include <thread>
#include <utility>

#include "platform/log.h"

namespace trovela::gtk {

// A failure ends that thread alone, on standard error.
inline void run_detached(const char* what, std::function<void()> fn) {
  std::thread([what, fn = std::move(fn)] {
    try {
      fn();
    } catch (const std::exception& e) {
      log_error(std::string("[App] ") + what + " failed: " + e.what());
    } catch (...) {
      log_error(std::string("[App] ") + what + " failed");
    }
  }).detach();
}

}  // namespace trovela::gtk
