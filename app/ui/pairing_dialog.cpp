/*
 * Lays the pairing dialog out once and then redraws it from whole views: show_view keeps a copy of
 * the view and derives the texts, the visible buttons, the colour and the focus from it. Both
 * answer buttons and a dismissal through reject meet in answer, where the stored view's asks flag
 * works as a latch, so one question gives at most one call of on_answer. The dialog does not move
 * on by itself; after an answer it waits for the next show_view.
 */
#include "app/ui/pairing_dialog.h"

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/ui/theme.h"
#include "app/ui/widgets.h"
#include "core/i18n/i18n.h"

namespace vantrel::app::ui {

namespace {

constexpr int BOX_WIDTH_PX = 420;
constexpr int CODE_PX = 40;  // the code's digits, large enough to read from across a desk

}  // namespace

PairingDialog::PairingDialog(QWidget* parent) : QDialog(parent) {
  setObjectName("pairingDialog");
  setMinimumWidth(BOX_WIDTH_PX);
  auto* layout = new QVBoxLayout(this);
  message_label = plain_label("");
  message_label->setObjectName("pairingMessage");
  message_label->setWordWrap(true);
  code_label = plain_label("");
  code_label->setObjectName("pairingCode");
  code_label->setAlignment(Qt::AlignCenter);
  code_label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  set_font(code_label, CODE_PX, true);
  question_label = plain_label("");
  question_label->setObjectName("pairingQuestion");
  question_label->setWordWrap(true);
  same_button = new QPushButton(qs(i18n::t("codes_match")));
  same_button->setObjectName("sameCodeButton");
  same_button->setAccessibleName(same_button->text());
  different_button = new QPushButton(qs(i18n::t("codes_differ")));
  different_button->setObjectName("differentCodeButton");
  different_button->setAccessibleName(different_button->text());
  // Enter alone never confirms: the person must choose.
  same_button->setAutoDefault(false);
  different_button->setAutoDefault(false);
  // Qt's own Close, in the language of its translations.
  auto* closer = new QDialogButtonBox(QDialogButtonBox::Close);
  close_button = closer->button(QDialogButtonBox::Close);
  close_button->setObjectName("pairingCloseButton");
  close_button->setAccessibleName(close_button->text());
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(different_button);
  buttons->addWidget(same_button);
  buttons->addWidget(closer);
  layout->addWidget(message_label);
  layout->addWidget(code_label);
  layout->addWidget(question_label);
  layout->addLayout(buttons);
  setTabOrder(different_button, same_button);
  connect(same_button, &QPushButton::clicked, this, [this] { answer(true); });
  connect(different_button, &QPushButton::clicked, this, [this] { answer(false); });
  // Close has the reject role, so the button box emits rejected. Going to accept passes by
  // reject(), as there is no question left to answer; the dialog result is then Accepted even
  // after a failed pairing, so it says nothing about the outcome.
  connect(closer, &QDialogButtonBox::rejected, this, &QDialog::accept);
}

void PairingDialog::show_view(const PairingView& view) {
  view_ = view;
  setWindowTitle(qs(view.title));
  message_label->setText(qs(view.message));
  code_label->setText(qs(view.code));
  code_label->setAccessibleName(qs(view.code));
  code_label->setVisible(!view.code.empty());
  question_label->setText(qs(view.question));
  question_label->setVisible(!view.question.empty());
  same_button->setVisible(view.asks);
  different_button->setVisible(view.asks);
  // Close belongs to the three end steps. In another step that asks nothing, neither the answers
  // nor Close are shown.
  const bool over = view.step == PairingStep::paired || view.step == PairingStep::not_paired ||
                    view.step == PairingStep::failed;
  close_button->setVisible(over);
  set_text_colour(message_label, view.step == PairingStep::failed ? RED : "#dce4ee");
  // With the focus on "Different", a stray Space refuses instead of confirming.
  if (view.asks) different_button->setFocus();
  if (over) close_button->setFocus();
  adjustSize();
}

void PairingDialog::answer(bool same_code) {
  if (!view_.asks) return;
  // One answer per question: the buttons go until the next view.
  view_.asks = false;
  same_button->hide();
  different_button->hide();
  // Called last, so that a handler may call show_view with a new question at once without its flag
  // and buttons being cleared afterwards.
  if (on_answer) on_answer(same_code);
}

void PairingDialog::reject() {
  // The answer goes out before the dialog closes. If one was already given, asks is false and this
  // only closes.
  if (view_.asks) answer(false);
  QDialog::reject();
}

}  // namespace vantrel::app::ui
