// PeerFinder browses for peers without announcing this node: `peers` and `send` by display
// name only look, so they must not show up as a receiver that is not there.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "core/discovery.h"

namespace vantrel::cli {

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
  void stop();

 private:
  discovery::DiscoveryManager browser_;  // browse-only
};

}  // namespace vantrel::cli
