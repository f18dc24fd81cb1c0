/*
 * Runs the pairing exchange over a stream and derives the code that people compare.
 * PairingSide::run serves both roles: it swaps commitments, then values, checks the peer's value,
 * computes the code, asks the person and swaps the answers. The role decides only the order in
 * which ids and values enter the hash. The steps depend on each other, and a failure in one leaves
 * run by exception before any outcome is returned.
 */
#include "core/secure/pairing.h"

#include <openssl/rand.h>

#include <algorithm>
#include <initializer_list>
#include <memory>

#include "core/errors.h"
#include "core/secure/openssl.h"
#include "core/secure/tls_stream.h"

namespace vantrel::secure {
namespace {

// SHA-256 of the concatenated parts.
PairValue sha256(std::initializer_list<std::string_view> parts) {
  init_openssl();
  using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, OpenSslFree<EVP_MD_CTX, EVP_MD_CTX_free>>;
  MdCtxPtr ctx(EVP_MD_CTX_new());
  // From here ok carries the first failure forward: later steps are skipped, so a null context is
  // never used and the single check at the end covers them all.
  bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1;
  for (const std::string_view part : parts) ok = ok && EVP_DigestUpdate(ctx.get(), part.data(), part.size()) == 1;
  PairValue digest{};
  unsigned int length = 0;
  ok = ok && EVP_DigestFinal_ex(ctx.get(), digest.data(), &length) == 1 && length == digest.size();
  if (!ok) throw OtherError(openssl_error("the TLS library could not hash"));
  return digest;
}

// The result points into the caller's bytes without copying them, so they must outlive it.
template <typename Bytes>
std::string_view view(const Bytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

void send(net::Stream& stream, const std::string& bytes, std::chrono::milliseconds limit) {
  stream.set_timeout(limit);
  stream.send_all(bytes.data(), bytes.size());
}

}  // namespace

PairingSession pairing_session(const TlsStream& stream, const DeviceId& self) {
  // Both ends of one TLS session derive the same exporter bytes from the same label and length,
  // which is what lets their codes agree.
  return {self, stream.peer_id(), stream.export_keying_material(PAIRING_EXPORTER_LABEL, PAIRING_EXPORTER_BYTES)};
}

PairValue pairing_commitment(const PairValue& value) { return sha256({PAIRING_COMMIT_LABEL, view(value)}); }

std::string pairing_code(const std::string& exporter, const DeviceId& initiator, const DeviceId& responder,
                         const PairValue& initiator_value, const PairValue& responder_value) {
  const PairValue digest = sha256({PAIRING_CODE_LABEL, exporter, view(initiator.bytes), view(responder.bytes),
                                   view(initiator_value), view(responder_value)});
  std::uint64_t number = 0;
  for (std::size_t i = 0; i < 8; ++i) number = (number << 8) | digest[i];
  // 2^64 is not a multiple of a million: the bias is below one in 10^13, far under a guess's odds.
  const auto code = static_cast<unsigned>(number % 1000000);
  // Adding a million keeps the leading zeros: code 42 becomes 1000042, then "000042", and is shown
  // as "000 042".
  std::string digits = std::to_string(1000000 + code).substr(1);
  return digits.substr(0, 3) + " " + digits.substr(3);
}

PairingSide::PairingSide(net::Stream& stream, PairingSession session, bool initiator, PairingLimits limits,
                         std::optional<PairValue> peer_commitment)
    : stream_(stream),
      session_(std::move(session)),
      initiator_(initiator),
      limits_(limits),
      peer_commitment_(peer_commitment) {}

PairingOutcome PairingSide::run(const PairingDecide& decide) {
  code_.clear();
  init_openssl();
  PairValue own{};
  if (RAND_bytes(own.data(), static_cast<int>(own.size())) != 1) {
    throw OtherError(openssl_error("no random value for the pairing"));
  }
  // Commitments first; this side's value leaves only once the peer is bound to its own.
  send(stream_, encode_pair_commit(pairing_commitment(own)), limits_.exchange);
  // A responder may have been given the commitment by its caller; reading again would then wait
  // for a message that has already been taken from the stream.
  if (!peer_commitment_) {
    protocol::SocketSource source(stream_, limits_.exchange);
    peer_commitment_ = decode_pair_commit(source);
  }
  send(stream_, encode_pair_reveal(own), limits_.exchange);
  PairValue peer{};
  {
    protocol::SocketSource source(stream_, limits_.exchange);
    peer = decode_pair_reveal(source);
  }
  // This check comes before the code is computed, so nobody is asked about a value that the peer
  // had not committed to.
  if (pairing_commitment(peer) != *peer_commitment_) {
    throw FormatError("The peer's pairing value does not match its commitment");
  }
  // Ordered by role, not by self and peer: both sides must hash the same bytes in the same order,
  // or their codes would differ.
  const DeviceId& initiator = initiator_ ? session_.self : session_.peer;
  const DeviceId& responder = initiator_ ? session_.peer : session_.self;
  code_ = pairing_code(session_.exporter, initiator, responder, initiator_ ? own : peer, initiator_ ? peer : own);

  const PairingQuestion question{code_, session_.peer, consent::Clock::now() + limits_.answer};
  const bool yes = decide(question);
  // Measured after decide returns, so a late Yes does not pair; a late No is reported as
  // unanswered too.
  const bool in_time = consent::Clock::now() <= question.deadline;
  const bool agreed = yes && in_time;
  if (!agreed) {
    // The peer learns it at once instead of waiting out its limit; a peer already gone changes
    // nothing here.
    try {
      send(stream_, encode_pair_confirm(false), limits_.exchange);
    } catch (const TransferError&) {
    }
    return in_time ? PairingOutcome::refused_here : PairingOutcome::unanswered;
  }
  send(stream_, encode_pair_confirm(true), limits_.exchange);
  // The peer's person was asked at about the same moment as this side's.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(question.deadline - consent::Clock::now());
  // The send above may use up the last of the time, so a negative remainder counts as zero. With
  // 20 seconds of the answer time left, the wait is 20 seconds plus the exchange limit.
  protocol::SocketSource source(stream_, std::max(left, std::chrono::milliseconds{0}) + limits_.exchange);
  return decode_pair_confirm(source) ? PairingOutcome::paired : PairingOutcome::refused_by_peer;
}

}  // namespace vantrel::secure
