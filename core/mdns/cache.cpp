/*
 * Keeps received DNS records per name and type, each with its source, expiry and refresh state,
 * within limits per source and overall. add() inserts, renews or retires records, and make_room()
 * evicts old ones when a limit would be passed. A retired record is marked as a goodbye and
 * lingers until its expiry. The owner's loop can sleep until next_deadline(), then call
 * refresh_due() for records to query again and expire() for those that ended. count_, bytes_ and
 * per_source_ mirror entries_, so each removal of a single record goes through forget().
 */
#include "core/mdns/cache.h"

#include <algorithm>

namespace vantrel::mdns {

namespace {

// Serves both as the time a retired record lingers and as the age below which a cache-flush record
// spares its neighbours.
constexpr std::chrono::seconds GOODBYE_DELAY{1};
// Fractions of the TTL at which a record is queried again; refreshes_done is the index, so 4 means
// no query is left.
constexpr double REFRESH_POINTS[] = {0.80, 0.85, 0.90, 0.95};

std::string key_of(const Name& name, std::uint16_t type) { return name_key(name) + "/" + std::to_string(type); }

Duration fraction_of(std::uint32_t ttl_seconds, double fraction) {
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(ttl_seconds * fraction));
}

// What a held record costs: its entry, and the heap buffers of its names and data.
std::size_t record_bytes(const Record& r) {
  // Strings of up to 15 characters are taken to fit inside the object; one of 20 adds 21 bytes,
  // its terminator included.
  auto text = [](const std::string& s) { return sizeof(std::string) + (s.size() > 15 ? s.size() + 1 : 0); };
  std::size_t total = sizeof(RecordCache::CachedRecord) + r.raw.capacity();
  for (const auto* list : {&r.name, &r.target, &r.strings})
    for (const auto& s : *list) total += text(s);
  return total;
}

}  // namespace

// Returns true when the record is new, comes back from a goodbye, or begins one. A plain renewal,
// a goodbye for an unknown record and a refused record return false.
bool RecordCache::add(const Record& received, TimePoint now, std::uint32_t source) {
  Record record = received;
  record.ttl = std::min(record.ttl, MAX_RECORD_TTL);
  // Text records are held in wire form only, so their strings are not stored and charged a second
  // time.
  if (record.type == rr::TXT && !record.strings.empty()) {
    record.raw = record.rdata();
    record.strings.clear();
    record.strings.shrink_to_fit();
  }
  auto& list = entries_[key_of(record.name, record.type)];
  // A cache-flush record replaces the same source's older data under this key: a differing entry
  // received 5 s ago with 100 s left now ends in 1 s. Entries that arrived within the last second
  // stay, as they may belong to the same announcement, and one that ends sooner anyway keeps its
  // earlier expiry.
  if (record.cache_flush) {
    for (auto& other : list)
      if (other.source == source && !other.record.same_data(record) && now - other.received > GOODBYE_DELAY &&
          other.expires > now + GOODBYE_DELAY) {
        other.expires = now + GOODBYE_DELAY;
        other.goodbye = true;
      }
  }
  // Each source's copy is a record of its own (shared records such as a PTR come from several
  // hosts alike), so that one host's goodbye ends only its own.
  auto found = std::find_if(list.begin(), list.end(),
                            [&](const CachedRecord& c) { return c.source == source && c.record.same_data(record); });
  // TTL 0 is a goodbye. Repeating it does not push the expiry back, since an entry already marked
  // is left alone.
  if (record.ttl == 0) {
    if (found == list.end() || found->goodbye) return false;
    found->goodbye = true;
    found->expires = now + GOODBYE_DELAY;
    return true;
  }
  // Adds up to 2 % of the TTL to the refresh points, so that hosts holding the same record do not
  // all query at once.
  std::uniform_real_distribution<double> jitter(0.0, 0.02);
  if (found != list.end()) {
    const bool was_goodbye = found->goodbye;
    found->record = std::move(record);
    found->received = now;
    found->expires = now + std::chrono::seconds(found->record.ttl);
    found->goodbye = false;
    found->refreshes_done = found->record.ttl < MIN_REFRESHED_TTL ? 4 : 0;
    found->jitter = jitter(random_);
    return was_goodbye;
  }
  const std::size_t size = record_bytes(record);
  // The lookup with [] creates a share for a source not seen before, hence the clean-up of an
  // empty share and an empty list before refusing.
  if (record.type == rr::PTR && per_source_[source].instances >= MAX_INSTANCES_PER_SOURCE) {
    if (per_source_[source].records == 0) per_source_.erase(source);
    if (list.empty()) entries_.erase(key_of(record.name, record.type));
    return false;
  }
  if (!make_room(source, size)) {
    // `list` may be gone with an evicted record; look the key up afresh.
    const auto key = entries_.find(key_of(record.name, record.type));
    if (key != entries_.end() && key->second.empty()) entries_.erase(key);
    return false;
  }
  // Eviction may have removed this key's (empty) list: look it up again.
  TimePoint first_seen = now;
  // New data under a key this source already holds inherits the earliest first_seen, so a changed
  // record does not look newly discovered.
  for (const auto& other : entries_[key_of(record.name, record.type)])
    if (other.source == source) first_seen = std::min(first_seen, other.first_seen);
  // The size is stored with the entry, so forget() later subtracts exactly what is added here.
  CachedRecord entry{record, now, now + std::chrono::seconds(record.ttl), false, 0, jitter(random_), source, first_seen, size};
  if (record.ttl < MIN_REFRESHED_TTL) entry.refreshes_done = 4;
  entries_[key_of(record.name, record.type)].push_back(std::move(entry));
  ++count_;
  bytes_ += size;
  Share& share = per_source_[source];
  ++share.records;
  share.bytes += size;
  if (record.type == rr::PTR) ++share.instances;
  return true;
}

// Evicts one record per pass and checks again until the new one fits. The source's own limit comes
// first, so a source over its share pays with its own records: with a limit of 1000 bytes, 900
// held and 200 wanted, they go until at most 800 remain. A record larger than the whole share is
// refused before anything is evicted.
bool RecordCache::make_room(std::uint32_t source, std::size_t size) {
  if (size > MAX_CACHE_BYTES_PER_SOURCE) return false;
  for (;;) {
    const auto own = per_source_.find(source);
    const std::size_t own_bytes = own == per_source_.end() ? 0 : own->second.bytes;
    if (own_bytes + size > MAX_CACHE_BYTES_PER_SOURCE) {
      if (!evict_one(source)) return false;
    } else if (count_ >= MAX_CACHED_RECORDS || bytes_ + size > MAX_CACHE_BYTES) {
      if (!evict_one(std::nullopt)) return false;
    } else {
      return true;
    }
  }
}

// Reverses the accounting of add() but leaves the entry in its list. It reads the entry, so it
// must run before the entry is erased or moved from.
void RecordCache::forget(const CachedRecord& e) {
  auto share = per_source_.find(e.source);
  if (share != per_source_.end()) {
    --share->second.records;
    share->second.bytes -= e.bytes;
    if (e.record.type == rr::PTR) --share->second.instances;
    if (share->second.records == 0) per_source_.erase(share);
  }
  bytes_ -= e.bytes;
  --count_;
}

// Removes one record, goodbyes first and then the one received longest ago. Returns false when
// there is no candidate, which ends the loop in make_room().
bool RecordCache::evict_one(std::optional<std::uint32_t> source) {
  std::uint32_t from = 0;
  if (source) {
    from = *source;
  } else {
    // The source holding the most bytes gives one up; a goodbye of anyone's goes first.
    std::size_t most = 0;
    for (const auto& [who, share] : per_source_)
      if (share.bytes > most) {
        from = who;
        most = share.bytes;
      }
  }
  std::map<std::string, std::vector<CachedRecord>>::iterator victim_list = entries_.end();
  std::size_t victim_index = 0;
  bool victim_goodbye = false;
  TimePoint victim_received{};
  for (auto it = entries_.begin(); it != entries_.end(); ++it)
    for (std::size_t i = 0; i < it->second.size(); ++i) {
      const CachedRecord& e = it->second[i];
      // With a source given, only its records qualify; without one, goodbyes of other sources
      // qualify too.
      if (e.source != from && !(e.goodbye && !source)) continue;
      const bool better = victim_list == entries_.end() || (e.goodbye && !victim_goodbye) ||
                          (e.goodbye == victim_goodbye && e.received < victim_received);
      if (better) {
        victim_list = it;
        victim_index = i;
        victim_goodbye = e.goodbye;
        victim_received = e.received;
      }
    }
  if (victim_list == entries_.end()) return false;
  forget(victim_list->second[victim_index]);
  victim_list->second.erase(victim_list->second.begin() + static_cast<std::ptrdiff_t>(victim_index));
  if (victim_list->second.empty()) entries_.erase(victim_list);
  return true;
}

// Marks pointers to the target from every source, and returns true only if at least one was not
// yet a goodbye. The earlier of the two expiries wins, so no record lives longer through this.
bool RecordCache::retire_pointers_to(const Name& target, TimePoint now) {
  bool retired = false;
  for (auto& [key, list] : entries_)
    for (auto& e : list)
      if (e.record.type == rr::PTR && !e.goodbye && names_equal(e.record.target, target)) {
        e.goodbye = true;
        e.expires = std::min(e.expires, now + GOODBYE_DELAY);
        retired = true;
      }
  return retired;
}

std::size_t RecordCache::bytes_from(std::uint32_t source) const {
  const auto share = per_source_.find(source);
  return share == per_source_.end() ? 0 : share->second.bytes;
}

// Removes entries whose expiry is now or earlier and returns their records, goodbyes included.
std::vector<Record> RecordCache::expire(TimePoint now) {
  std::vector<Record> gone;
  for (auto it = entries_.begin(); it != entries_.end();) {
    auto& list = it->second;
    for (auto e = list.begin(); e != list.end();) {
      if (e->expires <= now) {
        forget(*e);
        gone.push_back(std::move(e->record));
        e = list.erase(e);
      } else {
        ++e;
      }
    }
    it = list.empty() ? entries_.erase(it) : std::next(it);
  }
  return gone;
}

// Needs refreshes_done below 4, or the index runs past the table. With a TTL of 120 s, one refresh
// done and a jitter of 0.01, the point is 0.86 × 120 = 103.2 s after receipt.
TimePoint RecordCache::refresh_point(const CachedRecord& entry) const {
  const double fraction = REFRESH_POINTS[entry.refreshes_done] + entry.jitter;
  return entry.received + fraction_of(entry.record.ttl, fraction);
}

// Returns copies of the records to query again and advances their state. With a TTL of 100 s and
// no jitter, a call at 92 s returns the record once, sets refreshes_done to 3 and leaves 95 s as
// the next point.
std::vector<Record> RecordCache::refresh_due(TimePoint now) {
  std::vector<Record> due;
  for (auto& [key, list] : entries_)
    for (auto& e : list) {
      if (e.goodbye || e.refreshes_done >= 4 || refresh_point(e) > now) continue;
      due.push_back(e.record);
      // Several points passed at once (a stalled loop) count as one query.
      while (e.refreshes_done < 4 && refresh_point(e) <= now) ++e.refreshes_done;
    }
  return due;
}

// Scans all entries for the earliest expiry or refresh point; an empty cache gives nothing. The
// result may already lie in the past.
std::optional<TimePoint> RecordCache::next_deadline() const {
  std::optional<TimePoint> next;
  auto consider = [&](TimePoint t) {
    if (!next || t < *next) next = t;
  };
  for (const auto& [key, list] : entries_)
    for (const auto& e : list) {
      consider(e.expires);
      if (!e.goodbye && e.refreshes_done < 4) consider(refresh_point(e));
    }
  return next;
}

// Newest first, with equal times in list order. The pointers lead into the cache's own vectors, so
// use them before the next call that adds or removes records.
std::vector<const RecordCache::CachedRecord*> RecordCache::find(const Name& name, std::uint16_t type, bool with_goodbyes) const {
  std::vector<const CachedRecord*> found;
  auto it = entries_.find(key_of(name, type));
  if (it == entries_.end()) return found;
  for (const auto& e : it->second)
    if (with_goodbyes || !e.goodbye) found.push_back(&e);
  std::stable_sort(found.begin(), found.end(), [](const CachedRecord* a, const CachedRecord* b) { return a->received > b->received; });
  return found;
}

// Rounds down to whole seconds: 1.9 s left gives 1, and 0.5 s gives 0 although the entry is still
// held.
std::uint32_t RecordCache::remaining(const CachedRecord& entry, TimePoint now) {
  if (entry.expires <= now) return 0;
  return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(entry.expires - now).count());
}

// The totals are reset along with the entries, as forget() is not called here.
void RecordCache::clear() {
  entries_.clear();
  per_source_.clear();
  count_ = 0;
  bytes_ = 0;
}

}  // namespace vantrel::mdns
