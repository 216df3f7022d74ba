/*
 * Drives vlan.sh to build and remove a LAN made of network namespaces, and moves threads into
 * those namespaces. VirtualLan brings the LAN up in its constructor and takes it down in its
 * destructor; between the two, exec() runs a command to its end, while in() only builds a command
 * line for the caller to start. ScopedNetns works without the script, through setns on the calling
 * thread. Namespaces are told apart by the inode numbers of their files.
 */
#include "support/vlan.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include "platform/log.h"

namespace trovela::test {
namespace {

ProcessResult run_script(const std::vector<std::string>& args) {
  ProcessOptions options;
  options.timeout = std::chrono::seconds(60);
  return run_process(VirtualLan::script(), args, options);
}

// The order matters: an exit code means something only for a script that started and ended by
// itself.
std::string describe(const ProcessResult& result) {
  if (!result.started) return "could not start: " + result.error;
  if (result.timed_out) return "timed out";
  return "exit " + std::to_string(result.exit_code) + ": " + result.out + result.err;
}

// stat follows the link to the namespace itself, so equal inodes mean the same namespace. 0 stands
// for a failed read, which callers must rule out before comparing.
ino_t inode_of(const char* path) {
  struct stat info{};
  return ::stat(path, &info) == 0 ? info.st_ino : 0;
}

// The namespace this process started in, read before any test thread can move.
const ino_t g_start_namespace = inode_of("/proc/self/ns/net");

}  // namespace

bool is_root() { return ::geteuid() == 0; }

bool in_private_network_namespace() {
  // thread-self rather than self, because setns moves a single thread and the main thread may be
  // elsewhere.
  const ino_t mine = inode_of("/proc/thread-self/ns/net");
  // Process 1's namespace is not always readable (it may belong to another user namespace);
  // then the one this process started in stands for the machine's own network.
  const ino_t first = inode_of("/proc/1/ns/net");
  const ino_t own = first != 0 ? first : g_start_namespace;
  return mine != 0 && own != 0 && mine != own;
}

bool in_network_namespace(const std::string& name) {
  const ino_t mine = inode_of("/proc/thread-self/ns/net");
  // Without the test for 0, two failed reads would compare equal and count as a match.
  return mine != 0 && mine == inode_of(("/run/netns/" + name).c_str());
}

std::string VirtualLan::script() { return TROVELA_SOURCE_DIR "/tests/support/vlan.sh"; }

// The process id keeps test processes running side by side apart: prefix tvd in process 4321 gives
// tvd4321.
VirtualLan::VirtualLan(const std::string& prefix, const std::string& client_ip,
                       const std::vector<std::string>& host_ips)
    : name_(prefix + std::to_string(::getpid())), client_ip_(client_ip) {
  std::vector<std::string> args{"up", name_, client_ip};
  args.insert(args.end(), host_ips.begin(), host_ips.end());
  const ProcessResult result = run_script(args);
  if (!result.started || result.timed_out || result.exit_code != 0) {
    // The destructor does not run when the constructor throws, so whatever the failed script had
    // set up is taken down here.
    run_script({"down", name_});
    throw std::runtime_error("vlan.sh up " + name_ + " failed, " + describe(result));
  }
}

VirtualLan::~VirtualLan() {
  const ProcessResult result = run_script({"down", name_});
  // Logged only, since an exception leaving a destructor would end the process.
  if (!result.started || result.timed_out || result.exit_code != 0) {
    log_error("vlan.sh down " + name_ + " failed, " + describe(result));
  }
}

std::string VirtualLan::namespace_of(const std::string& ip) const {
  const auto dot = ip.rfind('.');
  const char* kind = ip.starts_with("192.168.78.") ? "-r" : "-h";
  return name_ + kind + (dot == std::string::npos ? ip : ip.substr(dot + 1));
}

void VirtualLan::add_routed_host(const std::string& gateway_ip, const std::string& remote_ip) {
  const ProcessResult result = run_script({"routed", name_, gateway_ip, remote_ip});
  if (!result.started || result.timed_out || result.exit_code != 0) {
    throw std::runtime_error("vlan.sh routed " + name_ + " failed, " + describe(result));
  }
}

// The command shares run_script's limit of 60 seconds. A failure comes back in the result and is
// not thrown.
ProcessResult VirtualLan::exec(const std::string& ip,
                               const std::vector<std::string>& command) const {
  std::vector<std::string> args{"exec", name_, ip};
  args.insert(args.end(), command.begin(), command.end());
  return run_script(args);
}

std::vector<std::string> VirtualLan::in(const std::string& ip,
                                        const std::vector<std::string>& argv) const {
  std::vector<std::string> full{script(), "exec", name_, ip};
  full.insert(full.end(), argv.begin(), argv.end());
  return full;
}

ScopedNetns::ScopedNetns(const std::string& name) {
  // Opened before the move, as this descriptor is the way back; O_CLOEXEC keeps it out of programs
  // started meanwhile.
  previous_fd_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (previous_fd_ < 0) {
    throw std::runtime_error(std::string("cannot open own network namespace: ") +
                             std::system_category().message(errno));
  }
  const std::string path = "/run/netns/" + name;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
    // The message is taken before close(), which may overwrite errno. Both descriptors are closed
    // by hand, because the destructor will not run.
    const std::string error = std::system_category().message(errno);
    if (fd >= 0) ::close(fd);
    ::close(previous_fd_);
    throw std::runtime_error("cannot enter network namespace " + name + ": " + error);
  }
  ::close(fd);
}

// setns acts on the calling thread, so the object must be destroyed on the thread that made it,
// and nested ones in reverse order.
ScopedNetns::~ScopedNetns() {
  if (::setns(previous_fd_, CLONE_NEWNET) != 0) {
    log_error(std::string("cannot return to the previous network namespace: ") +
              std::system_category().message(errno));
    std::abort();
  }
  ::close(previous_fd_);
}

}  // namespace trovela::test
