// Incoming offers: each one gets its own Yes/No box and its own answer slot, and draws
// attention when the window is in the background.
#include <QAbstractButton>
#include <QApplication>
#include <QKeyEvent>
#include <QScreen>
#include <QTextDocument>
#include <QMessageBox>
#include <QPushButton>
#include <QShortcutEvent>
#include <QTimer>
#include <QWindow>

#include <algorithm>
#include <optional>
#include <vector>

#include "app/ui/main_window.h"
#include "app/ui/widgets.h"
#include "core/i18n/i18n.h"

namespace vantrel::app::ui {

namespace {

// How long the window stays on top of other windows when an offer calls the user, in ms.
constexpr int STAY_ON_TOP_MS = 100;

// AnswerAtOnce makes a question box's keys (Alt+Y, Alt+N, or Y and N alone) answer at the key
// press. Qt lets a button chosen by a key look pressed for 100 ms before it clicks, and here the
// sender and the whole transfer wait for that click. A mouse click, Enter and Escape click at
// once already.
class AnswerAtOnce : public QObject {
 public:
  explicit AnswerAtOnce(QMessageBox* box) : QObject(box), box_(box) {
    box->installEventFilter(this);
    for (QAbstractButton* button : box->buttons()) button->installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Shortcut) {
      // A button's own mnemonic (Alt+Y): a button takes no other shortcut.
      auto* button = qobject_cast<QAbstractButton*>(watched);
      if (button != nullptr && button->isEnabled() && !static_cast<QShortcutEvent*>(event)->isAmbiguous()) {
        button->click();
        return true;
      }
    } else if (event->type() == QEvent::KeyPress && watched == box_) {
      // The letter alone, as the box itself matches it.
      const auto* key = static_cast<QKeyEvent*>(event);
      if (!(key->modifiers() & (Qt::AltModifier | Qt::ControlModifier | Qt::MetaModifier))) {
        for (QAbstractButton* button : box_->buttons()) {
          const QKeySequence shortcut = button->shortcut();
          if (!shortcut.isEmpty() && key->key() == static_cast<int>(shortcut[0].key()) && button->isEnabled()) {
            button->click();
            return true;
          }
        }
      }
    }
    return false;
  }

 private:
  QMessageBox* box_;
};

// OfferAsked keeps with an offer's box the question it shows, so that its text can be made again
// when the sender's device has been verified meanwhile.
class OfferAsked : public QObject {
 public:
  OfferAsked(QMessageBox* box, std::shared_ptr<const consent::Question> asked)
      : QObject(box), question(std::move(asked)) {
    setObjectName("offerAsked");
  }
  const std::shared_ptr<const consent::Question> question;
};

}  // namespace

void VantrelWindow::_on_file_offered(const std::shared_ptr<consent::Question>& question) {
  if (question->pairing()) {
    _on_pairing_asked(question);
    return;
  }
  const ConsentSlots::SlotId id = consent_.open(question);
  if (id == 0) return;  // quitting: already refused
  post()([this, asked = consent_question(question->offer(), question->peer().host, question->file()), id, question] {
    _show_accept_dialog(asked, id, question);
  });
}

void VantrelWindow::_on_offer_closed(const consent::Question& question) {
  const ConsentSlots::SlotId id = consent_.closed(question);
  if (id == 0) return;
  if (question.pairing()) {
    // A pairing question goes with its time too: the peer no longer waits for it.
    post()([this, id] {
      for (QDialog* dialog : findChildren<QDialog*>("pairingQuestion")) {
        if (dialog->property("offerSlot").toULongLong() == id) dialog->close();
      }
    });
    return;
  }
  if (question.state() != consent::State::withdrawn) return;
  post()([this, id] {
    for (QMessageBox* box : findChildren<QMessageBox*>("offerBox")) {
      if (box->property("offerSlot").toULongLong() == id) box->close();
    }
  });
}

void VantrelWindow::_show_accept_dialog(const ConsentQuestion& question, ConsentSlots::SlotId id,
                                        const std::shared_ptr<const consent::Question>& asked) {
  if (QApplication::activeWindow() == nullptr || isHidden() || isMinimized()) {
    options_.notify(question.notification_title, question.notification_message);
    _show_window();
    // On the native window, so the window is not made anew (as QWidget::setWindowFlag would).
    if (QWindow* native = windowHandle()) {
      native->setFlag(Qt::WindowStaysOnTopHint, true);
      QTimer::singleShot(STAY_ON_TOP_MS, this, [this] {
        if (QWindow* still = windowHandle()) still->setFlag(Qt::WindowStaysOnTopHint, false);
      });
    }
  }
  // Asynchronous and window-modal: several offers may be open at once, each answering only its
  // own slot; a box whose offer timed out stays until answered, and its answer decides nothing.
  auto* box = new QMessageBox(QMessageBox::Question, qs(question.title), qs(question.message),
                              QMessageBox::Yes | QMessageBox::No, this);
  box->setObjectName("offerBox");
  box->setTextFormat(Qt::PlainText);
  // The message may show a long name without its middle; the whole name stays reachable, as
  // plain text (a tooltip would take markup for rich text).
  box->setAccessibleDescription(qs(question.full_name));
  box->setToolTip(Qt::convertFromPlainText(qs(question.full_name), Qt::WhiteSpaceNormal));
  box->setDefaultButton(QMessageBox::No);
  box->setEscapeButton(QMessageBox::No);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setProperty("offerSlot", QVariant::fromValue<qulonglong>(id));
  new OfferAsked(box, asked);
  // A sender whose device is not verified, and that this side lists: Verify… pairs with it while
  // the question waits. The box closes at any of its buttons; this one is taken out of that, so
  // that the answer comes once the codes have been compared.
  if (question.channel.state == secure::ChannelState::unverified) {
    if (const std::optional<PeerRow> row =
            peers_.row_for_hint(secure::DeviceId::hint_of_shown(asked->file().peer_device))) {
      const QString label = qs(i18n::t("verify_peer"));
      QPushButton* verify = box->addButton(label, QMessageBox::ActionRole);
      verify->setObjectName("offerVerifyButton");
      verify->setAccessibleName(label);
      disconnect(verify, &QAbstractButton::clicked, nullptr, nullptr);
      connect(verify, &QAbstractButton::clicked, this, [this, row = *row] { _verify_peer(row); });
    }
  }
  new AnswerAtOnce(box);
  connect(box, &QMessageBox::finished, this, [this, box, id](int) {
    consent_.answer(id, box->clickedButton() == box->button(QMessageBox::Yes));
  });
  box->open();
  _centre_over_window(box);
}

void VantrelWindow::_refresh_offer_boxes() {
  const std::vector<secure::Device> devices = trust_->devices()->all();
  for (QMessageBox* box : findChildren<QMessageBox*>("offerBox")) {
    const auto* kept = box->findChild<OfferAsked*>("offerAsked");
    if (kept == nullptr || secure::channel_state(kept->question->file()) != secure::ChannelState::unverified) continue;
    transfer::FileRecord file = kept->question->file();
    // The shown form the connection recorded is long enough that no other key has it.
    const auto paired = std::find_if(devices.begin(), devices.end(),
                                     [&](const secure::Device& device) { return device.id.grouped() == file.peer_device; });
    if (paired == devices.end()) continue;
    file.verified_name = paired->name;
    box->setText(qs(consent_question(kept->question->offer(), kept->question->peer().host, file).message));
    if (auto* verify = box->findChild<QPushButton*>("offerVerifyButton")) verify->hide();
  }
}

void VantrelWindow::_centre_over_window(QWidget* box) {
  box->adjustSize();
  QRect place(QPoint(0, 0), box->frameGeometry().size());
  place.moveCenter(frameGeometry().center());
  if (QScreen* screen = this->screen()) {
    const QRect room = screen->availableGeometry();
    place.moveLeft(std::clamp(place.left(), room.left(), std::max(room.left(), room.right() - place.width() + 1)));
    place.moveTop(std::clamp(place.top(), room.top(), std::max(room.top(), room.bottom() - place.height() + 1)));
  }
  box->move(place.topLeft());
}

}  // namespace vantrel::app::ui
