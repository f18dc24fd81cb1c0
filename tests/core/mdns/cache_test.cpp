/*
 * Drives the record cache with time points passed in by the test, so no clock or waiting is
 * involved. Records are added at offsets from T0, then lookups, refresh points and expiry are
 * asked for at later offsets. The result of add tells whether anything changed, which a plain
 * renewal does not. The later tests fill the cache past its limits in records and bytes, with
 * sender addresses that decide whose records give way.
 */
#include "core/mdns/cache.h"

#include <gtest/gtest.h>

namespace vantrel::mdns {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const TimePoint T0 = TimePoint{} + std::chrono::hours(1);

// Unless the caller sets another name, these records share one name and type, so they form one set
// and the address tells them apart. Pass flush as false when older members must stay.
Record a_record(std::uint32_t address, std::uint32_t ttl, bool flush = true) {
  Record r;
  r.name = parse_name("host.local.");
  r.type = rr::A;
  r.cache_flush = flush;
  r.ttl = ttl;
  r.address = address;
  return r;
}

TEST(MdnsCache, RefreshQueriesAtEightyToNinetyFivePercentThenExpiry) {
  for (std::uint64_t seed : {1u, 2u, 3u, 4u}) {
    RecordCache cache(seed);
    ASSERT_TRUE(cache.add(a_record(1, 100), T0));
    // Each point p is due within [p, p + 2 %] of the TTL: never before, always by then.
    for (int percent : {80, 85, 90, 95}) {
      // With a TTL of 100 s one percent is one second: point 80 is not due at 79.999 s and is due
      // by 82 s. Asking consumes the point, so the checks must run in time order.
      EXPECT_TRUE(cache.refresh_due(T0 + milliseconds(percent * 1000 - 1)).empty()) << percent;
      EXPECT_EQ(cache.refresh_due(T0 + milliseconds((percent + 2) * 1000)).size(), 1u) << percent;
      EXPECT_TRUE(cache.refresh_due(T0 + milliseconds((percent + 2) * 1000)).empty()) << "reported once";
    }
    EXPECT_TRUE(cache.refresh_due(T0 + seconds(99)).empty());
    EXPECT_TRUE(cache.expire(T0 + milliseconds(99999)).empty());
    EXPECT_EQ(cache.expire(T0 + seconds(100)).size(), 1u);
    EXPECT_EQ(cache.size(), 0u);
    EXPECT_FALSE(cache.next_deadline());
  }
}

TEST(MdnsCache, RenewalRestartsTheRefreshPoints) {
  RecordCache cache;
  cache.add(a_record(1, 100), T0);
  // 83 s lies after the first window (80 to 82 s) and before the second (from 85 s), so one point
  // is due.
  EXPECT_EQ(cache.refresh_due(T0 + seconds(83)).size(), 1u);
  EXPECT_FALSE(cache.add(a_record(1, 100), T0 + seconds(83))) << "the same record again is no change";
  EXPECT_TRUE(cache.refresh_due(T0 + seconds(90)).empty());
  EXPECT_TRUE(cache.expire(T0 + seconds(150)).empty());
  // Counted from the renewal at 83 s, the first window ends at 165 s, and expiry moves from 100 s
  // to 183 s.
  EXPECT_EQ(cache.refresh_due(T0 + seconds(83 + 82)).size(), 1u);
}

TEST(MdnsCache, GoodbyeRemovesOneSecondLater) {
  RecordCache cache;
  cache.add(a_record(1, 120), T0);
  // TTL 0 counts as a change and leaves the record one more second, from 5 s to 6 s.
  EXPECT_TRUE(cache.add(a_record(1, 0), T0 + seconds(5)));
  EXPECT_TRUE(cache.find(parse_name("HOST.local"), rr::A).empty()) << "a goodbye is not an answer any more";
  EXPECT_TRUE(cache.expire(T0 + seconds(5) + milliseconds(999)).empty());
  EXPECT_EQ(cache.expire(T0 + seconds(6)).size(), 1u);
  EXPECT_FALSE(cache.add(a_record(2, 0), T0 + seconds(7))) << "a goodbye for an unknown record changes nothing";
  EXPECT_EQ(cache.size(), 0u);
}

TEST(MdnsCache, ReannouncementCancelsAGoodbye) {
  RecordCache cache;
  cache.add(a_record(1, 120), T0);
  cache.add(a_record(1, 0), T0 + seconds(1));
  // The goodbye would have taken effect at 2 s; a live copy at 1.5 s undoes it.
  EXPECT_TRUE(cache.add(a_record(1, 120), T0 + milliseconds(1500)));
  EXPECT_TRUE(cache.expire(T0 + seconds(10)).empty());
  EXPECT_EQ(cache.find(parse_name("host.local"), rr::A).size(), 1u);
}

TEST(MdnsCache, CacheFlushRetiresOlderRecordsOfTheSameSet) {
  RecordCache cache;
  cache.add(a_record(1, 120, false), T0);
  cache.add(a_record(2, 120, true), T0 + milliseconds(500));  // within a second: both kept
  EXPECT_EQ(cache.find(parse_name("host.local"), rr::A).size(), 2u);
  // By now the other two are 3 s and 2.5 s old, past the one-second grace, so both leave at 4 s.
  cache.add(a_record(3, 120, true), T0 + seconds(3));
  const auto live = cache.find(parse_name("host.local"), rr::A);
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0]->record.address, 3u);
  EXPECT_EQ(cache.expire(T0 + seconds(4)).size(), 2u);
}

TEST(MdnsCache, FindReturnsTheNewestFirstAndRemainingCountsDown) {
  RecordCache cache;
  cache.add(a_record(1, 120, false), T0);
  cache.add(a_record(2, 60, false), T0 + seconds(10));
  const auto found = cache.find(parse_name("host.local"), rr::A);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0]->record.address, 2u);
  // Added at 10 s with TTL 60, it ends at 70 s, so 30 s remain at 40 s. Past the end the count
  // stays at 0 and does not wrap.
  EXPECT_EQ(RecordCache::remaining(*found[0], T0 + seconds(40)), 30u);
  EXPECT_EQ(RecordCache::remaining(*found[1], T0 + seconds(200)), 0u);
}

TEST(MdnsCache, AFullCacheGivesUpTheFloodersRecordsNeverAnotherSources) {
  constexpr std::uint32_t FLOODER = 0x0A000063, PEER = 0x0A000005;
  RecordCache cache;
  Record peer = a_record(5, 120, false);
  peer.name = parse_name("peer.local");
  ASSERT_TRUE(cache.add(peer, T0, PEER));
  // The peer's record is older than the whole flood, so evicting by age alone would drop it; the
  // sender has to count too.
  for (std::uint32_t i = 0; i < MAX_CACHED_RECORDS + 500; ++i) {
    Record r = a_record(i, 0xFFFFFFFF, false);
    r.name = parse_name("h" + std::to_string(i) + ".local");
    cache.add(r, T0 + milliseconds(i), FLOODER);
  }
  EXPECT_EQ(cache.size(), MAX_CACHED_RECORDS);
  EXPECT_EQ(cache.find(peer.name, rr::A).size(), 1u) << "the peer's record was pushed out";
  EXPECT_TRUE(cache.find(parse_name("h0.local"), rr::A).empty()) << "the flood's oldest stays";

  // A newcomer from another source still gets in, taking the flood's oldest place.
  Record late = a_record(6, 120, false);
  late.name = parse_name("late.local");
  EXPECT_TRUE(cache.add(late, T0 + seconds(10), 0x0A000006));
  EXPECT_EQ(cache.find(late.name, rr::A).size(), 1u);
  EXPECT_EQ(cache.size(), MAX_CACHED_RECORDS);

  // However long the flood's TTL claimed to be, it is over after the longest TTL kept.
  const auto flooded = cache.find(parse_name("h4000.local"), rr::A);
  ASSERT_EQ(flooded.size(), 1u);
  // h4000 came at 4 s, so 6 s of the capped TTL are used up at 10 s.
  EXPECT_EQ(RecordCache::remaining(*flooded[0], T0 + seconds(10)), MAX_RECORD_TTL - 6u);
  EXPECT_EQ(cache.expire(T0 + seconds(MAX_RECORD_TTL + 10)).size(), MAX_CACHED_RECORDS);
  EXPECT_EQ(cache.size(), 0u);
}

TEST(MdnsCache, AGoodbyeMakesRoomBeforeAnythingLive) {
  RecordCache cache;
  for (std::uint32_t i = 0; i < MAX_CACHED_RECORDS; ++i) {
    Record r = a_record(i, 120, false);
    r.name = parse_name("h" + std::to_string(i) + ".local");
    cache.add(r, T0 + milliseconds(i), 0x0A000063);
  }
  // Name and address match the record added for i = 4000, so this is a goodbye for a held record.
  // That needs a limit above 4000 records.
  Record leaving = a_record(4000, 0, false);
  leaving.name = parse_name("h4000.local");
  ASSERT_TRUE(cache.add(leaving, T0 + seconds(10), 0x0A000063));
  Record fresh = a_record(1, 120, false);
  fresh.name = parse_name("fresh.local");
  ASSERT_TRUE(cache.add(fresh, T0 + seconds(10), 0x0A000063));
  EXPECT_TRUE(cache.find(leaving.name, rr::A, true).empty());
  EXPECT_EQ(cache.find(parse_name("h0.local"), rr::A).size(), 1u);
}

// A TXT record as large as a packet allows, of empty strings: costly when each string is kept
// as an object of its own.
Record empty_strings_txt(const std::string& label) {
  Record r;
  r.name = parse_name(label + "._vantrel._tcp.local.");
  r.type = rr::TXT;
  r.cache_flush = true;
  r.ttl = 4500;
  // Each empty string is one length byte on the wire, so this makes 8800 bytes of TXT data.
  r.strings.assign(8800, std::string());
  return r;
}

TEST(MdnsCache, MemoryIsBoundedInBytesInAllAndPerSource) {
  constexpr std::uint32_t PEER = 0x0A000005;
  RecordCache cache;
  Record peer = empty_strings_txt("peer");
  peer.strings = {"name=Peer"};
  ASSERT_TRUE(cache.add(peer, T0, PEER));
  // One host floods; then many hosts do, each with fewer records.
  for (std::uint32_t i = 0; i < 300; ++i) {
    cache.add(empty_strings_txt("one-" + std::to_string(i)), T0 + milliseconds(i), 0x0A000063);
    ASSERT_LE(cache.bytes_from(0x0A000063), MAX_CACHE_BYTES_PER_SOURCE) << i;
  }
  for (std::uint32_t i = 0; i < 1600; ++i) {
    // 1600 records over 16 senders give 100 each, so here it is the total across senders that has
    // to hold.
    cache.add(empty_strings_txt("many-" + std::to_string(i)), T0 + seconds(1) + milliseconds(i), 0x0A010000 + i % 16);
    ASSERT_LE(cache.bytes(), MAX_CACHE_BYTES) << i;
  }
  // The peer's record is still there, and still reads as it came.
  const auto held = cache.find(peer.name, rr::TXT);
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0]->record.txt(), std::vector<std::string>{"name=Peer"});
  // A flood record reads back whole as well.
  const auto flooded = cache.find(parse_name("many-1599._vantrel._tcp.local."), rr::TXT);
  ASSERT_EQ(flooded.size(), 1u);
  EXPECT_EQ(flooded[0]->record.txt().size(), 8800u);
  EXPECT_EQ(flooded[0]->record.rdata().size(), 8800u);
  // Leaving gives the bytes back.
  cache.expire(T0 + seconds(MAX_RECORD_TTL + 10));
  EXPECT_EQ(cache.bytes(), 0u);
}

}  // namespace
}  // namespace vantrel::mdns
