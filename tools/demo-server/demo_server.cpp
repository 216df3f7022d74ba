// trovela-demo-server: a small stand-in for the Trovela server on a LAN. It answers the
// launcher's discovery request (UDP 37020), serves its CA certificate on plain HTTP
// (GET /ca.crt on 8443) and a demo shop over HTTPS (443) with a certificate for its address.
// Every request is recorded as one line (time, protocol, method, path, peer, outcome).
//
// Everything runs on the main thread in one io_context: no locks, no worker threads.
#include <getopt.h>

#include <asio.hpp>
#include <asio/ssl.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "pki.h"

namespace trovela::embedded {
extern const std::string_view shop_html;
extern const std::string_view till_html;
}  // namespace trovela::embedded

namespace demo {
namespace {

using asio::ip::tcp;
using asio::ip::udp;
using namespace std::chrono_literals;

// The usage text and the modes line in run() spell these three ports out as literals, so a change
// here has to be repeated there.
constexpr unsigned short kDiscoveryPort = 37020;
constexpr unsigned short kCertPort = 8443;
constexpr unsigned short kAppPort = 443;
constexpr std::size_t kMaxRequestHead = 8192;  // request line and headers
constexpr std::size_t kMaxDatagram = 1024;     // a longer datagram is never a request
constexpr auto kConnectionDeadline = 10s;      // a client gets this long for one request
constexpr auto kShutdownDeadline = 1s;         // and this long to answer the TLS close

struct Options {
  std::string address = "127.0.0.1";
  bool udp = true;
  bool https = true;
  bool reports = true;           // the shop page reports what it sees every 500 ms
  bool hang_first_page = false;  // test only: the first shop page served spins for ever
  bool der = false;
  // The till page in the shop's place: "stay" keeps it, "onward" goes on to its copy of another
  // origin (plain HTTP on 8443) once it has printed; empty: the shop.
  std::string till_page;
  int ca_status = 200;
  std::filesystem::path data_dir;
  std::filesystem::path log_file;
};

// Request records go to standard output and, with --log, to a file; each line is flushed at
// once so that a test reading the file sees it as soon as the request was answered.
class RequestLog {
 public:
  bool open(const std::filesystem::path& path) {
    if (path.empty()) return true;
    _file.open(path, std::ios::app);
    return static_cast<bool>(_file);
  }
  void line(std::string_view text) {
    const std::string whole = timestamp() + " " + std::string(text) + "\n";
    std::fwrite(whole.data(), 1, whole.size(), stdout);
    std::fflush(stdout);
    if (_file.is_open()) _file << whole << std::flush;
  }

 private:
  static std::string timestamp() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
        1000;
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char date[32];
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &utc);
    char fraction[8];
    std::snprintf(fraction, sizeof fraction, ".%03dZ", static_cast<int>(millis));
    return std::string(date) + fraction;
  }
  std::ofstream _file;
};

// Client-supplied text as it may appear in a record: printable ASCII, no blanks, bounded.
std::string printable(std::string_view text, std::size_t limit = 200) {
  std::string out;
  for (const char c : text.substr(0, limit)) {
    // Blanks and line breaks become '?', so a client can neither add fields to a record nor start
    // a new one. The error text "stream truncated" is logged as "stream?truncated". Bytes above
    // 0x7f fail the test whether char is signed or not.
    out += (c > 0x20 && c < 0x7f) ? c : '?';
  }
  if (text.size() > limit) out += "...";
  // An empty text still yields a field, so the number of columns in a record stays the same.
  return out.empty() ? "-" : out;
}

template <class Endpoint>
std::string peer_text(const Endpoint& endpoint) {
  return endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
}

struct Request {
  std::string method;
  std::string target;
};

// "METHOD SP TARGET SP HTTP/1.x" out of the request head; nothing when it is not that shape.
std::optional<Request> parse_request_line(std::string_view head) {
  const auto end = head.find("\r\n");
  const std::string_view line = head.substr(0, end);
  // For "GET /ca.crt HTTP/1.1" first is 3 and second is 11, so the target is the 7 characters from
  // index 4. A target with a blank in it, as in "GET /a b HTTP/1.1", is refused because the text
  // after the second blank is then "b HTTP/1.1".
  const auto first = line.find(' ');
  const auto second = line.find(' ', first == std::string_view::npos ? first : first + 1);
  // first == 0 means an empty method and second == first + 1 an empty target. The npos tests come
  // first because the later ones do arithmetic on the positions.
  if (first == std::string_view::npos || second == std::string_view::npos || first == 0 ||
      second == first + 1 || !line.substr(second + 1).starts_with("HTTP/1.")) {
    return std::nullopt;
  }
  return Request{std::string(line.substr(0, first)),
                 std::string(line.substr(first + 1, second - first - 1))};
}

struct Response {
  int status = 200;
  std::string content_type = "text/plain; charset=utf-8";
  std::string body;
};

// Covers the statuses the server picks itself and a few likely --ca-status values; any other
// number gets the neutral "Status", since clients go by the number.
const char* reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

std::string serialize(const Response& response, bool head_only) {
  std::string out =
      "HTTP/1.1 " + std::to_string(response.status) + " " + reason(response.status) + "\r\n";
  // A 204 answer has no body, so it carries neither a type nor a length. This also holds for
  // --ca-status 204, where the text set by route() is dropped.
  if (response.status != 204) {
    out += "Content-Type: " + response.content_type + "\r\n";
    // A HEAD answer announces the length the GET body would have, though the body itself is left
    // out below.
    out += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
  }
  // Each connection serves one request, and no-store makes a client ask again each time, so that
  // every fetch shows up in the log.
  out += "Cache-Control: no-store\r\nConnection: close\r\n\r\n";
  if (!head_only && response.status != 204) out += response.body;
  return out;
}

Response text_response(int status, std::string text) {
  return Response{status, "text/plain; charset=utf-8", std::move(text) + "\n"};
}

// "/report?n=1" gives "/report". Without a '?' find returns npos and substr keeps the whole
// target.
std::string path_of(const std::string& target) { return target.substr(0, target.find('?')); }

class DemoServer {
 public:
  DemoServer(asio::io_context& io, Options options, Credentials credentials, RequestLog& log)
      : _io(io),
        _options(std::move(options)),
        _credentials(std::move(credentials)),
        _log(log),
        _tls(asio::ssl::context::tls_server) {
    _ca_pem = to_pem(_credentials.ca.cert.get());
    _ca_der = to_der(_credentials.ca.cert.get());
    _tls.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                     asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                     asio::ssl::context::no_tlsv1_1);
    SSL_CTX* native = _tls.native_handle();
    // The chain sent is the server certificate followed by the CA, so that a client holding
    // only the CA file can build the whole path.
    if (SSL_CTX_use_certificate(native, _credentials.server.cert.get()) != 1 ||
        SSL_CTX_use_PrivateKey(native, _credentials.server.key.get()) != 1 ||
        SSL_CTX_add1_chain_cert(native, _credentials.ca.cert.get()) != 1 ||
        SSL_CTX_check_private_key(native) != 1) {
      throw std::runtime_error("cannot set up TLS with the server certificate");
    }
  }

  // Binds every listener; throws std::system_error naming the port that failed.
  void start() {
    const auto address = asio::ip::make_address_v4(_options.address);
    listen(address, kCertPort, false);
    if (_options.https) listen(address, kAppPort, true);
    if (_options.udp) start_discovery();
  }

 private:
  void listen(const asio::ip::address_v4& address, unsigned short port, bool tls) {
    tcp::acceptor acceptor(_io);
    const tcp::endpoint endpoint(address, port);
    try {
      acceptor.open(endpoint.protocol());
      acceptor.set_option(tcp::acceptor::reuse_address(true));
      acceptor.bind(endpoint);
      acceptor.listen();
    } catch (const std::system_error& error) {
      throw std::system_error(error.code(), "tcp " + peer_text(endpoint));
    }
    asio::co_spawn(_io, accept_loop(std::move(acceptor), tls), asio::detached);
  }

  void start_discovery() {
    udp::socket socket(_io);
    // All interfaces: a socket bound to a unicast address never sees a broadcast.
    const udp::endpoint endpoint(asio::ip::address_v4::any(), kDiscoveryPort);
    try {
      socket.open(endpoint.protocol());
      socket.set_option(udp::socket::reuse_address(true));
      socket.set_option(asio::socket_base::broadcast(true));
      socket.bind(endpoint);
    } catch (const std::system_error& error) {
      throw std::system_error(error.code(), "udp " + peer_text(endpoint));
    }
    asio::co_spawn(_io, discovery_loop(std::move(socket)), asio::detached);
  }

  asio::awaitable<void> accept_loop(tcp::acceptor acceptor, bool tls) {
    for (;;) {
      std::error_code error;
      tcp::socket socket =
          co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, error));
      if (error == asio::error::operation_aborted) co_return;
      if (error) {
        // Out of descriptors and the like: wait a moment instead of spinning.
        asio::steady_timer pause(_io, 100ms);
        co_await pause.async_wait(asio::use_awaitable);
        continue;
      }
      if (tls) {
        auto stream = std::make_shared<asio::ssl::stream<tcp::socket>>(std::move(socket), _tls);
        asio::co_spawn(_io, serve_tls(stream), asio::detached);
      } else {
        auto plain = std::make_shared<tcp::socket>(std::move(socket));
        asio::co_spawn(_io, serve_plain(plain), asio::detached);
      }
    }
  }

  // Closes the connection's socket once `deadline` has passed, so that a silent client costs
  // one socket for a bounded time.
  template <class Stream>
  std::shared_ptr<asio::steady_timer> arm_deadline(
      const std::shared_ptr<Stream>& stream,
      std::chrono::steady_clock::duration deadline = kConnectionDeadline) {
    auto timer = std::make_shared<asio::steady_timer>(_io, deadline);
    timer->async_wait([weak = std::weak_ptr<Stream>(stream)](const std::error_code& error) {
      if (error) return;
      if (auto alive = weak.lock()) {
        std::error_code ignored;
        alive->lowest_layer().close(ignored);
      }
    });
    return timer;
  }

  asio::awaitable<void> serve_plain(std::shared_ptr<tcp::socket> socket) {
    const auto timer = arm_deadline(socket);
    std::error_code error;
    const tcp::endpoint peer = socket->remote_endpoint(error);
    if (!error) co_await exchange(*socket, "http", peer_text(peer));
    timer->cancel();
    // The connection ends either way; a failed close has nobody to tell.
    static_cast<void>(socket->close(error));
  }

  asio::awaitable<void> serve_tls(std::shared_ptr<asio::ssl::stream<tcp::socket>> stream) {
    const auto timer = arm_deadline(stream);
    std::error_code error;
    const tcp::endpoint peer = stream->lowest_layer().remote_endpoint(error);
    if (error) co_return;
    co_await stream->async_handshake(asio::ssl::stream_base::server,
                                     asio::redirect_error(asio::use_awaitable, error));
    if (error) {
      // Clients that do not trust the CA yet end here; recorded so the test can tell.
      _log.line("https TLS-HANDSHAKE - " + peer_text(peer) +
                " failed:" + printable(error.message()));
    } else {
      co_await exchange(*stream, "https", peer_text(peer));
      // close_notify goes out at once; a client that never answers it gets a second, not the
      // whole connection deadline.
      timer->cancel();
      const auto closing = arm_deadline(stream, kShutdownDeadline);
      co_await stream->async_shutdown(asio::redirect_error(asio::use_awaitable, error));
      closing->cancel();
    }
    timer->cancel();
    static_cast<void>(stream->lowest_layer().close(error));
  }

  // Reads one request head (bounded), answers it and records it.
  template <class Stream>
  asio::awaitable<void> exchange(Stream& stream, const char* protocol, const std::string& peer) {
    std::string head;
    std::error_code error;
    co_await asio::async_read_until(stream, asio::dynamic_buffer(head, kMaxRequestHead), "\r\n\r\n",
                                    asio::redirect_error(asio::use_awaitable, error));
    std::optional<Request> request;
    Response response;
    if (error == asio::error::not_found) {
      response = text_response(431, "request head too large");
    } else if (error) {
      if (!head.empty()) {
        _log.line(std::string(protocol) + " INCOMPLETE - " + peer + " " +
                  printable(error.message()));
      }
      co_return;
    } else if (request = parse_request_line(head); !request) {
      response = text_response(400, "bad request");
    } else {
      response = route(*request, protocol == std::string_view("https"));
    }
    const bool head_only = request && request->method == "HEAD";
    _log.line(std::string(protocol) + " " + (request ? printable(request->method) : "-") + " " +
              (request ? printable(request->target) : "-") + " " + peer + " " +
              std::to_string(response.status));
    const std::string bytes = serialize(response, head_only);
    co_await asio::async_write(stream, asio::buffer(bytes),
                               asio::redirect_error(asio::use_awaitable, error));
  }

  Response route(const Request& request, bool app) {
    if (request.method != "GET" && request.method != "HEAD") {
      return text_response(405, "only GET");
    }
    const std::string path = path_of(request.target);
    if (!_options.till_page.empty()) {
      if (path == "/till.html" || (app && (path == "/" || path == "/index.html"))) {
        return till_page(app);
      }
      if (path == "/report") return Response{204, "", ""};
      if (app && path == "/receipt.txt") return Response{200, "text/plain", "Receipt 4711\n"};
    }
    if (!app) {
      if (path != "/ca.crt") return text_response(404, "not found");
      if (_options.ca_status != 200) {
        return text_response(_options.ca_status, "demo: certificate withheld");
      }
      if (_options.der) return Response{200, "application/pkix-cert", _ca_der};
      return Response{200, "application/x-pem-file", _ca_pem};
    }
    if (path == "/" || path == "/index.html") {
      std::string page(trovela::embedded::shop_html);
      // A quiet page for measurements of the launcher at rest: no reports, no requests.
      if (!_options.reports)
        page.replace(page.find("<head>"), 6, "<head><script>window.demoReports = false;</script>");
      // For the launcher's tests of a hung page: once the bar is in, the first page served
      // records /report?hang=1 (synchronously, so the record is there before it spins) and
      // then runs an endless script; every later page is the normal one.
      if (_options.hang_first_page && !_hang_served) {
        _hang_served = true;
        page.replace(page.find("</body>"), 7, kEndlessScript);
      }
      return Response{200, "text/html; charset=utf-8", page};
    }
    if (path == "/report") return Response{204, "", ""};
    return text_response(404, "not found");
  }

  // The till page; on the application's port in "onward" mode it names its copy on 8443.
  Response till_page(bool app) const {
    std::string page(trovela::embedded::till_html);
    if (app && _options.till_page == "onward") {
      page.replace(page.find("<head>"), 6,
                   "<head><script>window.tillOnward = 'http://" + _options.address + ":" +
                       std::to_string(kCertPort) + "/till.html';</script>");
    }
    return Response{200, "text/html; charset=utf-8", page};
  }

  // Answers only the launcher's request: a JSON object with exactly "type": "DISCOVER_REQUEST"
  // and "client": "desktop_launcher". Anything else is recorded and left unanswered.
  static bool is_discovery_request(std::string_view bytes) {
    // With exceptions turned off, malformed input gives a discarded value instead of a throw, so a
    // stray datagram cannot end the discovery loop.
    const auto value = nlohmann::json::parse(bytes, nullptr, false);
    // The size test refuses objects with extra members, so the two lookups below account for the
    // whole request.
    if (value.is_discarded() || !value.is_object() || value.size() != 2) return false;
    const auto type = value.find("type");
    const auto client = value.find("client");
    return type != value.end() && client != value.end() && type->is_string() &&
           client->is_string() && *type == "DISCOVER_REQUEST" && *client == "desktop_launcher";
  }

  std::string discovery_answer() const {
    nlohmann::ordered_json answer;
    answer["type"] = "DISCOVER_RESPONSE";
    answer["server_ip"] = _options.address;
    answer["app_port"] = kAppPort;
    answer["cert_port"] = kCertPort;
    return answer.dump();
  }

  asio::awaitable<void> discovery_loop(udp::socket socket) {
    const std::string answer = discovery_answer();
    // One byte more than any acceptable request, so that an over-long datagram is recognised
    // even though the kernel cuts it to the buffer's size.
    std::array<char, kMaxDatagram + 1> buffer{};
    for (;;) {
      udp::endpoint sender;
      std::error_code error;
      const std::size_t size = co_await socket.async_receive_from(
          asio::buffer(buffer), sender, asio::redirect_error(asio::use_awaitable, error));
      if (error == asio::error::operation_aborted) co_return;
      if (error) continue;
      const std::string_view bytes(buffer.data(), size);
      if (size > kMaxDatagram || !is_discovery_request(bytes)) {
        _log.line("udp OTHER - " + peer_text(sender) + " ignored:" + std::to_string(size) +
                  "-bytes");
        continue;
      }
      co_await socket.async_send_to(asio::buffer(answer), sender,
                                    asio::redirect_error(asio::use_awaitable, error));
      _log.line("udp DISCOVER_REQUEST - " + peer_text(sender) +
                (error ? " send-failed:" + printable(error.message()) : std::string(" answered")));
    }
  }

  asio::io_context& _io;
  Options _options;
  bool _hang_served = false;
  static constexpr const char* kEndlessScript =
      "<script>(function () { var wait = setInterval(function () {"
      " if (!document.getElementById('trovela-control-bar')) return; clearInterval(wait);"
      " var r = new XMLHttpRequest(); r.open('GET', '/report?hang=1', false);"
      " try { r.send(); } catch (e) {} for (;;) {} }, 200); })();</script></body>";
  Credentials _credentials;
  RequestLog& _log;
  asio::ssl::context _tls;
  std::string _ca_pem;
  std::string _ca_der;
};

void usage(std::FILE* out) {
  std::fputs(
      "Usage: trovela-demo-server [options]\n"
      "A demo Trovela server: discovery on UDP 37020, GET /ca.crt on HTTP 8443, a demo shop\n"
      "on HTTPS 443. Needs the right to bind ports below 1024 (root, or CAP_NET_BIND_SERVICE).\n"
      "\n"
      "  --address IP      bind the TCP ports to IP and announce it (default 127.0.0.1)\n"
      "  --data-dir DIR    keep the CA and the server certificate in DIR; a server started\n"
      "                    again at another address keeps the CA and gets a new certificate\n"
      "  --der             serve the CA certificate as DER instead of PEM\n"
      "  --ca-status N     answer GET /ca.crt with status N (100-599) and no certificate\n"
      "  --no-udp          do not answer discovery requests\n"
      "  --no-https        leave port 443 closed (8443 stays open)\n"
      "  --quiet-page      the shop page makes no reports (for measurements at rest)\n"
      "  --hang-first-page tests only: the first shop page served runs an endless script\n"
      "                    once the launcher's bar is in (later ones are normal)\n"
      "  --till-page MODE  serve the till page (beep, print, download) instead of the shop;\n"
      "                    MODE stay, or onward: then on to its copy on 8443 (another origin)\n"
      "  --log FILE        also append the request records to FILE\n"
      "  --help            show this text\n",
      out);
}

std::optional<Options> parse_options(int argc, char** argv) {
  enum OptionCode {
    opt_address = 1,
    opt_data_dir,
    opt_der,
    opt_ca_status,
    opt_no_udp,
    opt_no_https,
    opt_quiet_page,
    opt_hang_first_page,
    opt_till_page,
    opt_log,
    opt_help
  };
  static const option kLongOptions[] = {
      {"address", required_argument, nullptr, opt_address},
      {"data-dir", required_argument, nullptr, opt_data_dir},
      {"der", no_argument, nullptr, opt_der},
      {"ca-status", required_argument, nullptr, opt_ca_status},
      {"no-udp", no_argument, nullptr, opt_no_udp},
      {"no-https", no_argument, nullptr, opt_no_https},
      {"quiet-page", no_argument, nullptr, opt_quiet_page},
      {"hang-first-page", no_argument, nullptr, opt_hang_first_page},
      {"till-page", required_argument, nullptr, opt_till_page},
      {"log", required_argument, nullptr, opt_log},
      {"help", no_argument, nullptr, opt_help},
      {nullptr, 0, nullptr, 0},
  };
  Options options;
  int code = 0;
  while ((code = getopt_long(argc, argv, "", kLongOptions, nullptr)) != -1) {
    switch (code) {
      case opt_address: {
        std::error_code error;
        const auto address = asio::ip::make_address_v4(optarg, error);
        if (error || address.to_string() != optarg) {
          std::fprintf(stderr, "trovela-demo-server: --address needs a dotted-quad IPv4 address\n");
          return std::nullopt;
        }
        options.address = optarg;
        break;
      }
      case opt_data_dir:
        options.data_dir = optarg;
        break;
      case opt_der:
        options.der = true;
        break;
      case opt_ca_status: {
        char* end = nullptr;
        const long status = std::strtol(optarg, &end, 10);
        if (end == optarg || *end != '\0' || status < 100 || status > 599) {
          std::fprintf(stderr, "trovela-demo-server: --ca-status needs a number from 100 to 599\n");
          return std::nullopt;
        }
        options.ca_status = static_cast<int>(status);
        break;
      }
      case opt_no_udp:
        options.udp = false;
        break;
      case opt_no_https:
        options.https = false;
        break;
      case opt_quiet_page:
        options.reports = false;
        break;
      case opt_hang_first_page:
        options.hang_first_page = true;
        break;
      case opt_till_page:
        if (std::string_view(optarg) != "stay" && std::string_view(optarg) != "onward") {
          std::fprintf(stderr, "trovela-demo-server: --till-page takes stay or onward\n");
          return std::nullopt;
        }
        options.till_page = optarg;
        break;
      case opt_log:
        options.log_file = optarg;
        break;
      case opt_help:
        usage(stdout);
        std::exit(0);
      default:
        usage(stderr);
        return std::nullopt;
    }
  }
  if (optind != argc) {
    usage(stderr);
    return std::nullopt;
  }
  return options;
}

int run(int argc, char** argv) {
  std::optional<Options> options = parse_options(argc, argv);
  // Exit status 2 marks a wrong command line; failures in setting up the server give 1.
  if (!options) return 2;
  // Declared before the server, which keeps a reference to it, so that it is destroyed after it.
  RequestLog log;
  if (!log.open(options->log_file)) {
    std::fprintf(stderr, "trovela-demo-server: cannot open %s\n", options->log_file.c_str());
    return 1;
  }
  Credentials credentials = load_or_make(options->data_dir, options->address);
  // The flags are read now because credentials is moved into the server below, while the log line
  // that needs them comes after the start.
  const bool ca_loaded = credentials.ca_loaded;
  const bool server_loaded = credentials.server_loaded;

  // The hint of 1 tells asio that a single thread will run the context, which fits the server's
  // use of shared state without locks.
  asio::io_context io(1);
  DemoServer server(io, *options, std::move(credentials), log);
  server.start();
  asio::signal_set signals(io, SIGINT, SIGTERM);
  // stop() makes io.run() return without waiting for open connections, so the "stopped" line
  // follows the signal promptly.
  signals.async_wait([&](const std::error_code&, int) { io.stop(); });

  std::string modes = std::string(options->https ? "https 443, " : "no https, ") + "http 8443 (" +
                      (options->der ? "DER" : "PEM") +
                      (options->ca_status != 200 ? ", status " + std::to_string(options->ca_status)
                                                 : std::string()) +
                      "), " + (options->udp ? "discovery udp 37020" : "no discovery");
  log.line("demo-server: CA " + std::string(ca_loaded ? "loaded" : "created") +
           ", server certificate " + (server_loaded ? "loaded" : "issued") + " for " +
           options->address);
  // Written after start() has bound every port, so a script that waits for this line can connect
  // at once.
  log.line("demo-server: ready at " + options->address + ": " + modes);
  io.run();
  log.line("demo-server: stopped");
  return 0;
}

}  // namespace
}  // namespace demo

int main(int argc, char** argv) {
  // A client that drops its connection mid-write must not end the server.
  std::signal(SIGPIPE, SIG_IGN);
  // Setup failures, such as a port that cannot be bound, arrive here as exceptions and become one
  // line on standard error.
  try {
    return demo::run(argc, argv);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "trovela-demo-server: %s\n", error.what());
    return 1;
  }
}
