/*
 * Runs whole engines on a simulated network with a fake clock. A test registers, browses or
 * resolves, injects packets in the name of another host, moves time on, and then checks the
 * packets sent and the events reported. Engine time moves only when the fake clock is advanced, so
 * intervals can be checked to the millisecond; waits in real time only give other threads a chance
 * to run. After an injection the engine must be allowed to catch up, by advancing or settling,
 * before results are read. Calls that block on engine time run on a second thread while the test
 * moves the clock.
 */
#include "core/mdns/engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <random>
#include <thread>
#include <tuple>

#include "core/errors.h"
#include "core/mdns/cache.h"
#include "core/mdns/querier.h"
#include "core/mdns/responder.h"
#include "tests/support/host_system.h"
#include "tests/support/fake_mdns.h"
#include "tests/support/log_capture.h"

namespace vantrel::mdns {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using test::FakeNetwork;
using test::SentPacket;

const std::string TYPE = "_vantrel._tcp.local.";
// The usual sender of injected packets. The port matters: a response from any other source port is
// ignored, as ResponsesFromOtherPortsAreIgnored checks.
const net::Endpoint OUTSIDER{"10.0.0.9", MDNS_PORT};

// Leaves the addresses unset; peers that resolve the instance get the address of the engine that
// registered it.
ServiceInfo service(const std::string& instance, std::uint16_t port, std::vector<TxtEntry> properties = {{"version", "1"}}) {
  ServiceInfo info;
  info.type = TYPE;
  info.name = instance + "." + TYPE;
  info.port = port;
  info.properties = std::move(properties);
  return info;
}

Record make(const std::string& name, std::uint16_t type, std::uint32_t ttl) {
  Record r;
  r.name = parse_name(name);
  r.type = type;
  r.ttl = ttl;
  // A PTR name is shared by the instances of all hosts, so the flush bit on it would retire the
  // other hosts' entries. The other types belong to one owner and carry it.
  r.cache_flush = type != rr::PTR;
  return r;
}

// The four records of an instance announced by the outsider.
std::vector<Record> instance_records(const std::string& label, std::uint16_t port, std::vector<std::string> txt,
                                     std::uint32_t ttl = 120, std::uint32_t ptr_ttl = 4500) {
  Record ptr = make(TYPE, rr::PTR, ptr_ttl);
  // Given as labels and not parsed from text, so a dot inside an instance label, as in "Peer.One",
  // does not split it in two.
  ptr.target = {label, "_vantrel", "_tcp", "local"};
  Record srv = make("", rr::SRV, ttl);
  srv.name = ptr.target;
  srv.port = port;
  srv.target = parse_name("outsider.local.");
  Record text = make("", rr::TXT, ttl);
  text.name = ptr.target;
  text.strings = std::move(txt);
  Record a = make("outsider.local.", rr::A, ttl);
  a.address = 0x0A000009;
  // Tests pick records by position: 0 is the PTR, 1 the SRV, 2 the TXT and 3 the address. They
  // also form a chain: the PTR points to the name of the SRV and TXT, and the SRV points to the
  // host name of the address record. Changing the order or one of the names breaks tests that send
  // only some of them.
  return {ptr, srv, text, a};
}

std::vector<std::uint8_t> response(const std::vector<Record>& answers) {
  Message m;
  m.flags = FLAGS_RESPONSE;
  m.answers = answers;
  return encode(m);
}

std::vector<std::uint8_t> query(const std::string& name, std::uint16_t type, std::vector<Record> known = {}, bool qu = false,
                                std::uint16_t id = 0) {
  Message m;
  m.id = id;
  m.questions.push_back(Question{parse_name(name), type, rr::CLASS_IN, qu});
  // Records the asker already holds travel in the answer section of a query; a responder uses them
  // to leave out what is known.
  m.answers = std::move(known);
  return encode(m);
}

// EventLog records browse events with the test clock's time.
struct EventLog {
  struct Event {
    ServiceStateChange change;
    std::string name;
    TimePoint time;
  };
  // Events are added on the engine's event thread and read on the test's thread.
  std::mutex mutex;
  std::vector<Event> events;
  // Must be set before the first event, because the handler reads the clock through it.
  FakeNetwork* network = nullptr;

  BrowseHandler handler() {
    // The handler keeps a pointer to this log, so the log has to outlive the browse it is given
    // to.
    return [this](Engine&, const std::string& type, const std::string& name, ServiceStateChange change) {
      EXPECT_EQ(type, TYPE);
      std::lock_guard lock(mutex);
      events.push_back({change, name, network->clock().now()});
    };
  }
  // Returns a copy, so callers can walk the events without the lock while more arrive.
  std::vector<Event> all() {
    std::lock_guard lock(mutex);
    return events;
  }
  std::vector<std::pair<ServiceStateChange, std::string>> kinds() {
    std::vector<std::pair<ServiceStateChange, std::string>> out;
    for (const auto& e : all()) out.emplace_back(e.change, e.name);
    return out;
  }
};

// Registration in the background, with its outcome kept.
struct Registration {
  std::mutex mutex;
  // Empty until the callback has run. It is set on failure as well, so a test that cares about
  // success must also look at the error, which is empty then.
  std::optional<std::string> name;
  std::string error;
  TimePoint when{};
  void start(Engine& engine, ServiceInfo info, bool rename = true, const Clock* clock = nullptr) {
    // The callback writes into this object, possibly on another thread and at a later time, so the
    // object must live until the registration has ended. Without a clock the time of the outcome
    // is not kept.
    engine.register_service_async(std::move(info), rename, [this, clock](const ServiceInfo& result, const std::string& e) {
      std::lock_guard lock(mutex);
      name = result.name;
      error = e;
      if (clock) when = clock->now();
    });
  }
  std::optional<std::string> done() {
    std::lock_guard lock(mutex);
    return name;
  }
};

// Holds one network and one event log per test. Engines are created inside the test bodies, so
// they end before the network and log they use. Tests that repeat a scenario for several seeds or
// cases make a network of their own each time, so that no name, record or packet carries over.
class MdnsEngine : public ::testing::Test {
 protected:
  void SetUp() override { log.network = &net; }
  TimePoint now() { return net.clock().now(); }
  std::vector<SentPacket> sent_by(const std::string& host) {
    std::vector<SentPacket> out;
    for (auto& p : net.packets())
      if (p.from.host == host) out.push_back(p);
    return out;
  }
  static bool is_probe(const SentPacket& p) {
    // A probe is a query that lists the records it proposes in the authority section; plain browse
    // and resolve queries leave that section empty.
    return p.message && !p.message->is_response() && !p.message->authorities.empty();
  }
  static bool is_response(const SentPacket& p) { return p.message && p.message->is_response(); }
  // Waits (at most 5 s) until `host` has asked for `name`: a resolve on another thread has
  // started then, and the clock may move; moved before, the resolve would count its deadline
  // from a later time than the test assumes, and drop records that came before it asked.
  bool await_question(const std::string& host, const std::string& name, std::uint16_t type) {
    const auto asked = [&] {
      const auto sent = sent_by(host);
      return std::any_of(sent.begin(), sent.end(),
                         [&](const SentPacket& p) { return p.message && test::has_question(*p.message, name, type); });
    };
    // Waits in real time and leaves the fake clock alone, since only the other thread's progress
    // is awaited.
    for (int i = 0; i < 5000 && !asked(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return asked();
  }

  FakeNetwork net;
  EventLog log;
};

TEST_F(MdnsEngine, ProbesThreeTimesThenAnnouncesTwice) {
  for (std::uint64_t seed : {1u, 7u, 99u}) {
    FakeNetwork network;
    auto engine = network.engine("10.0.0.1", seed);
    const TimePoint start = network.clock().now();
    Registration reg;
    reg.start(*engine, service("Alpha", 4000, {{"version", "1"}, {"platform", "pc"}, {"name", "Alpha"}}), true, &network.clock());
    // The first probe comes within 250 ms, the name is won 750 ms after it and the second
    // announcement follows a second later. All is over by 2 s, so the rest of the 4 s would show
    // any packet too many.
    network.advance(seconds(4));
    ASSERT_EQ(reg.done(), "Alpha." + TYPE);

    std::vector<SentPacket> probes, announcements;
    // Nothing browses here and nobody else is on the network, so whatever is not a probe must be
    // an announcement.
    for (auto& p : network.packets()) (is_probe(p) ? probes : announcements).push_back(p);
    ASSERT_EQ(probes.size(), 3u);
    EXPECT_LE(probes[0].time - start, milliseconds(250));
    for (const auto& p : probes) {
      ASSERT_EQ(p.message->questions.size(), 1u);
      EXPECT_EQ(name_text(p.message->questions[0].name), "Alpha." + TYPE);
      EXPECT_EQ(p.message->questions[0].type, rr::ANY);
      EXPECT_TRUE(p.message->questions[0].unicast_response);
      // The proposed records are the SRV and the TXT; their data decides a tie between two hosts
      // that probe at once.
      EXPECT_EQ(p.message->authorities.size(), 2u);
    }
    EXPECT_EQ(probes[1].time - probes[0].time, milliseconds(250));
    EXPECT_EQ(probes[2].time - probes[1].time, milliseconds(250));
    EXPECT_EQ(reg.when - probes[2].time, milliseconds(250)) << "the name is ours 250 ms after the third probe";

    ASSERT_EQ(announcements.size(), 2u);
    EXPECT_EQ(announcements[0].time - probes[2].time, milliseconds(250));
    EXPECT_EQ(announcements[1].time - announcements[0].time, seconds(1));
    const Message& m = *announcements[0].message;
    EXPECT_EQ(m.flags, FLAGS_RESPONSE);
    EXPECT_EQ(m.id, 0);
    EXPECT_TRUE(m.questions.empty());
    // The PTR is the one record without the flush bit, since other hosts share its name. The
    // records that depend on the host (SRV and address) get the host TTL, the other two the
    // service TTL.
    for (auto [type, flush] : {std::pair{rr::PTR, false}, {rr::SRV, true}, {rr::TXT, true}, {rr::A, true}}) {
      auto it = std::find_if(m.answers.begin(), m.answers.end(), [&](const Record& r) { return r.type == type; });
      ASSERT_NE(it, m.answers.end()) << type;
      EXPECT_EQ(it->cache_flush, flush) << type;
      EXPECT_EQ(it->ttl, type == rr::A || type == rr::SRV ? HOST_TTL : SERVICE_TTL) << type;
    }
    const auto txt = std::find_if(m.answers.begin(), m.answers.end(), [](const Record& r) { return r.type == rr::TXT; });
    EXPECT_EQ(txt->strings, (std::vector<std::string>{"version=1", "platform=pc", "name=Alpha"}));
    engine->close();
  }
}

TEST_F(MdnsEngine, ATakenNameIsRenamedAndTheHolderKeepsIt) {
  auto holder = net.engine("10.0.0.1", 1);
  Registration first;
  first.start(*holder, service("Alpha", 4000));
  net.advance(seconds(2));
  ASSERT_EQ(first.done(), "Alpha." + TYPE);

  auto second = net.engine("10.0.0.2", 2);
  auto third = net.engine("10.0.0.3", 3);
  Registration b, c;
  b.start(*second, service("Alpha", 4001));
  // The second engine must own its new name before the third starts. The third then finds both
  // "Alpha" and "Alpha (2)" taken and has to rename twice.
  net.advance(seconds(3));
  c.start(*third, service("Alpha", 4002));
  net.advance(seconds(5));
  EXPECT_EQ(b.done(), "Alpha (2)." + TYPE);
  EXPECT_EQ(c.done(), "Alpha (3)." + TYPE);

  // All three names are answered for, each by its owner.
  auto browser = holder->browse(TYPE, log.handler());
  // Three instances are expected because the browsing engine reports its own registration along
  // with those of the others.
  net.advance(seconds(2));
  EXPECT_EQ(log.kinds().size(), 3u);
  const auto info = holder->resolve(TYPE, "Alpha (2)." + TYPE);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->port, 4001);
  EXPECT_EQ(info->addresses, std::vector<std::string>{"10.0.0.2"});
}

TEST_F(MdnsEngine, ConflictWithoutLeaveToRenameFails) {
  auto holder = net.engine("10.0.0.1", 1);
  Registration first, second;
  first.start(*holder, service("Alpha", 4000));
  net.advance(seconds(2));
  auto other = net.engine("10.0.0.2", 2);
  // With renaming refused the conflict ends the registration, yet the callback still runs. That is
  // why done() is set below and only the error text tells of the failure.
  second.start(*other, service("Alpha", 4001), false);
  net.advance(seconds(3));
  ASSERT_TRUE(second.done());
  EXPECT_FALSE(second.error.empty());
}

TEST_F(MdnsEngine, SimultaneousProbesLeaveTheNameToTheLaterRecordData) {
  for (std::uint64_t seed : {1u, 2u, 3u, 4u, 5u}) {
    FakeNetwork network;
    // Both engines use the same host name, so their SRV records differ in nothing but the port. As
    // bytes, 1000 is 03 E8 and 2000 is 07 D0, so the second engine's data sorts later and wins for
    // each seed, whichever engine probes first.
    auto low = network.engine("10.0.0.1", seed, "same-host.local.");
    auto high = network.engine("10.0.0.2", seed + 100, "same-host.local.");
    Registration a, b;
    a.start(*low, service("Same", 1000));
    b.start(*high, service("Same", 2000));
    network.advance(seconds(6), milliseconds(10));
    // Equal TXT data, so the SRV data decides: the larger port is the later byte string.
    EXPECT_EQ(b.done(), "Same." + TYPE) << seed;
    EXPECT_EQ(a.done(), "Same (2)." + TYPE) << seed;
  }
}

// A host that answers every probe for our name, as the two ways of keeping a name from us go:
// a probe of its own whose records sort later (we lose the tie-break), or a defence with other
// data (we rename). Registration must still end within its deadline, and announce.
TEST_F(MdnsEngine, NoHostCanStallARegistration) {
  enum class Attack { counter_probe, conflicting_answer };
  for (const Attack attack : {Attack::counter_probe, Attack::conflicting_answer}) {
    SCOPED_TRACE(attack == Attack::counter_probe ? "counter-probe" : "conflicting answer");
    FakeNetwork network;
    auto engine = network.engine("10.0.0.1", 31);
    test::LogCapture logs;
    Registration reg;
    const TimePoint start = network.clock().now();
    reg.start(*engine, service("Alpha", 4000), true, &network.clock());
    // packets() returns the whole history each time, so this index makes sure each probe is
    // answered once.
    std::size_t seen = 0;
    int answered = 0;
    // 3000 steps of 10 ms give up to 30 s of engine time. Small steps let each answer arrive
    // before the next probe, which follows 250 ms later.
    for (int step = 0; step < 3000 && !reg.done(); ++step) {
      network.advance(milliseconds(10));
      const auto sent = network.packets();
      for (; seen < sent.size(); ++seen) {
        const SentPacket& p = sent[seen];
        if (p.from.host != "10.0.0.1" || !is_probe(p)) continue;
        Record srv = make("", rr::SRV, 120);
        // Taken from the probe itself, so the answers follow the engine through each new name it
        // tries.
        srv.name = p.message->questions[0].name;
        srv.priority = 0xFFFF;  // sorts after anything we propose
        srv.port = 9;
        srv.target = parse_name("outsider.local.");
        Message m;
        // The same SRV goes out in two roles. In the authority section of a query it is a rival
        // probe, so the engine loses the tie; in the answer section of a response it is a claim of
        // ownership, so the engine renames.
        if (attack == Attack::counter_probe) {
          m.questions.push_back(Question{srv.name, rr::ANY, rr::CLASS_IN, true});
          m.authorities = {srv};
        } else {
          m.flags = FLAGS_RESPONSE;
          m.answers = {srv};
        }
        network.inject(encode(m), OUTSIDER);
        ++answered;
      }
    }
    ASSERT_TRUE(reg.done()) << "still probing after 30 s and " << answered << " answers";
    EXPECT_EQ(reg.error, "");
    // The extra second covers the steps from the deadline to the callback.
    EXPECT_LE(reg.when - start, REGISTRATION_DEADLINE + seconds(1));
    EXPECT_TRUE(logs.contains("announcing it anyway"));
    network.advance(seconds(1));
    const auto sent = network.packets();
    EXPECT_TRUE(std::any_of(sent.begin(), sent.end(), [&](const SentPacket& p) {
      // Uses the name handed to the callback, as the engine may have renamed several times before
      // it settled.
      return p.from.host == "10.0.0.1" && is_response(p) && test::has_answer(*p.message, *reg.done(), rr::SRV);
    })) << "the name in hand is announced";
  }
}

TEST(MdnsNames, NextInstanceLabel) {
  struct Case {
    std::string label, expected;
  };
  const std::string long_ascii(63, 'x');
  const std::string long_utf8 = std::string(58, 'y') + "\xC3\xA9\xC3\xA9";  // 62 bytes ending in two 2-byte letters
  // The suffix " (2)" takes 4 of the 63 bytes, leaving 59 for the text. For 63 letters that means
  // cutting to 59. For the UTF-8 label, 59 bytes would end inside the first two-byte letter, so
  // the cut moves back to 58. Only a number in brackets after some text counts as a suffix to
  // raise, so "(x)" and a bare "(2)" get a new one.
  const Case cases[] = {
      {"Alpha", "Alpha (2)"},
      {"Alpha (2)", "Alpha (3)"},
      {"Alpha (9)", "Alpha (10)"},
      {"Alpha (x)", "Alpha (x) (2)"},
      {"(2)", "(2) (2)"},
      {long_ascii, std::string(59, 'x') + " (2)"},
      {long_utf8, std::string(58, 'y') + " (2)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(next_instance_label(c.label), c.expected) << c.label;
    EXPECT_LE(next_instance_label(c.label).size(), MAX_LABEL);
  }
}

TEST_F(MdnsEngine, BrowseQueriesBackOffFromTheFirstSecond) {
  auto engine = net.engine("10.0.0.1", 5);
  const TimePoint start = now();
  auto browser = engine->browse(TYPE, log.handler());
  // The queries fall at about 0.1, 1.1, 3.1, 7.1 and 15.1 s. The next would be due at about 31 s,
  // so 16 s shows exactly five.
  net.advance(seconds(16));
  std::vector<SentPacket> queries;
  for (auto& p : sent_by("10.0.0.1"))
    if (p.message && !p.message->is_response() && test::has_question(*p.message, TYPE, rr::PTR)) queries.push_back(p);
  ASSERT_EQ(queries.size(), 5u);
  EXPECT_GE(queries[0].time - start, milliseconds(20));
  EXPECT_LE(queries[0].time - start, milliseconds(130));
  EXPECT_TRUE(queries[0].message->questions[0].unicast_response) << "QU only on the first query";
  const seconds gaps[] = {seconds(1), seconds(2), seconds(4), seconds(8)};
  for (std::size_t i = 1; i < queries.size(); ++i) {
    EXPECT_EQ(queries[i].time - queries[i - 1].time, gaps[i - 1]) << i;
    // After the first query the answers are wanted by multicast, so that other hosts hear them
    // too.
    EXPECT_FALSE(queries[i].message->questions[0].unicast_response);
  }
}

TEST_F(MdnsEngine, ResponderStaysSilentForKnownAnswersWithHalfTheirTtl) {
  auto engine = net.engine("10.0.0.1", 1);
  Registration reg;
  reg.start(*engine, service("Alpha", 4000));
  net.advance(seconds(5));
  ASSERT_TRUE(reg.done());
  struct Case {
    const char* what;
    std::uint32_t known_ttl;
    std::string known_target;
    bool answered;
  };
  // The PTR's full TTL is 4500 s. A known answer silences the responder from half of that, 2250 s,
  // upwards; at 2249 s the asker's copy counts as too old and is answered. A known answer that
  // names another instance does not cover ours.
  const Case cases[] = {
      {"full TTL", 4500, "Alpha", false},
      {"exactly half", 2250, "Alpha", false},
      {"less than half", 2249, "Alpha", true},
      {"another instance", 4500, "Beta", true},
      {"no known answers", 0, "", true},
  };
  for (const auto& c : cases) {
    net.advance(seconds(2));  // past the once-per-second limit
    net.clear_packets();
    std::vector<Record> known;
    if (!c.known_target.empty()) {
      Record k = make(TYPE, rr::PTR, c.known_ttl);
      k.target = {c.known_target, "_vantrel", "_tcp", "local"};
      known.push_back(k);
    }
    net.inject(query(TYPE, rr::PTR, known), OUTSIDER);
    // Longer than the 120 ms that a shared answer may be held back, so a reply that is going to
    // come has come.
    net.advance(milliseconds(200));
    const auto replies = sent_by("10.0.0.1");
    ASSERT_EQ(replies.size(), c.answered ? 1u : 0u) << c.what;
    if (!c.answered) continue;
    const Message& m = *replies[0].message;
    EXPECT_TRUE(test::has_answer(m, TYPE, rr::PTR)) << c.what;
    // A PTR answer brings the instance's SRV, TXT and address along.
    std::vector<std::uint16_t> extra;
    for (const auto& r : m.additionals) extra.push_back(r.type);
    std::sort(extra.begin(), extra.end());
    // Sorted by type number, which puts the address (1) before TXT (16) and SRV (33).
    EXPECT_EQ(extra, (std::vector<std::uint16_t>{rr::A, rr::TXT, rr::SRV})) << c.what;
    // The query arrived 200 ms before the present time, so adding 200 ms to this difference gives
    // the delay of the reply since the query.
    EXPECT_GE(replies[0].time - now() + milliseconds(200), milliseconds(20)) << "shared answers wait 20-120 ms";
  }
}

TEST_F(MdnsEngine, ARecordIsMulticastAtMostOncePerSecond) {
  auto engine = net.engine("10.0.0.1", 1);
  Registration reg;
  reg.start(*engine, service("Alpha", 4000));
  // The announcements end by 2 s, so the once-per-second limit no longer holds back the first
  // answer below.
  net.advance(seconds(5));
  net.clear_packets();
  for (int i = 0; i < 5; ++i) {
    net.inject(query("Alpha." + TYPE, rr::SRV), OUTSIDER);
    // The five queries are spread over 400 ms, all within a second of the first answer, so four of
    // them get no reply of their own.
    net.advance(milliseconds(100));
  }
  EXPECT_EQ(sent_by("10.0.0.1").size(), 1u);
  net.advance(seconds(1));
  net.inject(query("Alpha." + TYPE, rr::SRV), OUTSIDER);
  // An SRV record has a single owner and its answer needs no random delay, so settling is enough
  // and the clock can stay where it is.
  net.settle();
  EXPECT_EQ(sent_by("10.0.0.1").size(), 2u);
}

TEST_F(MdnsEngine, BrowseQueriesListKnownAnswersWithMoreThanHalfTheirTtl) {
  auto engine = net.engine("10.0.0.1", 3);
  auto browser = engine->browse(TYPE, log.handler());
  // Lets the first query (sent within 130 ms) go out before any record is held, so the queries
  // counted below are later ones.
  net.advance(milliseconds(200));
  net.inject(response({instance_records("Fresh", 1, {"a=1"})[0]}), OUTSIDER);
  // Only the PTR is used. Its TTL of 100 s means half is reached 50 s after it arrived, within the
  // minute that follows.
  auto stale = instance_records("Stale", 2, {"a=1"}, 120, 100)[0];
  net.inject(response({stale}), OUTSIDER);
  net.clear_packets();
  net.advance(seconds(60), milliseconds(50));  // queries at about 1, 3, 7, 15, 31 s
  std::vector<SentPacket> queries;
  for (auto& p : sent_by("10.0.0.1"))
    if (p.message && !p.message->is_response() && test::has_question(*p.message, TYPE, rr::PTR)) queries.push_back(p);
  ASSERT_GE(queries.size(), 4u);
  for (const auto& q : queries) {
    const auto& known = q.message->answers;
    const bool fresh = test::has_answer(*q.message, TYPE, rr::PTR);
    EXPECT_TRUE(fresh);
    for (const auto& k : known) {
      EXPECT_FALSE(k.cache_flush);
      // The TTL in a known answer is the time left, not the original one. Exactly half is not
      // enough to be listed here.
      EXPECT_GT(k.ttl * 2, k.target.front() == "Fresh" ? 4500u : 100u);
    }
    // Stale (100 s TTL) is listed only while more than 50 s are left.
    const bool has_stale = std::any_of(known.begin(), known.end(), [](const Record& r) { return r.target.front() == "Stale"; });
    const auto age = q.time - queries.front().time + milliseconds(200);
    if (age > seconds(51)) {
      EXPECT_FALSE(has_stale);
    }
  }
  // Shows that Stale was listed at least once; otherwise the checks on it above could pass without
  // ever having met it.
  EXPECT_TRUE(std::any_of(queries.begin(), queries.end(), [](const SentPacket& q) {
    return std::any_of(q.message->answers.begin(), q.message->answers.end(), [](const Record& r) { return r.target.front() == "Stale"; });
  }));
}

TEST_F(MdnsEngine, BrowseReportsAddedUpdatedAndRemovedOneSecondAfterGoodbye) {
  auto engine = net.engine("10.0.0.1", 4);
  auto browser = engine->browse(TYPE, log.handler());
  net.advance(milliseconds(200));
  auto records = instance_records("Peer.One", 5000, {"name=Peer.One"});
  net.inject(response(records), OUTSIDER);
  net.settle();
  net.advance(seconds(2));
  records[2].strings = {"name=Renamed"};
  // Only the TXT record is sent. It comes more than a second after the first one, so its flush bit
  // retires the old text, and the change is reported as an update.
  net.inject(response({records[2]}), OUTSIDER);
  net.settle();
  // A goodbye for the PTR alone is enough to take the instance away; the SRV, TXT and address are
  // still live.
  records[0].ttl = 0;
  const TimePoint goodbye = now();
  net.inject(response({records[0]}), OUTSIDER);
  net.advance(milliseconds(990));
  EXPECT_EQ(log.all().size(), 2u) << "removal waits one second";
  net.advance(milliseconds(20));
  const auto events = log.all();
  ASSERT_EQ(events.size(), 3u);
  const std::string name = "Peer.One." + TYPE;
  EXPECT_EQ(log.kinds(), (std::vector<std::pair<ServiceStateChange, std::string>>{
                             {ServiceStateChange::Added, name}, {ServiceStateChange::Updated, name}, {ServiceStateChange::Removed, name}}));
  EXPECT_GE(events[2].time - goodbye, seconds(1));
}

TEST_F(MdnsEngine, AnInstanceLeavingRecordByRecordIsRemovedNeverUpdated) {
  // Some stacks say goodbye for SRV and TXT before the PTR; the gap must not read as an update
  // (a handler would then try to resolve a departing instance and hold up its removal).
  auto engine = net.engine("10.0.0.1", 4);
  auto browser = engine->browse(TYPE, log.handler());
  net.advance(milliseconds(200));
  auto records = instance_records("Leaving", 5000, {"name=Leaving"});
  net.inject(response(records), OUTSIDER);
  net.settle();
  net.advance(seconds(2));
  for (auto& r : records) r.ttl = 0;
  // SRV, TXT and address leave first. The PTR follows 300 ms later, while these three are still
  // inside their last second in the cache.
  net.inject(response({records[1], records[2], records[3]}), OUTSIDER);
  net.advance(milliseconds(300));
  net.inject(response({records[0]}), OUTSIDER);
  net.advance(seconds(2));
  const std::string name = "Leaving." + TYPE;
  EXPECT_EQ(log.kinds(), (std::vector<std::pair<ServiceStateChange, std::string>>{
                             {ServiceStateChange::Added, name}, {ServiceStateChange::Removed, name}}));
}

TEST_F(MdnsEngine, AGoodbyeAfterAQuickChangeIsARemovalOnly) {
  // A change announced within a second of the first announcement leaves both generations in
  // the cache; when the newer one says goodbye, the older one must not make it look updated.
  auto engine = net.engine("10.0.0.1", 4);
  auto browser = engine->browse(TYPE, log.handler());
  net.advance(milliseconds(200));
  net.inject(response(instance_records("Quick", 5000, {"name=Quick"})), OUTSIDER);
  net.settle();
  net.advance(milliseconds(400));
  auto second = instance_records("Quick", 5001, {"name=Quicker"});
  // Sends just SRV and TXT, 400 ms after the first set. That is within the one-second grace, so
  // port 5000 and the old text are still held when the goodbye arrives.
  net.inject(response({second[1], second[2]}), OUTSIDER);
  net.settle();
  net.advance(milliseconds(400));
  for (auto& r : second) r.ttl = 0;
  const TimePoint goodbye = now();
  net.inject(response(second), OUTSIDER);
  net.advance(seconds(2));
  std::vector<ServiceStateChange> after;
  for (const auto& e : log.all())
    if (e.time >= goodbye) after.push_back(e.change);
  EXPECT_EQ(after, std::vector<ServiceStateChange>{ServiceStateChange::Removed});
}

// A host changes its instance's port or TXT, as soon after its last announcement as it likes:
// the change is reported and resolved at once, although the older data (received within the
// last second, so not flushed) is still held.
TEST_F(MdnsEngine, AChangeOfPortOrTxtIsResolvedAtOnce) {
  struct Case {
    const char* what;
    milliseconds after;  // since the last announcement of the old data
    std::uint16_t port;
    std::vector<std::string> txt;
  };
  const Case cases[] = {
      {"port, soon after", milliseconds(300), 5001, {"name=Old"}},
      {"TXT, soon after", milliseconds(300), 5000, {"name=New"}},
      {"both, soon after", milliseconds(300), 5001, {"name=New"}},
      {"both, later", seconds(3), 5001, {"name=New"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeNetwork network;
    EventLog events;
    events.network = &network;
    auto engine = network.engine("10.0.0.1", 4);
    auto browser = engine->browse(TYPE, events.handler());
    network.advance(milliseconds(200));
    network.inject(response(instance_records("Mover", 5000, {"name=Old"})), OUTSIDER);
    network.advance(c.after);
    network.inject(response(instance_records("Mover", c.port, c.txt)), OUTSIDER);
    network.advance(milliseconds(100));
    const std::string name = "Mover." + TYPE;
    EXPECT_EQ(events.kinds(), (std::vector<std::pair<ServiceStateChange, std::string>>{
                                  {ServiceStateChange::Added, name}, {ServiceStateChange::Updated, name}}));
    // A time-out of zero leaves no time for a query and its answer, so the result must come from
    // what the cache holds now. With both generations present, the newer one has to win.
    const auto info = engine->resolve(TYPE, name, milliseconds(0));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->port, c.port);
    // Dropping the first five characters removes "name=" and leaves the value.
    EXPECT_EQ(info->properties, (std::vector<TxtEntry>{{"name", c.txt[0].substr(5)}}));
    // It stays so once the older data has gone.
    network.advance(seconds(3));
    const auto later = engine->resolve(TYPE, name, milliseconds(0));
    ASSERT_TRUE(later);
    EXPECT_EQ(later->port, c.port);
  }
}

// An address record is taken for its sender's own address, or for another private address of
// the subnet (one host answering for others), but never for an address that is ours or that
// another host speaks from: the owner of an address wins, also when it speaks up later.
TEST_F(MdnsEngine, AddressRecordsNameTheSenderOrANeighbourNoOneElseHolds) {
  struct Case {
    const char* what;
    int prefix_length;             // the subnet our transport reports; 0 unknown
    std::uint32_t address;         // in the sender's A record (the sender is 10.0.0.9)
    bool owner_speaks;             // the host at `address` announces an instance of its own
    bool owner_first;              // ... before the sender, else after it
    std::optional<std::string> resolved;
  };
  // The last bytes of the addresses decide. 0x14 is host 20 of the sender's own /24, while 0x0114
  // is host 20 of the next one and therefore outside. 0x1414 is outside a /24 as well but inside a
  // /16, so it is accepted once the transport reports the shorter prefix. With prefix 0 only the
  // sender's own address can be accepted.
  const Case cases[] = {
      {"the sender's own", 24, 0x0A000009, false, false, "10.0.0.9"},
      {"a neighbour no one holds", 24, 0x0A000014, false, false, "10.0.0.20"},
      {"a neighbour of a wider subnet", 16, 0x0A001414, false, false, "10.0.20.20"},
      {"outside the subnet", 24, 0x0A000114, false, false, std::nullopt},
      {"our own", 24, 0x0A000001, false, false, std::nullopt},
      {"a host that spoke first", 24, 0x0A00001E, true, true, std::nullopt},
      {"a host that speaks later", 24, 0x0A00001E, true, false, std::nullopt},
      {"a neighbour, with the subnet unknown", 0, 0x0A000014, false, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeNetwork network;
    network.set_prefix_length(c.prefix_length);
    auto engine = network.engine("10.0.0.1", 4);
    EventLog events;
    events.network = &network;
    auto browser = engine->browse(TYPE, events.handler());
    network.advance(milliseconds(200));
    // Announces another instance, with a host name of its own, from the disputed address. What
    // counts is the source address of the packet: a host that speaks from an address is its owner.
    const auto owner_speaks = [&] {
      auto own = instance_records("Owner", 6000, {});
      own[1].target = own[3].name = parse_name("owner.local.");
      own[3].address = c.address;
      network.inject(response(own), net::Endpoint{net::format_ipv4(c.address), MDNS_PORT});
      network.advance(milliseconds(100));
    };
    // The same announcement is made before or after the sender's claim. In one case the claim must
    // be turned down on arrival, in the other an accepted claim must be dropped later.
    if (c.owner_speaks && c.owner_first) owner_speaks();
    auto records = instance_records("Proxied", 5000, {});
    records[1].target = records[3].name = parse_name("proxied.local.");
    records[3].address = c.address;
    network.inject(response(records), OUTSIDER);
    network.advance(milliseconds(100));
    if (c.owner_speaks && !c.owner_first) owner_speaks();
    const auto info = engine->resolve(TYPE, "Proxied." + TYPE, milliseconds(0));
    if (!c.resolved) {
      // The text after the check is evaluated only when the check fails, which means when there is
      // a result to read.
      EXPECT_FALSE(info) << info->addresses.front();
      continue;
    }
    ASSERT_TRUE(info);
    EXPECT_EQ(info->addresses, std::vector<std::string>{*c.resolved});
  }
}

TEST_F(MdnsEngine, AnInstanceThatFallsSilentLeavesWhenItsHostRecordsExpire) {
  auto engine = net.engine("10.0.0.1", 4);
  auto browser = engine->browse(TYPE, log.handler());
  net.advance(milliseconds(200));
  // The usual lifetimes: 120 s for the SRV and address, 4500 s for the PTR and TXT.
  auto records = instance_records("Sleeper", 5000, {"name=Sleeper"}, 120, 4500);
  // With the PTR and TXT valid for 4500 s, only the SRV and address can run out in the 150 s
  // below. The instance must go because it can no longer be reached, although its PTR is still
  // live.
  records[2].ttl = 4500;
  const TimePoint announced = now();
  net.inject(response(records), OUTSIDER);
  net.advance(seconds(150), milliseconds(100));
  const auto events = log.all();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].change, ServiceStateChange::Removed);
  EXPECT_GE(events[1].time - announced, seconds(120)) << "removed before its records ran out";
  EXPECT_LE(events[1].time - announced, seconds(125));
}

TEST_F(MdnsEngine, AnInstanceThatAnswersItsRefreshesStays) {
  auto engine = net.engine("10.0.0.1", 4);
  auto owner = net.engine("10.0.0.2", 5);
  Registration reg;
  reg.start(*owner, service("Awake", 4000));
  auto browser = engine->browse(TYPE, log.handler());
  // 400 s is more than three times the 120 s TTL of the SRV and address. Without answered refresh
  // queries the instance would be removed and added again; a single Added event shows that it
  // never lapsed.
  net.advance(seconds(400), milliseconds(100));
  EXPECT_EQ(log.kinds(), (std::vector<std::pair<ServiceStateChange, std::string>>{{ServiceStateChange::Added, "Awake." + TYPE}}));
}

TEST_F(MdnsEngine, AWithdrawnServiceSaysGoodbyeAndNothingAfterIt) {
  struct Case {
    const char* what;
    std::function<void(FakeNetwork&)> before_unregister;
  };
  // Two moments when the engine still has something to send. In the first, a conflicting SRV makes
  // it probe its name again, and 300 ms later that is still going on. In the second, the answer to
  // a shared PTR query waits its 20 to 120 ms, and the clock does not move before the service is
  // withdrawn.
  const Case cases[] = {
      {"while probing again after a conflict",
       [](FakeNetwork& network) {
         Record srv = make("Alpha." + TYPE, rr::SRV, 120);
         srv.port = 9;
         srv.target = parse_name("outsider.local.");
         network.inject(response({srv}), OUTSIDER);
         network.advance(milliseconds(300));
       }},
      {"with a shared answer still waiting", [](FakeNetwork& network) { network.inject(query(TYPE, rr::PTR), OUTSIDER); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeNetwork network;
    auto engine = network.engine("10.0.0.1", 24);
    Registration reg;
    reg.start(*engine, service("Alpha", 4000));
    network.advance(seconds(5));
    ASSERT_EQ(reg.done(), "Alpha." + TYPE);
    c.before_unregister(network);
    // Cleared right before the withdrawal, so each response seen later was sent during or after
    // it.
    network.clear_packets();
    engine->unregister_service(service("Alpha", 4000));
    network.advance(seconds(2));
    std::vector<Message> sent;
    for (const auto& p : network.packets())
      if (p.from.host == "10.0.0.1" && p.message && p.message->is_response()) sent.push_back(*p.message);
    ASSERT_FALSE(sent.empty()) << "no goodbye";
    EXPECT_TRUE(test::has_answer(sent[0], "Alpha." + TYPE, rr::SRV));
    for (const auto& m : sent)
      for (const auto& r : m.answers) EXPECT_EQ(r.ttl, 0u) << "a live record after the goodbye";
  }
}

TEST_F(MdnsEngine, ResponsesFromOtherPortsAreIgnored) {
  auto engine = net.engine("10.0.0.1", 4);
  auto browser = engine->browse(TYPE, log.handler());
  net.advance(milliseconds(200));
  // Apart from the source port this packet is like those accepted elsewhere, so the port alone
  // must cause it to be dropped.
  net.inject(response(instance_records("Sneaky", 1, {})), net::Endpoint{"10.0.0.9", 40000});
  net.advance(milliseconds(200));
  EXPECT_TRUE(log.all().empty());
}

TEST_F(MdnsEngine, RefreshQueriesAtEightyToNinetyFivePercentThenExpiry) {
  auto engine = net.engine("10.0.0.1", 6);
  auto browser = engine->browse(TYPE, log.handler());
  net.advance(milliseconds(200));
  const TimePoint received = now();
  // With both TTLs at 100 s a percentage of the lifetime equals the same number of seconds, which
  // lets the times below be compared with 80, 85, 90 and 95.
  net.inject(response(instance_records("Quiet", 1, {"a=1"}, 100, 100)), OUTSIDER);
  net.advance(seconds(101), milliseconds(50));
  std::vector<double> srv_refreshes;
  for (auto& p : sent_by("10.0.0.1"))
    if (p.message && !p.message->is_response() && test::has_question(*p.message, "Quiet." + TYPE, rr::SRV))
      srv_refreshes.push_back(std::chrono::duration<double>(p.time - received).count());
  ASSERT_EQ(srv_refreshes.size(), 4u);
  const double points[] = {80, 85, 90, 95};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_GE(srv_refreshes[i], points[i]);
    // The random shift adds up to 2 s, and the clock moves in steps of 50 ms, so a query may go
    // out up to one step late.
    EXPECT_LE(srv_refreshes[i], points[i] + 2.05);
  }
  const auto events = log.all();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].change, ServiceStateChange::Removed);
  EXPECT_GE(events[1].time - received, seconds(100));
}

TEST_F(MdnsEngine, OnlyRecordsABrowseOrResolveAsksForAreKept) {
  auto engine = net.engine("10.0.0.1", 8);
  // Announced before anyone browses, and of a type nobody browses: neither is kept.
  auto early = instance_records("Early", 7000, {"version=1"});
  auto other = instance_records("Other", 7001, {"version=1"});
  // Moves the instance to another service type by changing its PTR, SRV and TXT names; the address
  // record keeps its host name.
  for (auto& r : other) {
    if (r.type == rr::PTR) r.name = parse_name("_other._tcp.local.");
    if (r.type == rr::PTR) r.target = {"Other", "_other", "_tcp", "local"};
    if (r.type == rr::SRV || r.type == rr::TXT) r.name = {"Other", "_other", "_tcp", "local"};
  }
  net.inject(response(early), OUTSIDER);
  net.inject(response(other), OUTSIDER);
  net.settle();
  auto browser = engine->browse(TYPE, log.handler());
  net.advance(milliseconds(200));
  net.settle();
  EXPECT_TRUE(log.all().empty()) << "records were kept before a browse asked for them";

  // The same kind of packet as the first one, now with a browse in place. It shows that the
  // earlier records were dropped for want of anyone asking, and not for a fault in them.
  net.inject(response(instance_records("Late", 7002, {"version=1"})), OUTSIDER);
  net.settle();
  const auto events = log.all();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "Late." + TYPE);
}

TEST_F(MdnsEngine, AFloodOfInstancesWithLongTtlsLeavesRoomForARealPeer) {
  auto engine = net.engine("10.0.0.1", 8);
  auto browser = engine->browse(TYPE, log.handler());
  net.advance(milliseconds(200));
  // Many instances without service data or addresses, each claiming the longest TTL there is,
  // from many addresses (one address alone is held to a few packets a second).
  for (std::size_t packet = 0; packet < MAX_CACHED_RECORDS / 16 + 40; ++packet) {
    const net::Endpoint flooder{"10.0.1." + std::to_string(packet % 100 + 1), MDNS_PORT};
    std::vector<Record> ptrs;
    for (std::size_t i = 0; i < 16; ++i) {
      Record ptr = instance_records("flood-" + std::to_string(packet * 16 + i), 9, {}, 0xFFFFFFFF, 0xFFFFFFFF)[0];
      ptrs.push_back(ptr);
    }
    net.inject(response(ptrs), flooder);
  }
  net.settle();
  net.inject(response(instance_records("Real", 7000, {"version=1"})), OUTSIDER);
  net.settle();
  const auto events = log.all();
  EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const auto& e) {
    return e.name == "Real." + TYPE && e.change == ServiceStateChange::Added;
  }));
  // Nobody moves the clock during this call, so the answer has to come from the cache. It shows
  // that the SRV, TXT and address of the real peer were kept too, not just the PTR behind its
  // event.
  const auto info = engine->resolve(TYPE, "Real." + TYPE, milliseconds(100));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->port, 7000);
}

TEST_F(MdnsEngine, EventsOfOneInstanceWaitingForABusyHandlerMerge) {
  auto engine = net.engine("10.0.0.1", 8);
  std::mutex gate_mutex;
  std::condition_variable gate_open;
  bool open = false;
  std::vector<std::pair<ServiceStateChange, std::string>> seen;
  auto browser = engine->browse(TYPE, [&](Engine&, const std::string&, const std::string& name, ServiceStateChange change) {
    std::unique_lock lock(gate_mutex);
    seen.emplace_back(change, name);
    // The wait gives up the lock, so the test can read what was seen and open the gate while the
    // event thread stands still.
    gate_open.wait(lock, [&] { return open; });  // the first event holds the event thread
  });
  net.advance(milliseconds(200));
  net.inject(response(instance_records("First", 7000, {"version=1"})), OUTSIDER);
  // Waits until the handler holds the first event. Events of later packets then queue up behind
  // it, where they can merge, and are not delivered one by one.
  for (int i = 0; i < 500; ++i) {
    std::lock_guard lock(gate_mutex);
    if (!seen.empty()) break;
    std::this_thread::sleep_for(milliseconds(10));
  }
  // While it is held, one instance comes and changes ten times; another comes.
  for (int round = 0; round < 10; ++round)
    net.inject(response(instance_records("Busy", 7000, {"version=" + std::to_string(round)})), OUTSIDER);
  net.inject(response(instance_records("Other", 7001, {"version=1"})), OUTSIDER);
  engine->resolve(TYPE, "Other." + TYPE, milliseconds(0));  // the loop has taken every packet
  {
    std::lock_guard lock(gate_mutex);
    // Changed under the lock, so the waiting handler cannot check the old value and then miss the
    // wake-up.
    open = true;
  }
  gate_open.notify_all();
  net.settle();
  std::lock_guard lock(gate_mutex);
  // The ten changes of Busy fold into its Added event, which had not been delivered yet: for the
  // handler the instance is simply new. The order of first arrival is kept.
  EXPECT_EQ(seen, (std::vector<std::pair<ServiceStateChange, std::string>>{
                      {ServiceStateChange::Added, "First." + TYPE},
                      {ServiceStateChange::Added, "Busy." + TYPE},
                      {ServiceStateChange::Added, "Other." + TYPE}}));
}

TEST_F(MdnsEngine, ResolveAnswersFromTheCacheOrTimesOut) {
  auto engine = net.engine("10.0.0.1", 8);
  auto browser = engine->browse(TYPE, log.handler());
  net.advance(milliseconds(200));
  net.inject(response(instance_records("Known", 7000, {"version=1", "flag", "empty="})), OUTSIDER);
  net.settle();
  const auto info = engine->resolve(TYPE, "Known." + TYPE);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->name, "Known." + TYPE);
  EXPECT_EQ(info->port, 7000);
  EXPECT_EQ(info->addresses, std::vector<std::string>{"10.0.0.9"});
  // A string without "=" is a key with no value, while "empty=" has a value of no characters. The
  // two must stay distinct.
  EXPECT_EQ(info->properties, (std::vector<TxtEntry>{{"version", "1"}, {"flag", std::nullopt}, {"empty", ""}}));

  net.clear_packets();
  auto pending = std::async(std::launch::async, [&] { return engine->resolve(TYPE, "Missing." + TYPE, milliseconds(3000)); });
  ASSERT_TRUE(await_question("10.0.0.1", "Missing." + TYPE, rr::SRV));
  // 2.9 s is just short of the 3 s time-out, so the resolve must still wait. The 200 ms that
  // follow take the clock to 3.1 s, and it must end without a result.
  net.advance(milliseconds(2900));
  EXPECT_EQ(pending.wait_for(milliseconds(50)), std::future_status::timeout);
  net.advance(milliseconds(200));
  ASSERT_EQ(pending.wait_for(seconds(5)), std::future_status::ready);
  EXPECT_FALSE(pending.get());
  EXPECT_FALSE(engine->resolve(TYPE, "Known._other._tcp.local.")) << "a name outside the type";
}

TEST_F(MdnsEngine, ResolveWaitsForLateRecords) {
  auto engine = net.engine("10.0.0.1", 8);
  auto pending = std::async(std::launch::async, [&] { return engine->resolve(TYPE, "Late." + TYPE); });
  // No browse runs here, so the records are kept only because this resolve asked for them. They
  // must not be sent before its question is out.
  ASSERT_TRUE(await_question("10.0.0.1", "Late." + TYPE, rr::SRV));
  net.advance(milliseconds(500));
  auto records = instance_records("Late", 7001, {});
  // SRV and TXT without the address leave the resolve incomplete, so it goes on waiting until the
  // last record arrives.
  net.inject(response({records[1], records[2]}), OUTSIDER);
  net.advance(milliseconds(300));
  EXPECT_EQ(pending.wait_for(milliseconds(20)), std::future_status::timeout) << "no address yet";
  net.inject(response({records[3]}), OUTSIDER);
  // Settling does not move the clock, so the resolve ends because its last record came and not
  // because of its time-out.
  net.settle();
  ASSERT_EQ(pending.wait_for(seconds(5)), std::future_status::ready);
  const auto info = pending.get();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->port, 7001);
}

TEST_F(MdnsEngine, ResolveOfAnInstanceSayingGoodbyeEndsAtOnce) {
  // A browse handler resolving a departing instance must not sit out the whole time-out: the
  // removal queued behind it would come that much later.
  auto engine = net.engine("10.0.0.1", 8);
  auto browser = engine->browse(TYPE, log.handler());  // keeps the instances' records

  // A resolve already waiting (here for the address) ends when the SRV says goodbye.
  auto halfway = instance_records("Halfway", 7200, {"version=1"});
  auto pending = std::async(std::launch::async, [&] { return engine->resolve(TYPE, "Halfway." + TYPE, seconds(3)); });
  // There is no need to wait for the question first: the browse already keeps these records, so
  // the resolve finds them whether it starts before or after they arrive.
  net.inject(response({halfway[1], halfway[2]}), OUTSIDER);
  net.advance(milliseconds(300));
  EXPECT_EQ(pending.wait_for(milliseconds(20)), std::future_status::timeout) << "no address yet";
  halfway[1].ttl = 0;
  net.inject(response({halfway[1]}), OUTSIDER);
  net.settle();
  // Real time passes here but engine time does not. The 3 s time-out cannot have ended the
  // resolve, so the goodbye did.
  ASSERT_EQ(pending.wait_for(seconds(5)), std::future_status::ready) << "the fake clock did not move";
  EXPECT_FALSE(pending.get());

  // A resolve asked after the goodbye ends at once, whichever needed record said it: the SRV,
  // the TXT or the address (records 1, 2 and 3).
  for (std::size_t leaving : {1u, 2u, 3u}) {
    SCOPED_TRACE(leaving);
    // A new label each round, so the SRV and TXT of one round do not carry the goodbye of the
    // round before.
    const std::string label = "Going" + std::to_string(leaving);
    auto records = instance_records(label, 7100, {"version=1"});
    net.inject(response(records), OUTSIDER);
    net.settle();
    records[leaving].ttl = 0;
    net.inject(response({records[leaving]}), OUTSIDER);
    net.settle();
    auto later = std::async(std::launch::async, [&] { return engine->resolve(TYPE, label + "." + TYPE, seconds(3)); });
    ASSERT_EQ(later.wait_for(seconds(5)), std::future_status::ready) << "the fake clock did not move";
    EXPECT_FALSE(later.get());
  }
}

// Waits for an operation that must return. When it hangs, closing the engine sets its thread
// free, so that the failing test still ends.
template <typename T>
bool returned(std::future<T>& pending, Engine& engine) {
  if (pending.wait_for(seconds(5)) == std::future_status::ready) return true;
  // A future from std::async waits for its thread when destroyed, so a call that never returned
  // would hang the test program instead of failing the test.
  engine.close();
  return false;
}

// Resolves an instance of TYPE while the clock moves on, as a resolve that has to ask needs.
std::optional<ServiceInfo> resolve_while_asking(FakeNetwork& network, Engine& engine, const std::string& label) {
  // The resolve blocks until it has its records, so it runs on a second thread while this one
  // advances the clock, up to 3 s in steps of 100 ms. An empty result means that nothing was found
  // or that the call hung.
  auto pending = std::async(std::launch::async, [&] { return engine.resolve(TYPE, label + "." + TYPE); });
  // Answers to its questions may wait out the once-a-second limit on multicasting a record.
  for (int step = 0; step < 30 && pending.wait_for(milliseconds(0)) != std::future_status::ready; ++step)
    network.advance(milliseconds(100));
  if (!returned(pending, engine)) return std::nullopt;
  return pending.get();
}

// The two ways of registering without renaming, each returning the error text (empty on success).
using Register = std::function<std::string(Engine&, const ServiceInfo&)>;
const std::vector<std::pair<const char*, Register>>& registration_ways() {
  static const std::vector<std::pair<const char*, Register>> ways = {
      {"register_service",
       [](Engine& engine, const ServiceInfo& info) {
         // Works on a copy, so the caller's info stays as it was for the next way of registering.
         ServiceInfo copy = info;
         try {
           engine.register_service(copy, false);
         } catch (const OtherError& e) {
           return std::string(e.what());
         }
         return std::string();
       }},
      {"register_service_async",
       [](Engine& engine, const ServiceInfo& info) {
         // Shared because a promise cannot be copied, while a callback stored in std::function has
         // to be copyable. The callback's share also keeps the promise alive for as long as the
         // engine may still call it.
         auto error = std::make_shared<std::promise<std::string>>();
         engine.register_service_async(info, false,
                                       [error](const ServiceInfo&, const std::string& e) { error->set_value(e); });
         // Blocks until the callback has run, just as the direct call does. Both ways therefore
         // need a second thread when the test has to move the clock.
         return error->get_future().get();
       }},
  };
  return ways;
}

TEST_F(MdnsEngine, ARegistrationWhoseProbeFailsEndsWithTheFailureAndLeavesNothingBehind) {
  // A TXT string over 255 bytes cannot be written, so the first probe step fails.
  const ServiceInfo wordy = service("Wordy", 4000, {{"note", std::string(300, 'x')}});
  for (const auto& [what, register_one] : registration_ways()) {
    SCOPED_TRACE(what);
    FakeNetwork network;
    auto engine = network.engine("10.0.0.1", 20);
    // The callable is copied under its own name because a name from a structured binding cannot be
    // captured directly before C++20.
    auto pending = std::async(std::launch::async, [&, register_one = register_one] { return register_one(*engine, wordy); });
    // The clock moves on until the probe has failed: on a loaded machine the registration may
    // arm its first probe only after a single step of the clock had already gone by.
    for (int step = 0; step < 100 && pending.wait_for(milliseconds(20)) != std::future_status::ready; ++step)
      network.advance(milliseconds(100));
    ASSERT_TRUE(returned(pending, *engine)) << "the waiter never learnt of the failed probe";
    // "note=" and 300 letters make 305 bytes. The text of the encoding error has to reach the
    // waiter unchanged.
    EXPECT_EQ(pending.get(), "TXT string longer than 255 bytes");

    // The engine goes on, and the failed service holds nothing: its name is free again.
    Registration again;
    // Renaming is refused, so this succeeds under the plain name only if the failed registration
    // no longer holds it.
    again.start(*engine, service("Wordy", 4000), false);
    network.advance(seconds(2));
    EXPECT_EQ(again.done(), "Wordy." + TYPE);
    EXPECT_EQ(again.error, "");
    const auto info = resolve_while_asking(network, *engine, "Wordy");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->port, 4000);
  }
}

// A registration still probing when the service is unregistered or the engine closes learns
// which of the two ended it, waiting or not, and no goodbye goes out for a name never held.
TEST_F(MdnsEngine, ARegistrationEndedWhileProbingIsToldWhy) {
  using End = std::function<void(Engine&, const ServiceInfo&)>;
  // Each ending is paired with the exact text its waiter must get, so the two causes cannot be
  // mixed up.
  const std::vector<std::tuple<const char*, End, std::string>> endings = {
      {"unregistered", [](Engine& engine, const ServiceInfo& info) { engine.unregister_service(info); },
       "service unregistered before its name was confirmed"},
      {"engine closed", [](Engine& engine, const ServiceInfo&) { engine.close(); },
       "mDNS engine closed before the name was confirmed"},
  };
  const ServiceInfo info = service("Brief", 4000);
  for (const auto& [what, register_one] : registration_ways()) {
    for (const auto& [how, end, reason] : endings) {
      SCOPED_TRACE(std::string(what) + ", " + how);
      FakeNetwork network;
      auto engine = network.engine("10.0.0.1", 20);
      auto pending = std::async(std::launch::async, [&, register_one = register_one] { return register_one(*engine, info); });
      // Looks at the packets sent, because the registration starts on another thread and nothing
      // else tells when it has begun to probe.
      const auto probed = [&] {
        const auto sent = network.packets();
        return std::any_of(sent.begin(), sent.end(), is_probe);
      };
      // The first probe is out; the name is confirmed only after two more. The registration
      // starts on the other thread when it gets there: the clock moves only while real time passes.
      for (int step = 0; step < 2000 && !probed(); ++step) {
        // Steps of 1 ms stop the clock right after the first probe. The name would be confirmed
        // 750 ms later, so the ending surely comes before that.
        network.advance(milliseconds(1));
        std::this_thread::sleep_for(milliseconds(1));
      }
      if (!probed()) engine->close();  // the waiter must not outlive the test
      ASSERT_TRUE(probed());
      // Runs on this thread while the registration waits on the other, as it would when one part
      // of a program stops a service that another is still starting.
      end(*engine, info);
      ASSERT_TRUE(returned(pending, *engine)) << "the waiter never learnt that its registration ended";
      EXPECT_EQ(pending.get(), reason);
      network.advance(seconds(2));
      // An announcement and a goodbye are both responses, so finding none rules out either.
      for (const auto& p : network.packets()) EXPECT_FALSE(is_response(p)) << "an answer for a name never held";
    }
  }
}

TEST_F(MdnsEngine, AResolveWhoseQueryFailsAnswersNothingAndLeavesNothingPending) {
  // Three long labels make a type that fits in a name, but not with a 63-byte instance label in
  // front of it: the question for the instance cannot be written.
  const std::string long_type =
      "_" + std::string(60, 'a') + "._" + std::string(60, 'b') + "._" + std::string(60, 'c') + "._tcp.local.";
  // On the wire the type takes 3 x 62 bytes for the long labels, 5 for "_tcp", 6 for "local" and 1
  // for the end: 198. The instance label adds 64, which gives 262, over the limit of 255 for a
  // name.
  const std::string unwritable = std::string(63, 'n') + "." + long_type;
  using Resolve = std::function<std::optional<ServiceInfo>(Engine&)>;
  const std::vector<std::pair<const char*, Resolve>> ways = {
      {"resolve", [&](Engine& engine) { return engine.resolve(long_type, unwritable); }},
      {"resolve_async",
       [&](Engine& engine) {
         // Shared for the same reason as in registration_ways: the stored callback must be
         // copyable and may outlast this scope.
         auto answer = std::make_shared<std::promise<std::optional<ServiceInfo>>>();
         engine.resolve_async(long_type, unwritable, seconds(3),
                              [answer](std::optional<ServiceInfo> info) { answer->set_value(std::move(info)); });
         return answer->get_future().get();
       }},
  };
  for (const auto& [what, resolve_one] : ways) {
    SCOPED_TRACE(what);
    FakeNetwork network;
    auto engine = network.engine("10.0.0.1", 21);
    // More failures than resolves may wait at once: none of them may stay pending.
    auto pending = std::async(std::launch::async, [&, resolve_one = resolve_one] {
      bool any = false;
      // Runs one time more than resolves may wait at once. The call stands on the left of the
      // "or", so each round really resolves, whatever came before.
      for (std::size_t i = 0; i <= MAX_PENDING_RESOLVES; ++i) any = resolve_one(*engine).has_value() || any;
      return any;
    });
    ASSERT_TRUE(returned(pending, *engine)) << "the waiter never learnt of the failed query";
    EXPECT_FALSE(pending.get());

    // The engine goes on resolving.
    Registration reg;
    // If the failed resolves had stayed pending, they would use up the whole allowance and this
    // ordinary one would be turned away.
    reg.start(*engine, service("Fine", 4100));
    network.advance(seconds(2));
    const auto info = resolve_while_asking(network, *engine, "Fine");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->port, 4100);
  }
}

TEST_F(MdnsEngine, LegacyUnicastQueriesGetADirectReply) {
  auto engine = net.engine("10.0.0.1", 9);
  Registration reg;
  reg.start(*engine, service("Alpha", 4000));
  net.advance(seconds(5));
  // A source port other than 5353 marks the asker as a plain DNS client, which expects one direct
  // reply in the old form.
  auto client = net.transport("10.0.0.9", 40000);
  std::promise<Datagram> got;
  client->start([&got, once = std::make_shared<std::once_flag>()](Datagram d) {
    // A promise accepts one value and throws on a second, so only the first packet is kept. The
    // flag sits behind a shared pointer because it cannot be copied along with the callback.
    std::call_once(*once, [&] { got.set_value(std::move(d)); });
  });
  net.clear_packets();
  client->send_multicast(query(TYPE, rr::PTR, {}, false, 0x4242));
  net.settle();
  auto future = got.get_future();
  ASSERT_EQ(future.wait_for(seconds(2)), std::future_status::ready);
  const Message m = decode(future.get().bytes);
  // A plain DNS client matches replies by id and question, so both must come back; multicast
  // responses carry id 0 and no question.
  EXPECT_EQ(m.id, 0x4242);
  ASSERT_EQ(m.questions.size(), 1u);
  EXPECT_EQ(name_text(m.questions[0].name), TYPE);
  ASSERT_FALSE(m.answers.empty());
  for (const auto* section : {&m.answers, &m.additionals})
    for (const auto& r : *section) {
      // The flush bit means nothing to such a client, and the TTL is capped because the client
      // will not hear later changes or goodbyes.
      EXPECT_FALSE(r.cache_flush);
      EXPECT_LE(r.ttl, LEGACY_TTL);
    }
  EXPECT_EQ(m.additionals.size(), 3u);
  for (const auto& p : net.packets())
    if (p.from.host == "10.0.0.1") {
      EXPECT_EQ(p.to, (net::Endpoint{"10.0.0.9", 40000})) << "no multicast for a legacy query";
    }
  // Closed while the promise still exists: the receiver refers to it, and the client, declared
  // earlier, would be destroyed after it.
  client->close();
}

TEST_F(MdnsEngine, QuQueriesAreAnsweredByUnicastOnlyRightAfterAMulticast) {
  auto engine = net.engine("10.0.0.1", 10);
  Registration reg;
  reg.start(*engine, service("Alpha", 4000));
  net.advance(seconds(4));
  struct Case {
    seconds wait;
    bool unicast;
  };
  // SRV has a 120 s TTL: within a quarter of it after the last multicast, a unicast reply does.
  for (const Case c : {Case{seconds(2), true}, Case{seconds(40), false}}) {
    net.advance(c.wait, milliseconds(100));
    net.clear_packets();
    net.inject(query("Alpha." + TYPE, rr::SRV, {}, true), OUTSIDER);
    net.settle();
    const auto replies = sent_by("10.0.0.1");
    ASSERT_EQ(replies.size(), 1u);
    // A packet with a destination was sent by unicast; one without was multicast.
    EXPECT_EQ(replies[0].to.has_value(), c.unicast) << c.wait.count();
  }
}

TEST_F(MdnsEngine, UnregisterSendsGoodbyesAndPeersDropTheInstance) {
  auto owner = net.engine("10.0.0.1", 11);
  auto watcher = net.engine("10.0.0.2", 12);
  Registration reg;
  reg.start(*owner, service("Leaving", 4000));
  auto browser = watcher->browse(TYPE, log.handler());
  net.advance(seconds(4));
  ASSERT_EQ(log.all().size(), 1u);
  net.clear_packets();
  const TimePoint start = now();
  std::thread leave([&] { owner->unregister_service(service("Leaving", 4000)); });
  leave.join();
  // Only settles, so the goodbye must have been sent without waiting for a timer.
  net.settle();
  const auto goodbyes = sent_by("10.0.0.1");
  ASSERT_EQ(goodbyes.size(), 1u);
  for (const auto& r : goodbyes[0].message->answers) EXPECT_EQ(r.ttl, 0u);
  net.advance(milliseconds(1000));
  const auto events = log.all();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].change, ServiceStateChange::Removed);
  // The peer drops the instance one second after the goodbye; 10 ms more allow for a step of the
  // clock.
  EXPECT_LE(events[1].time - start, milliseconds(1010));
}

TEST_F(MdnsEngine, OwnInstanceIsReportedToItsOwnBrowser) {
  auto engine = net.engine("10.0.0.1", 13);
  Registration reg;
  reg.start(*engine, service("Self", 4000));
  net.advance(seconds(2));
  // Starts after the announcements are over (2 s at most), so the browse cannot have picked its
  // own instance up by merely overhearing them.
  auto browser = engine->browse(TYPE, log.handler());
  net.advance(seconds(1));
  EXPECT_EQ(log.kinds(), (std::vector<std::pair<ServiceStateChange, std::string>>{{ServiceStateChange::Added, "Self." + TYPE}}));
  const auto info = engine->resolve(TYPE, "Self." + TYPE);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->addresses, std::vector<std::string>{"10.0.0.1"});
}

TEST_F(MdnsEngine, CancelBrowseWaitsForARunningHandlerAndStopsLaterOnes) {
  auto engine = net.engine("10.0.0.1", 14);
  std::mutex mutex;
  std::condition_variable changed;
  bool in_handler = false, release = false;
  int calls = 0;
  auto browser = engine->browse(TYPE, [&](Engine&, const std::string&, const std::string&, ServiceStateChange) {
    std::unique_lock lock(mutex);
    ++calls;
    in_handler = true;
    changed.notify_all();
    // Limited to 10 s, so a failed check cannot leave the event thread waiting for good.
    changed.wait_for(lock, seconds(10), [&] { return release; });
    in_handler = false;
  });
  net.inject(response(instance_records("One", 1, {})), OUTSIDER);
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, seconds(5), [&] { return in_handler; }));
  }
  // Queued while the handler is busy with One. Cancelling must discard this event too, not just
  // those that arrive later.
  net.inject(response(instance_records("Two", 2, {})), OUTSIDER);
  std::atomic<bool> cancelled{false};
  // cancel() has to wait for the running handler, so it is called from another thread; here it
  // would stop the test from releasing that handler.
  std::thread canceller([&] {
    browser->cancel();
    cancelled = true;
  });
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_FALSE(cancelled) << "cancel returned while a handler ran";
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  changed.notify_all();
  canceller.join();
  EXPECT_TRUE(cancelled);
  net.inject(response(instance_records("Three", 3, {})), OUTSIDER);
  net.settle();
  std::lock_guard lock(mutex);
  // The one call is for One. Two was waiting when the browse was cancelled, and Three came after
  // it.
  EXPECT_EQ(calls, 1) << "no handler after cancel";
}

TEST_F(MdnsEngine, CancelFromInsideAHandlerReturnsAtOnce) {
  auto engine = net.engine("10.0.0.1", 15);
  std::unique_ptr<Browser> browser;
  std::atomic<int> calls{0};
  std::promise<void> first;
  // The handler uses the variable that browse() is being assigned to. That works because nothing
  // is injected until the assignment is done, so there is no event before it.
  browser = engine->browse(TYPE, [&](Engine&, const std::string&, const std::string&, ServiceStateChange) {
    if (calls++ == 0) {
      browser->cancel();
      first.set_value();
    }
  });
  // Both instances travel in one packet, so the event for the second is already due when the
  // handler of the first cancels. A wait for the running handler would be a wait for itself.
  std::vector<Record> both = instance_records("One", 1, {});
  const auto two = instance_records("Two", 2, {});
  both.insert(both.end(), two.begin(), two.end());
  net.inject(response(both), OUTSIDER);
  ASSERT_EQ(first.get_future().wait_for(seconds(5)), std::future_status::ready);
  net.settle();
  EXPECT_EQ(calls, 1);
}

TEST_F(MdnsEngine, AFailingHandlerDoesNotStopLaterEvents) {
  auto engine = net.engine("10.0.0.1", 16);
  std::atomic<int> calls{0};
  auto browser = engine->browse(TYPE, [&](Engine&, const std::string&, const std::string&, ServiceStateChange) {
    ++calls;
    // The exception leaves the handler on the event thread. It has to be caught there, or the
    // program would end and the second event would never be delivered.
    throw std::runtime_error("handler failure");
  });
  net.inject(response(instance_records("One", 1, {})), OUTSIDER);
  net.inject(response(instance_records("Two", 2, {})), OUTSIDER);
  net.settle();
  EXPECT_EQ(calls, 2);
}

TEST_F(MdnsEngine, MalformedPacketsAndFloodsLeaveTheEngineAnswering) {
  auto engine = net.engine("10.0.0.1", 17);
  Registration reg;
  reg.start(*engine, service("Sturdy", 4000));
  auto browser = engine->browse(TYPE, log.handler());
  net.advance(seconds(3));
  // A fixed seed corrupts the same bytes in each run, so a failure can be repeated.
  std::mt19937 random(5);
  // Each entry breaks a different assumption of a decoder: no bytes at all, a header that stops
  // early, a name that refers to its own position and would be followed for ever, and a count far
  // above what the packet can hold.
  const std::vector<std::vector<std::uint8_t>> nasty = {
      {},
      {0, 0, 0x84, 0, 0, 1},
      {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xC0, 12, 0, 12, 0, 1},                   // pointer to itself
      {0, 0, 0x84, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0, 1, 0, 4},  // 65535 answers
      query(TYPE, rr::PTR, {}, false, 0) /* a valid query, from a non-5353 port below */,
  };
  for (int i = 0; i < 3000; ++i) {
    std::vector<std::uint8_t> bytes;
    if (i % 3 == 0) {
      bytes = nasty[static_cast<std::size_t>(i / 3) % nasty.size()];
    } else {
      // The string length runs from 0 to 199, so corrupted bytes fall on many different parts of a
      // packet.
      bytes = response(instance_records("Flood" + std::to_string(i), 1, {std::string(static_cast<std::size_t>(i % 200), '\xff')}));
      // Corrupt one byte somewhere in half of them.
      if (i % 2 == 0) bytes[random() % bytes.size()] = static_cast<std::uint8_t>(random());
    }
    net.inject(bytes, net::Endpoint{"10.0.0.9", static_cast<std::uint16_t>(i % 5 == 0 ? 40000 : MDNS_PORT)});
  }
  net.advance(seconds(2));
  // Still answering: a fresh query gets the instance within the usual delay.
  net.advance(seconds(2));
  net.clear_packets();
  net.inject(query("Sturdy." + TYPE, rr::SRV), OUTSIDER);
  // The answer must come without the clock moving, as it does for an engine that has met no bad
  // packets.
  net.settle();
  EXPECT_EQ(sent_by("10.0.0.1").size(), 1u);
  const auto info = engine->resolve(TYPE, "Sturdy." + TYPE);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->port, 4000);
}

// Linux lists one directory per thread of the process there, so the number of entries is the
// number of live threads.
std::size_t thread_count() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

TEST_F(MdnsEngine, CloseEndsEveryThreadAndLaterCallsFailCleanly) {
  if (test::under_wine() || !std::filesystem::exists("/proc/self/task"))
    GTEST_SKIP() << "no per-process thread list to count threads";
  // Compared with later counts, so threads that the test program already runs do not matter.
  const std::size_t before = thread_count();
  {
    auto engine = net.engine("10.0.0.1", 18);
    Registration reg;
    reg.start(*engine, service("Brief", 4000));
    auto browser = engine->browse(TYPE, log.handler());
    net.advance(seconds(3));
    EXPECT_GT(thread_count(), before);
    engine->close();
    // Checked right after close() returns: it has to wait for its threads, and not merely tell
    // them to stop.
    EXPECT_EQ(thread_count(), before);
    engine->close();  // twice is harmless
    // After closing, the two calls differ: a resolve answers with nothing, whereas a browse, which
    // could never report anything, throws.
    EXPECT_FALSE(engine->resolve(TYPE, "Brief." + TYPE));
    EXPECT_THROW(engine->browse(TYPE, log.handler()), std::exception);
    browser->cancel();  // after close: nothing left to wait for
  }
  EXPECT_EQ(thread_count(), before);
}

TEST_F(MdnsEngine, CloseFromItsOwnEventThreadIsRefusedAndLeavesTheEngineClosable) {
  if (test::under_wine() || !std::filesystem::exists("/proc/self/task"))
    GTEST_SKIP() << "no per-process thread list to count threads";
  const std::size_t before = thread_count();
  {
    auto engine = net.engine("10.0.0.1", 22);
    std::promise<std::string> refused;
    // The handler runs on the event thread, so close() called from it would have to join the
    // thread it runs on. The flag limits the attempt to the first event, as the promise can be set
    // only once.
    auto browser = engine->browse(TYPE, [&, once = std::make_shared<std::once_flag>()](Engine& e, const std::string&,
                                                                                      const std::string&, ServiceStateChange) {
      std::call_once(*once, [&] {
        try {
          e.close();
          // An empty text stands for a close() that returned normally, which the check below
          // counts as a failure.
          refused.set_value("");
        } catch (const std::exception& error) {
          refused.set_value(error.what());
        }
      });
    });
    net.inject(response(instance_records("One", 1, {})), OUTSIDER);
    auto answer = refused.get_future();
    ASSERT_EQ(answer.wait_for(seconds(5)), std::future_status::ready);
    EXPECT_NE(answer.get(), "") << "closing from the event thread cannot wait for that thread";
    // The engine still works, and closes from outside with every thread ended.
    net.inject(response(instance_records("Two", 2, {})), OUTSIDER);
    net.settle();
    // A zero time-out is enough, since the browse has kept the records. A result shows that the
    // refused close left the loop running.
    EXPECT_TRUE(engine->resolve(TYPE, "Two." + TYPE, milliseconds(0)));
    browser.reset();
    engine->close();
    EXPECT_EQ(thread_count(), before);
  }
  EXPECT_EQ(thread_count(), before);
}

// GuardedTransport counts what is sent through it once its close() has begun. Its close lets
// engine time pass (so that any timer still scheduled comes due) before it ends.
class GuardedTransport final : public Transport {
 public:
  GuardedTransport(std::unique_ptr<Transport> inner, test::FakeClock& clock) : inner_(std::move(inner)), clock_(clock) {}
  void start(Receiver receiver) override { inner_->start(std::move(receiver)); }
  void send_multicast(const std::vector<std::uint8_t>& bytes) override {
    if (closing) ++sent_while_closing;
    inner_->send_multicast(bytes);
  }
  void send_unicast(const std::vector<std::uint8_t>& bytes, const net::Endpoint& to) override {
    if (closing) ++sent_while_closing;
    inner_->send_unicast(bytes, to);
  }
  void close() override {
    // Sets the mark before any time passes, so each later send is counted, and turns a second
    // close into a no-op.
    if (closing.exchange(true)) return;
    // 30 s is well beyond the next browse query, so a loop that was still running would send now.
    // The real pause after it gives that thread the chance to do so.
    clock_.advance(seconds(30));
    std::this_thread::sleep_for(milliseconds(100));
    inner_->close();
  }
  // Both are atomic because the engine's loop may send on one thread while another closes.
  std::atomic<bool> closing{false};
  std::atomic<int> sent_while_closing{0};

 private:
  std::unique_ptr<Transport> inner_;
  test::FakeClock& clock_;
};

TEST_F(MdnsEngine, TheTransportClosesOnlyAfterTheLoopHasStopped) {
  auto guarded = std::make_unique<GuardedTransport>(net.transport("10.0.0.1"), net.clock());
  // Taken before the ownership moves to the engine, so the counters can still be read. It is valid
  // only while the engine exists.
  GuardedTransport& transport = *guarded;
  EngineOptions options;
  options.interface_address = "10.0.0.1";
  options.transport = std::move(guarded);
  options.clock = net.clock_ptr();
  options.seed = 23;
  Engine engine(std::move(options));
  // A browse keeps a query timer scheduled, seconds ahead.
  auto browser = engine.browse(TYPE, log.handler());
  // Enough for the first query to go out, which schedules the next one a second later. That timer
  // is still pending when the engine closes.
  net.clock().advance(milliseconds(200));
  engine.wait_idle();
  engine.close();
  EXPECT_TRUE(transport.closing);
  EXPECT_EQ(transport.sent_while_closing, 0) << "a timer sent on a transport being closed";
}

TEST_F(MdnsEngine, CloseDuringProbingEndsTheBlockedRegistration) {
  auto engine = net.engine("10.0.0.1", 19);
  auto pending = std::async(std::launch::async, [&] {
    ServiceInfo info = service("Never", 4000);
    // Blocks until the name is confirmed or the attempt ends. Its exception travels through the
    // future and is thrown again by get().
    engine->register_service(info);
  });
  // Confirmation takes at least 750 ms from the first probe, so at 300 ms the registration cannot
  // have finished.
  net.advance(milliseconds(300));
  engine->close();
  ASSERT_EQ(pending.wait_for(seconds(5)), std::future_status::ready);
  EXPECT_THROW(pending.get(), std::exception);
}

}  // namespace
}  // namespace vantrel::mdns
