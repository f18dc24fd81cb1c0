// Start-up and shutdown of the app's services: statuses, "only what is set", order.
#include "app/logic/services.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include "app/logic/status.h"
#include "core/errors.h"
#include "tests/support/fake_mdns.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace vantrel::app {
namespace {

using namespace std::chrono_literals;

// A receiver on a temporary folder and a discovery manager named "Desk" on an in-memory
// network; either maker can be told to fail.
class ServicesTest : public ::testing::Test {
 protected:
  // The two failures strike at different depths. A failing receiver throws in its maker, so no
  // receiver object ever exists; failing discovery throws only when the manager asks for its
  // engine, after the manager itself has been built.
  ServiceFactory factory(bool receiver_fails = false, bool discovery_fails = false) {
    ServiceFactory f;
    f.make_receiver = [this, receiver_fails] {
      if (receiver_fails) throw OtherError("cannot create download folder");
      return std::make_unique<receiver::FileReceiverServer>(dir.path());
    };
    f.make_discovery = [this, discovery_fails](int port) {
      return std::make_unique<discovery::DiscoveryManager>(
          port, "Desk", "pc", discovery::PeersChangedHandler{},
          discovery::DiscoverySettings{
              .make_engine = [this, discovery_fails](const std::string& address) -> std::unique_ptr<mdns::Engine> {
                if (discovery_fails) throw OtherError("no multicast here");
                return net.engine(address, 7);
              },
              .local_ip = [] { return std::string("10.0.0.1"); },
          });
    };
    f.local_ip = [] { return std::string("10.0.0.1"); };
    return f;
  }

  // The manager's start waits through probing on the network's clock: run the clock meanwhile.
  Status start_sync(AppServices& services) {
    // The start blocks until simulated time passes, so it needs its own thread while this one
    // moves the clock. Each turn waits at most 1 ms of real time and then advances the network by
    // 10 ms; get() also rethrows whatever the start threw.
    auto started = std::async(std::launch::async, [&] { return services._start_services_sync(); });
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (started.wait_for(1ms) != std::future_status::ready && std::chrono::steady_clock::now() < give_up)
      net.advance(10ms);
    return started.get();
  }

  // Services are locals of the test bodies and so are destroyed before these two members, which
  // their receiver folder and engines depend on.
  test::TempDir dir;
  test::FakeNetwork net;
};

TEST_F(ServicesTest, ReadyStatusNamesDeviceAddressAndPort) {
  test::LogCapture logs;
  AppServices services(factory());
  const Status status = start_sync(services);
  ASSERT_TRUE(services.receiver());
  ASSERT_TRUE(services.discovery());
  const int port = services.receiver()->port;
  EXPECT_GT(port, 0);
  EXPECT_EQ(status, (Status{"✅", "Ready — send or receive files", "Desk  •  10.0.0.1:" + std::to_string(port),
                            "10.0.0.1:" + std::to_string(port)}));
  EXPECT_TRUE(logs.has("vantrel.ui", "INFO", "Ready: " + status.sub));
}

TEST_F(ServicesTest, FailedStartKeepsWhatStartedAndShutdownStopsOnlyThat) {
  // The receiver comes first: when it fails, discovery is not made either, although its maker
  // would work. When discovery fails, both objects stay set and the receiver is still there for
  // shutdown to stop.
  const struct {
    const char* name;
    bool receiver_fails;
    bool discovery_fails;
    const char* error;
    bool receiver_set;
    bool discovery_set;
  } cases[] = {
      {"receiver", true, false, "cannot create download folder", false, false},
      {"discovery", false, true, "no multicast here", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture logs;
    AppServices services(factory(c.receiver_fails, c.discovery_fails));
    const Status status = start_sync(services);
    EXPECT_EQ(status, (Status{"❌", std::string("Error: ") + c.error, "", ""}));
    EXPECT_TRUE(logs.has("vantrel.ui", "ERROR", std::string("Failed to start services: ") + c.error));
    EXPECT_EQ(static_cast<bool>(services.receiver()), c.receiver_set);
    EXPECT_EQ(static_cast<bool>(services.discovery()), c.discovery_set);
    services.shutdown();
    services.shutdown();  // a second quit finds nothing left to stop
    EXPECT_EQ(logs.contains("TCP server stopped"), c.receiver_set);
  }
}

TEST_F(ServicesTest, ShutdownStopsDiscoveryBeforeTheReceiver) {
  AppServices services(factory());
  start_sync(services);
  // Capturing begins after the start, so only messages from the shutdown are searched.
  test::LogCapture logs;
  services.shutdown();
  const auto messages = logs.messages();
  // Gives the index of the first message containing the text, or -1. Both results must be checked
  // against 0 before they are compared, because a missing unregister message, at -1, would pass as
  // earlier than the receiver's stop.
  const auto position = [&](const std::string& text) {
    for (std::size_t i = 0; i < messages.size(); ++i)
      if (messages[i].find(text) != std::string::npos) return static_cast<long>(i);
    return -1L;
  };
  ASSERT_GE(position("Unregistering mDNS service"), 0);
  ASSERT_GE(position("TCP server stopped"), 0);
  EXPECT_LT(position("Unregistering mDNS service"), position("TCP server stopped"));
}

TEST_F(ServicesTest, QuitDuringADiscoveryStartThatNeverEndsReturnsAtOnce) {
  // The network's clock stands still, so the registration never gets past its first probe, as
  // on a network where a host answers each of our probes.
  AppServices services(factory());
  std::promise<Status> reported;
  services._start_services([&](Status s) { reported.set_value(std::move(s)); });
  // An mDNS probe is a query that carries the proposed records in its authority section, which
  // sets it apart from ordinary queries and from announcements.
  const auto probed = [&] {
    for (const auto& p : net.packets())
      if (p.message && !p.message->is_response() && !p.message->authorities.empty()) return true;
    return false;
  };
  // Time moves 1 ms a turn only until the first probe is seen, then stops, which leaves the
  // registration waiting in mid-probe when shutdown is called.
  for (int i = 0; i < 3000 && !probed(); ++i) {
    net.clock().advance(1ms);
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(probed());
  // Shutdown runs on a thread of its own so that a blocked one shows up as a 5 s timeout instead
  // of hanging the test here. The final get() needs it to end, hence the clock is moved on in the
  // slow case.
  auto quit = std::async(std::launch::async, [&] { services.shutdown(); });
  const bool quick = quit.wait_for(5s) == std::future_status::ready;
  if (!quick) net.advance(60s, 100ms);  // lets the failing run end
  EXPECT_TRUE(quick) << "shutdown waited for the registration";
  quit.get();
}

TEST_F(ServicesTest, QuitBeforeStartStopsNothingAndAStartAfterwardsMakesNothing) {
  test::LogCapture logs;
  AppServices services(factory());
  services.shutdown();
  // Called directly, without start_sync: after a shutdown the start returns the starting status
  // before making anything, so no probing waits for the clock.
  const Status status = services._start_services_sync();
  EXPECT_EQ(status, starting_status());
  EXPECT_FALSE(services.receiver());
  EXPECT_FALSE(services.discovery());
  EXPECT_FALSE(logs.contains("TCP server"));
}

TEST_F(ServicesTest, BackgroundStartReportsOnItsThreadAndDestructionJoinsIt) {
  std::promise<Status> reported;
  std::thread::id reporter;
  {
    // Discovery is made to fail so that the background start ends by itself; a working one would
    // wait for a clock that nobody advances here.
    AppServices services(factory(false, true));
    services._start_services([&](Status s) {
      // Written before set_value, so the id is in place once the future is ready.
      reporter = std::this_thread::get_id();
      reported.set_value(std::move(s));
    });
    auto future = reported.get_future();
    ASSERT_EQ(future.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(future.get().icon, "❌");
  }
  EXPECT_NE(reporter, std::this_thread::get_id());
}

TEST(StatusModel, IdleStatusAndRestore) {
  StatusModel model;
  EXPECT_FALSE(model.idle_status());
  EXPECT_EQ(model._restore_idle_status(), (Status{"📡", "Starting…", "", ""}));
  EXPECT_FALSE(model.idle_status());  // restoring does not make the starting status the idle one
  const Status failed = failure_status("boom");
  // Setting a status also records it as the idle one, failures included, so the restore below
  // returns it instead of the starting status.
  model._set_status(failed);
  EXPECT_EQ(model._restore_idle_status(), failed);
  EXPECT_EQ(failed, (Status{"❌", "Error: boom", "", ""}));
}

}  // namespace
}  // namespace vantrel::app
