#include "core/mdns/responder.h"

#include <algorithm>
#include <deque>

#include "core/errors.h"
#include "core/log.h"
#include "core/mdns/transport.h"
#include "core/text.h"

namespace vantrel::mdns {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr milliseconds PROBE_DELAY_MAX{250};
constexpr milliseconds PROBE_INTERVAL{250};
constexpr seconds ANNOUNCE_INTERVAL{1};
constexpr seconds TIE_BREAK_WAIT{1};
constexpr seconds RATE_LIMIT{1};             // a record is multicast at most once per this
constexpr milliseconds PROBE_ANSWER_LIMIT{250};  // ... and at most once per this in answer to probes
constexpr seconds CONFLICT_WINDOW{10};
constexpr std::size_t CONFLICTS_BEFORE_SLOWDOWN = 15;
constexpr seconds CONFLICT_SLOWDOWN{5};
constexpr milliseconds SHARED_DELAY_MIN{20}, SHARED_DELAY_MAX{120};
constexpr milliseconds TRUNCATED_DELAY_MIN{400}, TRUNCATED_DELAY_MAX{500};

const log::Logger& responder_log() {
  static const log::Logger logger("vantrel.mdns");
  return logger;
}

const Name SERVICES_META = {"_services", "_dns-sd", "_udp", "local"};

bool question_matches(const Question& q, const Record& r) {
  return (q.type == rr::ANY || q.type == r.type) && (q.cls == rr::CLASS_IN || q.cls == rr::ANY) && names_equal(q.name, r.name);
}

bool contains_record(const std::vector<Record>& list, const Record& r) {
  return std::any_of(list.begin(), list.end(), [&](const Record& x) { return x.same_record(r); });
}

// The probe tie-break order (RFC 6762 section 8.2): class, type, then raw data as unsigned bytes.
int compare_for_tie_break(const Record& a, const Record& b) {
  if (a.cls != b.cls) return a.cls < b.cls ? -1 : 1;
  if (a.type != b.type) return a.type < b.type ? -1 : 1;
  const auto da = a.rdata(), db = b.rdata();
  if (std::lexicographical_compare(da.begin(), da.end(), db.begin(), db.end())) return -1;
  if (std::lexicographical_compare(db.begin(), db.end(), da.begin(), da.end())) return 1;
  return 0;
}

int compare_sets(std::vector<Record> ours, std::vector<Record> theirs) {
  auto order = [](const Record& a, const Record& b) { return compare_for_tie_break(a, b) < 0; };
  std::sort(ours.begin(), ours.end(), order);
  std::sort(theirs.begin(), theirs.end(), order);
  for (std::size_t i = 0; i < ours.size() && i < theirs.size(); ++i)
    if (int c = compare_for_tie_break(ours[i], theirs[i]); c != 0) return c;
  if (ours.size() == theirs.size()) return 0;
  return ours.size() > theirs.size() ? 1 : -1;
}

}  // namespace

// Service is one registered record set and where its probing stands.
struct Responder::Service {
  ServiceInfo info;
  Name type;
  Name instance;
  bool allow_rename = true;
  bool announced = false;
  int probes_sent = 0;
  TimerId timer = 0;
  TimerId deadline = 0;          // ends the probing in progress (REGISTRATION_DEADLINE)
  Done done;
  std::deque<TimePoint> conflicts;     // and tie-breaks lost
  std::vector<Record> on_the_network;  // the records as last announced, for the goodbye
  std::string registered_name;         // the full name the registrant was told
};

std::string next_instance_label(const std::string& label) {
  std::string base = label;
  unsigned long number = 1;
  const std::size_t open = label.rfind(" (");
  if (open != std::string::npos && label.size() > open + 3 && label.back() == ')') {
    const std::string digits = label.substr(open + 2, label.size() - open - 3);
    if (!digits.empty() && digits.size() < 9 && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      number = std::stoul(digits);
      base = label.substr(0, open);
    }
  }
  const std::string suffix = " (" + std::to_string(number + 1) + ")";
  return std::string(text::cut_utf8(base, MAX_LABEL - suffix.size())) + suffix;
}

Responder::Responder(Loop& loop, Name host_name, std::uint32_t address)
    : loop_(loop), host_name_(std::move(host_name)), address_(address) {}

Responder::~Responder() {
  for (auto& s : services_) {
    loop_.cancel_timer(s->timer);
    loop_.cancel_timer(s->deadline);
  }
}

Record Responder::host_record() const {
  Record a;
  a.name = host_name_;
  a.type = rr::A;
  a.cache_flush = true;
  a.ttl = HOST_TTL;
  a.address = address_;
  return a;
}

std::vector<Record> Responder::records_of(const Service& s) const {
  Record ptr;
  ptr.name = s.type;
  ptr.type = rr::PTR;
  ptr.ttl = SERVICE_TTL;
  ptr.target = s.instance;

  Record srv;
  srv.name = s.instance;
  srv.type = rr::SRV;
  srv.cache_flush = true;
  srv.ttl = HOST_TTL;
  srv.port = s.info.port;
  srv.target = host_name_;

  Record txt;
  txt.name = s.instance;
  txt.type = rr::TXT;
  txt.cache_flush = true;
  txt.ttl = SERVICE_TTL;
  txt.strings = txt_strings(s.info.properties);

  Record meta;
  meta.name = SERVICES_META;
  meta.type = rr::PTR;
  meta.ttl = SERVICE_TTL;
  meta.target = s.type;

  return {ptr, srv, txt, host_record(), meta};
}

std::string Responder::record_key(const Record& r) const {
  const auto data = r.rdata();
  return name_key(r.name) + "/" + std::to_string(r.type) + "/" + std::string(data.begin(), data.end());
}

void Responder::add(ServiceInfo info, bool allow_rename, Done done) {
  auto service = std::make_unique<Service>();
  service->type = parse_name(info.type);
  std::string label(text::cut_utf8(info.instance(), MAX_LABEL));
  auto taken = [&](const std::string& l) {
    Name candidate = service->type;
    candidate.insert(candidate.begin(), l);
    return std::any_of(services_.begin(), services_.end(), [&](const auto& s) { return names_equal(s->instance, candidate); });
  };
  if (taken(label) && !allow_rename) {
    done(info, "service name already registered here");
    return;
  }
  for (int i = 0; i < 1000 && taken(label); ++i) label = next_instance_label(label);
  service->instance = service->type;
  service->instance.insert(service->instance.begin(), label);
  info.name = label + "." + info.type;
  service->info = std::move(info);
  service->allow_rename = allow_rename;
  service->done = std::move(done);
  Service& s = *service;
  services_.push_back(std::move(service));
  start_episode(s);
  start_probing(s, loop_.random_between(Duration::zero(), PROBE_DELAY_MAX));
}

void Responder::schedule(Service& s, TimePoint when, std::function<void(Service&)> step) {
  s.timer = loop_.at(when, [this, &s, step = std::move(step)] {
    try {
      step(s);
    } catch (const std::exception& e) {
      // Records that cannot be sent would fail every later step and every answer as well.
      fail(s, e.what());
      throw;
    }
  });
}

void Responder::start_episode(Service& s) {
  loop_.cancel_timer(s.deadline);
  s.deadline = loop_.at(loop_.now() + REGISTRATION_DEADLINE, [this, &s] {
    s.deadline = 0;
    if (s.announced) return;
    responder_log().warning("mDNS name '%s' not confirmed within %d s; announcing it anyway", s.instance.front().c_str(),
                            static_cast<int>(REGISTRATION_DEADLINE.count()));
    loop_.cancel_timer(s.timer);
    probing_done(s);
  });
}

void Responder::fail(Service& s, const std::string& error) {
  loop_.cancel_timer(s.timer);
  loop_.cancel_timer(s.deadline);
  auto done = std::move(s.done);
  const ServiceInfo info = s.info;
  services_.remove_if([&](const auto& p) { return p.get() == &s; });
  if (done) done(info, error);
}

void Responder::start_probing(Service& s, Duration delay) {
  loop_.cancel_timer(s.timer);
  s.announced = false;
  s.probes_sent = 0;
  schedule(s, loop_.now() + delay, [this](Service& service) { send_probe(service); });
}

void Responder::send_probe(Service& s) {
  MessageWriter w(MAX_PACKET);
  w.add(Question{s.instance, rr::ANY, rr::CLASS_IN, true});
  const auto records = records_of(s);
  w.add(MessageWriter::AUTHORITY, records[1]);
  w.add(MessageWriter::AUTHORITY, records[2]);
  loop_.send(w.finish(), std::nullopt);
  ++s.probes_sent;
  if (s.probes_sent < PROBE_COUNT)
    schedule(s, loop_.now() + PROBE_INTERVAL, [this](Service& service) { send_probe(service); });
  else
    schedule(s, loop_.now() + PROBE_INTERVAL, [this](Service& service) { probing_done(service); });
}

void Responder::probing_done(Service& s) {
  s.announced = true;
  s.timer = 0;
  loop_.cancel_timer(s.deadline);
  s.deadline = 0;
  if (s.done) {
    s.registered_name = s.info.name;
    auto done = std::move(s.done);
    s.done = nullptr;
    done(s.info, "");
  }
  announce(s, 0);
}

void Responder::announce(Service& s, int number) {
  const auto records = records_of(s);
  s.on_the_network = records;
  send_records(records, {}, std::nullopt, nullptr);
  if (number + 1 < ANNOUNCE_COUNT)
    schedule(s, loop_.now() + ANNOUNCE_INTERVAL * (1 << number), [this, number](Service& service) { announce(service, number + 1); });
  else
    s.timer = 0;
}

void Responder::conflict(Service& s) {
  const TimePoint now = loop_.now();
  s.conflicts.push_back(now);
  while (!s.conflicts.empty() && now - s.conflicts.front() > CONFLICT_WINDOW) s.conflicts.pop_front();
  if (s.announced) {
    // Another host claims the name we hold: probe it again; its defence renames us.
    start_episode(s);
    start_probing(s, loop_.random_between(Duration::zero(), PROBE_DELAY_MAX));
    return;
  }
  if (!s.allow_rename) {
    fail(s, "service name already in use on the network");
    return;
  }
  // The name announced before is another host's now: its records go from every cache (only
  // we may retire them there), so that the name leads to its owner alone.
  if (!s.on_the_network.empty()) {
    send_goodbyes(s, true);
    s.on_the_network.clear();
  }
  const std::string label = next_instance_label(s.instance.front());
  s.instance.front() = label;
  s.info.name = label + "." + s.info.type;
  const Duration delay = s.conflicts.size() > CONFLICTS_BEFORE_SLOWDOWN ? Duration(CONFLICT_SLOWDOWN)
                                                                       : loop_.random_between(Duration::zero(), PROBE_DELAY_MAX);
  start_probing(s, delay);
}

void Responder::lose_tie_break(Service& s) {
  // A lost tie-break counts like a conflict, so that a host that keeps winning slows us down.
  const TimePoint now = loop_.now();
  s.conflicts.push_back(now);
  while (!s.conflicts.empty() && now - s.conflicts.front() > CONFLICT_WINDOW) s.conflicts.pop_front();
  start_probing(s, s.conflicts.size() > CONFLICTS_BEFORE_SLOWDOWN ? Duration(CONFLICT_SLOWDOWN) : Duration(TIE_BREAK_WAIT));
}

bool Responder::announced_elsewhere(const Service& except, const Record& r) const {
  return std::any_of(services_.begin(), services_.end(), [&](const auto& other) {
    if (other.get() == &except || !other->announced) return false;
    return contains_record(records_of(*other), r);
  });
}

void Responder::send_goodbyes(const Service& s, bool instance_only) {
  std::vector<Record> goodbyes;
  for (auto r : s.on_the_network) {
    const bool of_instance = names_equal(r.name, s.instance) || (r.type == rr::PTR && names_equal(r.target, s.instance));
    if (instance_only && !of_instance) continue;
    // The host's address and the type listing stay while another service still uses them.
    if (announced_elsewhere(s, r)) continue;
    r.ttl = 0;
    goodbyes.push_back(r);
  }
  send_records(goodbyes, {}, std::nullopt, nullptr);
}

void Responder::remove(const std::string& full_name, const std::string& why) {
  for (auto it = services_.begin(); it != services_.end(); ++it) {
    Service& s = **it;
    // The name it was registered under finds it after a later rename too.
    if (!labels_equal(s.info.name, full_name) && !labels_equal(s.registered_name, full_name)) continue;
    // Probing again (after a conflict) it has still been announced: the network hears goodbye.
    if (!s.on_the_network.empty()) send_goodbyes(s);
    if (!s.announced) return fail(s, why);
    loop_.cancel_timer(s.timer);
    loop_.cancel_timer(s.deadline);
    services_.erase(it);
    return;
  }
}

void Responder::remove_all(const std::string& why) {
  while (!services_.empty()) remove(services_.front()->info.name, why);
}

void Responder::send_records(const std::vector<Record>& answers, const std::vector<Record>& additionals,
                             const std::optional<net::Endpoint>& to, const Message* legacy) {
  std::size_t next = 0;
  while (next < answers.size()) {
    MessageWriter w(MAX_PACKET, legacy ? legacy->id : 0, FLAGS_RESPONSE);
    if (legacy)
      for (const auto& q : legacy->questions) w.add(q);
    const std::size_t first = next;
    while (next < answers.size() && w.add(MessageWriter::ANSWER, answers[next])) ++next;
    if (next == first) ++next;  // one record larger than a packet: left out
    for (const auto& r : additionals) w.add(MessageWriter::ADDITIONAL, r);
    if (!w.empty()) loop_.send(w.finish(), to);
  }
  if (!to) {
    const TimePoint now = loop_.now();
    for (const auto& r : answers) last_multicast_[record_key(r)] = now;
  }
}

void Responder::on_query(const Message& query, const net::Endpoint& from) {
  // Simultaneous probes (RFC 6762 section 8.2): compare the proposed records of each name we
  // are probing with ours; the lexicographically later set wins.
  if (!query.authorities.empty()) {
    for (auto& sp : services_) {
      Service& s = *sp;
      if (s.announced || s.probes_sent == 0) continue;
      std::vector<Record> theirs;
      for (const auto& r : query.authorities)
        if (names_equal(r.name, s.instance)) theirs.push_back(r);
      if (theirs.empty()) continue;
      const auto all = records_of(s);
      const int order = compare_sets({all[1], all[2]}, theirs);
      if (order < 0) lose_tie_break(s);  // an equal set is our own probe coming back
    }
  }
  answer(query, from);
}

void Responder::answer(const Message& query, const net::Endpoint& from) {
  const bool legacy = from.port != MDNS_PORT;
  const bool probe = !query.authorities.empty();
  std::vector<Record> answers;
  bool unicast_asked = false;
  for (const auto& q : query.questions) {
    unicast_asked = unicast_asked || q.unicast_response;
    for (const auto& sp : services_) {
      if (!sp->announced) continue;
      for (const auto& r : records_of(*sp))
        if (question_matches(q, r) && !contains_record(answers, r)) answers.push_back(r);
    }
  }
  // Known-answer suppression (section 7.1): the asker holds it with at least half its TTL.
  std::erase_if(answers, [&](const Record& r) {
    return std::any_of(query.answers.begin(), query.answers.end(),
                       [&](const Record& k) { return k.same_record(r) && k.ttl >= r.ttl / 2; });
  });
  if (answers.empty()) return;

  std::vector<Record> additionals;
  auto add_extra = [&](const Record& r) {
    if (!contains_record(answers, r) && !contains_record(additionals, r) && !contains_record(query.answers, r))
      additionals.push_back(r);
  };
  for (const auto& a : answers) {
    for (const auto& sp : services_) {
      if (!sp->announced) continue;
      const auto records = records_of(*sp);
      if (a.type == rr::PTR && names_equal(a.target, sp->instance)) {
        add_extra(records[1]);
        add_extra(records[2]);
        add_extra(records[3]);
      } else if (a.type == rr::SRV && names_equal(a.name, sp->instance)) {
        add_extra(records[3]);
      }
    }
  }

  if (legacy) {
    // Legacy unicast (section 6.7): echo the ID and question, no cache-flush bit, short TTLs.
    for (auto* list : {&answers, &additionals})
      for (auto& r : *list) {
        r.cache_flush = false;
        r.ttl = std::min(r.ttl, LEGACY_TTL);
      }
    send_records(answers, additionals, from, &query);
    return;
  }

  const TimePoint now = loop_.now();
  bool unicast = false;
  if (unicast_asked) {
    // QU: answer by unicast when each record went out by multicast within a quarter of its
    // TTL; otherwise multicast, so that the other caches on the link are refreshed too.
    unicast = std::all_of(answers.begin(), answers.end(), [&](const Record& r) {
      auto it = last_multicast_.find(record_key(r));
      return it != last_multicast_.end() && now - it->second < std::chrono::seconds(r.ttl / 4);
    });
  }
  const bool all_unique = std::all_of(answers.begin(), answers.end(), [](const Record& r) { return r.cache_flush; });
  Duration delay = Duration::zero();
  if (!probe && !all_unique)
    delay = query.truncated() ? loop_.random_between(TRUNCATED_DELAY_MIN, TRUNCATED_DELAY_MAX)
                              : loop_.random_between(SHARED_DELAY_MIN, SHARED_DELAY_MAX);
  std::optional<net::Endpoint> to;
  if (unicast) to = from;
  const TimePoint scheduled = now;
  auto send = [this, answers, additionals, to, probe, scheduled]() mutable {
    const TimePoint t = loop_.now();
    // A service withdrawn (or renamed) meanwhile has said goodbye: none of its records follow.
    const auto current = [this](const Record& r) {
      return std::any_of(services_.begin(), services_.end(),
                         [&](const auto& sp) { return sp->announced && contains_record(records_of(*sp), r); });
    };
    std::erase_if(answers, [&](const Record& r) { return !current(r); });
    std::erase_if(additionals, [&](const Record& r) { return !current(r); });
    if (!to) {
      std::erase_if(answers, [&](const Record& r) {
        const std::string key = record_key(r);
        if (auto seen = seen_elsewhere_.find(key); seen != seen_elsewhere_.end() && seen->second > scheduled) return true;
        // Probes are answered sooner after a multicast, but not more than once per 250 ms.
        auto last = last_multicast_.find(key);
        return last != last_multicast_.end() && t - last->second < (probe ? Duration(PROBE_ANSWER_LIMIT) : Duration(RATE_LIMIT));
      });
    }
    if (!answers.empty()) send_records(answers, additionals, to, nullptr);
  };
  if (delay == Duration::zero())
    send();
  else
    loop_.at(now + delay, std::move(send));
}

void Responder::on_response(const Message& response, const net::Endpoint&) {
  const TimePoint now = loop_.now();
  std::vector<Service*> conflicted;
  for (const auto* section : {&response.answers, &response.additionals}) {
    for (const auto& r : *section) {
      for (const auto& sp : services_) {
        if (!names_equal(r.name, sp->instance) || (r.type != rr::SRV && r.type != rr::TXT) || r.ttl == 0) continue;
        if (sp->probes_sent == 0 && !sp->announced) continue;
        const auto ours = records_of(*sp);
        const Record& mine = r.type == rr::SRV ? ours[1] : ours[2];
        if (!mine.same_data(r) &&
            std::find(conflicted.begin(), conflicted.end(), sp.get()) == conflicted.end())
          conflicted.push_back(sp.get());
      }
      // Duplicate answer suppression (section 7.4) concerns only records we would send: only
      // those are noted, so that a flood of other records costs nothing here.
      if (r.ttl > 0 && std::any_of(services_.begin(), services_.end(), [&](const auto& sp) {
            return sp->announced && contains_record(records_of(*sp), r);
          }))
        seen_elsewhere_[record_key(r)] = now;
    }
  }
  for (Service* s : conflicted) conflict(*s);
  // Forget what is long past, so the two maps stay small under a flood of distinct records.
  if (seen_elsewhere_.size() > 1024) std::erase_if(seen_elsewhere_, [&](const auto& e) { return now - e.second > RATE_LIMIT; });
  if (last_multicast_.size() > 1024)
    std::erase_if(last_multicast_, [&](const auto& e) { return now - e.second > std::chrono::seconds(SERVICE_TTL); });
}

}  // namespace vantrel::mdns
