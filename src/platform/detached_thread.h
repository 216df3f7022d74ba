// start_detached: the one way the launcher starts a background thread. Every such thread is
// detached (it never keeps the process alive and is never joined), and nothing leaves its entry:
// a failure ends that thread alone, with one line on standard error.
#pragma once
#include <functional>
#include <string>

namespace trovela {

// Runs `body` on a new detached thread. A failure that leaves `body` is written to standard error
// as "<name>: <what>", or "<name>" alone when it carries no text, so `name` is the head of that
// line ("[Discovery] Discovery thread failed"). Throws std::system_error, on the calling thread,
// when no thread can be started. `body` owns what it uses: its caller may be gone when it runs.
void start_detached(std::string name, std::function<void()> body);

}  // namespace trovela
