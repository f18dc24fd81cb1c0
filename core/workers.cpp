#include "core/workers.h"

#include <algorithm>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>
#include <utility>

namespace vantrel::workers {

struct Pool::Worker {
  std::thread thread;
  std::function<void()> job;     // the job handed over and not yet taken up
  std::condition_variable wake;  // a job was handed over, or the pool lets the thread go
  bool idle = false;
  bool leave = false;  // the pool is joining: end once idle
  bool ended = false;
};

struct Pool::State {
  explicit State(std::chrono::milliseconds keep) : idle_keep(keep) {}
  const std::chrono::milliseconds idle_keep;
  std::mutex mutex;  // guards the list and every worker's fields but `thread`
  std::list<std::shared_ptr<Worker>> workers;
};

Pool::Pool(std::chrono::milliseconds idle_keep) : state_(std::make_shared<State>(idle_keep)) {}

Pool::~Pool() { join(); }

void Pool::post(std::function<void()> job) {
  // Joined on every way out, after the lock is released. An ended worker has left its loop;
  // its thread is at most returning, so the joins are short.
  struct Ended {
    std::list<std::shared_ptr<Worker>> workers;
    ~Ended() {
      for (const auto& worker : workers) worker->thread.join();
    }
  } ended;
  std::shared_ptr<Worker> woken;
  {
    std::lock_guard lock(state_->mutex);
    for (auto it = state_->workers.begin(); it != state_->workers.end();) {
      const auto next = std::next(it);
      if ((*it)->ended) ended.workers.splice(ended.workers.end(), state_->workers, it);
      it = next;
    }
    woken = hand_over(std::move(job));
  }
  // Woken once the lock is free, so that it does not wake only to wait for the lock.
  if (woken) woken->wake.notify_one();
}

std::shared_ptr<Pool::Worker> Pool::hand_over(std::function<void()> job) {
  for (const auto& worker : state_->workers) {
    if (worker->idle) {
      worker->idle = false;
      worker->job = std::move(job);
      return worker;
    }
  }
  auto worker = std::make_shared<Worker>();
  worker->job = std::move(job);
  // Started under the lock: the new thread waits for it before it reads its job.
  worker->thread = std::thread([state = state_, worker] { work(state, worker); });
  state_->workers.push_back(std::move(worker));
  return nullptr;
}

void Pool::work(const std::shared_ptr<State>& state, const std::shared_ptr<Worker>& worker) {
  std::unique_lock lock(state->mutex);
  for (;;) {
    std::function<void()> job = std::exchange(worker->job, nullptr);
    lock.unlock();
    job();
    job = nullptr;  // what the job holds goes before the thread is offered again
    lock.lock();
    worker->idle = true;
    worker->wake.wait_for(lock, state->idle_keep, [&] { return worker->job != nullptr || worker->leave; });
    if (worker->job == nullptr) break;  // idle too long, or let go
  }
  worker->idle = false;
  worker->ended = true;
}

void Pool::join() {
  std::list<std::shared_ptr<Worker>> all;
  {
    std::lock_guard lock(state_->mutex);
    for (const auto& worker : state_->workers) {
      worker->leave = true;
      worker->wake.notify_one();
    }
    all.swap(state_->workers);
  }
  for (const auto& worker : all) {
    if (worker->thread.get_id() == std::this_thread::get_id()) {
      worker->thread.detach();  // called from a job: its thread ends once the job returns
    } else {
      worker->thread.join();
    }
  }
}

std::size_t Pool::threads() const {
  std::lock_guard lock(state_->mutex);
  return static_cast<std::size_t>(std::count_if(state_->workers.begin(), state_->workers.end(),
                                                [](const auto& worker) { return !worker->ended; }));
}

}  // namespace vantrel::workers
