// Pieces of the end-to-end tests: the unprivileged user the launcher runs as, the demo server's
// request records, and screenshots of the launcher's display. Child processes and the virtual
// LAN come from tests/support (child_process.h, vlan.h).
#pragma once
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/temp_dir.h"
#include "support/test_files.h"
#include "support/vlan.h"
#include "support/wait_for.h"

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
  UserSession(User user, const std::filesystem::path& root);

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

// One line of the demo server's record: "TIME PROTO METHOD TARGET PEER OUTCOME".
struct Record {
  double time = 0;       // seconds since the epoch (the record's UTC time, in milliseconds)
  std::string protocol;  // udp, http or https
  std::string method;
  std::string target;
  std::string peer_ip;
  std::string outcome;
  std::string line;
  // The query members of a target such as /report?bar=1&dot=green.
  std::map<std::string, std::string> query() const;
};
std::vector<Record> read_records(const std::filesystem::path& log);

// The position of `needle` in `text` at or after `from`, as an index, or nothing.
std::optional<std::size_t> find_from(const std::string& text, const std::string& needle,
                                     std::size_t from = 0);

// An RGB image read from a PPM (P6) file.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> rgb;
  bool load_ppm(const std::filesystem::path& path);
  struct Box {
    int left, top, right, bottom;  // inclusive
    int count;
  };
  // The bounding box of the pixels whose colour lies within `tolerance` of (r, g, b) per
  // channel, in the lowest band of such pixels no taller than `band` rows; nothing if none.
  std::optional<Box> lowest_patch(int r, int g, int b, int tolerance, int band) const;
};

}  // namespace trovela::test
