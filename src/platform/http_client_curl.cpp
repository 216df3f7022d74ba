// Plain HTTP GET on libcurl: easy handles for one request, the multi interface for many.
//
// Every transfer is plain http only, never follows a redirect, never goes through a proxy
// (environment proxies must not divert probes of the local network) and never raises
// signals (it runs on background threads). The body is capped in the write callback because
// the announced-size limit alone does not stop a chunked or close-delimited body.
#include <curl/curl.h>

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <memory>
#include <mutex>
#include <system_error>

#include "platform/http_client.h"

namespace trovela {
namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

long to_ms(double seconds) {
  // Zero means "no limit" to libcurl, so a bound is never shorter than one millisecond.
  double ms = std::ceil(seconds * 1000.0);
  return ms < 1.0 ? 1L : static_cast<long>(ms);
}

// One transfer: the easy handle and everything its callbacks write to.
struct Transfer {
  struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
  };

  std::size_t index = 0;
  std::size_t max_body = 0;
  bool body_too_long = false;
  int socket_errno = 0;  // why socket() failed, when it did
  std::string body;
  char error_buffer[CURL_ERROR_SIZE] = {};
  std::unique_ptr<CURL, EasyDeleter> easy;
};

// Called by libcurl on the thread that drives the transfer; never lets an exception out.
size_t write_body(char* data, size_t size, size_t count, void* user) noexcept {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (transfer->body.size() + n > transfer->max_body) {
    transfer->body_too_long = true;
    return 0;  // ends the transfer with CURLE_WRITE_ERROR
  }
  try {
    // Grow by doubling, but never past the cap, so a capped body holds at most the cap.
    std::string& body = transfer->body;
    if (body.size() + n > body.capacity()) {
      body.reserve(std::min(transfer->max_body, std::max(body.size() + n, 2 * body.capacity())));
    }
    body.append(data, n);
  } catch (...) {
    return 0;
  }
  return n;
}

// Opens the transfer's socket, so that a failed socket() (EMFILE and the like) is known as
// such: libcurl itself reports it as a failed connection.
curl_socket_t open_socket(void* user, curlsocktype, curl_sockaddr* address) noexcept {
  auto* transfer = static_cast<Transfer*>(user);
  const curl_socket_t fd =
      ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd == CURL_SOCKET_BAD) transfer->socket_errno = errno;
  return fd;
}

// Empty text on success, else why the handle could not be set up.
std::string prepare(Transfer& transfer, const HttpRequest& request, std::size_t index) {
  transfer.index = index;
  transfer.max_body = request.max_body;
  transfer.easy.reset(curl_easy_init());
  CURL* easy = transfer.easy.get();
  if (easy == nullptr) return "curl_easy_init failed";

  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(easy, option, value);
  };
  set(CURLOPT_URL, request.url.c_str());
  set(CURLOPT_ERRORBUFFER, transfer.error_buffer);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_PROTOCOLS_STR, "http");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http");
  set(CURLOPT_PROXY, "");
  set(CURLOPT_NOPROXY, "*");
  set(CURLOPT_CONNECTTIMEOUT_MS, to_ms(request.timeout));
  // Each wait for data: less than one byte per second over `timeout` ends the transfer.
  set(CURLOPT_LOW_SPEED_LIMIT, 1L);
  set(CURLOPT_LOW_SPEED_TIME,
      static_cast<long>(std::ceil(request.timeout < 1.0 ? 1.0 : request.timeout)));
  if (request.total_timeout > 0.0) set(CURLOPT_TIMEOUT_MS, to_ms(request.total_timeout));
  if (request.max_body > 0) {
    set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_body));
  }
  set(CURLOPT_WRITEFUNCTION, write_body);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&transfer));
  set(CURLOPT_OPENSOCKETFUNCTION, open_socket);
  set(CURLOPT_OPENSOCKETDATA, static_cast<void*>(&transfer));
  if (rc != CURLE_OK) return curl_easy_strerror(rc);
  return {};
}

HttpResponse finish(Transfer& transfer, CURLcode code) {
  HttpResponse response;
  CURL* easy = transfer.easy.get();
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  if (code == CURLE_OK) {
    response.status = status;
    response.body = std::move(transfer.body);
    return response;
  }

  response.error =
      transfer.error_buffer[0] != '\0' ? transfer.error_buffer : curl_easy_strerror(code);
  curl_off_t connect_time = 0;
  curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connect_time);
  const bool connected = connect_time > 0;

  if (transfer.socket_errno != 0 && !connected) {
    response.error_kind = HttpErrorKind::no_socket;
    response.error =
        "cannot open a socket: " + std::generic_category().message(transfer.socket_errno);
    return response;
  }
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      response.error_kind = connected ? HttpErrorKind::other : HttpErrorKind::connect_timeout;
      break;
    case CURLE_COULDNT_CONNECT:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
      response.error_kind = HttpErrorKind::connect_failed;
      break;
    case CURLE_RECV_ERROR:
      // Dropped before any answer: a failed connection. Dropped mid-answer: another failure.
      response.error_kind = status == 0 ? HttpErrorKind::connect_failed : HttpErrorKind::other;
      break;
    case CURLE_WRITE_ERROR:
    case CURLE_FILESIZE_EXCEEDED:
      response.error_kind = HttpErrorKind::other;
      if (transfer.body_too_long || code == CURLE_FILESIZE_EXCEEDED) {
        response.error = "body exceeds " + std::to_string(transfer.max_body) + " bytes";
      }
      break;
    default:
      response.error_kind = HttpErrorKind::other;
      break;
  }
  response.status = status;
  return response;
}

HttpResponse setup_failure(std::string error) {
  HttpResponse response;
  response.error_kind = HttpErrorKind::other;
  response.error = std::move(error);
  return response;
}

// Owns the multi handle; detaches every easy handle still added before cleaning up.
class Multi {
 public:
  Multi() : _multi(curl_multi_init()) {}
  Multi(const Multi&) = delete;
  Multi& operator=(const Multi&) = delete;
  ~Multi() {
    for (auto& [easy, transfer] : _active) curl_multi_remove_handle(_multi, easy);
    _active.clear();
    if (_multi != nullptr) curl_multi_cleanup(_multi);
  }
  CURLM* get() const { return _multi; }
  bool add(std::unique_ptr<Transfer> transfer) {
    CURL* easy = transfer->easy.get();
    if (curl_multi_add_handle(_multi, easy) != CURLM_OK) return false;
    _active.emplace_back(easy, std::move(transfer));
    return true;
  }
  std::unique_ptr<Transfer> take(CURL* easy) {
    for (auto it = _active.begin(); it != _active.end(); ++it) {
      if (it->first != easy) continue;
      curl_multi_remove_handle(_multi, easy);
      auto transfer = std::move(it->second);
      _active.erase(it);
      return transfer;
    }
    return nullptr;
  }
  std::unique_ptr<Transfer> take_any() {
    return _active.empty() ? nullptr : take(_active.front().first);
  }
  std::size_t active() const { return _active.size(); }

 private:
  CURLM* _multi;
  std::vector<std::pair<CURL*, std::unique_ptr<Transfer>>> _active;
};

}  // namespace

HttpResponse http_get(const HttpRequest& request) {
  global_init();
  Transfer transfer;
  if (auto error = prepare(transfer, request, 0); !error.empty()) return setup_failure(error);
  CURLcode code = curl_easy_perform(transfer.easy.get());
  return finish(transfer, code);
}

void http_get_many(const std::vector<HttpRequest>& requests, std::size_t max_in_flight,
                   const HttpDoneFn& on_done, const std::function<bool()>& keep_going) {
  global_init();
  if (requests.empty()) return;
  if (max_in_flight == 0) max_in_flight = requests.size();
  Multi multi;
  if (multi.get() == nullptr) {
    for (std::size_t i = 0; i < requests.size(); ++i) {
      if (!on_done(i, setup_failure("curl_multi_init failed"))) return;
    }
    return;
  }

  std::size_t next = 0;
  for (;;) {
    // Fill up to the limit in request order; a request that cannot even be set up is
    // reported at once.
    while (next < requests.size() && multi.active() < max_in_flight) {
      const std::size_t index = next++;
      auto transfer = std::make_unique<Transfer>();
      std::string error = prepare(*transfer, requests[index], index);
      if (error.empty() && !multi.add(std::move(transfer))) error = "curl_multi_add_handle failed";
      if (!error.empty() && !on_done(index, setup_failure(error))) return;
    }
    if (multi.active() == 0) return;

    int running = 0;
    if (CURLMcode mc = curl_multi_perform(multi.get(), &running); mc != CURLM_OK) {
      // Nothing can drive the open transfers any more: report each of them as failed.
      const std::string error = curl_multi_strerror(mc);
      while (auto transfer = multi.take_any()) {
        if (!on_done(transfer->index, setup_failure(error))) return;
      }
      continue;
    }
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
      if (message->msg != CURLMSG_DONE) continue;
      CURLcode code = message->data.result;
      auto transfer = multi.take(message->easy_handle);
      if (!transfer) continue;
      HttpResponse response = finish(*transfer, code);
      if (!on_done(transfer->index, response)) return;
    }
    if (keep_going && !keep_going()) return;
    const bool can_start_more = next < requests.size() && multi.active() < max_in_flight;
    if (multi.active() > 0 && !can_start_more) {
      curl_multi_poll(multi.get(), nullptr, 0, 50, nullptr);
    }
  }
}

}  // namespace trovela
