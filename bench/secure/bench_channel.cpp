// vantrel-bench-channel: the encrypted channel beside the plain socket over loopback, in one
// process: the speed of one file's data sent with send_file through each (the file on tmpfs), the
// processor time both ends spend on it, and the time of a full and of a resumed TLS handshake.
// Not part of pass/fail.
//
//   build/dev/bench/secure/vantrel-bench-channel [--mib N] [--rounds R] [--handshakes H]
//
// Prints the median of the rounds for each channel, then the encrypted/plain ratios.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/fs/file.h"
#include "core/net/socket.h"
#include "core/secure/tls_stream.h"

namespace {

using namespace std::chrono_literals;
using vantrel::net::Socket;
using vantrel::net::Stream;
using vantrel::secure::Identity;
using vantrel::secure::TlsContext;
using vantrel::secure::TlsStream;

constexpr std::chrono::milliseconds LIMIT = 60s;
constexpr std::size_t SEND_STEP = 262144;  // bytes per send_file call, as the sender sends chunks

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

struct Pair {
  std::unique_ptr<Stream> client;
  std::unique_ptr<Stream> server;
};

// A connected pair over loopback, plain or encrypted (`peer` names the client's session store
// entry; empty: no resumption).
Pair connect(Socket& listener, TlsContext* client_tls, TlsContext* server_tls, const std::string& peer) {
  Pair pair;
  std::thread accept([&] {
    auto accepted = listener.accept();
    if (!accepted) std::abort();
    accepted->socket.set_timeout(LIMIT);
    if (server_tls == nullptr) {
      pair.server = std::make_unique<Socket>(std::move(accepted->socket));
    } else {
      pair.server = std::make_unique<TlsStream>(TlsStream::accept(*server_tls, std::move(accepted->socket), LIMIT));
    }
  });
  Socket socket = Socket::tcp();
  socket.set_timeout(LIMIT);
  socket.connect("127.0.0.1", listener.local_endpoint().port);
  if (client_tls == nullptr) {
    pair.client = std::make_unique<Socket>(std::move(socket));
  } else {
    pair.client = std::make_unique<TlsStream>(TlsStream::connect(*client_tls, std::move(socket), peer, LIMIT));
  }
  accept.join();
  return pair;
}

struct Round {
  double seconds;
  double cpu;
};

Round send_once(Pair& pair, vantrel::fs::File& file, std::uint64_t size) {
  const double cpu_before = cpu_seconds();
  const auto start = std::chrono::steady_clock::now();
  std::thread receiver([&] {
    std::vector<char> buffer(SEND_STEP);
    std::uint64_t got = 0;
    while (got < size) {
      const std::size_t n = pair.server->receive(buffer.data(), buffer.size());
      if (n == 0) std::abort();
      got += n;
    }
  });
  for (std::uint64_t sent = 0; sent < size;) {
    sent += pair.client->send_file(file, sent, static_cast<std::size_t>(std::min<std::uint64_t>(SEND_STEP, size - sent)));
  }
  receiver.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return {seconds, cpu_seconds() - cpu_before};
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t mib = 1024;
  int rounds = 5;
  int handshakes = 200;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    const long value = std::strtol(argv[i + 1], nullptr, 10);
    if (value <= 0) return 2;
    if (option == "--mib") mib = static_cast<std::uint64_t>(value);
    else if (option == "--rounds") rounds = static_cast<int>(value);
    else if (option == "--handshakes") handshakes = static_cast<int>(value);
    else return 2;
  }
  const std::uint64_t size = mib << 20;
  const std::filesystem::path path = "/dev/shm/vantrel-bench-channel-" + std::to_string(::getpid());
  {
    std::vector<char> block(1 << 20);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + i / 251);
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (out == nullptr) return 1;
    for (std::uint64_t i = 0; i < mib; ++i) std::fwrite(block.data(), 1, block.size(), out);
    std::fclose(out);
  }
  vantrel::fs::File file = vantrel::fs::File::open_read(path);

  const Identity client_identity = Identity::generate();
  const Identity server_identity = Identity::generate();
  TlsContext client_tls(client_identity);
  TlsContext server_tls(server_identity);
  Socket listener = Socket::tcp();
  listener.bind("127.0.0.1", 0);
  listener.listen(16);
  listener.set_timeout(LIMIT);

  double speed[2] = {};
  double cpu[2] = {};
  for (int encrypted = 0; encrypted < 2; ++encrypted) {
    std::vector<double> speeds;
    std::vector<double> cpus;
    for (int r = 0; r < rounds; ++r) {
      Pair pair = encrypted ? connect(listener, &client_tls, &server_tls, "") : connect(listener, nullptr, nullptr, "");
      const Round round = send_once(pair, file, size);
      speeds.push_back(static_cast<double>(size) / (1 << 20) / round.seconds);
      cpus.push_back(round.cpu / (static_cast<double>(size) / (1 << 30)));
    }
    speed[encrypted] = median(speeds);
    cpu[encrypted] = median(cpus);
    std::printf("%-10s %8.0f MiB/s  %6.2f s of processor time per GiB (both ends)\n",
                encrypted ? "encrypted" : "plain", speed[encrypted], cpu[encrypted]);
  }
  std::printf("ratio      %8.2f x speed, %.2f x processor time\n", speed[1] / speed[0], cpu[1] / cpu[0]);

  // Handshakes: a connection to a peer never seen, and one that resumes the last session.
  double handshake_ms[2] = {};
  for (int resumed = 0; resumed < 2; ++resumed) {
    std::vector<double> times;
    for (int i = 0; i < handshakes; ++i) {
      const auto start = std::chrono::steady_clock::now();
      Pair pair = connect(listener, &client_tls, &server_tls, resumed ? "peer" : "");
      times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
      // The server's tickets reach the client with the first bytes it reads.
      char byte = 'x';
      pair.server->send_all(&byte, 1);
      pair.client->receive(&byte, 1);
      if (resumed && i > 0 && !static_cast<TlsStream&>(*pair.client).resumed()) std::fprintf(stderr, "not resumed\n");
    }
    handshake_ms[resumed] = median(times);
  }
  std::printf("handshake  %8.2f ms full, %.2f ms resumed (connect included, medians of %d)\n", handshake_ms[0],
              handshake_ms[1], handshakes);
  std::filesystem::remove(path);
  return 0;
}
