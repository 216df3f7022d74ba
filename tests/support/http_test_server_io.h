// The test server's sockets and its TLS layer, behind the one implementation of
// http_test_server.cpp: socket calls per platform (http_test_server_posix.cpp,
// http_test_server_windows.cpp), TLS where OpenSSL is (http_test_server_tls.cpp).
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace trovela::test::http_io {

using Socket = std::intptr_t;  // a descriptor, or a Winsock handle; -1: none
inline constexpr Socket kNoSocket = -1;

// Outcomes of a transfer other than a byte count.
inline constexpr long kWouldBlock = -1;  // try again once the socket is readable
inline constexpr long kWantWrite = -2;   // try again once the socket takes writes
inline constexpr long kFailed = -3;      // the connection is gone

// A bound, listening TCP socket on an IPv4 address (port 0: a free one). Throws
// std::runtime_error naming the address and the reason.
Socket listen_on(const std::string& address, int port, int& bound_port);
// A pair whose [0] becomes readable for good once [1] is written (wake).
void make_stop_pair(Socket pair[2]);
void wake(Socket writer);
// A non-blocking accepted connection, or kNoSocket.
Socket accept_from(Socket listener);
void close_socket(Socket socket);
void shutdown_write(Socket socket);
long receive(Socket socket, char* buffer, std::size_t size);  // 0: the peer closed
long send_some(Socket socket, const char* data, std::size_t size);

enum class Wait { ready, stopped, timed_out };
// Waits until socket is readable (or writable) or stop is readable; socket kNoSocket: stop
// alone. timeout_ms < 0: no time-out.
Wait wait_on(Socket socket, bool for_write, Socket stop, int timeout_ms);

// One connection's byte stream: the socket itself, or TLS over it.
class Stream {
 public:
  virtual ~Stream() = default;
  // Bytes moved, 0 at the peer's end, or kWouldBlock / kWantWrite / kFailed.
  virtual long read(char* buffer, std::size_t size) = 0;
  virtual long write(const char* data, std::size_t size) = 0;
  // Ends our direction of the stream (TLS: close_notify, then the socket's).
  virtual void finish() = 0;
};

std::unique_ptr<Stream> plain_stream(Socket socket);

// TLS: a server context from a PEM chain and key (throws std::runtime_error when they do not
// load, or when this build has no TLS), and a stream over an accepted socket with its
// handshake still to do: the first read or write drives it.
std::shared_ptr<void> tls_context(const std::string& certificate_pem, const std::string& key_pem);
std::unique_ptr<Stream> tls_stream(const std::shared_ptr<void>& context, Socket socket);

}  // namespace trovela::test::http_io
