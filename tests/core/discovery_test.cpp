#include "core/discovery.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <optional>

#include "core/errors.h"
#include "core/mdns/cache.h"
#include "core/mdns/engine.h"
#include "core/net/socket.h"
#include "tests/support/fake_mdns.h"
#include "tests/support/log_capture.h"

namespace vantrel::discovery {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using test::FakeNetwork;

const std::string TYPE = SERVICE_TYPE;

// Changes records every table a manager reported through its peer-change handler.
struct Changes {
  std::mutex mutex;
  std::vector<std::vector<DiscoveredPeer>> calls;
  DiscoveryManager* manager = nullptr;  // set once the manager exists, before it starts
  PeersChangedHandler handler() {
    return [this](std::vector<DiscoveredPeer> peers) {
      // The lock is not held during the call: reading the table again must not block.
      EXPECT_EQ(manager->peers(), peers);
      std::lock_guard lock(mutex);
      calls.push_back(std::move(peers));
    };
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return calls.size();
  }
};

// A host without the program that announces records straight onto the network.
struct Outsider {
  FakeNetwork& net;
  // `from` is the sender's address when it is not `address`; `host` the SRV target's name when
  // not "h<last byte of address>.local.".
  void announce(const std::string& instance, std::uint32_t address, std::uint16_t port, std::vector<std::string> txt,
                std::uint32_t ttl = 120, std::uint32_t from = 0, std::string host = "") {
    using namespace mdns;
    if (host.empty()) host = "h" + std::to_string(address & 0xFF) + ".local.";
    Record ptr;
    ptr.name = parse_name(TYPE);
    ptr.type = rr::PTR;
    ptr.ttl = ttl == 0 ? 0 : 4500;
    ptr.target = parse_name(TYPE);
    ptr.target.insert(ptr.target.begin(), instance);
    Record srv;
    srv.name = ptr.target;
    srv.type = rr::SRV;
    srv.cache_flush = true;
    srv.ttl = ttl;
    srv.port = port;
    srv.target = parse_name(host);
    Record text = srv;
    text.type = rr::TXT;
    text.strings = std::move(txt);
    Record a;
    a.name = parse_name(host);
    a.type = rr::A;
    a.cache_flush = true;
    a.ttl = ttl;
    a.address = address;
    Message m;
    m.flags = FLAGS_RESPONSE;
    m.answers = {ptr, srv, text, a};
    net.inject(encode(m), net::Endpoint{net::format_ipv4(from != 0 ? from : address), MDNS_PORT});
    net.settle();
  }
  void goodbye(const std::string& instance, std::uint32_t address) { announce(instance, address, 1, {}, 0); }
};

constexpr std::uint32_t ip(int last) { return 0x0A000000u | static_cast<std::uint32_t>(last); }

class DiscoveryManagerTest : public ::testing::Test {
 protected:
  std::unique_ptr<DiscoveryManager> make(const std::string& address, int port, std::optional<std::string> name,
                                         std::string platform = "pc", Changes* changes = nullptr,
                                         Mode mode = Mode::announce_and_browse) {
    DiscoverySettings settings{
        .mode = mode,
        .make_engine =
            [this](const std::string& a) {
              engine_addresses.push_back(a);
              return net.engine(a, ++seed);
            },
        .local_ip = [address] { return address; },
    };
    auto m = std::make_unique<DiscoveryManager>(port, std::move(name), std::move(platform),
                                                changes ? changes->handler() : PeersChangedHandler{}, settings);
    if (changes) changes->manager = m.get();
    return m;
  }
  // start() blocks through probing, which runs on the test clock: advance it meanwhile.
  void start(DiscoveryManager& m) {
    auto started = std::async(std::launch::async, [&m] { m.start(); });
    // Bounded by real time: the starting thread may create its engine only after a while.
    const auto give_up = std::chrono::steady_clock::now() + seconds(30);
    while (started.wait_for(milliseconds(1)) != std::future_status::ready && std::chrono::steady_clock::now() < give_up)
      net.advance(milliseconds(10));
    started.get();
    net.advance(milliseconds(300));
  }

  // resolve() waits on the test clock too.
  std::optional<mdns::ServiceInfo> resolve(mdns::Engine& engine, const std::string& name) {
    auto resolved = std::async(std::launch::async, [&] { return engine.resolve(TYPE, name); });
    const auto give_up = std::chrono::steady_clock::now() + seconds(30);
    while (resolved.wait_for(milliseconds(1)) != std::future_status::ready && std::chrono::steady_clock::now() < give_up)
      net.advance(milliseconds(10));
    return resolved.get();
  }

  FakeNetwork net;
  Outsider outsider{net};
  std::uint64_t seed = 0;
  std::vector<std::string> engine_addresses;
};

TEST_F(DiscoveryManagerTest, StartAnnouncesTheRecordAndLogsEachStep) {
  test::LogCapture logs;
  auto m = make("10.0.0.1", 40123, "Desk");
  start(*m);
  EXPECT_TRUE(logs.has("vantrel.discovery", "INFO",
                       "Starting mDNS: announce _vantrel._tcp.local. as 'Desk' on 10.0.0.1:40123, and browse for peers"));
  EXPECT_TRUE(logs.has("vantrel.discovery", "INFO", "mDNS service registered: Desk._vantrel._tcp.local."));
  EXPECT_TRUE(logs.has("vantrel.discovery", "INFO", "mDNS browser started for _vantrel._tcp.local."));
  EXPECT_EQ(engine_addresses, std::vector<std::string>{"10.0.0.1"});
  ASSERT_TRUE(m->_info);
  EXPECT_EQ(m->_info->name, "Desk._vantrel._tcp.local.");
  EXPECT_EQ(m->_info->addresses, std::vector<std::string>{"10.0.0.1"});
  EXPECT_EQ(m->_info->properties, (std::vector<mdns::TxtEntry>{{"version", "1"}, {"platform", "pc"}, {"name", "Desk"}}));

  // What the LAN sees: the record resolves to our port, TXT in order, and our address.
  auto watcher = net.engine("10.0.0.7", 99);
  const auto seen = resolve(*watcher, "Desk." + TYPE);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->port, 40123);
  EXPECT_EQ(seen->addresses, std::vector<std::string>{"10.0.0.1"});
  EXPECT_EQ(seen->properties, m->_info->properties);
  EXPECT_TRUE(m->peers().empty()) << "our own announcement is not a peer";
}

TEST_F(DiscoveryManagerTest, TwoNodesListEachOtherAndNotThemselves) {
  test::LogCapture logs;
  Changes changes;
  auto a = make("10.0.0.1", 4001, "Alpha", "pc", &changes);
  auto b = make("10.0.0.2", 4002, "Beta", "android");
  start(*a);
  start(*b);
  net.advance(seconds(2));
  EXPECT_EQ(a->peers(), (std::vector<DiscoveredPeer>{{"Beta", "10.0.0.2", 4002, "android"}}));
  EXPECT_EQ(b->peers(), (std::vector<DiscoveredPeer>{{"Alpha", "10.0.0.1", 4001, "pc"}}));
  EXPECT_EQ(changes.count(), 1u);
  EXPECT_TRUE(logs.has("vantrel.discovery", "INFO", "Peer discovered: Beta (10.0.0.2:4002, android)"));
  a->stop();
  b->stop();
}

TEST_F(DiscoveryManagerTest, OwnRecordIsDroppedAlsoAfterARename) {
  test::LogCapture logs;
  auto first = make("10.0.0.1", 4001, "Twin");
  auto second = make("10.0.0.2", 4002, "Twin");
  start(*first);
  start(*second);
  net.advance(seconds(2));
  EXPECT_EQ(second->_info->name, "Twin (2)." + TYPE);
  EXPECT_EQ(second->announced_name(), "Twin (2)");
  EXPECT_EQ(first->announced_name(), "Twin");
  EXPECT_TRUE(logs.has("vantrel.discovery", "INFO", "mDNS service registered: Twin (2)._vantrel._tcp.local."));
  EXPECT_EQ(second->peers(), (std::vector<DiscoveredPeer>{{"Twin", "10.0.0.1", 4001, "pc"}}));
  EXPECT_EQ(first->peers(), (std::vector<DiscoveredPeer>{{"Twin", "10.0.0.2", 4002, "pc"}}));
}

// Two announced nodes of one name meet (a laptop wakes up on the other's network): one of them
// takes a new name, and neither lists itself under either name, nor keeps its new name up
// after it stopped.
TEST_F(DiscoveryManagerTest, ARenameAfterAnnouncingKeepsUsOutOfOurOwnList) {
  auto first = make("10.0.0.1", 4001, "Desk");
  auto second = make("10.0.0.2", 4002, "Desk");
  std::atomic<bool> apart{true};
  // Neither hears the other: both announce "Desk".
  start(*first);
  net.set_drop([&](const test::SentPacket& p) { return apart && (p.from.host == "10.0.0.1" || p.from.host == "10.0.0.2"); });
  start(*second);
  ASSERT_EQ(first->announced_name(), "Desk");
  ASSERT_EQ(second->announced_name(), "Desk");
  apart = false;
  net.advance(seconds(40), milliseconds(50));
  const std::vector<std::string> names = {first->announced_name(), second->announced_name()};
  EXPECT_TRUE(names == (std::vector<std::string>{"Desk", "Desk (2)"}) || names == (std::vector<std::string>{"Desk (2)", "Desk"}))
      << names[0] << ", " << names[1];
  auto& renamed = first->announced_name() == "Desk (2)" ? first : second;
  auto& other = &renamed == &first ? second : first;
  const std::string renamed_host = &renamed == &first ? "10.0.0.1" : "10.0.0.2";
  for (const auto& p : renamed->peers()) EXPECT_NE(p.host, renamed_host) << "the renamed node lists itself";
  EXPECT_EQ(other->peers(), (std::vector<DiscoveredPeer>{{"Desk", renamed_host, &renamed == &first ? 4001 : 4002, "pc"}}));
  // The renamed one stops: its goodbye is for the name it now has.
  renamed->stop();
  net.advance(seconds(2));
  EXPECT_TRUE(other->peers().empty());
}

TEST_F(DiscoveryManagerTest, TableKeepsFirstSightOrderAndReplacesPerHostInPlace) {
  Changes changes;
  auto m = make("10.0.0.1", 4000, "Me", "pc", &changes);
  start(*m);
  test::LogCapture logs;
  outsider.announce("Front", ip(8), 1, {"name=Front"});
  outsider.announce("Old", ip(9), 2, {"name=Old"});
  outsider.announce("Tail", ip(10), 3, {"name=Tail"});
  // A second instance from the same address takes the first one's place.
  outsider.announce("New", ip(9), 4, {"name=New"});
  EXPECT_EQ(m->peers(), (std::vector<DiscoveredPeer>{{"Front", "10.0.0.8", 1, "unknown"},
                                                     {"New", "10.0.0.9", 4, "unknown"},
                                                     {"Tail", "10.0.0.10", 3, "unknown"}}));
  // An update of a known host replaces it in place, logs again and calls back.
  net.advance(seconds(2));
  const auto calls = changes.count();
  outsider.announce("Front", ip(8), 1, {"name=Front", "platform=pc"});
  EXPECT_EQ(m->peers().front(), (DiscoveredPeer{"Front", "10.0.0.8", 1, "pc"}));
  EXPECT_EQ(changes.count(), calls + 1);
  EXPECT_TRUE(logs.has("vantrel.discovery", "INFO", "Peer discovered: Front (10.0.0.8:1, pc)"));
  // A host that left and came back goes to the end.
  outsider.goodbye("Front", ip(8));
  net.advance(seconds(2));
  EXPECT_TRUE(logs.has("vantrel.discovery", "INFO", "Peer removed: Front"));
  outsider.announce("Front", ip(8), 1, {"name=Front"});
  ASSERT_EQ(m->peers().size(), 3u);
  EXPECT_EQ(m->peers().back().host, "10.0.0.8");
}

TEST_F(DiscoveryManagerTest, NameAndPlatformFallbacks) {
  auto m = make("10.0.0.1", 4000, "Me");
  start(*m);
  struct Case {
    const char* what;
    std::string instance;
    std::vector<std::string> txt;
    std::string name, platform;
  };
  const Case cases[] = {
      {"no properties", "Laptop.Home", {}, "Laptop", "unknown"},
      {"empty TXT name", "Blank", {"name=", "platform=pc"}, "", "pc"},
      {"both given", "Phone", {"name=Büro", "platform=android"}, "Büro", "android"},
      {"name key without value", "Bare", {"name", "platform=pc"}, "", "pc"},
      {"platform key without value", "NoPlat", {"platform"}, "NoPlat", ""},
      {"invalid UTF-8 decoded leniently", "Broken", {"name=\xff\xfe" "X", "platform=pc"}, "\xEF\xBF\xBD\xEF\xBF\xBDX", "pc"},
      {"unknown keys ignored", "Extra", {"version=1", "colour=teal"}, "Extra", "unknown"},
  };
  int last = 20;
  for (const auto& c : cases) {
    const std::uint32_t address = ip(++last);
    outsider.announce(c.instance, address, 7, c.txt);
    const auto peers = m->peers();
    auto it = std::find_if(peers.begin(), peers.end(), [&](const DiscoveredPeer& p) { return p.host == net::format_ipv4(address); });
    ASSERT_NE(it, peers.end()) << c.what;
    EXPECT_EQ(it->name, c.name) << c.what;
    EXPECT_EQ(it->platform, c.platform) << c.what;
  }
  // Browsing went on after the broken name: a later peer still arrives.
  outsider.announce("After", ip(60), 7, {"name=After"});
  EXPECT_EQ(m->peers().back().name, "After");
}

// How many files of a batch a peer takes at once: what it announces when that is a number the
// wire can carry, else one at a time, which is also what peers that say nothing get.
TEST_F(DiscoveryManagerTest, FilesInFlightComeFromTheTxtKey) {
  auto m = make("10.0.0.1", 4000, "Me");
  start(*m);
  const std::pair<std::vector<std::string>, std::size_t> cases[] = {
      {{"name=Phone", "platform=android"}, 1}, {{"par=8"}, 8},     {{"par=3", "par=9"}, 3},
      {{"par=0"}, 1},                          {{"par"}, 1},       {{"par="}, 1},
      {{"par=65535"}, 65535},                  {{"par=65536"}, 1}, {{"par=-2"}, 1},
      {{"par=4x"}, 1},                         {{"par=99999999999999999999"}, 1},
  };
  int last = 20;
  for (const auto& [txt, expected] : cases) {
    const std::uint32_t address = ip(++last);
    outsider.announce("Peer" + std::to_string(last), address, 7, txt);
    const auto peers = m->peers();
    auto it = std::find_if(peers.begin(), peers.end(), [&](const DiscoveredPeer& p) { return p.host == net::format_ipv4(address); });
    ASSERT_NE(it, peers.end()) << txt.front();
    EXPECT_EQ(it->files_in_flight, expected) << txt.front();
  }

  // Our own nodes announce the key only when given a number, and read it back.
  DiscoverySettings settings{.make_engine = [this](const std::string& a) { return net.engine(a, ++seed); },
                             .local_ip = [] { return std::string("10.0.0.9"); },
                             .files_in_flight = 6};
  DiscoveryManager told(4009, "Told", "pc", {}, settings);
  start(told);
  EXPECT_EQ(told._info->properties, (std::vector<mdns::TxtEntry>{
                                        {"version", "1"}, {"platform", "pc"}, {"name", "Told"}, {"par", "6"}}));
  net.advance(seconds(2));
  const auto peers = m->peers();
  auto it = std::find_if(peers.begin(), peers.end(), [](const DiscoveredPeer& p) { return p.name == "Told"; });
  ASSERT_NE(it, peers.end());
  EXPECT_EQ(it->files_in_flight, 6u);
  told.stop();
  m->stop();
}

// Encryption is announced by enc=1 alone, and our nodes announce it with their device id hint
// only when given one; both are read back as hints.
TEST_F(DiscoveryManagerTest, EncryptionAndDeviceHintComeFromTheTxtKeys) {
  auto m = make("10.0.0.1", 4000, "Me");
  start(*m);
  const struct {
    std::vector<std::string> txt;
    bool encrypted;
    std::string hint;
  } cases[] = {
      {{"name=Phone", "platform=android"}, false, ""},
      {{"enc=1", "id=MFRGGZDF"}, true, "MFRGGZDF"},
      {{"enc=2"}, false, ""},
      {{"enc"}, false, ""},
      {{"enc=1", "enc=0"}, true, ""},
      {{"enc=0", "enc=1", "id="}, false, ""},
  };
  int last = 40;
  for (const auto& c : cases) {
    const std::uint32_t address = ip(++last);
    outsider.announce("Peer" + std::to_string(last), address, 7, c.txt);
    const auto peers = m->peers();
    auto it = std::find_if(peers.begin(), peers.end(), [&](const DiscoveredPeer& p) { return p.host == net::format_ipv4(address); });
    ASSERT_NE(it, peers.end()) << c.txt.front();
    EXPECT_EQ(it->encrypted, c.encrypted) << c.txt.front();
    EXPECT_EQ(it->device_hint, c.hint) << c.txt.front();
  }

  DiscoverySettings settings{.make_engine = [this](const std::string& a) { return net.engine(a, ++seed); },
                             .local_ip = [] { return std::string("10.0.0.9"); },
                             .device_hint = "ABCDEFGH"};
  DiscoveryManager told(4009, "Told", "pc", {}, settings);
  start(told);
  EXPECT_EQ(told._info->properties,
            (std::vector<mdns::TxtEntry>{
                {"version", "1"}, {"platform", "pc"}, {"name", "Told"}, {"enc", "1"}, {"id", "ABCDEFGH"}}));
  net.advance(seconds(2));
  const auto peers = m->peers();
  auto it = std::find_if(peers.begin(), peers.end(), [](const DiscoveredPeer& p) { return p.name == "Told"; });
  ASSERT_NE(it, peers.end());
  EXPECT_TRUE(it->encrypted);
  EXPECT_EQ(it->device_hint, "ABCDEFGH");
  told.stop();
  m->stop();
}

// A goodbye removes exactly the entries of the instance that left, whatever they are called.
TEST_F(DiscoveryManagerTest, RemovalTakesTheEntriesOfTheInstanceThatLeft) {
  Changes changes;
  auto m = make("10.0.0.1", 4000, "Me", "pc", &changes);
  start(*m);
  outsider.announce("Same", ip(5), 1, {"name=Same"});
  outsider.announce("Same (2)", ip(6), 1, {"name=Same"});
  outsider.announce("Dotted.Name", ip(7), 1, {"name=Dotted.Name"});
  outsider.announce("Labelled", ip(8), 1, {"name=Different"});
  outsider.announce("Renamed (2)", ip(9), 1, {"name=Renamed"});
  ASSERT_EQ(m->peers().size(), 5u);
  test::LogCapture logs;
  struct Step {
    std::string instance;
    std::uint32_t address;
    std::string logged;               // the name in "Peer removed: %s"
    std::vector<std::string> remain;  // hosts still listed, in table order
  };
  const Step steps[] = {
      // Of two hosts with one display name, only the one that left goes.
      {"Same", ip(5), "Same", {"10.0.0.6", "10.0.0.7", "10.0.0.8", "10.0.0.9"}},
      // A name with a dot, a TXT name unlike the instance, an instance renamed after a conflict.
      {"Dotted.Name", ip(7), "Dotted.Name", {"10.0.0.6", "10.0.0.8", "10.0.0.9"}},
      {"Labelled", ip(8), "Different", {"10.0.0.6", "10.0.0.9"}},
      {"Renamed (2)", ip(9), "Renamed", {"10.0.0.6"}},
      {"Same (2)", ip(6), "Same", {}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.instance);
    const auto before = changes.count();
    outsider.goodbye(step.instance, step.address);
    net.advance(seconds(2));
    std::vector<std::string> hosts;
    for (const auto& p : m->peers()) hosts.push_back(p.host);
    EXPECT_EQ(hosts, step.remain);
    EXPECT_EQ(changes.count(), before + 1);
    EXPECT_TRUE(logs.has("vantrel.discovery", "INFO", "Peer removed: " + step.logged));
  }
  // A removal that matches nothing changes nothing and calls nothing; names match without
  // regard to ASCII letter case, as DNS names do.
  outsider.announce("Back", ip(5), 1, {"name=Back"});
  const auto before = changes.count();
  m->_remove_peer_by_instance("Gone." + TYPE);
  EXPECT_EQ(changes.count(), before);
  m->_remove_peer_by_instance("BACK." + TYPE);
  EXPECT_TRUE(m->peers().empty());
  EXPECT_EQ(changes.count(), before + 1);
}

// An entry whose host is taken over by another instance belongs to that instance from then on.
TEST_F(DiscoveryManagerTest, ReplacedEntryGoesWithItsNewInstance) {
  auto m = make("10.0.0.1", 4000, "Me");
  start(*m);
  outsider.announce("First", ip(9), 1, {"name=First"});
  outsider.announce("Second", ip(9), 2, {"name=Second"});
  ASSERT_EQ(m->peers(), (std::vector<DiscoveredPeer>{{"Second", "10.0.0.9", 2, "unknown"}}));
  outsider.goodbye("First", ip(9));
  net.advance(seconds(2));
  EXPECT_EQ(m->peers().size(), 1u) << "the first instance's goodbye no longer matches";
  outsider.goodbye("Second", ip(9));
  net.advance(seconds(2));
  EXPECT_TRUE(m->peers().empty());
}

// Browse-only: peers are listed, nothing is announced.
TEST_F(DiscoveryManagerTest, BrowseOnlyListsPeersWithoutAnnouncing) {
  test::LogCapture logs;
  auto other = make("10.0.0.2", 4002, "Other");
  start(*other);
  auto looker = make("10.0.0.1", 4001, "Looker", "pc", nullptr, Mode::browse_only);
  start(*looker);
  net.advance(seconds(2));
  EXPECT_EQ(looker->peers(), (std::vector<DiscoveredPeer>{{"Other", "10.0.0.2", 4002, "pc"}}));
  EXPECT_TRUE(other->peers().empty()) << "the browse-only node is not announced";
  EXPECT_EQ(looker->announced_name(), "");
  EXPECT_FALSE(logs.contains("announce _vantrel._tcp.local. as 'Looker'"));
  EXPECT_TRUE(logs.has("vantrel.discovery", "INFO", "mDNS browser started for _vantrel._tcp.local."));
  looker->stop();
  EXPECT_TRUE(looker->peers().empty());
  EXPECT_FALSE(logs.contains("Unregistering mDNS service"));
}

TEST_F(DiscoveryManagerTest, StopWithdrawsUsEmptiesTheTableAndCallsNothing) {
  Changes a_changes, b_changes;
  auto a = make("10.0.0.1", 4001, "Alpha", "pc", &a_changes);
  auto b = make("10.0.0.2", 4002, "Beta", "pc", &b_changes);
  start(*a);
  start(*b);
  net.advance(seconds(2));
  ASSERT_EQ(b->peers().size(), 1u);
  test::LogCapture logs;
  const auto a_calls = a_changes.count();
  const mdns::TimePoint stopped = net.clock().now();
  a->stop();
  EXPECT_TRUE(logs.has("vantrel.discovery", "INFO", "Unregistering mDNS service"));
  EXPECT_TRUE(a->peers().empty());
  EXPECT_FALSE(a->_mdns);
  EXPECT_FALSE(a->_info);
  EXPECT_FALSE(a->_browser);
  EXPECT_EQ(a->announced_name(), "");
  EXPECT_EQ(a_changes.count(), a_calls) << "stop does not call back";
  net.advance(milliseconds(990));
  EXPECT_EQ(b->peers().size(), 1u);
  net.advance(milliseconds(20));
  EXPECT_TRUE(b->peers().empty()) << "the goodbye removes us one second later";
  EXPECT_LE(net.clock().now() - stopped, milliseconds(1010));
  a->stop();  // twice is harmless
}

TEST_F(DiscoveryManagerTest, StopBeforeStartIsHarmless) {
  DiscoveryManager never(4000, "Idle");
  never.stop();
  never.stop();
  EXPECT_TRUE(never.peers().empty());
  EXPECT_FALSE(never._mdns);
}

TEST_F(DiscoveryManagerTest, DeviceNameDefaultsToTheHostName) {
  EXPECT_FALSE(machine_host_name().empty());
  struct Case {
    std::optional<std::string> given;
    std::string expected;
  };
  const Case cases[] = {{std::nullopt, machine_host_name()}, {"", machine_host_name()}, {"Mine", "Mine"}};
  for (const auto& c : cases) {
    DiscoveryManager m(1, c.given);
    EXPECT_EQ(m.device_name, c.expected);
    EXPECT_EQ(m.platform, "pc");
    EXPECT_EQ(m.port, 1);
  }
}

TEST_F(DiscoveryManagerTest, FailuresOfTheFacilityReachTheCallerAndStopEndsWhatExists) {
  DiscoveryManager m(4000, "Fails", "pc", {},
                     {.make_engine = [](const std::string&) -> std::unique_ptr<mdns::Engine> {
                        throw OtherError("no multicast here");
                      },
                      .local_ip = [] { return std::string("10.0.0.1"); }});
  EXPECT_THROW(m.start(), OtherError);
  EXPECT_TRUE(m._info) << "what was built stays until stop";
  EXPECT_FALSE(m._mdns);
  m.stop();
  m.stop();
  EXPECT_TRUE(m.peers().empty());
}

TEST_F(DiscoveryManagerTest, WithoutANetworkTheLoopbackAddressIsAnnounced) {
  auto m = make("127.0.0.1", 4000, "Offline");
  start(*m);
  EXPECT_EQ(engine_addresses, std::vector<std::string>{"127.0.0.1"});
  auto watcher = net.engine("10.0.0.7", 99);
  const auto seen = resolve(*watcher, "Offline." + TYPE);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->addresses, std::vector<std::string>{"127.0.0.1"});
}

TEST_F(DiscoveryManagerTest, UnresolvableAndAddresslessInstancesAreDroppedSilently) {
  Changes changes;
  auto m = make("10.0.0.1", 4000, "Me", "pc", &changes);
  start(*m);
  test::LogCapture logs;
  // A PTR alone: the instance comes up but never resolves.
  mdns::Record ptr;
  ptr.name = mdns::parse_name(TYPE);
  ptr.type = mdns::rr::PTR;
  ptr.ttl = 4500;
  ptr.target = mdns::parse_name("Ghost." + TYPE);
  mdns::Message msg;
  msg.flags = mdns::FLAGS_RESPONSE;
  msg.answers = {ptr};
  net.inject(mdns::encode(msg), net::Endpoint{"10.0.0.9", mdns::MDNS_PORT});
  net.advance(seconds(4), milliseconds(20));
  EXPECT_TRUE(m->peers().empty());
  EXPECT_EQ(changes.count(), 0u);
  EXPECT_FALSE(logs.contains("Peer discovered"));
}

TEST_F(DiscoveryManagerTest, InstancesThatNeverResolveHoldUpNoRealPeer) {
  auto m = make("10.0.0.1", 4000, "Me");
  start(*m);
  // A flood of instances that come up but never resolve: no service data, no address.
  mdns::Message msg;
  msg.flags = mdns::FLAGS_RESPONSE;
  for (int i = 0; i < 200; ++i) {
    mdns::Record ptr;
    ptr.name = mdns::parse_name(TYPE);
    ptr.type = mdns::rr::PTR;
    ptr.ttl = 0xFFFFFFFF;
    ptr.target = mdns::parse_name("ghost-" + std::to_string(i) + "." + TYPE);
    msg.answers.push_back(ptr);
    if (msg.answers.size() == 20) {
      net.inject(mdns::encode(msg), net::Endpoint{"10.0.0.66", mdns::MDNS_PORT});
      msg.answers.clear();
    }
  }
  net.settle();
  // A real peer is listed at once, without the clock moving through the ghosts' time-outs.
  outsider.announce("Real", ip(5), 7000, {"name=Real"});
  EXPECT_EQ(m->peers(), (std::vector<DiscoveredPeer>{{"Real", "10.0.0.5", 7000, "unknown"}}));
}

// A host on the LAN (Mallory, at .66) tries to hide or redirect a peer it does not own (Alice,
// at .5, or Carol, at .7, who announce themselves), or to slip an address into the list that a
// typed HOST:PORT would refuse. Answering for a neighbour that no host speaks for is allowed.
TEST_F(DiscoveryManagerTest, NoHostCanHideOrRedirectAnotherPeer) {
  constexpr std::uint32_t MALLORY = ip(66);
  const DiscoveredPeer alice{"Alice", "10.0.0.5", 7000, "pc"};
  const DiscoveredPeer carol{"Carol", "10.0.0.7", 7007, "pc"};
  struct Attack {
    const char* what;
    std::function<void(Outsider&)> run;
    std::optional<DiscoveredPeer> listed{};  // an entry of Mallory's that must be there
  };
  const Attack attacks[] = {
      {"an instance of its own with Alice's address",
       [](Outsider& o) { o.announce("Evil", ip(5), 6666, {"name=Evil"}, 120, MALLORY, "evil.local."); }},
      {"a goodbye for Alice's instance", [](Outsider& o) { o.announce("Alice", ip(5), 7000, {}, 0, MALLORY); }},
      {"Alice's instance pointing at itself",
       [](Outsider& o) { o.announce("Alice", MALLORY, 6666, {"name=Alice", "platform=pc"}, 120, MALLORY, "evil.local."); }},
      {"its address for Alice's host name",
       [](Outsider& o) { o.announce("Alice", MALLORY, 7000, {"name=Alice", "platform=pc"}, 120, MALLORY, "h5.local."); }},
      {"unspecified, public and port-0 peers",
       [](Outsider& o) {
         o.announce("Zero", 0, 7000, {"name=Zero"}, 120, MALLORY);
         o.announce("Public", 0x08080808, 7000, {"name=Public"});
         o.announce("Portless", ip(67), 0, {"name=Portless"});
       }},
      {"a flood of instances, each with another address",
       [](Outsider& o) {
         for (std::uint32_t i = 0; i < MAX_PEERS + 10; ++i)
           o.announce("fake-" + std::to_string(i), 0x0A020000u + i, 7000, {}, 120, MALLORY, "fake" + std::to_string(i) + ".local.");
       }},
      {"a flood of instances for neighbours",
       [](Outsider& o) {
         for (std::uint32_t i = 0; i < 100; ++i)
           o.announce("near-" + std::to_string(i), ip(100 + static_cast<int>(i)), 7000, {}, 120, MALLORY,
                      "near" + std::to_string(i) + ".local.");
       }},
      {"an instance for a neighbour no host speaks for",
       [](Outsider& o) { o.announce("Proxy", ip(70), 7070, {"name=Proxy"}, 120, MALLORY, "proxy.local."); },
       DiscoveredPeer{"Proxy", "10.0.0.70", 7070, "unknown"}},
      {"an instance of its own with Carol's address",
       [](Outsider& o) { o.announce("Evil", ip(7), 6666, {"name=Evil"}, 120, MALLORY, "evil.local."); }},
  };
  for (const auto& attack : attacks) {
    SCOPED_TRACE(attack.what);
    FakeNetwork network;
    Outsider lan{network};
    std::uint64_t engine_seed = 40;
    DiscoveryManager m(4000, "Me", "pc", PeersChangedHandler{},
                       DiscoverySettings{.make_engine = [&](const std::string& a) { return network.engine(a, ++engine_seed); },
                                         .local_ip = [] { return std::string("10.0.0.1"); }});
    auto started = std::async(std::launch::async, [&m] { m.start(); });
    for (int i = 0; i < 3000 && started.wait_for(milliseconds(1)) != std::future_status::ready; ++i)
      network.advance(milliseconds(10));
    started.get();
    lan.announce("Alice", ip(5), 7000, {"name=Alice", "platform=pc"});
    lan.announce("Carol", ip(7), 7007, {"name=Carol", "platform=pc"});
    ASSERT_EQ(m.peers(), (std::vector<DiscoveredPeer>{alice, carol}));
    network.advance(seconds(2));
    attack.run(lan);
    network.advance(seconds(2));
    const auto during = m.peers();
    EXPECT_TRUE(std::find(during.begin(), during.end(), alice) != during.end()) << "Alice hidden";
    EXPECT_TRUE(std::find(during.begin(), during.end(), carol) != during.end()) << "Carol hidden";
    // Alice and Carol announce a change, so that they are resolved afresh.
    lan.announce("Alice", ip(5), 7000, {"name=Alice", "platform=pc", "v=2"});
    lan.announce("Carol", ip(7), 7007, {"name=Carol", "platform=pc", "v=2"});
    network.advance(seconds(2));
    const auto peers = m.peers();
    EXPECT_TRUE(std::find(peers.begin(), peers.end(), alice) != peers.end()) << "Alice hidden or redirected";
    EXPECT_TRUE(std::find(peers.begin(), peers.end(), carol) != peers.end()) << "Carol hidden or redirected";
    // Mallory may list instances at its own address or at neighbours' addresses no host speaks
    // for, but not as Alice's instance.
    const auto mallorys = [](const DiscoveredPeer& p) {
      const auto address = net::parse_ipv4(p.host).value_or(0);
      const bool free_neighbour = address >= ip(70) && address < ip(200);
      return (p.host == "10.0.0.66" || free_neighbour) && p.name != "Alice";
    };
    std::size_t listed_for_mallory = 0;
    for (const auto& p : peers) {
      EXPECT_TRUE(p == alice || p == carol || mallorys(p)) << p.name << " at " << p.host << ":" << p.port;
      if (mallorys(p)) ++listed_for_mallory;
    }
    EXPECT_LE(listed_for_mallory, mdns::MAX_INSTANCES_PER_SOURCE) << "one host's flood fills the list";
    if (attack.listed) {
      EXPECT_TRUE(std::find(peers.begin(), peers.end(), *attack.listed) != peers.end()) << attack.listed->name << " not listed";
    }
    // A real peer that comes later is still listed.
    lan.announce("Bob", ip(6), 7001, {"name=Bob"});
    const auto later = m.peers();
    EXPECT_TRUE(std::any_of(later.begin(), later.end(), [](const DiscoveredPeer& p) { return p.name == "Bob"; }));
    m.stop();
  }
}

TEST_F(DiscoveryManagerTest, TheTableHoldsAtMostMaxPeers) {
  auto m = make("10.0.0.1", 4000, "Me");
  start(*m);
  for (std::size_t i = 0; i < MAX_PEERS + 4; ++i) {
    const std::uint32_t address = 0x0A010000u | static_cast<std::uint32_t>(i + 1);
    outsider.announce("peer-" + std::to_string(i), address, 7000, {});
  }
  const auto peers = m->peers();
  ASSERT_EQ(peers.size(), MAX_PEERS);
  EXPECT_EQ(peers.back().name, "peer-" + std::to_string(MAX_PEERS - 1));
}

TEST_F(DiscoveryManagerTest, ANameLongerThanOneLabelIsCutAtACharacterBoundary) {
  std::string long_name;
  for (int i = 0; i < 150; ++i) long_name += "\xc3\xa9";  // 300 bytes of "é"
  auto m = make("10.0.0.1", 4000, long_name);
  start(*m);  // returns: the name fits
  std::string cut;
  for (int i = 0; i < 31; ++i) cut += "\xc3\xa9";  // 62 bytes: the 32nd "é" would pass 63
  EXPECT_EQ(m->device_name, cut);
  ASSERT_TRUE(m->_info);
  EXPECT_EQ(m->_info->name, cut + "." + TYPE);
}

}  // namespace
}  // namespace vantrel::discovery
