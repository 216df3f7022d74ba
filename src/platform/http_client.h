// Plain HTTP GET, the one kind of request the launcher makes. Implemented on libcurl
// (http_client_curl.cpp) and, for Windows, on WinHTTP (http_client_winhttp.cpp), with the same
// bounds, cap and error kinds.
#pragma once
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace trovela {

enum class HttpErrorKind {
  none,
  connect_timeout,  // the connection attempt timed out
  connect_failed,   // refused, unreachable, reset, or closed before the answer
  no_socket,        // this process could not open a socket (descriptor limit and the like)
  other,            // anything else (no answer in time, body over the cap, ...)
};

struct HttpRequest {
  std::string url;
  double timeout = 2.0;            // bounds the connection attempt and each wait for data
  double total_timeout = 0.0;      // overall deadline in seconds; 0: none
  std::size_t max_body = 1 << 20;  // a longer body ends the transfer as an error
};

struct HttpResponse {
  HttpErrorKind error_kind = HttpErrorKind::none;
  std::string error;  // the client's description when error_kind != none
  long status = 0;
  std::string body;  // the whole body bytes
  bool ok() const { return error_kind == HttpErrorKind::none; }
};

// One request at a time on the calling thread.
HttpResponse http_get(const HttpRequest& request);

// Many requests at once (the subnet scan). on_done(index, response) is called on the calling
// thread as each transfer ends, in completion order; returning false from on_done stops the
// whole batch (transfers still in flight are dropped and not reported). keep_going, when set,
// is polled at least every 50 ms and stops the batch the same way when it answers false.
// At most max_in_flight transfers run at the same time (0: all of them).
using HttpDoneFn = std::function<bool(std::size_t index, const HttpResponse& response)>;
void http_get_many(const std::vector<HttpRequest>& requests, std::size_t max_in_flight,
                   const HttpDoneFn& on_done, const std::function<bool()>& keep_going = {});

}  // namespace trovela
