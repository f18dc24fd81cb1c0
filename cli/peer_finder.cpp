/*
 * Browses for peers by polling the discovery table until a condition, a time limit or Ctrl-C ends
 * the wait. PeerFinder does the polling; for a search by name it asks NameSearch at each round
 * when to stop, and NameSearch moves that end once a first match turns up. start() has to come
 * before the waits for peers to be found.
 */
#include "cli/peer_finder.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "cli/terminal.h"

namespace vantrel::cli {
namespace {

// Interval at which the peers seen so far are checked while waiting.
constexpr std::chrono::milliseconds CHECK_INTERVAL{100};

}  // namespace

NameSearch::NameSearch(std::string name, Clock::time_point deadline, std::chrono::milliseconds settle)
    : name_(std::move(name)), deadline_(deadline), settle_(settle) {}

NameSearch::Clock::time_point NameSearch::end(const std::vector<discovery::DiscoveredPeer>& seen,
                                              Clock::time_point now) {
  // Set once and never moved, so further matches do not prolong the search.
  if (!first_seen_ && !matches(seen).empty()) first_seen_ = now;
  // The settle time may run past the deadline: with a deadline at 3.0 s and a first match at 2.8
  // s, the search ends at 4.3 s.
  return first_seen_ ? *first_seen_ + settle_ : deadline_;
}

std::vector<discovery::DiscoveredPeer> NameSearch::matches(const std::vector<discovery::DiscoveredPeer>& seen) const {
  std::vector<discovery::DiscoveredPeer> named;
  std::copy_if(seen.begin(), seen.end(), std::back_inserter(named),
               [this](const discovery::DiscoveredPeer& p) { return p.name == name_; });
  return named;
}

PeerFinder::PeerFinder() : browser_(0, std::nullopt, "pc", {}, {.mode = discovery::Mode::browse_only}) {}

void PeerFinder::start() { browser_.start(); }

std::vector<discovery::DiscoveredPeer> PeerFinder::wait(
    std::chrono::milliseconds limit, const std::function<bool(const std::vector<discovery::DiscoveredPeer>&)>& done) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Bounded by the deadline.
  while (true) {
    auto seen = browser_.peers();
    // Tested before the time, so even a limit of zero looks once; an empty `done` waits out the
    // limit.
    if (done && done(seen)) return seen;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The cast drops fractions, so less than a millisecond left counts as over.
    if (left.count() <= 0) return seen;
    if (term::wait_for_interrupt(std::min(left, CHECK_INTERVAL))) return browser_.peers();
  }
}

std::vector<discovery::DiscoveredPeer> PeerFinder::find_named(const std::string& name,
                                                              std::chrono::milliseconds limit) {
  NameSearch search(name, NameSearch::Clock::now() + limit);
  // Bounded: the end is the deadline, or NAME_SETTLE after the first match, whichever applies.
  while (true) {
    const auto seen = browser_.peers();
    const auto now = NameSearch::Clock::now();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(search.end(seen, now) - now);
    if (left.count() <= 0) return search.matches(seen);
    // Ctrl-C still returns what was found, read afresh because peers may have appeared during the
    // wait.
    if (term::wait_for_interrupt(std::min(left, CHECK_INTERVAL))) return search.matches(browser_.peers());
  }
}

void PeerFinder::stop() { browser_.stop(); }

}  // namespace vantrel::cli
