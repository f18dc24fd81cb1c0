// Pairing checks that the peer at the other end of an encrypted connection is the device both
// people think it is: each side shows a six-digit code, and the people compare them. A host in
// the middle ends one TLS session and starts another, so the codes it causes differ unless it
// wins a one-in-a-million draw per attempt: the code depends on the TLS exporter of each session
// and on a fresh random value from each side, which each side commits to before it learns the
// other's (so neither can steer the code by its choice of value or of key).
//
//   both sides:  PAIR_COMMIT (SHA-256 of COMMIT_LABEL and its value)  ->  wait for the other's
//                PAIR_REVEAL (its value, only once the other's commitment is here)
//                check the other's value against its commitment (FormatError when it fails)
//                code from CODE_LABEL, the exporter, the device ids (initiator first), the values
//                ask the person; PAIR_CONFIRM (yes or no); paired when both said yes
//
// A No on either side, a question left unanswered, a closed connection or a time-out pairs
// nothing. The last confirm may be lost with the connection, so one side can end paired and the
// other not; the store of remembered devices then differs, and a new pairing mends it.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/consent.h"
#include "core/net/stream.h"
#include "core/protocol.h"
#include "core/secure/device_id.h"
#include "core/secure/messages.h"

namespace vantrel::secure {

class TlsStream;

// The label of the TLS exporter whose bytes go into the code, and the bytes taken.
inline constexpr std::string_view PAIRING_EXPORTER_LABEL = "EXPORTER-vantrel-pairing";
inline constexpr std::size_t PAIRING_EXPORTER_BYTES = 32;
// Fixed labels that keep the commitment's and the code's hashes apart from any other use.
inline constexpr std::string_view PAIRING_COMMIT_LABEL = "vantrel pairing commitment 1";
inline constexpr std::string_view PAIRING_CODE_LABEL = "vantrel pairing code 1";

// What ties a pairing to one encrypted session: this side's and the peer's device ids and the
// session's exporter bytes.
struct PairingSession {
  DeviceId self;
  DeviceId peer;
  std::string exporter;  // PAIRING_EXPORTER_BYTES bytes
};

// The session of `stream`, whose own side is `self` (the id of the identity its context holds).
PairingSession pairing_session(const TlsStream& stream, const DeviceId& self);

// The commitment to `value`: SHA-256 of PAIRING_COMMIT_LABEL and the value.
PairValue pairing_commitment(const PairValue& value);
// The code shown to people, "123 456": the first 8 bytes (big-endian) of SHA-256 over
// PAIRING_CODE_LABEL, the exporter bytes, the initiator's and the responder's device ids and
// their values, modulo one million.
std::string pairing_code(const std::string& exporter, const DeviceId& initiator, const DeviceId& responder,
                         const PairValue& initiator_value, const PairValue& responder_value);

// What a person is asked: whether the peer's screen shows `code`.
struct PairingQuestion {
  std::string code;
  DeviceId peer;
  // The answer counts only when given before this time; the front end stops asking then.
  consent::Clock::time_point deadline;
};
// The person's answer: true when the codes match and the person agrees. Called on the thread
// that runs the pairing, which waits for it; a front end that asks a person blocks in it until the
// person answers or the deadline passes (an answer after the deadline counts as none).
using PairingDecide = std::function<bool(const PairingQuestion&)>;

// Time limits of a pairing, in milliseconds.
struct PairingLimits {
  // Each step before the question (commitments and values), from the step's start.
  std::chrono::milliseconds exchange = protocol::SOCKET_TIMEOUT_HANDSHAKE;
  // The person's answer, from the moment the question is put; the peer's answer may take this
  // long and `exchange` more.
  std::chrono::milliseconds answer = consent::ANSWER_LIMIT;
};

// How a pairing that ran its course ended. The failure kinds (closed, time-out, format, other)
// are raised instead.
enum class PairingOutcome {
  paired,           // both people said yes
  refused_here,     // this side's person said no
  unanswered,       // this side's person did not answer in time
  refused_by_peer,  // the peer's person said no (or did not answer in time)
};

// PairingSide is what both sides do; the two classes below say which side this one is.
class PairingSide {
 public:
  PairingSide(const PairingSide&) = delete;
  PairingSide& operator=(const PairingSide&) = delete;

  // Runs the exchange, asks `decide`, and returns how it ended. Throws ConnectionClosedError,
  // TimeoutError, FormatError (a value that does not match its commitment, or a message out of
  // place) or OtherError; none of them pairs.
  PairingOutcome run(const PairingDecide& decide);
  // The code shown, once the values are exchanged (empty before).
  const std::string& code() const { return code_; }

 protected:
  PairingSide(net::Stream& stream, PairingSession session, bool initiator, PairingLimits limits,
              std::optional<PairValue> peer_commitment);

 private:
  net::Stream& stream_;
  const PairingSession session_;
  const bool initiator_;
  const PairingLimits limits_;
  std::optional<PairValue> peer_commitment_;
  std::string code_;
};

// The side that asked for the pairing (it opens the connection and sends the first commitment).
class PairingInitiator final : public PairingSide {
 public:
  PairingInitiator(net::Stream& stream, PairingSession session, PairingLimits limits = {})
      : PairingSide(stream, std::move(session), true, limits, std::nullopt) {}
};

// The side that was asked. `initiator_commitment` is the initiator's commitment when the caller
// has read it already (having read the header to learn what the connection carries).
class PairingResponder final : public PairingSide {
 public:
  PairingResponder(net::Stream& stream, PairingSession session, PairingLimits limits = {},
                   std::optional<PairValue> initiator_commitment = std::nullopt)
      : PairingSide(stream, std::move(session), false, limits, initiator_commitment) {}
};

}  // namespace vantrel::secure
