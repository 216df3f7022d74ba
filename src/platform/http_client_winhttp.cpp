// Plain HTTP GET on WinHTTP, in its asynchronous mode.
//
// Every transfer is plain http only, never follows a redirect, never goes through a proxy
// (no proxy settings of the machine or the user may divert probes of the local network), sends
// no cookies or credentials and keeps no connection alive. WinHTTP's own time-outs are set, but
// the bounds that matter are kept here as well: WinHTTP does not hold a connect time-out
// strictly everywhere, and "each wait for data" must hold between any two pieces of the answer.
//
// One driver, the calling thread, makes every WinHTTP call and closes every handle. WinHTTP's
// callbacks, which run on its own threads (or inline, inside a call of ours), only queue an event
// for the driver, so no handle is ever used by one thread while another closes it. A transfer
// lives until WinHTTP reports its request handle closed; only then is its buffer freed.
#include <winsock2.h>
// (after <winsock2.h>, which must come first)
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/http_client.h"
#include "platform/text_windows.h"

namespace trovela {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How long the end of a batch waits for WinHTTP to confirm that cancelled requests are closed.
// Windows confirms at once; Wine only once a receive in flight has run into its own time-out,
// so a transfer still held then is left to free itself when the confirmation comes.
constexpr milliseconds kCloseWait{500};
// The driver wakes at least this often to keep to the bounds and to poll keep_going.
constexpr milliseconds kTick{20};

DWORD to_ms(double seconds) {
  // A bound is never shorter than one millisecond (zero would mean "none" to WinHTTP).
  const double ms = std::ceil(seconds * 1000.0);
  if (ms < 1.0) return 1;
  if (ms > 0x7fffffff) return 0x7fffffff;
  return static_cast<DWORD>(ms);
}

struct Transfer;

struct Event {
  enum Kind { connected, received, send_complete, headers, read_complete, failed, closing };
  Transfer* transfer;
  Kind kind;
  DWORD value;  // bytes (received, read_complete) or the failed API (failed)
  DWORD error;  // failed only
};

struct EventQueue {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Event> events;
  // Set when the driver has returned and left `abandoned` transfers to WinHTTP: each frees
  // itself on its closing event, and the last one closes the session.
  bool abandoned = false;
  std::size_t abandoned_left = 0;
  HINTERNET session = nullptr;
};

struct Transfer {
  std::shared_ptr<EventQueue> queue;  // what the callback writes to; outlives the transfer
  std::size_t index = 0;
  std::string url;
  milliseconds wait_bound{0};
  std::optional<Clock::time_point> deadline;
  std::size_t max_body = 0;

  HINTERNET connection = nullptr;
  HINTERNET request = nullptr;
  bool closing = false;  // WinHttpCloseHandle(request) called
  bool closed = false;   // WinHTTP reported the request handle closed

  Clock::time_point started;
  Clock::time_point last_activity;
  bool connected = false;
  std::size_t received = 0;  // bytes of the answer that reached us, headers included
  bool done = false;         // reported through on_done

  long status = 0;
  std::optional<unsigned long long> content_length;
  std::string body;
  std::vector<char> buffer;  // allocated once the answer's headers are in
};

// A transfer left to WinHTTP has been closed at last: free it, and the session after the last.
void free_abandoned(Transfer* transfer, std::unique_lock<std::mutex> lock) noexcept {
  EventQueue& queue = *transfer->queue;
  HINTERNET session = --queue.abandoned_left == 0 ? queue.session : nullptr;
  lock.unlock();
  HINTERNET connection = transfer->connection;
  delete transfer;  // may end the queue with it; nothing of it is touched from here on
  WinHttpCloseHandle(connection);
  if (session != nullptr) WinHttpCloseHandle(session);
}

// Runs on WinHTTP's threads or inline; never lets an exception out.
void CALLBACK on_status(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info,
                        DWORD length) noexcept {
  auto* transfer = reinterpret_cast<Transfer*>(context);
  if (transfer == nullptr) return;  // the connection and session handles carry no transfer
  Event event{transfer, Event::connected, 0, 0};
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_CONNECTED_TO_SERVER:
      break;
    case WINHTTP_CALLBACK_STATUS_RESPONSE_RECEIVED:
      event.kind = Event::received;
      if (info != nullptr && length >= sizeof(DWORD)) event.value = *static_cast<DWORD*>(info);
      break;
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
      event.kind = Event::send_complete;
      break;
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
      event.kind = Event::headers;
      break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      event.kind = Event::read_complete;
      event.value = length;
      break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR: {
      event.kind = Event::failed;
      if (info != nullptr) {
        const auto* result = static_cast<const WINHTTP_ASYNC_RESULT*>(info);
        event.value = static_cast<DWORD>(result->dwResult);
        event.error = result->dwError;
      }
      break;
    }
    case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
      event.kind = Event::closing;
      break;
    default:
      return;
  }
  // Notified under the lock: once the driver has seen the closing event the transfer (and
  // perhaps the queue) may go, so nothing is touched after the lock is released.
  EventQueue& queue = *transfer->queue;
  std::unique_lock lock(queue.mutex);
  if (queue.abandoned) {
    if (event.kind == Event::closing) free_abandoned(transfer, std::move(lock));
    return;
  }
  try {
    queue.events.push_back(event);
  } catch (...) {
    return;
  }
  queue.changed.notify_one();
}

// The failures that decide an error kind get a fixed text, in the words libcurl uses, whatever
// the system's language or message tables (Wine has none for most of them); the rest get the
// system's own text.
const char* known_error_text(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT:
    case WSAETIMEDOUT:
      return "timed out";
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return "could not connect to the server";
    case WSAECONNREFUSED:
      return "connection refused";
    case WSAENETUNREACH:
      return "network unreachable";
    case WSAEHOSTUNREACH:
      return "host unreachable";
    case WSAENETDOWN:
      return "network down";
    case ERROR_WINHTTP_CONNECTION_ERROR:
      return "the connection was reset or closed";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      return "no valid HTTP answer from the server";
    case WSAECONNRESET:
      return "connection reset by peer";
    case WSAECONNABORTED:
      return "connection aborted";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return "could not resolve the host name";
    default:
      return nullptr;
  }
}

std::string error_text(DWORD code) {
  if (const char* text = known_error_text(code)) return text + (" (" + std::to_string(code) + ")");
  const bool winhttp = code >= WINHTTP_ERROR_BASE && code <= WINHTTP_ERROR_LAST;
  return win::error_text(code, winhttp ? GetModuleHandleW(L"winhttp.dll") : nullptr) + " (" +
         std::to_string(code) + ")";
}

// The kind of a WinHTTP or Winsock failure, told apart as libcurl's are: a connect that timed
// out, a connection refused, unreachable or dropped before any answer, and everything else.
HttpErrorKind kind_of(DWORD code, const Transfer& transfer) {
  const bool answered = transfer.received > 0 || transfer.status != 0;
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT:
    case WSAETIMEDOUT:
      return transfer.connected ? HttpErrorKind::other : HttpErrorKind::connect_timeout;
    case ERROR_WINHTTP_CANNOT_CONNECT:
    case WSAECONNREFUSED:
    case WSAENETUNREACH:
    case WSAEHOSTUNREACH:
    case WSAENETDOWN:
      return HttpErrorKind::connect_failed;
    case ERROR_WINHTTP_CONNECTION_ERROR:
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
    case WSAECONNRESET:
    case WSAECONNABORTED:
      return answered ? HttpErrorKind::other : HttpErrorKind::connect_failed;
    default:
      return HttpErrorKind::other;
  }
}

// The call whose asynchronous part failed (WINHTTP_ASYNC_RESULT::dwResult).
const char* api_name(DWORD api) {
  switch (api) {
    case API_RECEIVE_RESPONSE:
      return "WinHttpReceiveResponse";
    case API_READ_DATA:
      return "WinHttpReadData";
    case API_SEND_REQUEST:
      return "WinHttpSendRequest";
    default:
      return "WinHTTP";
  }
}

HttpResponse failure(HttpErrorKind kind, std::string error, long status = 0) {
  HttpResponse response;
  response.error_kind = kind;
  response.error = std::move(error);
  response.status = status;
  return response;
}

class Batch {
 public:
  Batch(const std::vector<HttpRequest>& requests, std::size_t max_in_flight,
        const HttpDoneFn& on_done, const std::function<bool()>& keep_going)
      : _requests(requests),
        _max_in_flight(max_in_flight == 0 ? requests.size() : max_in_flight),
        _on_done(on_done),
        _keep_going(keep_going),
        _queue(std::make_shared<EventQueue>()) {}
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;

  void run() {
    _session = WinHttpOpen(L"Trovela", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                           WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
    if (_session == nullptr ||
        WinHttpSetStatusCallback(_session, on_status, WINHTTP_CALLBACK_FLAG_ALL_NOTIFICATIONS, 0) ==
            WINHTTP_INVALID_STATUS_CALLBACK) {
      const std::string error = "WinHttpOpen: " + error_text(GetLastError());
      for (std::size_t i = 0; i < _requests.size() && !_stopped; ++i) {
        report_failure(i, failure(HttpErrorKind::other, error));
      }
      if (_session != nullptr) WinHttpCloseHandle(_session);
      return;
    }
    DWORD unlimited = static_cast<DWORD>(std::min<std::size_t>(_requests.size(), 0xffff));
    WinHttpSetOption(_session, WINHTTP_OPTION_MAX_CONNS_PER_SERVER, &unlimited, sizeof unlimited);
    // on_done and keep_going may throw; WinHTTP must let go of every transfer before they go.
    try {
      drive();
    } catch (...) {
      shut_down();
      throw;
    }
    shut_down();
  }

 private:
  void drive() {
    while (!_stopped) {
      while (!_stopped && _next < _requests.size() && _running < _max_in_flight) start(_next++);
      if (_stopped || (_running == 0 && _next >= _requests.size())) return;
      for (const Event& event : wait_for_events(kTick)) handle(event);
      reap();
      check_bounds();
      if (!_stopped && _keep_going && !_keep_going()) _stopped = true;
    }
  }

  std::deque<Event> wait_for_events(milliseconds at_most) {
    std::unique_lock lock(_queue->mutex);
    _queue->changed.wait_for(lock, at_most, [&] { return !_queue->events.empty(); });
    std::deque<Event> events;
    events.swap(_queue->events);
    return events;
  }

  void start(std::size_t index) {
    const HttpRequest& request = _requests[index];
    auto owned = std::make_unique<Transfer>();
    Transfer& t = *owned;
    t.queue = _queue;
    t.index = index;
    t.url = request.url;
    t.wait_bound = milliseconds(to_ms(request.timeout));
    t.max_body = request.max_body;
    t.started = t.last_activity = Clock::now();
    if (request.total_timeout > 0.0) {
      t.deadline = t.started + milliseconds(to_ms(request.total_timeout));
    }

    const std::wstring url = win::widen(request.url);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    parts.dwSchemeLength = parts.dwHostNameLength = parts.dwUrlPathLength =
        parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    if (url.empty() || !WinHttpCrackUrl(url.c_str(), 0, 0, &parts)) {
      report_failure(index, failure(HttpErrorKind::other, "not a URL: " + request.url));
      return;
    }
    if (parts.nScheme != INTERNET_SCHEME_HTTP) {
      report_failure(index,
                     failure(HttpErrorKind::other, "only plain http is allowed: " + request.url));
      return;
    }
    auto part = [](const wchar_t* text, DWORD length) {
      return text != nullptr ? std::wstring(text, length) : std::wstring();
    };
    const std::wstring host = part(parts.lpszHostName, parts.dwHostNameLength);
    std::wstring path = part(parts.lpszUrlPath, parts.dwUrlPathLength) +
                        part(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    if (path.empty()) path = L"/";

    t.connection = WinHttpConnect(_session, host.c_str(), parts.nPort, 0);
    if (t.connection == nullptr) {
      report_failure(
          index, failure(HttpErrorKind::other, "WinHttpConnect: " + error_text(GetLastError())));
      return;
    }
    t.request = WinHttpOpenRequest(t.connection, L"GET", path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                   WINHTTP_DEFAULT_ACCEPT_TYPES, 0);
    if (t.request == nullptr) {
      const DWORD code = GetLastError();
      WinHttpCloseHandle(t.connection);
      report_failure(index,
                     failure(HttpErrorKind::other, "WinHttpOpenRequest: " + error_text(code)));
      return;
    }
    // From here on WinHTTP reports the request handle's end, and the transfer lives until then.
    DWORD_PTR context = reinterpret_cast<DWORD_PTR>(&t);
    WinHttpSetOption(t.request, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context);
    _transfers.push_back(std::move(owned));
    ++_running;

    if (const std::string error = configure(t); !error.empty()) {
      finish(t, failure(HttpErrorKind::other, error));
      return;
    }
    if (!WinHttpSendRequest(t.request, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0,
                            0, context)) {
      fail(t, GetLastError(), "WinHttpSendRequest");
    }
  }

  // Empty text on success, else why the request could not be set up as it must be.
  static std::string configure(Transfer& t) {
    DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    const bool policy =
        WinHttpSetOption(t.request, WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never);
    DWORD redirects = WINHTTP_DISABLE_REDIRECTS;
    const bool disabled =
        WinHttpSetOption(t.request, WINHTTP_OPTION_DISABLE_FEATURE, &redirects, sizeof redirects);
    if (!policy && !disabled) return "cannot turn redirects off: " + error_text(GetLastError());
    for (DWORD feature : {static_cast<DWORD>(WINHTTP_DISABLE_COOKIES),
                          static_cast<DWORD>(WINHTTP_DISABLE_AUTHENTICATION),
                          static_cast<DWORD>(WINHTTP_DISABLE_KEEP_ALIVE)}) {
      WinHttpSetOption(t.request, WINHTTP_OPTION_DISABLE_FEATURE, &feature, sizeof feature);
    }
    const int ms = static_cast<int>(t.wait_bound.count());
    if (!WinHttpSetTimeouts(t.request, ms, ms, ms, ms)) {
      return "WinHttpSetTimeouts: " + error_text(GetLastError());
    }
    DWORD answer_ms = static_cast<DWORD>(ms);
    WinHttpSetOption(t.request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &answer_ms,
                     sizeof answer_ms);
    return {};
  }

  void handle(const Event& event) {
    Transfer& t = *event.transfer;
    if (event.kind == Event::closing) {
      t.closed = true;
      return;
    }
    if (t.done) return;  // late news of a transfer already reported
    t.last_activity = Clock::now();
    switch (event.kind) {
      case Event::connected:
        t.connected = true;
        break;
      case Event::received:
        t.connected = true;
        t.received += event.value;
        break;
      case Event::send_complete:
        t.connected = true;
        if (!WinHttpReceiveResponse(t.request, nullptr)) {
          fail(t, GetLastError(), "WinHttpReceiveResponse");
        }
        break;
      case Event::headers:
        on_headers(t);
        break;
      case Event::read_complete:
        on_read(t, event.value);
        break;
      case Event::failed:
        fail(t, event.error, api_name(event.value));
        break;
      case Event::closing:
        break;
    }
  }

  void on_headers(Transfer& t) {
    t.connected = true;
    DWORD status = 0;
    DWORD size = sizeof status;
    if (!WinHttpQueryHeaders(t.request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size,
                             WINHTTP_NO_HEADER_INDEX)) {
      fail(t, GetLastError(), "WinHttpQueryHeaders");
      return;
    }
    t.status = static_cast<long>(status);
    wchar_t length[32] = {};
    size = sizeof length;
    if (WinHttpQueryHeaders(t.request, WINHTTP_QUERY_CONTENT_LENGTH, WINHTTP_HEADER_NAME_BY_INDEX,
                            length, &size, WINHTTP_NO_HEADER_INDEX)) {
      wchar_t* end = nullptr;
      const unsigned long long value = std::wcstoull(length, &end, 10);
      if (end != length) t.content_length = value;
    }
    // An announced body over the cap ends the transfer before any of it is read.
    if (t.content_length && *t.content_length > t.max_body) {
      finish(t, over_cap(t));
      return;
    }
    t.buffer.resize(65536);
    read_more(t);
  }

  void read_more(Transfer& t) {
    if (!WinHttpReadData(t.request, t.buffer.data(), static_cast<DWORD>(t.buffer.size()),
                         nullptr)) {
      fail(t, GetLastError(), "WinHttpReadData");
    }
  }

  void on_read(Transfer& t, DWORD n) {
    if (n == 0) {
      if (t.content_length && t.body.size() < *t.content_length) {
        finish(t, failure(HttpErrorKind::other,
                          "the answer ended after " + std::to_string(t.body.size()) + " of " +
                              std::to_string(*t.content_length) + " bytes",
                          t.status));
        return;
      }
      HttpResponse response;
      response.status = t.status;
      response.body = std::move(t.body);
      finish(t, std::move(response));
      return;
    }
    if (t.body.size() + n > t.max_body) {
      finish(t, over_cap(t));
      return;
    }
    // Grow by doubling, but never past the cap, so a capped body holds at most the cap.
    if (t.body.size() + n > t.body.capacity()) {
      t.body.reserve(std::min(t.max_body, std::max(t.body.size() + n, 2 * t.body.capacity())));
    }
    t.body.append(t.buffer.data(), n);
    read_more(t);
  }

  static HttpResponse over_cap(const Transfer& t) {
    return failure(HttpErrorKind::other, "body exceeds " + std::to_string(t.max_body) + " bytes",
                   t.status);
  }

  void fail(Transfer& t, DWORD code, const char* where) {
    finish(t, failure(kind_of(code, t), std::string(where) + ": " + error_text(code), t.status));
  }

  void check_bounds() {
    const auto now = Clock::now();
    for (const auto& owned : _transfers) {
      Transfer& t = *owned;
      if (t.done || _stopped) continue;
      const auto ms = std::to_string(t.wait_bound.count());
      if (!t.connected && now - t.started >= t.wait_bound) {
        finish(t, failure(HttpErrorKind::connect_timeout,
                          "connection to " + t.url + " timed out after " + ms + " ms"));
      } else if (t.deadline && now >= *t.deadline) {
        finish(t, failure(HttpErrorKind::other, "transfer of " + t.url + " passed its deadline",
                          t.status));
      } else if (t.connected && now - t.last_activity >= t.wait_bound) {
        finish(t, failure(HttpErrorKind::other, "no data from " + t.url + " for " + ms + " ms",
                          t.status));
      }
    }
  }

  // Frees the transfers that WinHTTP has let go of (the closing event is the last of each).
  void reap() {
    std::erase_if(_transfers, [](const std::unique_ptr<Transfer>& t) {
      if (!t->closed) return false;
      WinHttpCloseHandle(t->connection);
      return true;
    });
  }

  void report_failure(std::size_t index, const HttpResponse& response) {
    if (!_on_done(index, response)) _stopped = true;
  }

  // Reports the outcome once and closes the request; the transfer stays until WinHTTP confirms.
  void finish(Transfer& t, HttpResponse response) {
    if (t.done) return;
    t.done = true;
    --_running;
    close_request(t);
    if (!_stopped && !_on_done(t.index, response)) _stopped = true;
  }

  static void close_request(Transfer& t) {
    if (t.closing) return;
    t.closing = true;
    WinHttpCloseHandle(t.request);
  }

  void shut_down() {
    for (const auto& owned : _transfers) close_request(*owned);
    const auto give_up = Clock::now() + kCloseWait;
    while (!_transfers.empty() && Clock::now() < give_up) {
      for (const Event& event : wait_for_events(kTick)) {
        if (event.kind == Event::closing) event.transfer->closed = true;
      }
      reap();
    }
    if (_transfers.empty()) {
      WinHttpCloseHandle(_session);
      return;
    }
    // What WinHTTP still holds must outlive its late callbacks: those transfers are left to
    // free themselves (free_abandoned), and the session goes with the last of them.
    std::size_t left = 0;
    {
      std::lock_guard lock(_queue->mutex);
      for (const Event& event : _queue->events) {
        if (event.kind == Event::closing) event.transfer->closed = true;
      }
      _queue->events.clear();
      for (auto& owned : _transfers) {
        if (owned->closed) continue;
        owned.release();
        ++left;
      }
      _queue->abandoned = left > 0;
      _queue->abandoned_left = left;
      _queue->session = _session;
    }
    std::erase_if(_transfers, [](const std::unique_ptr<Transfer>& t) { return t == nullptr; });
    reap();
    if (left == 0) WinHttpCloseHandle(_session);
  }

  const std::vector<HttpRequest>& _requests;
  const std::size_t _max_in_flight;
  const HttpDoneFn& _on_done;
  const std::function<bool()>& _keep_going;
  std::shared_ptr<EventQueue> _queue;
  HINTERNET _session = nullptr;
  std::vector<std::unique_ptr<Transfer>> _transfers;
  std::size_t _next = 0;
  std::size_t _running = 0;
  bool _stopped = false;
};

}  // namespace

HttpResponse http_get(const HttpRequest& request) {
  HttpResponse result = failure(HttpErrorKind::other, "no outcome");
  const std::vector<HttpRequest> requests{request};
  http_get_many(requests, 1, [&](std::size_t, const HttpResponse& response) {
    result = response;
    return true;
  });
  return result;
}

void http_get_many(const std::vector<HttpRequest>& requests, std::size_t max_in_flight,
                   const HttpDoneFn& on_done, const std::function<bool()>& keep_going) {
  if (requests.empty()) return;
  Batch batch(requests, max_in_flight, on_done, keep_going);
  batch.run();
}

}  // namespace trovela
