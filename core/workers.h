// Threads that are kept for a moment after their work, so that a stream of short jobs (one
// connection each) does not start a thread for every job.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace vantrel::workers {

// How long a thread with nothing to do waits for the next job before it ends.
inline constexpr std::chrono::milliseconds IDLE_KEEP{1000};

// Pool runs each posted job at once on a thread of its own: an idle thread when one waits,
// else a new one. It has no queue and no cap; callers bound how many jobs run at once. A thread
// that has been idle for `idle_keep` ends, so an idle pool soon holds no threads.
// join() (and the destructor) waits for the jobs in progress and ends every thread; jobs must
// end by themselves, which their owners see to (by shutting their connections down, for
// instance). A job may destroy the pool's owner, and so the pool: its own thread is then left
// to end by itself, and the job must touch nothing of the owner after that.
class Pool {
 public:
  explicit Pool(std::chrono::milliseconds idle_keep = IDLE_KEEP);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Hands `job` to a thread. Throws std::system_error as std::thread does when no thread can
  // be started; the job then never runs.
  void post(std::function<void()> job);

  // Waits for the jobs in progress (but the calling one's), ends every thread and joins them;
  // the pool takes jobs again afterwards, on new threads.
  void join();

  // Threads alive now, busy or idle.
  std::size_t threads() const;

 private:
  struct State;
  struct Worker;
  // Under the state's lock: gives `job` to an idle thread, which it returns to be woken, or
  // to a new one.
  std::shared_ptr<Worker> hand_over(std::function<void()> job);
  static void work(const std::shared_ptr<State>& state, const std::shared_ptr<Worker>& worker);
  // Shared with the threads, so that a thread left to end by itself still has it.
  std::shared_ptr<State> state_;
};

}  // namespace vantrel::workers
