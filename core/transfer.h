// What the sender, the batch sequencer and the receiver tell a front end about each file: a
// record of which file of which batch a report is about, how its transfer ended, and how a
// whole batch went. Front ends tell files apart by these records, never by parsing texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vantrel::transfer {

// FileRecord names one file transfer in every report about it.
struct FileRecord {
  // Distinct for every transfer of this process, sending and receiving alike (the first is 1):
  // two receptions of one name at the same time carry different ids. 0 for an entry of a batch
  // that was never offered (see BatchReport).
  std::uint64_t id = 0;
  std::uint32_t batch_id = 0;  // 0: not part of a batch
  std::size_t index = 0;       // 0-based position in the batch
  std::size_t total = 1;       // files in the batch; 1 for a single file
  // The relative name, "/" between folder levels: the name offered when sending, the sanitised
  // name when receiving ("unknown" for a failure before the offer was read).
  std::string name;
  // The text that front ends show for the file: "[i/n] " and the name for a file of a batch of
  // two or more that this node sends, otherwise the name alone.
  std::string label;
  // Whether the file travels over an encrypted connection, and the peer's device id there (the
  // shown form; empty over a plain one). Set by the side that knows: the receiver from the first
  // byte of the connection, the sender from the peer it sends to and then from the handshake.
  bool encrypted = false;
  std::string peer_device{};
  // The name this install paired the peer's device under, when the connection proved the device's
  // pinned key; empty when the peer is not verified (or the connection is plain).
  std::string verified_name{};
  // Receiving side: the offer was accepted without a question, the verified device having
  // auto-accept on.
  bool auto_accepted = false;
  bool operator==(const FileRecord&) const = default;
};

// Outcome is the kind of ending of one transfer.
enum class Outcome {
  done,             // every byte was sent, or received and saved
  rejected,         // the receiving user (or the lack of an answer in time) said no
  cancelled,        // stopped on request on this side
  connection_lost,  // the peer closed or reset the connection early
  timed_out,        // a socket operation passed its time limit
  no_space,         // refused for lack of disk space (reported by the receiving side)
  other,            // anything else: a refused connection, a format, file-system or system failure
};

// Ending is how one transfer ended.
struct Ending {
  Outcome outcome = Outcome::done;
  // The text shown for a failure: the same text the error report has always given (the
  // catalogue text when sending, fixed English when receiving). Empty for done and for a
  // refusal on the receiving side.
  std::string detail;
  // Receiving side, done only: the path the file was saved under.
  std::filesystem::path saved;
};

// BatchReport sums up one batch when it has ended, however it ended. Every entry of the list
// is counted in exactly one of sent, failed, skipped and cancelled.
struct BatchReport {
  std::uint32_t batch_id = 0;  // 0 for a single file
  std::size_t total = 0;       // entries in the list
  std::size_t sent = 0;        // ended done
  std::size_t failed = 0;      // ended with any other outcome than done or cancelled
  std::size_t skipped = 0;     // no longer a regular file when its turn came: never offered
  std::size_t cancelled = 0;   // stopped by a cancel while sending, or never started because of one
  // The entries counted as skipped, and those never started because of a cancel, each with its
  // record (id 0, since no transfer ran).
  std::vector<FileRecord> skipped_files;
  std::vector<FileRecord> unstarted_files;
};

// BatchProgress is where a batch stands as a whole, whichever of its files in flight moved.
struct BatchProgress {
  std::uint32_t batch_id = 0;
  std::size_t files = 0;         // entries in the list
  std::size_t files_ended = 0;   // files reported ended, however they ended
  std::uint64_t bytes = 0;       // the entries' sizes when the batch began
  std::uint64_t bytes_done = 0;  // sent so far, of the files in flight and of those that ended
};

// Handlers of the reports about one file; any may be empty. They run on the thread that moves
// the file (a sender's worker, a receiver's connection thread), possibly several at once.
using StatusHandler = std::function<void(const FileRecord& file, const std::string& text)>;
using ProgressHandler = std::function<void(const FileRecord& file, std::uint64_t done, std::uint64_t total)>;
using EndHandler = std::function<void(const FileRecord& file, const Ending& ending)>;
using BatchEndHandler = std::function<void(const BatchReport& report)>;
using BatchProgressHandler = std::function<void(const BatchProgress& progress)>;

// The next transfer id: unique within the process, safe from any thread.
std::uint64_t next_transfer_id();

// The name a file is offered under: `relative_name` when present and not empty, else the last
// level of `file_path`, as UTF-8.
std::string offered_name(const std::filesystem::path& file_path, const std::optional<std::string>& relative_name);

}  // namespace vantrel::transfer
