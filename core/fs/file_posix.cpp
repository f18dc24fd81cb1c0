#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/errors.h"
#include "core/fs/file.h"
#include "core/fs/names.h"

namespace vantrel::fs {
namespace {

[[noreturn]] void raise(int err, const std::filesystem::path& path) {
  std::string text = "[Errno " + std::to_string(err) + "] " + std::strerror(err);
  if (!path.empty()) text += ": '" + path.string() + "'";
  throw OtherError(text);
}

int fd_of(NativeFile h) { return static_cast<int>(h); }

// Folder is an open folder descriptor, closed when it goes.
class Folder {
 public:
  Folder(const char* name, int parent, int flags) : fd_(::openat(parent, name, flags)) {}
  ~Folder() {
    if (fd_ >= 0) ::close(fd_);
  }
  Folder(Folder&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Folder& operator=(Folder&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }

 private:
  int fd_;
};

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

std::optional<File> File::create_new_below(const std::filesystem::path& root, const std::filesystem::path& relative) {
  const std::vector<std::filesystem::path> levels = levels_below(relative);
  // A file at the top needs no folder held open, which spares a descriptor when they run short:
  // there only the file's own name could be a link, and O_EXCL refuses that.
  std::optional<Folder> folder;
  if (levels.size() > 1) {
    folder.emplace(root.empty() ? "." : root.c_str(), AT_FDCWD, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (!folder->valid()) raise(errno, root);
  }
  std::filesystem::path where = root;
  for (std::size_t i = 0; i + 1 < levels.size(); ++i) {
    where /= levels[i];
    // O_NOFOLLOW with O_DIRECTORY: a link or a file at the level is refused, not entered. A level
    // is made only when it is missing: a mkdir of one that exists would still take the folder's
    // lock, for which every file being saved into the same folder at once would wait.
    constexpr int entered = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    Folder next(levels[i].c_str(), folder->fd(), entered);
    if (!next.valid() && errno == ENOENT) {
      if (::mkdirat(folder->fd(), levels[i].c_str(), 0777) != 0 && errno != EEXIST) raise(errno, where);
      next = Folder(levels[i].c_str(), folder->fd(), entered);
    }
    if (!next.valid()) {
      const int err = errno;
      struct stat st {};
      // A file in the way is an error; a link is passed over, and so is a level that another
      // process swapped for a folder again since the open.
      if ((err == ELOOP || err == ENOTDIR) &&
          (::fstatat(folder->fd(), levels[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(st.st_mode) ||
           S_ISDIR(st.st_mode)))
        return std::nullopt;
      raise(err, where);
    }
    *folder = std::move(next);
  }
  // O_EXCL never follows a link at the name itself; O_NOFOLLOW says so once more.
  constexpr int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  where /= levels.back();
  const int fd = folder ? ::openat(folder->fd(), levels.back().c_str(), flags, 0644) : ::open(where.c_str(), flags, 0644);
  if (fd < 0) {
    if (errno == EEXIST) return std::nullopt;
    raise(errno, where);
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

std::size_t File::read_at(void* buffer, std::size_t size, std::uint64_t offset) {
  for (;;) {
    const ssize_t got = ::pread(fd_of(handle_), buffer, size, static_cast<off_t>(offset));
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
