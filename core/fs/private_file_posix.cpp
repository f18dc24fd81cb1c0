#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <string>

#include "core/errors.h"
#include "core/fs/names.h"
#include "core/fs/private_file.h"

namespace vantrel::fs {
namespace {

[[noreturn]] void raise(int err, const std::filesystem::path& path) {
  throw OtherError("[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": '" + path_to_utf8(path) + "'");
}

// Descriptor closed when it goes.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Makes each missing folder of `folder` with rights for the user alone; existing ones stay as
// they are.
void make_private_folders(const std::filesystem::path& folder) {
  std::filesystem::path level;
  for (const auto& part : folder) {
    level /= part;
    if (::mkdir(level.c_str(), 0700) != 0 && errno != EEXIST) raise(errno, level);
  }
}

}  // namespace

void write_private_file(const std::filesystem::path& path, std::string_view bytes) {
  const std::filesystem::path folder = path.parent_path();
  if (!folder.empty()) make_private_folders(folder);
  std::random_device random;
  std::filesystem::path temp = path;
  temp += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(random());
  // O_EXCL and O_NOFOLLOW: never write through a name someone else put there.
  Fd out{::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
  if (out.fd < 0) raise(errno, temp);
  try {
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
      const ssize_t n = ::write(out.fd, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) raise(errno, temp);
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    if (::fsync(out.fd) != 0) raise(errno, temp);
    if (::rename(temp.c_str(), path.c_str()) != 0) raise(errno, path);
  } catch (...) {
    ::unlink(temp.c_str());
    throw;
  }
  // The rename itself reaches the disk with the folder's entry.
  Fd dir{::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (dir.fd >= 0) ::fsync(dir.fd);
}

}  // namespace vantrel::fs
