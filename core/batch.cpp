#include "core/batch.h"

#include <algorithm>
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

// --- Case folding ------------------------------------------------------------------------

char32_t lower_letter(char32_t c) {
  const auto even_to_odd = [c](char32_t first, char32_t last) { return c >= first && c <= last && c % 2 == 0; };
  const auto odd_to_even = [c](char32_t first, char32_t last) { return c >= first && c <= last && c % 2 == 1; };
  if (c < 0x80) return c >= 'A' && c <= 'Z' ? c + 0x20 : c;
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 0x20;
  if (c == 0x130) return U'i';
  if (c == 0x178) return 0xFF;
  if (even_to_odd(0x100, 0x12F) || even_to_odd(0x132, 0x137) || odd_to_even(0x139, 0x148) ||
      even_to_odd(0x14A, 0x177) || odd_to_even(0x179, 0x17E) || even_to_odd(0x200, 0x21F) ||
      even_to_odd(0x222, 0x233))
    return c + 1;
  // Greek
  if (c == 0x386) return 0x3AC;
  if (c >= 0x388 && c <= 0x38A) return c + 37;
  if (c == 0x38C) return 0x3CC;
  if (c == 0x38E || c == 0x38F) return c + 63;
  if ((c >= 0x391 && c <= 0x3A1) || (c >= 0x3A3 && c <= 0x3AB)) return c + 0x20;
  // Cyrillic
  if (c >= 0x400 && c <= 0x40F) return c + 0x50;
  if (c >= 0x410 && c <= 0x42F) return c + 0x20;
  if (c == 0x4C0) return 0x4CF;
  if (even_to_odd(0x460, 0x481) || even_to_odd(0x48A, 0x4BF) || odd_to_even(0x4C1, 0x4CE) ||
      even_to_odd(0x4D0, 0x52F))
    return c + 1;
  // Armenian
  if (c >= 0x531 && c <= 0x556) return c + 0x30;
  // Latin Extended Additional (Vietnamese among others)
  if (even_to_odd(0x1E00, 0x1E95) || even_to_odd(0x1EA0, 0x1EFF)) return c + 1;
  // Full-width Latin
  if (c >= 0xFF21 && c <= 0xFF3A) return c + 0x20;
  return c;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Length of the well-formed UTF-8 sequence at the start of `s` with its code point, or 0.
std::size_t decode_utf8(std::string_view s, char32_t& c) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(0);
  std::size_t length = 0;
  if (b0 < 0x80) {
    c = b0;
    return 1;
  }
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
    c = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    c = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    c = b0 & 0x07;
  } else {
    return 0;
  }
  if (s.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    c = (c << 6) | (byte(i) & 0x3F);
  }
  const bool overlong = (length == 3 && c < 0x800) || (length == 4 && c < 0x10000);
  if (overlong || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  return length;
}

// --- Folder listing ----------------------------------------------------------------------

// Listed is one item below the root: its components from the root down, as written and
// lower-cased, and whether it is a regular file (after following a link).
struct Listed {
  std::vector<std::string> components;
  std::vector<std::string> keys;
  bool regular = false;
};

// Component lists compared one component at a time by code point (UTF-8 byte order is code
// point order); a list that is a prefix of the other comes first.
bool components_less(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

std::vector<Listed> list_tree(const std::filesystem::path& root) {
  std::vector<Listed> listed;
  // Folders still to read, each with its components below the root. A stack rather than
  // recursion, so that a deep tree cannot exhaust the thread's stack.
  std::vector<std::pair<std::filesystem::path, std::vector<std::string>>> pending{{root, {}}};
  while (!pending.empty()) {
    auto [folder, parents] = std::move(pending.back());
    pending.pop_back();
    std::error_code error;
    std::filesystem::directory_iterator it(folder, error);
    if (error) continue;  // unreadable: contributes nothing
    for (const std::filesystem::directory_iterator end; it != end; it.increment(error)) {
      if (error) break;
      const std::filesystem::directory_entry& item = *it;
      Listed entry;
      entry.components = parents;
      entry.components.push_back(fs::path_to_utf8(item.path().filename()));
      entry.keys.reserve(entry.components.size());
      for (const std::string& component : entry.components) entry.keys.push_back(lower_case(component));
      std::error_code status_error;
      entry.regular = item.is_regular_file(status_error) && !status_error;
      std::error_code folder_error;
      if (item.is_directory(folder_error) && !folder_error && !is_link(item.path()))
        pending.emplace_back(item.path(), entry.components);
      listed.push_back(std::move(entry));
    }
  }
  return listed;
}

// The root made absolute and normal, without a trailing separator unless it is a root.
std::filesystem::path normal_root(const std::filesystem::path& root) {
  std::error_code error;
  std::filesystem::path absolute = std::filesystem::absolute(root, error);
  if (error) absolute = root;
  absolute = absolute.lexically_normal();
  if (!absolute.has_filename() && absolute.has_relative_path()) absolute = absolute.parent_path();
  return absolute;
}

bool has_no_parent(const std::filesystem::path& root) {
  const std::filesystem::path relative = root.relative_path();
  if (relative.empty()) return true;  // "/" or "C:\"
  // A network share root ("\\server\share") names its share as the only level below the
  // server; that share is the root.
  const std::string name = fs::path_to_utf8(root.root_name());
  const auto separator = [](char c) { return c == '\\' || c == '/'; };
  const bool share = name.size() > 2 && separator(name[0]) && separator(name[1]);
  return share && std::distance(relative.begin(), relative.end()) == 1;
}

}  // namespace

std::string batch_prefix(std::size_t index, std::size_t total) {
  if (total <= 1) return {};
  return "[" + std::to_string(index + 1) + "/" + std::to_string(total) + "] ";
}

std::string lower_case(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  while (!utf8.empty()) {
    char32_t c = 0;
    const std::size_t length = decode_utf8(utf8, c);
    if (length == 0) {
      out += utf8.front();  // not UTF-8: kept as it is
      utf8.remove_prefix(1);
      continue;
    }
    append_utf8(out, lower_letter(c));
    utf8.remove_prefix(length);
  }
  return out;
}

std::string folder_prefix(const std::filesystem::path& root) {
  const std::filesystem::path normal = normal_root(root);
  if (has_no_parent(normal)) return {};
  return fs::path_to_utf8(normal.filename()) + "/";
}

std::vector<Entry> expand_folder(const std::filesystem::path& root) {
  const std::filesystem::path folder = normal_root(root);
  std::vector<Listed> listed = list_tree(folder);
  std::sort(listed.begin(), listed.end(), [](const Listed& a, const Listed& b) {
    if (a.keys != b.keys) return components_less(a.keys, b.keys);
    return components_less(a.components, b.components);  // names that differ only in case
  });
  const std::string prefix = folder_prefix(folder);
  std::vector<Entry> entries;
  for (const Listed& item : listed) {
    if (!item.regular) continue;
    std::filesystem::path path = folder;
    std::string name = prefix;
    for (std::size_t i = 0; i < item.components.size(); ++i) {
      path /= fs::path_from_utf8(item.components[i]);
      if (i > 0) name += '/';
      name += item.components[i];
    }
    entries.push_back(Entry{std::move(path), std::move(name)});
  }
  return entries;
}

// --- BatchSender -------------------------------------------------------------------------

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
  try {
    send_entries(peer, entries, report);
  } catch (const std::exception& failure) {
    // Only a system out of threads or memory gets here; the batch ends with what it has sent.
    logger().error("Batch stopped: %s", failure.what());
  }
  set_current_sender(nullptr);
  // Files that ended otherwise, and entries not reached after such a failure, count as failed.
  report.failed = report.total - report.sent - report.skipped - report.cancelled;
  report_finished(report);
}

void BatchSender::send_entries(const PeerAddress& peer, const std::vector<Entry>& entries,
                               transfer::BatchReport& report) {
  const std::size_t total = entries.size();
  // After a cancel, the entry at `index` and those after it are never started.
  const auto leave_out = [&](std::size_t index) {
    for (std::size_t i = index; i < total; ++i) report.unstarted_files.push_back(unoffered(entries, i, report.batch_id));
    report.cancelled += total - index;
  };
  // The outcome of the file in progress, written by its worker before the batch reads it.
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

    const std::string prefix = batch_prefix(index, total);
    const auto labelled = [prefix](transfer::FileRecord file) {
      file.label = prefix + file.label;
      return file;
    };
    sender::SenderHandlers forward;
    forward.on_status = [this, prefix, labelled](const transfer::FileRecord& file, const std::string& text) {
      if (handlers_.on_status) handlers_.on_status(labelled(file), prefix + text);
    };
    forward.on_progress = [this, labelled](const transfer::FileRecord& file, std::uint64_t sent, std::uint64_t size) {
      if (handlers_.on_progress) handlers_.on_progress(labelled(file), sent, size);
    };
    forward.on_end = [this, labelled, &outcome](const transfer::FileRecord& file, const transfer::Ending& ending) {
      outcome = ending.outcome;
      if (handlers_.on_end) handlers_.on_end(labelled(file), ending);
    };
    auto next = std::make_shared<sender::FileSender>(std::move(forward), settings_);
    std::shared_ptr<sender::FileSender> previous;
    {
      // The flag test and the store are one step against _cancel_send(), so that a cancel
      // either stops the batch here or finds this sender.
      std::lock_guard lock(state_mutex_);
      if (_send_cancel_event.load()) return leave_out(index);
      previous = std::exchange(_current_sender, next);
    }
    previous.reset();  // the previous file's sender; its worker has ended
    outcome.reset();
    next->send_file(peer.host, peer.port, entry.file_path, report.batch_id, static_cast<std::uint16_t>(index),
                    static_cast<std::uint16_t>(total), entry.relative_name);
    next->wait();
    if (outcome == transfer::Outcome::done) {
      ++report.sent;
    } else if (outcome == transfer::Outcome::cancelled) {
      ++report.cancelled;
    }  // anything else counts as failed, which run() works out

  }
}

}  // namespace vantrel::batch
