/*
 * Drives http_get and http_get_many against servers on the loopback address and checks how each
 * exchange is classified, capped, ordered and stopped. The fixture registers a route for each
 * server behaviour and builds a table of requests with their expected outcomes. The single-request
 * test and the many-request test walk that same table through one comparison, so both entry points
 * are held to identical results. The other tests build their own requests to look at proxies,
 * completion order, early stops and the concurrency limit.
 */
#include "platform/http_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/http_test_server.h"
#include "support/loopback_ports.h"

namespace trovela {
namespace {

using namespace std::chrono_literals;
using test::BlackHole;
using test::ClosedPort;
using test::HttpTestServer;
using Framing = HttpTestServer::Framing;

// 1048576 bytes. No request here sets a cap of its own, so this has to match the client's default:
// a body of kMiB bytes passes and one of kMiB + 1 fails.
constexpr std::size_t kMiB = 1 << 20;

// In a row that expects a failure the status is never compared, so its 0 is only a filler.
struct Expect {
  HttpErrorKind kind;
  long status;
  std::string body;            // compared when kind is none
  std::string error_contains;  // compared when kind is not none
};

struct Case {
  std::string name;
  HttpRequest request;
  Expect expect;
};

// Kinds are compared as ints so that a mismatch prints as numbers. The body goes through size and
// then a plain bool, because EXPECT_EQ on the strings would print up to a megabyte of text on
// failure.
void check(const HttpResponse& r, const Expect& e) {
  EXPECT_EQ(static_cast<int>(r.error_kind), static_cast<int>(e.kind)) << r.error;
  if (e.kind == HttpErrorKind::none) {
    EXPECT_EQ(r.status, e.status);
    EXPECT_EQ(r.body.size(), e.body.size());
    EXPECT_TRUE(r.body == e.body);
    EXPECT_TRUE(r.error.empty());
  } else {
    EXPECT_FALSE(r.error.empty());
    // An empty error_contains is found at position 0 of any text, so such a row asks only that
    // some error text is there.
    EXPECT_NE(r.error.find(e.error_contains), std::string::npos) << r.error;
  }
}

class HttpClientTest : public ::testing::Test {
 protected:
  HttpClientTest() {
    const std::string pem = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
    server_.route("/pem", HttpTestServer::respond(200, pem));
    server_.route("/chunked", HttpTestServer::respond(200, "in chunks", Framing::chunked));
    server_.route("/close", HttpTestServer::respond(200, "to the end", Framing::close));
    server_.route("/empty", HttpTestServer::respond(200, ""));
    server_.route("/binary", HttpTestServer::respond(200, std::string("\x30\x82\x00\xff", 4)));
    // Points at /pem so that a client which followed it would leave a second /pem request in the
    // server's record.
    server_.route("/redirect",
                  HttpTestServer::raw("HTTP/1.1 302 Found\r\nLocation: /pem\r\n"
                                      "Content-Length: 0\r\nConnection: close\r\n\r\n"));
    server_.route("/hang", HttpTestServer::hang());
    server_.route("/drop", HttpTestServer::close_immediately());
    server_.route("/garbage", HttpTestServer::raw("SSH-2.0-nonsense\r\n"));
    server_.route("/trickle", HttpTestServer::trickle(std::string(100, 'x'), 2));
    // Announces 100 bytes and sends three. The client must call that a failure and not hand out
    // "abc" as a complete 200 answer.
    server_.route("/cut", HttpTestServer::raw("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc"));
    server_.route("/exact", HttpTestServer::huge(kMiB, Framing::content_length));
    // One byte over the cap in each framing. Only Content-Length gives the size away before the
    // body; chunked and close-delimited bodies have to be counted as they arrive.
    for (auto [path, framing] :
         {std::pair{"/huge-length", Framing::content_length},
          std::pair{"/huge-chunked", Framing::chunked}, std::pair{"/huge-close", Framing::close}}) {
      server_.route(path, HttpTestServer::huge(kMiB + 1, framing));
    }
    pem_ = pem;
  }

  // The URLs carry ports known only once the fixture stands, so the table is built per test. Any
  // complete HTTP answer counts as kind none, even a 404 or an unfollowed 302. A server that
  // accepts and closes without a byte is expected as connect_failed, the same kind as a refused
  // port, while a broken or silent answer is other.
  std::vector<Case> cases() {
    // Both limits are in seconds. Only the trickle row gives a total: its bytes keep coming, so
    // the overall deadline has to end it.
    auto req = [](std::string url, double timeout = 2.0, double total = 0.0) {
      HttpRequest r;
      r.url = std::move(url);
      r.timeout = timeout;
      r.total_timeout = total;
      return r;
    };
    const std::string over_cap = "body exceeds 1048576 bytes";
    return {
        {"pem", req(server_.url("/pem")), {HttpErrorKind::none, 200, pem_, ""}},
        {"chunked", req(server_.url("/chunked")), {HttpErrorKind::none, 200, "in chunks", ""}},
        {"close-delimited",
         req(server_.url("/close")),
         {HttpErrorKind::none, 200, "to the end", ""}},
        {"empty", req(server_.url("/empty")), {HttpErrorKind::none, 200, "", ""}},
        {"binary",
         req(server_.url("/binary")),
         {HttpErrorKind::none, 200, std::string("\x30\x82\x00\xff", 4), ""}},
        {"404", req(server_.url("/nothing-here")), {HttpErrorKind::none, 404, "Not Found", ""}},
        {"redirect not followed",
         req(server_.url("/redirect")),
         {HttpErrorKind::none, 302, "", ""}},
        {"exactly the cap",
         req(server_.url("/exact")),
         {HttpErrorKind::none, 200, std::string(kMiB, 'A'), ""}},
        {"over the cap, announced",
         req(server_.url("/huge-length")),
         {HttpErrorKind::other, 0, "", over_cap}},
        {"over the cap, chunked",
         req(server_.url("/huge-chunked")),
         {HttpErrorKind::other, 0, "", over_cap}},
        {"over the cap, close-delimited",
         req(server_.url("/huge-close")),
         {HttpErrorKind::other, 0, "", over_cap}},
        {"accepts and stays silent",
         req(server_.url("/hang"), 0.5),
         {HttpErrorKind::other, 0, "", ""}},
        {"trickle ended by the deadline",
         req(server_.url("/trickle"), 0.5, 1.5),
         {HttpErrorKind::other, 0, "", ""}},
        {"answer broken off", req(server_.url("/cut")), {HttpErrorKind::other, 0, "", ""}},
        {"not http", req(server_.url("/garbage")), {HttpErrorKind::other, 0, "", ""}},
        {"closed before answering",
         req(server_.url("/drop")),
         {HttpErrorKind::connect_failed, 0, "", ""}},
        {"refused",
         req("http://127.0.0.1:" + std::to_string(closed_.port()) + "/ca.crt"),
         {HttpErrorKind::connect_failed, 0, "", ""}},
        {"connect times out",
         req("http://127.0.0.1:" + std::to_string(hole_.port()) + "/", 0.3),
         {HttpErrorKind::connect_timeout, 0, "", ""}},
        {"https refused",
         req("https://127.0.0.1:" + std::to_string(server_.port()) + "/pem"),
         {HttpErrorKind::other, 0, "", ""}},
        {"file refused", req("file:///etc/hostname"), {HttpErrorKind::other, 0, "", ""}},
    };
  }

  // gtest builds a new fixture for each test, so the request and connection counts checked below
  // start from an empty server.
  HttpTestServer server_;
  ClosedPort closed_;
  BlackHole hole_;
  std::string pem_;
};

TEST_F(HttpClientTest, OneRequestOutcomes) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    check(http_get(c.request), c.expect);
  }
  // The redirect was answered, not followed.
  int pem_requests = 0;
  // The "pem" row accounts for the one request. The https row names /pem too, but is refused
  // before a request is recorded; a followed redirect would make it 2.
  for (const auto& r : server_.requests()) pem_requests += r.path == "/pem";
  EXPECT_EQ(pem_requests, 1);
}

TEST_F(HttpClientTest, ManyRequestsGiveTheSameOutcomes) {
  // Kept in one vector, since the index given to the callback must select the request and its
  // expectation alike.
  const auto all = cases();
  std::vector<HttpRequest> requests;
  for (const auto& c : all) requests.push_back(c.request);
  std::map<std::size_t, HttpResponse> done;
  http_get_many(requests, 0, [&](std::size_t index, const HttpResponse& response) {
    // Checked before the assignment, which would silently overwrite an earlier report.
    EXPECT_EQ(done.count(index), 0u) << "reported twice: " << index;
    done[index] = response;
    return true;
  });
  // Fatal on purpose: done[i] below would insert a default response for a missing index and check
  // that instead.
  ASSERT_EQ(done.size(), all.size());
  for (std::size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(all[i].name);
    check(done[i], all[i].expect);
  }
}

TEST_F(HttpClientTest, EnvironmentProxyIsNotUsed) {
  for (const char* name : {"http_proxy", "HTTP_PROXY", "ALL_PROXY"}) {
    // An address where no proxy is expected to answer, so a client that heeded the variables would
    // fail the request.
    test::set_env(name, "http://127.0.0.1:1");
  }
  HttpRequest request;
  request.url = server_.url("/pem");
  HttpResponse r = http_get(request);
  for (const char* name : {"http_proxy", "HTTP_PROXY", "ALL_PROXY"}) test::unset_env(name);
  EXPECT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.status, 200);
}

TEST_F(HttpClientTest, ReportsInCompletionOrder) {
  // Two seconds for the other one to pass it, however busy the machine.
  server_.route("/slow", HttpTestServer::trickle("abcd", 2));
  std::vector<HttpRequest> requests(2);
  requests[0].url = server_.url("/slow");
  requests[0].timeout = 10.0;  // a wait between two bytes is not a stall
  requests[1].url = server_.url("/pem");
  std::vector<std::size_t> order;
  // The second request can pass the first only if both are under way together, which a limit of 0
  // must therefore allow.
  http_get_many(requests, 0, [&](std::size_t index, const HttpResponse& response) {
    EXPECT_TRUE(response.ok()) << response.error;
    order.push_back(index);
    return true;
  });
  // Reporting in request order would give {0, 1}.
  EXPECT_EQ(order, (std::vector<std::size_t>{1, 0}));
}

TEST_F(HttpClientTest, StopsWhenOnDoneAnswersFalse) {
  std::vector<HttpRequest> requests(10);
  for (auto& r : requests) r.url = server_.url("/pem");
  std::vector<std::size_t> seen;
  // With a limit of 1 the transfers run one after another, so the indexes come in order. The third
  // report makes 3 < 3 false and ends the run; the server's count then shows that the other seven
  // were never sent.
  http_get_many(requests, 1, [&](std::size_t index, const HttpResponse&) {
    seen.push_back(index);
    return seen.size() < 3;
  });
  EXPECT_EQ(seen, (std::vector<std::size_t>{0, 1, 2}));
  EXPECT_EQ(server_.requests().size(), 3u);
}

TEST_F(HttpClientTest, KeepsToTheLimitAndStopsOnKeepGoing) {
  std::vector<HttpRequest> requests(6);
  for (auto& r : requests) {
    r.url = server_.url("/hang");
    // Longer than the whole test may take, so no transfer ends by its own timeout and gets
    // reported.
    r.timeout = 30.0;
  }
  using Clock = std::chrono::steady_clock;
  std::size_t most_seen = 0;
  const auto start = Clock::now();
  std::optional<Clock::time_point> both_seen;
  int reported = 0;
  http_get_many(
      requests, 2,
      [&](std::size_t, const HttpResponse&) {
        ++reported;
        return true;
      },
      [&] {
        most_seen = std::max(most_seen, server_.requests().size());
        const auto now = Clock::now();
        // Set once, at the first poll that sees two requests; later polls measure the 400 ms from
        // there.
        if (most_seen >= 2 && !both_seen) both_seen = now;
        // Stop once both allowed transfers have been seen for a while, time for a third one to
        // show were the limit not kept (or at a deadline well before the hangs end).
        if (both_seen) return now - *both_seen < 400ms;
        return now - start < 20s;
      });
  // Leaves 5 s of slack after the 20 s deadline and stays below the 30 s timeout.
  EXPECT_LT(Clock::now() - start, 25s);  // did not wait out the hangs
  // Transfers abandoned through the keep-going callback are not reported as done.
  EXPECT_EQ(reported, 0);
  EXPECT_EQ(most_seen, 2u);
  // Counts connections as well, which would reveal a third one that had not sent its request yet.
  EXPECT_EQ(server_.connections(), 2u);
}

}  // namespace
}  // namespace trovela
