// Windows implementation of File over CreateFileW handles. Files are opened with every share
// mode so that a reader never blocks a writer, a virus scanner or a rename of the same file.
#include <windows.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/errors.h"
#include "core/fs/file.h"
#include "core/fs/names.h"
#include "core/sys/win_error.h"

namespace vantrel::fs {
namespace {

constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// Largest single ReadFile / WriteFile request, in bytes (the calls take a 32-bit count).
constexpr std::size_t MAX_IO = 1u << 30;

[[noreturn]] void raise(DWORD err, const std::filesystem::path& path) {
  std::string text = sys::win_error_text(err);
  if (!path.empty()) {
    const std::u8string name = path.u8string();
    text += ": '" + std::string(name.begin(), name.end()) + "'";
  }
  throw OtherError(text);
}

HANDLE handle_of(NativeFile h) { return reinterpret_cast<HANDLE>(h); }
NativeFile native_of(HANDLE h) { return reinterpret_cast<NativeFile>(h); }

// HeldFolder is a folder opened for its attributes only, sharing reading and writing but not
// deletion, closed when it goes. With `through_links` false a link or junction is opened as
// itself rather than followed.
class HeldFolder {
 public:
  HeldFolder(const std::filesystem::path& path, bool through_links)
      : handle_(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | (through_links ? 0 : FILE_FLAG_OPEN_REPARSE_POINT),
                              nullptr)) {
    if (handle_ == INVALID_HANDLE_VALUE) raise(::GetLastError(), path);
  }
  ~HeldFolder() {
    if (handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(handle_);
  }
  HeldFolder(HeldFolder&& other) noexcept : handle_(std::exchange(other.handle_, INVALID_HANDLE_VALUE)) {}
  HeldFolder& operator=(HeldFolder&&) = delete;
  HeldFolder(const HeldFolder&) = delete;
  HeldFolder& operator=(const HeldFolder&) = delete;

  bool is_folder() const { return (attributes() & FILE_ATTRIBUTE_DIRECTORY) != 0; }
  // A symbolic link, junction or other reparse point (only seen when not followed).
  bool is_link() const { return (attributes() & FILE_ATTRIBUTE_REPARSE_POINT) != 0; }

 private:
  DWORD attributes() const {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(handle_, &info)) raise(::GetLastError(), {});
    return info.dwFileAttributes;
  }
  HANDLE handle_;
};

// Creates the file `relative` below the folder `root` exclusively, with `attributes`, making its
// missing folders on the way; `where` takes its path. Every folder on the way is opened into
// `held`, without FILE_SHARE_DELETE: while held it cannot be renamed, removed or replaced by a
// link. Nothing when something exists at the name or a level is a link.
std::optional<HANDLE> create_exclusive_below(const std::filesystem::path& root, const std::filesystem::path& relative,
                                             DWORD attributes, std::vector<HeldFolder>& held,
                                             std::filesystem::path& where) {
  const std::vector<std::filesystem::path> levels = levels_below(relative);
  where = root;
  // A file at the top needs no folder held: only its own name could be a link there.
  if (levels.size() > 1 && !held.emplace_back(root.empty() ? std::filesystem::path(L".") : root, true).is_folder())
    raise(ERROR_DIRECTORY, root);
  for (std::size_t i = 0; i + 1 < levels.size(); ++i) {
    where /= levels[i];
    if (!::CreateDirectoryW(where.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS)
      raise(::GetLastError(), where);
    // Opened as itself, not as where a link or junction leads; such a level is passed over.
    const HeldFolder& level = held.emplace_back(where, false);
    if (level.is_link()) return std::nullopt;
    if (!level.is_folder()) raise(ERROR_DIRECTORY, where);
  }
  where /= levels.back();
  // CREATE_NEW fails on any existing name, links included, so a planted link is never followed.
  const HANDLE h = ::CreateFileW(where.c_str(), GENERIC_WRITE, SHARE_ALL, nullptr, CREATE_NEW, attributes, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS) return std::nullopt;
    // A folder (or a file waiting for deletion) at the name is reported as access denied.
    if (err == ERROR_ACCESS_DENIED && ::GetFileAttributesW(where.c_str()) != INVALID_FILE_ATTRIBUTES)
      return std::nullopt;
    raise(err, where);
  }
  return h;
}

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
  const HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ, SHARE_ALL, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (h == INVALID_HANDLE_VALUE) raise(::GetLastError(), path);
  File file(native_of(h));
  // A pipe or a device in the file's place is refused; so is a folder.
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileType(h) != FILE_TYPE_DISK || !::GetFileInformationByHandle(h, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    const std::u8string name = path.u8string();
    throw OtherError("Not a regular file: '" + std::string(name.begin(), name.end()) + "'");
  }
  return file;
}

std::optional<File> File::create_new_below(const std::filesystem::path& root, const std::filesystem::path& relative) {
  std::vector<HeldFolder> held;
  std::filesystem::path where;
  const std::optional<HANDLE> h = create_exclusive_below(root, relative, FILE_ATTRIBUTE_NORMAL, held, where);
  if (!h) return std::nullopt;
  return File(native_of(*h));
}

std::size_t File::read(void* buffer, std::size_t size) {
  DWORD got = 0;
  const DWORD want = static_cast<DWORD>(size < MAX_IO ? size : MAX_IO);
  if (!::ReadFile(handle_of(handle_), buffer, want, &got, nullptr)) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_HANDLE_EOF || err == ERROR_BROKEN_PIPE) return 0;
    raise(err, {});
  }
  return got;
}

std::size_t File::read_at(void* buffer, std::size_t size, std::uint64_t offset) {
  DWORD got = 0;
  const DWORD want = static_cast<DWORD>(size < MAX_IO ? size : MAX_IO);
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset & 0xffffffffu);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  if (!::ReadFile(handle_of(handle_), buffer, want, &got, &at)) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_HANDLE_EOF || err == ERROR_BROKEN_PIPE) return 0;
    raise(err, {});
  }
  return got;
}

void File::write_all(const void* data, std::size_t size) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    DWORD put = 0;
    const DWORD want = static_cast<DWORD>(size < MAX_IO ? size : MAX_IO);
    if (!::WriteFile(handle_of(handle_), p, want, &put, nullptr)) raise(::GetLastError(), {});
    if (put == 0) raise(ERROR_WRITE_FAULT, {});  // never spin on a device that takes nothing
    p += put;
    size -= put;
  }
}

std::uint64_t File::size() const {
  LARGE_INTEGER value{};
  if (!::GetFileSizeEx(handle_of(handle_), &value)) raise(::GetLastError(), {});
  return static_cast<std::uint64_t>(value.QuadPart);
}

void File::close() noexcept {
  if (handle_ != kInvalidFile) {
    ::CloseHandle(handle_of(handle_));
    handle_ = kInvalidFile;
  }
}

void File::finish() {
  if (handle_ == kInvalidFile) return;
  // The handle is gone whatever CloseHandle says; its failure is the file's.
  if (!::CloseHandle(handle_of(std::exchange(handle_, kInvalidFile)))) raise(::GetLastError(), {});
}

struct StagedFile::Held {
  std::vector<HeldFolder> folders;  // held without FILE_SHARE_DELETE: none can be renamed or swapped
  std::filesystem::path path;
};

StagedFile::StagedFile(std::unique_ptr<Held> held, File file) : held_(std::move(held)), file_(std::move(file)) {}

StagedFile::StagedFile(StagedFile&& other) noexcept
    : held_(std::move(other.held_)), file_(std::move(other.file_)), placed_(other.placed_) {}

StagedFile::~StagedFile() {
  file_.close();
  if (held_ && !placed_) ::DeleteFileW(held_->path.c_str());
}

std::optional<StagedFile> StagedFile::create_below(const std::filesystem::path& root,
                                                   const std::filesystem::path& relative) {
  auto held = std::make_unique<Held>();
  const std::optional<HANDLE> h =
      create_exclusive_below(root, relative, FILE_ATTRIBUTE_HIDDEN, held->folders, held->path);
  if (!h) return std::nullopt;
  File file(native_of(*h));
  return StagedFile(std::move(held), std::move(file));
}

bool StagedFile::place_below(const std::filesystem::path& root, const std::filesystem::path& to) {
  file_.finish();
  const std::vector<std::filesystem::path> levels = levels_below(to);
  // The target's folders are held as themselves too while the file moves in.
  std::vector<HeldFolder> folders;
  std::filesystem::path target = root;
  for (std::size_t i = 0; i + 1 < levels.size(); ++i) {
    target /= levels[i];
    const HeldFolder& level = folders.emplace_back(target, false);
    if (level.is_link()) return false;
    if (!level.is_folder()) raise(ERROR_DIRECTORY, target);
  }
  target /= levels.back();
  // Without MOVEFILE_REPLACE_EXISTING the move fails on any existing name, links included.
  if (!::MoveFileExW(held_->path.c_str(), target.c_str(), 0)) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS) return false;
    // A folder (or a file waiting for deletion) at the name is reported as access denied.
    if (err == ERROR_ACCESS_DENIED && ::GetFileAttributesW(target.c_str()) != INVALID_FILE_ATTRIBUTES) return false;
    raise(err, target);
  }
  placed_ = true;
  const DWORD attributes = ::GetFileAttributesW(target.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_HIDDEN) != 0) {
    DWORD shown = attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_HIDDEN);
    if (shown == 0) shown = FILE_ATTRIBUTE_NORMAL;
    if (!::SetFileAttributesW(target.c_str(), shown)) raise(::GetLastError(), target);
  }
  return true;
}

}  // namespace vantrel::fs
