/*
 * Builds a small dialog that holds one typed line and leaves every decision to its owner. Pressing
 * Add passes the text to on_add and changes nothing else; show_checking() then locks the input,
 * and show_problem() unlocks it. Both put their text in the one message label and run
 * fit_labels(), because a longer message can need more lines.
 */
#include "app/ui/add_address_box.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>

#include "app/ui/theme.h"
#include "app/ui/widgets.h"
#include "core/i18n/i18n.h"

namespace vantrel::app::ui {

namespace {

// Shown in the empty line: the form of what to type.
constexpr const char* ADDRESS_EXAMPLE = "192.168.1.20:50000";
constexpr int BOX_WIDTH_PX = 420;

}  // namespace

AddAddressBox::AddAddressBox(QWidget* parent) : QDialog(parent) {
  setObjectName("addAddressBox");
  setWindowTitle(qs(i18n::t("add_by_address_title")));
  setMinimumWidth(BOX_WIDTH_PX);
  auto* layout = new QVBoxLayout(this);
  QLabel* prompt = prompt_label_ = plain_label(qs(i18n::t("add_by_address_prompt")));
  prompt->setWordWrap(true);
  address_edit = new QLineEdit;
  address_edit->setObjectName("addressEdit");
  address_edit->setPlaceholderText(ADDRESS_EXAMPLE);
  address_edit->setAccessibleName(qs(i18n::t("add_by_address_title")));
  prompt->setBuddy(address_edit);
  message_label = plain_label("");
  message_label->setObjectName("addressMessage");
  message_label->setWordWrap(true);
  message_label->hide();
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
  add_button = buttons->button(QDialogButtonBox::Ok);
  add_button->setText(qs(i18n::t("add_by_address_ok")));
  add_button->setAccessibleName(add_button->text());
  add_button->setDefault(true);
  layout->addWidget(prompt);
  layout->addWidget(address_edit);
  layout->addWidget(message_label);
  layout->addWidget(buttons);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  // Not tied to QDialog::accept, so the box stays open until its owner closes it or the user
  // cancels.
  connect(buttons, &QDialogButtonBox::accepted, this, [this] {
    if (on_add) on_add(address_edit->text());
  });
  // Typing again takes the last message away.
  connect(address_edit, &QLineEdit::textEdited, this, [this] { message_label->hide(); });
  fit_labels();
}

void AddAddressBox::fit_labels() {
  const QMargins margins = layout()->contentsMargins();
  // The text width inside the margins: with 11 pixels on each side, a box 420 wide leaves 398 for
  // heightForWidth() to wrap into.
  const int line_width = std::max(width(), BOX_WIDTH_PX) - margins.left() - margins.right();
  for (QLabel* label : {prompt_label_, message_label}) label->setMinimumHeight(label->heightForWidth(line_width));
  layout()->activate();
  // Follows the hints down as well as up in height, but is never narrower than BOX_WIDTH_PX.
  resize(std::max(width(), BOX_WIDTH_PX), std::max(minimumSizeHint().height(), sizeHint().height()));
}

void AddAddressBox::show_problem(const QString& message) {
  // Comes first, since a disabled line cannot take the focus given to it below.
  set_waiting(false);
  message_label->setText(message);
  set_text_colour(message_label, RED);
  message_label->show();
  fit_labels();
  address_edit->setFocus();
  address_edit->selectAll();
}

void AddAddressBox::show_checking(const QString& message) {
  set_waiting(true);
  message_label->setText(message);
  set_text_colour(message_label, GREY);
  message_label->show();
  fit_labels();
}

// Cancel is left enabled, so the box can still be closed while a check runs.
void AddAddressBox::set_waiting(bool waiting) {
  address_edit->setEnabled(!waiting);
  add_button->setEnabled(!waiting);
}

}  // namespace vantrel::app::ui
