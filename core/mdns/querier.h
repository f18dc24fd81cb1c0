// Querier is the asking half of the engine: it keeps the record cache, runs continuous
// browse queries with exponential back-off and known answers, refreshes cached records before
// they expire, turns cache changes into browse events and resolves instances.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/mdns/cache.h"
#include "core/mdns/loop.h"
#include "core/mdns/service.h"
#include "core/mdns/wire.h"

namespace vantrel::mdns {

inline constexpr std::chrono::seconds MAX_QUERY_INTERVAL{3600};
// Resolves waiting for records at once; more are answered with nothing at once, so that a
// flood of instances cannot make the engine ask for each of them.
inline constexpr std::size_t MAX_PENDING_RESOLVES = 64;


// Link is the interface a querier hears on: its IPv4 address and the prefix length of its
// subnet (0 when unknown), host byte order.
struct Link {
  std::uint32_t address = 0;
  int prefix_length = 0;
};

class Querier {
 public:
  using Emit = std::function<void(std::uint64_t browse_id, const std::string& type, const std::string& full_name,
                                  ServiceStateChange change)>;
  using Resolved = std::function<void(std::optional<ServiceInfo>)>;

  Querier(Loop& loop, std::uint64_t seed, Link link, Emit emit);
  ~Querier();
  Querier(const Querier&) = delete;
  Querier& operator=(const Querier&) = delete;

  void add_browse(std::uint64_t id, const std::string& type);
  void remove_browse(std::uint64_t id);
  // `done` runs on the loop thread, at once when the cache holds the answer.
  void resolve(const std::string& type, const std::string& full_name, Duration timeout, Resolved done);
  // Answers every pending resolve with nothing (the engine is closing).
  void cancel_resolves();

  void on_response(const Message& response, const net::Endpoint& from);
  // Expiry and refresh queries due at `now`.
  void tick(TimePoint now);
  std::optional<TimePoint> next_deadline() const { return cache_.next_deadline(); }
  const RecordCache& cache() const { return cache_; }

 private:
  struct Known {
    std::string label;
    std::vector<std::uint8_t> fingerprint;
  };
  struct Browse {
    std::uint64_t id;
    Name type;
    std::string type_text;
    std::map<std::string, Known> known;  // by lower-cased instance label
    Duration interval{};
    TimerId timer = 0;
    bool first = true;
  };
  struct Pending {
    Name instance;
    std::string type_text;
    TimePoint deadline;
    Duration interval{};
    TimerId timer = 0;
    Resolved done;
  };

  void send_browse_query(Browse& browse);
  void send_questions(const std::vector<Question>& questions);
  void update_browses();
  void check_resolves();
  // Asks again for what `pending` still lacks, or ends it at its deadline. A question that
  // cannot be sent ends it with nothing, then its failure goes on to the loop, which logs it.
  void query_for(Pending& pending);
  // Forgets `pending` and gives its waiter the answer.
  void finish(Pending& pending, std::optional<ServiceInfo> info);
  std::optional<ServiceInfo> try_resolve(const Name& instance, const std::string& type_text) const;
  // True when a record a resolve of `instance` needs (SRV, TXT, the SRV target's address) said
  // goodbye and no live copy is left: the instance is leaving.
  bool leaving(const Name& instance) const;
  bool interesting(const Record& record) const;
  // Whether a PTR, SRV or TXT record is one that a browse or a pending resolve asks for.
  bool wanted(const Record& record) const;
  // Whether an address record of `host` is wanted without a service record pointing at it in
  // the same response: one already held, or the host of a pending resolve.
  bool wanted_address(const Name& host) const;
  // Whether an address record for `address` is taken from `source`: the sender's own address,
  // or another private address of the link's subnet (a host answering for others) that is
  // neither ours nor the own address of another source we hold records from.
  bool address_allowed(std::uint32_t address, std::uint32_t source) const;
  // The live SRV record of `instance` from the source that has announced it longest (that
  // source's latest, so that a change it announces is taken at once).
  const RecordCache::CachedRecord* owner(const Name& instance) const;
  // The latest live record of that name and type from the same source as `srv`; for address
  // records only those still allowed (a host answering for an address loses it to the owner).
  const RecordCache::CachedRecord* owned(const RecordCache::CachedRecord& srv, const Name& name, std::uint16_t type) const;
  // The live SRV and TXT data of an instance, or nothing while either is missing or on its way
  // out (a goodbye), so that a departing instance never reads as an update.
  std::optional<std::vector<std::uint8_t>> fingerprint(const Name& instance) const;

  Loop& loop_;
  const Link link_;
  Emit emit_;

  RecordCache cache_;
  std::list<Browse> browses_;
  std::list<Pending> pending_;
};

}  // namespace vantrel::mdns
