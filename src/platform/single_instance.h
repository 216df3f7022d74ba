// One launcher per user session. The first start holds a lock on a file in the user's private
// runtime directory for as long as it runs and listens on a local socket beside it; a later
// start finds the lock held, asks the running launcher through that socket to show its window,
// and ends. The kernel drops the lock of a launcher that died, so a stale lock never blocks a
// start; the socket file it left is replaced by the next holder of the lock. On Windows the lock
// is a named mutex of the logon session and the socket a named pipe open to the same user.
//
// Threads: claim_instance runs on the calling thread; the on_show callable of listen runs on
// the lock's listener thread, one request at a time.
#pragma once
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "platform/result.h"

namespace trovela {

// The whole request a later start sends, and the whole answer; nothing else is parsed.
inline constexpr std::string_view kShowRequest = "show\n";
inline constexpr std::string_view kShowAnswer = "ok\n";

// Held by the session's running launcher; released when destroyed (or when the process ends).
class InstanceLock {
 public:
  struct Handles;  // the platform's own: descriptors (POSIX) or kernel handles (Windows)
  explicit InstanceLock(std::unique_ptr<Handles> handles);
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // False when the request channel could not be set up: the lock holds, but no later start can
  // ask this one to show itself.
  bool listening() const;
  // Starts answering show requests from the same user; on_show runs on the listener thread
  // after the answer has been sent. Called at most once.
  void listen(std::function<void()> on_show);

 private:
  void serve(const std::function<void()>& on_show);
  // Runs on_show once a request has been answered; what it throws is logged, and the listener
  // goes on answering.
  static void show(const std::function<void()>& on_show);

  std::unique_ptr<Handles> _handles;
  std::thread _listener;
};

struct InstanceClaim {
  enum class Kind {
    first,          // this start is the session's launcher; `lock` holds the claim
    other_running,  // another launcher holds the lock; `shown` tells whether it took the request
    unavailable,    // the lock could not be tried at all (`error`); the start goes on
  };
  Kind kind = Kind::unavailable;
  std::unique_ptr<InstanceLock> lock;
  bool shown = false;
  std::string error;
};

// Where the lock and the socket live: $XDG_RUNTIME_DIR when it is a directory of the current
// user that no one else may write to, else a private directory trovela-<uid> under the user's
// temporary directory, created when missing; a failure with the reason when neither can be had
// safely. Windows: the user's private data directory, whose path names the session's mutex
// and pipe (both per logon session and user).
Result<std::filesystem::path> instance_dir();

// Takes the session's lock in dir, or asks the launcher that holds it to show itself (waiting
// up to `answer_timeout` seconds for it to answer).
InstanceClaim claim_instance(const std::filesystem::path& dir, double answer_timeout = 2.0);

// Where a later start sends its request for dir: the socket's path (POSIX) or the pipe's name
// (Windows).
std::string instance_channel(const std::filesystem::path& dir);

}  // namespace trovela
