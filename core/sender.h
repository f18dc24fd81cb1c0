// The sending half of a transfer: one file to one peer over one TCP connection of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/consent.h"
#include "core/protocol.h"
#include "core/secure/connector.h"
#include "core/secure/messages.h"
#include "core/secure/trust.h"
#include "core/transfer.h"
#include "core/workers.h"

namespace vantrel::fs {
class File;
}

namespace vantrel::net {
class Socket;
}

namespace vantrel::sender {

// Time the sender waits for an answer beyond the time a receiver gives its user, so that an
// answer given at the last moment still finds the sender there.
inline constexpr std::chrono::milliseconds ANSWER_MARGIN{5000};
// Longest wait for the result that explains why an encrypted receiver stopped taking a file.
inline constexpr std::chrono::milliseconds RESULT_AFTER_FAILURE{2000};

// Most files that ride on one file's encrypted link: offered ahead right behind it, before its
// answer, so that the link carries several small files per round trip.
inline constexpr std::size_t MAX_RIDERS = 2;

// Rider is a file of a batch handed to a transfer of the same batch to ride on its link.
struct Rider {
  std::filesystem::path file_path;
  std::uint16_t batch_index = 0;
  std::optional<std::string> relative_name;
};

// SenderSettings holds the channel and the time limits of a transfer; tests shorten the limits.
struct SenderSettings {
  // The channel toward the peer.
  secure::Reach reach = secure::Reach::plain;
  // This node's TLS side, for encrypted links; null: plain links only.
  std::shared_ptr<secure::TlsContext> tls{};
  // Keeps encrypted links between the files sent to one peer; when null, each sender has its own.
  std::shared_ptr<secure::Connector> connector{};
  // The devices this install paired with: an encrypted link to one of them is noted as verified.
  std::shared_ptr<const secure::DeviceStore> devices{};
  // The paired device the peer is taken for: its link is encrypted whatever `reach` says, and must
  // prove this device's key, or the transfer fails (secure::KeyChangedError) and nothing goes out.
  std::optional<secure::Device> pinned{};
  // Files go only over encrypted links: a peer that answers only in plain is not sent to.
  bool only_encrypted = false;
  // Limit of the connect and of sending the offer.
  std::chrono::milliseconds handshake_timeout = protocol::SOCKET_TIMEOUT_HANDSHAKE;
  // Limit of the wait for the answer: as long as a receiver may ask its user, and a margin.
  std::chrono::milliseconds answer_timeout = consent::ANSWER_LIMIT + ANSWER_MARGIN;
  // Limit of sending each piece of file data.
  std::chrono::milliseconds transfer_timeout = protocol::SOCKET_TIMEOUT_TRANSFER;
  // Limit of the wait, after the last byte, for the receiver's verdict: over a plain link its
  // close (the file is saved) or reset (it is not), past which the file counts as sent,
  // unconfirmed; over an encrypted link its result message, past which the file failed.
  std::chrono::milliseconds confirm_timeout = protocol::SOCKET_TIMEOUT_HANDSHAKE;
};

// SenderHandlers are a sender's reports, fixed at construction; any may be empty.
struct SenderHandlers {
  // A status text for the user: "connecting", "waiting_acceptance", then "sending".
  transfer::StatusHandler on_status{};
  // Bytes handed to the system so far, after every piece.
  transfer::ProgressHandler on_progress{};
  // The peer answered ACCEPT: called once, right before the "sending" status.
  std::function<void(const transfer::FileRecord& file)> on_accepted{};
  // Once per transfer, last: done, or why not (a refusal and a cancel included) with its text.
  // Over a plain link, done means the receiver closed in order after the last byte (it saved the
  // file), or that it said nothing either way within the confirmation limit (logged as a
  // warning); a reset after the last byte is a failure (Outcome::other with the "send_not_saved"
  // text). Over an encrypted link, done means the receiver's result said saved; a result saying
  // failed is Outcome::other with its reason, and no result in time is Outcome::timed_out.
  transfer::EndHandler on_end{};
  // For a small file of a batch offered ahead over an encrypted link: the next files of the same
  // batch that may ride behind it (at most MAX_RIDERS), one per call, or nothing. Their offers
  // and data go out right behind this file's before any answer is read; the receiver answers
  // them in turn. Each is reported as a file of its own, on this transfer's thread; one whose link
  // ended before its answer came ends as a lost connection (the receiver takes a connection's
  // offers one after another and closes it after a failure, so it did not get that far).
  std::function<std::optional<Rider>()> take_rider{};
};

class FileSender {
 public:
  explicit FileSender(SenderHandlers handlers = {}, SenderSettings settings = {});
  ~FileSender();
  FileSender(const FileSender&) = delete;
  FileSender& operator=(const FileSender&) = delete;

  // Starts a worker that sends `file_path` to host:port and returns at once. The name offered
  // is `relative_name` when given and not empty, else the file's own name. Several calls run
  // several workers side by side; they share the cancel flag.
  void send_file(const std::string& host, std::uint16_t port, const std::filesystem::path& file_path,
                 std::uint32_t batch_id = 0, std::uint16_t batch_index = 0, std::uint16_t batch_total = 1,
                 std::optional<std::string> relative_name = std::nullopt);

  // As send_file(), but on the calling thread: returns once the transfer has ended and its end
  // has been reported.
  void send_file_now(const std::string& host, std::uint16_t port, const std::filesystem::path& file_path,
                     std::uint32_t batch_id = 0, std::uint16_t batch_index = 0, std::uint16_t batch_total = 1,
                     const std::optional<std::string>& relative_name = std::nullopt);

  // Waits until the worker of the latest send_file() call has ended; returns at once when
  // there is none. Callable from any thread.
  void wait() const;

  // Stops every transfer of this object, now and later: the flag is never cleared. A transfer
  // ends within a fraction of a second in every phase (connecting, waiting for the answer, or
  // sending a piece that the peer is slow to take), closing its connection so that the peer
  // drops its question or the file; one started after the cancel ends before it connects.
  // Each reports a cancel.
  // Only raises a flag, so it returns at once and may be called from any thread.
  void cancel() { _cancel_event.store(true); }
  bool cancelled() const { return _cancel_event.load(); }

  // Cancels, and also shuts down the connections of transfers in progress so that their
  // workers end now (each reports the lost connection); later transfers fail at once. For
  // shutting down; the destructor calls it.
  void abort();

 private:
  void run(const std::string& host, std::uint16_t port, const std::filesystem::path& file_path,
           std::uint32_t batch_id, std::uint16_t batch_index, std::uint16_t batch_total,
           const std::optional<std::string>& relative_name);
  // A file riding on another's link, from its offer to its end.
  struct Riding {
    transfer::FileRecord file;
    std::uint64_t size = 0;
    bool offered = false;  // its offer and data went out whole
    bool ended = false;    // its end was reported, or is about to be
    // An end in step with the receiver, reported once the link is kept.
    std::optional<transfer::Outcome> outcome{};
    std::string detail{};
  };
  // A new record for a file of this sender.
  static transfer::FileRecord new_record(const std::filesystem::path& file_path, std::uint32_t batch_id,
                                         std::uint16_t batch_index, std::uint16_t batch_total,
                                         const std::optional<std::string>& relative_name);
  // Runs `body` for `file`, reporting a failure it throws as the file's end; false when it threw.
  template <typename Body>
  bool guarded(const std::string& host, std::uint16_t port, const transfer::FileRecord& file, Body&& body);
  void stream(const std::string& host, std::uint16_t port, const std::filesystem::path& file_path,
              transfer::FileRecord& file, std::vector<Riding>& riders);
  // Offers the riders take_rider hands over behind `carrier`, each with its data.
  void offer_riders(net::Stream& channel, const transfer::FileRecord& carrier, std::vector<Riding>& riders);
  // Ends the carrier's link once its own file has ended in step: reads the riders' answers and
  // results in turn and reports each, then keeps the link for the next file, or closes it when
  // it is out of step.
  void release(const std::string& host, std::uint16_t port, secure::Link& link, std::vector<Riding>& riders);
  // One rider's answer and result, its end kept in it when in step; true when the link is still
  // in step after it.
  bool end_rider(const std::string& host, secure::Link& link, Riding& rider);
  // Reports every rider not ended: cancelled, or its link lost before its answer.
  void end_riders(std::vector<Riding>& riders);
  // A link to host:port as the settings' reach asks: a kept one, or a new connection (tracked
  // from before it connects). Encrypted links fill in the record's channel fields.
  // `link` is tracked whatever happens, for the caller to close.
  void open_link(const std::string& host, std::uint16_t port, transfer::FileRecord& file, secure::Link& link);
  // Makes `link` a new TCP connection to host:port, tracked from before it connects.
  void connect_plain(const std::string& host, std::uint16_t port, secure::Link& link);
  // After the last byte over a plain link: ends the sending side and waits for the receiver's
  // verdict. True when it closed in order; false when it said nothing within the limit or a
  // cancel ended the wait. ConnectionClosedError when it reset the connection.
  bool await_saved(net::Socket& socket) const;
  // Ends a file sent over an encrypted link (`whole`: every byte went out) by the receiver's
  // result: reports it, and keeps the link for the next file when the file was saved.
  void end_encrypted(const std::string& host, std::uint16_t port, const transfer::FileRecord& file,
                     secure::Link& link, std::uint64_t size, bool whole, const std::exception_ptr& send_failure,
                     std::vector<Riding>& riders);
  // Sends the whole file right behind its offer (within the transfer limit).
  void send_ahead(net::Stream& channel, fs::File& data, std::uint64_t size) const;
  // Reads the receiver's result for `file` (all `size` bytes of it sent): true when it was saved
  // (the caller reports that, once the link is kept); false when it was not, or no result came in
  // time, which is reported here. Other failures of the link are thrown, not reported.
  bool confirmed(const std::string& host, secure::Link& link, const transfer::FileRecord& file, std::uint64_t size);
  void report_not_saved(const std::string& host, const transfer::FileRecord& file, const secure::Result& result) const;
  // The receiver's result over an encrypted link, read within `limit`.
  secure::Result await_result(secure::Link& link, std::chrono::milliseconds limit) const;
  void report_end(const transfer::FileRecord& file, transfer::Outcome outcome, const std::string& detail) const;
  // Ends a cancelled transfer: closes its file and connection, logs and reports the cancel.
  void end_cancelled(const transfer::FileRecord& file, fs::File& data, secure::Link& link);

  // Sockets of transfers in progress, so that the destructor can wake them.
  void track(net::Socket* socket);
  void untrack(net::Socket* socket);
  // Closes a tracked link before its time, safely against a concurrent abort().
  void close_tracked(secure::Link& link);

  const SenderHandlers handlers_;
  const SenderSettings settings_;
  const std::shared_ptr<secure::Connector> connector_;
  std::atomic<bool> _cancel_event{false};
  std::atomic<bool> closing_{false};

  mutable std::mutex mutex_;        // guards the members below
  std::shared_future<void> latest_; // end of the latest worker (the role of a `_thread` handle)
  std::set<net::Socket*> open_sockets_;

  workers::Pool workers_;  // the transfers started by send_file()
};

}  // namespace vantrel::sender
