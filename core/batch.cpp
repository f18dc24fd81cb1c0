#include "core/batch.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <random>
#include <system_error>
#include <utility>

#include "core/fs/names.h"
#include "core/log.h"
#include "core/text.h"

namespace vantrel::batch {
namespace {

const log::Logger& logger() {
  static const log::Logger instance("vantrel.sender");
  return instance;
}

// A batch of two or more files gets a random id from 1 to 4294967295; a single file gets 0.
std::uint32_t draw_batch_id(std::size_t total) {
  if (total <= 1) return 0;
  std::random_device source;
  std::uniform_int_distribution<std::uint32_t> id(1, 0xFFFFFFFFu);
  return id(source);
}

// The record of an entry that was never offered.
transfer::FileRecord unoffered(const std::vector<Entry>& entries, std::size_t index, std::uint32_t batch_id) {
  transfer::FileRecord file;
  file.batch_id = batch_id;
  file.index = index;
  file.total = entries.size();
  file.name = transfer::offered_name(entries[index].file_path, entries[index].relative_name);
  file.label = batch_prefix(index, entries.size()) + file.name;
  return file;
}

}  // namespace

std::string batch_prefix(std::size_t index, std::size_t total) {
  if (total <= 1) return {};
  return "[" + std::to_string(index + 1) + "/" + std::to_string(total) + "] ";
}

// --- BatchSender -------------------------------------------------------------------------

// Tally adds up the progress of one batch's files for on_batch_progress; guarded by `mutex`.
struct BatchSender::Tally {
  std::mutex mutex;
  transfer::BatchProgress progress;
  std::map<std::uint64_t, std::uint64_t> in_flight;  // bytes sent, by transfer id
};


BatchSender::BatchSender(BatchHandlers handlers, sender::SenderSettings settings)
    : handlers_(std::move(handlers)), settings_(settings) {}

BatchSender::~BatchSender() {
  std::shared_ptr<sender::FileSender> running;
  {
    std::lock_guard lock(state_mutex_);
    stopping_ = true;
    cancelled_through_ = tickets_issued_;
    _send_cancel_event.store(true);
    running = _current_sender;
  }
  if (running) running->abort();
  std::vector<BatchThread> threads;
  {
    std::lock_guard lock(threads_mutex_);
    threads.swap(threads_);
  }
  for (BatchThread& batch : threads) batch.thread.join();
}

std::uint64_t BatchSender::take_ticket() {
  std::lock_guard lock(state_mutex_);
  return ++tickets_issued_;
}

void BatchSender::end_turn(std::uint64_t ticket) {
  {
    std::lock_guard lock(state_mutex_);
    ended_early_.insert(ticket);
    while (!ended_early_.empty() && *ended_early_.begin() == turns_done_ + 1) {
      ended_early_.erase(ended_early_.begin());
      ++turns_done_;
    }
  }
  turn_passed_.notify_all();
}

void BatchSender::_send_files_sequential(const PeerAddress& peer, const std::vector<Entry>& entries) {
  run(take_ticket(), peer, entries);
}

void BatchSender::start(PeerAddress peer, std::vector<Entry> entries) {
  std::lock_guard lock(threads_mutex_);
  // Threads of batches that have ended are joined here, so that they do not pile up.
  const auto running = std::partition(threads_.begin(), threads_.end(),
                                      [](const BatchThread& batch) { return !batch.ended->load(); });
  for (auto it = running; it != threads_.end(); ++it) it->thread.join();
  threads_.erase(running, threads_.end());
  threads_.reserve(threads_.size() + 1);  // so that storing the new thread cannot fail
  auto ended = std::make_shared<std::atomic<bool>>(false);

  // The ticket is taken now, on the caller's thread, so that a cancel pressed right after the
  // start reaches this batch even before its thread runs.
  const std::uint64_t ticket = take_ticket();
  std::thread thread;
  try {
    thread = std::thread([this, ticket, peer = std::move(peer), entries = std::move(entries), ended] {
      run(ticket, peer, entries);
      ended->store(true);
    });
  } catch (...) {
    end_turn(ticket);  // no thread: the batches after this one must not wait for it
    throw;
  }
  threads_.push_back(BatchThread{std::move(thread), std::move(ended)});
}

void BatchSender::_cancel_send() {
  std::shared_ptr<sender::FileSender> running;
  {
    std::lock_guard lock(state_mutex_);
    cancelled_through_ = tickets_issued_;
    _send_cancel_event.store(true);
    running = _current_sender;
  }
  if (running) running->cancel();
}

std::shared_ptr<sender::FileSender> BatchSender::current_sender() const {
  std::lock_guard lock(state_mutex_);
  return _current_sender;
}

void BatchSender::set_current_sender(std::shared_ptr<sender::FileSender> sender) {
  std::shared_ptr<sender::FileSender> previous;
  std::lock_guard lock(state_mutex_);
  previous = std::exchange(_current_sender, std::move(sender));
  // `previous` is released after the lock: its destructor joins its (ended) worker.
}

void BatchSender::report_finished(const transfer::BatchReport& report) const {
  if (!handlers_.on_batch_finished) return;
  try {
    handlers_.on_batch_finished(report);
  } catch (const std::exception& failure) {
    logger().error("Batch report handler failed: %s", failure.what());
  } catch (...) {
    logger().error("Batch report handler failed");
  }
}

void BatchSender::run(std::uint64_t ticket, const PeerAddress& peer, const std::vector<Entry>& entries) {
  // Waits for the batches numbered before this one; passes the turn on on every way out.
  {
    std::unique_lock lock(state_mutex_);
    turn_passed_.wait(lock, [&] { return turns_done_ == ticket - 1; });
  }
  struct TurnEnd {
    BatchSender& owner;
    std::uint64_t ticket;
    ~TurnEnd() { owner.end_turn(ticket); }
  } turn_end{*this, ticket};

  transfer::BatchReport report;
  report.total = entries.size();
  bool dropped = false;
  {
    std::lock_guard lock(state_mutex_);
    dropped = stopping_ || ticket <= cancelled_through_;  // cancelled while waiting for its turn
    if (!dropped) _send_cancel_event.store(false);
  }
  if (dropped) {
    for (std::size_t i = 0; i < entries.size(); ++i) report.unstarted_files.push_back(unoffered(entries, i, 0));
    report.cancelled = entries.size();
    report_finished(report);
    return;
  }
  if (report.total > MAX_BATCH_ENTRIES) {
    const std::string text = "Too many files for one batch: " + text::group_digits(report.total) + " (at most " +
                             text::group_digits(MAX_BATCH_ENTRIES) + ")";
    transfer::FileRecord first = unoffered(entries, 0, 0);
    first.label = first.name;  // no position: the list as a whole is refused
    logger().error("Error sending '%s': %s", first.label.c_str(), text.c_str());
    if (handlers_.on_end) {
      try {
        handlers_.on_end(first, transfer::Ending{transfer::Outcome::other, text, {}});
      } catch (const std::exception& failure) {
        logger().error("Error handler failed for '%s': %s", first.label.c_str(), failure.what());
      }
    }
    report.failed = report.total;
    report_finished(report);
    return;
  }
  report.batch_id = draw_batch_id(report.total);
  auto tally = std::make_shared<Tally>();
  tally->progress.batch_id = report.batch_id;
  tally->progress.files = report.total;
  if (handlers_.on_batch_progress && report.total > 1) {
    for (const Entry& entry : entries) {
      std::error_code error;
      const auto size = std::filesystem::file_size(entry.file_path, error);
      if (!error) tally->progress.bytes += size;
    }
  }
  try {
    // The batch's files share its encrypted connections, which close when it ends.
    sender::SenderSettings settings = settings_;
    settings.reach = peer.reach;
    settings.pinned = peer.pinned;
    settings.only_encrypted = settings_.only_encrypted || peer.only_encrypted;
    settings.connector = std::make_shared<secure::Connector>(settings_.tls);
    const std::size_t window = std::clamp<std::size_t>(peer.files_in_flight, 1, MAX_FILES_IN_FLIGHT);
    if (window > 1 && report.total > 1) {
      send_entries_in_flight(peer, entries, window, settings, tally, report);
    } else {
      send_entries(peer, entries, settings, tally, report);
    }
  } catch (const std::exception& failure) {
    // Only a system out of threads or memory gets here; the batch ends with what it has sent.
    logger().error("Batch stopped: %s", failure.what());
  }
  set_current_sender(nullptr);
  // Files that ended otherwise, and entries not reached after such a failure, count as failed.
  report.failed = report.total - report.sent - report.skipped - report.cancelled;
  report_finished(report);
}

sender::SenderHandlers BatchSender::forward(std::shared_ptr<Tally> tally, KeepHook keep, EndHook ended) const {
  // Reports the batch after a file moved or ended; `done` is the file's bytes sent, or nothing
  // when it ended.
  const auto report_batch = [this, tally](const transfer::FileRecord& file, std::optional<std::uint64_t> done) {
    if (!handlers_.on_batch_progress || file.total <= 1) return;
    transfer::BatchProgress now;
    {
      std::lock_guard lock(tally->mutex);
      auto& p = tally->progress;
      auto it = tally->in_flight.try_emplace(file.id, 0).first;
      p.bytes_done -= it->second;
      if (done) {
        it->second = *done;
        p.bytes_done += *done;
      } else {
        // An ended file keeps what it sent in the sum.
        p.bytes_done += it->second;
        tally->in_flight.erase(it);
        ++p.files_ended;
      }
      now = p;
    }
    handlers_.on_batch_progress(now);
  };
  const auto labelled = [](transfer::FileRecord file) {
    file.label = batch_prefix(file.index, file.total) + file.label;
    return file;
  };
  sender::SenderHandlers handlers;
  handlers.on_status = [this](const transfer::FileRecord& file, const std::string& text) {
    if (!handlers_.on_status) return;
    const std::string prefix = batch_prefix(file.index, file.total);
    transfer::FileRecord shown = file;
    shown.label = prefix + file.label;
    handlers_.on_status(shown, prefix + text);
  };
  handlers.on_progress = [this, labelled, report_batch](const transfer::FileRecord& file, std::uint64_t sent,
                                                        std::uint64_t size) {
    if (handlers_.on_progress) handlers_.on_progress(labelled(file), sent, size);
    report_batch(file, sent);
  };
  handlers.on_end = [this, labelled, report_batch, keep = std::move(keep), ended = std::move(ended)](
                        const transfer::FileRecord& file, const transfer::Ending& ending) {
    struct After {
      const EndHook& ended;
      const transfer::FileRecord& file;
      const transfer::Ending& ending;
      ~After() {
        if (ended) ended(file, ending);
      }
    } after{ended, file, ending};
    if (keep && !keep(file, ending)) return;
    if (handlers_.on_end) handlers_.on_end(labelled(file), ending);
    report_batch(file, std::nullopt);
  };
  return handlers;
}

void BatchSender::send_entries(const PeerAddress& peer, const std::vector<Entry>& entries,
                               const sender::SenderSettings& settings, const std::shared_ptr<Tally>& tally,
                               transfer::BatchReport& report) {
  const std::size_t total = entries.size();
  // After a cancel, the entry at `index` and those after it are never started.
  const auto leave_out = [&](std::size_t index) {
    for (std::size_t i = index; i < total; ++i) report.unstarted_files.push_back(unoffered(entries, i, report.batch_id));
    report.cancelled += total - index;
  };
  // The outcome of the file in progress, written by its end report.
  std::optional<transfer::Outcome> outcome;
  for (std::size_t index = 0; index < total; ++index) {
    const Entry& entry = entries[index];
    if (_send_cancel_event.load()) return leave_out(index);
    std::error_code error;
    if (!std::filesystem::is_regular_file(entry.file_path, error)) {
      report.skipped_files.push_back(unoffered(entries, index, report.batch_id));
      ++report.skipped;
      continue;
    }
    auto next = std::make_shared<sender::FileSender>(
        forward(tally, {}, [&outcome](const transfer::FileRecord&, const transfer::Ending& ending) {
          outcome = ending.outcome;
        }),
        settings);
    std::shared_ptr<sender::FileSender> previous;
    {
      // The flag test and the store are one step against _cancel_send(), so that a cancel
      // either stops the batch here or finds this sender.
      std::lock_guard lock(state_mutex_);
      if (_send_cancel_event.load()) return leave_out(index);
      previous = std::exchange(_current_sender, next);
    }
    previous.reset();  // the previous file's sender, which has ended
    outcome.reset();
    next->send_file_now(peer.host, peer.port, entry.file_path, report.batch_id, static_cast<std::uint16_t>(index),
                        static_cast<std::uint16_t>(total), entry.relative_name);
    if (outcome == transfer::Outcome::done) {
      ++report.sent;
    } else if (outcome == transfer::Outcome::cancelled) {
      ++report.cancelled;
    }  // anything else counts as failed, which run() works out
  }
}

namespace {

// Flight is what the files of one batch in flight share with the batch's thread; guarded by
// `mutex`. The senders' workers hold it too, so it outlives the batch's own wait.
struct Flight {
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t in_flight = 0;  // files started and not ended, riders included
  std::size_t riding = 0;     // of those, files riding on another's link
  std::size_t next = 0;       // the first entry not yet taken up
  std::size_t window = 1;     // files at once once one was accepted
  bool accepted = false;      // a file was accepted: the receiver asks no more in this batch
  bool one_by_one = false;    // the first answer was a refusal: one file at a time to the end
  std::deque<std::size_t> again;  // files to offer again, their connection closed unanswered
  std::vector<bool> answered;     // per entry: accepted by the peer
  std::size_t starts = 0;         // files started so far, offered again ones included
  // Per entry, of its latest start: whether other files were in flight then, and the value of
  // `starts` it made; a later start means another file joined it while in flight.
  std::vector<bool> started_beside;
  std::vector<std::size_t> start_number;
  std::vector<bool> rides;  // per entry: its latest start rides on another's link
  std::size_t sent = 0;
  std::size_t cancelled = 0;

  // Whether other files were in flight during the latest start of the entry so far.
  bool accompanied(std::size_t index) const { return started_beside[index] || starts > start_number[index]; }

  std::size_t limit() const { return accepted && !one_by_one ? window : 1; }

  // Takes up entry `index` (under the lock).
  void start(std::size_t index, bool rider) {
    started_beside[index] = ++in_flight > 1;
    start_number[index] = ++starts;
    rides[index] = rider;
    riding += rider ? 1 : 0;
  }
  // Entry `index` no longer rides (under the lock): it ended, or goes back to be offered again.
  void unride(std::size_t index) {
    if (!rides[index]) return;
    rides[index] = false;
    --riding;
  }
};

}  // namespace

void BatchSender::send_entries_in_flight(const PeerAddress& peer, const std::vector<Entry>& entries,
                                         std::size_t window, const sender::SenderSettings& settings,
                                         const std::shared_ptr<Tally>& tally, transfer::BatchReport& report) {
  const std::size_t total = entries.size();
  auto flight = std::make_shared<Flight>();
  flight->window = window;
  flight->answered.assign(total, false);
  flight->started_beside.assign(total, false);
  flight->start_number.assign(total, 0);
  flight->rides.assign(total, false);
  std::size_t& next = flight->next;

  // A file in flight beside others whose connection closed before any answer (a receiver at
  // its connection limit turns connections away so) is offered again later, with fewer files
  // in flight from then on: the peer never accepted it, so nothing of it was written. The
  // others may have ended by the time its end is seen. Each time the window shrinks, and a
  // file that was alone all the way is never offered again, so this ends.
  const auto keep = [this, flight](const transfer::FileRecord& file, const transfer::Ending& ending) {
    std::lock_guard lock(flight->mutex);
    if (ending.outcome != transfer::Outcome::connection_lost || flight->answered[file.index] ||
        !flight->accompanied(file.index) || _send_cancel_event.load()) {
      return true;
    }
    // A file that rode went nowhere with its carrier's link; one of its own may have met the
    // receiver's limit. It starts again only as a file of its own.
    const bool rode = flight->rides[file.index];
    flight->unride(file.index);
    flight->again.push_back(file.index);
    if (!rode) flight->window = std::max<std::size_t>(1, std::min(flight->window, flight->in_flight) - 1);
    logger().info("Offering '%s' again later, with at most %s files in flight", file.name.c_str(),
                  std::to_string(flight->window).c_str());
    return false;
  };
  const auto ended = [flight](const transfer::FileRecord& file, const transfer::Ending& ending) {
    std::lock_guard lock(flight->mutex);
    --flight->in_flight;
    flight->unride(file.index);
    if (ending.outcome == transfer::Outcome::done) ++flight->sent;
    if (ending.outcome == transfer::Outcome::cancelled) ++flight->cancelled;
    if (ending.outcome == transfer::Outcome::rejected && !flight->accepted) flight->one_by_one = true;
    flight->changed.notify_all();  // under the lock: the batch may end as soon as it is released
  };
  sender::SenderHandlers handlers = forward(tally, keep, ended);
  handlers.on_accepted = [flight](const transfer::FileRecord& file) {
    std::lock_guard lock(flight->mutex);
    flight->answered[file.index] = true;
    flight->accepted = true;
    flight->changed.notify_all();
  };
  // Once a file was accepted, the next small files may ride behind a file offered ahead, beside
  // the window's files: one link then carries several files per round trip.
  handlers.take_rider = [this, flight, &entries, total]() -> std::optional<sender::Rider> {
    std::lock_guard lock(flight->mutex);
    if (_send_cancel_event.load() || !flight->accepted || flight->one_by_one || flight->next >= total ||
        flight->riding >= flight->limit() * sender::MAX_RIDERS) {
      return std::nullopt;
    }
    const Entry& entry = entries[flight->next];
    // Anything else is left to the batch's own loop, which skips what is no longer a file.
    std::error_code error;
    const auto size = std::filesystem::is_regular_file(entry.file_path, error)
                          ? std::filesystem::file_size(entry.file_path, error)
                          : secure::MAX_AHEAD_BYTES + 1;
    if (error || size > secure::MAX_AHEAD_BYTES) return std::nullopt;
    const std::size_t index = flight->next++;
    flight->start(index, true);
    return sender::Rider{entry.file_path, static_cast<std::uint16_t>(index), entry.relative_name};
  };
  // One sender for every file of the batch, so that its cancel reaches every file in flight.
  auto shared = std::make_shared<sender::FileSender>(std::move(handlers), settings);
  {
    std::lock_guard lock(state_mutex_);
    if (!_send_cancel_event.load()) _current_sender = shared;
  }

  std::unique_lock lock(flight->mutex);
  for (;;) {
    // The cancel flag is read at least this often while the batch waits for room.
    constexpr std::chrono::milliseconds CANCEL_POLL{50};
    const auto room = [&] {
      return flight->in_flight - flight->riding < flight->limit() && (!flight->again.empty() || next < total);
    };
    const auto done = [&] { return flight->in_flight == 0 && flight->again.empty() && next == total; };
    while (!_send_cancel_event.load() && !room() && !done()) flight->changed.wait_for(lock, CANCEL_POLL);
    if (_send_cancel_event.load() || done()) break;
    std::size_t index = 0;
    if (!flight->again.empty()) {
      index = flight->again.front();
      flight->again.pop_front();
    } else {
      index = next++;
    }
    flight->start(index, false);
    lock.unlock();
    const Entry& entry = entries[index];
    std::error_code error;
    if (!std::filesystem::is_regular_file(entry.file_path, error)) {
      report.skipped_files.push_back(unoffered(entries, index, report.batch_id));
      ++report.skipped;
      lock.lock();
      --flight->in_flight;
      continue;
    }
    shared->send_file(peer.host, peer.port, entry.file_path, report.batch_id, static_cast<std::uint16_t>(index),
                      static_cast<std::uint16_t>(total), entry.relative_name);
    lock.lock();
  }
  // A cancel ends the files in flight through the shared sender; wait for their reports.
  flight->changed.wait(lock, [&] { return flight->in_flight == 0; });
  std::vector<std::size_t> left(flight->again.begin(), flight->again.end());
  for (std::size_t i = next; i < total; ++i) left.push_back(i);
  std::sort(left.begin(), left.end());
  for (std::size_t i : left) report.unstarted_files.push_back(unoffered(entries, i, report.batch_id));
  report.sent += flight->sent;
  report.cancelled += flight->cancelled + left.size();
  lock.unlock();
  {
    std::lock_guard state(state_mutex_);
    if (_current_sender == shared) _current_sender.reset();
  }
  shared.reset();  // joins the workers, which have all reported
}

}  // namespace vantrel::batch
