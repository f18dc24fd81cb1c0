// An exclusive advisory lock on a file, shared between processes.
#pragma once

#include <chrono>
#include <filesystem>

#include "core/fs/file.h"

namespace vantrel::platform {

// FileLock holds an exclusive lock on a lock file (created when missing, never deleted, since
// deleting a lock file lets two holders lock different files). flock on Linux, LockFileEx on
// Windows; the system frees it when the holder dies.
class FileLock {
 public:
  // Waits at most `timeout` for the lock. Throws TimeoutError when it stays taken and
  // OtherError when the file cannot be opened.
  FileLock(const std::filesystem::path& path, std::chrono::milliseconds timeout);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  fs::NativeFile handle_ = fs::kInvalidFile;
};

}  // namespace vantrel::platform
