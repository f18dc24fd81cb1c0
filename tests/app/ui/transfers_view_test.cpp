// The window doing its job under Qt's offscreen platform: peer rows, send actions, the offer
// boxes, progress groups and the history.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QFileDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QMouseEvent>
#include <QScreen>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <map>
#include <cstdlib>
#include <future>
#include <thread>

#include "app/ui/history_view.h"
#include "app/ui/main_window.h"
#include "core/errors.h"
#include "tests/app/ui/qt_test_app.h"
#include "tests/support/temp_dir.h"

Q_GUI_EXPORT bool qt_sendShortcutOverrideEvent(QObject* o, ulong timestamp, int k, Qt::KeyboardModifiers mods,
                                               const QString& text = QString(), bool autorep = false,
                                               ushort count = 1);

namespace vantrel::app::ui {
namespace {

using namespace std::chrono_literals;


// A shown window without services or timers; notifications are recorded, not raised.
struct Fixture {
  explicit Fixture(std::vector<std::filesystem::path> pending = {}) {
    test::qt_app();
    WindowOptions options;
    options.make_services = test::no_network_services;
    options.is_packaged = [] { return false; };
    options.arm_timers = false;
    options.load_channel = test::plain_channel;
    options.data_folder = test::scratch_data_folder();
    options.end_event_loop = [] {};
    options.notify = [this](const std::string& title, const std::string& message) {
      notifications.push_back(title + " / " + message);
    };
    options.open_path = [this](const std::filesystem::path& path) {
      std::unique_lock lock(open_mutex);
      opened.push_back(path);
      opened_on.push_back(std::this_thread::get_id());
      open_changed.notify_all();
      // An opener waits for the program it starts (seconds at times): here until let go.
      open_changed.wait_for(lock, 5s, [this] { return open_released; });
    };
    window = std::make_unique<VantrelWindow>(std::move(pending), std::move(options));
    window->show();
    window->activateWindow();
    QCoreApplication::processEvents();
  }
  ~Fixture() {
    release_opens();
    window.reset();
  }
  void release_opens() {
    const std::lock_guard lock(open_mutex);
    open_released = true;
    open_changed.notify_all();
  }

  std::vector<QWidget*> rows() const {
    const auto found = window->peer_frame->findChildren<QWidget*>("peerRow");
    std::vector<QWidget*> rows(found.begin(), found.end());
    std::sort(rows.begin(), rows.end(), [](QWidget* a, QWidget* b) { return a->y() < b->y(); });
    return rows;
  }
  std::vector<QMessageBox*> offer_boxes() const {
    std::vector<QMessageBox*> boxes;
    for (QMessageBox* box : window->findChildren<QMessageBox*>("offerBox"))
      if (box->isVisible()) boxes.push_back(box);
    return boxes;
  }

  std::vector<std::string> notifications;
  std::mutex open_mutex;
  std::condition_variable open_changed;
  std::vector<std::filesystem::path> opened;  // guarded by open_mutex, as the two below
  std::vector<std::thread::id> opened_on;
  bool open_released = false;
  std::unique_ptr<VantrelWindow> window;
};

discovery::DiscoveredPeer peer(std::string name, std::string host, int port, std::string platform) {
  return {std::move(name), std::move(host), port, std::move(platform)};
}

TEST(PeerList, RowsFromASnapshotThenThePlaceholderAgain) {
  Fixture f;
  VantrelWindow& w = *f.window;
  PeerSnapshot snapshot;
  w._rebuild_peer_list(*snapshot.store({peer("Desk", "10.0.0.2", 5000, "pc"), peer("Phone", "10.0.0.3", 6000, "android"),
                                        peer("Box\x1b[2J", "10.0.0.4", 7000, "unknown")}));
  QCoreApplication::processEvents();
  const auto rows = f.rows();
  ASSERT_EQ(rows.size(), 3u);
  const struct {
    const char* glyph;
    const char* name;
    const char* detail;
  } expected[] = {{"📱", "Box\\x1b[2J", "10.0.0.4:7000  •  unknown"},
                  {"💻", "Desk", "10.0.0.2:5000  •  pc"},
                  {"📱", "Phone", "10.0.0.3:6000  •  android"}};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    QWidget* row = rows[i];
    EXPECT_EQ(row->findChild<QLabel*>("peerName")->text().toStdString(), expected[i].name);
    EXPECT_EQ(row->findChild<QLabel*>("peerDetail")->text().toStdString(), expected[i].detail);
    bool glyph_found = false;
    for (QLabel* label : row->findChildren<QLabel*>())
      if (label->text().toStdString() == expected[i].glyph) glyph_found = true;
    EXPECT_TRUE(glyph_found);
    auto* files = row->findChild<QPushButton*>("sendFilesButton");
    auto* folder = row->findChild<QPushButton*>("sendFolderButton");
    EXPECT_LT(folder->x(), files->x());
    EXPECT_EQ(files->accessibleName().toStdString(), std::string("Send to ") + expected[i].name);
    EXPECT_EQ(folder->accessibleName().toStdString(), std::string("Send folder to ") + expected[i].name);
  }
  // Rows stack top to bottom by name, whatever the snapshot's order.
  EXPECT_LT(rows[0]->y(), rows[1]->y());
  // Tab walks the rows where they stand, from the add-by-address button backwards too (a row's
  // Verify…, hidden for a peer that cannot pair, is passed over while hidden).
  std::vector<QWidget*> chain;
  for (QWidget* row : rows) {
    chain.push_back(row->findChild<QPushButton*>("verifyPeerButton"));
    chain.push_back(row->findChild<QPushButton*>("sendFolderButton"));
    chain.push_back(row->findChild<QPushButton*>("sendFilesButton"));
  }
  QWidget* at = w.send_cancel_btn;
  for (QWidget* next : chain) {
    at = at->nextInFocusChain();
    EXPECT_EQ(at, next);
  }
  EXPECT_EQ(at->nextInFocusChain(), w.add_address_button);
  EXPECT_EQ(w.add_address_button->previousInFocusChain(), chain.back());
  EXPECT_EQ(w.add_address_button->nextInFocusChain(), static_cast<QWidget*>(w.devices_button));
  EXPECT_EQ(w.devices_button->nextInFocusChain(), static_cast<QWidget*>(w._autostart_cb));

  w._rebuild_peer_list(*snapshot.store({}));
  QCoreApplication::processEvents();
  EXPECT_TRUE(f.rows().empty());
  ASSERT_NE(w._empty_peer_label, nullptr);
  EXPECT_EQ(w._empty_peer_label->text(), "No peers found yet…");
  int placeholders = 0;
  for (QLabel* label : w.peer_frame->findChildren<QLabel*>())
    if (label->text() == "No peers found yet…") ++placeholders;
  EXPECT_EQ(placeholders, 1);
}

// Thirty peers found in a scrambled order are listed by name in natural order; when ten leave,
// the rows of the other twenty are the same widgets as before, shown at once and in order, and
// only the ten rows of the peers gone are destroyed. Peers that come are shown complete at once.
TEST(PeerList, RowsStayInPlaceAsPeersComeAndGo) {
  Fixture f;
  VantrelWindow& w = *f.window;
  PeerSnapshot snapshot;
  const auto desk = [](int n) {
    char name[16];
    std::snprintf(name, sizeof name, "Desk %02d", n);
    return peer(name, "10.0.1." + std::to_string(n + 1), 5000, "pc");
  };
  const auto names = [&] {
    std::vector<std::string> shown;
    for (QWidget* row : f.rows()) shown.push_back(row->findChild<QLabel*>("peerName")->text().toStdString());
    return shown;
  };
  std::vector<discovery::DiscoveredPeer> all;
  for (int i = 0; i < 30; ++i) all.push_back(desk((i * 7) % 30));  // 0, 7, 14, 21, 28, 5, ...
  w._rebuild_peer_list(*snapshot.store(all));
  QCoreApplication::processEvents();
  std::vector<std::string> expected;
  for (int n = 0; n < 30; ++n) expected.push_back(desk(n).name);
  ASSERT_EQ(names(), expected);

  std::map<std::string, QPointer<QWidget>> before;
  for (QWidget* row : f.rows()) before[row->findChild<QLabel*>("peerName")->text().toStdString()] = row;
  int destroyed = 0;
  for (auto& [name, row] : before) QObject::connect(row, &QObject::destroyed, [&] { ++destroyed; });

  // Ten leave (every third); discovery reports the rest in yet another order.
  std::vector<discovery::DiscoveredPeer> staying;
  for (int i = 29; i >= 0; --i)
    if (i % 3 != 0) staying.push_back(desk(i));
  w._rebuild_peer_list(*snapshot.store(staying));
  // Before the event loop runs again (when assistive technology could look): every remaining
  // row is there, shown, in order.
  expected.clear();
  for (int n = 0; n < 30; ++n)
    if (n % 3 != 0) expected.push_back(desk(n).name);
  const auto rows = f.rows();
  ASSERT_EQ(rows.size(), 20u);
  for (QWidget* row : rows) {
    const std::string name = row->findChild<QLabel*>("peerName")->text().toStdString();
    EXPECT_EQ(row, before[name].data()) << name << " got a new row";
    EXPECT_FALSE(row->isHidden()) << name;
  }
  EXPECT_EQ(destroyed, 10);
  QCoreApplication::processEvents();
  EXPECT_EQ(names(), expected);
  EXPECT_FALSE(w._empty_peer_label->isVisible());

  // Two come back and one changes its platform: the new rows are shown complete at once, the
  // changed row is updated where it stands.
  staying.push_back(desk(3));
  staying.push_back(desk(27));
  auto changed = desk(4);
  changed.platform = "android";
  std::replace(staying.begin(), staying.end(), desk(4), changed);
  w._rebuild_peer_list(*snapshot.store(staying));
  ASSERT_EQ(f.rows().size(), 22u);
  for (QWidget* row : f.rows()) EXPECT_FALSE(row->isHidden());
  EXPECT_EQ(destroyed, 10);
  QCoreApplication::processEvents();
  expected.insert(expected.begin() + 2, desk(3).name);
  expected.insert(expected.end() - 2, desk(27).name);
  EXPECT_EQ(names(), expected);
  QWidget* row4 = before["Desk 04"].data();
  ASSERT_NE(row4, nullptr);
  EXPECT_EQ(row4->findChild<QLabel*>("peerDetail")->text(), "10.0.1.5:5000  •  android");
}

TEST(PeerList, SendFilesWithAQueueSendsItAsOneBatchWithoutADialog) {
  test::TempDir dir;
  const auto a = dir.write("a.txt", "a");
  const auto b = dir.write("b.txt", "b");
  Fixture f({a, b});
  VantrelWindow& w = *f.window;
  w._refresh_pending_banner();
  ASSERT_TRUE(w.pending_banner->isVisible());
  PeerSnapshot snapshot;
  // Port 1 on loopback refuses: the batch reports each file as a failed send.
  w._rebuild_peer_list(*snapshot.store({peer("Gone", "127.0.0.1", 1, "pc")}));
  QCoreApplication::processEvents();
  f.rows().front()->findChild<QPushButton*>("sendFilesButton")->click();
  EXPECT_FALSE(w.pending_banner->isVisible());
  EXPECT_TRUE(w.pending_files().empty());
  EXPECT_EQ(w.findChild<QFileDialog*>(), nullptr);
  ASSERT_TRUE(test::process_until([&] { return w.history_frame->history().rowCount() == 2; }, 20000));
  EXPECT_TRUE(w.history_card->isVisible());
  const HistoryRow& first = w.history_frame->history().row(0);
  EXPECT_EQ(first.glyph, "✗");
  EXPECT_EQ(first.text, "[1/2] a.txt: Connection refused by 127.0.0.1:1");
  EXPECT_EQ(w.history_frame->history().row(1).text, "[2/2] b.txt: Connection refused by 127.0.0.1:1");
  EXPECT_TRUE(f.notifications.empty());  // a failed send raises no notification
}

TEST(PeerList, SendButtonsOpenTheirDialogsAndACancelStartsNothing) {
  Fixture f;
  VantrelWindow& w = *f.window;
  PeerSnapshot snapshot;
  w._rebuild_peer_list(*snapshot.store({peer("Desk", "127.0.0.1", 1, "pc")}));
  QCoreApplication::processEvents();
  const struct {
    const char* button;
    const char* dialog;
    const char* title;
  } cases[] = {{"sendFilesButton", "sendFilesDialog", "Send to Desk"},
               {"sendFolderButton", "sendFolderDialog", "Send folder to Desk"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.button);
    f.rows().front()->findChild<QPushButton*>(c.button)->click();
    QFileDialog* dialog = nullptr;
    ASSERT_TRUE(test::process_until([&] { return (dialog = w.findChild<QFileDialog*>(c.dialog)) != nullptr; }));
    EXPECT_EQ(dialog->windowTitle(), c.title);
    dialog->reject();
    test::process_until([&] { return w.findChild<QFileDialog*>(c.dialog) == nullptr; });
  }
  test::process_until([] { return false; }, 100);
  EXPECT_EQ(w.history_frame->history().rowCount(), 0);
  EXPECT_FALSE(w.send_group->isVisible());
}

TEST(PeerList, AFolderOfEmptyFoldersStartsNothing) {
  test::TempDir dir;
  std::filesystem::create_directories(dir.path() / "Empty" / "inner");
  Fixture f;
  VantrelWindow& w = *f.window;
  PeerSnapshot snapshot;
  w._rebuild_peer_list(*snapshot.store({peer("Desk", "127.0.0.1", 1, "pc")}));
  f.rows().front()->findChild<QPushButton*>("sendFolderButton")->click();
  QFileDialog* dialog = nullptr;
  ASSERT_TRUE(test::process_until([&] { return (dialog = w.findChild<QFileDialog*>("sendFolderDialog")) != nullptr; }));
  emit dialog->fileSelected(QString::fromStdString((dir.path() / "Empty").string()));
  dialog->reject();
  test::process_until([] { return false; }, 300);
  EXPECT_EQ(w.history_frame->history().rowCount(), 0);
}

protocol::FileOffer offer(std::string name, std::uint64_t size, std::uint16_t total = 1) {
  protocol::FileOffer o;
  o.filename = std::move(name);
  o.file_size = size;
  o.batch_total = total;
  o.batch_id = total > 1 ? 7 : 0;
  return o;
}

// A question as the receiver puts it, with its own time limit, about a reception over the
// channel of `file` (plain unless given).
std::shared_ptr<consent::Question> question(protocol::FileOffer o, net::Endpoint peer,
                                            transfer::FileRecord file = {}) {
  return std::make_shared<consent::Question>(std::move(file), std::move(o), std::move(peer),
                                             consent::Clock::now() + 60s);
}

TEST(OfferPrompt, EachOfferIsDecidedByItsOwnBox) {
  Fixture f;
  VantrelWindow& w = *f.window;
  const auto first = question(offer("report.pdf", 1536), {"192.168.1.7", 40000});
  const auto second = question(offer("a.jpg", 0, 12), {"192.168.1.8", 40001});
  std::thread([&] { w._on_file_offered(first); }).join();  // as a connection thread: returns at once
  ASSERT_TRUE(test::process_until([&] { return f.offer_boxes().size() == 1; }));
  std::thread([&] { w._on_file_offered(second); }).join();
  ASSERT_TRUE(test::process_until([&] { return f.offer_boxes().size() == 2; }));
  QMessageBox* single = nullptr;
  QMessageBox* batch = nullptr;
  for (QMessageBox* box : f.offer_boxes()) (box->text().contains("report.pdf") ? single : batch) = box;
  ASSERT_TRUE(single && batch);
  EXPECT_EQ(single->windowTitle(), "Incoming File");
  EXPECT_EQ(single->text(), "Accept 'report.pdf' (1.5 KB)\nfrom 192.168.1.7?\n\n\u26A0 Not encrypted \u2014 others on this network can read or change this file");
  EXPECT_EQ(batch->text(), "Accept 12 files from 192.168.1.8?\nStarting with: 'a.jpg' (0.0 B)\n\n\u26A0 Not encrypted \u2014 others on this network can read or change this file");
  // Answered in the other order than asked: each offer gets its own answer.
  batch->button(QMessageBox::Yes)->click();
  EXPECT_EQ(first->state(), consent::State::pending);
  single->button(QMessageBox::No)->click();
  EXPECT_EQ(second->state(), consent::State::accepted);
  EXPECT_EQ(first->state(), consent::State::refused);
}

// Qt's own path for a key press tries the shortcut map (mnemonics) first; exported by Qt GUI,
// declared as Qt's test library declares it.
bool press_key(QWidget* target, int key, Qt::KeyboardModifiers modifiers) {
  QKeyEvent press(QEvent::KeyPress, key, modifiers);
  if (qt_sendShortcutOverrideEvent(target, static_cast<ulong>(press.timestamp()), key, modifiers)) return true;
  QCoreApplication::sendEvent(target, &press);
  return press.isAccepted();
}

// A key that chooses a button answers at the press: the sender waits for that answer, and Qt
// would first show the button pressed for 100 ms. Each case a fresh box, answered without the
// event loop running in between.
TEST(OfferPrompt, KeysAnswerAtThePress) {
  const struct {
    int key;
    Qt::KeyboardModifiers modifiers;
    consent::State expected;
  } cases[] = {
      {Qt::Key_Y, Qt::AltModifier, consent::State::accepted},
      {Qt::Key_N, Qt::AltModifier, consent::State::refused},
      {Qt::Key_Y, Qt::NoModifier, consent::State::accepted},
      {Qt::Key_N, Qt::NoModifier, consent::State::refused},
      {Qt::Key_Escape, Qt::NoModifier, consent::State::refused},
  };
  Fixture f;
  VantrelWindow& w = *f.window;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const auto asked = question(offer("a.txt", 10), {"10.0.0.9", 1});
    w._on_file_offered(asked);
    ASSERT_TRUE(test::process_until([&] { return f.offer_boxes().size() == 1; }));
    QMessageBox* box = f.offer_boxes().front();
    box->activateWindow();
    ASSERT_TRUE(test::process_until([&] { return QApplication::activeWindow() == box; }));
    press_key(QApplication::focusWidget() ? QApplication::focusWidget() : box, c.key, c.modifiers);
    EXPECT_EQ(asked->state(), c.expected);
    ASSERT_TRUE(test::process_until([&] { return f.offer_boxes().empty(); }));
  }
}

TEST(OfferPrompt, AHiddenWindowComesForwardWithANotification) {
  Fixture f;
  VantrelWindow& w = *f.window;
  w.close();  // to the tray
  QCoreApplication::processEvents();
  ASSERT_FALSE(w.isVisible());
  const auto asked = question(offer("a.txt", 10), {"10.0.0.9", 1});
  w._on_file_offered(asked);
  ASSERT_TRUE(test::process_until([&] { return f.offer_boxes().size() == 1; }));
  EXPECT_TRUE(w.isVisible());
  ASSERT_EQ(f.notifications.size(), 1u);
  EXPECT_EQ(f.notifications[0], "Incoming File / Accept 'a.txt' (10.0 B) from 10.0.0.9?  •  \u26A0 Not encrypted \u2014 others on this network can read or change this file");
  f.offer_boxes().front()->button(QMessageBox::Yes)->click();
  EXPECT_EQ(asked->state(), consent::State::accepted);
}

// A 3,000-character name from the network: the box shows its start and its extension with the
// middle left out, stays centred over the window and inside the screen, and keeps the whole
// name as its accessible description and as a plain-text tooltip; the notification and the
// peer row shorten it the same way.
TEST(OfferPrompt, LongNamesShowTheirStartAndExtension) {
  Fixture f;
  VantrelWindow& w = *f.window;
  const std::string name = "IMG_2041" + std::string(3000, '_') + "holiday.jpg.exe<b>";
  w.close();  // to the tray: the offer also raises a notification
  QCoreApplication::processEvents();
  const auto asked = question(offer(name, 1536), {"192.168.1.7", 40000});
  w._on_file_offered(asked);
  ASSERT_TRUE(test::process_until([&] { return f.offer_boxes().size() == 1; }));
  QMessageBox* box = f.offer_boxes().front();
  QCoreApplication::processEvents();
  const QString text = box->text();
  EXPECT_TRUE(text.startsWith("Accept 'IMG_2041_")) << text.toStdString();
  EXPECT_TRUE(text.contains("holiday.jpg.exe<b>' (1.5 KB)")) << text.toStdString();
  EXPECT_TRUE(text.contains(QString::fromUtf8("\u2026")));
  EXPECT_LT(text.size(), 200);
  EXPECT_EQ(box->accessibleDescription().toStdString(), name);
  EXPECT_TRUE(box->toolTip().contains("holiday.jpg.exe&lt;b&gt;")) << "the tooltip is not plain text";
  const QRect room = w.screen()->availableGeometry();
  const QRect placed = box->frameGeometry();
  EXPECT_TRUE(room.contains(placed)) << placed.x() << "," << placed.y() << " " << placed.width() << "x" << placed.height();
  EXPECT_LE(std::abs(placed.center().x() - w.frameGeometry().center().x()), 2);
  EXPECT_LE(std::abs(placed.center().y() - w.frameGeometry().center().y()), 2);
  ASSERT_EQ(f.notifications.size(), 1u);
  EXPECT_LT(f.notifications[0].size(), 200u);
  EXPECT_NE(f.notifications[0].find("holiday.jpg.exe<b>' (1.5 KB)"), std::string::npos);
  box->button(QMessageBox::No)->click();

  PeerSnapshot snapshot;
  w._rebuild_peer_list(*snapshot.store({peer(name, "10.0.0.2", 5000, "pc")}));
  QCoreApplication::processEvents();
  const auto rows = f.rows();
  ASSERT_EQ(rows.size(), 1u);
  const QString shown = rows[0]->findChild<QLabel*>("peerName")->text();
  EXPECT_TRUE(shown.startsWith("IMG_2041_") && shown.endsWith("holiday.jpg.exe<b>")) << shown.toStdString();
  EXPECT_LT(shown.size(), 100);
}

TEST(OfferPrompt, AWithdrawnOfferTakesItsBoxDownATimedOutOneKeepsIt) {
  Fixture f;
  VantrelWindow& w = *f.window;
  const auto gone = question(offer("gone.txt", 10), {"10.0.0.9", 1});
  const auto late = question(offer("late.txt", 10), {"10.0.0.8", 1});
  w._on_file_offered(gone);
  w._on_file_offered(late);
  ASSERT_TRUE(test::process_until([&] { return f.offer_boxes().size() == 2; }));
  gone->close(consent::State::withdrawn);  // its sender left
  late->close(consent::State::timed_out);
  w._on_offer_closed(*gone);
  w._on_offer_closed(*late);
  ASSERT_TRUE(test::process_until([&] { return f.offer_boxes().size() == 1; }));
  QMessageBox* remaining = f.offer_boxes().front();
  EXPECT_TRUE(remaining->text().contains("late.txt"));
  remaining->button(QMessageBox::Yes)->click();
  EXPECT_EQ(late->state(), consent::State::timed_out) << "a late answer decides nothing";
}

TEST(OfferPrompt, QuitWithAnOpenBoxRejectsTheOfferAtOnce) {
  Fixture f;
  VantrelWindow& w = *f.window;
  const auto asked = question(offer("a.txt", 10), {"10.0.0.9", 1});
  w._on_file_offered(asked);
  ASSERT_TRUE(test::process_until([&] { return f.offer_boxes().size() == 1; }));
  w._full_quit();
  EXPECT_EQ(asked->state(), consent::State::withdrawn);
}

TEST(Progress, GroupsShowWhileTransfersRunAndHistoryRowsFollow) {
  test::TempDir dir;
  const auto saved = dir.write("photo.jpg", std::string(1536, 'x'));
  Fixture f;
  VantrelWindow& w = *f.window;
  w._set_status(ready_status("Desk", "10.0.0.1", 5000));
  ProgressTracker tracker([] { return 100.0; });
  const ChannelMark plain = channel_mark(secure::ChannelState::plain);
  w._update_recv_progress(*tracker.update(Direction::Receive, "photo.jpg", 512, 1536, plain));
  w._update_send_progress(*tracker.update(Direction::Send, "[1/2] a.txt", 0, 0, plain));
  QCoreApplication::processEvents();
  EXPECT_TRUE(w.recv_group->isVisible());
  EXPECT_TRUE(w.send_group->isVisible());
  EXPECT_EQ(w.recv_status_label->text(), "⬇  Receiving: photo.jpg");
  EXPECT_EQ(w.status_icon->text(), "⬇");
  EXPECT_EQ(w.status_text->text(), "Receiving: photo.jpg");
  EXPECT_EQ(w.recv_label->text(), "Receiving: photo.jpg  0.0/0.0 MB (33%)");
  EXPECT_EQ(w.recv_progress->value(), 333);
  EXPECT_EQ(w.send_label->text(), "Sending: [1/2] a.txt  0.0/0.0 MB (0%)");
  EXPECT_EQ(w.ip_text->text(), "Desk  •  10.0.0.1:5000");
  EXPECT_FALSE(w.history_card->isVisible());

  w._finish(finish_recv("photo.jpg", saved));
  w._finish(finish_send_error("[1/2] a.txt", "Cancelled"));
  QCoreApplication::processEvents();
  EXPECT_FALSE(w.recv_group->isVisible());
  EXPECT_FALSE(w.send_group->isVisible());
  EXPECT_EQ(w.status_icon->text(), "✅");
  EXPECT_TRUE(w.history_card->isVisible());
  HistoryModel& history = w.history_frame->history();
  ASSERT_EQ(history.rowCount(), 2);
  EXPECT_EQ(history.row(0).glyph, "⬇");
  EXPECT_EQ(history.row(0).text, "photo.jpg — 1.5 KB");
  EXPECT_EQ(history.row(1).text, "[1/2] a.txt: Cancelled");
  EXPECT_EQ(f.notifications, std::vector<std::string>{"File Received / photo.jpg (1.5 KB)"});

  // A left click on the received row opens its file, off the UI thread: the click returns while
  // the opener still waits; the failed row opens nothing.
  const QRect first = w.history_frame->visualRect(history.index(0));
  const QRect second = w.history_frame->visualRect(history.index(1));
  for (const QRect& r : {first, second}) {
    QMouseEvent press(QEvent::MouseButtonPress, r.center(), w.history_frame->viewport()->mapToGlobal(r.center()),
                      Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QMouseEvent release(QEvent::MouseButtonRelease, r.center(), w.history_frame->viewport()->mapToGlobal(r.center()),
                        Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(w.history_frame->viewport(), &press);
    QCoreApplication::sendEvent(w.history_frame->viewport(), &release);
  }
  {
    std::unique_lock lock(f.open_mutex);
    EXPECT_FALSE(f.open_released);
    ASSERT_TRUE(f.open_changed.wait_for(lock, 5s, [&] { return !f.opened.empty(); }));
    EXPECT_EQ(f.opened, std::vector<std::filesystem::path>{saved});
    EXPECT_NE(f.opened_on[0], std::this_thread::get_id()) << "opened on the UI thread";
  }
  f.release_opens();
}

// The record of a file over an encrypted connection from `device` (verified under `name` when
// given), or over a plain one.
transfer::FileRecord over(bool encrypted, std::string device = {}, std::string name = {}, bool auto_accepted = false) {
  transfer::FileRecord file{0, 0, 0, 1, "photo.jpg", "photo.jpg"};
  file.encrypted = encrypted;
  file.peer_device = std::move(device);
  file.verified_name = std::move(name);
  file.auto_accepted = auto_accepted;
  return file;
}

// The question box, the progress lines, the history rows and the notifications each say how a
// transfer travels, in one of three states: the right text for each record, in the colour of its
// state (the plain one with its glyph too, never as a failure: no red row), and a file taken
// without a question says by whom. Network text (a device id, a name) is shown escaped, as text.
TEST(Channel, BoxProgressHistoryAndNotificationsSayWhichChannel) {
  test::TempDir dir;
  const auto saved = dir.write("photo.jpg", std::string(1536, 'x'));
  const std::string plain = "\u26A0 Not encrypted \u2014 others on this network can read or change this file";
  const struct {
    const char* what;
    transfer::FileRecord file;
    std::string box_end;
    std::string channel;  // progress lines
    std::string noted;    // history rows and notifications
    const char* colour;
  } cases[] = {
      {"verified", over(true, "MFRG-GZDF", "Desk"), "\n\nEncrypted \u00B7 verified: Desk\nDevice ID: MFRG-GZDF",
       "Encrypted \u00B7 verified: Desk", "Encrypted \u00B7 verified: Desk", GREEN},
      {"auto-accepted", over(true, "MFRG-GZDF", "Desk<b>", true),
       "\n\nEncrypted \u00B7 verified: Desk<b>\nDevice ID: MFRG-GZDF", "Encrypted \u00B7 verified: Desk<b>",
       "accepted automatically from Desk<b> (verified)", GREEN},
      {"not verified", over(true, "MFRG-GZDF-MZTW-Q2LK-NNWG-23TP-OBYX-E43U"),
       "\n\nEncrypted \u00B7 not verified\nDevice ID: MFRG-GZDF-MZTW-Q2LK-NNWG-23TP-OBYX-E43U",
       "Encrypted \u00B7 not verified", "Encrypted \u00B7 not verified", GREY},
      {"not verified, a device id with markup", over(true, "<b>MFRG</b>\n"),
       "\n\nEncrypted \u00B7 not verified\nDevice ID: <b>MFRG</b>\\x0a", "Encrypted \u00B7 not verified",
       "Encrypted \u00B7 not verified", GREY},
      {"plain", over(false), "\n\n" + plain, plain, plain, AMBER},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    VantrelWindow& w = *f.window;
    const auto asked = question(offer("photo.jpg", 1536), {"192.168.1.7", 40000}, c.file);
    w._on_file_offered(asked);
    ASSERT_TRUE(test::process_until([&] { return f.offer_boxes().size() == 1; }));
    QMessageBox* box = f.offer_boxes().front();
    EXPECT_EQ(box->text().toStdString(), std::string("Accept 'photo.jpg' (1.5 KB)\nfrom 192.168.1.7?") + c.box_end);
    EXPECT_EQ(box->textFormat(), Qt::PlainText);
    box->button(QMessageBox::Yes)->click();

    ProgressTracker tracker([] { return 100.0; });
    w._update_recv_progress(*tracker.update(Direction::Receive, "photo.jpg", 512, 1536, channel_mark(c.file)));
    w._update_send_progress(*tracker.update(Direction::Send, "a.txt", 0, 10, channel_mark(c.file)));
    for (QLabel* label : {w.recv_channel_label, w.send_channel_label}) {
      EXPECT_EQ(label->text().toStdString(), c.channel);
      EXPECT_EQ(label->textFormat(), Qt::PlainText);
      EXPECT_EQ(label->palette().color(QPalette::WindowText), QColor(c.colour));
    }

    f.notifications.clear();
    w._finish(*finish_plan(Direction::Receive, c.file, {transfer::Outcome::done, "", saved}));
    transfer::FileRecord sent = c.file;
    sent.auto_accepted = false;  // only a receiver takes a file without a question
    w._finish(*finish_plan(Direction::Send, sent, {transfer::Outcome::done, "", {}}));
    QCoreApplication::processEvents();
    HistoryModel& history = w.history_frame->history();
    ASSERT_EQ(history.rowCount(), 2);
    EXPECT_EQ(history.row(0).channel, c.noted);
    EXPECT_EQ(history.row(1).channel, c.channel);
    for (int i = 0; i < 2; ++i) {
      EXPECT_NE(history.row(i).tone, Tone::Red);
      EXPECT_EQ(QColor(channel_colour(history.row(i).channel_state)), QColor(c.colour));
      EXPECT_EQ(history.data(history.index(i), Qt::AccessibleDescriptionRole).toString().toStdString(),
                history.row(i).channel);
    }
    EXPECT_EQ(history.data(history.index(0), Qt::AccessibleTextRole).toString(), "⬇ photo.jpg — 1.5 KB");
    EXPECT_EQ(f.notifications.at(0), "File Received / photo.jpg (1.5 KB)  •  " + c.noted);
  }
}

// The lock stands on the rows of peers that announce encrypted transfers, named for assistive
// technology; it goes when the peer stops announcing it, and a plain peer never shows one.
TEST(PeerList, TheLockShowsOnlyForPeersThatAnnounceEncryption) {
  Fixture f;
  VantrelWindow& w = *f.window;
  PeerSnapshot snapshot;
  auto desk = peer("Desk", "10.0.0.2", 5000, "pc");
  desk.encrypted = true;
  const auto phone = peer("Phone", "10.0.0.3", 6000, "android");
  const auto locks = [&] {
    std::vector<std::string> shown;
    for (QWidget* row : f.rows()) {
      auto* lock = row->findChild<QLabel*>("peerLock");
      shown.push_back(lock != nullptr && lock->isVisible() ? lock->accessibleName().toStdString() + " / " +
                                                                 lock->toolTip().toStdString()
                                                           : "");
    }
    return shown;
  };
  w._rebuild_peer_list(*snapshot.store({desk, phone}));
  QCoreApplication::processEvents();
  EXPECT_EQ(locks(), (std::vector<std::string>{"Encrypted transfers / Encrypted transfers", ""}));
  QWidget* desk_row = f.rows()[0];

  desk.encrypted = false;
  w._rebuild_peer_list(*snapshot.store({desk, phone}));
  QCoreApplication::processEvents();
  EXPECT_EQ(f.rows()[0], desk_row) << "the row stays, only its lock goes";
  EXPECT_EQ(locks(), (std::vector<std::string>{"", ""}));
}

}  // namespace
}  // namespace vantrel::app::ui
