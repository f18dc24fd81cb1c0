// Real multicast between two network namespaces that this test creates with tools/testnet.sh
// (veth pairs on a private bridge with no uplink): nothing reaches the machine's own interfaces.
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <set>
#include <thread>

#include "core/discovery.h"
#include "core/mdns/engine.h"
#include "core/net/socket.h"
#include "tests/support/test_host_linux.h"

namespace vantrel::mdns {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const std::string TAG = "mdnsns";
const std::string TYPE = "_vantrel._tcp.local.";

std::string testnet() { return test::testnet_script(); }

// Runs `fn` on a thread inside test host `host` (a number or a name).
template <typename F>
auto in_host(const std::string& host, F fn) {
  return test::in_test_host(TAG, host, std::move(fn));
}
template <typename F>
auto in_host(int host, F fn) {
  return in_host(std::to_string(host), std::move(fn));
}

template <typename P>
bool eventually(P predicate, milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (predicate()) return true;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return predicate();
}

class MdnsNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    if (std::system("ip netns list >/dev/null 2>&1") != 0) GTEST_SKIP() << "ip netns unavailable";
    if (std::system((testnet() + " up " + TAG + " 2 >/dev/null 2>&1").c_str()) != 0) GTEST_SKIP() << "test network failed";
    up_ = true;
  }
  void TearDown() override {
    if (up_) [[maybe_unused]] int rc = std::system((testnet() + " down " + TAG + " >/dev/null 2>&1").c_str());
  }
  bool up_ = false;
};

TEST_F(MdnsNetns, TwoEnginesFindAndResolveEachOther) {
  auto a = in_host(1, [] { return std::make_unique<Engine>("10.99.0.1"); });
  auto b = in_host(2, [] { return std::make_unique<Engine>("10.99.0.2"); });
  ServiceInfo info_a{TYPE, "NodeA." + TYPE, 4001, {{"name", "NodeA"}}, {"10.99.0.1"}, ""};
  ServiceInfo info_b{TYPE, "NodeB." + TYPE, 4002, {{"name", "NodeB"}}, {"10.99.0.2"}, ""};
  auto registered_a = std::async(std::launch::async, [&] { a->register_service(info_a); });
  b->register_service(info_b);
  registered_a.get();

  std::mutex mutex;
  std::vector<std::string> seen_by_a;
  auto browser = a->browse(TYPE, [&](Engine&, const std::string&, const std::string& name, ServiceStateChange change) {
    std::lock_guard lock(mutex);
    seen_by_a.push_back(std::string(to_string(change)) + " " + name);
  });
  ASSERT_TRUE(eventually(
      [&] {
        std::lock_guard lock(mutex);
        return std::find(seen_by_a.begin(), seen_by_a.end(), "added NodeB." + TYPE) != seen_by_a.end();
      },
      seconds(5)));
  const auto resolved = a->resolve(TYPE, "NodeB." + TYPE);
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->port, 4002);
  EXPECT_EQ(resolved->addresses, std::vector<std::string>{"10.99.0.2"});

  const auto left = std::chrono::steady_clock::now();
  b->unregister_service(info_b);
  ASSERT_TRUE(eventually(
      [&] {
        std::lock_guard lock(mutex);
        return std::find(seen_by_a.begin(), seen_by_a.end(), "removed NodeB." + TYPE) != seen_by_a.end();
      },
      seconds(3)));
  EXPECT_LE(std::chrono::steady_clock::now() - left, milliseconds(1500));
  browser->cancel();
  a->close();
  b->close();
}

TEST_F(MdnsNetns, ManagersListEachOtherAndStopIsSeenWithinASecondAndAHalf) {
  using discovery::DiscoveryManager;
  auto one = std::make_unique<DiscoveryManager>(5001, "One");
  auto two = std::make_unique<DiscoveryManager>(5002, "Two");
  // start() makes the engine and reads the local address on the calling thread: inside the host.
  auto started = std::async(std::launch::async, [&] { in_host(1, [&] { one->start(); return 0; }); });
  in_host(2, [&] { two->start(); return 0; });
  started.get();
  ASSERT_TRUE(eventually([&] { return one->peers().size() == 1 && two->peers().size() == 1; }, seconds(5)));
  EXPECT_EQ(one->peers()[0], (discovery::DiscoveredPeer{"Two", "10.99.0.2", 5002, "pc"}));
  EXPECT_EQ(two->peers()[0], (discovery::DiscoveredPeer{"One", "10.99.0.1", 5001, "pc"}));

  const auto stopped = std::chrono::steady_clock::now();
  one->stop();
  ASSERT_TRUE(eventually([&] { return two->peers().empty(); }, seconds(3)));
  EXPECT_LE(std::chrono::steady_clock::now() - stopped, milliseconds(1500));
  two->stop();
}

TEST_F(MdnsNetns, OnlyTheJoinedInterfaceIsHeardEvenWhenAnotherSocketJoinedElsewhere) {
  // Host 1 has a second interface to a host "far" on another subnet, and some other program on
  // host 1 listens for multicast DNS there. Our engine joined the group on the first interface
  // only, so what "far" announces must not reach it.
  ASSERT_EQ(std::system((testnet() + " link " + TAG + " 1 far 10.98.0.1/24 10.98.0.2/24 >/dev/null 2>&1").c_str()), 0);
  auto other_program = in_host(1, [] {
    auto socket = std::make_unique<net::Socket>(net::Socket::udp());
    socket->set_reuse_address(true);
    socket->set_reuse_port(true);
    socket->bind("0.0.0.0", 5353);
    socket->join_multicast("224.0.0.251", "10.98.0.1");
    return socket;
  });
  auto a = in_host(1, [] { return std::make_unique<Engine>("10.99.0.1"); });
  auto near = in_host(2, [] { return std::make_unique<Engine>("10.99.0.2"); });
  auto far = in_host("far", [] { return std::make_unique<Engine>("10.98.0.2"); });

  std::mutex mutex;
  std::set<std::string> seen_by_a;
  auto browser = a->browse(TYPE, [&](Engine&, const std::string&, const std::string& name, ServiceStateChange) {
    std::lock_guard lock(mutex);
    seen_by_a.insert(name);
  });
  ServiceInfo info_far{TYPE, "Far." + TYPE, 4003, {{"name", "Far"}}, {"10.98.0.2"}, ""};
  ServiceInfo info_near{TYPE, "Near." + TYPE, 4004, {{"name", "Near"}}, {"10.99.0.2"}, ""};
  auto registered_far = std::async(std::launch::async, [&] { far->register_service(info_far); });
  near->register_service(info_near);
  registered_far.get();
  ASSERT_TRUE(eventually([&] { std::lock_guard lock(mutex); return seen_by_a.count("Near." + TYPE) == 1; }, seconds(5)));
  // "far" announced once when registered and again a second later; give both time to arrive.
  std::this_thread::sleep_for(milliseconds(1500));
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(seen_by_a.count("Far." + TYPE), 0U);
  }
  browser->cancel();
  a->close();
  near->close();
  far->close();
}

}  // namespace
}  // namespace vantrel::mdns
