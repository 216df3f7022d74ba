/*
 * Runs a program as an unprivileged user on a display inside a virtual LAN host, then reads back
 * what the run left behind. UserSession prepares the user's directories and builds the command
 * line that drops root; start_on_display puts the display wrapper and a small shell script behind
 * it. That script reports through two files in the session's runtime directory, so exec_time_of
 * needs the same session after a start. The parsers for request records and screenshots work on
 * plain files and share no state with the rest.
 */
#include "e2e/harness.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace trovela::test {

std::optional<User> unprivileged_user(const std::string& name) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  // A return of 0 with found still null means there is no such account. The entry's strings point
  // into buffer, so only the name passed in and the numeric ids leave this function. Testing the
  // uid rejects root under another name too.
  if (::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr || found->pw_uid == 0) {
    return std::nullopt;
  }
  return User{name, found->pw_uid, found->pw_gid};
}

UserSession::UserSession(User user, const std::filesystem::path& root)
    : user_(std::move(user)), root_(root) {
  // The helpers read root_, which is already initialised here. Directories left from an earlier
  // session are accepted, and their contents keep their owner.
  for (const std::filesystem::path& dir : {home(), tmp(), runtime()}) {
    std::filesystem::create_directories(dir);
    if (::chown(dir.c_str(), user_.uid, user_.gid) != 0 || ::chmod(dir.c_str(), 0700) != 0) {
      throw std::runtime_error("cannot hand " + dir.string() + " to " + user_.name + ": " +
                               std::strerror(errno));
    }
  }
}

std::vector<std::string> UserSession::command(const std::vector<std::string>& argv,
                                              const std::vector<std::string>& env) const {
  // Order carries the meaning: setpriv drops the privileges, then env -i empties the environment
  // and sets the listed variables. When a name occurs twice the later one wins, so the caller's
  // env overrides everything before it. An entry without "=" would be taken for the program to
  // run.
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
  // env -i would otherwise drop these; unset and empty ones are left out.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name); value != nullptr && *value != '\0') {
      full.push_back(std::string(name) + "=" + value);
    }
  }
  full.insert(full.end(), env.begin(), env.end());
  full.insert(full.end(), argv.begin(), argv.end());
  return full;
}

namespace {
std::string trimmed(std::string text) {
  // Removes all white space, also inside the text: "a b" becomes "ab". The unsigned char parameter
  // keeps bytes above 127 within the range isspace accepts.
  std::erase_if(text, [](unsigned char c) { return std::isspace(c) != 0; });
  return text;
}
}  // namespace

DisplayedProgram start_on_display(const VirtualLan& lan, const std::string& ip,
                                  const UserSession& session, const std::string& program,
                                  const std::filesystem::path& output, DisplayKind kind,
                                  const std::vector<std::string>& env,
                                  const std::vector<std::string>& as_root) {
  const std::filesystem::path display_file = session.runtime() / "display";
  const std::filesystem::path exec_time_file = session.runtime() / "exec-time";
  // A name left by an earlier start in this session would otherwise end the wait below at once.
  std::filesystem::remove(display_file);
  const std::filesystem::path suppressions = session.tmp() / "ubsan.supp";
  std::filesystem::copy_file(std::filesystem::path(TROVELA_SOURCE_DIR) / "tests/support/ubsan.supp",
                             suppressions, std::filesystem::copy_options::overwrite_existing);
  std::string ubsan = "UBSAN_OPTIONS=print_stacktrace=1:suppressions=" + suppressions.string();
  if (const char* given = std::getenv("UBSAN_OPTIONS"); given != nullptr && *given != '\0') {
    ubsan += std::string(":") + given;
  }
  // command() already passes on this process's UBSAN_OPTIONS. This entry comes later and replaces
  // it, which is why the given options were appended to it above; the caller's env comes last and
  // can override both.
  std::vector<std::string> full_env{ubsan};
  full_env.insert(full_env.end(), env.begin(), env.end());
  const bool wayland = kind == DisplayKind::wayland;
  const std::string wrapper =
      wayland ? "tests/support/with_wayland.sh" : "tests/support/with_display.sh";
  // Shell text, not a value: the variables are expanded by the inner sh, after the wrapper has set
  // them.
  const std::string display = wayland ? "\"$XDG_RUNTIME_DIR/$WAYLAND_DISPLAY\"" : "\"$DISPLAY\"";
  DisplayedProgram started;
  std::vector<std::string> argv = as_root;
  // The second "sh" becomes $0, so the two files and the program are $1 to $3. As arguments they
  // need no quoting inside the script. exec replaces the shell, so the child process goes on as
  // the program.
  const std::vector<std::string> as_user =
      session.command({std::filesystem::path(TROVELA_SOURCE_DIR) / wrapper, "sh", "-c",
                       "echo " + display + " > \"$1\"; date +%s.%N > \"$2\"; exec \"$3\"", "sh",
                       display_file.string(), exec_time_file.string(), program},
                      full_env);
  argv.insert(argv.end(), as_user.begin(), as_user.end());
  started.child = std::make_unique<ChildProcess>(lan.in(ip, argv), output);
  // The wrapper may first wait for the display lock (up to 60 s, tests/support/xvfb.sh) while
  // other tests start their displays.
  wait_for([&] { return !trimmed(read_file(display_file)).empty() || !started.child->running(); },
           90s);
  // The shell's redirection creates the file before echo fills it, so the wait looks for content,
  // not existence. If the child ended first, this stays empty.
  started.display = trimmed(read_file(display_file));
  return started;
}

double exec_time_of(const UserSession& session) {
  return std::strtod(read_file(session.runtime() / "exec-time").c_str(), nullptr);
}

std::map<std::string, std::string> Record::query() const {
  std::map<std::string, std::string> members;
  const auto mark = target.find('?');
  if (mark == std::string::npos) return members;
  // For /report?bar=1&dot=green this gives bar=1 and dot=green. Values are split at the first "=",
  // a repeated name keeps its last value, and percent escapes are not decoded.
  std::stringstream rest(target.substr(mark + 1));
  std::string pair;
  while (std::getline(rest, pair, '&')) {
    const auto equals = pair.find('=');
    if (equals == std::string::npos) {
      members[pair] = "";
    } else {
      members[pair.substr(0, equals)] = pair.substr(equals + 1);
    }
  }
  return members;
}

std::vector<Record> read_records(const std::filesystem::path& log) {
  std::vector<Record> records;
  std::stringstream lines(read_file(log));
  std::string line;
  while (std::getline(lines, line)) {
    std::stringstream fields(line);
    std::string time, peer;
    Record record;
    // These five fields cannot contain spaces; the outcome can, as it is the remainder of the
    // line.
    fields >> time >> record.protocol >> record.method >> record.target >> peer;
    if (record.protocol != "udp" && record.protocol != "http" && record.protocol != "https") {
      continue;
    }
    std::tm utc{};
    // strptime stops at the fraction, which strtod reads up to the "Z"; timegm takes the fields as
    // UTC whatever the local zone. A record with an unreadable time is kept with time 0.
    if (const char* rest = ::strptime(time.c_str(), "%Y-%m-%dT%H:%M:%S", &utc); rest != nullptr) {
      const double fraction = std::strtod(rest, nullptr);  // ".123Z"
      record.time = static_cast<double>(::timegm(&utc)) + fraction;
    }
    std::getline(fields, record.outcome);
    if (!record.outcome.empty() && record.outcome.front() == ' ') record.outcome.erase(0, 1);
    record.peer_ip = peer.substr(0, peer.rfind(':'));
    record.line = line;
    records.push_back(std::move(record));
  }
  return records;
}

std::optional<std::size_t> find_from(const std::string& text, const std::string& needle,
                                     std::size_t from) {
  const auto at = text.find(needle, from);
  if (at == std::string::npos) return std::nullopt;
  return at;
}

bool Image::load_ppm(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string magic;
  int max_value = 0;
  in >> magic >> width >> height >> max_value;
  // The size limit bounds the buffer at 10000 * 10000 * 3 bytes. A header with a comment line
  // fails to parse and is refused.
  if (!in || magic != "P6" || max_value != 255 || width <= 0 || height <= 0 || width > 10000 ||
      height > 10000) {
    return false;
  }
  in.get();  // the single white-space byte after the header
  rgb.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3);
  in.read(reinterpret_cast<char*>(rgb.data()), static_cast<std::streamsize>(rgb.size()));
  // A file cut short returns false, but the members have been overwritten by then, so use the
  // image only after true.
  return static_cast<std::size_t>(in.gcount()) == rgb.size();
}

std::optional<Image::Box> Image::lowest_patch(int r, int g, int b, int tolerance, int band) const {
  auto matches = [&](int x, int y) {
    // Pixels lie row by row with three bytes each: at width 100, x 2 and y 1 start at (100 + 2) *
    // 3 = 306.
    const std::size_t at = (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                            static_cast<std::size_t>(x)) *
                           3;
    return std::abs(rgb[at] - r) <= tolerance && std::abs(rgb[at + 1] - g) <= tolerance &&
           std::abs(rgb[at + 2] - b) <= tolerance;
  };
  auto row_count = [&](int y) {
    int count = 0;
    for (int x = 0; x < width; ++x) count += matches(x, y) ? 1 : 0;
    return count;
  };
  int bottom = -1;
  // Rows with a handful of matches only are anti-aliasing or text, not a filled shape.
  for (int y = height - 1; y >= 0 && bottom < 0; --y) {
    if (row_count(y) >= 8) bottom = y;
  }
  if (bottom < 0) return std::nullopt;
  // Starts inverted so that the first match sets both sides. With bottom 99 and band 20 the loop
  // covers rows 99 to 80, or fewer if a row has under 8 matches. A band of 0 would return this box
  // untouched, with count 0.
  Box box{width, bottom, -1, bottom, 0};
  for (int y = bottom; y >= 0 && y > bottom - band; --y) {
    if (row_count(y) < 8) break;
    for (int x = 0; x < width; ++x) {
      if (!matches(x, y)) continue;
      box.left = std::min(box.left, x);
      box.right = std::max(box.right, x);
      // Rows are visited upwards, so the last one written is the top.
      box.top = y;
      ++box.count;
    }
  }
  return box;
}

}  // namespace trovela::test
