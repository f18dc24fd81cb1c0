#include <fcntl.h>
#include <stdio.h>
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

namespace {

// Place is where the last of a name's levels lives: the folder that holds it, entered level by
// level, or no folder for a name at the top (then `where` alone names it).
struct Place {
  std::optional<Folder> folder;
  std::filesystem::path where;  // the whole path, for messages and for a name at the top
  std::filesystem::path last;   // the last level
  int dir() const { return folder ? folder->fd() : AT_FDCWD; }
  const char* name() const { return folder ? last.c_str() : where.c_str(); }
};

// Enters the folder levels of `levels` below `root` one at a time, never through a link, making
// missing ones when `make`. Nothing when a level is a link (or another process swapped it for a
// folder again since the open); a level that is a file or anything else raises OtherError.
std::optional<Place> enter(const std::filesystem::path& root, const std::vector<std::filesystem::path>& levels,
                           bool make) {
  Place place;
  // A name at the top needs no folder held open, which spares a descriptor when they run short:
  // there only the name itself could be a link, which the callers refuse.
  if (levels.size() > 1) {
    place.folder.emplace(root.empty() ? "." : root.c_str(), AT_FDCWD, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (!place.folder->valid()) raise(errno, root);
  }
  place.where = root;
  for (std::size_t i = 0; i + 1 < levels.size(); ++i) {
    place.where /= levels[i];
    // O_NOFOLLOW with O_DIRECTORY: a link or a file at the level is refused, not entered. A level
    // is made only when it is missing: a mkdir of one that exists would still take the folder's
    // lock, for which every file being saved into the same folder at once would wait.
    constexpr int entered = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    const int parent = place.folder->fd();
    Folder next(levels[i].c_str(), parent, entered);
    if (!next.valid() && errno == ENOENT && make) {
      if (::mkdirat(parent, levels[i].c_str(), 0777) != 0 && errno != EEXIST) raise(errno, place.where);
      next = Folder(levels[i].c_str(), parent, entered);
    }
    if (!next.valid()) {
      const int err = errno;
      struct stat st {};
      if ((err == ELOOP || err == ENOTDIR) &&
          (::fstatat(parent, levels[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(st.st_mode) ||
           S_ISDIR(st.st_mode)))
        return std::nullopt;
      raise(err, place.where);
    }
    *place.folder = std::move(next);
  }
  place.last = levels.back();
  place.where /= levels.back();
  return place;
}

// Gives `from` the name `to` unless something exists there: false then.
bool rename_new(const Place& from, const Place& to) {
#ifdef RENAME_NOREPLACE
  if (::renameat2(from.dir(), from.name(), to.dir(), to.name(), RENAME_NOREPLACE) == 0) return true;
  if (errno == EEXIST) return false;
  // File systems that cannot rename without replacing get a new link and lose the old one.
  if (errno != EINVAL && errno != ENOSYS) raise(errno, to.where);
#endif
  if (::linkat(from.dir(), from.name(), to.dir(), to.name(), 0) != 0) {
    if (errno == EEXIST) return false;
    raise(errno, to.where);
  }
  if (::unlinkat(from.dir(), from.name(), 0) != 0) raise(errno, from.where);
  return true;
}

}  // namespace

namespace {

// Creates the file at `place` exclusively: its descriptor, or nothing when something exists at
// the name. O_EXCL never follows a link at the name itself; O_NOFOLLOW says so once more.
std::optional<int> create_exclusive(const Place& place) {
  constexpr int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  const int fd = ::openat(place.dir(), place.name(), flags, 0644);
  if (fd < 0) {
    if (errno == EEXIST) return std::nullopt;
    raise(errno, place.where);
  }
  return fd;
}

}  // namespace

std::optional<File> File::create_new_below(const std::filesystem::path& root, const std::filesystem::path& relative) {
  std::optional<Place> place = enter(root, levels_below(relative), true);
  if (!place) return std::nullopt;
  const std::optional<int> fd = create_exclusive(*place);
  if (!fd) return std::nullopt;
  return File(*fd);
}

struct StagedFile::Held {
  Place place;
};

StagedFile::StagedFile(std::unique_ptr<Held> held, File file) : held_(std::move(held)), file_(std::move(file)) {}

StagedFile::StagedFile(StagedFile&& other) noexcept
    : held_(std::move(other.held_)), file_(std::move(other.file_)), placed_(other.placed_) {}

StagedFile::~StagedFile() {
  file_.close();
  if (held_ && !placed_) ::unlinkat(held_->place.dir(), held_->place.name(), 0);
}

std::optional<StagedFile> StagedFile::create_below(const std::filesystem::path& root,
                                                   const std::filesystem::path& relative) {
  std::optional<Place> place = enter(root, levels_below(relative), true);
  if (!place) return std::nullopt;
  const std::optional<int> fd = create_exclusive(*place);
  if (!fd) return std::nullopt;
  File file(*fd);
  return StagedFile(std::make_unique<Held>(Held{std::move(*place)}), std::move(file));
}

bool StagedFile::place_below(const std::filesystem::path& root, const std::filesystem::path& to) {
  file_.finish();
  const std::optional<Place> target = enter(root, levels_below(to), false);
  if (!target) return false;
  placed_ = rename_new(held_->place, *target);
  return placed_;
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

void File::finish() {
  if (handle_ == kInvalidFile) return;
  const int fd = fd_of(std::exchange(handle_, kInvalidFile));
  // The descriptor is gone whatever close() says, also after EINTR; its error is the file's.
  if (::close(fd) != 0 && errno != EINTR) raise(errno, {});
}

}  // namespace vantrel::fs
