// The main window under Qt's offscreen platform: layout order and visibility, sizes, the
// settings row, About over a hidden window, close and quit, and the tray image.
#include "app/ui/main_window.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QFrame>
#include <QImage>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <atomic>
#include <mutex>
#include <string>
#include <utility>
#include <vector>
#include <fstream>
#include <thread>

#include "app/ui/history_view.h"
#include "app/ui/tray.h"
#include "core/errors.h"
#include "platform/app_info.h"
#include "platform/dropbox.h"
#include "platform/file_lock.h"
#include "platform/notify.h"
#include "tests/app/ui/qt_test_app.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace vantrel::app::ui {
namespace {


struct Made {
  std::unique_ptr<VantrelWindow> window;
  int quits = 0;
};

std::unique_ptr<Made> make_window(bool packaged = false, std::vector<std::filesystem::path> pending = {},
                                  std::function<ChannelSide()> load_channel = test::plain_channel) {
  test::qt_app();
  auto made = std::make_unique<Made>();
  WindowOptions options;
  options.make_services = test::no_network_services;
  options.is_packaged = [packaged] { return packaged; };
  options.arm_timers = false;
  options.load_channel = std::move(load_channel);
  options.data_folder = test::scratch_data_folder();
  options.end_event_loop = [m = made.get()] { ++m->quits; };
  made->window = std::make_unique<VantrelWindow>(std::move(pending), std::move(options));
  made->window->show();
  QCoreApplication::processEvents();
  return made;
}

int top_of(QWidget* w, QWidget* window) { return w->mapTo(window, QPoint(0, 0)).y(); }
int left_of(QWidget* w, QWidget* window) { return w->mapTo(window, QPoint(0, 0)).x(); }

TEST(MainWindow, TitleSizesAndStartingStatus) {
  auto made = make_window();
  VantrelWindow& w = *made->window;
  EXPECT_EQ(w.windowTitle(), "Vantrel");
  EXPECT_EQ(w.size(), QSize(540, 700));
  EXPECT_EQ(w.minimumSize(), QSize(420, 500));
  EXPECT_EQ(w.status_icon->text(), "📡");
  EXPECT_EQ(w.status_text->text(), "Starting…");
  EXPECT_EQ(w.ip_text->text(), "");
  EXPECT_EQ(w.title_label->text(), "Vantrel");
  EXPECT_TRUE(w.subtitle_label->text().startsWith("  "));
}

TEST(MainWindow, LayoutOrderAndHiddenGroups) {
  auto made = make_window();
  VantrelWindow& w = *made->window;
  QWidget* window = &w;
  // Shown at start, top to bottom.
  std::vector<QWidget*> shown = {w.header_row, w.status_row, w._peers_card, w.settings_row};
  for (std::size_t i = 1; i < shown.size(); ++i)
    EXPECT_LT(top_of(shown[i - 1], window), top_of(shown[i], window)) << i;
  for (QWidget* widget : shown) EXPECT_TRUE(widget->isVisible());
  // Created with the window, shown later.
  for (QWidget* hidden : std::vector<QWidget*>{w.pending_banner, w.recv_group, w.send_group, w.history_card})
    EXPECT_FALSE(hidden->isVisible());
  EXPECT_TRUE(w._empty_peer_label->isVisible());
  EXPECT_EQ(w._empty_peer_label->text(), "No peers found yet…");
  // The send group belongs to the peers card, above the rows.
  EXPECT_TRUE(w._peers_card->isAncestorOf(w.send_group));
  EXPECT_TRUE(w._peers_card->isAncestorOf(w.peer_frame));
  EXPECT_TRUE(w.history_card->isAncestorOf(w.history_frame));

  // Shown, the groups take their places: banner, then receive group, directly above the card;
  // the send group inside the card above the rows; the history card at the bottom.
  w.pending_banner->show();
  w.recv_group->show();
  w.send_group->show();
  w.history_card->show();
  QCoreApplication::processEvents();
  const std::vector<QWidget*> order = {w.status_row, w.pending_banner, w.recv_group, w._peers_card,
                                       w.settings_row, w.history_card};
  for (std::size_t i = 1; i < order.size(); ++i) EXPECT_LT(top_of(order[i - 1], window), top_of(order[i], window)) << i;
  EXPECT_LT(top_of(w.send_group, window), top_of(w.peer_frame, window));
  EXPECT_EQ(w.history_frame->height(), 110);
  EXPECT_EQ(w.recv_progress->height(), 10);
  EXPECT_EQ(w.send_progress->height(), 10);
}

TEST(MainWindow, SettingsRowWithAndWithoutTheAutostartCheckbox) {
  for (bool packaged : {false, true}) {
    SCOPED_TRACE(packaged ? "packaged" : "installed");
    auto made = make_window(packaged);
    VantrelWindow& w = *made->window;
    EXPECT_EQ(w._autostart_cb->isVisible(), !packaged);
    EXPECT_LT(left_of(w.open_folder_button, &w), left_of(w.about_button, &w));
    // Both buttons stand on the right half of the row.
    EXPECT_GT(left_of(w.open_folder_button, &w), w.width() / 2);
    EXPECT_EQ(w.about_button->text(), "About");
    EXPECT_EQ(w.open_folder_button->accessibleName(), "Open folder");
  }
}

TEST(MainWindow, PendingFilesFromTheLauncherShowTheBanner) {
  test::TempDir dir;
  const auto a = dir.write("a.txt", "a");
  const auto b = dir.write("b.txt", "b");
  auto made = make_window(false, {a, b});
  VantrelWindow& w = *made->window;
  EXPECT_FALSE(w.pending_banner->isVisible());  // until the 300 ms refresh
  w._refresh_pending_banner();
  EXPECT_TRUE(w.pending_banner->isVisible());
  EXPECT_EQ(w.pending_banner_label->text(), "Ready to share 2 files — tap a peer to send");
  w.pending_banner_cancel->click();
  EXPECT_FALSE(w.pending_banner->isVisible());
  EXPECT_TRUE(w.pending_files().empty());
}

// The dropbox poll claims the handed-over files off the UI thread: while a launcher holds the
// dropbox lock the UI thread is back at once, and the poll, still waiting for the lock, takes
// the files once the launcher lets go, without giving up on the lock.
TEST(MainWindow, DropboxPollWaitsForTheLockOffTheUiThread) {
  test::TempDir tmp;
  test::ScopedEnv data("XDG_DATA_HOME", platform::utf8(tmp.path() / "data"));
  test::LogCapture logs;
  const auto file = tmp.write("photo.jpg", "x");
  const auto dropbox = platform::_dropbox_path();
  std::filesystem::create_directories(dropbox.parent_path());
  platform::handoff_files(dropbox, {file});
  auto made = make_window();
  VantrelWindow& w = *made->window;

  std::atomic<bool> held{false}, ui_back{false};
  std::thread launcher([&] {
    const platform::FileLock lock(platform::dropbox_lock_path(dropbox), std::chrono::seconds(10));
    held = true;
    for (int i = 0; i < 1000 && !ui_back; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  });
  for (int i = 0; i < 1000 && !held; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(held);
  w._poll_pending_dropbox();
  ui_back = true;  // only now may the launcher let go
  launcher.join();
  for (int i = 0; i < 500 && w.pending_files().empty(); ++i) {
    QCoreApplication::processEvents();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(w.pending_files().files(), std::vector<std::filesystem::path>{file});
  EXPECT_EQ(w.pending_banner_label->text(), "Ready to share 1 file — tap a peer to send");
  EXPECT_FALSE(logs.contains("Pending dropbox poll failed")) << "the poll gave up on the lock";
}

TEST(MainWindow, AboutOverAHiddenWindowShowsTheWindowFirst) {
  auto made = make_window();
  VantrelWindow& w = *made->window;
  w.close();  // a close request only hides
  QCoreApplication::processEvents();
  EXPECT_FALSE(w.isVisible());
  EXPECT_EQ(made->quits, 0);
  w._show_about();
  ASSERT_TRUE(test::process_until([&] {
    auto* box = w.findChild<QMessageBox*>("aboutBox");
    return box != nullptr && box->isVisible();
  }));
  EXPECT_TRUE(w.isVisible());
  auto* box = w.findChild<QMessageBox*>("aboutBox");
  EXPECT_EQ(box->windowTitle(), "About Vantrel");
  EXPECT_TRUE(box->text().startsWith("Vantrel"));
  box->reject();  // what Escape does
  EXPECT_TRUE(test::process_until([&] { return w.findChild<QMessageBox*>("aboutBox") == nullptr; }));
}

// The About box ends with this install's device id, as selectable plain text; an install
// without an identity (plain only) shows no such line.
TEST(MainWindow, AboutShowsThisInstallsDeviceId) {
  const struct {
    const char* what;
    ChannelSide side;
    const char* last_line;
  } cases[] = {
      {"with an identity", {nullptr, "MFRG-GZDF-MZTW-Q2LK-NNWG-23TP-OBYX-E43U", "MFRGGZDFMZTWQ2LKNNWG23TPOBYXE43U"},
       "Device ID: MFRG-GZDF-MZTW-Q2LK-NNWG-23TP-OBYX-E43U"},
      {"plain only", {}, "Any suggestion welcome — support by email."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto made = make_window(false, {}, [side = c.side] { return side; });
    VantrelWindow& w = *made->window;
    // The load runs off the UI thread; the box is opened once it has ended.
    ASSERT_TRUE(test::process_until([&] { return w.channel().ready() != nullptr; }));
    w._show_about();
    ASSERT_TRUE(test::process_until([&] {
      auto* box = w.findChild<QMessageBox*>("aboutBox");
      return box != nullptr && box->isVisible();
    }));
    auto* box = w.findChild<QMessageBox*>("aboutBox");
    EXPECT_EQ(box->textFormat(), Qt::PlainText);
    EXPECT_TRUE(box->text().startsWith("Vantrel v"));
    EXPECT_EQ(box->text().split('\n').last().toStdString(), c.last_line);
    EXPECT_TRUE(box->textInteractionFlags() & Qt::TextSelectableByMouse);
    box->reject();
  }
}

TEST(MainWindow, StatusAndIdleStatus) {
  auto made = make_window();
  VantrelWindow& w = *made->window;
  w._restore_idle_status();
  EXPECT_EQ(w.status_text->text(), "Starting…");
  w._set_status(failure_status("no network"));
  w.status_text->setText("Receiving: x");
  w._restore_idle_status();
  EXPECT_EQ(w.status_icon->text(), "❌");
  EXPECT_EQ(w.status_text->text(), "Error: no network");
}

TEST(MainWindow, FullQuitEndsTheLoopOnceAndDropsLaterPosts) {
  auto made = make_window();
  VantrelWindow& w = *made->window;
  w._start_tray();
  int ran = 0;
  const UiPost post = w.post();
  w._full_quit();
  w._full_quit();
  EXPECT_EQ(made->quits, 1);
  EXPECT_FALSE(w.isVisible());
  post([&ran] { ++ran; });
  test::process_until([] { return false; }, 50);
  EXPECT_EQ(ran, 0);
  made->window.reset();
}

// Names chosen by any host of the network: quotes that end a string in a shell or a script
// (typographic ones included), substitutions, separators, redirections, variables, escapes and
// a line break, in notifications' titles and messages.
const std::vector<std::string> HOSTILE_TEXTS = {
    "Bob's notes.txt",
    "\u2018+(calc)+\u2019.txt",
    "\u201a\u201b x \u2019 y",
    "\"quoted\" \u201cdouble\u201d \u201elow\u201d",
    "`whoami` $(calc) ; ls & dir | more",
    "<b>bold</b> > out.txt < in.txt",
    "line one\nline two",
    "%USERPROFILE% ^& ^| caret",
};

// On the tray route every notification reaches the tray icon's message as the very strings the
// window was given, through the notifier's thread and a post to the UI thread; nothing parses
// them on the way.
TEST(MainWindow, TrayRouteHandsNotificationTextOverUnchanged) {
  test::qt_app();
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> shown;
  WindowOptions options;
  options.make_services = test::no_network_services;
  options.is_packaged = [] { return false; };
  options.arm_timers = false;
  options.load_channel = test::plain_channel;
  options.data_folder = test::scratch_data_folder();
  options.end_event_loop = [] {};
  options.notification_route = platform::NotificationRoute::tray_icon;
  options.show_tray_message = [&](const std::string& title, const std::string& message) {
    const std::lock_guard<std::mutex> lock(mutex);
    shown.emplace_back(title, message);
  };
  auto window = std::make_unique<VantrelWindow>(std::vector<std::filesystem::path>{}, std::move(options));
  auto count = [&] {
    const std::lock_guard<std::mutex> lock(mutex);
    return shown.size();
  };
  // Two texts a notification, one notification at a time: the notifier keeps its pace of one a
  // second and drops what waits behind a burst.
  std::vector<std::pair<std::string, std::string>> sent;
  for (std::size_t i = 0; i < HOSTILE_TEXTS.size(); i += 2) {
    sent.emplace_back(HOSTILE_TEXTS[i], HOSTILE_TEXTS[i + 1]);
    FinishPlan plan;
    plan.notification = Notification{sent.back().first, sent.back().second};
    window->_finish(plan);
    ASSERT_TRUE(test::process_until([&] { return count() == sent.size(); }, 10000)) << sent.back().first;
  }
  window.reset();
  EXPECT_EQ(shown, sent);
}

TEST(TrayImage, FileOrDrawnFallback) {
  test::qt_app();
  test::TempDir dir;
  QImage red(100, 100, QImage::Format_ARGB32);
  red.fill(QColor(255, 0, 0));
  const auto good = dir.path() / "icon_64.png";
  ASSERT_TRUE(red.save(QString::fromStdString(good.string())));
  const auto corrupt = dir.write("corrupt.png", "\x89PNG\r\n\x1a\n not really");

  const QImage scaled = _create_tray_icon_image(64, good);
  EXPECT_EQ(scaled.size(), QSize(64, 64));
  EXPECT_EQ(QColor(scaled.pixel(32, 32)), QColor(255, 0, 0));

  for (const auto& file : {dir.path() / "missing.png", corrupt}) {
    SCOPED_TRACE(file.string());
    const QImage drawn = _create_tray_icon_image(64, file);
    ASSERT_EQ(drawn.size(), QSize(64, 64));
    for (QPoint corner : {QPoint(0, 0), QPoint(63, 0), QPoint(0, 63), QPoint(63, 63), QPoint(2, 32)})
      EXPECT_EQ(qAlpha(drawn.pixel(corner)), 0) << corner.x() << "," << corner.y();
    // Inside the disc, away from the letter: teal, opaque.
    for (QPoint inside : {QPoint(32, 8), QPoint(10, 32), QPoint(54, 32), QPoint(32, 56)})
      EXPECT_EQ(QColor::fromRgba(drawn.pixel(inside)), QColor("#2dd4bf")) << inside.x() << "," << inside.y();
    // The letter, black (edges blended into the disc), starts at (24, 22).
    int dark = 0;
    for (int y = 22; y < 48; ++y)
      for (int x = 24; x < 48; ++x)
        if (QColor::fromRgba(drawn.pixel(x, y)).lightness() < 60) ++dark;
    EXPECT_GT(dark, 5);
    for (int y = 0; y < 22; ++y)
      for (int x = 0; x < 64; ++x)
        if (qAlpha(drawn.pixel(x, y)) == 255) {
          ASSERT_GE(QColor::fromRgba(drawn.pixel(x, y)).lightness(), 60) << x << "," << y;
        }
  }
}

}  // namespace
}  // namespace vantrel::app::ui
