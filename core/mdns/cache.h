// RecordCache keeps the records other responders sent, until their TTL runs out, and says when
// each one is due for a refresh query (80, 85, 90 and 95 % of its TTL, RFC 6762 section 5.2).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/mdns/clock.h"
#include "core/mdns/wire.h"

namespace vantrel::mdns {

// Most records kept at once. When full, a new record takes the place of a record that is saying
// goodbye, else of the oldest record of the source that holds the most, so that a flood from
// one host never keeps another host's records out.
inline constexpr std::size_t MAX_CACHED_RECORDS = 4096;
// Most memory the records of all sources, and of any one source, may take, in bytes (counted
// as the objects and buffers that hold them). A source past its share gives up its own oldest
// record for a new one; a full cache takes from the source that holds the most bytes.
inline constexpr std::size_t MAX_CACHE_BYTES = 6 * 1024 * 1024;
inline constexpr std::size_t MAX_CACHE_BYTES_PER_SOURCE = 2 * 1024 * 1024;
// Longest TTL kept, in seconds (the longest the protocol recommends, for PTR and TXT records):
// a record claiming more is refreshed and expires as if it had said this.
inline constexpr std::uint32_t MAX_RECORD_TTL = 4500;
// Instances (PTR records) kept from one source: a host runs a few services of a type at most,
// and a flood of made-up instances must not fill the list of peers.
inline constexpr std::size_t MAX_INSTANCES_PER_SOURCE = 16;
// Records with a shorter TTL, in seconds, are not refreshed: they expire as their sender said,
// instead of asking four times within a few seconds.
inline constexpr std::uint32_t MIN_REFRESHED_TTL = 10;

class RecordCache {
 public:
  // CachedRecord is one record with the times that govern it.
  struct CachedRecord {
    Record record;
    TimePoint received;
    TimePoint expires;
    bool goodbye = false;          // TTL 0 was received: kept one more second, not answered with
    int refreshes_done = 0;        // of the four refresh points
    double jitter = 0;             // 0 .. 0.02 of the TTL, drawn once per reception
    std::uint32_t source = 0;      // IPv4 address of the sender (host byte order), 0 unknown
    // First reception of this name and type from this source, kept across changes of its data:
    // how long the source has stood behind the name.
    TimePoint first_seen;
    std::size_t bytes = 0;         // what it costs, as counted against the limits above
  };

  explicit RecordCache(std::uint64_t seed = 1) : random_(seed) {}

  // Adds one record of a response or renews the copy already held; TTL 0 schedules removal
  // one second later (RFC 6762 section 10.1). With the cache-flush bit, the other records of
  // the same name, type and class received more than a second ago go one second later (10.2).
  // Goodbyes and flushes count only from the source the record came from: no host can retire
  // another's records. TXT data is kept in its compact wire form.
  // Returns true when the set of records changed (new record, different data, goodbye).
  // `source` is the sender's address, which decides what a full cache gives up.
  bool add(const Record& record, TimePoint now, std::uint32_t source = 0);

  // Removes every record whose time has come and returns them.
  std::vector<Record> expire(TimePoint now);
  // Lets every PTR record pointing at `target` go one second from `now`, as after a goodbye.
  // Returns true when one did.
  bool retire_pointers_to(const Name& target, TimePoint now);
  // Records that have reached their next refresh point; each is reported once per point.
  std::vector<Record> refresh_due(TimePoint now);
  // The earliest expiry or refresh point, if any record is held.
  std::optional<TimePoint> next_deadline() const;

  // The records of a name and type, most recently received first; goodbyes (records in their
  // last second) only when asked for.
  std::vector<const CachedRecord*> find(const Name& name, std::uint16_t type, bool with_goodbyes = false) const;
  // Seconds of TTL left at `now`, rounded down.
  static std::uint32_t remaining(const CachedRecord& entry, TimePoint now);

  std::size_t size() const { return count_; }
  // Bytes held, in all and from one source.
  std::size_t bytes() const { return bytes_; }
  std::size_t bytes_from(std::uint32_t source) const;
  // Whether any record from `source` is held.
  bool holds_from(std::uint32_t source) const { return per_source_.count(source) > 0; }
  void clear();

 private:
  TimePoint refresh_point(const CachedRecord& entry) const;
  // Makes room for one record of `bytes` from `source`; false when nothing may go for it.
  bool make_room(std::uint32_t source, std::size_t bytes);
  // Removes the oldest record of `source` (a goodbye first), or of the source that holds the
  // most bytes when `source` is empty; false when there is none.
  bool evict_one(std::optional<std::uint32_t> source);
  void forget(const CachedRecord& entry);

  std::map<std::string, std::vector<CachedRecord>> entries_;  // by lower-cased name and type
  std::size_t count_ = 0;
  // What each source holds.
  struct Share {
    std::size_t records = 0;
    std::size_t bytes = 0;
    std::size_t instances = 0;  // PTR records
  };
  std::map<std::uint32_t, Share> per_source_;
  std::size_t bytes_ = 0;
  std::mt19937_64 random_;
};

}  // namespace vantrel::mdns
