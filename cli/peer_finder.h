// PeerFinder browses for peers without announcing this node: `peers` and `send` by display
// name only look, so they must not show up as a receiver that is not there.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/discovery.h"

namespace vantrel::cli {

// How long a search for a display name goes on after the first peer of that name was seen. A
// second peer of the same name answers the same query a few hundred milliseconds later at
// most, or the browse's next query (one second after the first) when its answer was lost.
inline constexpr std::chrono::milliseconds NAME_SETTLE{1500};

// NameSearch is the rule of a search for the peers of one display name: it ends at the deadline
// while no peer of that name has been seen, else `settle` after the first one was seen, so
// that a name two peers share is noticed instead of whichever answered first being taken.
class NameSearch {
 public:
  using Clock = std::chrono::steady_clock;

  NameSearch(std::string name, Clock::time_point deadline, std::chrono::milliseconds settle = NAME_SETTLE);

  // Takes the peers seen at `now`; returns when the search ends (`now` or earlier: it is over).
  Clock::time_point end(const std::vector<discovery::DiscoveredPeer>& seen, Clock::time_point now);
  // The peers of the name among `seen`, in table order.
  std::vector<discovery::DiscoveredPeer> matches(const std::vector<discovery::DiscoveredPeer>& seen) const;

 private:
  std::string name_;
  Clock::time_point deadline_;
  std::chrono::milliseconds settle_;
  std::optional<Clock::time_point> first_seen_;
};

class PeerFinder {
 public:
  PeerFinder();
  // Cancels browsing and closes the discovery facility.
  ~PeerFinder() = default;
  PeerFinder(const PeerFinder&) = delete;
  PeerFinder& operator=(const PeerFinder&) = delete;

  // Starts browsing on the interface of this machine's primary LAN address. Failures of the
  // discovery facility reach the caller.
  void start();
  // Waits until `done` holds for the peers seen, the time passes or Ctrl-C is pressed.
  std::vector<discovery::DiscoveredPeer> wait(std::chrono::milliseconds limit,
                                             const std::function<bool(const std::vector<discovery::DiscoveredPeer>&)>& done);
  // The peers named `name`, looked for as NameSearch says (at most `limit` while none is
  // seen) or until Ctrl-C.
  std::vector<discovery::DiscoveredPeer> find_named(const std::string& name, std::chrono::milliseconds limit);
  void stop();

 private:
  discovery::DiscoveryManager browser_;  // browse-only
};

}  // namespace vantrel::cli
