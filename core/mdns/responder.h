// Responder owns this engine's registered services: it probes their names, announces them,
// answers queries for them (multicast, QU and legacy unicast, with known-answer suppression),
// defends them, renames on conflicts and says goodbye when they are withdrawn.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/mdns/loop.h"
#include "core/mdns/service.h"
#include "core/mdns/wire.h"

namespace vantrel::mdns {

inline constexpr std::uint32_t HOST_TTL = 120;     // seconds: A and SRV records
inline constexpr std::uint32_t SERVICE_TTL = 4500; // seconds: PTR and TXT records
inline constexpr std::uint32_t LEGACY_TTL = 10;    // seconds: cap in legacy unicast replies
inline constexpr int PROBE_COUNT = 3;
inline constexpr int ANNOUNCE_COUNT = 2;
// Longest a registration probes before it goes on with the name in hand (announcing it, with a
// warning): a host that answers every probe must not keep a node from ever announcing.
inline constexpr std::chrono::seconds REGISTRATION_DEADLINE{10};

// "Name" -> "Name (2)", "Name (2)" -> "Name (3)"; the result stays within 63 bytes.
std::string next_instance_label(const std::string& label);
// Cuts text to at most `limit` bytes without splitting a UTF-8 sequence.
std::string cut_utf8(const std::string& text, std::size_t limit);

class Responder {
 public:
  using Done = std::function<void(const ServiceInfo& info, const std::string& error)>;

  Responder(Loop& loop, Name host_name, std::uint32_t address);
  ~Responder();
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;

  // Starts probing for `info` (its name already checked); `done` runs once probing ended.
  void add(ServiceInfo info, bool allow_rename, Done done);
  // Goodbyes for the service of that full name, then forgets it. A registration still
  // probing for it sends none and learns `why` instead.
  void remove(const std::string& full_name, const std::string& why);
  void remove_all(const std::string& why);

  void on_query(const Message& query, const net::Endpoint& from);
  void on_response(const Message& response, const net::Endpoint& from);

 private:
  struct Service;
  std::vector<Record> records_of(const Service& service) const;
  Record host_record() const;
  // Runs one step of a service's probing or announcing at `when`. A step that fails ends the
  // service (fail()), then its failure goes on to the loop, which logs it.
  void schedule(Service& service, TimePoint when, std::function<void(Service&)> step);
  // Forgets the service; a registration still waiting for it learns `error`.
  void fail(Service& service, const std::string& error);
  // Gives the probing that begins now REGISTRATION_DEADLINE to end; past it the service is
  // announced under the name in hand, with a warning.
  void start_episode(Service& service);
  void start_probing(Service& service, Duration delay);
  void send_probe(Service& service);
  void probing_done(Service& service);
  void announce(Service& service, int number);
  void conflict(Service& service);
  void lose_tie_break(Service& service);
  // Goodbyes for what the service has announced; only its instance's own records (not the
  // host's address or the type listing) with `instance_only`.
  void send_goodbyes(const Service& service, bool instance_only = false);
  void answer(const Message& query, const net::Endpoint& from);
  void send_records(const std::vector<Record>& answers, const std::vector<Record>& additionals,
                    const std::optional<net::Endpoint>& to, const Message* legacy_query);
  bool announced_elsewhere(const Service& except, const Record& record) const;
  std::string record_key(const Record& record) const;

  Loop& loop_;
  Name host_name_;
  std::uint32_t address_;
  std::list<std::unique_ptr<Service>> services_;
  std::map<std::string, TimePoint> last_multicast_;   // per record: when we last multicast it
  std::map<std::string, TimePoint> seen_elsewhere_;   // per record: when another host sent it
};

}  // namespace vantrel::mdns
