// Pieces of the end-to-end tests: child processes in process groups of their own, a private
// virtual LAN (tests/support/vlan.sh), the demo server's request records, screenshots and
// pointer input on the launcher's private X display.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "support/test_files.h"
#include "support/wait_for.h"

namespace trovela::test {

// Runs argv to its end (bounded by timeout; killed after it) with output to `log`, or
// discarded when log is empty. Returns the exit status, or -1 when it did not end normally.
int run(const std::vector<std::string>& argv, Clock::duration timeout = 30s,
        const std::filesystem::path& log = {});

// A child process started in a process group of its own, so that it can be ended together
// with whatever it started (a display, a window manager) and nothing else. Its standard
// output and error go to one file. The destructor ends the group if it still runs.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::filesystem::path& output,
        const std::vector<std::string>& extra_env = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  const std::filesystem::path& output_path() const { return output_; }
  std::string output() const { return read_file(output_); }

  // True while the child has not been reaped; reaps it when it has ended.
  bool running();
  // Waits for the child's end; its exit status, -(signal) when a signal ended it, or nothing
  // when it still runs after `timeout`.
  std::optional<int> wait_exit(Clock::duration timeout);
  // SIGTERM to the group, then SIGKILL after `grace`; returns once the child is reaped.
  void stop(Clock::duration grace = 5s);

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::filesystem::path output_;
};

// A virtual LAN made of network namespaces, one per host address, joined by a bridge.
class Lan {
 public:
  // name must be unique per run; addresses are of 192.168.77.0/24.
  Lan(std::string name, const std::vector<std::string>& addresses);
  ~Lan();
  Lan(const Lan&) = delete;
  Lan& operator=(const Lan&) = delete;

  bool up() const { return up_; }
  // The command line that runs argv inside the namespace of host ip.
  std::vector<std::string> in(const std::string& ip, std::vector<std::string> argv) const;

 private:
  std::string name_;
  bool up_ = false;
};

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
