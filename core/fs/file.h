// File is an RAII handle for raw reads and writes, with exclusive creation, so that choosing
// a free name and creating the file can be one step. Failures raise OtherError with the
// system's text and the path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>

namespace vantrel::fs {

// NativeFile holds a file descriptor on POSIX and a HANDLE on Windows.
using NativeFile = std::intptr_t;
inline constexpr NativeFile kInvalidFile = -1;

class StagedFile;

class File {
 public:
  File() = default;
  ~File();
  File(File&& other) noexcept : handle_(std::exchange(other.handle_, kInvalidFile)) {}
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Opens an existing file for reading.
  static File open_read(const std::filesystem::path& path);
  // Creates a new file for writing; nothing when something already exists at the path
  // (the test and the creation are one atomic step). Other failures raise OtherError.
  static std::optional<File> create_new(const std::filesystem::path& path) {
    return create_new_below(path.parent_path(), path.filename());
  }
  // The same for a file `relative` below the folder `root` (which may be reached through
  // links), making its missing folders on the way. Each level is made and opened relative to
  // the level above it and never entered when it is a link or anything but a folder, and the
  // levels stay held until the file exists, so a link that another process swaps in meanwhile
  // cannot lead the file out of `root`. Nothing also when a level is a link; a level that is
  // a file or anything else but a folder raises OtherError.
  static std::optional<File> create_new_below(const std::filesystem::path& root,
                                              const std::filesystem::path& relative);

  bool valid() const { return handle_ != kInvalidFile; }
  NativeFile native() const { return handle_; }

  // Reads up to `size` bytes at the current position; 0 at the end of the file.
  std::size_t read(void* buffer, std::size_t size);
  // Reads up to `size` bytes at `offset`; 0 at or past the end of the file. Whether the current
  // position moves differs between systems: callers use one way of reading per file.
  std::size_t read_at(void* buffer, std::size_t size, std::uint64_t offset);
  void write_all(const void* data, std::size_t size);
  std::uint64_t size() const;
  void close() noexcept;
  // Closes the file and raises OtherError when the system reports a failure at the close:
  // network file systems report quota and write errors only there.
  void finish();

 private:
  friend class StagedFile;
  explicit File(NativeFile handle) : handle_(handle) {}
  NativeFile handle_ = kInvalidFile;
};

// StagedFile is a new file written under a hidden name and given its real name only once
// complete, so that no name a person sees ever holds a partial file. Its folder stays held from
// the creation to the move (and to the removal), so that a folder renamed or swapped for a link
// meanwhile can neither misplace it nor lead it elsewhere. Removed when it goes unless placed.
class StagedFile {
 public:
  // Creates `relative` below `root` as create_new_below() does, hidden (a leading dot of the
  // name, and the hidden mark where the system keeps one apart); nothing when the name is taken
  // or a link is on the way.
  static std::optional<StagedFile> create_below(const std::filesystem::path& root,
                                                const std::filesystem::path& relative);
  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&&) = delete;
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  ~StagedFile();

  File& file() { return file_; }
  // Closes the file (see File::finish) and moves it to `to` below `root`, never replacing
  // anything: false when something exists there (a link included) or a folder on its way is a
  // link; the file then stays staged. The hidden mark goes. Other failures raise OtherError.
  bool place_below(const std::filesystem::path& root, const std::filesystem::path& to);

 private:
  struct Held;  // the held folder and the name in it
  StagedFile(std::unique_ptr<Held> held, File file);
  std::unique_ptr<Held> held_;
  File file_;
  bool placed_ = false;
};

}  // namespace vantrel::fs
