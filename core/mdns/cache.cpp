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

}  // namespace

bool RecordCache::add(const Record& record, TimePoint now) {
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
  if (count_ >= MAX_CACHED_RECORDS) {
    if (list.empty()) entries_.erase(key_of(record.name, record.type));
    return false;
  }
  list.push_back(CachedRecord{record, now, now + std::chrono::seconds(record.ttl), false, 0, jitter(random_)});
  ++count_;
  return true;
}

std::vector<Record> RecordCache::expire(TimePoint now) {
  std::vector<Record> gone;
  for (auto it = entries_.begin(); it != entries_.end();) {
    auto& list = it->second;
    for (auto e = list.begin(); e != list.end();) {
      if (e->expires <= now) {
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
  count_ = 0;
}

}  // namespace vantrel::mdns
