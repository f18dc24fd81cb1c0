// The "Add by address…" box's logic: what typed text leads to (a message, or an address to
// probe), and the texts it shows while and after something is probed.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>
#include <string>
#include <string_view>

#include "app/logic/peers.h"
#include "core/host_port.h"

namespace vantrel::app {

// TypedAddress is the box's verdict on its text before any probe: either the address to probe
// (`message` then reads "Checking {address}…") or the reason to add nothing (`message` says it,
// in the current catalogue language). A message names only an address that parsed, never the
// typed text itself.
struct TypedAddress {
  std::optional<host_port::HostPort> to_probe;
  std::string message;
};

// Checks `typed` (blanks around it ignored) as `vantrel-cli send HOST:PORT` does, then against
// the list: an address it already shows is not added twice.
TypedAddress check_typed_address(std::string_view typed, const PeerSnapshot& peers);

// "Nothing answers at {address}…", for a probe that found nothing.
std::string unreachable_message(const host_port::HostPort& address);

// AddressProber runs each probe on a thread of its own, so that the UI thread never waits for
// the network, and hands the answer to `deliver` on that thread (the window posts it to the UI
// thread). The destructor joins every probe still running (each ends within its time limit).
class AddressProber {
 public:
  using Probe = std::function<bool(const host_port::HostPort&)>;
  using Deliver = std::function<void(const host_port::HostPort&, bool answered)>;
  explicit AddressProber(Probe probe) : probe_(std::move(probe)) {}
  ~AddressProber();
  AddressProber(const AddressProber&) = delete;
  AddressProber& operator=(const AddressProber&) = delete;

  void start(const host_port::HostPort& address, Deliver deliver);

 private:
  const Probe probe_;
  std::mutex mutex_;
  std::vector<std::thread> threads_;  // guarded by mutex_
};

}  // namespace vantrel::app
