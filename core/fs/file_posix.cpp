#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "core/errors.h"
#include "core/fs/file.h"

namespace vantrel::fs {
namespace {

[[noreturn]] void raise(int err, const std::filesystem::path& path) {
  std::string text = "[Errno " + std::to_string(err) + "] " + std::strerror(err);
  if (!path.empty()) text += ": '" + path.string() + "'";
  throw OtherError(text);
}

int fd_of(NativeFile h) { return static_cast<int>(h); }

}  // namespace

File::~File() { close(); }

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, kInvalidFile);
  }
  return *this;
}

File File::open_read(const std::filesystem::path& path) {
  // O_NONBLOCK: a FIFO or a device put in the file's place must not hold the opening thread.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) raise(errno, path);
  File file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) raise(errno, path);
  if (!S_ISREG(st.st_mode)) throw OtherError("Not a regular file: '" + path.string() + "'");
  // Regular files ignore the flag, but reads should not depend on that.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return file;
}

std::optional<File> File::create_new(const std::filesystem::path& path) {
  // O_NOFOLLOW: a link planted at the chosen name is never followed out of the folder.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (errno == EEXIST) return std::nullopt;
    raise(errno, path);
  }
  return File(fd);
}

std::size_t File::read(void* buffer, std::size_t size) {
  for (;;) {
    const ssize_t got = ::read(fd_of(handle_), buffer, size);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) raise(errno, {});
  }
}

void File::write_all(const void* data, std::size_t size) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t put = ::write(fd_of(handle_), p, size);
    if (put < 0) {
      if (errno == EINTR) continue;
      raise(errno, {});
    }
    p += put;
    size -= static_cast<std::size_t>(put);
  }
}

std::uint64_t File::size() const {
  struct stat st {};
  if (::fstat(fd_of(handle_), &st) != 0) raise(errno, {});
  return static_cast<std::uint64_t>(st.st_size);
}

void File::close() noexcept {
  if (handle_ != kInvalidFile) {
    ::close(fd_of(handle_));
    handle_ = kInvalidFile;
  }
}

}  // namespace vantrel::fs
