// A misbehaving certificate server, run by the fault tests as a process of its own so that a
// test can kill it mid-answer, or run it in a namespace of the virtual LAN and keep its
// resources out of the figures of the process under test.
//
//   trovela_fault_server cut ADDRESS BODY_BYTES
//     Listens on ADDRESS, a free port, and prints "port N". Answers one request for /ca.crt with
//     status 200, "Content-Length: BODY_BYTES" and the first half of the body, prints "cut", then
//     waits to be killed.
//   trovela_fault_server flap ADDRESS SECONDS SEED
//     Serves /ca.crt on ADDRESS:8443 all along, and for SECONDS opens and closes a listener on
//     ADDRESS:443 (open 1-2 s, closed 1-2 s, drawn from SEED), accepting and closing at once
//     whatever connects. Prints "up MS" / "down MS" at each change (MS: CLOCK_MONOTONIC in
//     milliseconds), then leaves 443 open, prints "steady MS" and serves until killed.
//
// Every mode ends by itself after at most SECONDS + 120 s (cut: 120 s), should its test forget it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>

#include "faults/fault_support.h"

namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "trovela_fault_server: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(2);
}

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

long long monotonic_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

int listen_on(const std::string& address, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) die("socket");
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) die("address " + address);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    die("bind " + address + ":" + std::to_string(port));
  }
  if (::listen(fd, 128) != 0) die("listen");
  return fd;
}

int port_of(int fd) {
  sockaddr_in addr{};
  socklen_t size = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size);
  return ntohs(addr.sin_port);
}

// Reads the request head, waiting at most 2 s; false when none came.
bool read_head(int fd) {
  std::string head;
  char buffer[2048];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 2000) <= 0) return false;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    head.append(buffer, static_cast<std::size_t>(n));
  }
  return true;
}

bool send_all(int fd, const std::string& data) {
  std::size_t at = 0;
  while (at < data.size()) {
    const ssize_t n = ::send(fd, data.data() + at, data.size() - at, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += static_cast<std::size_t>(n);
  }
  return true;
}

std::string answer_head(std::size_t length) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/x-x509-ca-cert\r\nContent-Length: " +
         std::to_string(length) + "\r\nConnection: close\r\n\r\n";
}

int cut(const std::string& address, std::size_t body_bytes) {
  ::alarm(120);
  const int listener = listen_on(address, 0);
  say("port " + std::to_string(port_of(listener)));
  const std::string body = trovela::test::pem_body(body_bytes);
  for (;;) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      die("accept");
    }
    if (!read_head(fd)) {
      ::close(fd);
      continue;
    }
    send_all(fd, answer_head(body.size()) + body.substr(0, body.size() / 2));
    say("cut");
    // The connection stays open, half answered, until the test kills this process.
    for (;;) ::pause();
  }
}

// Serves /ca.crt to every connection, one at a time, until the process ends.
void serve_certificate(int listener) {
  const std::string body = trovela::test::pem_body(2000, 'F');
  const std::string whole = answer_head(body.size()) + body;
  for (;;) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      die("accept 8443");
    }
    if (read_head(fd)) send_all(fd, whole);
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
  }
}

// Accepts and closes whatever connects to listener until ms (monotonic) has come.
void accept_until(int listener, long long until_ms) {
  for (long long now = monotonic_ms(); now < until_ms; now = monotonic_ms()) {
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(until_ms - now)) <= 0) continue;
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) ::close(fd);
  }
}

void pause_until(long long until_ms) {
  for (long long now = monotonic_ms(); now < until_ms; now = monotonic_ms()) {
    ::poll(nullptr, 0, static_cast<int>(until_ms - now));
  }
}

int flap(const std::string& address, int seconds, unsigned seed) {
  ::alarm(static_cast<unsigned>(seconds) + 120);
  std::thread(serve_certificate, listen_on(address, 8443)).detach();
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> phase_ms(1000, 2000);
  const long long end = monotonic_ms() + seconds * 1000LL;
  for (;;) {
    const int listener = listen_on(address, 443);
    const long long now = monotonic_ms();
    if (now >= end) {
      say("steady " + std::to_string(now));
      accept_until(listener, now + 120 * 1000LL);
      return 0;
    }
    say("up " + std::to_string(now));
    accept_until(listener, now + phase_ms(random));
    ::close(listener);
    const long long down = monotonic_ms();
    say("down " + std::to_string(down));
    pause_until(down + phase_ms(random));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "cut" && argc == 4) return cut(argv[2], std::strtoul(argv[3], nullptr, 10));
  if (mode == "flap" && argc == 5) {
    return flap(argv[2], std::atoi(argv[3]),
                static_cast<unsigned>(std::strtoul(argv[4], nullptr, 10)));
  }
  std::fprintf(stderr,
               "usage: trovela_fault_server cut ADDRESS BODY_BYTES\n"
               "       trovela_fault_server flap ADDRESS SECONDS SEED\n");
  return 2;
}
