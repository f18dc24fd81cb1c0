// The messages that only travel inside an encrypted connection, beside the plain protocol's
// (core/protocol.h), with the same header, limits and failure kinds:
//
//   RESULT         "VANT" 01 04 | status (u8: 0 saved, 1 failed) | reason length (u16) | reason (UTF-8)
//   OFFER_AHEAD    "VANT" 01 05 | the fields of FILE_OFFER
//   PAIR_COMMIT    "VANT" 01 06 | commitment (32 bytes)
//   PAIR_REVEAL    "VANT" 01 07 | value (32 bytes)
//   PAIR_CONFIRM   "VANT" 01 08 | answer (u8: 0 no, 1 yes)
//
// The receiver sends RESULT after a file's data: saved once the file is complete and under its
// final name, failed (with a short reason) otherwise. After a RESULT, or after a REJECT, the
// connection carries the sender's next offer; the sender ends it by closing the session.
//
// OFFER_AHEAD is an offer whose data follows at once, without waiting for the answer: a sender
// makes it for a small file of a batch the receiver has already accepted, so that the file costs
// one round trip instead of two. The receiver answers as for FILE_OFFER; after a REJECT it reads
// the data and drops it. Several may follow one another before the first is answered: the
// receiver takes them in turn, answering each (and sending its RESULT) before reading the next.
//
// The PAIR messages make the exchange of core/secure/pairing.h: a connection whose first message
// is a PAIR_COMMIT carries a pairing, not a transfer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/protocol.h"

namespace vantrel::secure {

inline constexpr std::uint8_t CMD_RESULT = 0x04;
inline constexpr std::uint8_t CMD_OFFER_AHEAD = 0x05;
inline constexpr std::uint8_t CMD_PAIR_COMMIT = 0x06;
inline constexpr std::uint8_t CMD_PAIR_REVEAL = 0x07;
inline constexpr std::uint8_t CMD_PAIR_CONFIRM = 0x08;
// Largest file a sender offers ahead of the answer, in bytes: what a refusal may waste.
inline constexpr std::uint64_t MAX_AHEAD_BYTES = 262144;
inline constexpr std::uint8_t RESULT_SAVED = 0;
inline constexpr std::uint8_t RESULT_FAILED = 1;
// Longest reason, in bytes; a longer one is cut (at a character's end) when encoded.
inline constexpr std::size_t MAX_REASON_BYTES = 1024;

struct Result {
  bool saved = false;
  std::string reason;  // empty when saved; valid UTF-8
  bool operator==(const Result&) const = default;
};

std::string encode_result(const Result& result);
// An OFFER_AHEAD with the fields of protocol::encode_file_offer.
std::string encode_offer_ahead(std::string_view filename, std::uint64_t file_size, std::uint32_t batch_id,
                               std::uint16_t batch_index, std::uint16_t batch_total);
// Reads a RESULT, header included. FormatError for another command, an unknown status, a reason
// longer than the limit or a saved result with a reason; ConnectionClosedError when the stream
// ends inside it.
Result decode_result(protocol::ByteSource& source);

// A pairing commitment or value: 32 bytes.
using PairValue = std::array<std::uint8_t, 32>;
inline constexpr std::uint8_t PAIR_NO = 0;
inline constexpr std::uint8_t PAIR_YES = 1;

std::string encode_pair_commit(const PairValue& commitment);
std::string encode_pair_reveal(const PairValue& value);
std::string encode_pair_confirm(bool yes);
// Each reads its message, header included. FormatError for another command or (for the confirm)
// an answer other than yes or no; ConnectionClosedError when the stream ends inside it.
PairValue decode_pair_commit(protocol::ByteSource& source);
PairValue decode_pair_reveal(protocol::ByteSource& source);
bool decode_pair_confirm(protocol::ByteSource& source);
// The commitment's 32 bytes after its header, for a reader that read the header to learn the
// command.
PairValue decode_pair_commit_body(protocol::ByteSource& source);

}  // namespace vantrel::secure
