// A connect that finds every local port taken, in a test host of tools/testnet.sh whose range of
// local ports is cut to two: it waits for a port within its time limit instead of failing.
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "core/errors.h"
#include "core/net/socket.h"
#include "tests/support/test_host_linux.h"

namespace vantrel::net {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

const std::string TAG = "portns";

std::string testnet() { return test::testnet_script(); }

// Runs `fn` on a thread inside test host 1; threads it starts stay there too.
template <typename F>
auto in_host(F fn) {
  return test::in_test_host(TAG, "1", std::move(fn));
}

class PortShortage : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    if (std::system((testnet() + " up " + TAG + " 1 >/dev/null 2>&1").c_str()) != 0) GTEST_SKIP() << "test network failed";
    up_ = true;
    const std::string range = "ip netns exec " + TAG + "-1 sysctl -qw net.ipv4.ip_local_port_range='40000 40001'";
    ASSERT_EQ(std::system(range.c_str()), 0);
  }
  void TearDown() override {
    if (up_) [[maybe_unused]] int rc = std::system((testnet() + " down " + TAG + " >/dev/null 2>&1").c_str());
  }
  bool up_ = false;
};

// A listener on the host's loopback (on a port of its own: one drawn from the range would take
// one of the two) with both local ports held by open connections to it.
struct Held {
  Socket listener = Socket::tcp();
  std::uint16_t port = 30123;
  std::vector<Socket> clients;
  std::vector<Socket> served;

  Held() {
    listener.bind("127.0.0.1", port);
    listener.listen(8);
    listener.set_timeout(milliseconds(2000));
    for (int i = 0; i < 2; ++i) {
      clients.push_back(Socket::tcp());
      clients.back().set_timeout(milliseconds(2000));
      clients.back().connect("127.0.0.1", port);
      served.push_back(std::move(listener.accept()->socket));
    }
  }
  // The server side closes first, so the client's port is free as soon as it closes too.
  void free_one() {
    served.front().close();
    char byte = 0;
    EXPECT_EQ(clients.front().receive(&byte, 1), 0u);
    clients.front().close();
  }
};

TEST_F(PortShortage, ConnectWaitsForAPortAndConnectsOnceOneIsFree) {
  in_host([] {
    Held held;
    std::atomic<bool> connected{false};
    std::optional<Clock::time_point> done;
    auto waiting = std::async(std::launch::async, [&] {
      Socket late = Socket::tcp();
      late.set_timeout(milliseconds(10000));
      late.connect("127.0.0.1", held.port);
      done = Clock::now();
      connected = true;
      return late;
    });
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_FALSE(connected) << "connected with every port held";
    const auto freed = Clock::now();
    held.free_one();
    Socket late = waiting.get();
    EXPECT_TRUE(late.valid());
    EXPECT_LT(*done - freed, milliseconds(1000));
    EXPECT_TRUE(held.listener.accept().has_value());
    return 0;
  });
}

TEST_F(PortShortage, ConnectGivesUpAtItsTimeLimitOrAStop) {
  in_host([] {
    Held held;
    struct Case {
      const char* what;
      bool stopped;
    };
    for (const Case& c : {Case{"time limit", false}, Case{"stop", true}}) {
      SCOPED_TRACE(c.what);
      std::atomic<bool> stop{false};
      Socket late = Socket::tcp();
      late.set_timeout(milliseconds(c.stopped ? 10000 : 300));
      late.set_stop_flag(&stop);
      std::thread stopper;
      if (c.stopped) stopper = std::thread([&] {
        std::this_thread::sleep_for(milliseconds(300));
        stop = true;
      });
      const auto start = Clock::now();
      if (c.stopped) {
        EXPECT_THROW(late.connect("127.0.0.1", held.port), ConnectionClosedError);
      } else {
        try {
          late.connect("127.0.0.1", held.port);
          ADD_FAILURE() << "connected with every port held";
        } catch (const OtherError& e) {
          EXPECT_NE(std::string(e.what()).find("Cannot assign requested address"), std::string::npos) << e.what();
        }
      }
      const auto took = Clock::now() - start;
      EXPECT_GE(took, milliseconds(250));
      EXPECT_LT(took, milliseconds(2000));
      if (stopper.joinable()) stopper.join();
    }
    return 0;
  });
}

}  // namespace
}  // namespace vantrel::net
