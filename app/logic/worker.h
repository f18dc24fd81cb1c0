// Work the UI thread hands off: jobs that wait on the file system or on another program.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "app/logic/ui_post.h"

namespace vantrel::app {

// Worker runs jobs one after another, in the order given, on a thread of its own, and posts
// what each one found to the UI thread, so that the UI thread never waits on the file system
// (a folder of a hundred thousand files, a network share) or on another program (a file
// opener, the desktop's file manager). The thread starts with the first job. The destructor
// drops the jobs not yet started, waits for the one running (jobs end by themselves) and joins
// the thread; results posted after the window has gone are dropped by the post.
class Worker {
 public:
  explicit Worker(UiPost to_ui) : to_ui_(std::move(to_ui)) {}
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Runs `job` here; returns at once. A job that throws is logged and its result never comes.
  void run(std::function<void()> job);

  // Runs `job` here, then `deliver` with its result on the UI thread.
  template <class Job, class Deliver>
  void run(Job job, Deliver deliver) {
    run(std::function<void()>([job = std::move(job), deliver = std::move(deliver), to_ui = to_ui_]() mutable {
      to_ui([deliver = std::move(deliver), result = job()]() mutable { deliver(std::move(result)); });
    }));
  }

 private:
  void loop();

  const UiPost to_ui_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;  // guarded by mutex_
  bool stopping_ = false;                   // guarded by mutex_
  std::thread thread_;                      // started under mutex_ by the first job
};

}  // namespace vantrel::app
