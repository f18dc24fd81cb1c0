// Hostile peers against the receiver, and the resources it leaves behind: open descriptors
// and threads are counted through /proc, so these tests run on Linux only.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <thread>

#include "core/fs/names.h"
#include "core/receiver.h"
#include "tests/core/receiver_harness.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace vantrel {
namespace {

namespace stdfs = std::filesystem;
using test::Events;
using test::offer_bytes;
using test::Peer;

std::size_t count_entries(const char* folder) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : stdfs::directory_iterator(folder)) ++n;
  return n;
}

// Kibibytes of address space this process has mapped (VmSize in /proc/self/status).
std::size_t mapped_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmSize:")) return std::stoul(line.substr(7));
  return 0;
}

// ProcessResources is a reading of this process's open descriptors and threads.
struct ProcessResources {
  std::size_t descriptors = count_entries("/proc/self/fd");
  std::size_t threads = count_entries("/proc/self/task");
};

// The reading to return to. A sanitizer may start a helper thread of its own along with the
// process's first extra thread, so one thread is started and joined before reading.
ProcessResources baseline() {
  std::thread([] {}).join();
  return ProcessResources();
}

// Waits (at most 10 s) until `ready` holds.
bool eventually(const std::function<bool()>& ready) {
  for (int i = 0; i < 1000; ++i) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return ready();
}

std::string be16(std::size_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v & 0xff)}; }

TEST(ReceiverHostile, BurstOfHostilePeersLeavesNothingBehind) {
  test::TempDir tmp;
  const stdfs::path dl = tmp.path() / "dl";
  const stdfs::path outside = tmp.path() / "outside";
  stdfs::create_directories(outside);
  test::LogCapture logs;
  Events events;
  const ProcessResources before = baseline();

  std::string deep;
  for (int i = 0; i < 32000; ++i) deep += "a/";
  deep += "z";  // 64,001 bytes, far longer than any path
  const std::string absolute = fs::path_to_utf8(outside / "evil-absolute.txt");
  const std::string header = "VANT\x01\x01";
  // The wire bytes of each hostile peer; all of them close right after sending.
  const std::vector<std::string> hostile = {
      "GET / HTTP/1.1\r\nHost: x\r\n\r\n",
      "VANT\x02\x01",
      "VAN",
      "VANT\x01",
      header + be16(100) + "short",
      header + be16(3) + "a\xff" "b" + std::string(16, '\0'),
      offer_bytes("../../outside/evil-dots.txt", 4) + "EVIL",
      offer_bytes(absolute, 4) + "EVIL",
      offer_bytes("..\\..\\outside\\evil-backslash.txt", 4) + "EVIL",
      offer_bytes("C:\\outside\\evil-drive.txt", 4) + "EVIL",
      offer_bytes(std::string("x\0/../../outside/evil-nul.txt", 29), 4) + "EVIL",
      offer_bytes("..", 4) + "EVIL",
      offer_bytes(std::string(65535, 'a'), 4) + "EVIL",
      offer_bytes(deep, 4) + "EVIL",
      offer_bytes("huge.bin", 18446744073709551615ULL),
      offer_bytes("short-data.bin", 1000) + "only a little",
      "",  // opened and dropped at once
      "",
      "",
      "",
  };

  receiver::ReceiverEnvironment env;
  env.handshake_timeout = std::chrono::milliseconds(300);
  env.transfer_timeout = std::chrono::milliseconds(300);
  env.free_space = [](const stdfs::path&) -> std::uint64_t { return 1ULL << 40; };
  // Every peer here comes from one address, one after another, and a loaded machine may still be
  // ending earlier connections when the next arrives: the per-address limit has its own test.
  env.max_connections_per_address = env.max_connections;
  auto server = test::make_server(events, dl, {}, env);
  server->start();

  std::vector<std::unique_ptr<Peer>> stalled;
  {
    // Stalled in the handshake and in the data phase, held open while the rest goes on.
    stalled.push_back(std::make_unique<Peer>(server->port));
    stalled.back()->send("VANT\x01\x01" + be16(20) + "stalled");
    stalled.push_back(std::make_unique<Peer>(server->port));
    stalled.back()->send(offer_bytes("stalled-data.bin", 100) + "0123456789");
  }
  // Each peer is admitted before the next connects: the listen backlog is bounded, and a full
  // backlog makes the system delay new connections by whole seconds.
  const auto admitted = [&] {
    std::size_t n = 0;
    for (const auto& line : logs.lines()) n += line.find("INFO: Connection from ") != std::string::npos;
    return n;
  };
  for (const auto& wire : hostile) {
    const std::size_t opened = admitted() + 1;
    Peer peer(server->port);
    peer.send_quietly(wire);
    ASSERT_TRUE(eventually([&] { return admitted() >= opened; }));
  }

  const std::string good = test::pattern(3 * 262144 + 17);
  {
    Peer peer(server->port);
    peer.send(offer_bytes("good.bin", good.size()));
    ASSERT_EQ(peer.response(), protocol::CMD_ACCEPT);
    peer.send(good);
  }
  // Every connection ends with one line: saved, or its failure (reported as well only when
  // its offer was complete).
  const std::size_t connections = stalled.size() + hostile.size() + 1;
  const auto ended = [&] {
    std::size_t n = 0;
    for (const auto& line : logs.lines()) {
      n += line.find("INFO: Saved: ") != std::string::npos ||
           line.find("ERROR: Connection lost during ") != std::string::npos ||
           line.find("ERROR: Error handling ") != std::string::npos ||
           line.find("ERROR: Insufficient disk space") != std::string::npos;
    }
    return n;
  };
  ASSERT_TRUE(eventually([&] { return ended() >= connections; })) << ended() << " of " << connections;
  std::size_t offered = 0;
  for (const auto& line : logs.lines()) offered += line.find("INFO: Offer: ") != std::string::npos;
  ASSERT_TRUE(events.wait_outcomes(offered));
  stalled.clear();

  const auto done = events.snapshot(events.completed);
  bool good_saved = false;
  for (const auto& c : done) {
    if (c.name == "good.bin") {
      good_saved = true;
      EXPECT_EQ(test::TempDir::read(c.path), good);
    }
  }
  EXPECT_TRUE(good_saved);
  EXPECT_EQ(done.size(), 9u);  // good.bin and the eight names that decode

  // Every name stayed inside the folder, and nothing failed without a report.
  EXPECT_TRUE(stdfs::is_empty(outside));
  for (auto it = stdfs::recursive_directory_iterator(tmp.path()); it != stdfs::recursive_directory_iterator(); ++it) {
    const auto& p = it->path();
    EXPECT_TRUE(p == dl || p == outside || fs::is_inside(dl, p)) << p;
    EXPECT_FALSE(it->is_symlink()) << p;
  }
  EXPECT_TRUE(stdfs::exists(dl / "z"));
  EXPECT_TRUE(stdfs::exists(dl / std::string(255, 'a')));
  EXPECT_FALSE(stdfs::exists(dl / "short-data.bin"));  // partial files are removed
  EXPECT_FALSE(stdfs::exists(dl / "stalled-data.bin"));
  EXPECT_FALSE(stdfs::exists(dl / "huge.bin"));

  server.reset();
  const auto settled = [&] {
    const ProcessResources now;
    return now.descriptors == before.descriptors && now.threads == before.threads;
  };
  EXPECT_TRUE(eventually(settled)) << "descriptors " << ProcessResources().descriptors << " (from "
                                   << before.descriptors << "), threads " << ProcessResources().threads
                                   << " (from " << before.threads << ")";
}

// DescriptorLimit lowers this process's soft limit of open descriptors while it lives and fills
// every free slot below it but `left` with copies of standard error.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(int left) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = ProcessResources().descriptors + 8;
    ::setrlimit(RLIMIT_NOFILE, &lowered);
    for (int fd; (fd = ::dup(2)) >= 0;) fillers_.push_back(fd);
    for (int i = 0; i < left && !fillers_.empty(); ++i) {
      ::close(fillers_.back());
      fillers_.pop_back();
    }
  }
  ~DescriptorLimit() {
    for (const int fd : fillers_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  DescriptorLimit(const DescriptorLimit&) = delete;
  DescriptorLimit& operator=(const DescriptorLimit&) = delete;

 private:
  rlimit saved_{};
  std::vector<int> fillers_;
};

TEST(ReceiverHostile, AcceptOutlivesRunningOutOfDescriptors) {
  test::TempDir tmp;
  test::LogCapture logs;
  Events events;
  const ProcessResources before = baseline();
  auto server = test::make_server(events, tmp.path() / "dl");
  server->start();
  const auto admitted = [&] { return logs.count("INFO: Connection from "); };

  // Idle peers of one address hold connections that never send their offer.
  std::vector<std::unique_ptr<Peer>> idle;
  for (std::size_t i = 1; i <= 4; ++i) {
    idle.push_back(std::make_unique<Peer>(server->port, "127.0.0.2"));
    ASSERT_TRUE(eventually([&] { return admitted() == i; }));
  }
  {
    // One descriptor left: the next peer's own socket takes it, so the server's accept finds none.
    const DescriptorLimit limit(1);
    Peer peer(server->port, "127.0.0.3");
    peer.send(offer_bytes("through.txt", 5));
    ASSERT_EQ(peer.response(), protocol::CMD_ACCEPT);
    peer.send("hello");
    ASSERT_TRUE(events.wait([&] { return !events.completed.empty(); })) << [&] {
      std::string all;
      for (const auto& line : logs.lines()) all += line + "\n";
      return all;
    }();
  }
  EXPECT_EQ(logs.count("ERROR: Accepting a connection failed: [Errno 24]"), 1u);
  EXPECT_TRUE(logs.contains("WARNING: Out of resources: closed the waiting connection from 127.0.0.2"));
  EXPECT_EQ(test::TempDir::read(events.snapshot(events.completed).at(0).path), "hello");

  idle.clear();
  server.reset();
  EXPECT_TRUE(eventually([&] {
    const ProcessResources now;
    return now.descriptors == before.descriptors && now.threads == before.threads;
  }));
}

TEST(ReceiverHostile, FinishedConnectionThreadsAreReapedWhileRunning) {
  test::TempDir tmp;
  test::LogCapture logs;
  Events events;
  const ProcessResources before = baseline();
  auto server = test::make_server(events, tmp.path() / "dl");
  server->start();
  const auto serve = [&](int count) {
    for (int i = 0; i < count; ++i) {
      Peer peer(server->port);
      peer.send("nonsense");
      ASSERT_TRUE(peer.closed_silently());  // no offer: the log line alone
    }
    // Only the accept thread remains once the loop has gone round.
    EXPECT_TRUE(eventually([&] { return ProcessResources().threads == before.threads + 1; }));
  };
  serve(40);
  const std::size_t mapped = mapped_kib();
  serve(40);
  // A thread that ended but was never joined keeps its stack (8 MiB each by default) mapped,
  // so without reaping the second round alone would add some 320 MiB.
  EXPECT_LT(mapped_kib() - mapped, 80u * 1024) << "KiB mapped by the second round";
}

TEST(ReceiverHostile, DestructorEndsTransfersThatStall) {
  test::TempDir tmp;
  const stdfs::path dl = tmp.path() / "dl";
  test::LogCapture logs;
  Events events;
  const ProcessResources before = baseline();
  {
    // The protocol's own time limits: only the destructor can end this connection quickly.
    auto server = test::make_server(events, dl);
    server->start();
    Peer peer(server->port);
    peer.send(offer_bytes("held.bin", 100) + "0123456789");
    ASSERT_EQ(peer.response(), protocol::CMD_ACCEPT);
    ASSERT_TRUE(events.wait([&] { return !events.progress.empty(); }));
    server.reset();
    const auto failed = events.snapshot(events.failed);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].message, "Connection lost: Connection closed at 10/100 bytes");
    EXPECT_TRUE(stdfs::is_empty(dl));
  }
  EXPECT_TRUE(eventually([&] {
    const ProcessResources now;
    return now.descriptors == before.descriptors && now.threads == before.threads;
  }));
}

TEST(ReceiverHostile, FolderSwappedForALinkNeverLeadsOut) {
  // A local process swaps a folder of the download folder for a link to elsewhere and back, as
  // fast as it can, while files are saved into that folder: whenever the swap lands between
  // choosing the save path and creating the file, a file that follows the path leaves.
  test::TempDir tmp;
  const stdfs::path dl = tmp.path() / "dl";
  const stdfs::path outside = tmp.path() / "outside";
  stdfs::create_directories(dl / "sub");
  stdfs::create_directories(outside);
  stdfs::create_directory_symlink(outside, dl / "spare");
  test::LogCapture logs;
  Events events;
  auto server = test::make_server(events, dl);
  server->start();

  const std::string sub = dl / "sub", spare = dl / "spare";
  // One atomic exchange: "sub" is always there, a folder or a link.
  const auto swap = [&] { return ::renameat2(AT_FDCWD, sub.c_str(), AT_FDCWD, spare.c_str(), RENAME_EXCHANGE); };
  if (swap() != 0 || swap() != 0) GTEST_SKIP() << "no atomic exchange here: " << std::strerror(errno);
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    for (int i = 0; i < 50'000'000 && !stop; ++i) swap();
  });
  constexpr int kFiles = 1000;
  for (int i = 0; i < kFiles; ++i) {
    Peer peer(server->port);
    peer.send(offer_bytes("sub/f" + std::to_string(i) + ".txt", 1));
    ASSERT_EQ(peer.response(), protocol::CMD_ACCEPT);
    peer.send("x");
    ASSERT_TRUE(events.wait_outcomes(static_cast<std::size_t>(i) + 1));
  }
  stop = true;
  swapper.join();
  server.reset();

  EXPECT_EQ(events.snapshot(events.completed).size(), static_cast<std::size_t>(kFiles));
  EXPECT_TRUE(stdfs::is_empty(outside));
  std::size_t saved = 0;
  for (const auto& entry : stdfs::recursive_directory_iterator(dl)) saved += entry.is_regular_file();
  EXPECT_EQ(saved, static_cast<std::size_t>(kFiles));
}

TEST(ReceiverLinux, DefaultFolderIsDownloadsVantrelUnderHome) {
  const char* home = std::getenv("HOME");
  ASSERT_NE(home, nullptr);
  EXPECT_EQ(receiver::DEFAULT_DOWNLOAD_DIR, stdfs::path(home) / "Downloads" / "Vantrel");
}

}  // namespace
}  // namespace vantrel
