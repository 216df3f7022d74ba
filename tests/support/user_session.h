// The unprivileged user an end-to-end test runs the launcher as, the way a till runs it: the
// account, a fresh session of it (home, temporary and runtime directories, a clean environment)
// and a program of that user's started on a display of its own inside the virtual LAN.
#pragma once
#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/vlan.h"

namespace trovela::test {

// A normal user's PATH on Debian: no sbin directory.
inline constexpr const char* kStockUserPath =
    "/usr/local/bin:/usr/bin:/bin:/usr/local/games:/usr/games";

// An unprivileged account to run the launcher as, the way a till runs it.
struct User {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
};
// The account named `name` (nobody by default) from the password database; nothing when there
// is no such account or it is root.
std::optional<User> unprivileged_user(const std::string& name = "nobody");

// A fresh session of `user` under root: root/home, root/tmp and root/run (0700, owned by the
// user; root itself must be a directory the user may enter). command() gives the command line
// that runs a program as that user (setpriv: its uid, gid and groups; no capabilities) with a
// clean environment: the stock user PATH, HOME, TMPDIR and XDG_RUNTIME_DIR of the session, the
// sanitizers' options of this process, then `env` ("NAME=value" each). Run it inside a network
// namespace with Lan::in; start a display inside it (tests/support/with_display.sh or
// with_wayland.sh), so that the display is the user's too.
class UserSession {
 public:
  UserSession(User user, std::filesystem::path root);

  const User& user() const { return user_; }
  std::filesystem::path home() const { return root_ / "home"; }
  std::filesystem::path tmp() const { return root_ / "tmp"; }
  std::filesystem::path runtime() const { return root_ / "run"; }

  std::vector<std::string> command(const std::vector<std::string>& argv,
                                   const std::vector<std::string>& env = {}) const;

 private:
  User user_;
  std::filesystem::path root_;
};

// A program started by start_on_display: the child (the display wrapper, which becomes the
// program) and the display it shows on.
struct DisplayedProgram {
  std::unique_ptr<ChildProcess> child;
  // ":N" on X, the compositor socket's full path on Wayland; empty when none came up.
  std::string display;
};
enum class DisplayKind { x11, wayland };

// Starts `program` as the session's user inside the namespace of host ip, on a display of that
// user's own started by the display wrapper (tests/support/with_display.sh or with_wayland.sh),
// with the session's clean environment plus `env`; output to `output`. In a sanitizer build it
// gets stack traces and no vptr reports on third-party code (tests/support/ubsan.supp, copied where
// the user can read it). The wrapped shell writes the display's name to the session's
// runtime/display and the time of the exec (seconds since the epoch, the realtime clock of the
// demo server's records) to runtime/exec-time before it becomes the program, so that
// screenshots and input reach the same display. Waits up to 90 s for the display.
// `as_root` (a command that ends by running its arguments) runs first, as root inside the
// namespace, to change the world the user's program sees (a mount of its own, say).
DisplayedProgram start_on_display(const VirtualLan& lan, const std::string& ip,
                                  const UserSession& session, const std::string& program,
                                  const std::filesystem::path& output,
                                  DisplayKind kind = DisplayKind::x11,
                                  const std::vector<std::string>& env = {},
                                  const std::vector<std::string>& as_root = {});
// The runtime/exec-time written by start_on_display; 0 when there is none.
double exec_time_of(const UserSession& session);

}  // namespace trovela::test
