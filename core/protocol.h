// The wire protocol of one transfer (version 1): constants, the decoded FileOffer, and the
// operations that build messages as bytes or read them from a connected stream.
//
//   FILE_OFFER  "VANT" 01 01 | name length (u16) | name (UTF-8) | size (u64) | batch id (u32)
//               | batch index (u16) | batch total (u16)            all big-endian
//   ACCEPT      "VANT" 01 02
//   REJECT      "VANT" 01 03
//
// The operations keep no state, write no log lines and may run on any thread. Failures are
// the kinds of core/errors.h: ConnectionClosedError, FormatError, and whatever the stream raises.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/net/deadline.h"
#include "core/net/socket.h"
#include "core/net/stream.h"

namespace vantrel::protocol {

inline constexpr std::string_view MAGIC = "VANT";
inline constexpr std::uint8_t VERSION = 1;
inline constexpr std::uint8_t CMD_FILE_OFFER = 0x01;
inline constexpr std::uint8_t CMD_ACCEPT = 0x02;
inline constexpr std::uint8_t CMD_REJECT = 0x03;
inline constexpr std::size_t HEADER_SIZE = 6;
inline constexpr std::size_t CHUNK_SIZE = 262144;  // bytes, 256 KiB
inline constexpr std::chrono::seconds SOCKET_TIMEOUT_HANDSHAKE{30};
inline constexpr std::chrono::seconds SOCKET_TIMEOUT_TRANSFER{120};
inline constexpr std::size_t MAX_FILENAME_BYTES = 65535;

// FileOffer is one decoded offer; `filename` is already sanitised ("/" between levels).
struct FileOffer {
  std::string filename;
  std::uint64_t file_size = 0;
  std::uint32_t batch_id = 0;
  std::uint16_t batch_index = 0;
  std::uint16_t batch_total = 1;
  bool operator==(const FileOffer&) const = default;
};

// ByteSource is what the decoders read from: receive() returns between 1 and `size` bytes,
// or 0 once the other side has closed.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual std::size_t receive(void* buffer, std::size_t size) = 0;
};

// SocketSource reads from a connected stream (a plain socket or an encrypted channel), with the
// stream's own time limit for each read.
// Given a `total` limit instead, every read together must end within it (TimeoutError after),
// so that a peer trickling one byte at a time cannot stretch a message without end.
class SocketSource final : public ByteSource {
 public:
  explicit SocketSource(net::Stream& socket) : socket_(socket) {}
  SocketSource(net::Stream& socket, std::chrono::milliseconds total) : socket_(socket), deadline_(total) {}
  std::size_t receive(void* buffer, std::size_t size) override;

 private:
  net::Stream& socket_;
  std::optional<net::Deadline> deadline_;
};

// BufferSource reads from bytes in memory (tests, fuzzing); it hands out at most `step` bytes
// per call so that split reads are exercised.
class BufferSource final : public ByteSource {
 public:
  explicit BufferSource(std::string_view bytes, std::size_t step = 0) : bytes_(bytes), step_(step) {}
  std::size_t receive(void* buffer, std::size_t size) override;

 private:
  std::string_view bytes_;
  std::size_t step_;
};

std::string recv_exact(ByteSource& source, std::size_t n);
// "VANT", the version and `command`: the start of every message.
std::string encode_header(std::uint8_t command);
std::string encode_file_offer(std::string_view filename, std::uint64_t file_size, std::uint32_t batch_id = 0,
                              std::uint16_t batch_index = 0, std::uint16_t batch_total = 1);
std::string encode_response(int command);
std::uint8_t decode_header(ByteSource& source);
FileOffer decode_file_offer(ByteSource& source);
std::uint8_t decode_response(ByteSource& source);

// The name sanitiser that decode_file_offer applies (backslashes to "/", empty and ".." levels
// dropped, "unnamed_file" when nothing or only dot-names remain).
std::string sanitize_filename(std::string_view name);

// Bytes written in the b'...' notation used by the magic failure text.
std::string bytes_repr(std::string_view bytes);

}  // namespace vantrel::protocol
