// A small HTTP/1.1 server for tests, with programmable behaviour per path, plain or over TLS.
//
//   trovela::test::HttpTestServer server;                 // 127.0.0.1, a free port
//   server.route("/ca.crt", HttpTestServer::respond(200, pem));
//   server.route("/slow", HttpTestServer::trickle("abcdef", 2));
//   http_get({server.url("/ca.crt")});
//   server.requests();                                      // what arrived, in order
//   HttpTestServer pages({{"/", "<p>hi</p>"}}, ca.issue("127.0.0.1"));  // HTML over TLS
//
// One request per connection; every answer closes the connection. Paths without a route get
// 404 "Not Found" (change with set_default). Listening starts in the constructor, so a client
// may connect as soon as it returns. The destructor stops every connection (hanging and
// trickling ones included) and joins the server's threads.
//
// Thread contract: route, set_default, requests and wait_for_requests may be called from any
// thread while the server runs.
//
// The sockets are per platform (http_test_server_posix.cpp, http_test_server_windows.cpp); TLS
// is there only where OpenSSL is (not in the Windows build, where asking for it throws).
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/test_ca.h"  // TlsIdentity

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
    // Further header lines ("Name: value") of respond and trickle answers.
    std::vector<std::string> headers;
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
  // 200 with an HTML page that browsers must not keep (Content-Type, Cache-Control: no-store).
  static Behaviour page(std::string html);

  // Binds address:port (port 0: a free one) and starts serving, over TLS with `tls`. Throws
  // std::runtime_error when it cannot listen or the identity does not load.
  explicit HttpTestServer(std::string address = "127.0.0.1", int port = 0,
                          std::optional<TlsIdentity> tls = std::nullopt);
  // Serves each path's HTML page (see page) on 127.0.0.1 and a free port.
  explicit HttpTestServer(const std::map<std::string, std::string>& pages,
                          std::optional<TlsIdentity> tls = std::nullopt);
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  int port() const { return port_; }
  const std::string& address() const { return address_; }
  bool tls() const { return tls_context_ != nullptr; }
  // "http://{address}:{port}" or "https://..."
  std::string origin() const;
  // origin() + path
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
  void start(int port, const std::optional<TlsIdentity>& tls);
  void accept_loop();
  void serve(std::intptr_t socket);

  std::string address_;
  int port_ = 0;
  std::intptr_t listener_ = -1;
  std::intptr_t stop_[2] = {-1, -1};   // stop_[1] written once: wakes every wait for good
  std::shared_ptr<void> tls_context_;  // the TLS library's server context, or none
  std::shared_ptr<Shared> shared_;
  std::thread acceptor_;
};

}  // namespace trovela::test
