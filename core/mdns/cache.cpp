#include "core/mdns/cache.h"

#include <algorithm>

namespace vantrel::mdns {

namespace {

constexpr std::chrono::seconds GOODBYE_DELAY{1};
constexpr double REFRESH_POINTS[] = {0.80, 0.85, 0.90, 0.95};

std::string key_of(const Name& name, std::uint16_t type) { return name_key(name) + "/" + std::to_string(type); }

Duration fraction_of(std::uint32_t ttl_seconds, double fraction) {
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(ttl_seconds * fraction));
}

// What a held record costs: its entry, and the heap buffers of its names and data.
std::size_t record_bytes(const Record& r) {
  auto text = [](const std::string& s) { return sizeof(std::string) + (s.size() > 15 ? s.size() + 1 : 0); };
  std::size_t total = sizeof(RecordCache::CachedRecord) + r.raw.capacity();
  for (const auto* list : {&r.name, &r.target, &r.strings})
    for (const auto& s : *list) total += text(s);
  return total;
}

}  // namespace

bool RecordCache::add(const Record& received, TimePoint now, std::uint32_t source) {
  Record record = received;
  record.ttl = std::min(record.ttl, MAX_RECORD_TTL);
  auto& list = entries_[key_of(record.name, record.type)];
  if (record.cache_flush) {
    for (auto& other : list)
      if (!other.record.same_data(record) && now - other.received > GOODBYE_DELAY && other.expires > now + GOODBYE_DELAY) {
        other.expires = now + GOODBYE_DELAY;
        other.goodbye = true;
      }
  }
  auto found = std::find_if(list.begin(), list.end(), [&](const CachedRecord& c) { return c.record.same_data(record); });
  if (record.ttl == 0) {
    if (found == list.end() || found->goodbye) return false;
    found->goodbye = true;
    found->expires = now + GOODBYE_DELAY;
    return true;
  }
  std::uniform_real_distribution<double> jitter(0.0, 0.02);
  if (found != list.end()) {
    const bool was_goodbye = found->goodbye;
    found->record = record;
    found->received = now;
    found->expires = now + std::chrono::seconds(record.ttl);
    found->goodbye = false;
    found->refreshes_done = 0;
    found->jitter = jitter(random_);
    return was_goodbye;
  }
  if (count_ >= MAX_CACHED_RECORDS && !evict_for(source)) {
    // `list` may be gone with the evicted record; look the key up afresh.
    const auto key = entries_.find(key_of(record.name, record.type));
    if (key != entries_.end() && key->second.empty()) entries_.erase(key);
    return false;
  }
  // Eviction may have removed this key's (empty) list: look it up again.
  entries_[key_of(record.name, record.type)].push_back(
      CachedRecord{record, now, now + std::chrono::seconds(record.ttl), false, 0, jitter(random_), source});
  ++count_;
  ++per_source_[source];
  return true;
}

bool RecordCache::evict_for(std::uint32_t source) {
  // The source holding the most records gives one up; a goodbye goes before anything else.
  std::uint32_t heaviest = source;
  std::size_t most = 0;
  for (const auto& [from, held] : per_source_)
    if (held > most || (held == most && from == source)) {
      heaviest = from;
      most = held;
    }
  std::map<std::string, std::vector<CachedRecord>>::iterator victim_list = entries_.end();
  std::size_t victim_index = 0;
  bool victim_goodbye = false;
  TimePoint victim_received{};
  for (auto it = entries_.begin(); it != entries_.end(); ++it)
    for (std::size_t i = 0; i < it->second.size(); ++i) {
      const CachedRecord& e = it->second[i];
      const bool better = victim_list == entries_.end() || (e.goodbye && !victim_goodbye) ||
                          (e.goodbye == victim_goodbye && e.received < victim_received);
      if (!e.goodbye && e.source != heaviest) continue;
      if (better) {
        victim_list = it;
        victim_index = i;
        victim_goodbye = e.goodbye;
        victim_received = e.received;
      }
    }
  if (victim_list == entries_.end()) return false;
  if (--per_source_[victim_list->second[victim_index].source] == 0)
    per_source_.erase(victim_list->second[victim_index].source);
  victim_list->second.erase(victim_list->second.begin() + static_cast<std::ptrdiff_t>(victim_index));
  if (victim_list->second.empty()) entries_.erase(victim_list);
  --count_;
  return true;
}

std::size_t RecordCache::bytes() const {
  std::size_t total = 0;
  for (const auto& [key, list] : entries_)
    for (const auto& e : list) total += record_bytes(e.record);
  return total;
}

std::size_t RecordCache::bytes_from(std::uint32_t source) const {
  std::size_t total = 0;
  for (const auto& [key, list] : entries_)
    for (const auto& e : list)
      if (e.source == source) total += record_bytes(e.record);
  return total;
}

std::vector<Record> RecordCache::expire(TimePoint now) {
  std::vector<Record> gone;
  for (auto it = entries_.begin(); it != entries_.end();) {
    auto& list = it->second;
    for (auto e = list.begin(); e != list.end();) {
      if (e->expires <= now) {
        if (--per_source_[e->source] == 0) per_source_.erase(e->source);
        gone.push_back(std::move(e->record));
        e = list.erase(e);
        --count_;
      } else {
        ++e;
      }
    }
    it = list.empty() ? entries_.erase(it) : std::next(it);
  }
  return gone;
}

TimePoint RecordCache::refresh_point(const CachedRecord& entry) const {
  const double fraction = REFRESH_POINTS[entry.refreshes_done] + entry.jitter;
  return entry.received + fraction_of(entry.record.ttl, fraction);
}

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

std::vector<const RecordCache::CachedRecord*> RecordCache::find(const Name& name, std::uint16_t type, bool with_goodbyes) const {
  std::vector<const CachedRecord*> found;
  auto it = entries_.find(key_of(name, type));
  if (it == entries_.end()) return found;
  for (const auto& e : it->second)
    if (with_goodbyes || !e.goodbye) found.push_back(&e);
  std::stable_sort(found.begin(), found.end(), [](const CachedRecord* a, const CachedRecord* b) { return a->received > b->received; });
  return found;
}

std::uint32_t RecordCache::remaining(const CachedRecord& entry, TimePoint now) {
  if (entry.expires <= now) return 0;
  return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(entry.expires - now).count());
}

void RecordCache::clear() {
  entries_.clear();
  per_source_.clear();
  count_ = 0;
}

}  // namespace vantrel::mdns
