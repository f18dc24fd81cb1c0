/*
 * Announces this node over multicast DNS and turns the browse events for other instances into a
 * table of peers to send to. start() builds the service record, registers it through the engine
 * and then opens a browser. Each browse event either removes an instance's rows or starts a
 * resolve, whose answer is checked, read and written to the table before the change handler gets a
 * copy. Two locks divide the state: run_lock_ orders start() against stop(), while _lock guards
 * the table and the announced name. stop() lets a running start() finish first, then takes things
 * down in reverse order.
 */
#include "core/discovery.h"

#include <algorithm>

#include "core/errors.h"
#include "core/host_port.h"
#include "core/log.h"
#include "core/mdns/engine.h"
#include "core/mdns/host_name.h"
#include "core/mdns/wire.h"
#include "core/security.h"
#include "core/text.h"

namespace vantrel::discovery {

namespace {

const log::Logger& logger() {
  static const log::Logger instance("vantrel.discovery");
  return instance;
}

}  // namespace

// The limit of five characters keeps the sum at 99999 or less, so it cannot overflow, and the
// range check handles the rest: "8" gives 8 and "00004" gives 4, while "70000", "0", "4x" and
// "000004" all give 1.
std::size_t parse_files_in_flight(const std::optional<std::string>& value) {
  if (!value || value->empty() || value->size() > 5) return 1;
  std::size_t n = 0;
  for (char c : *value) {
    if (c < '0' || c > '9') return 1;
    n = n * 10 + static_cast<std::size_t>(c - '0');
  }
  return n >= 1 && n <= 65535 ? n : 1;
}

std::string machine_host_name() {
  std::string name = mdns::system_host_name();
  return name.empty() ? "localhost" : name;
}

namespace {

// Fills the empty members before they are stored, since settings_ is const; start() can then call
// both functions without checking them.
DiscoverySettings with_defaults(DiscoverySettings settings) {
  if (!settings.make_engine)
    settings.make_engine = [](const std::string& address) { return std::make_unique<mdns::Engine>(address); };
  if (!settings.local_ip) settings.local_ip = [] { return security::get_local_ip(); };
  return settings;
}

}  // namespace

DiscoveryManager::DiscoveryManager(int port_, std::optional<std::string> device_name_, std::string platform_,
                                   PeersChangedHandler on_peers_changed, DiscoverySettings settings)
    : port(port_),
      // The instance name is one DNS label: a longer name is cut at a character boundary.
      device_name(text::cut_utf8(device_name_ && !device_name_->empty() ? *device_name_ : machine_host_name(),
                                 mdns::MAX_LABEL)),
      platform(std::move(platform_)),
      on_peers_changed_(std::move(on_peers_changed)),
      settings_(with_defaults(std::move(settings))) {}

DiscoveryManager::~DiscoveryManager() {
  try {
    stop();
  } catch (...) {
    // A destructor cannot report; stop() has ended what it could.
  }
}

// Takes _lock, which is not recursive, so code in this class must release it before calling here,
// as both table changes do before their callback.
std::vector<DiscoveredPeer> DiscoveryManager::peers() const {
  std::lock_guard lock(_lock);
  std::vector<DiscoveredPeer> out;
  out.reserve(_peers.size());
  for (const Entry& entry : _peers) out.push_back(entry.peer);
  return out;
}

std::string DiscoveryManager::announced_name() const {
  std::lock_guard lock(_lock);
  return announced_;
}

// Runs the slow steps without run_lock_, so that stop() can get in, and looks at stop_requested_
// after each one. An early return leaves the engine and browser in their members for the waiting
// stop() to take down.
void DiscoveryManager::start() {
  const std::string local_ip = settings_.local_ip();
  {
    std::lock_guard run(run_lock_);
    if (starting_) throw OtherError("discovery is already starting");
    starting_ = true;
    stop_requested_ = false;
  }
  // Whatever happens below, a stop() waiting for this start learns that it is over.
  struct Started {
    // The destructor runs on every way out, exceptions included; without it a failed start would
    // leave starting_ set, and a later stop() would wait forever.
    DiscoveryManager& m;
    ~Started() {
      {
        std::lock_guard run(m.run_lock_);
        m.starting_ = false;
      }
      m.run_changed_.notify_all();
    }
  } started{*this};
  mdns::ServiceInfo info;
  if (settings_.mode == Mode::announce_and_browse) {
    logger().info("Starting mDNS: announce %s as '%s' on %s:%d, and browse for peers", SERVICE_TYPE, device_name.c_str(),
                  local_ip.c_str(), port);
    info.type = SERVICE_TYPE;
    // The full instance name, for example "Desk._vantrel._tcp.local." for the device name "Desk".
    info.name = device_name + "." + SERVICE_TYPE;
    info.port = static_cast<std::uint16_t>(port);
    info.properties = {{"version", "1"}, {"platform", platform}, {"name", device_name}};
    if (settings_.files_in_flight > 0) {
      info.properties.push_back({FILES_IN_FLIGHT_KEY, std::to_string(settings_.files_in_flight)});
    }
    if (!settings_.device_hint.empty()) {
      info.properties.push_back({ENCRYPTION_KEY, ENCRYPTION_VERSION});
      info.properties.push_back({DEVICE_ID_KEY, settings_.device_hint});
    }
    info.addresses = {local_ip};
    _info = info;
  }
  auto engine = settings_.make_engine(local_ip);
  // Ownership moves to _mdns below, yet this plain pointer stays valid for the rest of start():
  // stop() may close the engine meanwhile but destroys it only once starting_ is false.
  mdns::Engine* facility = engine.get();
  {
    // stop() may now close the engine to end a registration that waits on the network.
    std::lock_guard run(run_lock_);
    _mdns = std::move(engine);
    // A stop() that came before this point found no engine to close, so the request has to be
    // noticed here.
    if (stop_requested_) return;
  }
  own_host_ = facility->host_name();
  if (settings_.mode == Mode::announce_and_browse) {
    try {
      facility->register_service(info, true);
    } catch (const std::exception&) {
      std::lock_guard run(run_lock_);
      if (stop_requested_) return;  // ended by stop(): not a failure of the start
      throw;
    }
    {
      std::lock_guard run(run_lock_);
      if (stop_requested_) return;
      // Registration may have changed the name after a conflict; stop() unregisters with _info and
      // _on_resolved() compares against it, so both need the final one.
      _info->name = info.name;
    }
    logger().info("mDNS service registered: %s", info.name.c_str());
    std::lock_guard lock(_lock);
    announced_ = info.instance();
  }
  auto browser = facility->browse(SERVICE_TYPE, [this](mdns::Engine& zeroconf, const std::string& service_type,
                                                       const std::string& name, mdns::ServiceStateChange change) {
    _on_service_state_change(zeroconf, service_type, name, change);
  });
  {
    std::lock_guard run(run_lock_);
    // Stored before the check, so that a waiting stop() finds the browser and cancels it.
    _browser = std::move(browser);
    if (stop_requested_) return;
  }
  logger().info("mDNS browser started for %s", SERVICE_TYPE);
}

void DiscoveryManager::stop() {
  {
    // A start still waiting on the network ends now: closing the engine ends its registration.
    std::unique_lock run(run_lock_);
    if (starting_) {
      stop_requested_ = true;
      if (_mdns) _mdns->close();
      // The wait releases run_lock_, which start() needs in order to notice the request and to
      // clear starting_.
      run_changed_.wait(run, [&] { return !starting_; });
    }
  }
  if (_browser) {
    _browser->cancel();
    _browser.reset();
  }
  if (_mdns && _info) {
    logger().info("Unregistering mDNS service");
    try {
      _mdns->unregister_service(*_info);
    } catch (const OtherError&) {
      // Closed above, while the start was still registering: nothing was announced.
    }
  }
  if (_mdns) {
    _mdns->close();
    _mdns.reset();
    _info.reset();
  }
  std::lock_guard lock(_lock);
  _peers.clear();
  announced_.clear();
}

void DiscoveryManager::_on_service_state_change(mdns::Engine& zeroconf, const std::string& service_type,
                                                const std::string& name, mdns::ServiceStateChange state_change) {
  if (state_change == mdns::ServiceStateChange::Removed) {
    resolving_.erase(name);  // a late answer for it must not bring it back
    _remove_peer_by_instance(name);
    return;
  }
  // Each event outdates the resolve before it. If an instance's first event takes ticket 1 and an
  // update takes ticket 2, the answer carrying 1 is dropped, even when it arrives last.
  const std::uint64_t ticket = ++next_ticket_;
  resolving_[name] = ticket;
  zeroconf.resolve_async(service_type, name, RESOLVE_TIMEOUT,
                         [this, name, ticket](std::optional<mdns::ServiceInfo> info) { _on_resolved(name, ticket, info); });
}

void DiscoveryManager::_on_resolved(const std::string& name, std::uint64_t ticket,
                                    const std::optional<mdns::ServiceInfo>& info) {
  const auto latest = resolving_.find(name);
  if (latest == resolving_.end() || latest->second != ticket) return;  // a later event took over
  resolving_.erase(latest);
  // An unanswered resolve changes nothing: a row the instance already has stays until it is
  // removed or replaced.
  if (!info) return;
  if (_info && info->name == _info->name) return;
  // Our own records point at our host name, also under a name the engine chose after a
  // conflict that came once we were announced.
  if (!own_host_.empty() && mdns::labels_equal(info->server, own_host_)) {
    std::lock_guard lock(_lock);
    if (_info) announced_ = info->instance();
    return;
  }
  if (info->addresses.empty()) return;
  // Only what a typed HOST:PORT may name: a private, link-local or loopback address and a port.
  const std::string target = info->addresses.front() + ":" + std::to_string(info->port);
  if (host_port::check_host_port(target).check != host_port::Check::ok) {
    logger().debug("Peer not listed, its address is not one to send to: %s", target.c_str());
    return;
  }

  DiscoveredPeer peer;
  peer.host = info->addresses.front();
  peer.port = info->port;
  // The outer optional tells whether the key was seen, the inner one whether it had a value. The
  // first occurrence of a key therefore wins even when it has no value, and later duplicates are
  // ignored.
  std::optional<std::optional<std::string>> txt_name, txt_platform, txt_in_flight, txt_encryption, txt_id;
  for (const auto& entry : info->properties) {
    const std::string key = text::replace_invalid_utf8(entry.key);
    std::optional<std::string> value;
    if (entry.value) value = text::replace_invalid_utf8(*entry.value);
    if (key == "name" && !txt_name) txt_name = value;
    if (key == "platform" && !txt_platform) txt_platform = value;
    if (key == FILES_IN_FLIGHT_KEY && !txt_in_flight) txt_in_flight = value;
    if (key == ENCRYPTION_KEY && !txt_encryption) txt_encryption = value;
    if (key == DEVICE_ID_KEY && !txt_id) txt_id = value;
  }
  if (txt_in_flight) peer.files_in_flight = parse_files_in_flight(*txt_in_flight);
  peer.encrypted = txt_encryption && *txt_encryption == std::string(ENCRYPTION_VERSION);
  if (txt_id && *txt_id) peer.device_hint = **txt_id;
  // A key without a value is kept as no value and shown as empty text.
  peer.name = txt_name ? txt_name->value_or("") : name.substr(0, name.find('.'));
  peer.platform = txt_platform ? txt_platform->value_or("") : "unknown";

  {
    std::lock_guard lock(_lock);
    // A known host is overwritten in place, so it keeps its position and is updated even when the
    // table is full. The row then belongs to the new instance, and the old instance's removal no
    // longer touches it.
    auto same_host = std::find_if(_peers.begin(), _peers.end(), [&](const Entry& e) { return e.peer.host == peer.host; });
    if (same_host != _peers.end()) {
      *same_host = Entry{peer, name};
    } else if (_peers.size() >= MAX_PEERS) {
      logger().debug("Peer not listed, the table is full: %s (%s)", peer.name.c_str(), peer.host.c_str());
      return;
    } else {
      _peers.push_back(Entry{peer, name});
    }
  }
  logger().info("Peer discovered: %s (%s:%d, %s)", peer.name.c_str(), peer.host.c_str(), peer.port, peer.platform.c_str());
  if (on_peers_changed_) on_peers_changed_(peers());
}

// Collects the display names while erasing, so that logging and the callback can run after _lock
// is released. An instance without rows, such as one that was never listed, causes no callback.
void DiscoveryManager::_remove_peer_by_instance(const std::string& service_name) {
  std::vector<std::string> removed;
  {
    std::lock_guard lock(_lock);
    std::erase_if(_peers, [&](const Entry& e) {
      if (!mdns::labels_equal(e.instance, service_name)) return false;  // DNS names ignore ASCII case
      removed.push_back(e.peer.name);
      return true;
    });
  }
  if (removed.empty()) return;
  for (const std::string& name : removed) logger().info("Peer removed: %s", name.c_str());
  if (on_peers_changed_) on_peers_changed_(peers());
}

}  // namespace vantrel::discovery
