// The Windows backend's hooks, run under Wine: the Run value in a private copy of HKCU, the
// package test, the Send-to step and path comparison.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "platform/app_info.h"
#include "platform/autostart.h"
#include "platform/dropbox.h"
#include "platform/packaged.h"
#include "platform/pending_queue.h"
#include "platform/process.h"
#include "platform/send_to.h"
#include "platform/windows/shell_link_windows.h"
#include "platform/windows/system_programs_windows.h"
#include "platform/single_instance.h"
#include "core/errors.h"
#include "tests/platform/probe.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace vantrel::platform {
namespace {

using test::LogCapture;
using test::ScopedEnv;
using test::TempDir;

constexpr const wchar_t* RUN_KEY = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// PrivateCurrentUser points this process's HKEY_CURRENT_USER at a fresh key of its own while it
// lives, so the tests neither see nor change the account's real Run key.
class PrivateCurrentUser {
 public:
  PrivateCurrentUser() {
    name_ = L"Software\\VantrelTest\\" + std::to_wstring(GetCurrentProcessId());
    RegDeleteTreeW(HKEY_CURRENT_USER, name_.c_str());
    ok_ = RegCreateKeyExW(HKEY_CURRENT_USER, name_.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key_, nullptr) ==
              ERROR_SUCCESS &&
          RegOverridePredefKey(HKEY_CURRENT_USER, key_) == ERROR_SUCCESS;
  }
  ~PrivateCurrentUser() {
    RegOverridePredefKey(HKEY_CURRENT_USER, nullptr);
    if (key_ != nullptr) RegCloseKey(key_);
    RegDeleteTreeW(HKEY_CURRENT_USER, name_.c_str());
  }
  PrivateCurrentUser(const PrivateCurrentUser&) = delete;
  PrivateCurrentUser& operator=(const PrivateCurrentUser&) = delete;
  bool ok() const { return ok_; }

 private:
  std::wstring name_;
  HKEY key_ = nullptr;
  bool ok_ = false;
};

std::wstring run_key_text(const wchar_t* value, DWORD* type) {
  wchar_t data[2048] = {};
  DWORD size = sizeof data;
  if (RegGetValueW(HKEY_CURRENT_USER, RUN_KEY, value, RRF_RT_ANY, type, data, &size) != ERROR_SUCCESS) return L"(none)";
  return data;
}

TEST(WindowsAutostart, RunValueIsWrittenReadAndDeleted) {
  PrivateCurrentUser user;
  ASSERT_TRUE(user.ok());
  HKEY run = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, RUN_KEY, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &run, nullptr), ERROR_SUCCESS);
  RegCloseKey(run);

  LogCapture logs;
  EXPECT_FALSE(_is_autostart_enabled());
  _toggle_autostart(false);  // no value: not an error
  _toggle_autostart(true);
  EXPECT_TRUE(_is_autostart_enabled());
  DWORD type = 0;
  EXPECT_EQ(run_key_text(L"Vantrel", &type), L"\"" + current_executable().wstring() + L"\"");
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
  _toggle_autostart(false);
  EXPECT_FALSE(_is_autostart_enabled());
  EXPECT_EQ(run_key_text(L"Vantrel", &type), L"(none)");
  EXPECT_TRUE(logs.messages().empty());
}

TEST(WindowsAutostart, ValueOfAnotherTypeCountsAsOnAndIsOverwritten) {
  PrivateCurrentUser user;
  ASSERT_TRUE(user.ok());
  HKEY run = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, RUN_KEY, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &run, nullptr), ERROR_SUCCESS);
  const DWORD number = 7;
  RegSetValueExW(run, L"Vantrel", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), sizeof number);
  RegCloseKey(run);
  EXPECT_TRUE(_is_autostart_enabled());
  _toggle_autostart(true);
  DWORD type = 0;
  run_key_text(L"Vantrel", &type);
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
}

TEST(WindowsAutostart, MissingRunKeyIsNotCreatedAndLogsOneError) {
  PrivateCurrentUser user;
  ASSERT_TRUE(user.ok());
  LogCapture logs;
  EXPECT_FALSE(_is_autostart_enabled());
  _toggle_autostart(true);
  ASSERT_EQ(logs.messages().size(), 1u);
  EXPECT_EQ(logs.messages()[0].rfind("[vantrel.ui] ERROR: Failed to toggle auto-start: [WinError 2] ", 0), 0u)
      << logs.messages()[0];
  HKEY run = nullptr;
  EXPECT_NE(RegOpenKeyExW(HKEY_CURRENT_USER, RUN_KEY, 0, KEY_READ, &run), ERROR_SUCCESS) << "the key is never created";
}

TEST(WindowsHooks, NotPackagedSoTheSendToStepDoesNothing) {
  EXPECT_FALSE(is_msix());
  TempDir dir;
  const ScopedEnv app_data("APPDATA", utf8(dir.path()));
  const ScopedEnv local("LOCALAPPDATA", utf8(dir.path()));
  LogCapture logs;
  _ensure_send_to_shortcut();
  EXPECT_TRUE(logs.messages().empty());
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "Microsoft"));
}

// The Send-to link goes through the shell's link object: a profile folder holding both the
// ASCII apostrophe and U+2019 (which ends a PowerShell literal) comes back exactly as given.
TEST(WindowsHooks, ShellLinkKeepsQuotesOfItsPaths) {
  TempDir dir;
  const std::filesystem::path folder = dir.path() / L"O\u2019Brien's \u2018files\u2019";
  std::filesystem::create_directories(folder);
  const std::filesystem::path target = folder / L"Vantrel.exe";
  std::ofstream(target) << "MZ";
  const std::filesystem::path link = folder / L"Vantrel.lnk";
  save_shell_link(link, {target, target, 0});
  const ShellLink back = read_shell_link(link);
  EXPECT_EQ(back.target, target);
  EXPECT_EQ(back.icon, target);
  EXPECT_EQ(back.icon_index, 0);
  EXPECT_THROW(read_shell_link(folder / L"missing.lnk"), OtherError);
}

// Helper programs run from the system folders: a program of the same name in the current
// folder (here a copy of the probe named cmd.exe, which answers its usage status) never runs.
TEST(WindowsHooks, HelpersStartFromTheSystemFolders) {
  TempDir dir;
  std::filesystem::copy_file(test::probe_path(), dir.path() / "cmd.exe");
  std::filesystem::copy_file(test::probe_path(), dir.path() / "explorer.exe");
  wchar_t before[MAX_PATH] = {};
  GetCurrentDirectoryW(MAX_PATH, before);
  ASSERT_TRUE(SetCurrentDirectoryW(dir.path().c_str()));
  const std::filesystem::path explorer = system_program("explorer");
  int status = -1;
  try {
    status = run_process({"cmd", "/c", "exit 7"}, std::chrono::seconds(60));
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
  }
  SetCurrentDirectoryW(before);
  EXPECT_EQ(status, 7);
  EXPECT_NE(explorer.parent_path(), dir.path());
  EXPECT_EQ(explorer.filename(), "explorer.exe");
  EXPECT_THROW(system_program("no-such-helper"), OtherError);
}

TEST(WindowsHooks, DropboxUnderLocalAppDataOrTheProfile) {
  TempDir dir;
  {
    const ScopedEnv local("LOCALAPPDATA", utf8(dir.path() / "local"));
    EXPECT_EQ(_dropbox_path(), dir.path() / "local" / "Vantrel" / "pending_send.txt");
  }
  const ScopedEnv unset("LOCALAPPDATA", std::nullopt);
  const ScopedEnv profile("USERPROFILE", utf8(dir.path() / "profile"));
  EXPECT_EQ(_dropbox_path(), dir.path() / "profile" / "Vantrel" / "pending_send.txt");
}

TEST(WindowsHooks, PathsCompareAsWindowsComparesNames) {
  const struct {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"C:\\Users\\Ann\\f.txt", "c:/users/ann//./F.TXT", true},
      {"C:\\Users\\\xc3\x89mile\\f.txt", "C:\\Users\\\xc3\xa9mile\\f.txt", true},
      {"C:\\Users\\Ann\\..\\f.txt", "C:\\Users\\f.txt", false},
      {"C:\\Users\\Ann\\f.txt", "C:\\Users\\Ann\\g.txt", false},
  };
  for (const auto& c : cases) EXPECT_EQ(paths_equal(from_utf8(c.a), from_utf8(c.b)), c.equal) << c.a << " vs " << c.b;
}

// A hidden top-level window titled "Vantrel" of this process, as the main window is while it
// sits in the notification area (or as another program's window with that title is).
class HiddenTitledWindow {
 public:
  HiddenTitledWindow() {
    WNDCLASSW window_class{};
    window_class.lpfnWndProc = DefWindowProcW;
    window_class.hInstance = module_;
    window_class.lpszClassName = L"VantrelTestWindow";
    RegisterClassW(&window_class);
    handle = CreateWindowExW(0, L"VantrelTestWindow", L"Vantrel", WS_OVERLAPPEDWINDOW, 0, 0, 200, 100, nullptr,
                             nullptr, module_, nullptr);
  }
  ~HiddenTitledWindow() {
    if (handle != nullptr) DestroyWindow(handle);
    UnregisterClassW(L"VantrelTestWindow", module_);
  }
  // Runs `launch` on another thread, as a later launch would, pumping this thread's window
  // messages meanwhile; returns its result.
  bool pump_while(const std::function<bool()>& launch) {
    std::atomic<int> result{-1};
    std::thread other([&] { result = launch() ? 1 : 0; });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (result < 0 && std::chrono::steady_clock::now() < deadline) {
      MSG message;
      while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    other.join();
    return result == 1;
  }
  HWND handle = nullptr;

 private:
  HINSTANCE module_ = GetModuleHandleW(nullptr);
};

TEST(WindowsHooks, ARunningInstanceIsAskedToComeForwardAndShowsItsOwnWindow) {
  auto guard = _acquire_single_instance();
  ASSERT_TRUE(guard && guard->holds_lock());
  std::atomic<int> raised{0};
  guard->on_raise_request([&] { ++raised; });
  // Another window with the title must not be shown from outside: the running instance shows
  // its own window when asked.
  HiddenTitledWindow other;
  if (other.handle == nullptr) GTEST_SKIP() << "no window station here (Wine without its null graphics driver)";
  EXPECT_TRUE(other.pump_while([] { return _bring_existing_to_front(); }));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (raised == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(raised, 1);
  EXPECT_FALSE(IsWindowVisible(other.handle)) << "a window was shown from outside the running instance";
  // A second request is served as well; after the guard is gone nobody answers the channel.
  EXPECT_TRUE(_bring_existing_to_front());
  while (raised == 1 && std::chrono::steady_clock::now() < deadline + std::chrono::seconds(10))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(raised, 2);
  guard.reset();
}

TEST(WindowsHooks, TheInstallersQuitRequestReachesOnlyTheQuitHandler) {
  auto guard = _acquire_single_instance();
  ASSERT_TRUE(guard && guard->holds_lock());
  std::atomic<int> raised{0};
  std::atomic<int> quits{0};
  guard->on_raise_request([&] { ++raised; });
  guard->on_quit_request([&] { ++quits; });
  // What packaging/windows/vantrel.nsi does: open the event by its name and set it.
  HANDLE quit = OpenEventW(EVENT_MODIFY_STATE, FALSE, L"Vantrel_Quit_Event");
  ASSERT_NE(quit, nullptr);
  ASSERT_TRUE(SetEvent(quit));
  CloseHandle(quit);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (quits == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(quits, 1);
  EXPECT_EQ(raised, 0);
  // Once the program is gone nobody serves the name: the installer's request finds nothing.
  guard.reset();
  EXPECT_EQ(OpenEventW(EVENT_MODIFY_STATE, FALSE, L"Vantrel_Quit_Event"), nullptr);
}

TEST(WindowsHooks, BringingToFrontShowsAHiddenWindowWithTheTitle) {
  // No instance serves the raise channel (an older version runs): its window is found by title.
  EXPECT_FALSE(_bring_existing_to_front()) << "no window titled Vantrel yet";
  HiddenTitledWindow window;
  if (window.handle == nullptr) GTEST_SKIP() << "no window station here (Wine without its null graphics driver)";
  ASSERT_FALSE(IsWindowVisible(window.handle));
  EXPECT_TRUE(window.pump_while([] { return _bring_existing_to_front(); }));
  EXPECT_TRUE(IsWindowVisible(window.handle));
  EXPECT_FALSE(IsIconic(window.handle));
}

}  // namespace
}  // namespace vantrel::platform
