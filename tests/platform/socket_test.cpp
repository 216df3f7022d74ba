// The socket layer on loopback: datagrams in and out (the over-long one included), the receive
// time-out, and the TCP connection attempt against an open, a closed and a silent port.
#include "platform/socket.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/http_test_server.h"
#include "support/loopback_ports.h"

namespace trovela {
namespace {

Socket open_bound_datagram_socket() {
  auto socket = Socket::open(SocketType::datagram);
  EXPECT_TRUE(socket) << socket.error();
  if (!socket) throw std::runtime_error("no socket");
  const auto bound = socket->bind_any(0);
  EXPECT_TRUE(bound) << bound.error();
  return std::move(*socket);
}

TEST(DatagramSocket, CarriesWholeDatagramsAndRefusesOverLongOnes) {
  struct Case {
    std::size_t size;
    bool fits;
  };
  const std::vector<Case> cases = {{0, true},    {1, true},     {1023, true},
                                   {1024, true}, {1025, false}, {4000, false}};
  Socket receiver = open_bound_datagram_socket();
  ASSERT_TRUE(receiver.set_receive_timeout(5.0));
  const SocketResult<int> port = receiver.local_port();
  ASSERT_TRUE(port) << port.error();
  ASSERT_GT(*port, 0);
  Socket sender = open_bound_datagram_socket();
  const SocketResult<int> sender_port = sender.local_port();
  ASSERT_TRUE(sender_port) << sender_port.error();

  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    std::string bytes(c.size, 'x');
    if (!bytes.empty()) bytes.front() = 'a', bytes.back() = 'z';
    ASSERT_TRUE(sender.send_to("127.0.0.1", *port, bytes));
    const SocketResult<Datagram> received = receiver.receive(1024);
    if (!c.fits) {
      ASSERT_FALSE(received.ok());
      EXPECT_EQ(received.kind(), SocketError::too_long);
      EXPECT_NE(received.error().find("1024"), std::string::npos) << received.error();
      continue;
    }
    ASSERT_TRUE(received) << received.error();
    EXPECT_EQ(received->bytes, bytes);
    EXPECT_EQ(received->sender_ip, "127.0.0.1");
    EXPECT_EQ(received->sender_port, *sender_port);
  }
  // An over-long datagram is dropped whole: the next one arrives as it was sent.
  ASSERT_TRUE(sender.send_to("127.0.0.1", *port, std::string(2000, 'y')));
  ASSERT_TRUE(sender.send_to("127.0.0.1", *port, "after"));
  EXPECT_EQ(receiver.receive(1024).kind(), SocketError::too_long);
  const SocketResult<Datagram> after = receiver.receive(1024);
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(after->bytes, "after");
}

// A datagram to a port nobody listens on draws a "port unreachable" back; the socket's next
// receive still waits for, and gets, the real answer (Windows fails it with a reset unless the
// socket turns those reports off; Linux never reports them on an unconnected socket).
TEST(DatagramSocket, APortUnreachableDoesNotEndTheNextReceive) {
  Socket asker = open_bound_datagram_socket();
  ASSERT_TRUE(asker.set_receive_timeout(5.0));
  const SocketResult<int> asker_port = asker.local_port();
  ASSERT_TRUE(asker_port) << asker_port.error();
  int closed_port = 0;
  {
    Socket gone = open_bound_datagram_socket();
    const SocketResult<int> port = gone.local_port();
    ASSERT_TRUE(port) << port.error();
    closed_port = *port;
  }
  ASSERT_GT(closed_port, 0);
  ASSERT_TRUE(asker.send_to("127.0.0.1", closed_port, "anyone?"));
  Socket server = open_bound_datagram_socket();
  ASSERT_TRUE(server.send_to("127.0.0.1", *asker_port, "answer"));
  const SocketResult<Datagram> received = asker.receive(64);
  ASSERT_TRUE(received) << received.error();
  EXPECT_EQ(received->bytes, "answer");
}

TEST(DatagramSocket, ReceiveEndsAtItsTimeOut) {
  Socket receiver = open_bound_datagram_socket();
  for (double limit : {0.0, 0.0001, 0.05}) {  // none and tiny limits still end
    SCOPED_TRACE(limit);
    ASSERT_TRUE(receiver.set_receive_timeout(limit));
    const SocketResult<Datagram> received = receiver.receive(1024);
    ASSERT_FALSE(received.ok());
    EXPECT_EQ(received.kind(), SocketError::timed_out) << received.error();
  }
}

TEST(DatagramSocket, OptionsAndBroadcastSetUp) {
  auto socket = Socket::open(SocketType::datagram);
  ASSERT_TRUE(socket) << socket.error();
  EXPECT_TRUE(socket->set_broadcast());
  EXPECT_TRUE(socket->set_reuse_address());
  EXPECT_TRUE(socket->set_send_timeout(0.5));
  // A connected datagram socket names the interface of its route, here loopback.
  ASSERT_TRUE(socket->connect("127.0.0.1", 9));
  const SocketResult<std::string> local = socket->local_address();
  ASSERT_TRUE(local) << local.error();
  EXPECT_EQ(*local, "127.0.0.1");
  EXPECT_TRUE(socket->close());
}

TEST(DatagramSocket, BadAddressesAreToldApart) {
  Socket socket = open_bound_datagram_socket();
  for (const auto& [ip, port] : std::vector<std::pair<std::string, int>>{
           {"not an address", 80}, {"127.0.0.1", 70000}, {"127.0.0.1", -1}, {"", 80}}) {
    SCOPED_TRACE(ip + ":" + std::to_string(port));
    const SocketResult<> sent = socket.send_to(ip, port, "x");
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.kind(), SocketError::bad_address);
    EXPECT_EQ(socket.connect(ip, port).kind(), SocketError::bad_address);
    EXPECT_EQ(tcp_connect(ip, port, 0.5).kind(), SocketError::bad_address);
  }
}

TEST(TcpConnect, TellsOpenClosedAndSilentPortsApart) {
  test::HttpTestServer listener;
  const test::ClosedPort closed;
  const test::BlackHole silent;
  EXPECT_TRUE(tcp_connect("127.0.0.1", listener.port(), 2.0));
  const SocketResult<> refused = tcp_connect("127.0.0.1", closed.port(), 10.0);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.kind(), SocketError::refused) << refused.error();
  EXPECT_FALSE(refused.error().empty());
  const SocketResult<> timed_out = tcp_connect("127.0.0.1", silent.port(), 0.3);
  ASSERT_FALSE(timed_out.ok());
  EXPECT_EQ(timed_out.kind(), SocketError::timed_out) << timed_out.error();
}

TEST(HostAddresses, AreDottedQuads) {
  const auto addresses = host_ipv4_addresses();
  if (!addresses) GTEST_SKIP() << "the host name does not resolve here: " << addresses.error();
  for (const std::string& address : *addresses) {
    SCOPED_TRACE(address);
    EXPECT_EQ(std::count(address.begin(), address.end(), '.'), 3);
  }
}

}  // namespace
}  // namespace trovela
