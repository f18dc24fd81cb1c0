/*
 * Builds and parses the transfer protocol's messages: a fixed header, followed for a file offer by
 * a length-prefixed name and big-endian size and batch fields. Encoders return the complete
 * message as a string and leave sending to the caller. Decoders pull bytes through a ByteSource,
 * so the same parsing runs over a socket or a memory buffer, and recv_exact turns its partial
 * reads into whole fields. Malformed input ends in FormatError, and a source that runs dry ends in
 * ConnectionClosedError.
 */
#include "core/protocol.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/errors.h"
#include "core/text.h"

namespace vantrel::protocol {
namespace {

// High byte first, whatever the host's byte order: 0x1234 is appended as 0x12, 0x34. get_be
// reverses this.
void put_u16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v & 0xff);
}

void put_u32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
}

void put_u64(std::string& out, std::uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
}

// Big-endian integer from the first `width` bytes of `bytes`.
std::uint64_t get_be(std::string_view bytes, std::size_t width) {
  std::uint64_t v = 0;
  // The unsigned cast matters where char is signed: a byte of 0xff would otherwise widen to all
  // ones and overwrite the higher bytes already gathered.
  for (std::size_t i = 0; i < width; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[i]);
  return v;
}

}  // namespace

std::string encode_header(std::uint8_t command) {
  std::string out(MAGIC);
  out += static_cast<char>(VERSION);
  out += static_cast<char>(command);
  return out;
}

// With a deadline, each call gives the socket only the time still left, so a message read in many
// pieces shares one limit. The shortened timeout stays set on the socket afterwards.
std::size_t SocketSource::receive(void* buffer, std::size_t size) {
  if (deadline_) {
    const int left = deadline_->remaining_ms();
    // Zero must be caught here, because a stream timeout of zero means no limit. A negative
    // remainder means the deadline is unlimited and leaves the socket's own timeout alone.
    if (left == 0) throw TimeoutError("timed out");
    if (left > 0) socket_.set_timeout(std::chrono::milliseconds(left));
  }
  return socket_.receive(buffer, size);
}

std::size_t BufferSource::receive(void* buffer, std::size_t size) {
  std::size_t n = std::min(size, bytes_.size());
  // A nonzero step_ caps each read, so callers see short reads as from a network: 10 bytes with a
  // step of 4 arrive as 4, 4 and 2, then 0.
  if (step_ != 0) n = std::min(n, step_);
  if (n > 0) std::memcpy(buffer, bytes_.data(), n);
  bytes_.remove_prefix(n);
  return n;
}

// Loops because one receive may return less than asked. If the source ends or throws midway, the
// bytes already taken are lost to the caller. With n of 0 the source isn't touched.
std::string recv_exact(ByteSource& source, std::size_t n) {
  std::string out(n, '\0');
  std::size_t have = 0;
  while (have < n) {
    const std::size_t got = source.receive(out.data() + have, n - have);
    if (got == 0) throw ConnectionClosedError("Connection closed while reading data");
    have += got;
  }
  return out;
}

std::string encode_file_offer(std::string_view filename, std::uint64_t file_size, std::uint32_t batch_id,
                              std::uint16_t batch_index, std::uint16_t batch_total) {
  // The length travels in 16 bits, so a longer name would be cut by the cast below and put the
  // reader out of step.
  if (filename.size() > MAX_FILENAME_BYTES) throw FormatError("Filename too long (max 65535 bytes UTF-8)");
  std::string out = encode_header(CMD_FILE_OFFER);
  // 18 is the fixed part after the header: 2 for the name length, 8 for the size, 4 for the batch
  // id and 2 each for index and total.
  out.reserve(HEADER_SIZE + 18 + filename.size());
  put_u16(out, static_cast<std::uint16_t>(filename.size()));
  out += filename;
  put_u64(out, file_size);
  put_u32(out, batch_id);
  put_u16(out, batch_index);
  put_u16(out, batch_total);
  return out;
}

std::string encode_response(int command) {
  if (command != CMD_ACCEPT && command != CMD_REJECT)
    throw FormatError("Invalid response command: " + std::to_string(command));
  return encode_header(static_cast<std::uint8_t>(command));
}

std::uint8_t decode_header(ByteSource& source) {
  const std::string bytes = recv_exact(source, HEADER_SIZE);
  const std::string_view magic = std::string_view(bytes).substr(0, MAGIC.size());
  if (magic != MAGIC)
    throw FormatError("Invalid magic bytes: " + bytes_repr(magic) + " (expected " + bytes_repr(MAGIC) + ")");
  // Offsets 4 and 5 rely on a four-byte MAGIC, matching the order in which encode_header appends.
  const auto version = static_cast<unsigned char>(bytes[4]);
  if (version != VERSION) throw FormatError("Unsupported protocol version: " + std::to_string(version));
  return static_cast<std::uint8_t>(bytes[5]);
}

// Expects the header to have been consumed already by decode_header. The name is checked as UTF-8
// before sanitizing, so the returned filename can differ from the one sent.
FileOffer decode_file_offer(ByteSource& source) {
  const auto name_length = static_cast<std::size_t>(get_be(recv_exact(source, 2), 2));
  const std::string name = recv_exact(source, name_length);
  if (auto error = text::utf8_error(name)) throw FormatError(*error);
  // Size and batch fields in one read.
  const std::string tail = recv_exact(source, 16);
  const std::string_view fields(tail);
  FileOffer offer;
  offer.filename = sanitize_filename(name);
  offer.file_size = get_be(fields.substr(0, 8), 8);
  offer.batch_id = static_cast<std::uint32_t>(get_be(fields.substr(8), 4));
  offer.batch_index = static_cast<std::uint16_t>(get_be(fields.substr(12), 2));
  offer.batch_total = static_cast<std::uint16_t>(get_be(fields.substr(14), 2));
  return offer;
}

std::uint8_t decode_response(ByteSource& source) {
  const std::uint8_t command = decode_header(source);
  if (command != CMD_ACCEPT && command != CMD_REJECT) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string text = "Unexpected response command: 0x";
    text += HEX[command >> 4];
    text += HEX[command & 0x0f];
    throw FormatError(text);
  }
  return command;
}

// Reduces a name from the peer to a relative path with forward slashes, dropping empty and ".."
// parts: "..\docs\\a.txt" becomes "docs/a.txt", and a leading slash disappears.
std::string sanitize_filename(std::string_view name) {
  std::vector<std::string_view> parts;
  // The parts are views into this string, so it must stay alive and unchanged until they are
  // joined.
  std::string unified(name);
  std::replace(unified.begin(), unified.end(), '\\', '/');
  std::string_view rest = unified;
  bool all_dotted = true;
  for (;;) {
    const std::size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    if (!part.empty() && part != "..") {
      parts.push_back(part);
      if (part.front() != '.') all_dotted = false;
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  // A name whose remaining parts all start with a dot is replaced too: ".a/.b" becomes
  // "unnamed_file", while ".a/b" is kept.
  if (parts.empty() || all_dotted) return "unnamed_file";
  std::string out;
  out.reserve(unified.size());
  for (const auto& part : parts) {
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

// Renders bytes as a Python-style bytes literal, keeping error messages printable whatever the
// peer sent: the bytes 0x41 0x00 give b'A\x00'.
std::string bytes_repr(std::string_view bytes) {
  const bool has_apostrophe = bytes.find('\'') != std::string_view::npos;
  const bool has_quote = bytes.find('"') != std::string_view::npos;
  // Double quotes are used only when the data has an apostrophe and no double quote; otherwise
  // apostrophes inside are escaped.
  const char quote = (has_apostrophe && !has_quote) ? '"' : '\'';
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out = "b";
  out += quote;
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if (ch == '\\' || ch == quote) {
      out += '\\';
      out += ch;
    } else if (ch == '\t') {
      out += "\\t";
    } else if (ch == '\n') {
      out += "\\n";
    } else if (ch == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c >= 0x7f) {
      out += "\\x";
      out += HEX[c >> 4];
      out += HEX[c & 0x0f];
    } else {
      out += ch;
    }
  }
  out += quote;
  return out;
}

}  // namespace vantrel::protocol
