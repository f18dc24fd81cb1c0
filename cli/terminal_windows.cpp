// Windows terminal layer: console modes for the terminal, a console control handler that sets
// a manual-reset event, and key-event reads with our own echo for timed answers.
#include <windows.h>
#include <shellapi.h>

#include <atomic>
#include <cstdio>
#include <mutex>

#include "cli/terminal.h"
#include "core/sys/wide.h"
#include "core/text.h"

namespace vantrel::cli::term {
namespace {

std::atomic<bool> g_interrupted{false};
std::atomic<int> g_signal_count{0};
HANDLE g_wake_event = nullptr;  // manual reset: once set it stays set for every later wait
HANDLE g_stopped_event = nullptr;  // manual reset: set once the program's stop is complete
std::once_flag g_install_once;
std::mutex g_input_mutex;
std::string g_input_rest;  // piped input after the line last returned; guarded by g_input_mutex

// How long a closing console waits for the stop, in milliseconds: within the five seconds
// Windows gives a console control handler before it ends the process.
constexpr DWORD CLOSE_GRACE_MS = 4500;
// Piped input has no wait handle that reports data, so it is polled at this interval (ms).
constexpr DWORD PIPE_POLL_MS = 50;

HANDLE handle_of(Stream stream) {
  return GetStdHandle(stream == Stream::Out ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
}

bool is_console(HANDLE handle) {
  DWORD mode = 0;
  return handle != nullptr && handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode) != 0;
}

BOOL WINAPI on_control(DWORD kind) {
  const bool ending = kind == CTRL_CLOSE_EVENT || kind == CTRL_LOGOFF_EVENT || kind == CTRL_SHUTDOWN_EVENT;
  if (kind != CTRL_C_EVENT && kind != CTRL_BREAK_EVENT && !ending) return FALSE;
  g_interrupted.store(true);
  // A second Ctrl-C ends the program at once; a closing console ends it anyway.
  if (g_signal_count.fetch_add(1) >= 1 && !ending) ExitProcess(130);
  if (g_wake_event != nullptr) SetEvent(g_wake_event);
  // The system ends the process as soon as this returns (or after its own grace of about five
  // seconds), so the handler's thread holds it until the main thread has finished its stop.
  if (ending && g_stopped_event != nullptr) WaitForSingleObject(g_stopped_event, CLOSE_GRACE_MS);
  return TRUE;
}

DWORD millis_until(std::chrono::steady_clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
  if (left <= 0) return 0;
  return left > 0x7ffffffe ? 0x7ffffffe : static_cast<DWORD>(left);
}

void echo(HANDLE out, const wchar_t* text, DWORD length) {
  DWORD written = 0;
  if (is_console(out)) WriteConsoleW(out, text, length, &written, nullptr);
}

// Reads key events from the console until Enter, echoing what is typed.
LineRead read_console_line(HANDLE input, std::chrono::steady_clock::time_point deadline) {
  HANDLE out = GetStdHandle(STD_ERROR_HANDLE);
  std::wstring line;
  while (true) {  // bounded by the deadline
    if (g_interrupted.load()) return {LineRead::Kind::Interrupted, {}};
    const DWORD left = millis_until(deadline);
    if (left == 0) return {LineRead::Kind::TimedOut, {}};
    HANDLE handles[2] = {input, g_wake_event};
    const DWORD rc = WaitForMultipleObjects(g_wake_event != nullptr ? 2 : 1, handles, FALSE, left);
    if (rc == WAIT_TIMEOUT) continue;
    if (rc != WAIT_OBJECT_0) continue;
    INPUT_RECORD records[32];
    DWORD count = 0;
    if (!ReadConsoleInputW(input, records, 32, &count)) return {LineRead::Kind::Closed, {}};
    for (DWORD i = 0; i < count; ++i) {
      if (records[i].EventType != KEY_EVENT || !records[i].Event.KeyEvent.bKeyDown) continue;
      const wchar_t ch = records[i].Event.KeyEvent.uChar.UnicodeChar;
      if (ch == L'\r') {
        echo(out, L"\r\n", 2);
        return {LineRead::Kind::Line, sys::narrow(line)};
      }
      if (ch == L'\b') {
        if (!line.empty()) {
          line.pop_back();
          echo(out, L"\b \b", 3);
        }
      } else if (ch >= L' ') {
        line.push_back(ch);
        echo(out, &ch, 1);
      }
    }
  }
}

bool take_line(std::string& line) {
  const auto end = g_input_rest.find('\n');
  if (end == std::string::npos) return false;
  line = g_input_rest.substr(0, end);
  g_input_rest.erase(0, end + 1);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return true;
}

// Reads piped or redirected input, polling for data until the deadline.
LineRead read_stream_line(HANDLE input, std::chrono::steady_clock::time_point deadline) {
  LineRead result;
  if (take_line(result.text)) return {LineRead::Kind::Line, result.text};
  const bool is_pipe = GetFileType(input) == FILE_TYPE_PIPE;
  while (true) {  // bounded by the deadline
    if (g_interrupted.load()) return {LineRead::Kind::Interrupted, {}};
    const DWORD left = millis_until(deadline);
    if (left == 0) return {LineRead::Kind::TimedOut, {}};
    if (is_pipe) {
      DWORD available = 0;
      if (!PeekNamedPipe(input, nullptr, 0, nullptr, &available, nullptr)) available = 1;  // broken: read sees EOF
      if (available == 0) {
        if (g_wake_event != nullptr) WaitForSingleObject(g_wake_event, left < PIPE_POLL_MS ? left : PIPE_POLL_MS);
        continue;
      }
    }
    char buffer[512];
    DWORD n = 0;
    if (!ReadFile(input, buffer, sizeof buffer, &n, nullptr) || n == 0) {
      if (g_input_rest.empty()) return {LineRead::Kind::Closed, {}};
      result.text = std::move(g_input_rest);
      g_input_rest.clear();
      return {LineRead::Kind::Line, result.text};
    }
    g_input_rest.append(buffer, n);
    if (take_line(result.text)) return {LineRead::Kind::Line, result.text};
  }
}

}  // namespace

bool is_terminal(Stream stream) { return is_console(handle_of(stream)); }

bool input_is_terminal() { return is_console(GetStdHandle(STD_INPUT_HANDLE)); }

int width(Stream stream) {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (GetConsoleScreenBufferInfo(handle_of(stream), &info)) {
    const int columns = info.srWindow.Right - info.srWindow.Left + 1;
    if (columns > 0) return columns;
  }
  return 80;
}

void prepare_streams() {
  SetConsoleOutputCP(CP_UTF8);
  for (Stream stream : {Stream::Out, Stream::Err}) {
    HANDLE handle = handle_of(stream);
    DWORD mode = 0;
    if (is_console(handle) && GetConsoleMode(handle, &mode)) {
      SetConsoleMode(handle, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
    }
  }
}

std::vector<std::string> arguments(int, char**) {
  std::vector<std::string> out;
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) return out;
  // Not sys::narrow(), which turns a lone surrogate into U+FFFD: the argument would then name
  // another file. The exact form lets the parser refuse it.
  static_assert(sizeof(wchar_t) == sizeof(char16_t));
  for (int i = 1; i < count; ++i) out.push_back(text::utf8_from_utf16(reinterpret_cast<const char16_t*>(wide[i])));
  LocalFree(wide);
  return out;
}

void install_interrupt_handler() {
  std::call_once(g_install_once, [] {
    g_wake_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    g_stopped_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    SetConsoleCtrlHandler(on_control, TRUE);
  });
}

bool interrupted() { return g_interrupted.load(); }

void stop_complete() {
  if (g_stopped_event != nullptr) SetEvent(g_stopped_event);
}

void request_interrupt() {
  g_interrupted.store(true);
  if (g_wake_event != nullptr) SetEvent(g_wake_event);
}

bool wait_for_interrupt(std::chrono::milliseconds limit) {
  if (g_interrupted.load()) return true;
  if (g_wake_event == nullptr) {
    Sleep(static_cast<DWORD>(limit.count() > 0 ? limit.count() : 0));
  } else {
    WaitForSingleObject(g_wake_event, static_cast<DWORD>(limit.count() > 0 ? limit.count() : 0));
  }
  return g_interrupted.load();
}

void discard_pending_input() {
  std::lock_guard lock(g_input_mutex);
  g_input_rest.clear();
  HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  if (is_console(input)) FlushConsoleInputBuffer(input);
}

LineRead read_line(std::chrono::steady_clock::time_point deadline) {
  std::lock_guard lock(g_input_mutex);
  HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  if (input == nullptr || input == INVALID_HANDLE_VALUE) return {LineRead::Kind::Closed, {}};
  if (is_console(input)) return read_console_line(input, deadline);
  return read_stream_line(input, deadline);
}

}  // namespace vantrel::cli::term
