// What people reach for first, under Qt's offscreen platform: files dropped on a peer row or
// elsewhere in the window, a peer added by its address, this node's address copied from the
// status line, and the context menu of a received file's history row.
#include <gtest/gtest.h>

#include <QAction>
#include <QClipboard>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollArea>
#include <QUrl>
#include <mutex>
#include <thread>

#include "app/ui/add_address_box.h"
#include "app/ui/drop_target.h"
#include "app/ui/history_view.h"
#include "app/ui/main_window.h"
#include "platform/app_info.h"
#include "tests/app/ui/qt_test_app.h"
#include "core/receiver.h"
#include "tests/support/fake_receiver.h"
#include "tests/support/temp_dir.h"

namespace vantrel::app::ui {
namespace {

// A shown window without network services or timers; the discovery handler is kept so that a
// test can list peers as discovery would, and probes and "Show in folder" are recorded.
struct Fixture {
  explicit Fixture(std::function<ChannelSide()> load_channel = test::plain_channel) {
    test::qt_app();
    WindowOptions options;
    options.make_services = [this](ServiceHandlers bound) {
      handlers = std::move(bound);
      return test::no_network_services(handlers);
    };
    options.is_packaged = [] { return false; };
    options.arm_timers = false;
    options.load_channel = std::move(load_channel);
    options.data_folder = test::scratch_data_folder();
    options.end_event_loop = [] {};
    options.notify = [](const std::string&, const std::string&) {};
    options.open_path = [](const std::filesystem::path&) {};
    options.show_in_folder = [this](const std::filesystem::path& path) {
      const std::lock_guard lock(mutex);
      shown.push_back(path);
      shown_on = std::this_thread::get_id();
    };
    options.probe_address = [this](const host_port::HostPort& address) {
      const std::lock_guard lock(mutex);
      probed.push_back(address);
      return answering;
    };
    window = std::make_unique<VantrelWindow>(std::vector<std::filesystem::path>{}, std::move(options));
    window->show();
    QCoreApplication::processEvents();
  }

  // Lists `peers` as discovery does (from another thread in the app; posted either way).
  void discover(std::vector<discovery::DiscoveredPeer> peers) {
    handlers.on_peers_changed(std::move(peers));
    // Posts run in order: once this one has run, so has the list's.
    bool listed = false;
    window->post()([&listed] { listed = true; });
    test::process_until([&] { return listed; });
  }
  std::vector<DropRow*> rows() const {
    const auto found = window->peer_frame->findChildren<DropRow*>("peerRow");
    std::vector<DropRow*> rows(found.begin(), found.end());
    std::sort(rows.begin(), rows.end(), [](QWidget* a, QWidget* b) { return a->y() < b->y(); });
    return rows;
  }
  static QString row_name(QWidget* row) { return row->findChild<QLabel*>("peerName")->text(); }

  ServiceHandlers handlers;
  std::mutex mutex;
  bool answering = true;                      // guarded by mutex
  std::vector<host_port::HostPort> probed;    // guarded by mutex
  std::vector<std::filesystem::path> shown;  // guarded by mutex, as shown_on
  std::thread::id shown_on;
  // What show_in_folder was called with, once it has been (it runs off the UI thread).
  std::vector<std::filesystem::path> shown_files() {
    test::process_until([this] {
      const std::lock_guard lock(mutex);
      return !shown.empty();
    });
    const std::lock_guard lock(mutex);
    return shown;
  }
  std::unique_ptr<VantrelWindow> window;
};

std::unique_ptr<QMimeData> urls(const std::vector<QUrl>& list) {
  auto mime = std::make_unique<QMimeData>();
  mime->setUrls(QList<QUrl>(list.begin(), list.end()));
  return mime;
}

QUrl local(const std::filesystem::path& path) { return QUrl::fromLocalFile(QString::fromStdString(platform::utf8(path))); }

// The drag enters `target`; returns whether it was accepted.
bool drag_enter(QWidget* target, const QMimeData* mime) {
  QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, mime, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(target, &enter);
  return enter.isAccepted();
}

bool drop(QWidget* target, const QMimeData* mime) {
  QDropEvent event(QPointF(5, 5), Qt::CopyAction, mime, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(target, &event);
  return event.isAccepted();
}

// The whole drag onto `target`: enter, then the drop.
bool drag_and_drop(QWidget* target, const QMimeData* mime) {
  const bool entered = drag_enter(target, mime);
  return drop(target, mime) && entered;
}

TEST(DropOnPeerRow, HighlightedWhileDraggedOverThenOneBatchInTheOrderGiven) {
  test::TempDir dir;
  const auto b = dir.write("b.txt", "bb");
  dir.write("Album/x.jpg", "xx");
  const auto a = dir.write("a.txt", "aa");
  test::FakeReceiver receiver([](const protocol::FileOffer&) { return test::FakeReceiver::Reply{}; });
  Fixture f;
  f.discover({{"Desk", "127.0.0.1", receiver.port(), "pc"}, {"Other", "127.0.0.1", 1, "pc"}});
  ASSERT_EQ(f.rows().size(), 2u);
  DropRow* row = f.rows()[0];
  const auto mime = urls({local(b), local(dir.path() / "Album"), local(a)});

  EXPECT_FALSE(row->highlighted());
  ASSERT_TRUE(drag_enter(row, mime.get()));
  EXPECT_TRUE(row->highlighted());
  EXPECT_EQ(row->property("dropTarget").toBool(), true);
  EXPECT_FALSE(f.rows()[1]->highlighted());
  QDragLeaveEvent leave;
  QCoreApplication::sendEvent(row, &leave);
  EXPECT_FALSE(row->highlighted()) << "the highlight goes with the drag";

  ASSERT_TRUE(drag_and_drop(row, mime.get()));
  EXPECT_FALSE(row->highlighted());
  // The folder is walked off the UI thread; the batch starts from the event loop.
  ASSERT_TRUE(test::process_until([&] { return receiver.offers() >= 1; }));
  const auto ended = receiver.wait_for_connections(3);
  ASSERT_EQ(ended.size(), 3u);
  std::vector<std::string> names;
  for (const auto& c : ended) {
    ASSERT_TRUE(c.offer);
    EXPECT_EQ(c.offer->batch_total, 3);
    names.resize(3);
    names[c.offer->batch_index] = c.offer->filename;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"b.txt", "Album/x.jpg", "a.txt"}));
  EXPECT_TRUE(f.window->pending_files().empty()) << "a drop on a row bypasses the queue";
}

// As after a second press: the second drop's batch neither joins nor disturbs the first; it
// runs once the first has ended (batches never overlap).
TEST(DropOnPeerRow, ASecondDropWhileThePeerStillReceivesStartsASecondBatch) {
  test::TempDir dir;
  const auto first = dir.write("first.txt", "1");
  const auto second = dir.write("second.txt", "2");
  // The first file's answer waits, so its batch is still in flight when the second drop comes.
  test::FakeReceiver receiver([](const protocol::FileOffer& offer) {
    return test::FakeReceiver::Reply{test::FakeReceiver::Answer::Accept, offer.filename == "first.txt"};
  });
  Fixture f;
  f.discover({{"Desk", "127.0.0.1", receiver.port(), "pc"}});
  ASSERT_TRUE(drag_and_drop(f.rows()[0], urls({local(first)}).get()));
  ASSERT_TRUE(test::process_until([&] { return receiver.offers() >= 1; }));
  ASSERT_TRUE(drag_and_drop(f.rows()[0], urls({local(second)}).get()));
  // The second batch starts once the walk of its drop has been posted back.
  test::process_until([] { return false; }, 200);
  receiver.release();
  const auto ended = receiver.wait_for_connections(2);
  ASSERT_EQ(ended.size(), 2u);
  for (std::size_t i = 0; i < ended.size(); ++i) {
    ASSERT_TRUE(ended[i].offer);
    EXPECT_EQ(ended[i].offer->filename, i == 0 ? "first.txt" : "second.txt");
    EXPECT_EQ(ended[i].offer->batch_total, 1) << "each drop is a batch of its own";
    EXPECT_EQ(ended[i].data, i == 0 ? "1" : "2");
  }
}

TEST(DropElsewhere, FilesJoinThePendingQueueAndTheBannerShows) {
  test::TempDir dir;
  const auto a = dir.write("a.txt", "a");
  const auto x = dir.write("Album/x.jpg", "x");
  Fixture f;
  VantrelWindow& w = *f.window;
  ASSERT_FALSE(w.pending_banner->isVisible());
  // Over the status row, the history or an empty list: the window itself takes the drop.
  ASSERT_TRUE(drag_and_drop(&w, urls({local(a), local(dir.path() / "Album")}).get()));
  // The folder is walked off the UI thread: its files come with a later pass of the event loop.
  EXPECT_TRUE(w.pending_files().empty());
  ASSERT_TRUE(test::process_until([&] { return w.pending_files().size() == 2; }));
  EXPECT_EQ(w.pending_files().files(), (std::vector<std::filesystem::path>{a, x}));
  EXPECT_TRUE(w.pending_banner->isVisible());
  EXPECT_EQ(w.pending_banner_label->text(), "Ready to share 2 files — tap a peer to send");
  // The same files again add nothing (a drop after them shows when they have been handled).
  drag_and_drop(&w, urls({local(a)}).get());
  const auto b = dir.write("b.txt", "b");
  drag_and_drop(&w, urls({local(b)}).get());
  ASSERT_TRUE(test::process_until([&] { return w.pending_files().size() >= 3; }));
  EXPECT_EQ(w.pending_files().files(), (std::vector<std::filesystem::path>{a, x, b}));
}

TEST(Drop, WhatIsNotALocalFileIsRefusedWithNoChange) {
  test::TempDir dir;
  const auto a = dir.write("a.txt", "a");
  test::FakeReceiver receiver([](const protocol::FileOffer&) { return test::FakeReceiver::Reply{}; });
  Fixture f;
  f.discover({{"Desk", "127.0.0.1", receiver.port(), "pc"}});
  DropRow* row = f.rows()[0];
  auto text = std::make_unique<QMimeData>();
  text->setText("/etc/passwd");
  const std::unique_ptr<QMimeData> refused[] = {
      std::move(text),
      urls({QUrl("https://example.org/a.txt")}),
      urls({local(a), QUrl("https://example.org/a.txt")}),
  };
  for (const auto& mime : refused) {
    for (QWidget* target : std::vector<QWidget*>{row, f.window.get()}) {
      EXPECT_FALSE(drag_enter(target, mime.get()));
      EXPECT_FALSE(drop(target, mime.get()));
    }
    EXPECT_FALSE(row->highlighted());
  }
  QCoreApplication::processEvents();
  EXPECT_TRUE(f.window->pending_files().empty());
  EXPECT_FALSE(f.window->pending_banner->isVisible());
  EXPECT_EQ(receiver.offers(), 0u);
}

TEST(AddByAddress, WrongUnreachableThenAddedAndLaterReplacedByDiscovery) {
  Fixture f;
  VantrelWindow& w = *f.window;
  EXPECT_TRUE(w._peers_card->isAncestorOf(w.add_address_button));
  EXPECT_EQ(w.add_address_button->accessibleName(), "Add by address…");
  w.add_address_button->click();
  ASSERT_TRUE(w.add_address_box);
  AddAddressBox* box = w.add_address_box;
  EXPECT_TRUE(box->isVisible());
  EXPECT_EQ(box->windowTitle(), "Add a Peer by Address");
  EXPECT_EQ(box->add_button->text(), "Add");

  // A wrong address: the message, the box stays, nothing probed or added.
  box->address_edit->setText("nas:8080");
  box->add_button->click();
  EXPECT_TRUE(box->message_label->isVisible());
  EXPECT_EQ(box->message_label->text(), "Enter an IPv4 address and a port, such as 192.168.1.20:50000.");
  box->address_edit->setText("8.8.8.8:53");
  box->add_button->click();
  EXPECT_TRUE(box->message_label->text().startsWith("8.8.8.8:53 is not on the local network"));
  EXPECT_TRUE(f.probed.empty());

  // Nothing answers: the message, nothing added.
  {
    const std::lock_guard lock(f.mutex);
    f.answering = false;
  }
  box->address_edit->setText("10.0.0.7:40123");
  box->add_button->click();
  ASSERT_TRUE(test::process_until([&] { return box->message_label->text().startsWith("Nothing answers"); }));
  EXPECT_EQ(box->message_label->text(),
            "Nothing answers at 10.0.0.7:40123. Check the address and the port, and that Vantrel is running on "
            "the other device.");
  EXPECT_TRUE(box->add_button->isEnabled());
  EXPECT_TRUE(f.rows().empty());
  EXPECT_TRUE(w._empty_peer_label);

  // Something answers: the row is added, marked as added by hand, with both send buttons.
  {
    const std::lock_guard lock(f.mutex);
    f.answering = true;
  }
  box->add_button->click();
  ASSERT_TRUE(test::process_until([&] { return !w.add_address_box; }));
  {
    const std::lock_guard lock(f.mutex);
    EXPECT_EQ(f.probed, (std::vector<host_port::HostPort>{{"10.0.0.7", 40123}, {"10.0.0.7", 40123}}));
  }
  ASSERT_EQ(f.rows().size(), 1u);
  QWidget* row = f.rows()[0];
  EXPECT_EQ(Fixture::row_name(row), "10.0.0.7:40123");
  EXPECT_EQ(row->findChild<QLabel*>("peerDetail")->text(), "added by hand");
  EXPECT_TRUE(row->property("byHand").toBool());
  EXPECT_EQ(row->findChild<QPushButton*>("sendFilesButton")->accessibleName(), "Send to 10.0.0.7:40123");
  EXPECT_TRUE(row->findChild<QPushButton*>("sendFolderButton"));

  // The same address again is refused before any probe.
  w.add_address_button->click();
  ASSERT_TRUE(w.add_address_box);
  w.add_address_box->address_edit->setText("10.0.0.7:40123");
  w.add_address_box->add_button->click();
  EXPECT_EQ(w.add_address_box->message_label->text(), "10.0.0.7:40123 is already in the list.");
  w.add_address_box->reject();
  QCoreApplication::processEvents();

  // Discovery finds the peer at that address and port: its row replaces the hand-added one.
  f.discover({{"Laptop", "10.0.0.7", 40123, "pc"}});
  ASSERT_EQ(f.rows().size(), 1u);
  EXPECT_EQ(Fixture::row_name(f.rows()[0]), "Laptop");
  EXPECT_FALSE(f.rows()[0]->property("byHand").toBool());
}

TEST(AddByAddress, ABoxClosedWhileCheckingAddsNothing) {
  Fixture f;
  VantrelWindow& w = *f.window;
  w.add_address_button->click();
  ASSERT_TRUE(w.add_address_box);
  w.add_address_box->address_edit->setText("10.0.0.8:1234");
  w.add_address_box->add_button->click();
  EXPECT_EQ(w.add_address_box->message_label->text(), "Checking 10.0.0.8:1234…");
  EXPECT_FALSE(w.add_address_box->add_button->isEnabled());
  w.add_address_box->reject();
  ASSERT_TRUE(test::process_until([&] {
    const std::lock_guard lock(f.mutex);
    return !f.probed.empty();
  }));
  // The answer's post comes back after the probe; give it a few turns of the event loop.
  test::process_until([] { return false; }, 200);
  EXPECT_TRUE(f.rows().empty());
}

TEST(OwnAddress, AClickCopiesAddressAndPortWithAConfirmation) {
  Fixture f;
  VantrelWindow& w = *f.window;
  const auto click = [&] {
    QMouseEvent release(QEvent::MouseButtonRelease, QPointF(2, 2), QPointF(2, 2), Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
    QCoreApplication::sendEvent(w.ip_text, &release);
  };
  QGuiApplication::clipboard()->setText("before");
  click();  // starting: no address shown yet
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "before");

  w._set_status(ready_status("Desk", "10.0.0.1", 5000));
  EXPECT_EQ(w.ip_text->toolTip(), "Click to copy the address");
  click();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "10.0.0.1:5000");
  EXPECT_EQ(w.ip_text->text(), "Copied 10.0.0.1:5000");
  ASSERT_TRUE(test::process_until([&] { return w.ip_text->text() == "Desk  •  10.0.0.1:5000"; }, 5000));
}

TEST(HistoryMenu, ReceivedFilesOfferShowInFolderAndCopyPath) {
  test::TempDir dir;
  const auto saved = dir.write("photo.jpg", "p");
  Fixture f;
  HistoryList& list = *f.window->history_frame;
  f.window->_add_history({HistoryKind::Received, "✓", Tone::Green, "photo.jpg — 1 B", saved});
  f.window->_add_history({HistoryKind::Sent, "↑", Tone::Teal, "a.txt — 1 B", std::nullopt});
  QCoreApplication::processEvents();

  EXPECT_EQ(list.context_menu(list.history().index(1)), nullptr) << "a sent file's row has no menu";
  QMenu* menu = list.context_menu(list.history().index(0));
  ASSERT_NE(menu, nullptr);
  const QList<QAction*> actions = menu->actions();
  ASSERT_EQ(actions.size(), 2);
  EXPECT_EQ(actions[0]->text(), "Show in folder");
  EXPECT_EQ(actions[1]->text(), "Copy path");
  actions[0]->trigger();
  EXPECT_EQ(f.shown_files(), (std::vector<std::filesystem::path>{saved}));
  {
    const std::lock_guard lock(f.mutex);
    EXPECT_NE(f.shown_on, std::this_thread::get_id()) << "shown from the UI thread";
  }
  actions[1]->trigger();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), QDir::toNativeSeparators(QString::fromStdString(saved.string())));
  delete menu;

  // The right button over the row pops the menu up.
  const QRect rect = list.visualRect(list.history().index(0));
  QContextMenuEvent event(QContextMenuEvent::Mouse, rect.center(), list.viewport()->mapToGlobal(rect.center()));
  QCoreApplication::sendEvent(list.viewport(), &event);
  QCoreApplication::processEvents();
  QMenu* popped = list.findChild<QMenu*>("historyMenu");
  ASSERT_NE(popped, nullptr);
  EXPECT_TRUE(popped->isVisible());
  popped->close();
}

// ChannelReceiver is a real receiver on loopback that serves encrypted connections with an
// identity of its own, takes every offer and keeps the record of each file that ended.
struct ChannelReceiver {
  explicit ChannelReceiver(const std::filesystem::path& root) {
    receiver::ReceiverHandlers handlers;
    handlers.on_question = [](const std::shared_ptr<consent::Question>& question) { question->answer(true); };
    handlers.on_end = [this](const transfer::FileRecord& file, const transfer::Ending& ending) {
      const std::lock_guard lock(mutex);
      ended.emplace_back(file, ending.outcome);
    };
    receiver::ReceiverEnvironment environment;
    environment.tls = load_channel_side(root / "peer-identity").tls;
    server = std::make_unique<receiver::FileReceiverServer>(root / "in", std::move(handlers), std::move(environment));
    port = server->start();
  }
  std::vector<std::pair<transfer::FileRecord, transfer::Outcome>> wait_ended(std::size_t count) {
    test::process_until([&] {
      const std::lock_guard lock(mutex);
      return ended.size() >= count;
    }, 20000);
    const std::lock_guard lock(mutex);
    return ended;
  }

  std::mutex mutex;
  std::vector<std::pair<transfer::FileRecord, transfer::Outcome>> ended;  // guarded by mutex
  std::unique_ptr<receiver::FileReceiverServer> server;
  int port = 0;
};

// A press on a row sends over the channel its peer's kind calls for: encrypted to a peer that
// announces it, plain to one that does not (although this receiver could encrypt), encrypted
// after the probe to one added by hand. The receiver sees this install's device id over an
// encrypted connection, and the history row says which channel the file took.
TEST(SendChannel, EachKindOfPeerGetsItsChannel) {
  test::TempDir dir;
  const ChannelSide mine = load_channel_side(dir.path() / "my-identity");
  ASSERT_NE(mine.tls, nullptr);
  ChannelReceiver peer(dir.path());
  Fixture f([&mine] { return mine; });
  VantrelWindow& w = *f.window;
  const struct {
    const char* what;
    bool announces;
    bool by_hand;
    bool encrypted;
    const char* channel;
  } cases[] = {
      {"announces enc", true, false, true, "Encrypted \u00B7 not verified"},
      {"announces no enc", false, false, false,
       "\u26A0 Not encrypted \u2014 others on this network can read or change this file"},
      {"added by hand", false, true, true, "Encrypted \u00B7 not verified"},
  };
  int sent = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.by_hand) {
      f.discover({});
      w._open_add_address();
      ASSERT_TRUE(w.add_address_box);
      w._add_typed_address(QString::fromStdString("127.0.0.1:" + std::to_string(peer.port)));
      ASSERT_TRUE(test::process_until([&] { return !w.add_address_box; }));
    } else {
      discovery::DiscoveredPeer desk{"Desk", "127.0.0.1", peer.port, "pc"};
      desk.encrypted = c.announces;
      f.discover({desk});
    }
    ASSERT_EQ(f.rows().size(), 1u);
    ASSERT_EQ(f.rows()[0]->property("byHand").toBool(), c.by_hand);
    w.add_pending_files({dir.write(std::string("out/") + c.what + ".txt", c.what)});
    f.rows()[0]->findChild<QPushButton*>("sendFilesButton")->click();
    ++sent;
    const auto ended = peer.wait_ended(static_cast<std::size_t>(sent));
    ASSERT_EQ(ended.size(), static_cast<std::size_t>(sent));
    const transfer::FileRecord& received = ended.back().first;
    EXPECT_EQ(ended.back().second, transfer::Outcome::done);
    EXPECT_EQ(received.encrypted, c.encrypted);
    EXPECT_EQ(received.peer_device, c.encrypted ? mine.device_id : std::string());
    HistoryModel& history = w.history_frame->history();
    ASSERT_TRUE(test::process_until([&] { return history.rowCount() >= sent; }, 20000));
    EXPECT_EQ(history.row(sent - 1).text, std::string(c.what) + ".txt");
    EXPECT_EQ(history.row(sent - 1).channel, c.channel);
  }
}

}  // namespace
}  // namespace vantrel::app::ui
