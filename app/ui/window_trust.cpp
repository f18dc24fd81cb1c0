// The window's side of verified devices: Verify… on a peer row runs a pairing with its dialog, a
// pairing a peer asks for comes as a question with the same dialog, and the Devices list.
#include <QApplication>
#include <QTimer>

#include <chrono>
#include <memory>
#include <optional>

#include "app/ui/devices_view.h"
#include "app/ui/main_window.h"
#include "app/ui/pairing_dialog.h"
#include "app/ui/widgets.h"

namespace vantrel::app::ui {

namespace {

// How often a pairing question answered "Same code" looks whether the device was remembered, and
// for how long: the peer's person has the answer limit, its exchange a little more.
constexpr std::chrono::milliseconds PAIRING_WATCH{250};
constexpr std::chrono::milliseconds PAIRING_WATCH_LIMIT =
    consent::ANSWER_LIMIT + protocol::SOCKET_TIMEOUT_HANDSHAKE;

}  // namespace

void VantrelWindow::_verify_peer(const PeerRow& row) {
  // One pairing at a time: a second Verify… brings the open one forward.
  if (pairing_dialog) {
    pairing_dialog->raise();
    pairing_dialog->activateWindow();
    return;
  }
  auto* dialog = new PairingDialog(this);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  pairing_dialog = dialog;
  const std::string peer = row.peer.name;
  dialog->show_view(pairing_connecting(peer));
  PairingRun::Reports reports;
  const UiPost to_ui = post();
  // The views reach the dialog through posts; a dialog closed meanwhile takes none.
  QPointer<PairingDialog> guarded = dialog;
  reports.on_code = [to_ui, peer, guarded](const secure::PairingQuestion& question) {
    to_ui([peer, guarded, code = question.code] {
      if (guarded) guarded->show_view(pairing_comparing(peer, code, false));
    });
  };
  reports.on_end = [this, to_ui, guarded](const PairingView& view) {
    to_ui([this, guarded, view] {
      if (guarded) guarded->show_view(view);
      if (view.step == PairingStep::paired) _refresh_trust_marks();
    });
  };
  pairing_ = std::make_unique<PairingRun>(options_.make_pairing(row), peer, std::move(reports));
  dialog->on_answer = [this, guarded](bool same_code) {
    if (pairing_) pairing_->answer(same_code);
    if (same_code && guarded) guarded->show_view(pairing_waiting(guarded->view()));
  };
  // Closing the dialog ends the pairing: a wait for the peer or the network ends with it.
  connect(dialog, &QDialog::finished, this, [this] {
    pairing_.reset();
    pairing_dialog = nullptr;
  });
  dialog->open();
  _centre_over_window(dialog);
}

void VantrelWindow::_on_pairing_asked(const std::shared_ptr<consent::Question>& question) {
  const ConsentSlots::SlotId id = consent_.open(question);
  if (id == 0) return;  // quitting: already refused
  // Remembered under the name the peer announces, as people know it; else its address.
  std::string name = peers_.name_for_hint(question->pairing()->device.hint());
  if (name.empty()) name = question->peer().host;
  post()([this, view = pairing_comparing(name, question->pairing()->code, true), id, name, question] {
    _show_pairing_question(view, id, name, question);
  });
}

void VantrelWindow::_show_pairing_question(const PairingView& view, ConsentSlots::SlotId id,
                                           const std::string& name,
                                           const std::shared_ptr<consent::Question>& question) {
  if (QApplication::activeWindow() == nullptr || isHidden() || isMinimized()) {
    options_.notify(view.title, one_line(view.message));
    _show_window();
  }
  auto* dialog = new PairingDialog(this);
  dialog->setObjectName("pairingQuestion");
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setProperty("offerSlot", QVariant::fromValue<qulonglong>(id));
  dialog->show_view(view);
  dialog->on_answer = [this, dialog, id, name, question](bool same_code) {
    const bool decided = consent_.answer_pairing(id, same_code, name) == ConsentSlots::AnswerResult::Decided;
    if (!same_code || !decided) {
      dialog->show_view(pairing_ended(secure::PairingOutcome::refused_here, name));
      return;
    }
    // The receiver finishes the exchange, once the peer answered too, and says on the question how
    // it ended; the dialog looks, within the time the peer has to answer.
    dialog->show_view(pairing_waiting(dialog->view()));
    auto* watch = new QTimer(dialog);
    auto waited = std::make_shared<std::chrono::milliseconds>(0);
    connect(watch, &QTimer::timeout, dialog, [this, dialog, watch, waited, question, name] {
      *waited += PAIRING_WATCH;
      const std::optional<bool> result = question->pairing_result();
      if (!result && *waited < PAIRING_WATCH_LIMIT) return;
      const bool paired = result.value_or(false);
      watch->stop();
      dialog->show_view(pairing_ended(paired ? secure::PairingOutcome::paired : secure::PairingOutcome::refused_by_peer,
                                      name));
      if (paired) _refresh_trust_marks();
    });
    watch->start(PAIRING_WATCH);
  };
  // Closed without an answer: "Different".
  connect(dialog, &QDialog::finished, this, [this, id] { consent_.answer_pairing(id, false, {}); });
  dialog->open();
  _centre_over_window(dialog);
}

void VantrelWindow::_open_devices() {
  _show_window();
  if (devices_dialog) {
    devices_dialog->show_devices();
    devices_dialog->raise();
    devices_dialog->activateWindow();
    return;
  }
  auto* dialog = new DevicesDialog(this, trust_);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->on_changed = [this] { _refresh_trust_marks(); };
  devices_dialog = dialog;
  dialog->open();
  _centre_over_window(dialog);
}

void VantrelWindow::_refresh_trust_marks() {
  _rebuild_peer_list(*peers_.refresh());
  _refresh_offer_boxes();
}

}  // namespace vantrel::app::ui
