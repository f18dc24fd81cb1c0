// Engine is this program's multicast DNS / DNS-SD responder and querier (RFC 6762, RFC 6763) on
// one IPv4 interface. One event-loop thread owns the sockets' packets, the timers, the record
// cache, the registered services and the browsers; a second thread, the event thread, runs
// the browse handlers one at a time, so a handler may call resolve() and wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/mdns/clock.h"
#include "core/mdns/service.h"
#include "core/mdns/transport.h"

namespace vantrel::mdns {

class EngineImpl;

// EngineOptions chooses the interface and, for tests, the transport, clock and randomness.
struct EngineOptions {
  std::string interface_address;          // dotted IPv4; our A record carries it
  std::unique_ptr<Transport> transport;   // empty: the real UDP transport on interface_address
  std::shared_ptr<Clock> clock;           // empty: the steady clock
  std::uint64_t seed = 0;                 // random delays and host name; 0 = seeded by the system
  std::string host_name;                  // our A record's name; empty = "vantrel-<12 hex>.local."
};

// Browser is one running browse; cancel() (or the destructor) ends it.
class Browser {
 public:
  ~Browser();
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;
  // When it returns, no handler of this browse runs and none will run (called from inside a
  // handler, it returns at once and no later handler runs).
  void cancel();

 private:
  friend class EngineImpl;
  Browser(std::shared_ptr<EngineImpl> engine, std::uint64_t id) : engine_(std::move(engine)), id_(id) {}
  std::shared_ptr<EngineImpl> engine_;
  std::uint64_t id_;
};

class Engine {
 public:
  // Creates the engine on one interface and starts its threads. Throws OtherError (or the
  // transport's failure) when the sockets cannot be set up.
  explicit Engine(const std::string& interface_address);
  explicit Engine(EngineOptions options);
  // close()
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  const std::string& interface_address() const;
  const std::string& host_name() const;

  // Probes the instance name and announces the record once it is ours, or once probing has
  // gone on for REGISTRATION_DEADLINE (a host answering every probe), then with a warning. With
  // `allow_name_change`, a taken name becomes "Name (2)", "Name (3)" ... and `info.name` is
  // updated; without it a conflict throws OtherError. Returns after probing succeeded
  // (announcements go on in the background). A registration that unregister_service() or
  // close() ends while it is still probing fails with the text that says which one.
  void register_service(ServiceInfo& info, bool allow_name_change = true);
  // The same without waiting: `done` runs on the event thread with the record as it stands
  // (or with an error text, empty on success).
  void register_service_async(ServiceInfo info, bool allow_name_change,
                              std::function<void(const ServiceInfo&, const std::string& error)> done);
  // Sends goodbyes (TTL 0) for the record and stops answering for it. Returns after sending.
  void unregister_service(const ServiceInfo& info);

  // Starts continuous querying for `type`; events for every instance seen, ours included.
  std::unique_ptr<Browser> browse(const std::string& type, BrowseHandler handler);
  // Asks for the instance's SRV, TXT and A records and waits up to `timeout` (engine time) for
  // them; nothing when they did not all arrive. May be called from a browse handler.
  std::optional<ServiceInfo> resolve(const std::string& type, const std::string& name,
                                     std::chrono::milliseconds timeout = std::chrono::milliseconds(3000));

  // The same without waiting: `done` runs later on the event thread with the answer. Called
  // from a browse handler, the answer is an event of that browse: none comes once it is
  // cancelled. Nothing comes either when the engine closes first.
  void resolve_async(const std::string& type, const std::string& name, std::chrono::milliseconds timeout,
                     std::function<void(std::optional<ServiceInfo>)> done);

  // Waits until the event loop has handled every packet and timer due up to now, and the event
  // thread every event queued so far. For tests driving a test clock.
  void wait_idle();

  // Ends browsing, unregisters what is still registered, and stops every thread and socket.
  // Safe to call twice. From a browse handler (the event thread, which close() must wait for)
  // it throws std::logic_error and changes nothing: the engine goes on and closes later.
  void close();

 private:
  std::shared_ptr<EngineImpl> impl_;
};

}  // namespace vantrel::mdns
