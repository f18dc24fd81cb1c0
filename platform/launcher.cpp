/*
 * Orders the start so that each step finds what it needs: logging first, then the language, then
 * the files, and the instance lock last, because its result decides whether the files go to
 * run_app or to the process already running.
 */
#include "platform/launcher.h"

#include <system_error>

#include "core/log.h"
#include "platform/dropbox.h"

namespace vantrel::platform {

void setup_log() {
  log::set_sink({});
  log::set_level(log::Level::Info);
}

std::vector<std::filesystem::path> _collect_cli_files(const std::vector<std::filesystem::path>& args) {
  std::vector<std::filesystem::path> files;
  for (std::size_t i = 1; i < args.size(); ++i) {
    std::error_code ec;
    // The error_code overloads report a failed lookup as false or through ec, so one unreadable
    // argument is skipped and the rest still load.
    if (args[i].empty() || !std::filesystem::is_regular_file(args[i], ec)) continue;
    auto resolved = std::filesystem::canonical(args[i], ec);
    if (ec) continue;
    files.push_back(std::move(resolved));
  }
  return files;
}

int run_launcher(const std::vector<std::filesystem::path>& args, const LauncherSteps& steps) {
  setup_log();
  if (steps.select_language) steps.select_language();
  std::vector<std::filesystem::path> files = _collect_cli_files(args);
  std::optional<InstanceGuard> guard = _acquire_single_instance();
  // Empty means another process holds the lock; a guard without a lock still counts as the first
  // instance.
  if (!guard) {
    if (!files.empty()) _handoff_files_to_running_instance(files);
    _bring_existing_to_front();
    return 0;
  }
  // The guard's destructor frees the lock after the event loop, also when run_app throws.
  if (steps.run_app) steps.run_app(std::move(files), *guard);
  guard->release();
  return 0;
}

}  // namespace vantrel::platform
