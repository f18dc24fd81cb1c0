// Stream is the connected byte stream that the transfer protocol reads and writes: a plain
// Socket or an encrypted channel over one. Whichever it is gets decided where the connection is
// made or taken; the protocol code reads and writes the same calls for both. Failures are the
// four kinds of core/errors.h, as Socket raises them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace vantrel::fs {
class File;
}

namespace vantrel::net {

class Stream {
 public:
  virtual ~Stream() = default;

  // Receives between 1 and `size` bytes, or 0 once the peer has closed its side; waits at most
  // the time limit.
  virtual std::size_t receive(void* buffer, std::size_t size) = 0;
  // Sends every byte, within one time limit for the whole call.
  virtual void send_all(const void* data, std::size_t size) = 0;
  // Sends `count` bytes of `file` starting at `offset`; returns the bytes sent, fewer only at the
  // end of the file. The whole call is bounded by one time limit.
  virtual std::size_t send_file(fs::File& file, std::uint64_t offset, std::size_t count) = 0;
  // Whether the peer has closed or reset the connection, looked at at once without waiting and
  // without taking a byte.
  virtual bool peer_closed() const noexcept = 0;

  // Time limit of each blocking operation; zero or negative means no limit.
  virtual void set_timeout(std::chrono::milliseconds limit) = 0;
  virtual std::chrono::milliseconds timeout() const = 0;
  // A flag, set from any thread, that ends the stream's waits early (see Socket::set_stop_flag).
  virtual void set_stop_flag(const std::atomic<bool>* flag) = 0;

  // Shuts both directions down without closing, which wakes operations waiting in other threads.
  virtual void shutdown() noexcept = 0;
  // Closes the stream now; the destructor does the same. Safe to call twice.
  virtual void close() noexcept = 0;

 protected:
  Stream() = default;
  Stream(const Stream&) = default;
  Stream(Stream&&) = default;
  Stream& operator=(const Stream&) = default;
  Stream& operator=(Stream&&) = default;
};

}  // namespace vantrel::net
