// vantrel-discovery-node: one DiscoveryManager on its own, for tests and benchmarks that put it
// next to other mDNS stacks inside test network namespaces.
//
//   vantrel-discovery-node --name NAME --port PORT [--platform WORD] [--par N] [--id HINT] [--seconds N]
//
// --par announces that many files of a batch taken at once (the TXT key par), by default as many
// as a receiver of ours takes; --par 0 announces none, as peers that do not know the key. --id
// announces encrypted connections with that device id hint (the TXT keys enc and id), whatever
// listens on the port.
//
// Standard output carries one JSON object per line, each with "ev" and "t" (CLOCK_MONOTONIC in
// seconds, the clock of Python's time.monotonic(), so other processes can compare times):
//   {"ev":"starting"}                     before start()
//   {"ev":"registered","name":FULL}       start() returned; FULL is the name in use
//   {"ev":"peers","peers":[{name,host,port,platform}...]}   each on_peers_changed
//   {"ev":"log","line":LINE}              each log line (also written to standard error)
//   {"ev":"error","what":TEXT}            start() failed
//   {"ev":"stopped","peers":[...]}        after stop()
// The node stops on SIGTERM or SIGINT, when standard input reaches its end, or after N seconds.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/discovery.h"
#include "core/log.h"
#include "core/receiver.h"

namespace {

using vantrel::discovery::DiscoveredPeer;

// Default life of the node when --seconds is not given, seconds.
constexpr double DEFAULT_SECONDS = 30.0;
// How often the main loop looks at signals, standard input and the deadline, milliseconds.
constexpr int POLL_SLICE_MS = 50;

std::mutex out_mutex;

double monotonic_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", byte);
          out += buf;
        } else {
          out += c;  // UTF-8 passes through; a reader decodes it leniently
        }
    }
  }
  return out + "\"";
}

std::string json_peers(const std::vector<DiscoveredPeer>& peers) {
  std::string out = "[";
  for (const auto& p : peers) {
    if (out.size() > 1) out += ",";
    out += "{\"name\":" + json_string(p.name) + ",\"host\":" + json_string(p.host) +
           ",\"port\":" + std::to_string(p.port) + ",\"platform\":" + json_string(p.platform) + "}";
  }
  return out + "]";
}

// Writes one event line; `fields` is either empty or starts with a comma.
void emit(std::string_view ev, const std::string& fields = {}) {
  char stamp[48];
  std::snprintf(stamp, sizeof stamp, "%.6f", monotonic_seconds());
  std::lock_guard lock(out_mutex);
  std::string line = "{\"ev\":" + json_string(ev) + ",\"t\":" + stamp + fields + "}\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// Options are the command line's values.
struct Options {
  std::optional<std::string> name;
  int port = 0;
  std::string platform = "pc";
  std::size_t par = vantrel::receiver::FILES_IN_FLIGHT;
  std::string id;
  double seconds = DEFAULT_SECONDS;
};

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr,
               "vantrel-discovery-node: %s\n"
               "usage: vantrel-discovery-node --name NAME --port PORT [--platform WORD] [--par N] [--id HINT] "
               "[--seconds N]\n",
               why);
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) usage("missing value");
    const char* value = argv[++i];
    char* end = nullptr;
    if (arg == "--name") {
      o.name = value;
    } else if (arg == "--platform") {
      o.platform = value;
    } else if (arg == "--port") {
      const long port = std::strtol(value, &end, 10);
      if (*end != '\0' || port < 0 || port > 65535) usage("bad --port");
      o.port = static_cast<int>(port);
    } else if (arg == "--par") {
      const long par = std::strtol(value, &end, 10);
      if (*end != '\0' || par < 0 || par > 65535) usage("bad --par");
      o.par = static_cast<std::size_t>(par);
    } else if (arg == "--id") {
      o.id = value;
    } else if (arg == "--seconds") {
      o.seconds = std::strtod(value, &end);
      if (*end != '\0' || !(o.seconds > 0)) usage("bad --seconds");
    } else {
      usage("unknown option");
    }
  }
  return o;
}

// Waits until a stop reason comes: a blocked SIGTERM/SIGINT, the end of standard input, or the
// deadline. Returns the reason as text.
std::string wait_for_stop(const sigset_t& stop_signals, double deadline) {
  bool stdin_open = true;
  for (;;) {
    const timespec zero{};
    const int sig = sigtimedwait(&stop_signals, nullptr, &zero);
    if (sig > 0) return sig == SIGTERM ? "SIGTERM" : "SIGINT";
    if (monotonic_seconds() >= deadline) return "deadline";
    if (!stdin_open) {
      timespec slice{0, POLL_SLICE_MS * 1000000L};
      nanosleep(&slice, nullptr);
      continue;
    }
    pollfd pfd{STDIN_FILENO, POLLIN, 0};
    const int ready = poll(&pfd, 1, POLL_SLICE_MS);
    if (ready > 0) {
      char buf[256];
      const ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
      if (n == 0) return "stdin closed";
      if (n < 0 && errno != EINTR && errno != EAGAIN) stdin_open = false;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);

  // Block the stop signals before any thread exists, so every thread inherits the mask and
  // only the main loop takes them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  vantrel::log::set_sink([](vantrel::log::Level, const std::string& line) {
    std::fprintf(stderr, "%s\n", line.c_str());
    emit("log", ",\"line\":" + json_string(line));
  });

  const double deadline = monotonic_seconds() + options.seconds;
  int status = 0;
  {
    vantrel::discovery::DiscoveryManager manager(options.port, options.name, options.platform,
                                                 [](std::vector<DiscoveredPeer> peers) {
                                                   emit("peers", ",\"peers\":" + json_peers(peers));
                                                 },
                                                 vantrel::discovery::DiscoverySettings{.files_in_flight = options.par,
                                                                                       .device_hint = options.id});
    emit("starting", ",\"device_name\":" + json_string(manager.device_name));
    try {
      manager.start();
      emit("registered", ",\"name\":" + json_string(manager.announced_name() + "." +
                                                      vantrel::discovery::SERVICE_TYPE));
      const std::string reason = wait_for_stop(stop_signals, deadline);
      emit("stopping", ",\"reason\":" + json_string(reason));
    } catch (const std::exception& e) {
      emit("error", ",\"what\":" + json_string(e.what()));
      status = 1;
    }
    manager.stop();
    emit("stopped", ",\"peers\":" + json_peers(manager.peers()));
  }
  vantrel::log::set_sink({});
  return status;
}
