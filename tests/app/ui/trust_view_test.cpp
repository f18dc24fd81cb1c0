// Verified devices in the window, under Qt's offscreen platform: the pairing dialog on the side
// that asks and on the side that is asked, the Devices list with its settings, and a pairing with
// a real receiver on loopback after which transfers show as verified.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "app/ui/devices_view.h"
#include "app/ui/history_view.h"
#include "app/ui/main_window.h"
#include "app/ui/pairing_dialog.h"
#include "core/receiver.h"
#include "tests/app/ui/qt_test_app.h"
#include "tests/support/temp_dir.h"

namespace vantrel::app::ui {
namespace {

using namespace std::chrono_literals;

secure::DeviceId device_of(std::uint8_t seed) {
  secure::DeviceId id;
  for (std::size_t i = 0; i < id.bytes.size(); ++i) id.bytes[i] = static_cast<std::uint8_t>(seed + i);
  return id;
}

// A shown window on a data folder of its own, without network services or timers; the
// discovery handler is kept, and the pairing Verify… starts is the test's `pair` (the real one
// when it is empty).
struct Fixture {
  explicit Fixture(std::function<ChannelSide()> load_channel = test::plain_channel, PairingRun::Pair pair = {}) {
    test::qt_app();
    WindowOptions options;
    options.make_services = [this](ServiceHandlers bound) {
      handlers = std::move(bound);
      return test::no_network_services(handlers);
    };
    options.is_packaged = [] { return false; };
    options.arm_timers = false;
    options.load_channel = std::move(load_channel);
    options.data_folder = data.path();
    options.end_event_loop = [] {};
    options.notify = [](const std::string&, const std::string&) {};
    if (pair) {
      options.make_pairing = [this, pair](const PeerRow& row) {
        paired_with = row.peer.name;
        return pair;
      };
    }
    window = std::make_unique<VantrelWindow>(std::vector<std::filesystem::path>{}, std::move(options));
    window->show();
    window->activateWindow();
    QCoreApplication::processEvents();
  }

  void discover(std::vector<discovery::DiscoveredPeer> peers) {
    handlers.on_peers_changed(std::move(peers));
    bool listed = false;
    window->post()([&listed] { listed = true; });
    test::process_until([&] { return listed; });
  }
  QWidget* row(const QString& name) const {
    for (QWidget* row : window->peer_frame->findChildren<QWidget*>("peerRow"))
      if (row->findChild<QLabel*>("peerName")->text() == name) return row;
    return nullptr;
  }
  static QString trust_mark(QWidget* row) {
    auto* label = row->findChild<QLabel*>("peerTrust");
    return label->isVisibleTo(row) ? label->text() : QString();
  }
  PairingDialog* dialog(const char* name) const { return window->findChild<PairingDialog*>(name); }

  test::TempDir data;
  ServiceHandlers handlers;
  std::string paired_with;
  std::unique_ptr<VantrelWindow> window;
};

discovery::DiscoveredPeer encrypted_peer(const char* name, const char* host, int port, std::string hint) {
  discovery::DiscoveredPeer peer{name, host, port, "pc"};
  peer.encrypted = true;
  peer.device_hint = std::move(hint);
  return peer;
}

void press_key(QWidget* target, int key) {
  QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
  QApplication::sendEvent(target, &press);
}

// Verify… on a row opens the dialog, which shows the code the pairing gives; "Same code" tells
// the pairing yes (and the row then shows the device as verified), "Different" and Escape tell
// it no. Both answers are named and reached by Tab.
TEST(PairingDialogTest, TheSideThatAsksShowsTheCodeAndPassesTheAnswer) {
  enum class Answer { same, different, escape };
  const struct {
    const char* what;
    Answer answer;
    bool decided;
    const char* end;
  } cases[] = {
      {"Same code", Answer::same, true, "Paired with Desk: its transfers now show as verified."},
      {"Different", Answer::different, false, "Not paired: the code was not confirmed on both devices."},
      {"Escape", Answer::escape, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::atomic<int> decided{-1};
    std::shared_ptr<secure::DeviceStore> store;
    Fixture f(test::plain_channel, [&](const secure::PairingDecide& decide, const std::atomic<bool>&) {
      const bool yes = decide({"123 456", device_of(1), consent::Clock::now() + 30s});
      decided = yes ? 1 : 0;
      if (yes) store->remember(device_of(1), "Desk", std::chrono::system_clock::now());
      return secure::PairingResult{yes ? secure::PairingOutcome::paired : secure::PairingOutcome::refused_here,
                                   "123 456", device_of(1)};
    });
    store = f.window->trust().devices();
    f.discover({encrypted_peer("Desk", "10.0.0.2", 5000, device_of(1).hint())});
    QWidget* row = f.row("Desk");
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(Fixture::trust_mark(row), "Not verified");
    auto* verify = row->findChild<QPushButton*>("verifyPeerButton");
    ASSERT_TRUE(verify->isVisibleTo(row));
    EXPECT_EQ(verify->accessibleName(), "Verify…");
    EXPECT_TRUE(verify->focusPolicy() & Qt::TabFocus);
    verify->click();
    PairingDialog* dialog = f.dialog("pairingDialog");
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(f.paired_with, "Desk");
    ASSERT_TRUE(test::process_until([&] { return dialog->view().step == PairingStep::comparing; }));
    EXPECT_EQ(dialog->code_label->text(), "123 456");
    EXPECT_EQ(dialog->message_label->text(), "Compare this code with the one shown on Desk:");
    EXPECT_EQ(dialog->question_label->text(), "Do both screens show the same code?");
    EXPECT_EQ(dialog->same_button->accessibleName(), "Same code");
    EXPECT_EQ(dialog->different_button->accessibleName(), "Different");
    EXPECT_EQ(dialog->different_button->nextInFocusChain(), dialog->same_button);
    EXPECT_TRUE(dialog->same_button->focusPolicy() & Qt::TabFocus);
    EXPECT_TRUE(dialog->different_button->focusPolicy() & Qt::TabFocus);
    switch (c.answer) {
      case Answer::same:
        dialog->same_button->click();
        break;
      case Answer::different:
        dialog->different_button->click();
        break;
      case Answer::escape:
        press_key(dialog, Qt::Key_Escape);
        break;
    }
    ASSERT_TRUE(test::process_until([&] { return decided.load() >= 0; }));
    EXPECT_EQ(decided.load(), c.decided ? 1 : 0);
    if (c.end != nullptr) {
      ASSERT_TRUE(test::process_until([&] { return dialog->message_label->text() == c.end; }));
      EXPECT_TRUE(dialog->close_button->isVisible());
    } else {
      EXPECT_TRUE(test::process_until([&] { return f.dialog("pairingDialog") == nullptr || !dialog->isVisible(); }));
    }
    EXPECT_EQ(Fixture::trust_mark(f.row("Desk")), c.decided ? "Verified: Desk" : "Not verified");
  }
}

// A pairing the peer asks for comes as the receiver's question: the dialog names the peer (by the
// name it announces, else its address) and shows the code; "Same code" answers it with that
// name, "Different" refuses it, and a question the receiver closes takes its dialog down.
TEST(PairingDialogTest, TheSideThatIsAskedAnswersTheReceiversQuestion) {
  enum class Then { same, different, withdrawn };
  const struct {
    const char* what;
    bool discovered;
    Then then;
    const char* named;
  } cases[] = {
      {"same code, discovered peer", true, Then::same, "Desk"},
      {"same code, address only", false, Then::same, "10.0.0.2"},
      {"different", true, Then::different, nullptr},
      {"peer gone", true, Then::withdrawn, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    VantrelWindow& w = *f.window;
    const secure::DeviceId device = device_of(7);
    if (c.discovered) f.discover({encrypted_peer("Desk", "10.0.0.2", 5000, device.hint())});
    auto question = std::make_shared<consent::Question>(consent::Question::Pairing{"654 321", device},
                                                        net::Endpoint{"10.0.0.2", 40000}, consent::Clock::now() + 60s);
    std::thread([&] { w._on_file_offered(question); }).join();  // as a connection thread
    ASSERT_TRUE(test::process_until([&] { return f.dialog("pairingQuestion") != nullptr; }));
    PairingDialog* dialog = f.dialog("pairingQuestion");
    EXPECT_EQ(dialog->code_label->text(), "654 321");
    EXPECT_EQ(dialog->message_label->text().toStdString(),
              std::string(c.discovered ? "Desk" : "10.0.0.2") +
                  " asks to pair with this device. Compare this code with the one shown on it:");
    EXPECT_TRUE(w.findChildren<QMessageBox*>("offerBox").empty()) << "no file question for a pairing";
    switch (c.then) {
      case Then::same:
        dialog->same_button->click();
        EXPECT_EQ(question->state(), consent::State::accepted);
        EXPECT_EQ(question->remembered_name(), c.named);
        EXPECT_EQ(dialog->view().step, PairingStep::waiting);
        // The receiver says on the question how the pairing ended (here: paired when the peer
        // was discovered, the peer's No otherwise); the dialog shows it at once, not after the
        // peer's whole time to answer.
        question->set_pairing_result(c.discovered);
        EXPECT_TRUE(test::process_until([&] {
          return dialog->view().step == (c.discovered ? PairingStep::paired : PairingStep::not_paired);
        }));
        break;
      case Then::different:
        dialog->different_button->click();
        EXPECT_EQ(question->state(), consent::State::refused);
        break;
      case Then::withdrawn:
        question->close(consent::State::withdrawn);
        std::thread([&] { w._on_offer_closed(*question); }).join();
        EXPECT_TRUE(test::process_until([&] { return !dialog->isVisible(); }));
        break;
    }
  }
}

// An offer from a sender whose device is not verified, and that this side lists, has Verify… in
// its question box: it pairs with that peer while the box stays open, and once paired the box says
// the sender is verified. A plain or verified sender, or one this side does not list, has none.
TEST(PairingDialogTest, AnOfferFromADeviceNotVerifiedCanBeVerifiedFromItsQuestion) {
  const secure::DeviceId device = device_of(3);
  const struct {
    const char* what;
    bool encrypted;
    const char* verified_name;
    bool listed;
    bool verify;
  } cases[] = {
      {"not verified, listed", true, "", true, true},
      {"not verified, not listed", true, "", false, false},
      {"verified", true, "Desk", true, false},
      {"plain", false, "", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::shared_ptr<secure::DeviceStore> store;
    Fixture f(test::plain_channel, [&](const secure::PairingDecide& decide, const std::atomic<bool>&) {
      const bool yes = decide({"123 456", device, consent::Clock::now() + 30s});
      if (yes) store->remember(device, "Desk", std::chrono::system_clock::now());
      return secure::PairingResult{yes ? secure::PairingOutcome::paired : secure::PairingOutcome::refused_here,
                                   "123 456", device};
    });
    store = f.window->trust().devices();
    VantrelWindow& w = *f.window;
    if (c.listed) f.discover({encrypted_peer("Desk", "10.0.0.2", 5000, device.hint())});
    transfer::FileRecord file;
    file.encrypted = c.encrypted;
    if (c.encrypted) file.peer_device = device.grouped();
    file.verified_name = c.verified_name;
    protocol::FileOffer offer;
    offer.filename = "report.pdf";
    offer.file_size = 1536;
    auto question = std::make_shared<consent::Question>(file, offer, net::Endpoint{"10.0.0.2", 40000},
                                                        consent::Clock::now() + 60s);
    std::thread([&] { w._on_file_offered(question); }).join();  // as a connection thread
    ASSERT_TRUE(test::process_until([&] { return w.findChild<QMessageBox*>("offerBox") != nullptr; }));
    auto* box = w.findChild<QMessageBox*>("offerBox");
    auto* verify = box->findChild<QPushButton*>("offerVerifyButton");
    ASSERT_EQ(verify != nullptr, c.verify);
    if (!c.verify) continue;
    EXPECT_EQ(verify->accessibleName(), "Verify…");
    EXPECT_TRUE(verify->focusPolicy() & Qt::TabFocus);
    EXPECT_TRUE(box->text().contains("Encrypted · not verified"));
    verify->click();
    ASSERT_TRUE(test::process_until([&] { return f.dialog("pairingDialog") != nullptr; }));
    EXPECT_EQ(f.paired_with, "Desk");
    EXPECT_TRUE(box->isVisible()) << "the question waits for its answer";
    EXPECT_EQ(question->state(), consent::State::pending);
    PairingDialog* dialog = f.dialog("pairingDialog");
    ASSERT_TRUE(test::process_until([&] { return dialog->view().step == PairingStep::comparing; }));
    dialog->same_button->click();
    ASSERT_TRUE(test::process_until([&] { return box->text().contains("Encrypted · verified: Desk"); }));
    EXPECT_FALSE(verify->isVisible());
    box->button(QMessageBox::Yes)->click();
    EXPECT_EQ(question->state(), consent::State::accepted);
  }
}

// The Devices list, from the window's button: each device with its name (as text), id in groups
// and date; its switch writes the store at once; Forget asks first and a No keeps the device; the
// two settings write the settings file at once; with no device left, the empty text.
TEST(DevicesListTest, SwitchForgetAndSettingsWriteAtOnce) {
  Fixture f;
  VantrelWindow& w = *f.window;
  const auto store = w.trust().devices();
  store->remember(device_of(1), "<b>Desk</b>", std::chrono::system_clock::now());
  store->remember(device_of(2), "Laptop", std::chrono::system_clock::now());
  w.devices_button->click();
  ASSERT_TRUE(w.devices_dialog);
  DevicesDialog& list = *w.devices_dialog;
  ASSERT_EQ(list.rows().size(), 2u);
  EXPECT_FALSE(list.empty_label->isVisible());
  const auto row_of = [&](const secure::DeviceId& id) {
    for (const auto& row : list.rows())
      if (row.id == id) return row;
    return DevicesDialog::RowWidgets{};
  };
  DevicesDialog::RowWidgets desk = row_of(device_of(1));
  ASSERT_NE(desk.name, nullptr);
  EXPECT_EQ(desk.name->text(), "<b>Desk</b>");
  EXPECT_EQ(desk.name->textFormat(), Qt::PlainText);
  EXPECT_EQ(desk.auto_accept->accessibleName(), "Accept files automatically");
  EXPECT_EQ(desk.forget->accessibleName(), "Forget");
  EXPECT_FALSE(desk.auto_accept->isChecked());

  desk.auto_accept->click();
  EXPECT_TRUE(store->find(device_of(1))->auto_accept);
  EXPECT_TRUE(secure::DeviceStore::load(f.data.path()).find(device_of(1))->auto_accept) << "written at once";
  EXPECT_FALSE(store->find(device_of(2))->auto_accept);

  for (const bool yes : {false, true}) {
    SCOPED_TRACE(yes);
    desk = row_of(device_of(1));
    ASSERT_NE(desk.forget, nullptr);
    desk.forget->click();
    QMessageBox* asked = list.forget_question();
    ASSERT_NE(asked, nullptr);
    EXPECT_EQ(asked->text(), "Forget <b>Desk</b>? Its transfers will show as not verified until you pair again.");
    asked->button(yes ? QMessageBox::Yes : QMessageBox::No)->click();
    QCoreApplication::processEvents();
    EXPECT_EQ(store->find(device_of(1)).has_value(), !yes);
    EXPECT_EQ(secure::DeviceStore::load(f.data.path()).find(device_of(1)).has_value(), !yes);
  }
  ASSERT_TRUE(test::process_until([&] { return list.rows().size() == 1; }));
  row_of(device_of(2)).forget->click();
  ASSERT_NE(list.forget_question(), nullptr);
  list.forget_question()->button(QMessageBox::Yes)->click();
  ASSERT_TRUE(test::process_until([&] { return list.rows().empty(); }));
  EXPECT_TRUE(list.empty_label->isVisible());
  EXPECT_EQ(list.empty_label->text(), "No paired devices yet. Use Verify… on a peer to pair with it.");

  EXPECT_EQ(list.only_encrypted_note->text(),
            "Phone apps and other peers that speak only the plain protocol are then refused.");
  list.only_accept_encrypted->click();
  EXPECT_TRUE(w.trust().only_accept_encrypted());
  EXPECT_EQ(settings::load(f.data.path()), (settings::Settings{true, false}));
  list.only_send_encrypted->click();
  list.only_accept_encrypted->click();
  EXPECT_EQ(settings::load(f.data.path()), (settings::Settings{false, true}));
  EXPECT_TRUE(w.trust().only_send_encrypted());
}

// With "Only send encrypted" on, a press on a plain peer's row starts nothing and says why in the
// history; nothing goes toward the peer.
TEST(DevicesListTest, OnlySendEncryptedRefusesAPlainPeerAtOnce) {
  Fixture f;
  VantrelWindow& w = *f.window;
  ASSERT_TRUE(w.trust().set_only_send_encrypted(true));
  f.discover({{"Phone", "127.0.0.1", 9, "android"}});
  test::TempDir dir;
  w.add_pending_files({dir.write("a.txt", "a")});
  f.row("Phone")->findChild<QPushButton*>("sendFilesButton")->click();
  QCoreApplication::processEvents();
  HistoryModel& history = w.history_frame->history();
  ASSERT_EQ(history.rowCount(), 1);
  EXPECT_EQ(history.row(0).kind, HistoryKind::SendFailed);
  EXPECT_NE(history.row(0).text.find("\"Only send encrypted\" is on"), std::string::npos) << history.row(0).text;
  EXPECT_EQ(w.batches().current_sender(), nullptr);
}

// PairingPeer is a real receiver on loopback with an identity and a device store of its own: it
// answers every pairing "Same code" under the name "Laptop" and takes every offer.
struct PairingPeer {
  explicit PairingPeer(const std::filesystem::path& root) : devices(secure::DeviceStore::load_shared(root / "peer")) {
    receiver::ReceiverHandlers handlers;
    handlers.on_question = [this](const std::shared_ptr<consent::Question>& question) {
      if (question->pairing()) {
        {
          const std::lock_guard lock(mutex);
          code = question->pairing()->code;
        }
        question->answer_pairing(true, "Laptop");
      } else {
        question->answer(true);
      }
    };
    handlers.on_end = [this](const transfer::FileRecord& file, const transfer::Ending&) {
      const std::lock_guard lock(mutex);
      ended.push_back(file);
    };
    side = load_channel_side(root / "peer");
    receiver::ReceiverEnvironment environment;
    environment.tls = side.tls;
    environment.devices = devices;
    server = std::make_unique<receiver::FileReceiverServer>(root / "in", std::move(handlers), std::move(environment));
    port = server->start();
  }
  std::shared_ptr<secure::DeviceStore> devices;
  ChannelSide side;
  std::mutex mutex;
  std::string code;                         // guarded by mutex
  std::vector<transfer::FileRecord> ended;  // guarded by mutex
  std::unique_ptr<receiver::FileReceiverServer> server;
  int port = 0;
};

// Verify… against a real receiver: both sides show the same code, both say yes, the window's
// store remembers the peer's device, its row shows it verified, and the next file goes to it
// verified on both sides.
TEST(PairingOverLoopback, PairedThenTransfersAreVerified) {
  test::TempDir dir;
  const ChannelSide mine = load_channel_side(dir.path() / "me");
  ASSERT_NE(mine.tls, nullptr);
  PairingPeer peer(dir.path());
  Fixture f([&mine] { return mine; });
  VantrelWindow& w = *f.window;
  f.discover({encrypted_peer("Desk", "127.0.0.1", peer.port, peer.side.hint)});
  f.row("Desk")->findChild<QPushButton*>("verifyPeerButton")->click();
  PairingDialog* dialog = f.dialog("pairingDialog");
  ASSERT_NE(dialog, nullptr);
  ASSERT_TRUE(test::process_until([&] { return dialog->view().step == PairingStep::comparing; }, 20000));
  {
    const std::lock_guard lock(peer.mutex);
    EXPECT_EQ(dialog->code_label->text().toStdString(), peer.code) << "both screens show one code";
  }
  dialog->same_button->click();
  ASSERT_TRUE(test::process_until([&] { return dialog->view().step == PairingStep::paired; }, 20000))
      << dialog->message_label->text().toStdString();
  const auto remembered = w.trust().devices()->find_by_hint(peer.side.hint);
  ASSERT_TRUE(remembered);
  EXPECT_EQ(remembered->name, "Desk");
  EXPECT_EQ(remembered->id.grouped(), peer.side.device_id);
  EXPECT_EQ(Fixture::trust_mark(f.row("Desk")), "Verified: Desk");
  EXPECT_TRUE(peer.devices->find_by_hint(mine.hint)) << "the peer remembers this device too";
  dialog->close_button->click();

  test::TempDir out;
  w.add_pending_files({out.write("a.txt", "verified")});
  f.row("Desk")->findChild<QPushButton*>("sendFilesButton")->click();
  HistoryModel& history = w.history_frame->history();
  ASSERT_TRUE(test::process_until([&] { return history.rowCount() >= 1; }, 20000));
  EXPECT_EQ(history.row(0).channel, "Encrypted \u00B7 verified: Desk");
  const std::lock_guard lock(peer.mutex);
  ASSERT_EQ(peer.ended.size(), 1u);
  EXPECT_EQ(peer.ended[0].verified_name, "Laptop");
}

}  // namespace
}  // namespace vantrel::app::ui
