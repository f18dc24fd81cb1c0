// The "Add by address…" box's logic: typed text to a message or an address to probe, in the
// user's language, and the probes run off the calling thread.
#include "app/logic/add_address.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "core/i18n/i18n.h"

namespace vantrel::app {
namespace {

// One row: the text typed, whether it yields an address to probe, and the exact message expected.
struct TypedCase {
  const char* typed;
  bool probed;
  const char* message;
};

TEST(CheckTypedAddress, MessagesAndTheAddressToProbe) {
  PeerSnapshot peers;
  peers.store({{"Desk", "10.0.0.2", 5000, "pc"}});
  ASSERT_TRUE(peers.add_by_hand({"10.0.0.9", 6000}));
  const TypedCase cases[] = {
      {"10.0.0.3:5000", true, "Checking 10.0.0.3:5000…"},
      {"  192.168.1.20:50000 \n", true, "Checking 192.168.1.20:50000…"},
      {"10.0.0.2:5001", true, "Checking 10.0.0.2:5001…"},
      {"", false, "Enter an IPv4 address and a port, such as 192.168.1.20:50000."},
      {"Desk", false, "Enter an IPv4 address and a port, such as 192.168.1.20:50000."},
      {"10.0.0.3", false, "Enter an IPv4 address and a port, such as 192.168.1.20:50000."},
      {"10.0.0.3:70000", false, "Enter an IPv4 address and a port, such as 192.168.1.20:50000."},
      {"8.8.8.8:53", false,
       "8.8.8.8:53 is not on the local network: only private, link-local and loopback addresses can be used."},
      {"10.0.0.2:5000", false, "10.0.0.2:5000 is already in the list."},
      {"10.0.0.9:6000", false, "10.0.0.9:6000 is already in the list."},
  };
  for (const auto& c : cases) {
    const TypedAddress verdict = check_typed_address(c.typed, peers);
    EXPECT_EQ(verdict.to_probe.has_value(), c.probed) << c.typed;
    EXPECT_EQ(verdict.message, c.message) << c.typed;
  }
  // The table checks only whether there is an address; this checks its value, with the leading
  // space gone.
  EXPECT_EQ(check_typed_address(" 10.0.0.3:5000", peers).to_probe, (host_port::HostPort{"10.0.0.3", 5000}));
  EXPECT_EQ(unreachable_message({"10.0.0.3", 5000}),
            "Nothing answers at 10.0.0.3:5000. Check the address and the port, and that Vantrel is running on the "
            "other device.");
}

TEST(CheckTypedAddress, InTheUsersLanguage) {
  i18n::set_locale("ja");
  PeerSnapshot peers;
  EXPECT_EQ(check_typed_address("8.8.8.8:53", peers).message,
            "8.8.8.8:53 はローカルネットワーク上にありません。プライベート、リンクローカル、ループバックのアドレスのみ使用できます。");
  EXPECT_EQ(check_typed_address("10.0.0.3:5000", peers).message, "10.0.0.3:5000 を確認しています…");
  // The locale outlives this test, so English is put back for the others; EXPECT rather than
  // ASSERT lets this line run after a mismatch.
  i18n::set_locale("en");
}

// The probe is a stub that answers true for port 1 only, so the two starts must deliver one true
// and one false, in either order. Leaving the inner scope destroys the prober, and the count taken
// right after it shows that the destructor waited for both deliveries.
TEST(AddressProberTest, AnswersArriveFromAnotherThreadAndTheDestructorWaitsForThem) {
  const auto caller = std::this_thread::get_id();
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<host_port::HostPort, bool>> answers;
  std::atomic<bool> off_thread{true};
  {
    AddressProber prober([](const host_port::HostPort& address) { return address.port == 1; });
    const auto deliver = [&](const host_port::HostPort& address, bool answered) {
      if (std::this_thread::get_id() == caller) off_thread = false;
      // Deliveries may come from more than one thread, so the vector is filled under the mutex.
      const std::lock_guard lock(mutex);
      answers.emplace_back(address, answered);
      changed.notify_all();
    };
    prober.start({"10.0.0.1", 1}, deliver);
    prober.start({"10.0.0.1", 2}, deliver);
  }
  // The prober is gone: both probes have delivered.
  ASSERT_EQ(answers.size(), 2u);
  for (const auto& [address, answered] : answers) EXPECT_EQ(answered, address.port == 1);
  EXPECT_TRUE(off_thread);
}

}  // namespace
}  // namespace vantrel::app
