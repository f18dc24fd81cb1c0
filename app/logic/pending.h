// The window's side of the pending-share queue: the banner above the peers card, the dropbox
// poll that grows the queue, and the send-files press that sends the whole queue as one batch.
// The queue itself is platform::PendingQueue; all of this runs on the UI thread, which alone
// touches the queue.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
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

// One poll of the dropbox file `dropbox` (default: platform::_dropbox_path()): claims the paths
// handed over by later launches and appends to `queue` those that name existing regular files
// not queued yet. Returns the appended paths, in order; when there are any, the window
// refreshes its banner and comes to the front. A file that cannot be read or decoded stays
// for the next poll (one DEBUG line on `vantrel.ui`); nothing is added then.
std::vector<std::filesystem::path> poll_pending_dropbox(platform::PendingQueue& queue,
                                                        const std::filesystem::path& dropbox);
std::vector<std::filesystem::path> poll_pending_dropbox(platform::PendingQueue& queue);

// The send-files press with files queued: empties the queue and returns its files, in queue
// order, as batch entries without relative names (each offered under its own base name). The
// window then refreshes the banner (it disappears) and starts one batch; no dialog opens.
// Nothing when the queue is empty: the press opens the file dialog instead.
std::optional<std::vector<batch::Entry>> take_pending_batch(platform::PendingQueue& queue);

}  // namespace vantrel::app
