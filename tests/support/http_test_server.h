// A small HTTP/1.1 server for tests, with programmable behaviour per path.
//
//   trovela::test::HttpTestServer server;                 // 127.0.0.1, a free port
//   server.route("/ca.crt", HttpTestServer::respond(200, pem));
//   server.route("/slow", HttpTestServer::trickle("abcdef", 2));
//   http_get({server.url("/ca.crt")});
//   server.requests();                                      // what arrived, in order
//
// One request per connection; every answer closes the connection. Paths without a route get
// 404 "Not Found" (change with set_default). Listening starts in the constructor, so a client
// may connect as soon as it returns. The destructor stops every connection (hanging and
// trickling ones included) and joins the server's threads.
//
// Thread contract: route, set_default, requests and wait_for_requests may be called from any
// thread while the server runs.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace trovela::test {

class HttpTestServer {
 public:
  enum class Framing {
    content_length,  // "Content-Length: N"
    chunked,         // "Transfer-Encoding: chunked", in chunks of up to 64 KiB
    close,           // no length: the end of the body is the end of the connection
  };
  enum class Mode {
    respond,            // send the answer at once
    hang,               // read the request, then never answer (until the peer or we close)
    trickle,            // headers at once, then the body at bytes_per_second
    close_immediately,  // read the request, then close without answering
    raw,                // read the request, send `body` verbatim (no status line), close
  };

  struct Behaviour {
    Mode mode = Mode::respond;
    int status = 200;
    std::string body;
    Framing framing = Framing::content_length;
    // Generated body of this many bytes ('A'...), sent instead of `body` when non-zero.
    std::size_t generated_size = 0;
    // Announced Content-Length for content_length framing; -1: the true length.
    long long announced_length = -1;
    int bytes_per_second = 2;  // trickle only
  };

  struct Request {
    std::string method;
    std::string path;
    std::string head;  // request line and headers as received
  };

  static Behaviour respond(int status, std::string body, Framing framing = Framing::content_length);
  static Behaviour hang();
  static Behaviour trickle(std::string body, int bytes_per_second,
                           Framing framing = Framing::content_length);
  static Behaviour huge(std::size_t size, Framing framing);
  static Behaviour close_immediately();
  static Behaviour raw(std::string bytes);

  // Binds address:port (port 0: a free one) and starts serving. Throws std::runtime_error when
  // it cannot listen.
  explicit HttpTestServer(std::string address = "127.0.0.1", int port = 0);
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  int port() const { return port_; }
  const std::string& address() const { return address_; }
  // "http://{address}:{port}{path}"
  std::string url(const std::string& path) const;

  void route(const std::string& path, Behaviour behaviour);
  void set_default(Behaviour behaviour);

  std::vector<Request> requests() const;
  // Waits until at least count requests have arrived; false when the time-out passed first.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;
  // Connections accepted so far (close_immediately ones included).
  std::size_t connections() const;

 private:
  struct Shared;
  void accept_loop();
  void serve(int fd);

  std::string address_;
  int port_ = 0;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::shared_ptr<Shared> shared_;
  std::thread acceptor_;
};

}  // namespace trovela::test
