/*
 * Runs helper programs without a console window in three ways: waiting with a kill at the timeout,
 * waiting briefly and leaving the child running, or not waiting at all. All three go through
 * start, which fills a ProcessHandles owned by the caller. Its destructor closes the handles on
 * return or throw, and closing them does not end the child.
 */
#include <windows.h>

#include <algorithm>
#include <vector>

#include "core/errors.h"
#include "platform/app_info.h"
#include "platform/process.h"
#include "platform/windows/system_programs_windows.h"
#include "platform/windows/wide_windows.h"

namespace vantrel::platform {
namespace {

// ProcessHandles closes a started process's handles when they go.
struct ProcessHandles {
  PROCESS_INFORMATION info{};
  ~ProcessHandles() {
    if (info.hThread != nullptr) CloseHandle(info.hThread);
    if (info.hProcess != nullptr) CloseHandle(info.hProcess);
  }
};

// ProcThreadAttributes is an initialised attribute list, deleted when it goes.
class ProcThreadAttributes {
 public:
  explicit ProcThreadAttributes(DWORD count) {
    SIZE_T size = 0;
    // The first call has no list and is expected to fail; it only reports the size the buffer
    // needs.
    InitializeProcThreadAttributeList(nullptr, count, 0, &size);
    buffer_.resize(size);
    list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer_.data());
    if (!InitializeProcThreadAttributeList(list_, count, 0, &size)) list_ = nullptr;
  }
  ~ProcThreadAttributes() {
    if (list_ != nullptr) DeleteProcThreadAttributeList(list_);
  }
  // A copied list_ would point into the other object's buffer and be deleted twice.
  ProcThreadAttributes(const ProcThreadAttributes&) = delete;
  ProcThreadAttributes& operator=(const ProcThreadAttributes&) = delete;
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::vector<unsigned char> buffer_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

// Starts argv with its standard handles on the null device and no console window. The child
// inherits the null device and nothing else: the C runtime opens files inheritable, and a
// dropbox handle kept open in a child would block the poll's delete.
void start(const std::vector<std::string>& argv, ProcessHandles& handles) {
  if (argv.empty()) throw OtherError("cannot start an empty command");
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE null_device = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                   OPEN_EXISTING, 0, nullptr);
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  ProcThreadAttributes attributes(1);
  // Without the null device or the attribute list, the child is started with no inherited handles
  // at all instead of being given up.
  const bool pass_null = null_device != INVALID_HANDLE_VALUE && attributes.get() != nullptr &&
                         UpdateProcThreadAttribute(attributes.get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, &null_device,
                                                   sizeof null_device, nullptr, nullptr);
  DWORD flags = CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT;
  if (pass_null) {
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = startup.StartupInfo.hStdOutput = startup.StartupInfo.hStdError = null_device;
    startup.lpAttributeList = attributes.get();
    flags |= EXTENDED_STARTUPINFO_PRESENT;
  }
  // The program by its full path: CreateProcess would look in the current folder first.
  const std::filesystem::path program = system_program(argv[0]);
  std::vector<std::string> full = argv;
  full[0] = utf8(program);
  // CreateProcessW may write into the command line, so it is kept in a mutable string.
  std::wstring command_line = wide(windows_command_line(full));
  const BOOL ok = CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, pass_null, flags, nullptr, nullptr,
                                 &startup.StartupInfo, &handles.info);
  // Read before CloseHandle, which could overwrite the last error.
  const DWORD error = GetLastError();
  if (null_device != INVALID_HANDLE_VALUE) CloseHandle(null_device);
  if (!ok) throw OtherError("cannot start " + argv[0] + ": " + error_text(error));
}

// Clamps a limit to what the wait accepts: -5 ms becomes 0, a plain poll, and a huge value stops
// at INFINITE - 1, because INFINITE itself would wait forever.
DWORD to_wait(std::chrono::milliseconds limit) {
  return limit.count() <= 0 ? 0 : static_cast<DWORD>(std::min<long long>(limit.count(), INFINITE - 1));
}

// Called after a wait has seen the process end; one still running would report STILL_ACTIVE (259)
// as its code.
int exit_code(HANDLE process) {
  DWORD code = 0;
  GetExitCodeProcess(process, &code);
  return static_cast<int>(code);
}

}  // namespace

int run_process(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  ProcessHandles handles;
  start(argv, handles);
  if (WaitForSingleObject(handles.info.hProcess, to_wait(timeout)) == WAIT_OBJECT_0) return exit_code(handles.info.hProcess);
  // Termination is asynchronous, so the second wait gives the process up to 5 s to be gone before
  // the throw.
  TerminateProcess(handles.info.hProcess, 1);
  WaitForSingleObject(handles.info.hProcess, 5000);
  throw TimeoutError(argv[0] + " did not end within " + std::to_string(timeout.count()) + " ms");
}

// An empty result means the child was still running at the limit, not that it failed; a failed
// start throws.
std::optional<int> start_and_wait_briefly(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  ProcessHandles handles;
  start(argv, handles);
  if (WaitForSingleObject(handles.info.hProcess, to_wait(limit)) == WAIT_OBJECT_0) return exit_code(handles.info.hProcess);
  return std::nullopt;
}

void start_detached(const std::vector<std::string>& argv) {
  ProcessHandles handles;
  start(argv, handles);
}

}  // namespace vantrel::platform
