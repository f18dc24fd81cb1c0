// Socket behaviour that both system backends must share, on loopback only.
#include "core/net/socket.h"

#include <gtest/gtest.h>

#include <chrono>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "core/errors.h"
#include "core/fs/file.h"
#include "tests/support/temp_dir.h"

namespace vantrel::net {
namespace {

using namespace std::chrono_literals;

// Loopback is a fixture of a listener, a client connected to it and the accepted server side.
class Loopback : public ::testing::Test {
 protected:
  // Everything runs on one thread: once the listener listens, the system completes the client's
  // connection in the backlog, so connect returns before accept is called. The time limits come
  // before the calls that can block, so that a backend that never answers fails the test instead
  // of hanging it.
  void SetUp() override {
    listener = Socket::tcp();
    listener.set_reuse_address(true);
    // Port 0 lets the system choose a free port, so parallel runs do not collide; the client reads
    // the number back from local_endpoint().
    listener.bind("127.0.0.1", 0);
    listener.listen(8);
    listener.set_timeout(5s);
    client = Socket::tcp();
    client.set_timeout(5s);
    client.connect("127.0.0.1", listener.local_endpoint().port);
    auto accepted = listener.accept();
    // A fatal failure here leaves SetUp, and GoogleTest then skips the test body, so no test runs
    // with an unconnected `server`.
    ASSERT_TRUE(accepted.has_value());
    server = std::move(accepted->socket);
    server.set_timeout(5s);
    peer = accepted->peer;
  }

  // Receives exactly `size` bytes or fewer when the peer closes.
  static std::string receive_exactly(Socket& s, std::size_t size) {
    std::string out;
    char buffer[65536];
    while (out.size() < size) {
      // The request is capped at what is still missing, so bytes beyond `size` stay in the stream
      // for the next call. For 70,000 bytes, the first call asks for 65,536; if it gets them all,
      // the second asks for 4,464.
      const std::size_t got = s.receive(buffer, std::min(sizeof buffer, size - out.size()));
      // Zero means the peer closed. Returning the short string lets the caller's comparison fail
      // rather than loop forever.
      if (got == 0) break;
      out.append(buffer, got);
    }
    return out;
  }

  Socket listener, client, server;
  Endpoint peer;
};

TEST_F(Loopback, CarriesBytesBothWaysAndReportsAddresses) {
  EXPECT_EQ(peer.host, "127.0.0.1");
  EXPECT_EQ(peer.port, client.local_endpoint().port);
  EXPECT_NE(listener.local_endpoint().port, 0);

  // The length is 48 full buffers of 64 KiB plus 17 bytes, so the transfer does not end on a
  // buffer boundary.
  std::string big(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + 3);
  // send_all blocks once the socket buffers are full, so the reading has to go on in another
  // thread; on one thread both sides would wait until the time limit.
  std::thread writer([&] { client.send_all(big.data(), big.size()); });
  EXPECT_EQ(receive_exactly(server, big.size()), big);
  writer.join();

  server.send_all("pong", 4);
  EXPECT_EQ(receive_exactly(client, 4), "pong");
}

TEST_F(Loopback, ReceiveReturnsZeroAfterThePeerCloses) {
  client.send_all("last", 4);
  // The client has nothing unread when it closes, so the close is orderly: the four queued bytes
  // are delivered first and only then does receive return 0.
  client.close();
  EXPECT_EQ(receive_exactly(server, 4), "last");
  char byte;
  EXPECT_EQ(server.receive(&byte, 1), 0u);
}

TEST_F(Loopback, ReceiveTimesOut) {
  server.set_timeout(150ms);
  char byte;
  const auto start = std::chrono::steady_clock::now();
  try {
    server.receive(&byte, 1);
    FAIL() << "receive returned without data";
  } catch (const TimeoutError& e) {
    EXPECT_STREQ(e.what(), "timed out");
  }
  // The bound is lower than the 150 ms limit to allow for coarse timers, yet still catches a
  // receive that gives up at once.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
}

TEST_F(Loopback, SendAllTimesOutWhenThePeerNeverReads) {
  client.set_timeout(300ms);
  // 64 MiB is meant to exceed what the socket buffers on both sides hold, so send_all has to wait
  // for a reader that never comes.
  const std::vector<char> data(64 * 1024 * 1024, 'x');
  EXPECT_THROW(client.send_all(data.data(), data.size()), TimeoutError);
}

TEST_F(Loopback, PeerThatDropsUnreadDataResetsTheConnection) {
  // Closing with unread bytes makes the system send a reset instead of an orderly close.
  client.send_all("unread", 6);
  // Gives the six bytes time to arrive, so that the close finds them unread.
  std::this_thread::sleep_for(100ms);
  server.close();
  EXPECT_THROW(
      {
        char buffer[16];
        for (int i = 0; i < 50; ++i) {
          // The reset may not have been noticed yet, so early sends can succeed. Either call may
          // raise the error; if receive reports a plain close instead, the loop ends and the send
          // after it has to raise it.
          client.send_all("more", 4);
          if (client.receive(buffer, sizeof buffer) == 0) break;
          std::this_thread::sleep_for(20ms);
        }
        client.send_all("more", 4);
      },
      ConnectionClosedError);
}

TEST_F(Loopback, ShutdownWakesOperationsWaitingInOtherThreads) {
  // A receive on the shut socket reads as closed; an accept on a shut listener fails.
  server.set_timeout(10s);
  // Both limits lie far above the 2 s allowed at the end, so a thread that merely timed out cannot
  // pass for one that was woken.
  listener.set_timeout(10s);
  // Starts at 1 so that the 0 expected below can only come from receive itself.
  std::size_t got = 1;
  std::string receive_failure, accept_failure;
  std::thread reader([&] {
    char byte;
    try {
      // An exception leaving a thread function would terminate the process, so both threads turn
      // theirs into text that is checked after the joins.
      got = server.receive(&byte, 1);
    } catch (const std::exception& e) {
      receive_failure = e.what();
    }
  });
  std::thread acceptor([&] {
    try {
      if (listener.accept()) accept_failure = "accepted a connection";
      else accept_failure = "timed out";
    } catch (const TransferError&) {
    } catch (const std::exception& e) {
      accept_failure = e.what();
    }
  });
  // Gives both threads time to enter their blocking calls, so that shutdown meets waiting
  // operations.
  std::this_thread::sleep_for(100ms);
  const auto start = std::chrono::steady_clock::now();
  server.shutdown();
  listener.shutdown();
  reader.join();
  acceptor.join();
  EXPECT_EQ(got, 0u) << receive_failure;
  EXPECT_EQ(accept_failure, "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST_F(Loopback, SendFileSendsTheRequestedSliceAndKeepsTheFilePosition) {
  test::TempDir dir;
  std::string content(700 * 1024 + 5, '\0');  // more than two pieces of 256 KiB
  // Mixing in the higher bits of the index makes neighbouring 256-byte blocks differ: byte 0 is 0
  // and byte 256 is 1. A slice shifted by one block would therefore not compare equal.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 31) ^ (i >> 8));
  const auto path = dir.write("data.bin", content);
  auto file = fs::File::open_read(path);

  struct Case {
    std::uint64_t offset;
    std::size_t count;
    std::size_t expected;
  };
  const Case cases[] = {
      {0, content.size(), content.size()},
      {1000, 300 * 1024, 300 * 1024},
      {content.size() - 10, 100, 10},  // stops at the end of the file
      {content.size(), 50, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("offset " + std::to_string(c.offset) + " count " + std::to_string(c.count));
    std::size_t sent = 0;
    std::thread writer([&] { sent = client.send_file(file, c.offset, c.count); });
    // When 0 bytes are expected this returns without calling receive, so the last case does not
    // wait for data that will not come.
    const std::string got = receive_exactly(server, c.expected);
    writer.join();
    EXPECT_EQ(sent, c.expected);
    EXPECT_EQ(got, content.substr(c.offset, c.expected));
  }
  char first[4];
  // A plain read still starts at byte 0 although the cases above sent from other offsets.
  ASSERT_EQ(file.read(first, sizeof first), sizeof first);
  EXPECT_EQ(std::string(first, 4), content.substr(0, 4));
}

TEST(SocketConnect, RefusedWhenNothingListens) {
  std::uint16_t port;
  {
    // The probe only binds and never listens; it serves to obtain a port number from the system on
    // which nothing accepts connections.
    auto probe = Socket::tcp();
    probe.bind("127.0.0.1", 0);
    port = probe.local_endpoint().port;
  }
  auto s = Socket::tcp();
  s.set_timeout(5s);
  EXPECT_THROW(s.connect("127.0.0.1", port), ConnectionRefusedError);
}

// The unspecified address and port 0 are no destination: refused before any connect, rather
// than tried (Windows answers them as a lack of free local ports, and a connect would then wait
// for one for its whole time limit).
TEST(SocketConnect, NoDestinationIsRefusedBeforeTrying) {
  const struct {
    const char* host;
    std::uint16_t port;
  } cases[] = {{"0.0.0.0", 5000}, {"127.0.0.1", 0}, {"0.0.0.0", 0}};
  for (const auto& c : cases) {
    auto s = Socket::tcp();
    s.set_timeout(30s);
    // The kind of error tells whether a connect was attempted: a refusal means it was, while the
    // expected OtherError must also carry the text that names the reason.
    try {
      s.connect(c.host, c.port);
      ADD_FAILURE() << c.host << ":" << c.port << " connected";
    } catch (const ConnectionRefusedError&) {
      ADD_FAILURE() << c.host << ":" << c.port << " was tried";
    } catch (const OtherError& e) {
      EXPECT_NE(std::string(e.what()).find("not a destination"), std::string::npos) << e.what();
    }
  }
}

TEST(SocketAccept, GivesNothingWhenTheTimeLimitPasses) {
  auto listener = Socket::tcp();
  listener.bind("127.0.0.1", 0);
  listener.listen(1);
  listener.set_timeout(100ms);
  // A timed-out accept yields an empty optional, whereas a timed-out receive throws TimeoutError.
  EXPECT_FALSE(listener.accept().has_value());
}

TEST(SocketAddress, BadTextIsAnOtherError) {
  auto s = Socket::tcp();
  EXPECT_THROW(s.bind("localhost", 0), OtherError);
  EXPECT_THROW(s.connect("300.1.1.1", 80), OtherError);
}

TEST(SocketDatagram, RoundTripCutAndTimeOut) {
  auto receiver = Socket::udp();
  receiver.bind("127.0.0.1", 0);
  receiver.set_timeout(2s);
  const Endpoint to{"127.0.0.1", receiver.local_endpoint().port};
  auto sender = Socket::udp();
  // Binding to loopback gives the sender a concrete local address, which the comparison with
  // `from` needs; an unbound socket would report the unspecified one.
  sender.bind("127.0.0.1", 0);

  sender.send_to("hello", 5, to);
  char buffer[64];
  Endpoint from;
  EXPECT_EQ(receiver.receive_from(buffer, sizeof buffer, from), std::optional<std::size_t>(5));
  EXPECT_EQ(std::string(buffer, 5), "hello");
  EXPECT_EQ(from, sender.local_endpoint());

  const std::string longer(100, 'z');
  sender.send_to(longer.data(), longer.size(), to);
  // A datagram larger than the buffer is cut: 10 of 100 bytes are returned. The other 90 are
  // dropped, which the empty receive at the end confirms.
  EXPECT_EQ(receiver.receive_from(buffer, 10, from), std::optional<std::size_t>(10));
  EXPECT_EQ(std::string(buffer, 10), longer.substr(0, 10));

  receiver.set_timeout(100ms);
  EXPECT_FALSE(receiver.receive_from(buffer, sizeof buffer, from).has_value());
}

TEST(SocketDatagram, UnreachablePortDoesNotBreakTheNextReceive) {
  std::uint16_t closed_port;
  {
    auto probe = Socket::udp();
    probe.bind("127.0.0.1", 0);
    closed_port = probe.local_endpoint().port;
  }
  auto s = Socket::udp();
  s.bind("127.0.0.1", 0);
  s.set_timeout(200ms);
  // The system may answer this with a port-unreachable message, which Windows reports as an error
  // on a later receive. receive_from has to pass over it and wait out its limit.
  s.send_to("x", 1, Endpoint{"127.0.0.1", closed_port});
  char buffer[8];
  Endpoint from;
  EXPECT_FALSE(s.receive_from(buffer, sizeof buffer, from).has_value());
}

TEST(SocketDatagram, ReusedAddressLetsTwoSocketsShareAPort) {
  auto first = Socket::udp();
  first.set_reuse_address(true);
  first.set_reuse_port(true);
  first.bind("127.0.0.1", 0);
  auto second = Socket::udp();
  // Both options are set on both sockets before binding, since Linux shares a port only if every
  // socket asked for it beforehand.
  second.set_reuse_address(true);
  second.set_reuse_port(true);
  EXPECT_NO_THROW(second.bind("127.0.0.1", first.local_endpoint().port));
}

TEST(SocketDatagram, MulticastAndTtlOptionsAreAccepted) {
  auto s = Socket::udp();
  EXPECT_NO_THROW({
    s.set_multicast_ttl(255);
    s.set_multicast_loop(true);
    s.set_multicast_loop(false);
    s.set_unicast_ttl(255);
    s.set_multicast_interface("127.0.0.1");
  });
  auto t = Socket::tcp();
  EXPECT_NO_THROW({
    t.set_keepalive(true);
    t.set_nodelay(true);
  });
}

TEST(Ipv4Text, ParsesOnlyStrictDottedQuads) {
  struct Case {
    const char* text;
    std::optional<std::uint32_t> value;
  };
  const Case cases[] = {
      {"192.168.1.10", 0xC0A8010Au},
      {"0.0.0.0", 0u},
      {"255.255.255.255", 0xFFFFFFFFu},
      {"10.0.0.1", 0x0A000001u},
      {"256.1.1.1", std::nullopt},
      {"1.2.3", std::nullopt},
      {"1.2.3.4.5", std::nullopt},
      {"01.2.3.4", std::nullopt},
      {"1..2.3", std::nullopt},
      {"1.2.3.4 ", std::nullopt},
      {" 1.2.3.4", std::nullopt},
      {"-1.2.3.4", std::nullopt},
      {"a.b.c.d", std::nullopt},
      {"", std::nullopt},
      {"::1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_ipv4(c.text), c.value);
    if (c.value) {
      // Strict parsing leaves one spelling per address, so formatting the value must restore the
      // exact text.
      EXPECT_EQ(format_ipv4(*c.value), c.text);
    }
  }
}

}  // namespace
}  // namespace vantrel::net
