// The test server's routes, behaviours and connections; its sockets and TLS are in
// http_test_server_io.h.
#include "support/http_test_server.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "support/http_test_server_io.h"

namespace trovela::test {

using namespace http_io;

// State shared by the accept loop, the connection threads and the test's own thread; mutex guards
// all of it. changed is notified after each recorded request, and workers keeps finished threads
// too until the destructor joins them.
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

// Hexadecimal size, CRLF, data, CRLF: "hello" becomes "5\r\nhello\r\n", and a 65536-byte piece
// starts with "10000\r\n". An empty piece would come out as "0\r\n\r\n", which ends the whole
// body, so serve sends no piece for an empty body.
std::string chunk(std::string_view piece) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
  std::string out(size);
  out.append(piece);
  out.append("\r\n");
  return out;
}

// One connection: its stream, waited on together with the server's stop signal.
class Connection {
 public:
  Connection(std::unique_ptr<Stream> stream, Socket socket, Socket stop)
      : stream_(std::move(stream)), socket_(socket), stop_(stop) {}

  // Bytes read (> 0), or 0 when the peer closed, the server stopped or the connection failed.
  // timeout_ms >= 0: also 0 when nothing came in that time (timed_out() tells).
  long read(char* buffer, std::size_t size, int timeout_ms = -1) {
    timed_out_ = false;
    // Tries the stream before waiting, since TLS may already hold decrypted bytes that a poll of
    // the socket would not report. timeout_ms applies to each wait anew, so a read that needs
    // several waits can last longer.
    for (;;) {
      const long n = stream_->read(buffer, size);
      if (n >= 0) return n;
      // A TLS read may first need the socket writable (kWantWrite), so the result picks the
      // direction to wait for.
      if (n == kFailed || !ready(n == kWantWrite, timeout_ms)) return 0;
    }
  }

  bool write(std::string_view data) {
    while (!data.empty()) {
      const long n = stream_->write(data.data(), data.size());
      if (n > 0) {
        // data moves on by the bytes taken and stays put when the stream must wait; OpenSSL
        // requires a retried write to repeat the same buffer.
        data.remove_prefix(static_cast<std::size_t>(n));
      } else if (n == 0 || n == kFailed || !ready(n == kWantWrite, -1)) {
        return false;
      }
    }
    return true;
  }

  // Pauses for ms unless the server stops first; false on stop.
  bool pause(int ms) const { return wait_on(kNoSocket, false, stop_, ms) == Wait::timed_out; }
  void finish() { stream_->finish(); }
  bool timed_out() const { return timed_out_; }

 private:
  bool ready(bool for_write, int timeout_ms) {
    const Wait wait = wait_on(socket_, for_write, stop_, timeout_ms);
    timed_out_ = wait == Wait::timed_out;
    return wait == Wait::ready;
  }

  // Owned, while both sockets are borrowed: the worker thread closes socket_ after serve, the
  // server's destructor closes stop_.
  std::unique_ptr<Stream> stream_;
  Socket socket_;
  Socket stop_;
  bool timed_out_ = false;
};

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
  // At least 1, as serve divides by it.
  b.bytes_per_second = std::max(1, bytes_per_second);
  return b;
}

HttpTestServer::Behaviour HttpTestServer::huge(std::size_t size, Framing framing) {
  Behaviour b = respond(200, {}, framing);
  // serve produces the bytes block by block, so a large size takes no memory here; 0 leaves the
  // empty body in force.
  b.generated_size = size;
  return b;
}

HttpTestServer::Behaviour HttpTestServer::close_immediately() {
  Behaviour b;
  b.mode = Mode::close_immediately;
  return b;
}

HttpTestServer::Behaviour HttpTestServer::raw(std::string bytes) {
  Behaviour b;
  b.mode = Mode::raw;
  b.body = std::move(bytes);
  return b;
}

HttpTestServer::Behaviour HttpTestServer::page(std::string html) {
  Behaviour b = respond(200, std::move(html));
  b.headers = {"Content-Type: text/html; charset=utf-8", "Cache-Control: no-store"};
  return b;
}

HttpTestServer::HttpTestServer(std::string address, int port, std::optional<TlsIdentity> tls)
    : address_(std::move(address)), shared_(std::make_shared<Shared>()) {
  start(port, tls);
}

HttpTestServer::HttpTestServer(const std::map<std::string, std::string>& pages,
                               std::optional<TlsIdentity> tls)
    : address_("127.0.0.1"), shared_(std::make_shared<Shared>()) {
  for (const auto& [path, html] : pages) shared_->routes[path] = page(html);
  start(0, tls);
}

void HttpTestServer::start(int port, const std::optional<TlsIdentity>& tls) {
  try {
    if (tls) tls_context_ = tls_context(tls->certificate_pem, tls->key_pem);
    make_stop_pair(stop_);
    listener_ = listen_on(address_, port, port_);
  } catch (const std::exception& error) {
    // A constructor that throws gets no destructor call, so the sockets made so far are closed
    // here; those not reached are still -1, which close_socket skips.
    for (Socket socket : {listener_, stop_[0], stop_[1]}) close_socket(socket);
    throw std::runtime_error("HttpTestServer on " + address_ + ": " + error.what());
  }
  // Started last, so the loop finds the listener, stop pair and TLS context ready, and a failure
  // above leaves no thread to join.
  acceptor_ = std::thread([this] { accept_loop(); });
}

HttpTestServer::~HttpTestServer() {
  // Never read: once written, it wakes every wait of every connection for good.
  wake(stop_[1]);
  // The acceptor goes first, as after it no new worker can appear. The workers are joined without
  // the mutex, because serve takes it and the two would wait for each other. The sockets close
  // last, since every wait watches stop_[0].
  acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(shared_->mutex);
    workers.swap(shared_->workers);
  }
  for (auto& worker : workers) worker.join();
  close_socket(listener_);
  close_socket(stop_[0]);
  close_socket(stop_[1]);
}

std::string HttpTestServer::origin() const {
  return std::string(tls() ? "https" : "http") + "://" + address_ + ":" + std::to_string(port_);
}

std::string HttpTestServer::url(const std::string& path) const { return origin() + path; }

void HttpTestServer::route(const std::string& path, Behaviour behaviour) {
  std::lock_guard lock(shared_->mutex);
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
  return shared_->changed.wait_for(lock, timeout,
                                   [&] { return shared_->requests.size() >= count; });
}

std::size_t HttpTestServer::connections() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->connections;
}

void HttpTestServer::accept_loop() {
  for (;;) {
    if (wait_on(listener_, false, stop_[0], -1) != Wait::ready) return;
    const Socket socket = accept_from(listener_);
    if (socket == kNoSocket) continue;
    std::lock_guard lock(shared_->mutex);
    ++shared_->connections;
    shared_->workers.emplace_back([this, socket] {
      // serve destroys its stream before it returns, so the TLS session is gone by the time the
      // descriptor closes.
      serve(socket);
      close_socket(socket);
    });
  }
}

void HttpTestServer::serve(Socket socket) {
  std::unique_ptr<Stream> stream;
  try {
    stream = tls_context_ ? tls_stream(tls_context_, socket) : plain_stream(socket);
  } catch (const std::exception&) {
    return;  // no TLS session for this connection: it closes unanswered
  }
  Connection connection(std::move(stream), socket, stop_[0]);
  Behaviour behaviour;
  {
    // The default is copied when the connection starts, a route once the request is in:
    // set_default does not touch a connection past this point, while route still can.
    std::lock_guard lock(shared_->mutex);
    behaviour = shared_->fallback;
  }

  // Read the request head; the route decides everything after it.
  std::string head;
  char buffer[4096];
  // Without a blank line the loop gives up at 64 KiB and goes on with what it has. It searches the
  // whole head each time, as the four bytes may be split across reads.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    const long n = connection.read(buffer, sizeof buffer);
    // Counted as a connection but not as a request; a failed TLS handshake also ends here, since
    // the first read drives it.
    if (n <= 0) return;
    head.append(buffer, static_cast<std::size_t>(n));
  }
  Request request;
  request.head = head.substr(0, head.find("\r\n\r\n"));
  const std::string line = head.substr(0, head.find("\r\n"));
  const auto first_space = line.find(' ');
  const auto second_space = line.find(' ', first_space + 1);
  request.method = line.substr(0, first_space);
  if (first_space != std::string::npos) {
    // In "GET /a HTTP/1.1" the spaces are at 3 and 6, so the path is 2 characters from position 4.
    // With no second space the count is huge and substr takes the rest of the line.
    request.path = line.substr(first_space + 1, second_space - first_space - 1);
  }
  {
    std::lock_guard lock(shared_->mutex);
    auto it = shared_->routes.find(request.path);
    if (it == shared_->routes.end()) {
      // An exact match, query included, wins: "/a?x=1" is looked up whole, then as "/a".
      it = shared_->routes.find(request.path.substr(0, request.path.find('?')));
    }
    if (it != shared_->routes.end()) behaviour = it->second;
    // Recorded before the answer goes out, so a client that has its answer finds its request in
    // requests().
    shared_->requests.push_back(request);
  }
  shared_->changed.notify_all();

  switch (behaviour.mode) {
    case Mode::close_immediately:
      return;
    case Mode::raw:
      connection.write(behaviour.body);
      return;
    case Mode::hang:
      // Until the peer goes away or the server stops.
      while (connection.read(buffer, sizeof buffer) > 0) {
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
  for (const std::string& header : behaviour.headers) headers += header + "\r\n";
  switch (behaviour.framing) {
    case Framing::content_length:
      // The announced length may differ from what is sent: 10 with a 5-byte body gives the client
      // an answer cut short.
      headers += "Content-Length: " +
                 std::to_string(behaviour.announced_length >= 0
                                    ? static_cast<unsigned long long>(behaviour.announced_length)
                                    : length) +
                 "\r\n";
      break;
    case Framing::chunked:
      headers += "Transfer-Encoding: chunked\r\n";
      break;
    case Framing::close:
      break;
  }
  headers += "\r\n";
  if (!connection.write(headers)) return;

  auto send_piece = [&](std::string_view piece) {
    if (behaviour.framing == Framing::chunked) return connection.write(chunk(piece));
    return connection.write(piece);
  };

  if (behaviour.mode == Mode::trickle) {
    // 2 bytes per second gives 500 ms, 3 gives 333. Above 1000 the division yields 0 and the gap
    // stays at 1 ms, so about 1000 bytes per second is the ceiling.
    const int gap_ms = std::max(1, 1000 / behaviour.bytes_per_second);
    for (char c : behaviour.body) {
      if (!connection.pause(gap_ms)) return;
      if (!send_piece(std::string_view(&c, 1))) return;
    }
  } else if (generated) {
    const std::string block(65536, 'A');
    for (std::size_t sent = 0; sent < length;) {
      // A size of 150000 goes out as 65536, 65536 and 18928 bytes.
      const std::size_t n = std::min(block.size(), length - sent);
      if (!send_piece(std::string_view(block.data(), n))) return;
      sent += n;
    }
  } else if (!behaviour.body.empty()) {
    if (!send_piece(behaviour.body)) return;
  }
  if (behaviour.framing == Framing::chunked) connection.write("0\r\n\r\n");
  // Half-close and let the client read to the end before the descriptor goes.
  connection.finish();
  // Closing with unread input can make TCP reset the connection and cost the client the end of the
  // answer. So input is dropped until the client closes, for at most 20 reads of up to 100 ms
  // each, about 2 seconds.
  for (int round = 0; round < 20; ++round) {
    if (connection.read(buffer, sizeof buffer, 100) > 0) continue;
    if (!connection.timed_out()) return;
  }
}

}  // namespace trovela::test
