/*
 * Writes and reads shell link files through a shell link COM object, using its IShellLinkW
 * interface for the contents and its IPersistFile interface for the disk. Saving fills in the
 * object and then stores it; reading loads the file before asking for its fields. The HRESULTs of
 * these calls pass through check, which turns a failure into OtherError, and the scoped wrappers
 * clean up on that path too.
 */
#include <windows.h>
// After windows.h.
#include <objbase.h>
#include <objidl.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <string>

#include "core/errors.h"
#include "platform/app_info.h"
#include "platform/windows/shell_link_windows.h"
#include "platform/windows/wide_windows.h"

namespace vantrel::platform {
namespace {

// ComScope initialises COM on this thread for as long as it lives. A thread whose COM is
// already initialised in the other model (the UI thread's OLE) keeps it: the shell link object
// works in both.
class ComScope {
 public:
  ComScope() : result_(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)) {}
  ~ComScope() {
    // S_FALSE, the answer on a thread already initialised in this model, counts as success and
    // needs its own CoUninitialize; a failure such as RPC_E_CHANGED_MODE must not be balanced.
    if (SUCCEEDED(result_)) CoUninitialize();
  }
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;

 private:
  HRESULT result_;
};

// Com<T> holds one reference to a COM interface and releases it when it goes.
template <typename T>
class Com {
 public:
  Com() = default;
  ~Com() {
    if (p_ != nullptr) p_->Release();
  }
  Com(const Com&) = delete;
  Com& operator=(const Com&) = delete;
  T* operator->() const { return p_; }
  // Meant for an empty holder: a pointer already held would be overwritten without a Release.
  T** out() { return &p_; }
  void** out_void() { return reinterpret_cast<void**>(&p_); }

 private:
  T* p_ = nullptr;
};

void check(HRESULT result, const char* what) {
  if (FAILED(result)) throw OtherError(std::string(what) + ": " + error_text(static_cast<DWORD>(result)));
}

}  // namespace

void save_shell_link(const std::filesystem::path& file, const ShellLink& link) {
  // Declared first so that it is destroyed last, after the interfaces below have been released.
  ComScope com;
  Com<IShellLinkW> shell_link;
  check(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW, shell_link.out_void()),
        "cannot create a shell link");
  check(shell_link->SetPath(link.target.c_str()), "cannot set the link's target");
  // With no icon set, the shell falls back to the target's own.
  if (!link.icon.empty()) check(shell_link->SetIconLocation(link.icon.c_str(), link.icon_index), "cannot set the link's icon");
  Com<IPersistFile> persist;
  check(shell_link->QueryInterface(IID_IPersistFile, persist.out_void()), "cannot save a shell link");
  check(persist->Save(file.c_str(), TRUE), ("cannot save " + utf8(file)).c_str());
}

ShellLink read_shell_link(const std::filesystem::path& file) {
  ComScope com;
  Com<IShellLinkW> shell_link;
  check(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW, shell_link.out_void()),
        "cannot create a shell link");
  Com<IPersistFile> persist;
  check(shell_link->QueryInterface(IID_IPersistFile, persist.out_void()), "cannot read a shell link");
  check(persist->Load(file.c_str(), STGM_READ), ("cannot read " + utf8(file)).c_str());
  ShellLink link;
  std::wstring buffer(32768, L'\0');
  check(shell_link->GetPath(buffer.data(), static_cast<int>(buffer.size()), nullptr, SLGP_RAWPATH),
        "cannot read the link's target");
  // Built from c_str() so that the path ends at the terminator and not after all 32768 characters;
  // it copies the text, so the buffer can be reused for the icon.
  link.target = std::filesystem::path(buffer.c_str());
  int index = 0;
  check(shell_link->GetIconLocation(buffer.data(), static_cast<int>(buffer.size()), &index),
        "cannot read the link's icon");
  link.icon = std::filesystem::path(buffer.c_str());
  link.icon_index = index;
  return link;
}

}  // namespace vantrel::platform
