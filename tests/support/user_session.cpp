/*
 * Looks up an unprivileged account, gives it directories of its own and starts a program as that
 * account on a display of its own. UserSession prepares the directories and builds command lines;
 * start_on_display runs one, nesting the network namespace, the optional root command, the user
 * switch, the display wrapper and a shell in that order. The shell leaves the display's name and
 * the start time in the session's runtime directory, where start_on_display and exec_time_of read
 * them back.
 */
#include "support/user_session.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "support/test_files.h"
#include "support/wait_for.h"

namespace trovela::test {

std::optional<User> unprivileged_user(const std::string& name) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  // An unknown name is no error to getpwnam_r: it returns 0 and leaves found null, so both are
  // tested.
  if (::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr || found->pw_uid == 0) {
    return std::nullopt;
  }
  return User{name, found->pw_uid, found->pw_gid};
}

UserSession::UserSession(User user, std::filesystem::path root)
    : user_(std::move(user)), root_(std::move(root)) {
  for (const std::filesystem::path& dir : {home(), tmp(), runtime()}) {
    std::filesystem::create_directories(dir);
    // chmod sets the mode outright because what create_directories gives depends on the umask, and
    // an existing directory keeps its old mode. Handing a directory to another user takes root.
    if (::chown(dir.c_str(), user_.uid, user_.gid) != 0 || ::chmod(dir.c_str(), 0700) != 0) {
      throw std::runtime_error("cannot hand " + dir.string() + " to " + user_.name + ": " +
                               std::strerror(errno));
    }
  }
}

std::vector<std::string> UserSession::command(const std::vector<std::string>& argv,
                                              const std::vector<std::string>& env) const {
  std::vector<std::string> full{"setpriv",
                                "--reuid=" + std::to_string(user_.uid),
                                "--regid=" + std::to_string(user_.gid),
                                "--init-groups",
                                "--inh-caps=-all",
                                "--",
                                "env",
                                "-i",
                                std::string("PATH=") + kStockUserPath,
                                "HOME=" + home().string(),
                                "USER=" + user_.name,
                                "LOGNAME=" + user_.name,
                                "TMPDIR=" + tmp().string(),
                                "XDG_RUNTIME_DIR=" + runtime().string(),
                                "LANG=C.UTF-8"};
  // env -i drops these too, so they are passed on by name; unset or empty ones are left out.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name); value != nullptr && *value != '\0') {
      full.push_back(std::string(name) + "=" + value);
    }
  }
  // env reads assignments up to the first word without an equals sign, the program, so they must
  // precede argv. A later assignment of the same name wins, so a caller can replace the defaults
  // above.
  full.insert(full.end(), env.begin(), env.end());
  full.insert(full.end(), argv.begin(), argv.end());
  return full;
}

DisplayedProgram start_on_display(const VirtualLan& lan, const std::string& ip,
                                  const UserSession& session, const std::string& program,
                                  const std::filesystem::path& output, DisplayKind kind,
                                  const std::vector<std::string>& env,
                                  const std::vector<std::string>& as_root) {
  const std::filesystem::path display_file = session.runtime() / "display";
  const std::filesystem::path exec_time_file = session.runtime() / "exec-time";
  // A name left by an earlier start in this session would end the wait below at once.
  std::filesystem::remove(display_file);
  const std::filesystem::path suppressions = session.tmp() / "ubsan.supp";
  std::filesystem::copy_file(std::filesystem::path(TROVELA_SOURCE_DIR) / "tests/support/ubsan.supp",
                             suppressions, std::filesystem::copy_options::overwrite_existing);
  std::string ubsan = "UBSAN_OPTIONS=print_stacktrace=1:suppressions=" + suppressions.string();
  // The entry built here overrides the UBSAN_OPTIONS that command() copies from this process, so
  // that value is appended after a colon to keep it.
  if (const char* given = std::getenv("UBSAN_OPTIONS"); given != nullptr && *given != '\0') {
    ubsan += std::string(":") + given;
  }
  std::vector<std::string> full_env{ubsan};
  full_env.insert(full_env.end(), env.begin(), env.end());
  const bool wayland = kind == DisplayKind::wayland;
  const std::string wrapper =
      wayland ? "tests/support/with_wayland.sh" : "tests/support/with_display.sh";
  const std::string display = wayland ? "\"$XDG_RUNTIME_DIR/$WAYLAND_DISPLAY\"" : "\"$DISPLAY\"";
  DisplayedProgram started;
  std::vector<std::string> argv = as_root;
  // The two files and the program arrive as $1, $2 and $3, so the shell does not parse their names
  // as code. The display variables are expanded by that shell, after the wrapper has set them.
  const std::vector<std::string> as_user =
      session.command({std::filesystem::path(TROVELA_SOURCE_DIR) / wrapper, "sh", "-c",
                       "echo " + display + R"( > "$1"; date +%s.%N > "$2"; exec "$3")", "sh",
                       display_file.string(), exec_time_file.string(), program},
                      full_env);
  argv.insert(argv.end(), as_user.begin(), as_user.end());
  started.child = std::make_unique<ChildProcess>(lan.in(ip, argv), output);
  // The wrapper may first wait for the display lock (up to 60 s, tests/support/xvfb.sh) while
  // other tests start their displays.
  wait_for(
      [&] { return !without_space(read_file(display_file)).empty() || !started.child->running(); },
      90s);
  // Still empty when the child ended or the time ran out first, which the caller has to check.
  started.display = without_space(read_file(display_file));
  return started;
}

double exec_time_of(const UserSession& session) {
  return std::strtod(read_file(session.runtime() / "exec-time").c_str(), nullptr);
}

}  // namespace trovela::test
