// Sending several files to one peer as one batch: the sequencer and its cancel action. The
// entries it sends, and the expansion of a chosen folder into them, are in core/folder.h.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/folder.h"
#include "core/sender.h"
#include "core/transfer.h"

namespace vantrel::batch {

// Index and total travel as 16-bit numbers, so this is the most files one batch can carry.
inline constexpr std::size_t MAX_BATCH_ENTRIES = 65535;

// Most files of one batch in flight at once, whatever a peer announces or a caller asks for.
inline constexpr std::size_t MAX_FILES_IN_FLIGHT = 32;

// PeerAddress is where a batch goes: the peer's IPv4 address text, its receiver's port, and how
// many files of a batch it has accepted it takes at once (1: one after another, the only way
// toward peers that do not say).
struct PeerAddress {
  std::string host;
  std::uint16_t port = 0;
  std::size_t files_in_flight = 1;
  // The channel: encrypted toward a peer that announces it, plain toward one that does not,
  // probed toward one given by its address.
  secure::Reach reach = secure::Reach::plain;
  // The paired device this peer claims to be (by the id it announces): the connection is then
  // encrypted whatever the reach says, and must prove this device's key (see SenderSettings).
  std::optional<secure::Device> pinned{};
  // Files of this batch go only over encrypted links (beside the sender settings' own flag): a
  // front end whose setting may change between batches says it here.
  bool only_encrypted = false;
};

// BatchHandlers are the reports of a BatchSender, fixed at construction; any may be empty. The
// file reports are those of the file's FileSender (sender.h), with the batch prefix put in
// front of the record's label and of each status text; the error texts get no prefix.
struct BatchHandlers {
  transfer::StatusHandler on_status{};
  transfer::ProgressHandler on_progress{};
  transfer::EndHandler on_end{};
  // The batch as a whole, after each file report of progress and of an end (on that file's
  // worker thread); for batches of two or more files.
  transfer::BatchProgressHandler on_batch_progress{};
  // Once per batch when it has ended, however it ended (also for a batch dropped by a cancel
  // before its turn), after the last report of its files.
  transfer::BatchEndHandler on_batch_finished{};
};

// "[i/n] " for the 0-based `index` of a batch of `total` files; empty when total <= 1.
std::string batch_prefix(std::size_t index, std::size_t total);

// BatchSender sends lists of files to a peer, one file after another under one random batch
// id, through a fresh FileSender per file, and reports each file with its label ("[i/n] " +
// name, the prefix only for batches of two or more). The file handlers run on the senders'
// worker threads, on_batch_finished on the batch's thread. Files that cannot be sent are
// reported and the batch goes on; entries that are no longer regular files are skipped without
// a file report (the batch report counts and lists them).
//
// Toward a peer that takes several files at once (PeerAddress::files_in_flight above 1), the
// first file still goes alone, since it carries the question to the receiving user; once a
// file is accepted, the next ones go out over up to that many connections at once, each an
// ordinary single-file transfer with its own index. A refusal before any acceptance keeps the
// rest of the batch one file at a time. A file whose connection the peer closes before
// answering while other files are in flight (a receiver at its connection limit) is offered
// again later, with fewer files in flight from then on; it is reported only once. Over
// encrypted connections, a file's connection carries the batch's next file once the receiver
// has answered for it, up to sender::MAX_RIDERS small files ride behind a small file offered
// ahead of its answer (beside the files in flight: the receiver still works on one file per
// connection), and the batch's connections close when it ends.
//
// Batches never overlap: a batch started while another runs waits for it (batches run in the
// order in which they were started or asked for), so that the one cancel flag and the one
// current-sender slot always belong to the batch that runs. The cancel action stops the running
// batch (its current file at once, in every phase; its later files not at all, counted as
// cancelled) and drops every batch started before it that is still waiting; batches started
// after it run normally, so a cancel never leaks into a later batch and a batch's start never
// clears a cancel aimed at an earlier one.
//
// A list of more than MAX_BATCH_ENTRIES files is refused whole, with one error report (for the
// first entry) and a batch report that counts every entry as failed.
//
// The destructor cancels everything, shuts down the connection in progress and joins every
// batch thread it started.
class BatchSender {
 public:
  explicit BatchSender(BatchHandlers handlers = {}, sender::SenderSettings settings = {});
  ~BatchSender();
  BatchSender(const BatchSender&) = delete;
  BatchSender& operator=(const BatchSender&) = delete;

  // Sends `entries` to `peer` and returns when the batch has ended; blocks the calling thread.
  void _send_files_sequential(const PeerAddress& peer, const std::vector<Entry>& entries);

  // Runs _send_files_sequential on a new thread of this object and returns at once.
  void start(PeerAddress peer, std::vector<Entry> entries);

  // The send cancel button: stops the running batch and the waiting ones. Returns at once.
  void _cancel_send();

  // The sender of the file most recently started by the running batch; absent between batches.
  std::shared_ptr<sender::FileSender> current_sender() const;
  bool cancel_requested() const { return _send_cancel_event.load(); }

 private:
  // BatchThread is one thread started by start(), with the mark that it has ended.
  struct BatchThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };

  struct Tally;

  std::uint64_t take_ticket();
  // Marks the batch `ticket` as done with its turn, so that the next one may run.
  void end_turn(std::uint64_t ticket);
  void run(std::uint64_t ticket, const PeerAddress& peer, const std::vector<Entry>& entries);
  // Sends the entries one after another, counting each in `report`.
  void send_entries(const PeerAddress& peer, const std::vector<Entry>& entries, const sender::SenderSettings& settings,
                    const std::shared_ptr<Tally>& tally,
                    transfer::BatchReport& report);
  // Sends the entries with up to `window` of them in flight once one is accepted.
  void send_entries_in_flight(const PeerAddress& peer, const std::vector<Entry>& entries, std::size_t window,
                              const sender::SenderSettings& settings,
                              const std::shared_ptr<Tally>& tally, transfer::BatchReport& report);
  // A file's sender reports, forwarded to the handlers with the batch prefix of the file's
  // record. The end report goes on only when `keep` (if given) says so; `ended` runs after it,
  // also when a handler fails.
  using EndHook = std::function<void(const transfer::FileRecord&, const transfer::Ending&)>;
  using KeepHook = std::function<bool(const transfer::FileRecord&, const transfer::Ending&)>;
  sender::SenderHandlers forward(std::shared_ptr<Tally> tally, KeepHook keep, EndHook ended) const;
  void report_finished(const transfer::BatchReport& report) const;
  void set_current_sender(std::shared_ptr<sender::FileSender> sender);

  const BatchHandlers handlers_;
  const sender::SenderSettings settings_;

  std::atomic<bool> _send_cancel_event{false};

  mutable std::mutex state_mutex_;  // guards the members below up to threads_mutex_
  std::condition_variable turn_passed_;
  std::shared_ptr<sender::FileSender> _current_sender;
  std::uint64_t tickets_issued_ = 0;     // every batch takes the next number when it is asked for
  std::uint64_t turns_done_ = 0;         // batches numbered up to this one have had their turn
  std::set<std::uint64_t> ended_early_;  // batches past their turn while an earlier one still runs
  std::uint64_t cancelled_through_ = 0;  // batches numbered up to this one are cancelled
  bool stopping_ = false;

  std::mutex threads_mutex_;
  std::vector<BatchThread> threads_;
};

}  // namespace vantrel::batch
