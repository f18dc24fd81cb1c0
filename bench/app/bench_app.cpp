// vantrel-bench-app: the desktop app's real window moving real files, measured from inside the
// process. bench/app/run.py drives it and compares it with vantrel-cli.
//
//   vantrel-bench-app receive DIR COUNT [--scroll] [--notify] -- SENDER ARGS...
//       The window's own receiver (on DIR, no discovery) takes COUNT files from the sender
//       command, started once the receiver listens; "{port}" in its arguments becomes the port.
//       The receiver serves encrypted connections when this install's identity can be read or
//       made (XDG_DATA_HOME), as the command line's receiver does, and plain ones only otherwise.
//       The offer box is answered Yes as soon as it shows. With --scroll, the history list is
//       then scrolled from top to bottom one wheel notch at a time. Desktop notifications are
//       dropped unless --notify is given (they then go to the session's notification service).
//   vantrel-bench-app send FILE DIR
//       The window's batch sender sends FILE to a plain receiver in this process (on DIR).
//   vantrel-bench-app send-batch FOLDER HOST PORT FILES_IN_FLIGHT
//       The window's batch sender sends the folder's files to the receiver at HOST:PORT (another
//       process), as to a peer that takes FILES_IN_FLIGHT files at once.
//   vantrel-bench-app drop FOLDER DIR
//       FOLDER dropped on a peer row, as a drag from a file manager hands it over, the peer a
//       receiver in this process (on DIR) that leaves its question open; ends once the batch's
//       first offer has come, or its first history row (a batch over the file limit). Prints seconds (drop -> first offer), the time the drop handler
//       itself took (handler_ms) and the lateness of the 10 ms timer meanwhile and at rest before.
//
// Prints one line "result {json}" with: seconds (sender start -> last file complete on disk),
// ui_seconds (-> the last history row shown; for send, -> both the row and the file complete,
// within 10 ms), cpu_seconds and ui_cpu_seconds (processor time of the process and of its UI
// thread over the transfer), the lateness of a 10 ms single-shot timer on the UI thread during
// the transfer and, as its baseline, during 2 s at rest just before (ms: p50, p99, max, samples),
// the peak number of queued calls that reached the window within any one second, the same for
// progress bar changes, and for --scroll the time per scroll step (ms: p50, p99, max, steps) and
// the rows scrolled, when the first offer box showed and was answered (s after the sender's start),
// and how many of the files saved came over an encrypted connection.
#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QEventLoop>
#include <QMessageBox>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QTimer>
#include <QWheelEvent>
#include <sys/resource.h>
#include <time.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/ui/history_view.h"
#include "app/ui/main_window.h"
#include "app/ui/theme.h"
#include "core/errors.h"
#include "core/folder.h"
#include "core/receiver.h"
#include "core/secure/tls_stream.h"

namespace {

using namespace vantrel;
using Clock = std::chrono::steady_clock;

// Longest run of one measured transfer; the harness gives up after it.
constexpr int TRANSFER_LIMIT_MS = 600'000;
constexpr int TICK_MS = 10;
constexpr int CHECK_MS = 10;
// How long after the sender's end files may still be completing on the receiving side.
constexpr int SENDER_GONE_MS = 2000;
// The probe also runs this long before the transfer, as the baseline of the same process at rest.
constexpr int IDLE_PROBE_MS = 2000;
// Upper bound on scroll steps (10,000 rows take about 1,200 notches).
constexpr int MAX_SCROLL_STEPS = 20'000;

// Processor time of the whole process and of the calling thread, in seconds.
double process_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

struct Summary {
  double p50 = 0, p99 = 0, max = 0;
  std::size_t n = 0;
};

Summary summarise(std::vector<double> values) {
  Summary s;
  s.n = values.size();
  if (values.empty()) return s;
  std::sort(values.begin(), values.end());
  auto at = [&](double q) { return values[std::min(values.size() - 1, static_cast<std::size_t>(q * static_cast<double>(values.size() - 1) + 0.5))]; };
  s.p50 = at(0.50);
  s.p99 = at(0.99);
  s.max = values.back();
  return s;
}

std::string json(const char* key, const Summary& s) {
  char text[200];
  std::snprintf(text, sizeof text, "\"%s\": {\"p50\": %.3f, \"p99\": %.3f, \"max\": %.3f, \"n\": %zu}", key, s.p50, s.p99,
                s.max, s.n);
  return text;
}

// The most timestamps (seconds) that fall within any window of one second.
int peak_per_second(std::vector<double> stamps) {
  std::sort(stamps.begin(), stamps.end());
  int best = 0;
  std::size_t first = 0;
  for (std::size_t last = 0; last < stamps.size(); ++last) {
    while (stamps[last] - stamps[first] >= 1.0) ++first;
    best = std::max(best, static_cast<int>(last - first + 1));
  }
  return best;
}

// Counts the queued calls (posts) that reach one object, with their times.
class PostCounter : public QObject {
 public:
  PostCounter(QObject* watched, Clock::time_point origin) : origin_(origin) { watched->installEventFilter(this); }
  std::vector<double> stamps;
  bool counting = false;

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (counting && event->type() == QEvent::MetaCall) stamps.push_back(seconds_since(origin_));
    return false;
  }

 private:
  Clock::time_point origin_;
};

// Answers every offer box Yes as soon as it is shown, as a person clicking at once would.
class OfferClicker : public QObject {
 public:
  int answered = 0;
  std::optional<Clock::time_point> shown_at;     // the first box
  std::optional<Clock::time_point> answered_at;  // the first answer

 protected:
  bool eventFilter(QObject* object, QEvent* event) override {
    if (event->type() == QEvent::Show && object->objectName() == "offerBox") {
      if (auto* box = qobject_cast<QMessageBox*>(object)) {
        if (!shown_at) shown_at = Clock::now();
        QTimer::singleShot(0, box, [this, box] {
          if (!answered_at) answered_at = Clock::now();
          ++answered;
          box->button(QMessageBox::Yes)->click();
        });
      }
    }
    return false;
  }
};

// A 10 ms single-shot timer re-armed at each expiry; records how late each expiry came.
class LatenessProbe : public QObject {
 public:
  LatenessProbe() {
    timer_.setSingleShot(true);
    timer_.setTimerType(Qt::PreciseTimer);
    connect(&timer_, &QTimer::timeout, this, [this] {
      lateness_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - due_).count());
      arm();
    });
  }
  void start() { arm(); }
  void stop() { timer_.stop(); }
  // Hands over the samples so far and starts a fresh list.
  std::vector<double> take() { return std::exchange(lateness_ms, {}); }
  std::vector<double> lateness_ms;

 private:
  void arm() {
    due_ = Clock::now() + std::chrono::milliseconds(TICK_MS);
    timer_.start(TICK_MS);
  }
  QTimer timer_;
  Clock::time_point due_;
};

// Runs the event loop until `done` holds or `limit_ms` pass. The loop sleeps between events:
// `done` is looked at whenever the loop wakes up and at least every CHECK_MS, so that the
// harness takes no processor time from the window it measures.
bool process_until(const std::function<bool()>& done, int limit_ms) {
  if (done()) return true;
  QEventLoop loop;
  auto check = [&] {
    if (done()) loop.quit();
  };
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, &loop, check);
  poll.start(CHECK_MS);
  QObject::connect(QAbstractEventDispatcher::instance(), &QAbstractEventDispatcher::awake, &loop, check);
  QTimer::singleShot(limit_ms, &loop, &QEventLoop::quit);
  loop.exec();
  return done();
}

// What the window's receiver reports, from its network threads.
struct ReceiveTally {
  std::atomic<long> completed{0};
  std::atomic<long> encrypted{0};  // of those completed
  std::atomic<long> failed{0};
  std::mutex lock;
  Clock::time_point last_complete;
};

app::ui::WindowOptions bench_options(std::function<app::ServiceFactory(app::ServiceHandlers)> make_services,
                                     bool notify = false) {
  app::ui::WindowOptions options;
  options.make_services = std::move(make_services);
  options.is_packaged = [] { return true; };
  // Timers the harness starts itself: services and the dropbox poll; no tray, no Send-to file.
  options.arm_timers = false;
  options.end_event_loop = [] {};
  if (!notify) options.notify = [](const std::string&, const std::string&) {};
  options.open_path = [](const std::filesystem::path&) {};
  // The plain channel, as measured so far, and no identity written to the user's data folder.
  options.load_channel = [] { return app::ChannelSide{}; };
  return options;
}

// The peer list's row of `peer`, which the window's send actions take.
app::PeerRow row_of(const discovery::DiscoveredPeer& peer) { return app::peer_list_view({peer}).rows.front(); }

// A window that only sends: it starts neither a receiver nor discovery.
app::ui::WindowOptions send_only_options() {
  return bench_options([](app::ServiceHandlers) {
    app::ServiceFactory none;
    none.make_receiver = []() -> std::unique_ptr<receiver::FileReceiverServer> { throw OtherError("unused"); };
    none.make_discovery = [](int) -> std::unique_ptr<discovery::DiscoveryManager> { throw OtherError("unused"); };
    return none;
  });
}

// Shows the window and lets its first frames settle, then runs the probe at rest for
// IDLE_PROBE_MS; returns that baseline and leaves the probe running.
Summary show_and_rest(app::ui::VantrelWindow& window, LatenessProbe& probe) {
  window.show();
  process_until([] { return false; }, 300);
  probe.start();
  process_until([] { return false; }, IDLE_PROBE_MS);
  return summarise(probe.take());
}

Summary scroll_history(app::ui::VantrelWindow& window, int& rows) {
  app::ui::HistoryList* list = window.history_frame;
  rows = list->model()->rowCount();
  QScrollBar* bar = list->verticalScrollBar();
  bar->setValue(bar->minimum());
  list->viewport()->repaint();
  std::vector<double> step_ms;
  const QPointF at(list->viewport()->width() / 2.0, list->viewport()->height() / 2.0);
  for (int i = 0; i < MAX_SCROLL_STEPS && bar->value() < bar->maximum(); ++i) {
    const auto start = Clock::now();
    // One notch of a mouse wheel downwards, then the frame it causes, painted at once.
    QWheelEvent wheel(at, list->viewport()->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(list->viewport(), &wheel);
    list->viewport()->repaint();
    step_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    QCoreApplication::processEvents();
  }
  if (bar->value() < bar->maximum()) std::fprintf(stderr, "scroll did not reach the bottom\n");
  return summarise(step_ms);
}

int receive(const std::filesystem::path& dir, long expected, bool scroll, bool notify, QStringList sender) {
  ReceiveTally tally;
  auto make_services = [&tally, dir](app::ServiceHandlers handlers) {
    app::ServiceFactory factory;
    factory.make_receiver = [handlers, &tally, dir] {
      receiver::ReceiverHandlers counted = handlers.receiver;
      counted.on_end = [&tally, inner = handlers.receiver.on_end](const transfer::FileRecord& file,
                                                                  const transfer::Ending& ending) {
        if (ending.outcome == transfer::Outcome::done) {
          {
            std::lock_guard<std::mutex> guard(tally.lock);
            tally.last_complete = Clock::now();
          }
          ++tally.completed;
          if (file.encrypted) ++tally.encrypted;
        } else {
          std::fprintf(stderr, "receive failed: %s: %s\n", file.name.c_str(), ending.detail.c_str());
          ++tally.failed;
        }
        if (inner) inner(file, ending);
      };
      return std::make_unique<receiver::FileReceiverServer>(
          dir, std::move(counted), receiver::ReceiverEnvironment{.tls = secure::load_node_context()});
    };
    // No discovery: nothing is announced, and the receiver still listens on every interface.
    factory.make_discovery = [](int) -> std::unique_ptr<discovery::DiscoveryManager> {
      throw OtherError("discovery is off in this benchmark");
    };
    factory.local_ip = [] { return std::string("127.0.0.1"); };
    return factory;
  };

  app::ui::VantrelWindow window({}, bench_options(make_services, notify));
  window.show();
  OfferClicker clicker;
  qApp->installEventFilter(&clicker);
  window._start_services();
  window._poll_pending_dropbox();
  if (!process_until([&] { auto r = window.services().receiver(); return r && r->port > 0; }, 10'000)) {
    std::fprintf(stderr, "the window's receiver did not start\n");
    return 1;
  }
  const int port = window.services().receiver()->port;
  process_until([] { return false; }, 300);  // the ready status and the first frames settle
  LatenessProbe probe;
  probe.start();
  process_until([] { return false; }, IDLE_PROBE_MS);
  const Summary idle = summarise(probe.take());

  for (QString& arg : sender) arg.replace("{port}", QString::number(port));
  const auto origin = Clock::now();
  PostCounter posts(&window, origin);
  std::vector<double> bar_changes;
  QObject::connect(window.recv_progress, &QProgressBar::valueChanged, &window,
                   [&] { bar_changes.push_back(seconds_since(origin)); });
  double ui_seconds = 0;  // when the latest history row was shown
  QObject::connect(window.history_frame->model(), &QAbstractItemModel::rowsInserted, &window,
                   [&] { ui_seconds = seconds_since(origin); });
  QProcess process;
  process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  process.setStandardOutputFile(QProcess::nullDevice());
  posts.counting = true;
  probe.take();
  const double cpu_start = process_cpu_seconds();
  const double ui_cpu_start = thread_cpu_seconds();
  // A file the receiver turned away before its offer is never reported here; once the sender
  // has ended, the wait ends after SENDER_GONE_MS without it.
  std::optional<Clock::time_point> sender_ended;
  QObject::connect(&process, &QProcess::finished, &window, [&] { sender_ended = Clock::now(); });
  process.start(sender.front(), sender.mid(1));
  process_until(
      [&] {
        return tally.completed + tally.failed >= expected ||
               (sender_ended && Clock::now() - *sender_ended > std::chrono::milliseconds(SENDER_GONE_MS));
      },
      TRANSFER_LIMIT_MS);
  Clock::time_point last;
  {
    std::lock_guard<std::mutex> guard(tally.lock);
    last = tally.last_complete;
  }
  const long ended = tally.completed + tally.failed;
  const bool shown = process_until([&] { return window.history_frame->model()->rowCount() >= ended; }, 60'000);
  const double cpu = process_cpu_seconds() - cpu_start;
  const double ui_cpu = thread_cpu_seconds() - ui_cpu_start;
  probe.stop();
  posts.counting = false;
  process.waitForFinished(60'000);
  if (tally.completed == 0 || !shown || process.exitStatus() != QProcess::NormalExit) {
    std::fprintf(stderr, "transfer failed: %ld of %ld files, %ld failed, %d history rows, sender exit %d\n",
                 tally.completed.load(), expected, tally.failed.load(), window.history_frame->model()->rowCount(),
                 process.exitCode());
    return 1;
  }
  if (tally.completed < expected)
    std::fprintf(stderr, "only %ld of %ld files saved (%ld failed; sender exit %d)\n", tally.completed.load(), expected,
                 tally.failed.load(), process.exitCode());

  std::string out = "{\"seconds\": " + std::to_string(std::chrono::duration<double>(last - origin).count()) +
                    ", \"ui_seconds\": " + std::to_string(ui_seconds) + ", \"cpu_seconds\": " + std::to_string(cpu) +
                    ", \"ui_cpu_seconds\": " + std::to_string(ui_cpu) + ", " +
                    json("lateness_ms", summarise(probe.lateness_ms)) + ", " + json("idle_lateness_ms", idle) +
                    ", \"peak_posts_per_s\": " + std::to_string(peak_per_second(posts.stamps)) +
                    ", \"posts\": " + std::to_string(posts.stamps.size()) +
                    ", \"peak_bar_changes_per_s\": " + std::to_string(peak_per_second(bar_changes)) +
                    ", \"offer_boxes\": " + std::to_string(clicker.answered) +
                    ", \"offer_shown_s\": " +
                    std::to_string(clicker.shown_at ? std::chrono::duration<double>(*clicker.shown_at - origin).count() : -1.0) +
                    ", \"offer_answered_s\": " +
                    std::to_string(clicker.answered_at ? std::chrono::duration<double>(*clicker.answered_at - origin).count() : -1.0) +
                    ", \"files_saved\": " + std::to_string(tally.completed.load()) +
                    ", \"files_encrypted\": " + std::to_string(tally.encrypted.load()) +
                    ", \"sender_exit\": " + std::to_string(process.exitCode());
  if (scroll) {
    int rows = 0;
    const Summary steps = scroll_history(window, rows);
    out += ", " + json("scroll_step_ms", steps) + ", \"scroll_rows\": " + std::to_string(rows);
  }
  out += "}";
  std::printf("result %s\n", out.c_str());
  std::fflush(stdout);
  window._full_quit();
  return 0;
}

int send(const std::filesystem::path& file, const std::filesystem::path& dir) {
  std::atomic<long> done{0};
  std::atomic<long> failed{0};
  receiver::ReceiverHandlers counting;
  counting.on_end = [&](const transfer::FileRecord& record, const transfer::Ending& ending) {
    if (ending.outcome != transfer::Outcome::done) {
      std::fprintf(stderr, "receive failed: %s: %s\n", record.name.c_str(), ending.detail.c_str());
      ++failed;
    }
    ++done;
  };
  receiver::FileReceiverServer target(dir, std::move(counting));
  const int port = target.start();
  app::ui::VantrelWindow window({}, send_only_options());
  LatenessProbe probe;
  const Summary idle = show_and_rest(window, probe);

  const auto origin = Clock::now();
  PostCounter posts(&window, origin);
  std::vector<double> bar_changes;
  QObject::connect(window.send_progress, &QProgressBar::valueChanged, &window,
                   [&] { bar_changes.push_back(seconds_since(origin)); });
  posts.counting = true;
  window._start_batch(row_of({"bench", "127.0.0.1", port, "pc"}), {batch::Entry{file, std::nullopt}});
  // The sender is done once its last piece is written; the file is complete once the receiver
  // has it all. Both, then.
  const bool finished =
      process_until([&] { return window.history_frame->model()->rowCount() >= 1 && done >= 1; }, TRANSFER_LIMIT_MS);
  const double seconds = seconds_since(origin);
  probe.stop();
  posts.counting = false;
  if (!finished || done != 1 || failed != 0) {
    std::fprintf(stderr, "send failed\n");
    return 1;
  }
  std::printf("result {\"ui_seconds\": %.6f, %s, %s, \"peak_posts_per_s\": %d, \"posts\": %zu, "
              "\"peak_bar_changes_per_s\": %d}\n",
              seconds, json("lateness_ms", summarise(probe.lateness_ms)).c_str(), json("idle_lateness_ms", idle).c_str(),
              peak_per_second(posts.stamps), posts.stamps.size(), peak_per_second(bar_changes));
  std::fflush(stdout);
  window._full_quit();
  return 0;
}

// The window's batch sender sends the folder's files to a receiver of another process; the
// figures end when every file has its history row. Prints the wall-clock start (Unix seconds),
// so that the caller can read the receiver's own stamps against it.
int send_batch(const std::filesystem::path& folder, const std::string& host, int port, std::size_t in_flight) {
  app::ui::VantrelWindow window({}, send_only_options());
  LatenessProbe probe;
  show_and_rest(window, probe);

  const auto origin = Clock::now();
  const double start_epoch =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  PostCounter posts(&window, origin);
  posts.counting = true;
  const double cpu_start = process_cpu_seconds();
  const double ui_cpu_start = thread_cpu_seconds();
  // The folder is read inside the measured time, as the command line's sender reads it.
  std::vector<batch::Entry> entries = batch::expand_folder(folder);
  const auto files = static_cast<int>(entries.size());
  discovery::DiscoveredPeer peer{"bench", host, port, "pc"};
  peer.files_in_flight = in_flight;
  window._start_batch(row_of(peer), std::move(entries));
  const bool finished =
      process_until([&] { return window.history_frame->model()->rowCount() >= files; }, TRANSFER_LIMIT_MS);
  const double seconds = seconds_since(origin);
  const double cpu = process_cpu_seconds() - cpu_start;
  const double ui_cpu = thread_cpu_seconds() - ui_cpu_start;
  probe.stop();
  posts.counting = false;
  if (!finished) {
    std::fprintf(stderr, "batch send did not finish: %d of %d rows\n", window.history_frame->model()->rowCount(),
                 files);
    return 1;
  }
  std::printf("result {\"start_epoch\": %.6f, \"ui_seconds\": %.6f, \"cpu_seconds\": %.6f, "
              "\"ui_cpu_seconds\": %.6f, %s, \"peak_posts_per_s\": %d, \"posts\": %zu, \"files\": %d}\n",
              start_epoch, seconds, cpu, ui_cpu, json("lateness_ms", summarise(probe.lateness_ms)).c_str(),
              peak_per_second(posts.stamps), posts.stamps.size(), files);
  std::fflush(stdout);
  window._full_quit();
  return 0;
}

// A folder dropped on a peer row; the figures end when the batch's first offer reaches the peer
// (a receiver in this process that leaves the question open): the walk is done and the batch
// has started.
int drop(const std::filesystem::path& folder, const std::filesystem::path& dir) {
  std::atomic<bool> asked{false};
  receiver::ReceiverHandlers open_question;
  open_question.on_question = [&asked](const std::shared_ptr<consent::Question>&) { asked = true; };
  receiver::FileReceiverServer target(dir, std::move(open_question));
  const int port = target.start();
  app::ui::VantrelWindow window({}, send_only_options());
  LatenessProbe probe;
  const Summary idle = show_and_rest(window, probe);
  probe.take();
  const auto origin = Clock::now();
  const double ui_cpu_start = thread_cpu_seconds();
  window._drop_on_peer(row_of({"bench", "127.0.0.1", port, "pc"}), {app::DroppedItem(folder)});
  const double handler_ms = std::chrono::duration<double, std::milli>(Clock::now() - origin).count();
  // Or its first history row: a batch over the protocol's file limit fails at once.
  const bool started = process_until(
      [&] { return asked.load() || window.history_frame->model()->rowCount() > 0; }, TRANSFER_LIMIT_MS);
  const double seconds = seconds_since(origin);
  const double ui_cpu = thread_cpu_seconds() - ui_cpu_start;
  // The timer keeps running a little longer: what the drop left for the loop shows there too.
  process_until([] { return false; }, 200);
  probe.stop();
  // The batch ends before the receiver refuses its open question.
  window._cancel_send();
  target.stop();
  if (!started) {
    std::fprintf(stderr, "the batch of the drop never reached the peer\n");
    return 1;
  }
  std::printf("result {\"seconds\": %.6f, \"handler_ms\": %.3f, \"ui_cpu_seconds\": %.6f, %s, %s}\n", seconds,
              handler_ms, ui_cpu, json("lateness_ms", summarise(probe.lateness_ms)).c_str(),
              json("idle_lateness_ms", idle).c_str());
  std::fflush(stdout);
  window._full_quit();
  return 0;
}

int usage() {
  std::fprintf(stderr,
               "usage: vantrel-bench-app receive DIR COUNT [--scroll] [--notify] -- SENDER ARGS...\n"
               "       vantrel-bench-app send FILE DIR\n"
               "       vantrel-bench-app send-batch FOLDER HOST PORT FILES_IN_FLIGHT\n"
               "       vantrel-bench-app drop FOLDER DIR\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  app::ui::apply_dark_theme(app);
  const QStringList args = QCoreApplication::arguments().mid(1);
  if (args.size() >= 3 && args[0] == "send") return send(args[1].toStdString(), args[2].toStdString());
  if (args.size() >= 5 && args[0] == "send-batch")
    return send_batch(args[1].toStdString(), args[2].toStdString(), args[3].toInt(),
                      static_cast<std::size_t>(std::max(1, args[4].toInt())));
  if (args.size() >= 3 && args[0] == "drop")
    return drop(args[1].toStdString(), args[2].toStdString());
  if (args.size() < 5 || args[0] != "receive") return usage();
  const qsizetype split = args.indexOf("--");
  if (split < 3 || split + 1 >= args.size()) return usage();
  const QStringList flags = args.mid(3, split - 3);
  return receive(args[1].toStdString(), args[2].toLong(), flags.contains("--scroll"), flags.contains("--notify"),
                 args.mid(split + 1));
}
