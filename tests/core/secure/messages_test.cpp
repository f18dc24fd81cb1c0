/*
 * Checks the byte format of the result message and the three pairing messages by encoding them,
 * decoding the bytes from an in-memory source and comparing. Round trips repeat with different
 * source steps, so a decoder cannot depend on how its input is split. Malformed input is assembled
 * by hand or made by cutting and patching encoder output. Those tests separate two failures: wrong
 * content must raise FormatError, and input that ends early must raise ConnectionClosedError.
 */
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

// Builds the message without encode_result, so tests can hold statuses, lengths and text to the
// decoder alone. The length goes high byte first: 1025 becomes 04 01. A reason above 65535 bytes
// would lose its upper length bits.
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
  // The explicit length 9 keeps the zero bytes, at which a plain literal would end: six of header,
  // one of status, two of reason length.
  EXPECT_EQ(encode_result({true, {}}), std::string("VANT\x01\x04\x00\x00\x00", 9));
}

TEST(ResultMessage, LongReasonsAreCutAtACharacterAndInvalidTextIsReplaced) {
  // 1023 ASCII bytes and then a two-byte character that would cross the limit.
  const std::string reason = std::string(MAX_REASON_BYTES - 1, 'x') + "\xc3\xa9";
  // The reason is 1025 bytes against a limit of 1024. Cutting exactly there would leave a lone
  // 0xc3, so the whole character goes and 1023 bytes remain.
  const Result cut = decode(encode_result({false, reason}));
  EXPECT_EQ(cut.reason, std::string(MAX_REASON_BYTES - 1, 'x'));
  EXPECT_EQ(decode(result_bytes(RESULT_FAILED, "bad \xff")).reason, "bad \xef\xbf\xbd");
}

TEST(ResultMessage, MalformedResultsFailByKind) {
  // An empty reason gives 9 bytes, so keeping 8 loses half of the length field. "disk full" gives
  // 18, and keeping 12 leaves three of its nine characters.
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

// Steps of 37 modulo 256 repeat only after 256 positions, so a moved or swapped byte shows up in
// the comparison. Seed 1 starts 1, 38, 75.
PairValue value_of(std::uint8_t seed) {
  PairValue value{};
  for (std::size_t i = 0; i < value.size(); ++i) value[i] = static_cast<std::uint8_t>(seed + i * 37);
  return value;
}

TEST(PairMessages, RoundTripAndReadInPieces) {
  const PairValue value = value_of(0xf0);  // bytes above 0x7f catch a sign slip
  const std::string commit_bytes = encode_pair_commit(value);
  const std::string reveal_bytes = encode_pair_reveal(value);
  for (const std::size_t step : {std::size_t{0}, std::size_t{1}, std::size_t{5}}) {
    protocol::BufferSource commit(commit_bytes, step);
    EXPECT_EQ(decode_pair_commit(commit), value);
    protocol::BufferSource reveal(reveal_bytes, step);
    EXPECT_EQ(decode_pair_reveal(reveal), value);
    for (const bool yes : {true, false}) {
      const std::string confirm_bytes = encode_pair_confirm(yes);
      protocol::BufferSource confirm(confirm_bytes, step);
      EXPECT_EQ(decode_pair_confirm(confirm), yes);
    }
  }
  EXPECT_EQ(encode_pair_confirm(true), std::string("VANT\x01\x08\x01", 7));
  // A reader that took the header to learn the command reads the body alone.
  protocol::BufferSource split(commit_bytes);
  // Order matters: this call consumes the six header bytes, and the body decoder continues from
  // there in the same source.
  EXPECT_EQ(protocol::decode_header(split), CMD_PAIR_COMMIT);
  EXPECT_EQ(decode_pair_commit_body(split), value);
}

TEST(PairMessages, MalformedMessagesFailByKind) {
  const PairValue value = value_of(1);
  const std::string commit = encode_pair_commit(value);
  const std::string reveal = encode_pair_reveal(value);
  std::string bad_answer = encode_pair_confirm(true);
  // The last byte is the answer itself, so the header stays valid and only the value is wrong.
  bad_answer.back() = '\x02';
  const struct Case {
    const char* what;
    std::string bytes;
    int decoder;   // 0 commit, 1 reveal, 2 confirm
    bool closed;   // ConnectionClosedError, else FormatError
  } cases[] = {
      {"a reveal where a commitment belongs", reveal, 0, false},
      {"a commitment where a value belongs", commit, 1, false},
      {"a result where an answer belongs", encode_result({true, {}}), 2, false},
      {"an answer neither yes nor no", bad_answer, 2, false},
      {"wrong version", std::string("VANT\x02\x06") + commit.substr(6), 0, false},
      {"commitment cut short", commit.substr(0, commit.size() - 1), 0, true},
      {"value cut short", reveal.substr(0, 20), 1, true},
      {"answer missing", encode_pair_confirm(true).substr(0, 6), 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    protocol::BufferSource source(c.bytes);
    // Runs the one decoder the row names and drops its value, since only the exception counts. A
    // number outside 0 to 2 would decode nothing and fail the row.
    const auto decode_it = [&] {
      if (c.decoder == 0) (void)decode_pair_commit(source);
      if (c.decoder == 1) (void)decode_pair_reveal(source);
      if (c.decoder == 2) (void)decode_pair_confirm(source);
    };
    if (c.closed) {
      EXPECT_THROW(decode_it(), ConnectionClosedError);
    } else {
      EXPECT_THROW(decode_it(), FormatError);
    }
  }
}

}  // namespace
}  // namespace vantrel::secure
