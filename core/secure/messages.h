// The messages that only travel inside an encrypted connection, beside the plain protocol's
// (core/protocol.h), with the same header, limits and failure kinds:
//
//   RESULT  "VANT" 01 04 | status (u8: 0 saved, 1 failed) | reason length (u16) | reason (UTF-8)
//
// The receiver sends RESULT after a file's data: saved once the file is complete and under its
// final name, failed (with a short reason) otherwise. After a RESULT, or after a REJECT, the
// connection carries the sender's next FILE_OFFER; the sender ends it by closing the session.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/protocol.h"

namespace vantrel::secure {

inline constexpr std::uint8_t CMD_RESULT = 0x04;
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
// Reads a RESULT, header included. FormatError for another command, an unknown status, a reason
// longer than the limit or a saved result with a reason; ConnectionClosedError when the stream
// ends inside it.
Result decode_result(protocol::ByteSource& source);

}  // namespace vantrel::secure
