/*
 * Builds a lock with a time limit out of flock, which has none itself, by trying without blocking
 * and sleeping between attempts.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "core/errors.h"
#include "platform/app_info.h"
#include "platform/file_lock.h"

namespace vantrel::platform {

// Pause between attempts while the lock is taken, in milliseconds.
constexpr int LOCK_RETRY_MS = 2;

FileLock::FileLock(const std::filesystem::path& path, std::chrono::milliseconds timeout) {
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw OtherError("cannot open " + utf8(path) + ": " + std::strerror(errno));
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) break;
    // Saved at once, because close may overwrite errno before the message is built.
    const int error = errno;
    if (error != EWOULDBLOCK && error != EINTR) {
      close(fd);
      throw OtherError("cannot lock " + utf8(path) + ": " + std::strerror(error));
    }
    // Checked after an attempt, so a timeout of zero still tries once.
    if (std::chrono::steady_clock::now() >= deadline) {
      close(fd);
      throw TimeoutError("the lock " + utf8(path) + " stayed taken");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(LOCK_RETRY_MS));
  }
  // Set only on success: a throwing constructor runs no destructor, hence the close on each
  // failing path above.
  handle_ = fd;
}

FileLock::~FileLock() {
  if (handle_ != fs::kInvalidFile) close(static_cast<int>(handle_));  // closing frees the lock
}

}  // namespace vantrel::platform
