#include "core/mdns/querier.h"

#include <algorithm>
#include <set>

#include "core/mdns/transport.h"
#include "core/security.h"

namespace vantrel::mdns {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr milliseconds FIRST_QUERY_MIN{20}, FIRST_QUERY_MAX{120};
constexpr seconds SECOND_QUERY_INTERVAL{1};
constexpr milliseconds RESOLVE_FIRST_RETRY{250};

std::string lower_label(const std::string& label) { return name_key(Name{label}); }

}  // namespace

Querier::Querier(Loop& loop, std::uint64_t seed, Link link, Emit emit)
    : loop_(loop), link_(link), emit_(std::move(emit)), cache_(seed) {}

Querier::~Querier() {
  for (auto& b : browses_) loop_.cancel_timer(b.timer);
  cancel_resolves();
}

void Querier::add_browse(std::uint64_t id, const std::string& type) {
  Browse& b = browses_.emplace_back();
  b.id = id;
  b.type = parse_name(type);
  b.type_text = type;
  b.interval = SECOND_QUERY_INTERVAL;
  b.timer = loop_.at(loop_.now() + loop_.random_between(FIRST_QUERY_MIN, FIRST_QUERY_MAX), [this, &b] { send_browse_query(b); });
  // Instances already cached are reported at once.
  update_browses();
}

void Querier::remove_browse(std::uint64_t id) {
  for (auto it = browses_.begin(); it != browses_.end(); ++it)
    if (it->id == id) {
      loop_.cancel_timer(it->timer);
      browses_.erase(it);
      return;
    }
}

void Querier::send_browse_query(Browse& b) {
  const TimePoint now = loop_.now();
  // Only the first query asks for a unicast reply (RFC 6762 section 5.4).
  MessageWriter w(MAX_PACKET);
  w.add(Question{b.type, rr::PTR, rr::CLASS_IN, b.first});
  // Known answers: the instances we hold with more than half their TTL left (section 7.1).
  std::vector<Record> known;
  for (const auto* entry : cache_.find(b.type, rr::PTR)) {
    const std::uint32_t left = RecordCache::remaining(*entry, now);
    if (left * 2 <= entry->record.ttl) continue;
    Record r = entry->record;
    r.ttl = left;
    r.cache_flush = false;
    // Several hosts' copies of one record are listed once, with the most time left.
    auto same = std::find_if(known.begin(), known.end(), [&](const Record& k) { return k.same_record(r); });
    if (same == known.end())
      known.push_back(std::move(r));
    else
      same->ttl = std::max(same->ttl, r.ttl);
  }
  std::size_t next = 0;
  while (next < known.size() && w.add(MessageWriter::ANSWER, known[next])) ++next;
  // The rest goes in follow-up packets, announced by the TC bit (section 7.2).
  while (next < known.size()) {
    w.set_flags(FLAG_TC);
    loop_.send(w.finish(), std::nullopt);
    w = MessageWriter(MAX_PACKET);
    const std::size_t first = next;
    while (next < known.size() && w.add(MessageWriter::ANSWER, known[next])) ++next;
    if (next == first) ++next;
  }
  loop_.send(w.finish(), std::nullopt);

  b.first = false;
  const Duration wait = b.interval;
  b.interval = std::min<Duration>(b.interval * 2, MAX_QUERY_INTERVAL);
  b.timer = loop_.at(now + wait, [this, &b] { send_browse_query(b); });
}

void Querier::send_questions(const std::vector<Question>& questions) {
  std::size_t next = 0;
  while (next < questions.size()) {
    MessageWriter w(MAX_PACKET);
    const std::size_t first = next;
    while (next < questions.size() && w.add(questions[next])) ++next;
    if (next == first) ++next;
    if (!w.empty()) loop_.send(w.finish(), std::nullopt);
  }
}

void Querier::on_response(const Message& response, const net::Endpoint& from) {
  // Responses come from port 5353 only (section 6); anything else is not a responder.
  if (from.port != MDNS_PORT) return;
  const TimePoint now = loop_.now();
  const std::uint32_t source = net::parse_ipv4(from.host).value_or(0);
  bool changed = false;
  // Only what a browse or a resolve asks for is kept; addresses only for the hosts that the
  // service records of this response, the cache or a resolve point at.
  std::set<std::string> hosts;
  for (const auto* section : {&response.answers, &response.additionals})
    for (const auto& r : *section) {
      if (r.cls != rr::CLASS_IN || !wanted(r)) continue;
      if (r.type == rr::SRV) hosts.insert(name_key(r.target));
      changed = cache_.add(r, now, source) || changed;
    }
  // No host can point a name at another host's own address.
  for (const auto* section : {&response.answers, &response.additionals})
    for (const auto& r : *section)
      if (r.cls == rr::CLASS_IN && r.type == rr::A && address_allowed(r.address, source) &&
          (hosts.count(name_key(r.name)) > 0 || wanted_address(r.name)))
        changed = cache_.add(r, now, source) || changed;
  if (changed) update_browses();
  check_resolves();
}

bool Querier::wanted(const Record& r) const {
  if (r.type != rr::PTR && r.type != rr::SRV && r.type != rr::TXT) return false;
  for (const auto& b : browses_) {
    if (r.type == rr::PTR && names_equal(r.name, b.type)) return true;
    if (r.type != rr::PTR && r.name.size() == b.type.size() + 1 && name_ends_with(r.name, b.type)) return true;
  }
  if (r.type == rr::PTR) return false;
  return std::any_of(pending_.begin(), pending_.end(), [&](const Pending& p) { return names_equal(p.instance, r.name); });
}

bool Querier::wanted_address(const Name& host) const {
  if (!cache_.find(host, rr::A, true).empty()) return true;  // a renewal
  return std::any_of(pending_.begin(), pending_.end(), [&](const Pending& p) {
    const auto srv = cache_.find(p.instance, rr::SRV);
    return !srv.empty() && names_equal(srv.front()->record.target, host);
  });
}

bool Querier::interesting(const Record& r) const {
  for (const auto& b : browses_) {
    if (r.type == rr::PTR && names_equal(r.name, b.type)) return true;
    if ((r.type == rr::SRV || r.type == rr::TXT) && r.name.size() == b.type.size() + 1 && name_ends_with(r.name, b.type)) return true;
    if (r.type == rr::A) return true;
  }
  return false;
}

void Querier::tick(TimePoint now) {
  const auto gone = cache_.expire(now);
  // An instance whose service record ran out unrenewed, although it was asked for four times
  // before (the refresh queries), has left without a goodbye: its PTR goes too, instead of
  // lasting the PTR's far longer TTL (RFC 6762 section 10.4).
  for (const auto& r : gone)
    if (r.type == rr::SRV && !owner(r.name)) cache_.retire_pointers_to(r.name, now);
  std::vector<Question> questions;
  for (const auto& r : cache_.refresh_due(now)) {
    if (!interesting(r)) continue;
    const bool asked = std::any_of(questions.begin(), questions.end(), [&](const Question& q) {
      return q.type == r.type && names_equal(q.name, r.name);
    });
    if (!asked) questions.push_back(Question{r.name, r.type, rr::CLASS_IN, false});
  }
  if (!questions.empty()) send_questions(questions);
  if (!gone.empty()) update_browses();
}

bool Querier::address_allowed(std::uint32_t address, std::uint32_t source) const {
  if (source == 0) return false;
  if (address == source) return true;
  // Only neighbours are heard (the transport drops other sources), so the sender shares the
  // link's subnet; without a known subnet a host speaks for itself only.
  if (link_.prefix_length <= 0 || !net::same_subnet(address, link_.address, link_.prefix_length)) return false;
  if (address == link_.address || cache_.holds_from(address)) return false;
  return security::is_private_ip(net::format_ipv4(address));
}

const RecordCache::CachedRecord* Querier::owner(const Name& instance) const {
  // find() lists the latest reception first: the first of the longest-standing source is its latest.
  const auto srvs = cache_.find(instance, rr::SRV);
  const RecordCache::CachedRecord* first = nullptr;
  for (const auto* srv : srvs)
    if (!first || srv->first_seen < first->first_seen) first = srv;
  if (!first) return nullptr;
  for (const auto* srv : srvs)
    if (srv->source == first->source) return srv;
  return first;
}

const RecordCache::CachedRecord* Querier::owned(const RecordCache::CachedRecord& srv, const Name& name,
                                                std::uint16_t type) const {
  for (const auto* r : cache_.find(name, type))
    if (r->source == srv.source && (type != rr::A || address_allowed(r->record.address, r->source))) return r;
  return nullptr;
}

std::optional<std::vector<std::uint8_t>> Querier::fingerprint(const Name& instance) const {
  const auto* srv = owner(instance);
  if (!srv) return std::nullopt;
  const auto* txt = owned(*srv, instance, rr::TXT);
  if (!txt) return std::nullopt;
  std::vector<std::uint8_t> print;
  for (const auto* r : {srv, txt}) {
    const auto data = r->record.rdata();
    print.insert(print.end(), data.begin(), data.end());
    print.push_back(0xFF);
  }
  return print;
}

void Querier::update_browses() {
  for (auto& b : browses_) {
    std::map<std::string, Known> now_known;
    // An instance that said goodbye stays until its PTR record expires one second later.
    for (const auto* entry : cache_.find(b.type, rr::PTR, true)) {
      const Name& target = entry->record.target;
      if (target.size() != b.type.size() + 1 || !name_ends_with(target, b.type)) continue;
      const std::string key = lower_label(target.front());
      // An instance whose PTR said goodbye is leaving: records left over from an earlier
      // announcement must not make it look updated. Incomplete data keeps the last complete
      // picture too; only a new complete one is an update.
      const auto old = b.known.find(key);
      auto print = entry->goodbye ? std::nullopt : fingerprint(target);
      if (!print) print = old != b.known.end() ? old->second.fingerprint : std::vector<std::uint8_t>{};
      now_known.emplace(key, Known{target.front(), std::move(*print)});
    }
    const std::uint64_t id = b.id;
    const std::string type = b.type_text;
    for (const auto& [key, old] : b.known)
      if (!now_known.count(key)) emit_(id, type, old.label + "." + type, ServiceStateChange::Removed);
    for (const auto& [key, fresh] : now_known) {
      auto old = b.known.find(key);
      if (old == b.known.end())
        emit_(id, type, fresh.label + "." + type, ServiceStateChange::Added);
      else if (old->second.fingerprint != fresh.fingerprint)
        emit_(id, type, fresh.label + "." + type, ServiceStateChange::Updated);
    }
    b.known = std::move(now_known);
  }
}

std::optional<ServiceInfo> Querier::try_resolve(const Name& instance, const std::string& type_text) const {
  // The instance is what the host that has announced it longest says: a later claim by another
  // host (its own SRV, TXT or address for the name) redirects nothing.
  const auto* srv = owner(instance);
  if (!srv) return std::nullopt;
  const auto* txt = owned(*srv, instance, rr::TXT);
  const auto* address = owned(*srv, srv->record.target, rr::A);
  if (!txt || !address) return std::nullopt;
  ServiceInfo info;
  info.type = type_text;
  info.name = instance.front() + "." + type_text;
  info.port = srv->record.port;
  info.server = name_text(srv->record.target);
  info.properties = txt_properties(txt->record.txt());
  info.addresses.push_back(net::format_ipv4(address->record.address));
  return info;
}

bool Querier::leaving(const Name& instance) const {
  const auto said_goodbye = [this](const Name& name, std::uint16_t type) {
    return cache_.find(name, type).empty() && !cache_.find(name, type, true).empty();
  };
  if (said_goodbye(instance, rr::SRV) || said_goodbye(instance, rr::TXT)) return true;
  const auto* srv = owner(instance);
  return srv && said_goodbye(srv->record.target, rr::A);
}

void Querier::resolve(const std::string& type, const std::string& full_name, Duration timeout, Resolved done) {
  const Name type_name = parse_name(type);
  // The instance label is what precedes ".<type>"; dots inside it belong to it.
  std::string label;
  const std::string suffix = "." + type;
  if (full_name.size() > suffix.size() && labels_equal(full_name.substr(full_name.size() - suffix.size()), suffix))
    label = full_name.substr(0, full_name.size() - suffix.size());
  if (label.empty() || label.size() > MAX_LABEL) {
    done(std::nullopt);
    return;
  }
  Name instance = type_name;
  instance.insert(instance.begin(), label);
  if (auto info = try_resolve(instance, type)) {
    done(std::move(info));
    return;
  }
  // Waiting for an instance that is saying goodbye would only hold up the caller (a browse
  // handler, and the removal queued behind it) until the time-out.
  if (leaving(instance) || pending_.size() >= MAX_PENDING_RESOLVES) {
    done(std::nullopt);
    return;
  }
  Pending& p = pending_.emplace_back();
  p.instance = std::move(instance);
  p.type_text = type;
  p.deadline = loop_.now() + timeout;
  p.interval = RESOLVE_FIRST_RETRY;
  p.done = std::move(done);
  query_for(p);
}

void Querier::query_for(Pending& p) {
  const TimePoint now = loop_.now();
  if (now >= p.deadline) {
    finish(p, std::nullopt);
    return;
  }
  try {
    std::vector<Question> questions;
    if (cache_.find(p.instance, rr::SRV).empty()) questions.push_back(Question{p.instance, rr::SRV, rr::CLASS_IN, false});
    if (cache_.find(p.instance, rr::TXT).empty()) questions.push_back(Question{p.instance, rr::TXT, rr::CLASS_IN, false});
    if (const auto srv = cache_.find(p.instance, rr::SRV); !srv.empty())
      questions.push_back(Question{srv.front()->record.target, rr::A, rr::CLASS_IN, false});
    send_questions(questions);
  } catch (const std::exception&) {
    finish(p, std::nullopt);
    throw;
  }
  const TimePoint next = std::min(p.deadline, now + p.interval);
  p.interval *= 2;
  p.timer = loop_.at(next, [this, &p] { query_for(p); });
}

void Querier::finish(Pending& p, std::optional<ServiceInfo> info) {
  loop_.cancel_timer(p.timer);
  auto done = std::move(p.done);
  pending_.remove_if([&](const Pending& x) { return &x == &p; });
  done(std::move(info));
}

void Querier::check_resolves() {
  for (auto it = pending_.begin(); it != pending_.end();) {
    auto info = try_resolve(it->instance, it->type_text);
    Pending& p = *it++;
    if (info || leaving(p.instance)) finish(p, std::move(info));
  }
}

void Querier::cancel_resolves() {
  auto pending = std::move(pending_);
  pending_.clear();
  for (auto& p : pending) {
    loop_.cancel_timer(p.timer);
    if (p.done) p.done(std::nullopt);
  }
}

}  // namespace vantrel::mdns
