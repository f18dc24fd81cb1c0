// The window's side of the pending-share queue: the banner above the peers card, the dropbox
// poll that grows the queue, and the send-files press that sends the whole queue as one batch.
// The queue itself is platform::PendingQueue, which only the UI thread touches; the poller
// claims the dropbox file on a thread of its own, since that may wait for the dropbox lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/batch.h"
#include "platform/pending_queue.h"

namespace vantrel::app {

// How often the dropbox file is polled, in milliseconds (also the delay of the first poll).
inline constexpr int PENDING_POLL_INTERVAL_MS = 1000;
// Delay of the first banner refresh after the window is created, in milliseconds: files from
// the first launch's command line show the banner then.
inline constexpr int PENDING_BANNER_DELAY_MS = 300;

// PendingBanner is what the banner shows: shown exactly when the queue holds files.
struct PendingBanner {
  bool shown = false;
  // "Ready to share 1 file — tap a peer to send" for one file, "Ready to share {count} files —
  // tap a peer to send" for more (current catalogue language); empty when not shown.
  std::string text;
  bool operator==(const PendingBanner&) const = default;
};

PendingBanner pending_banner(std::size_t queued_files);

// One poll of the dropbox file `dropbox`, all on the calling thread: claims the paths
// handed over by later launches and appends to `queue` those that name existing regular files
// not queued yet. Returns the appended paths, in order; when there are any, the window
// refreshes its banner and comes to the front. A file that cannot be read or decoded stays
// for the next poll (one DEBUG line on `vantrel.ui`); nothing is added then.
std::vector<std::filesystem::path> poll_pending_dropbox(platform::PendingQueue& queue,
                                                        const std::filesystem::path& dropbox);

// DropboxPoller claims the dropbox file on a thread of its own, at once when poll_now() is
// called and then every `interval`, and hands every non-empty claim to `deliver` on that thread
// (the window posts it to the UI thread, which appends it to the queue). The destructor stops
// the thread and joins it, after at most the claim in progress (bounded by the poll's wait for
// the lock).
class DropboxPoller {
 public:
  using Claim = std::function<std::optional<std::vector<std::filesystem::path>>()>;
  using Deliver = std::function<void(std::vector<std::filesystem::path>)>;
  DropboxPoller(Claim claim, Deliver deliver, std::chrono::milliseconds interval);
  ~DropboxPoller();
  DropboxPoller(const DropboxPoller&) = delete;
  DropboxPoller& operator=(const DropboxPoller&) = delete;

  // Starts the polling on the first call; a later call asks for a claim now.
  void poll_now();

 private:
  void run();

  const Claim claim_;
  const Deliver deliver_;
  const std::chrono::milliseconds interval_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;  // guarded by mutex_
  bool asked_ = false;     // guarded by mutex_
  std::thread thread_;
};

// The send-files press with files queued: empties the queue and returns its files, in queue
// order, as batch entries without relative names (each offered under its own base name). The
// window then refreshes the banner (it disappears) and starts one batch; no dialog opens.
// Nothing when the queue is empty: the press opens the file dialog instead.
std::optional<std::vector<batch::Entry>> take_pending_batch(platform::PendingQueue& queue);

}  // namespace vantrel::app
