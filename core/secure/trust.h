// What this install trusts: the devices it paired with (core/secure/devices.h), checked against
// the key each encrypted connection proves, and the pairing that adds a device.
//
//   DeviceStore& store = ...;
//   const PairingResult result = pair_with(host, port, context, store, "Anna's laptop", [&](auto& question) {
//     return person_says_codes_match(question.code);
//   });
//   // later, for every transfer:  file.verified_name = verified_name(&store, tls.peer_id());
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors.h"
#include "core/secure/devices.h"
#include "core/secure/pairing.h"
#include "core/transfer.h"

namespace vantrel::secure {

class TlsContext;

// How a transfer travels, as people are told: encrypted to a device they verified, encrypted to
// one they did not, or in plain.
enum class ChannelState { verified, unverified, plain };
ChannelState channel_state(const transfer::FileRecord& file);

// The name `peer` was paired under, when `store` (which may be null) remembers it.
std::string verified_name(const DeviceStore* store, const DeviceId& peer);

// KeyChangedError: a peer taken for a paired device proved another key. Kept apart from other
// failures so that nothing retries it, in plain or at all.
class KeyChangedError : public OtherError {
 public:
  using OtherError::OtherError;
};

// How a pairing this side asked for ended.
struct PairingResult {
  PairingOutcome outcome = PairingOutcome::refused_here;
  std::string code;  // the code shown (empty when it ended before the values were exchanged)
  DeviceId peer{};   // the peer's device id, once the connection is made
};

// Opens an encrypted connection to host:port and runs the initiator's side of a pairing over it
// (`decide` is asked, on this thread, whether the codes match). When both people said yes, the
// peer's device is remembered in `store` under `name`. Throws the failure kinds of the connection
// and the exchange (ConnectionRefusedError, ConnectionClosedError, TimeoutError, FormatError,
// OtherError); none of them remembers anything. `stop`, when given and raised, ends every wait on
// the network within a short slice (a front end closing its dialog), as a closed connection.
PairingResult pair_with(const std::string& host, std::uint16_t port, TlsContext& context, DeviceStore& store,
                        std::string_view name, const PairingDecide& decide, PairingLimits limits = {},
                        const std::atomic<bool>* stop = nullptr);

}  // namespace vantrel::secure
