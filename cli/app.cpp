#include "cli/app.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "cli/args.h"
#include "cli/commands.h"
#include "cli/consent.h"
#include "cli/console.h"
#include "cli/peer_finder.h"
#include "cli/progress.h"
#include "cli/terminal.h"
#include "cli/text_format.h"
#include "core/batch.h"
#include "core/discovery.h"
#include "core/fs/names.h"
#include "core/host_port.h"
#include "core/i18n/i18n.h"
#include "core/log.h"
#include "core/receiver.h"
#include "core/secure/devices.h"
#include "core/secure/identity.h"
#include "core/secure/tls_stream.h"
#include "core/security.h"
#include "core/settings.h"
#include "core/text.h"
#include "core/transfer.h"
#include "core/about_config.h"

namespace vantrel::cli {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

const log::Logger& logger() {
  static const log::Logger instance("vantrel.cli");
  return instance;
}

// How often the main thread looks at Ctrl-C while a batch runs.
constexpr std::chrono::milliseconds INTERRUPT_POLL{100};

// LogToConsole routes the log through the console for the life of a command, so that log
// lines never cut through a progress bar; the default sink comes back afterwards.
class LogToConsole {
 public:
  explicit LogToConsole(Console& console) {
    log::set_level(log::Level::Info);
    log::set_sink([&console](log::Level, const std::string& line) { console.err_line(line); });
  }
  ~LogToConsole() { log::set_sink({}); }
  LogToConsole(const LogToConsole&) = delete;
  LogToConsole& operator=(const LogToConsole&) = delete;
};

}  // namespace

void print_error(const std::string& message) {
  std::fprintf(stderr, "vantrel-cli: %s\n", text::escape_for_display(message).c_str());
  std::fflush(stderr);
}

namespace {

// The language: --lang when given (it must be one the catalogue has), else the user's locale.
bool select_language(const Invocation& inv) {
  if (!inv.lang) {
    i18n::init();
    return true;
  }
  std::string codes;
  for (const auto& table : i18n::TRANSLATIONS) {
    if (table.code == *inv.lang) {
      i18n::set_locale(*inv.lang);
      return true;
    }
    codes += (codes.empty() ? "" : ", ") + std::string(table.code);
  }
  print_error("unknown language '" + *inv.lang + "' for --lang: choose one of " + codes);
  return false;
}

// ---------------------------------------------------------------------------------------------
// peers

int run_peers(const Invocation& inv, Console& console) {
  PeerFinder finder;
  try {
    finder.start();
  } catch (const std::exception& e) {
    logger().error("Failed to start services: %s", e.what());
    return EXIT_FAILED;
  }
  const auto limit = std::chrono::milliseconds(static_cast<long long>(inv.timeout_seconds * 1000.0));
  const auto peers = finder.wait(limit, {});
  finder.stop();

  if (inv.json) {
    std::string out = "[";
    for (std::size_t i = 0; i < peers.size(); ++i) {
      const auto& p = peers[i];
      if (i > 0) out += ", ";
      out += "{\"name\": " + text::json_quote(p.name) + ", \"host\": " + text::json_quote(p.host) +
             ", \"port\": " + std::to_string(p.port) + ", \"platform\": " + text::json_quote(p.platform) + "}";
    }
    out += "]";
    console.out_line(out);
  } else if (peers.empty()) {
    console.out_line(i18n::t("no_peers"));
  } else {
    console.out_line(i18n::t("peers_on_network"));
    std::size_t name_width = 0;
    std::size_t address_width = 0;
    // Names and platforms come from the network: shown with their control characters escaped.
    for (const auto& p : peers) {
      name_width = std::max(name_width, text::escape_for_display(p.name).size());
      address_width = std::max(address_width, p.host.size() + 1 + std::to_string(p.port).size());
    }
    for (const auto& p : peers) {
      const std::string name = text::escape_for_display(p.name);
      std::string line = "  " + name;
      line.append(name_width - name.size() + 2, ' ');
      const std::string address = text::escape_for_display(p.host) + ":" + std::to_string(p.port);
      line += address;
      line.append(address_width - address.size() + 2, ' ');
      line += text::escape_for_display(p.platform);
      console.out_line(line);
    }
  }
  return term::interrupted() ? EXIT_INTERRUPTED : EXIT_OK;
}

// ---------------------------------------------------------------------------------------------
// send

// The entries for the command line's paths, in order; a mistake is reported and gives nothing.
std::optional<std::vector<batch::Entry>> entries_for(const std::vector<std::string>& paths) {
  std::vector<batch::Entry> entries;
  for (const std::string& text : paths) {
    batch::PathEntries found = batch::entries_for_path(fs::path_from_utf8(text));
    if (found.kind == batch::PathKind::missing) {
      print_error("no such file or folder: " + text);
      return std::nullopt;
    }
    if (found.kind == batch::PathKind::other) {
      print_error("not a file or folder: " + text);
      return std::nullopt;
    }
    entries.insert(entries.end(), found.entries.begin(), found.entries.end());
  }
  if (entries.empty()) {
    print_error("nothing to send: the folders given hold no files");
    return std::nullopt;
  }
  if (entries.size() > batch::MAX_BATCH_ENTRIES) {
    print_error("too many files: " + std::to_string(entries.size()) + " (one batch carries at most " +
                std::to_string(batch::MAX_BATCH_ENTRIES) + ")");
    return std::nullopt;
  }
  return entries;
}

}  // namespace

std::optional<batch::PeerAddress> resolve_peer(const Invocation& inv, int& status, const secure::DeviceStore* devices,
                                               std::string* name) {
  const host_port::CheckedHostPort direct = host_port::check_host_port(inv.peer);
  // A peer given by its address gets an encrypted connection when it answers one.
  if (direct.check == host_port::Check::ok) {
    if (name != nullptr) *name = inv.peer;
    return batch::PeerAddress{direct.address->host, direct.address->port, inv.jobs.value_or(1), secure::Reach::probe};
  }
  if (direct.check == host_port::Check::not_local) {
    // A receiver admits only these networks, so a peer elsewhere would turn this node away too.
    print_error(direct.address->host +
                " is not on the local network (peers take files only from private, link-local and loopback "
                "addresses)");
    status = EXIT_USAGE;
    return std::nullopt;
  }
  PeerFinder finder;
  try {
    finder.start();
  } catch (const std::exception& e) {
    logger().error("Failed to start services: %s", e.what());
    status = EXIT_FAILED;
    return std::nullopt;
  }
  const auto limit = std::chrono::milliseconds(static_cast<long long>(inv.timeout_seconds * 1000.0));
  const auto matches = finder.find_named(inv.peer, limit);
  finder.stop();
  if (term::interrupted()) {
    status = EXIT_INTERRUPTED;
    return std::nullopt;
  }
  if (matches.empty()) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%g", inv.timeout_seconds);
    print_error("no peer named '" + inv.peer + "' seen within " + seconds +
                " s (list them with 'vantrel-cli peers', or give HOST:PORT)");
    status = EXIT_FAILED;
    return std::nullopt;
  }
  if (matches.size() > 1) {
    // Renamed instances keep their display name, so two peers may well share one: sending to
    // either would be a guess. Their addresses and platforms come from the network: escaped.
    print_error(std::to_string(matches.size()) + " peers are named '" + inv.peer +
                "'; give the HOST:PORT of the one to send to:");
    for (const auto& m : matches) {
      std::fprintf(stderr, "  %s:%d  %s\n", text::escape_for_display(m.host).c_str(), m.port,
                   text::escape_for_display(m.platform).c_str());
    }
    std::fflush(stderr);
    status = EXIT_USAGE;
    return std::nullopt;
  }
  const discovery::DiscoveredPeer& found = matches.front();
  if (name != nullptr) *name = found.name;
  batch::PeerAddress address{found.host, static_cast<std::uint16_t>(found.port),
                             inv.jobs.value_or(found.files_in_flight),
                             found.encrypted ? secure::Reach::encrypted : secure::Reach::plain};
  // A peer that says it is a paired device must prove that device's key, whatever else it says.
  if (devices != nullptr) address.pinned = devices->find_by_hint(found.device_hint);
  return address;
}

namespace {

int run_send(const Invocation& inv, Console& console) {
  auto entries = entries_for(inv.paths);
  if (!entries) return EXIT_USAGE;
  int status = EXIT_OK;
  const stdfs::path data = secure::Identity::default_folder();
  const std::shared_ptr<secure::DeviceStore> devices = secure::DeviceStore::load_shared(data);
  const bool only_encrypted = inv.only_encrypted || settings::load(data).only_send_encrypted;
  const auto peer = resolve_peer(inv, status, devices.get());
  if (!peer) return status;
  // A peer known to speak only plain is not bothered at all.
  if (only_encrypted && peer->reach == secure::Reach::plain && !peer->pinned) {
    print_error(i18n::t("send_plain_refused", {{"host", peer->host}}));
    return EXIT_FAILED;
  }

  SendProgress view(console, [] { return term::width(term::Stream::Err); }, i18n::t("notif_file_sent"),
                    i18n::t("notif_transfer_failed"));
  std::mutex outcome_mutex;
  std::vector<std::pair<std::string, std::string>> failures;  // guarded by outcome_mutex
  transfer::BatchReport report;                               // guarded by outcome_mutex
  // The channel is said once, when the first file's connection is made.
  const std::string waiting = i18n::t("waiting_acceptance");
  std::atomic<bool> channel_said{false};

  sender::SenderSettings settings;
  if (peer->reach != secure::Reach::plain || peer->pinned) settings.tls = secure::load_node_context();
  settings.devices = devices;
  settings.only_encrypted = only_encrypted;
  batch::BatchSender batch(
      {
      .on_status =
          [&](const transfer::FileRecord& file, const std::string& text) {
            if (text.ends_with(waiting) && !channel_said.exchange(true)) console.err_line(channel_text(file));
            view.status(text);
          },
      .on_progress = [&](const transfer::FileRecord& file, std::uint64_t done,
                         std::uint64_t total) { view.progress(file.label, done, total); },
      .on_end =
          [&](const transfer::FileRecord& file, const transfer::Ending& ending) {
            if (ending.outcome == transfer::Outcome::done) {
              view.complete(file.label, 0);
              return;
            }
            view.failed(file.label, ending.detail);
            std::lock_guard lock(outcome_mutex);
            failures.emplace_back(file.label, ending.detail);
          },
      .on_batch_progress = [&](const transfer::BatchProgress& progress) { view.batch(progress); },
      .on_batch_finished =
          [&](const transfer::BatchReport& finished) {
            std::lock_guard lock(outcome_mutex);
            report = finished;
          },
      },
      settings);
  std::atomic<bool> finished{false};
  std::thread runner([&] {
    batch._send_files_sequential(*peer, *entries);
    finished.store(true);
  });
  bool cancelled = false;
  // Ends with the batch: a cancel ends the file in progress at once, in every phase.
  while (!finished.load()) {
    if (cancelled) {
      // The interrupt stays signalled once it came: waiting on it again would return at once
      // and spin a core until the batch ends.
      std::this_thread::sleep_for(INTERRUPT_POLL);
    } else if (term::wait_for_interrupt(INTERRUPT_POLL)) {
      cancelled = true;
      batch._cancel_send();
    }
  }
  runner.join();
  console.clear_live();

  std::lock_guard lock(outcome_mutex);
  // Never offered: no longer a regular file when its turn came, or left out after a cancel.
  std::vector<std::pair<std::string, std::string>> not_sent;
  for (const auto& file : report.skipped_files) not_sent.emplace_back(file.label, "not a regular file any more");
  for (const auto& file : report.unstarted_files) not_sent.emplace_back(file.label, i18n::t("send_cancelled"));
  if (failures.empty() && not_sent.empty()) return cancelled ? EXIT_INTERRUPTED : EXIT_OK;

  console.err_line("");
  console.err_line(std::to_string(failures.size() + not_sent.size()) + " of " + std::to_string(entries->size()) +
                   " files not sent:");
  for (const auto& list : {failures, not_sent}) {
    for (const auto& [label, text] : list)
      console.err_line("  " + text::escape_for_display(label) + ": " + text::escape_for_display(text));
  }
  return cancelled ? EXIT_INTERRUPTED : EXIT_FAILED;
}

// ---------------------------------------------------------------------------------------------
// receive

int run_receive(const Invocation& inv, Console& console) {
  if (!inv.yes && !term::input_is_terminal()) {
    print_error(
        "receive asks before each file is written, and needs a terminal to ask on: run it on a terminal, or pass "
        "--yes to accept every offer");
    return EXIT_USAGE;
  }
  TerminalAsker asker(console);
  // Set once discovery runs: a device paired here is remembered under the name it announces.
  std::atomic<const discovery::DiscoveryManager*> browsing{nullptr};
  ConsentPrompt prompt(
      asker,
      [](const consent::Question& question) {
        if (question.pairing()) return pairing_question(question);
        return channel_text(question.file()) + "\n" +
               offer_question(question.offer(), question.peer().host,
                              static_cast<std::size_t>(std::max(term::width(term::Stream::Out), 1)));
      },
      [&browsing](const consent::Question& question) {
        if (const discovery::DiscoveryManager* discovery = browsing.load()) {
          for (const discovery::DiscoveredPeer& peer : discovery->peers())
            if (peer.device_hint == question.pairing()->device.hint()) return peer.name;
        }
        return question.peer().host;
      });

  receiver::ReceiverHandlers handlers;
  if (!inv.yes) {
    handlers.on_question = [&prompt](const std::shared_ptr<consent::Question>& question) { prompt.put(question); };
    handlers.on_question_closed = [](const consent::Question& question) { ConsentPrompt::closed(question); };
  }
  const std::string received_title = i18n::t("notif_file_received");
  const std::string failed_title = i18n::t("notif_transfer_failed");
  const stdfs::path dir = inv.dir ? fs::path_from_utf8(*inv.dir) : receiver::DEFAULT_DOWNLOAD_DIR;

  handlers.on_end = [&](const transfer::FileRecord& file, const transfer::Ending& ending) {
    if (ending.outcome == transfer::Outcome::done) {
      std::error_code ec;
      const auto size = stdfs::file_size(ending.saved, ec);
      std::string line = received_title + ": " + text::escape_for_display(fs::path_to_utf8(ending.saved)) + " (" +
                         format_size(ec ? 0 : size) + ") \u00b7 " + channel_text(file);
      if (file.auto_accepted)
        line += " \u00b7 " + i18n::t("auto_accepted_from", {{"name", text::escape_for_display(file.verified_name)}});
      console.out_line(line);
    } else if (ending.outcome != transfer::Outcome::rejected) {
      console.err_line(failed_title + ": " + text::escape_for_display(file.name) + ": " +
                       text::escape_for_display(ending.detail));
    }
  };

  // Without an identity the node takes plain connections only, and announces no more.
  const std::shared_ptr<secure::TlsContext> tls = secure::load_node_context();
  const stdfs::path data = secure::Identity::default_folder();
  receiver::ReceiverEnvironment environment{.tls = tls};
  if (tls) environment.devices = secure::DeviceStore::load_shared(data);
  if (inv.only_encrypted || settings::load(data).only_accept_encrypted) environment.only_encrypted = [] { return true; };
  std::optional<receiver::FileReceiverServer> server;
  try {
    server.emplace(dir, std::move(handlers), std::move(environment));
  } catch (const std::exception& e) {
    print_error("cannot use the download folder " + fs::path_to_utf8(dir) + ": " + e.what());
    return EXIT_FAILED;
  }

  int port = 0;
  try {
    port = server->start();
  } catch (const std::exception& e) {
    logger().error("Failed to start services: %s", e.what());
    return EXIT_FAILED;
  }
  discovery::DiscoveryManager discovery(port, inv.name.empty() ? std::nullopt : std::optional<std::string>(inv.name),
                                        "pc", {},
                                        {.files_in_flight = server->files_in_flight(),
                                         .device_hint = tls ? tls->identity().device_id().hint() : std::string()});
  // The start waits on the network (probing our name); Ctrl-C ends it, whatever the network does.
  std::exception_ptr start_failure;
  std::atomic<bool> start_done{false};
  std::thread starter([&] {
    try {
      discovery.start();
    } catch (...) {
      start_failure = std::current_exception();
    }
    start_done = true;
  });
  while (!start_done && !term::wait_for_interrupt(std::chrono::milliseconds(100))) {
  }
  if (!start_done) discovery.stop();  // interrupted: ends the start at once
  starter.join();
  if (term::interrupted()) {
    discovery.stop();
    server->stop();
    return EXIT_INTERRUPTED;
  }
  if (start_failure) {
    try {
      std::rethrow_exception(start_failure);
    } catch (const std::exception& e) {
      logger().error("Failed to start services: %s", e.what());
    }
    discovery.stop();
    server->stop();
    return EXIT_FAILED;
  }
  browsing.store(&discovery);
  const std::string announced = discovery.announced_name();
  console.out_line(i18n::t("ready"));
  console.out_line("  " + text::escape_for_display(announced) + "  " + security::get_local_ip() + ":" +
                   std::to_string(port) + "  " + text::escape_for_display(fs::path_to_utf8(server->download_dir)));

  // Asks the questions as the offers come, until Ctrl-C (or a termination request).
  prompt.serve([] { return term::interrupted(); });
  // Goodbyes on the network first; then the server, whose stop refuses the questions still open
  // and whose destructor stops the listener and joins the connection threads.
  prompt.close();
  browsing.store(nullptr);
  discovery.stop();
  server.reset();
  return EXIT_OK;
}

}  // namespace

int run(int argc, char** argv) {
  term::prepare_streams();
  Invocation inv;
  try {
    inv = parse_arguments(term::arguments(argc, argv));
  } catch (const UsageError& e) {
    std::fprintf(stderr, "%s\n", usage_error_line(e).c_str());
    return EXIT_USAGE;
  }
  if (inv.help) {
    std::fputs(help_text(inv.command).c_str(), stdout);
    return EXIT_OK;
  }
  if (inv.version) {
    std::printf("vantrel-cli %s\n", VANTREL_VERSION);
    return EXIT_OK;
  }

  Console console(term::is_terminal(term::Stream::Err));
  LogToConsole log_guard(console);
  if (!select_language(inv)) return EXIT_USAGE;
  term::install_interrupt_handler();
  // A console closed meanwhile waits, in its handler, until this is gone.
  struct StopGuard {
    ~StopGuard() { term::stop_complete(); }
  } stop_guard;
  try {
    switch (inv.command) {
      case Command::Peers: return run_peers(inv, console);
      case Command::Send: return run_send(inv, console);
      case Command::Receive: return run_receive(inv, console);
      case Command::Pair: return run_pair(inv, console);
      case Command::Devices: return run_devices(inv, console);
      case Command::Id:
        std::printf("%s\n", secure::Identity::load_or_create(secure::Identity::default_folder()).device_id().grouped().c_str());
        return EXIT_OK;
      case Command::None: break;
    }
  } catch (const std::exception& e) {
    logger().error("%s", e.what());
    return EXIT_FAILED;
  }
  return EXIT_USAGE;
}

}  // namespace vantrel::cli
