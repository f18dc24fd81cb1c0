// Helpers of the platform tests: the probe process beside the test program, waiting for files.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/errors.h"
#include "platform/app_info.h"
#include "platform/process.h"

namespace vantrel::test {

// Time limit of one probe run.
inline constexpr std::chrono::milliseconds PROBE_TIMEOUT{60000};

inline std::filesystem::path probe_path() {
  const auto self = platform::current_executable();
  auto probe = self.parent_path() / "vantrel_platform_probe";
  probe += self.extension();  // ".exe" on Windows
  return probe;
}

// Runs the probe with `args` and returns its exit status. A probe that could not be started
// at all never ran, so starting it again is safe; Wine, with many processes starting at once on
// a loaded machine, now and then fails to bring one up ("internal error"). Three tries.
inline int run_probe(const std::vector<std::string>& args) {
  std::vector<std::string> argv{platform::utf8(probe_path())};
  argv.insert(argv.end(), args.begin(), args.end());
  for (int attempt = 1;; ++attempt) {
    try {
      return platform::run_process(argv, PROBE_TIMEOUT);
    } catch (const OtherError&) {
      if (attempt == 3) throw;
      std::this_thread::sleep_for(std::chrono::milliseconds(200 * attempt));
    }
  }
}

// Waits until `file` exists, at most `limit`.
inline bool wait_for_file(const std::filesystem::path& file, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::error_code ec;
  while (!std::filesystem::exists(file, ec)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace vantrel::test
