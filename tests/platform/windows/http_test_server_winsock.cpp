// The loopback HTTP test server of support/http_test_server.h on Winsock, for the Windows
// build: the same routes, framings and modes. Sockets are kept in the header's int fields
// (Windows socket handles carry 32 significant bits); the stop signal is a connected loopback
// socket pair instead of a pipe, since WSAPoll waits on sockets only.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "platform/windows/winsock_session.h"
#include "support/http_test_server.h"

namespace trovela::test {

// What the test thread, the acceptor and the connection threads have in common. The mutex guards
// all of it, and changed is signalled after a request is recorded.
struct HttpTestServer::Shared {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::map<std::string, Behaviour> routes;
  Behaviour fallback = respond(404, "Not Found");
  std::vector<Request> requests;
  std::size_t connections = 0;
  std::vector<std::thread> workers;
};

namespace {

// Any negative value stands for no socket, so a field still at -1 converts to INVALID_SOCKET and
// back.
SOCKET sock(int fd) {
  return fd < 0 ? INVALID_SOCKET : static_cast<SOCKET>(static_cast<unsigned>(fd));
}
int fd_of(SOCKET s) { return s == INVALID_SOCKET ? -1 : static_cast<int>(s); }
// Skips unset fields, which lets the constructor clean up after a failure at any stage.
void close_fd(int fd) {
  if (fd >= 0) ::closesocket(sock(fd));
}
// Has to follow the failed call directly, since another Winsock call may replace the last error.
bool would_block() {
  const int error = WSAGetLastError();
  return error == WSAEWOULDBLOCK || error == WSAEINTR;
}
std::string socket_error() { return "Winsock error " + std::to_string(WSAGetLastError()); }

const char* reason_of(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

// Waits until fd is ready for `events` or the stop pipe is readable. False on stop or error.
bool wait_ready(int fd, short events, int stop_fd, int timeout_ms = -1) {
  for (;;) {
    // Both sockets are polled together, and the stop side is looked at first, so a stop wins even
    // when fd is ready too. The default timeout of -1 waits without limit.
    WSAPOLLFD fds[2] = {{sock(fd), events, 0}, {sock(stop_fd), POLLIN, 0}};
    int n = ::WSAPoll(fds, 2, timeout_ms);
    if (n < 0 && WSAGetLastError() == WSAEINTR) continue;
    if (n < 0) return false;
    if (fds[1].revents != 0) return false;
    // True here does not mean ready: the caller's next recv may find nothing and must accept
    // would_block().
    if (n == 0) return true;  // the pause passed
    // A hang-up or an error counts as ready, so that the caller's send or recv meets it and ends
    // the connection.
    return (fds[0].revents & (events | POLLHUP | POLLERR)) != 0;
  }
}

// Pauses for ms unless the server stops first; false on stop.
bool pause_ms(int stop_fd, int ms) {
  WSAPOLLFD fds[1] = {{sock(stop_fd), POLLIN, 0}};
  for (;;) {
    // Zero means the time ran out with no stop. An interrupted wait starts the full pause again.
    int n = ::WSAPoll(fds, 1, ms);
    if (n < 0 && WSAGetLastError() == WSAEINTR) continue;
    return n == 0;
  }
}

bool send_all(int fd, std::string_view data, int stop_fd) {
  while (!data.empty()) {
    if (!wait_ready(fd, POLLOUT, stop_fd)) return false;
    // The socket is non-blocking, so send may take only part of the data; the rest waits for room
    // again. This is what lets a stop interrupt a large body.
    const int n = ::send(sock(fd), data.data(), static_cast<int>(data.size()), 0);
    if (n < 0 && would_block()) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The size is in hexadecimal: one byte A becomes "1\r\nA\r\n", and a block of 65536 bytes starts
// with 10000. An empty piece would come out as "0\r\n\r\n", which ends a chunked body, so serve()
// passes only non-empty pieces.
std::string chunk(std::string_view piece) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
  std::string out(size);
  out.append(piece);
  out.append("\r\n");
  return out;
}

}  // namespace

HttpTestServer::Behaviour HttpTestServer::respond(int status, std::string body, Framing framing) {
  Behaviour b;
  b.status = status;
  b.body = std::move(body);
  b.framing = framing;
  return b;
}

HttpTestServer::Behaviour HttpTestServer::hang() {
  Behaviour b;
  b.mode = Mode::hang;
  return b;
}

HttpTestServer::Behaviour HttpTestServer::trickle(std::string body, int bytes_per_second,
                                                  Framing framing) {
  Behaviour b = respond(200, std::move(body), framing);
  b.mode = Mode::trickle;
  // At least 1, because serve() divides by it.
  b.bytes_per_second = std::max(1, bytes_per_second);
  return b;
}

// Only the size is stored, and serve() sends the body from one repeated block, so a huge response
// needs little memory. A size of 0 gives an ordinary empty response.
HttpTestServer::Behaviour HttpTestServer::huge(std::size_t size, Framing framing) {
  Behaviour b = respond(200, {}, framing);
  b.generated_size = size;
  return b;
}

HttpTestServer::Behaviour HttpTestServer::close_immediately() {
  Behaviour b;
  b.mode = Mode::close_immediately;
  return b;
}

// The bytes go out exactly as given, with no status line or headers added.
HttpTestServer::Behaviour HttpTestServer::raw(std::string bytes) {
  Behaviour b;
  b.mode = Mode::raw;
  b.body = std::move(bytes);
  return b;
}

HttpTestServer::HttpTestServer(std::string address, int port)
    : address_(std::move(address)), shared_(std::make_shared<Shared>()) {
  winsock_session();
  // A constructor that throws gets no destructor call, so the sockets already in fields are closed
  // here. The thread is started last, so there is none to join on this path.
  auto fail = [this](const std::string& why) {
    for (int fd : {listen_fd_, stop_pipe_[0], stop_pipe_[1]}) close_fd(fd);
    throw std::runtime_error("HttpTestServer on " + address_ + ": " + why);
  };
  // The stop pair: a loopback connection whose far end becomes readable once stop is written.
  {
    SOCKET listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // The port is left at 0 for the system to choose. getsockname then writes the chosen port into
    // addr, which is where the writer connects.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof addr;
    if (listener == INVALID_SOCKET ||
        ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ::closesocket(listener);
      fail("stop pair: " + socket_error());
    }
    SOCKET writer = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (writer == INVALID_SOCKET ||
        ::connect(writer, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::closesocket(writer);
      ::closesocket(listener);
      fail("stop pair: " + socket_error());
    }
    // One thread can play both ends because the connection completes in the listener's queue
    // before it is accepted.
    SOCKET reader = ::accept(listener, nullptr, nullptr);
    ::closesocket(listener);
    // Both ends are stored before the check, so that fail() closes whichever of them exists.
    stop_pipe_[0] = fd_of(reader);
    stop_pipe_[1] = fd_of(writer);
    if (reader == INVALID_SOCKET) fail("stop pair: " + socket_error());
  }
  SOCKET listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  listen_fd_ = fd_of(listener);
  if (listener == INVALID_SOCKET) fail("socket: " + socket_error());
  // Exclusive, so that no other socket can take over the port while the test runs.
  BOOL one = TRUE;
  ::setsockopt(listener, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one),
               sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<u_short>(port));
  // Accepts dotted addresses only; a name such as localhost is refused.
  if (::inet_pton(AF_INET, address_.c_str(), &addr.sin_addr) != 1) fail("not an IPv4 address");
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 512) != 0) {
    fail("cannot listen on port " + std::to_string(port) + ": " + socket_error());
  }
  // For port 0 this reads back the port the system picked, which url() needs.
  int len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Last, since the thread uses the sockets and the shared state from its first step.
  acceptor_ = std::thread([this] { accept_loop(); });
}

HttpTestServer::~HttpTestServer() {
  char byte = 1;
  // The pair is never read: once written it wakes every wait of every connection for good.
  ::send(sock(stop_pipe_[1]), &byte, 1, 0);
  // With the acceptor gone no worker can be added, so the list taken below is complete.
  acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(shared_->mutex);
    // The threads are taken out under the lock but joined without it, because a worker still in
    // serve() may need the same mutex to finish. The sockets are closed only after every thread
    // that polls them has ended.
    workers.swap(shared_->workers);
  }
  for (auto& worker : workers) worker.join();
  close_fd(listen_fd_);
  close_fd(stop_pipe_[0]);
  close_fd(stop_pipe_[1]);
}

std::string HttpTestServer::url(const std::string& path) const {
  return "http://" + address_ + ":" + std::to_string(port_) + path;
}

void HttpTestServer::route(const std::string& path, Behaviour behaviour) {
  std::lock_guard lock(shared_->mutex);
  // Replaces an earlier behaviour for the same path. A connection that has already looked up its
  // route keeps its own copy.
  shared_->routes[path] = std::move(behaviour);
}

void HttpTestServer::set_default(Behaviour behaviour) {
  std::lock_guard lock(shared_->mutex);
  shared_->fallback = std::move(behaviour);
}

std::vector<HttpTestServer::Request> HttpTestServer::requests() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->requests;
}

bool HttpTestServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(shared_->mutex);
  // The predicate is tested before waiting, so requests that came earlier count. The result is
  // false if the count is not reached in time.
  return shared_->changed.wait_for(lock, timeout,
                                   [&] { return shared_->requests.size() >= count; });
}

std::size_t HttpTestServer::connections() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->connections;
}

void HttpTestServer::accept_loop() {
  for (;;) {
    if (!wait_ready(listen_fd_, POLLIN, stop_pipe_[0])) return;
    SOCKET accepted = ::accept(sock(listen_fd_), nullptr, nullptr);
    if (accepted == INVALID_SOCKET) continue;
    // Non-blocking, so that waiting happens in wait_ready(), where a stop can end it.
    u_long non_blocking = 1;
    ::ioctlsocket(accepted, FIONBIO, &non_blocking);
    const int fd = fd_of(accepted);
    // Held while the thread is added: the new worker may start at once, but it waits at its first
    // lock in serve(). Finished threads stay in the list until the destructor joins them.
    std::lock_guard lock(shared_->mutex);
    ++shared_->connections;
    shared_->workers.emplace_back([this, fd] {
      serve(fd);
      close_fd(fd);
    });
  }
}

void HttpTestServer::serve(int fd) {
  const int stop_fd = stop_pipe_[0];
  Behaviour behaviour;
  {
    std::lock_guard lock(shared_->mutex);
    // Copied before the request is read, so a later set_default() does not affect this connection.
    behaviour = shared_->fallback;
  }

  // Read the request head; the route decides everything after it.
  std::string head;
  char buffer[4096];
  // The head may arrive in several pieces, so the search covers all of it each time. Without a
  // blank line, reading stops once 65536 bytes are reached and what came is used as it is.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    if (!wait_ready(fd, POLLIN, stop_fd)) return;
    const int n = ::recv(sock(fd), buffer, sizeof buffer, 0);
    if (n < 0 && would_block()) continue;
    if (n <= 0) return;
    head.append(buffer, static_cast<std::size_t>(n));
  }
  Request request;
  request.head = head.substr(0, head.find("\r\n\r\n"));
  const std::string line = head.substr(0, head.find("\r\n"));
  const auto first_space = line.find(' ');
  // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the path is the 2 characters from 4, "/a".
  // Without a second space the path runs to the end of the line; without any, the whole line is
  // the method and the path stays empty.
  const auto second_space = line.find(' ', first_space + 1);
  request.method = line.substr(0, first_space);
  if (first_space != std::string::npos) {
    request.path = line.substr(first_space + 1, second_space - first_space - 1);
  }
  {
    std::lock_guard lock(shared_->mutex);
    // The path must match exactly, and a query string is part of it.
    if (auto it = shared_->routes.find(request.path); it != shared_->routes.end()) {
      behaviour = it->second;
    }
    // Recorded before anything is sent, so a test that has its response also finds the request.
    shared_->requests.push_back(request);
  }
  shared_->changed.notify_all();

  switch (behaviour.mode) {
    case Mode::close_immediately:
      return;
    case Mode::raw:
      send_all(fd, behaviour.body, stop_fd);
      return;
    case Mode::hang:
      // Until the peer goes away or the server stops.
      while (wait_ready(fd, POLLIN, stop_fd)) {
        // Further input is read and dropped. Only a close or a real error from the peer, or a
        // stop, ends the hang.
        const int n = ::recv(sock(fd), buffer, sizeof buffer, 0);
        if (n == 0 || (n < 0 && !would_block())) return;
      }
      return;
    case Mode::respond:
    case Mode::trickle:
      break;
  }

  const bool generated = behaviour.generated_size > 0;
  const std::size_t length = generated ? behaviour.generated_size : behaviour.body.size();
  std::string headers = "HTTP/1.1 " + std::to_string(behaviour.status) + " " +
                        reason_of(behaviour.status) + "\r\nConnection: close\r\n";
  switch (behaviour.framing) {
    case Framing::content_length:
      // An announced length of 0 or more replaces the true one, so a response can promise more or
      // less than it sends.
      headers += "Content-Length: " +
                 std::to_string(behaviour.announced_length >= 0
                                    ? static_cast<unsigned long long>(behaviour.announced_length)
                                    : length) +
                 "\r\n";
      break;
    case Framing::chunked:
      headers += "Transfer-Encoding: chunked\r\n";
      break;
    // Nothing is announced: the end of the connection marks the end of the body.
    case Framing::close:
      break;
  }
  headers += "\r\n";
  if (!send_all(fd, headers, stop_fd)) return;

  auto send_piece = [&](std::string_view piece) {
    if (behaviour.framing == Framing::chunked) return send_all(fd, chunk(piece), stop_fd);
    return send_all(fd, piece, stop_fd);
  };

  if (behaviour.mode == Mode::trickle) {
    // 4 bytes a second gives a gap of 250 ms. Above 1000 the division yields 0, which is raised to
    // 1 ms. Each byte is its own piece, and with chunked framing its own chunk.
    const int gap_ms = std::max(1, 1000 / behaviour.bytes_per_second);
    for (char c : behaviour.body) {
      if (!pause_ms(stop_fd, gap_ms)) return;
      if (!send_piece(std::string_view(&c, 1))) return;
    }
  } else if (generated) {
    const std::string block(65536, 'A');
    for (std::size_t sent = 0; sent < length;) {
      // The last piece is cut to what is left: 150000 bytes go out as 65536, 65536 and 18928.
      const std::size_t n = std::min(block.size(), length - sent);
      if (!send_piece(std::string_view(block.data(), n))) return;
      sent += n;
    }
  } else if (!behaviour.body.empty()) {
    if (!send_piece(behaviour.body)) return;
  }
  if (behaviour.framing == Framing::chunked) send_all(fd, "0\r\n\r\n", stop_fd);
  // Half-close and let the client read to the end before the descriptor goes.
  ::shutdown(sock(fd), SD_SEND);
  // Closing a socket with unread input can reset the connection and cost the client the end of the
  // response, so input is drained first. A silent client that stays connected is let go after 20
  // rounds of 100 ms, about 2 seconds.
  for (int round = 0; round < 20; ++round) {
    if (!wait_ready(fd, POLLIN, stop_fd, 100)) return;
    const int n = ::recv(sock(fd), buffer, sizeof buffer, 0);
    if (n == 0 || (n < 0 && !would_block())) return;
  }
}

}  // namespace trovela::test
