/*
 * Holds an exclusive lock on a whole file from construction to destruction, polling for it until a
 * deadline so that a wait can time out.
 */
#include <windows.h>

#include <thread>

#include "core/errors.h"
#include "platform/app_info.h"
#include "platform/file_lock.h"
#include "platform/windows/wide_windows.h"

namespace vantrel::platform {

// Pause between attempts while the lock is taken, in milliseconds.
constexpr int LOCK_RETRY_MS = 2;

FileLock::FileLock(const std::filesystem::path& path, std::chrono::milliseconds timeout) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) throw OtherError("cannot open " + utf8(path) + ": " + error_text(GetLastError()));
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    OVERLAPPED whole{};
    // The range starts at offset 0 and has the largest 64-bit length, so it covers an empty file
    // and later growth too.
    if (LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &whole)) break;
    const DWORD error = GetLastError();
    if (error != ERROR_LOCK_VIOLATION && error != ERROR_IO_PENDING) {
      CloseHandle(file);
      throw OtherError("cannot lock " + utf8(path) + ": " + error_text(error));
    }
    // Checked after an attempt, so a zero timeout still tries once.
    if (std::chrono::steady_clock::now() >= deadline) {
      CloseHandle(file);
      throw TimeoutError("the lock " + utf8(path) + " stayed taken");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(LOCK_RETRY_MS));
  }
  // Stored only on success; the throwing paths above close the handle themselves, since a
  // constructor that throws runs no destructor.
  handle_ = reinterpret_cast<fs::NativeFile>(file);
}

FileLock::~FileLock() {
  if (handle_ == fs::kInvalidFile) return;
  HANDLE file = reinterpret_cast<HANDLE>(handle_);
  OVERLAPPED whole{};
  UnlockFileEx(file, 0, MAXDWORD, MAXDWORD, &whole);
  CloseHandle(file);
}

}  // namespace vantrel::platform
