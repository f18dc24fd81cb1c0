/*
 * Writes the bytes to a new temporary file beside the target, flushes it and moves it over the
 * target, deleting the temporary when writing or moving fails. One UserOnlyDescriptor is built
 * before anything is created and lends its attributes to the new folders and the temporary, so
 * their rights hold from the moment of creation. The temporary's handle has to be closed before
 * the move, because the file is opened without sharing.
 */
#include <windows.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/fs/names.h"
#include "core/fs/private_file.h"
#include "core/sys/win_error.h"

namespace vantrel::fs {
namespace {

[[noreturn]] void raise(DWORD err, const std::filesystem::path& path) {
  throw OtherError(sys::win_error_text(err) + ": '" + path_to_utf8(path) + "'");
}

// Handle closed when it goes.
struct Handle {
  HANDLE h;
  ~Handle() {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  }
};

// A security descriptor whose access list grants the current user everything and nobody else
// anything, protected from the rights the folder would pass on.
class UserOnlyDescriptor {
 public:
  UserOnlyDescriptor() {
    Handle token{nullptr};
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token.h)) raise(::GetLastError(), {});
    // The first call is expected to fail and only reports the size needed; the second one fills
    // the buffer.
    DWORD size = 0;
    ::GetTokenInformation(token.h, TokenUser, nullptr, 0, &size);
    user_.resize(size);
    if (!::GetTokenInformation(token.h, TokenUser, user_.data(), size, &size)) raise(::GetLastError(), {});
    PSID sid = reinterpret_cast<TOKEN_USER*>(user_.data())->User.Sid;
    // ACCESS_ALLOWED_ACE already counts the first four bytes of the SID, so this sum is slightly
    // more than the single entry needs.
    acl_.resize(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + ::GetLengthSid(sid));
    auto* acl = reinterpret_cast<ACL*>(acl_.data());
    if (!::InitializeAcl(acl, static_cast<DWORD>(acl_.size()), ACL_REVISION) ||
        !::AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, sid) ||
        !::InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
        !::SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE) ||
        !::SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
      raise(::GetLastError(), {});
    }
    attributes_.nLength = sizeof attributes_;
    attributes_.lpSecurityDescriptor = &descriptor_;
    attributes_.bInheritHandle = FALSE;
  }
  UserOnlyDescriptor(const UserOnlyDescriptor&) = delete;
  UserOnlyDescriptor& operator=(const UserOnlyDescriptor&) = delete;
  SECURITY_ATTRIBUTES* attributes() { return &attributes_; }

 private:
  // The structures below hold pointers, not copies: attributes_ points to descriptor_, which
  // points to the list in acl_. They must live together, and a copied object would point into its
  // source, hence the deleted copying.
  std::vector<unsigned char> user_;
  std::vector<unsigned char> acl_;
  SECURITY_DESCRIPTOR descriptor_{};
  SECURITY_ATTRIBUTES attributes_{};
};

}  // namespace

void write_private_file(const std::filesystem::path& path, std::string_view bytes) {
  UserOnlyDescriptor rights;
  const std::filesystem::path folder = path.parent_path();
  if (!folder.empty()) {
    std::filesystem::path level;
    for (const auto& part : folder) {
      level /= part;
      if (!level.has_relative_path()) continue;  // the drive or the root
      if (!::CreateDirectoryW(level.c_str(), rights.attributes()) && ::GetLastError() != ERROR_ALREADY_EXISTS) {
        raise(::GetLastError(), level);
      }
    }
  }
  std::random_device random;
  std::filesystem::path temp = path;
  temp += L".tmp-" + std::to_wstring(::GetCurrentProcessId()) + L"-" + std::to_wstring(random());
  {
    Handle out{::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, rights.attributes(), CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL, nullptr)};
    if (out.h == INVALID_HANDLE_VALUE) raise(::GetLastError(), temp);
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    bool ok = true;
    while (ok && left > 0) {
      DWORD written = 0;
      // WriteFile takes a 32-bit count, so large content goes out in pieces of at most 256 MiB:
      // 600 MiB is asked for as 256, 256 and 88.
      const DWORD want = left > 0x10000000 ? 0x10000000 : static_cast<DWORD>(left);
      ok = ::WriteFile(out.h, p, want, &written, nullptr) != 0;
      p += written;
      left -= written;
    }
    if (!ok || !::FlushFileBuffers(out.h)) {
      // The error is saved first because the cleanup calls may overwrite it. Closing comes before
      // deleting, as the open handle shares nothing, and the null handle keeps the destructor from
      // closing it twice.
      const DWORD err = ::GetLastError();
      ::CloseHandle(out.h);
      out.h = nullptr;
      ::DeleteFileW(temp.c_str());
      raise(err, temp);
    }
  }
  if (!::MoveFileExW(temp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const DWORD err = ::GetLastError();
    ::DeleteFileW(temp.c_str());
    raise(err, path);
  }
}

}  // namespace vantrel::fs
