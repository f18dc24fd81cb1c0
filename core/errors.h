// The four kinds of failure that network and file code raises. Callers catch the kind they
// care about; the text is the failure's own message, fixed English, never a catalogue text.
#pragma once

#include <stdexcept>
#include <string>

namespace vantrel {

// TransferError is the common base of the four failure kinds.
class TransferError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// ConnectionClosedError: the peer closed before the expected bytes arrived, or the system
// reported the connection reset, aborted, refused or broken.
class ConnectionClosedError : public TransferError {
 public:
  using TransferError::TransferError;
};

// ConnectionRefusedError: the peer's system refused the connection (nothing listens there).
class ConnectionRefusedError : public ConnectionClosedError {
 public:
  using ConnectionClosedError::ConnectionClosedError;
};

// TimeoutError: a socket operation did not finish within its time limit.
class TimeoutError : public TransferError {
 public:
  using TransferError::TransferError;
};

// FormatError: bytes on the wire that do not follow the protocol, or a name too long to send.
class FormatError : public TransferError {
 public:
  using TransferError::TransferError;
};

// OtherError: any other failure (file system, system calls).
class OtherError : public TransferError {
 public:
  using TransferError::TransferError;
};

}  // namespace vantrel
