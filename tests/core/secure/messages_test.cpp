#include "core/secure/messages.h"

#include <gtest/gtest.h>

#include <string>

#include "core/errors.h"

namespace vantrel::secure {
namespace {

Result decode(const std::string& bytes, std::size_t step = 0) {
  protocol::BufferSource source(bytes, step);
  return decode_result(source);
}

std::string result_bytes(std::uint8_t status, const std::string& reason) {
  std::string out = protocol::encode_header(CMD_RESULT);
  out += static_cast<char>(status);
  out += static_cast<char>(reason.size() >> 8);
  out += static_cast<char>(reason.size() & 0xff);
  return out + reason;
}

TEST(ResultMessage, RoundTripsAndReadsInPieces) {
  for (const Result& result : {Result{true, {}}, Result{false, "No space left on device"}, Result{false, {}}}) {
    for (const std::size_t step : {std::size_t{0}, std::size_t{1}}) {
      EXPECT_EQ(decode(encode_result(result), step), result);
    }
  }
  EXPECT_EQ(encode_result({true, {}}), std::string("VANT\x01\x04\x00\x00\x00", 9));
}

TEST(ResultMessage, LongReasonsAreCutAtACharacterAndInvalidTextIsReplaced) {
  // 1023 ASCII bytes and then a two-byte character that would cross the limit.
  const std::string reason = std::string(MAX_REASON_BYTES - 1, 'x') + "\xc3\xa9";
  const Result cut = decode(encode_result({false, reason}));
  EXPECT_EQ(cut.reason, std::string(MAX_REASON_BYTES - 1, 'x'));
  EXPECT_EQ(decode(result_bytes(RESULT_FAILED, "bad \xff")).reason, "bad \xef\xbf\xbd");
}

TEST(ResultMessage, MalformedResultsFailByKind) {
  const struct Case {
    const char* what;
    std::string bytes;
    bool closed;  // ConnectionClosedError, else FormatError
  } cases[] = {
      {"another command", protocol::encode_header(protocol::CMD_ACCEPT), false},
      {"unknown status", result_bytes(2, ""), false},
      {"saved with a reason", result_bytes(RESULT_SAVED, "why"), false},
      {"reason over the limit", result_bytes(RESULT_FAILED, std::string(MAX_REASON_BYTES + 1, 'x')), false},
      {"cut inside the fixed part", result_bytes(RESULT_FAILED, "").substr(0, 8), true},
      {"cut inside the reason", result_bytes(RESULT_FAILED, "disk full").substr(0, 12), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.closed) {
      EXPECT_THROW(decode(c.bytes), ConnectionClosedError);
    } else {
      EXPECT_THROW(decode(c.bytes), FormatError);
    }
  }
}

}  // namespace
}  // namespace vantrel::secure
