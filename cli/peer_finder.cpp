#include "cli/peer_finder.h"

#include "cli/terminal.h"
#include "core/log.h"
#include "core/mdns/engine.h"
#include "core/security.h"

namespace vantrel::cli {
namespace {

// Interval at which the peers seen so far are checked while waiting.
constexpr std::chrono::milliseconds CHECK_INTERVAL{100};

}  // namespace

PeerFinder::PeerFinder() : table_(0, std::string("browse"), "pc") {}

PeerFinder::~PeerFinder() { stop(); }

void PeerFinder::start() {
  const std::string address = security::get_local_ip();
  engine_ = std::make_unique<mdns::Engine>(address);
  browser_ = engine_->browse(discovery::SERVICE_TYPE,
                             [this](mdns::Engine& engine, const std::string& type, const std::string& name,
                                    mdns::ServiceStateChange change) {
                               table_._on_service_state_change(engine, type, name, change);
                             });
  log::Logger("vantrel.discovery").info("mDNS browser started for %s", discovery::SERVICE_TYPE);
}

std::vector<discovery::DiscoveredPeer> PeerFinder::wait(
    std::chrono::milliseconds limit, const std::function<bool(const std::vector<discovery::DiscoveredPeer>&)>& done) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Bounded by the deadline.
  while (true) {
    auto seen = table_.peers();
    if (done && done(seen)) return seen;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return seen;
    if (term::wait_for_interrupt(std::min(left, CHECK_INTERVAL))) return table_.peers();
  }
}

void PeerFinder::stop() {
  if (browser_) {
    browser_->cancel();
    browser_.reset();
  }
  if (engine_) {
    engine_->close();
    engine_.reset();
  }
}

}  // namespace vantrel::cli
