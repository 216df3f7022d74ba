// The HTTP client in a process that has run out of file descriptors (POSIX descriptor limits).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/http_client.h"
#include "support/descriptors.h"
#include "support/http_test_server.h"

namespace trovela {
namespace {

using test::HttpTestServer;

// A process out of descriptors cannot tell anything about the server: that is its own kind of
// failure, not a failed connection.
TEST(HttpClientPosix, NoSocketIsItsOwnKindOfFailure) {
  HttpTestServer server;
  server.route("/pem", HttpTestServer::respond(200, "-----BEGIN CERTIFICATE-----\nMIIB\n"));
  HttpRequest request;
  request.url = server.url("/pem");
  std::vector<HttpResponse> responses;
  {
    test::DescriptorsUsedUp used_up;
    responses.push_back(http_get(request));
    http_get_many({request, request}, 0, [&](std::size_t, const HttpResponse& response) {
      responses.push_back(response);
      return true;
    });
  }
  ASSERT_EQ(responses.size(), 3u);
  for (const auto& r : responses) {
    EXPECT_EQ(static_cast<int>(r.error_kind), static_cast<int>(HttpErrorKind::no_socket))
        << r.error;
    EXPECT_EQ(r.error, "cannot open a socket: Too many open files");
  }
  EXPECT_EQ(server.connections(), 0u);
  // Descriptors back: the same request goes through.
  const HttpResponse after = http_get(request);
  EXPECT_TRUE(after.ok()) << after.error;
  EXPECT_EQ(after.status, 200);
}

}  // namespace
}  // namespace trovela
