// vantrel-bench-pairing: how long a pairing takes from the press (the initiator's call) until
// both sides show the code, between the real receiver and the initiator over loopback in one
// process: the TCP connect, a full TLS handshake with both certificates, and the commitments and
// values each way. Both people answer yes at once, so each round also remembers the devices.
// Not part of pass/fail.
//
//   build/dev/bench/secure/vantrel-bench-pairing [--rounds R]
//
// Prints the median and the range over the rounds, in milliseconds.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include "core/log.h"
#include "core/receiver.h"
#include "core/secure/devices.h"
#include "core/secure/identity.h"
#include "core/secure/tls_stream.h"
#include "core/secure/trust.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace secure = vantrel::secure;
namespace receiver = vantrel::receiver;

// A scratch folder, removed at the end.
struct Scratch {
  std::filesystem::path path;
  explicit Scratch(const std::string& name)
      : path(std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()))) {
    std::filesystem::create_directories(path);
  }
  ~Scratch() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  int rounds = 20;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: vantrel-bench-pairing [--rounds R]\n");
      return 2;
    }
  }
  vantrel::log::set_level(vantrel::log::Level::Warning);
  Scratch here("vantrel-bench-pairing-here");
  Scratch there("vantrel-bench-pairing-there");
  const auto here_tls = std::make_shared<secure::TlsContext>(secure::Identity::generate());
  const auto there_tls = std::make_shared<secure::TlsContext>(secure::Identity::generate());
  const auto here_devices = secure::DeviceStore::load_shared(here.path);
  const auto there_devices = secure::DeviceStore::load_shared(there.path);

  std::mutex mutex;
  std::optional<Clock::time_point> shown_there;  // when the receiver's question came; guarded
  receiver::ReceiverHandlers handlers;
  handlers.on_question = [&](const std::shared_ptr<vantrel::consent::Question>& question) {
    {
      std::lock_guard lock(mutex);
      shown_there = Clock::now();
    }
    question->answer_pairing(true, "bench");
  };
  receiver::FileReceiverServer server(there.path / "downloads", std::move(handlers),
                                      {.tls = there_tls, .devices = there_devices});
  const auto port = static_cast<std::uint16_t>(server.start());

  std::vector<double> times;
  for (int round = 0; round < rounds; ++round) {
    {
      std::lock_guard lock(mutex);
      shown_there.reset();
    }
    const Clock::time_point pressed = Clock::now();
    Clock::time_point shown_here{};
    const secure::PairingResult result =
        secure::pair_with("127.0.0.1", port, *here_tls, *here_devices, "bench", [&](const secure::PairingQuestion&) {
          shown_here = Clock::now();
          return true;
        });
    if (result.outcome != secure::PairingOutcome::paired) {
      std::fprintf(stderr, "round %d did not pair\n", round);
      return 1;
    }
    std::lock_guard lock(mutex);
    if (!shown_there) {
      std::fprintf(stderr, "round %d: the receiver was not asked\n", round);
      return 1;
    }
    times.push_back(ms(std::max(shown_here, *shown_there) - pressed));
  }
  std::sort(times.begin(), times.end());
  std::printf("pairing, press to both codes shown, loopback, %d rounds: median %.2f ms (%.2f-%.2f)\n", rounds,
              times[times.size() / 2], times.front(), times.back());
  return 0;
}
