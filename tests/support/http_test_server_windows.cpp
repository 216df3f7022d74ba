// The test server's sockets on Winsock, for the Windows build; the stop signal is a connected
// loopback socket pair instead of a pipe, since WSAPoll waits on sockets only. No TLS here:
// this build has no OpenSSL.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <stdexcept>

#include "support/http_test_server_io.h"
#include "support/winsock_session.h"

namespace trovela::test::http_io {
namespace {

// Each type has its own value for "none"; this function and socket_of keep the two matched.
SOCKET sock(Socket socket) {
  return socket == kNoSocket ? INVALID_SOCKET : static_cast<SOCKET>(socket);
}
Socket socket_of(SOCKET s) { return s == INVALID_SOCKET ? kNoSocket : static_cast<Socket>(s); }
// An interrupted call counts as would-block too: the caller waits on the socket and tries again.
bool would_block() {
  const int error = WSAGetLastError();
  return error == WSAEWOULDBLOCK || error == WSAEINTR;
}
std::string socket_error() { return "Winsock error " + std::to_string(WSAGetLastError()); }

class PlainStream : public Stream {
 public:
  explicit PlainStream(Socket socket) : socket_(socket) {}
  long read(char* buffer, std::size_t size) override { return receive(socket_, buffer, size); }
  long write(const char* data, std::size_t size) override { return send_some(socket_, data, size); }
  void finish() override { shutdown_write(socket_); }

 private:
  Socket socket_;
};

}  // namespace

Socket listen_on(const std::string& address, int port, int& bound_port) {
  // Winsock has to be started in the process before the first socket call.
  winsock_session();
  SOCKET listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (listener == INVALID_SOCKET) throw std::runtime_error("socket: " + socket_error());
  // Exclusive, so that no other socket can take over the port while the test runs.
  BOOL one = TRUE;
  ::setsockopt(listener, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one),
               sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<u_short>(port));
  std::string why;
  if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) {
    why = "not an IPv4 address";
  } else if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
             ::listen(listener, 512) != 0) {
    // Built before the closesocket below, which can replace the last error.
    why = "cannot listen on port " + std::to_string(port) + ": " + socket_error();
  }
  if (!why.empty()) {
    ::closesocket(listener);
    throw std::runtime_error(why);
  }
  int len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  bound_port = ntohs(addr.sin_port);
  return socket_of(listener);
}

void make_stop_pair(Socket pair[2]) {
  winsock_session();
  // A loopback connection whose far end becomes readable once the near end is written.
  SOCKET listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in addr{};
  // The port stays 0, so the system picks one; getsockname below writes it back into addr, where
  // connect finds it.
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof addr;
  if (listener == INVALID_SOCKET ||
      ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // Saved first, as closesocket can replace the last error. The handle may be INVALID_SOCKET
    // here, which closesocket merely refuses.
    const std::string why = socket_error();
    ::closesocket(listener);
    throw std::runtime_error("stop pair: " + why);
  }
  SOCKET writer = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  // One thread can do both ends: connect completes once the listener has queued the connection,
  // before accept is called.
  if (writer == INVALID_SOCKET ||
      ::connect(writer, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    const std::string why = socket_error();
    ::closesocket(writer);
    ::closesocket(listener);
    throw std::runtime_error("stop pair: " + why);
  }
  // The listener has no further use once it has yielded this connection; the pair lives on without
  // it.
  SOCKET reader = ::accept(listener, nullptr, nullptr);
  ::closesocket(listener);
  if (reader == INVALID_SOCKET) {
    const std::string why = socket_error();
    ::closesocket(writer);
    throw std::runtime_error("stop pair: " + why);
  }
  // wait_on watches [0] and wake writes to [1], so the order matters.
  pair[0] = socket_of(reader);
  pair[1] = socket_of(writer);
}

void wake(Socket writer) {
  // The byte is not received by anyone, so [0] stays readable for every later wait.
  const char byte = 1;
  ::send(sock(writer), &byte, 1, 0);
}

Socket accept_from(Socket listener) {
  SOCKET accepted = ::accept(sock(listener), nullptr, nullptr);
  if (accepted == INVALID_SOCKET) return kNoSocket;
  // A recv on a blocking socket would sit there and miss the stop signal; a non-blocking one
  // returns at once and the caller waits in wait_on.
  u_long non_blocking = 1;
  ::ioctlsocket(accepted, FIONBIO, &non_blocking);
  return socket_of(accepted);
}

void close_socket(Socket socket) {
  if (socket != kNoSocket) ::closesocket(sock(socket));
}

// Ends our sending while the socket can still receive, which serve relies on to read the client
// out.
void shutdown_write(Socket socket) { ::shutdown(sock(socket), SD_SEND); }

long receive(Socket socket, char* buffer, std::size_t size) {
  const int n = ::recv(sock(socket), buffer, static_cast<int>(size), 0);
  if (n >= 0) return n;
  return would_block() ? kWouldBlock : kFailed;
}

long send_some(Socket socket, const char* data, std::size_t size) {
  // May take fewer bytes than asked, and the caller sends the rest. Windows raises no signal for a
  // closed peer, so no flag is needed.
  const int n = ::send(sock(socket), data, static_cast<int>(size), 0);
  if (n >= 0) return n;
  return would_block() ? kWantWrite : kFailed;
}

Wait wait_on(Socket socket, bool for_write, Socket stop, int timeout_ms) {
  const SHORT events = for_write ? POLLOUT : POLLIN;
  for (;;) {
    // Stop comes first and wins when both are reported. For kNoSocket the second entry is left out
    // of the poll, so the call waits for a stop or the time-out.
    WSAPOLLFD fds[2] = {{sock(stop), POLLIN, 0}, {sock(socket), events, 0}};
    const int n = ::WSAPoll(fds, socket == kNoSocket ? 1 : 2, timeout_ms);
    if (n < 0 && WSAGetLastError() == WSAEINTR) continue;
    // A failed WSAPoll also counts as stopped, which ends the caller's loop.
    if (n < 0 || fds[0].revents != 0) return Wait::stopped;
    if (n == 0) return Wait::timed_out;
    // Errors and hang-ups land here as well; the next recv or send reports them.
    return Wait::ready;
  }
}

std::unique_ptr<Stream> plain_stream(Socket socket) {
  return std::make_unique<PlainStream>(socket);
}

// HttpTestServer::start calls this when given an identity and rethrows with the address added, so
// asking for TLS fails in the server's constructor.
std::shared_ptr<void> tls_context(const std::string&, const std::string&) {
  throw std::runtime_error("TLS is not part of the Windows build's test server");
}

// serve comes here just when it holds a TLS context, and this build makes none.
std::unique_ptr<Stream> tls_stream(const std::shared_ptr<void>&, Socket) {
  throw std::runtime_error("TLS is not part of the Windows build's test server");
}

}  // namespace trovela::test::http_io
