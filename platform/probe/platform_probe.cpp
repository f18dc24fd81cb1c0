// vantrel_platform_probe is the second process of the platform tests:
//   probe check                      exit 0 when this would be the first instance, 3 when not
//   probe hold <marker> <seconds>    takes the instance lock, creates <marker>, keeps the lock
//                                    until <marker> is deleted (exit 0) or the seconds pass
//                                    (exit 4); 3 when taken
//   probe launch [files...]          the launcher; 0 for a later launch (files handed off),
//                                    10 when it ran as the first instance
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/launcher.h"
#include "platform/single_instance.h"

namespace {

// Exit statuses of the probe.
constexpr int ANOTHER_INSTANCE = 3;
constexpr int RAN_AS_FIRST = 10;
constexpr int USAGE = 2;
constexpr int STILL_THERE = 4;

int hold(const std::filesystem::path& marker, int seconds) {
  auto guard = vantrel::platform::_acquire_single_instance();
  if (!guard) return ANOTHER_INSTANCE;
  // The marker appears whole: the test deletes it as soon as it sees it, and Windows refuses to
  // delete a file another process still has open.
  auto partial = marker;
  partial += ".part";
  std::ofstream(partial) << "held\n";
  std::error_code renamed;
  std::filesystem::rename(partial, marker, renamed);
  if (renamed) return USAGE;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  std::error_code ec;
  while (std::filesystem::exists(marker, ec) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return std::filesystem::exists(marker, ec) ? STILL_THERE : 0;
}

}  // namespace

int main(int argc, char** argv) {
  const auto args = vantrel::platform::command_line_args(argc, argv);
  if (args.size() < 2) return USAGE;
  const std::string command = args[1].string();
  if (command == "check") return vantrel::platform::_acquire_single_instance() ? 0 : ANOTHER_INSTANCE;
  if (command == "hold" && args.size() == 4) return hold(args[2], std::stoi(args[3].string()));
  if (command == "launch") {
    // The launcher sees its own path first, then the files.
    std::vector<std::filesystem::path> launcher_args{args[0]};
    launcher_args.insert(launcher_args.end(), args.begin() + 2, args.end());
    bool ran_app = false;
    vantrel::platform::LauncherSteps steps;
    steps.run_app = [&](std::vector<std::filesystem::path>, vantrel::platform::InstanceGuard&) { ran_app = true; };
    const int status = vantrel::platform::run_launcher(launcher_args, steps);
    return ran_app ? RAN_AS_FIRST : status;
  }
  return USAGE;
}
