/*
 * Turns the number of queued files into banner text, feeds claimed paths into the queue and
 * empties the queue into one batch. poll_pending_dropbox claims and appends on the calling thread,
 * while DropboxPoller loops over its claim and deliver callbacks on its own thread. That loop
 * shares stopping_ and asked_ with its callers, under mutex_.
 */
#include "app/logic/pending.h"

#include "core/i18n/i18n.h"
#include "platform/dropbox.h"

namespace vantrel::app {
namespace {

std::vector<std::filesystem::path> add_claimed(platform::PendingQueue& queue,
                                               const std::optional<std::vector<std::filesystem::path>>& claimed) {
  if (!claimed || claimed->empty()) return {};
  return queue.append_new(*claimed);
}

}  // namespace

PendingBanner pending_banner(std::size_t queued_files) {
  if (queued_files == 0) return {};
  if (queued_files == 1) return {true, i18n::t("pending_share_one")};
  return {true, i18n::t("pending_share_many", {{"count", queued_files}})};
}

std::vector<std::filesystem::path> poll_pending_dropbox(platform::PendingQueue& queue,
                                                        const std::filesystem::path& dropbox) {
  return add_claimed(queue, platform::claim_dropbox(dropbox));
}

DropboxPoller::DropboxPoller(Claim claim, Deliver deliver, std::chrono::milliseconds interval)
    : claim_(std::move(claim)), deliver_(std::move(deliver)), interval_(interval) {}

DropboxPoller::~DropboxPoller() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex, so the loop cannot test its wait condition, miss this change and sleep
    // through the notify.
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void DropboxPoller::poll_now() {
  {
    std::lock_guard lock(mutex_);
    asked_ = true;
  }
  if (!thread_.joinable()) {
    thread_ = std::thread([this] { run(); });
  } else {
    wake_.notify_all();
  }
}

void DropboxPoller::run() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    // Cleared before the claim: a poll_now() arriving during the claim sets it again, and the wait
    // below returns at once.
    asked_ = false;
    // Released while the callbacks run, so poll_now() and the destructor can set their flags
    // without waiting for a slow claim.
    lock.unlock();
    if (auto claimed = claim_(); claimed && !claimed->empty()) deliver_(std::move(*claimed));
    lock.lock();
    wake_.wait_for(lock, interval_, [this] { return stopping_ || asked_; });
  }
}

std::optional<std::vector<batch::Entry>> take_pending_batch(platform::PendingQueue& queue) {
  if (queue.empty()) return std::nullopt;
  std::vector<batch::Entry> entries;
  for (auto& file : queue.take_all()) entries.push_back(batch::Entry{std::move(file), std::nullopt});
  return entries;
}

}  // namespace vantrel::app
