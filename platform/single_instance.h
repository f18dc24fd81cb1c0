// One running instance per user session, and the later launch's request to bring it forward.
#pragma once

#include <functional>
#include <memory>
#include <optional>

namespace vantrel::platform {

// InstanceGuard is what the first instance holds while it runs: the named mutex on Windows,
// the session lock and the raise channel on Linux. It frees them when it goes. It may hold
// nothing when the system would not give the lock; the program then runs unguarded.
class InstanceGuard {
 public:
  class Impl;
  InstanceGuard();
  explicit InstanceGuard(std::unique_ptr<Impl> impl);
  ~InstanceGuard();
  InstanceGuard(InstanceGuard&&) noexcept;
  InstanceGuard& operator=(InstanceGuard&&) noexcept;

  bool holds_lock() const { return impl_ != nullptr; }

  // Handler run, on a thread of the guard's own, when a later launch asks this instance to come
  // to the front.
  void on_raise_request(std::function<void()> handler);

  // Handler run, on the same thread, when the Windows installer or uninstaller asks the program
  // to end before it replaces or removes its files. Packages on Linux replace files under a
  // running program without harm and ask nothing, so there it is never run.
  void on_quit_request(std::function<void()> handler);

  // Frees the lock now; the destructor does the same.
  void release() noexcept;

 private:
  std::unique_ptr<Impl> impl_;
};

// Takes the single-instance lock: the guard when this is the first instance (possibly holding
// nothing when the lock could not be made), nothing when another instance runs.
std::optional<InstanceGuard> _acquire_single_instance();

// Asks the running instance to bring its window to the front; true when one was reached. On
// Windows a running instance that serves no raise channel has its window, found by its title,
// restored and brought forward from here.
bool _bring_existing_to_front();

}  // namespace vantrel::platform
