/*
 * Turns results, offers sent ahead and pairing messages into bytes and back. The encoders return
 * one string that starts with the protocol's header; the decoders take exact byte counts from a
 * ByteSource, check the command first and raise FormatError for a value that has no meaning.
 * Nothing is kept between calls, so the order of messages is up to the caller. The pairing
 * messages share the small helpers in the unnamed namespace.
 */
#include "core/secure/messages.h"

#include "core/errors.h"
#include "core/text.h"

namespace vantrel::secure {

std::string encode_result(const Result& result) {
  // A saved result drops its reason, since decode_result refuses one that carries any. The cut
  // keeps the length within MAX_REASON_BYTES, so it fits the two length bytes below.
  const std::string_view reason = result.saved ? std::string_view{} : text::cut_utf8(result.reason, MAX_REASON_BYTES);
  std::string out = protocol::encode_header(CMD_RESULT);
  out += static_cast<char>(result.saved ? RESULT_SAVED : RESULT_FAILED);
  // High byte first: a reason of 300 bytes (0x012c) is announced as 01 2c.
  out += static_cast<char>(reason.size() >> 8);
  out += static_cast<char>(reason.size() & 0xff);
  out += reason;
  return out;
}

std::string encode_offer_ahead(std::string_view filename, std::uint64_t file_size, std::uint32_t batch_id,
                               std::uint16_t batch_index, std::uint16_t batch_total) {
  std::string out = protocol::encode_file_offer(filename, file_size, batch_id, batch_index, batch_total);
  // The command is the header's last byte, so changing it alone turns a complete FILE_OFFER into
  // an OFFER_AHEAD with the same fields.
  out[protocol::HEADER_SIZE - 1] = static_cast<char>(CMD_OFFER_AHEAD);
  return out;
}

Result decode_result(protocol::ByteSource& source) {
  const std::uint8_t command = protocol::decode_header(source);
  if (command != CMD_RESULT) throw FormatError("Expected a result, got command " + std::to_string(command));
  const std::string fixed = protocol::recv_exact(source, 3);
  const auto status = static_cast<std::uint8_t>(fixed[0]);
  // The casts to unsigned char matter where char is signed: a byte such as 0x90 would otherwise
  // widen to a negative number and spoil the other bits.
  const std::size_t length = (static_cast<std::size_t>(static_cast<unsigned char>(fixed[1])) << 8) |
                             static_cast<unsigned char>(fixed[2]);
  if (status != RESULT_SAVED && status != RESULT_FAILED) {
    throw FormatError("Unknown result status " + std::to_string(status));
  }
  // Checked before the reason is read, so a length of up to 65535 never makes this side wait for
  // that many bytes.
  if (length > MAX_REASON_BYTES) throw FormatError("Result reason too long: " + std::to_string(length) + " bytes");
  if (status == RESULT_SAVED && length != 0) throw FormatError("A saved result carries no reason");
  Result result;
  result.saved = status == RESULT_SAVED;
  result.reason = text::replace_invalid_utf8(protocol::recv_exact(source, length));
  return result;
}

namespace {

std::string encode_pair_value(std::uint8_t command, const PairValue& value) {
  std::string out = protocol::encode_header(command);
  out.append(reinterpret_cast<const char*>(value.data()), value.size());
  return out;
}

void expect_command(protocol::ByteSource& source, std::uint8_t expected, const char* what) {
  const std::uint8_t command = protocol::decode_header(source);
  if (command != expected) throw FormatError(std::string("Expected ") + what + ", got command " + std::to_string(command));
}

PairValue read_pair_value(protocol::ByteSource& source) {
  const std::string bytes = protocol::recv_exact(source, PairValue{}.size());
  PairValue value{};
  for (std::size_t i = 0; i < value.size(); ++i) value[i] = static_cast<std::uint8_t>(bytes[i]);
  return value;
}

}  // namespace

std::string encode_pair_commit(const PairValue& commitment) { return encode_pair_value(CMD_PAIR_COMMIT, commitment); }
std::string encode_pair_reveal(const PairValue& value) { return encode_pair_value(CMD_PAIR_REVEAL, value); }

std::string encode_pair_confirm(bool yes) {
  std::string out = protocol::encode_header(CMD_PAIR_CONFIRM);
  out += static_cast<char>(yes ? PAIR_YES : PAIR_NO);
  return out;
}

PairValue decode_pair_commit(protocol::ByteSource& source) {
  expect_command(source, CMD_PAIR_COMMIT, "a pairing commitment");
  return read_pair_value(source);
}

PairValue decode_pair_commit_body(protocol::ByteSource& source) { return read_pair_value(source); }

PairValue decode_pair_reveal(protocol::ByteSource& source) {
  expect_command(source, CMD_PAIR_REVEAL, "a pairing value");
  return read_pair_value(source);
}

bool decode_pair_confirm(protocol::ByteSource& source) {
  expect_command(source, CMD_PAIR_CONFIRM, "a pairing answer");
  const auto answer = static_cast<std::uint8_t>(protocol::recv_exact(source, 1)[0]);
  // A byte other than the two answers is an error, not a No, so a garbled message is not mistaken
  // for a person's decision.
  if (answer != PAIR_NO && answer != PAIR_YES) throw FormatError("Unknown pairing answer " + std::to_string(answer));
  return answer == PAIR_YES;
}

}  // namespace vantrel::secure
