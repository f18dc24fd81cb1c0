#include "cli/peer_finder.h"

#include "cli/terminal.h"

namespace vantrel::cli {
namespace {

// Interval at which the peers seen so far are checked while waiting.
constexpr std::chrono::milliseconds CHECK_INTERVAL{100};

}  // namespace

PeerFinder::PeerFinder() : browser_(0, std::nullopt, "pc", {}, {.mode = discovery::Mode::browse_only}) {}

void PeerFinder::start() { browser_.start(); }

std::vector<discovery::DiscoveredPeer> PeerFinder::wait(
    std::chrono::milliseconds limit, const std::function<bool(const std::vector<discovery::DiscoveredPeer>&)>& done) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Bounded by the deadline.
  while (true) {
    auto seen = browser_.peers();
    if (done && done(seen)) return seen;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return seen;
    if (term::wait_for_interrupt(std::min(left, CHECK_INTERVAL))) return browser_.peers();
  }
}

void PeerFinder::stop() { browser_.stop(); }

}  // namespace vantrel::cli
