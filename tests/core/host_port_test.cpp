// HOST:PORT as `vantrel-cli send` and the app's "Add by address…" box take it: the form, the
// check against the networks a receiver admits, and the probe of whether something answers.
#include "core/host_port.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/net/socket.h"
#include "core/receiver.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace vantrel::host_port {
namespace {

using namespace std::chrono_literals;

// host and port are compared only when an address comes back, so the not_host_port rows hold ""
// and 0 as fillers.
struct HostPortCase {
  std::string text;
  Check check;
  std::string host;
  int port;
};

TEST(CheckHostPort, AcceptsOnlyDottedIpv4AndAPortInRangeOnALocalNetwork) {
  const HostPortCase cases[] = {
      {"10.99.0.1:40123", Check::ok, "10.99.0.1", 40123},
      {"127.0.0.1:1", Check::ok, "127.0.0.1", 1},
      {"192.168.1.7:65535", Check::ok, "192.168.1.7", 65535},
      {"172.16.4.2:5000", Check::ok, "172.16.4.2", 5000},
      {"169.254.10.3:5000", Check::ok, "169.254.10.3", 5000},
      {"8.8.8.8:53", Check::not_local, "8.8.8.8", 53},
      {"172.32.0.1:5000", Check::not_local, "172.32.0.1", 5000},
      {"192.168.1.7:65536", Check::not_host_port, "", 0},
      {"192.168.1.7:0", Check::not_host_port, "", 0},
      {"192.168.1.7:", Check::not_host_port, "", 0},
      {"192.168.1.7:+80", Check::not_host_port, "", 0},
      {"192.168.1.7:080000", Check::not_host_port, "", 0},
      {"192.168.1.7", Check::not_host_port, "", 0},
      {":80", Check::not_host_port, "", 0},
      {"", Check::not_host_port, "", 0},
      {"Office PC", Check::not_host_port, "", 0},
      {"nas:8080", Check::not_host_port, "", 0},
      {"300.1.1.1:80", Check::not_host_port, "", 0},
      {"10.0.0.1:80:90", Check::not_host_port, "", 0},
      {"[fe80::1]:80", Check::not_host_port, "", 0},
      {" 10.0.0.1:80", Check::not_host_port, "", 0},
  };
  for (const auto& c : cases) {
    const CheckedHostPort checked = check_host_port(c.text);
    EXPECT_EQ(checked.check, c.check) << c.text;
    EXPECT_EQ(parse_host_port(c.text).has_value(), c.check != Check::not_host_port) << c.text;
    ASSERT_EQ(checked.address.has_value(), c.check != Check::not_host_port) << c.text;
    if (checked.address) {
      EXPECT_EQ(checked.address->host, c.host);
      EXPECT_EQ(checked.address->port, c.port);
      EXPECT_EQ(checked.address->text(), c.host + ":" + std::to_string(c.port));
    }
  }
}

TEST(Probe, ConnectsAndSendsAHeaderNoReceiverTakes) {
  net::Socket listener = net::Socket::tcp();
  listener.bind("127.0.0.1", 0);
  // Listening starts before the probe, so the connection can wait in the queue even if the accept
  // thread has not run yet. Binding to port 0 let the system pick a free port.
  listener.listen(1);
  listener.set_timeout(5s);
  const auto port = static_cast<std::uint16_t>(listener.local_endpoint().port);
  std::string received;
  std::thread accept([&] {
    auto accepted = listener.accept();
    if (!accepted) return;
    accepted->socket.set_timeout(5s);
    char buffer[16];
    // TCP may deliver the bytes in pieces, so they are gathered until receive returns 0, when the
    // probe has closed its end.
    for (std::size_t n; (n = accepted->socket.receive(buffer, sizeof buffer)) > 0;) received.append(buffer, n);
  });
  EXPECT_TRUE(probe({"127.0.0.1", port}, 2s));
  accept.join();
  // The length is given because the last byte is zero; without it the string would stop after five
  // bytes. The join comes first because the thread writes to received.
  EXPECT_EQ(received, std::string("VANT\x01\x00", 6));
}

TEST(Probe, NothingListeningIsNoAnswer) {
  // A port that was just free: bound, read, closed.
  std::uint16_t port = 0;
  {
    net::Socket s = net::Socket::tcp();
    s.bind("127.0.0.1", 0);
    port = static_cast<std::uint16_t>(s.local_endpoint().port);
  }
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(probe({"127.0.0.1", port}, 2s));
  // A refused connection must end the probe early, not use up the two seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

// A real receiver takes the probe as a connection turned away: no question, no failure report.
TEST(Probe, AReceiverAsksNobodyAndReportsNoFailure) {
  test::TempDir dir;
  test::LogCapture log;
  // The handlers hold references to these counters, so they are declared before the server and
  // outlive it.
  std::atomic<int> questions{0};
  std::atomic<int> endings{0};
  receiver::ReceiverHandlers handlers;
  handlers.on_question = [&](const std::shared_ptr<consent::Question>&) { ++questions; };
  handlers.on_end = [&](const transfer::FileRecord&, const transfer::Ending&) { ++endings; };
  receiver::FileReceiverServer server(dir.path(), handlers);
  const int port = server.start();
  EXPECT_TRUE(probe({"127.0.0.1", static_cast<std::uint16_t>(port)}));
  // The log line may come after probe has returned, so this polls about 50 * 20 ms = 1 s at most.
  // The 0x00 matches the last byte of the header the probe sends.
  for (int i = 0; i < 50 && !log.contains("Unexpected command 0x00"); ++i) std::this_thread::sleep_for(20ms);
  server.stop();
  EXPECT_TRUE(log.contains("Unexpected command 0x00")) << ::testing::PrintToString(log.lines());
  EXPECT_EQ(questions, 0);
  EXPECT_EQ(endings, 0);
}

}  // namespace
}  // namespace vantrel::host_port
