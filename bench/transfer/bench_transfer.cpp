// vantrel-bench-transfer: one side of a transfer benchmark, run as its own process so that its
// peak resident memory can be read on its own. bench/transfer/run.sh drives it.
//
//   vantrel-bench-transfer receive DIR FILES PORTFILE   receive FILES files into DIR, then exit
//   vantrel-bench-transfer send HOST PORT FILE          send one file
//   vantrel-bench-transfer batch HOST PORT FOLDER       send a folder as one batch
//
// Each prints "peak_rss_kib N" (and the receiver "received N files") when it ends.
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>

#include "core/batch.h"
#include "core/log.h"
#include "core/receiver.h"
#include "core/sender.h"

namespace {

long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

int receive(const std::string& dir, long files, const std::string& port_file) {
  std::mutex mutex;
  std::condition_variable done;
  long completed = 0;
  long failed = 0;
  auto count = [&](bool ok) {
    std::lock_guard lock(mutex);
    (ok ? completed : failed) += 1;
    // Only the last file wakes the waiting thread: a wake-up per file would cost the receiving
    // process a context switch per file, which is the harness's cost, not the receiver's.
    if (completed + failed >= files) done.notify_all();
  };
  vantrel::receiver::FileReceiverServer server(
      dir, {.on_end = [&](const vantrel::transfer::FileRecord& file, const vantrel::transfer::Ending& ending) {
        const bool ok = ending.outcome == vantrel::transfer::Outcome::done;
        if (!ok) std::fprintf(stderr, "receive failed: %s: %s\n", file.name.c_str(), ending.detail.c_str());
        count(ok);
      }});
  const int port = server.start();
  {
    std::ofstream out(port_file + ".tmp");
    out << port << "\n";
  }
  std::filesystem::rename(port_file + ".tmp", port_file);
  std::unique_lock lock(mutex);
  // Bounded: a benchmark run never outlives ten minutes.
  done.wait_for(lock, std::chrono::minutes(10), [&] { return completed + failed >= files; });
  lock.unlock();
  server.stop();
  std::printf("received %ld files, %ld failed\npeak_rss_kib %ld\n", completed, failed, peak_rss_kib());
  return failed == 0 && completed == files ? 0 : 1;
}

int send_one(const std::string& host, int port, const std::string& file) {
  bool ok = false;
  vantrel::sender::FileSender sender(
      {.on_end = [&](const vantrel::transfer::FileRecord& record, const vantrel::transfer::Ending& ending) {
        ok = ending.outcome == vantrel::transfer::Outcome::done;
        if (!ok) std::fprintf(stderr, "send failed: %s: %s\n", record.name.c_str(), ending.detail.c_str());
      }});
  sender.send_file(host, static_cast<std::uint16_t>(port), file);
  sender.wait();
  std::printf("peak_rss_kib %ld\n", peak_rss_kib());
  return ok ? 0 : 1;
}

int send_batch(const std::string& host, int port, const std::string& folder) {
  std::atomic<long> failures{0};
  vantrel::batch::BatchSender batch(
      {.on_end = [&](const vantrel::transfer::FileRecord& file, const vantrel::transfer::Ending& ending) {
        if (ending.outcome == vantrel::transfer::Outcome::done) return;
        std::fprintf(stderr, "send failed: %s: %s\n", file.label.c_str(), ending.detail.c_str());
        failures += 1;
      }});
  const auto entries = vantrel::batch::expand_folder(folder);
  batch._send_files_sequential({host, static_cast<std::uint16_t>(port)}, entries);
  std::printf("sent %zu files\npeak_rss_kib %ld\n", entries.size(), peak_rss_kib());
  return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  vantrel::log::set_level(vantrel::log::Level::Warning);
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "receive" && argc == 5) return receive(argv[2], std::atol(argv[3]), argv[4]);
  if (mode == "send" && argc == 5) return send_one(argv[2], std::atoi(argv[3]), argv[4]);
  if (mode == "batch" && argc == 5) return send_batch(argv[2], std::atoi(argv[3]), argv[4]);
  std::fprintf(stderr,
               "usage: vantrel-bench-transfer receive DIR FILES PORTFILE | send HOST PORT FILE | "
               "batch HOST PORT FOLDER\n");
  return 2;
}
