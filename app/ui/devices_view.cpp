/*
 * Lets the user edit the trust object it shares with its owner, and treats that object, not the
 * widgets, as the truth. Each switch writes through at once; when a write fails, the widgets are
 * set again from what trust_ still holds. The device rows are thrown away and rebuilt by
 * show_devices() rather than patched: at construction, after a confirmed Forget and after a failed
 * auto-accept change. Failures from the device store arrive as exceptions and end up in
 * problem_label, while the two settings report theirs by returning false.
 */
#include "app/ui/devices_view.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFrame>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>
#include <exception>

#include "app/ui/theme.h"
#include "app/ui/widgets.h"
#include "core/i18n/i18n.h"

namespace vantrel::app::ui {

namespace {

constexpr int BOX_WIDTH_PX = 460;
constexpr int LIST_HEIGHT_PX = 220;

}  // namespace

DevicesDialog::DevicesDialog(QWidget* parent, std::shared_ptr<LocalTrust> trust)
    : QDialog(parent), trust_(std::move(trust)) {
  setObjectName("devicesDialog");
  setWindowTitle(qs(i18n::t("devices_title")));
  setMinimumWidth(BOX_WIDTH_PX);
  auto* layout = new QVBoxLayout(this);
  QLabel* heading = plain_label(qs(i18n::t("devices_title")));
  set_font(heading, 15, true);
  layout->addWidget(heading);

  problem_label = plain_label("");
  problem_label->setObjectName("devicesProblem");
  problem_label->setWordWrap(true);
  set_text_colour(problem_label, RED);
  problem_label->hide();
  layout->addWidget(problem_label);

  empty_label = plain_label(qs(i18n::t("devices_empty")));
  empty_label->setObjectName("devicesEmpty");
  empty_label->setWordWrap(true);
  set_text_colour(empty_label, GREY);
  layout->addWidget(empty_label);
  QScrollArea* scroll = scrolling_frame(list_rows_);
  scroll->setMinimumHeight(LIST_HEIGHT_PX);
  list_ = scroll;
  layout->addWidget(scroll, 1);

  layout->addWidget(separator(GREY));
  only_accept_encrypted = new QCheckBox(qs(i18n::t("only_accept_encrypted")));
  only_accept_encrypted->setObjectName("onlyAcceptEncrypted");
  only_accept_encrypted->setAccessibleName(only_accept_encrypted->text());
  // Set before toggled is connected, so showing the stored value does not save it again.
  only_accept_encrypted->setChecked(trust_->only_accept_encrypted());
  only_send_encrypted = new QCheckBox(qs(i18n::t("only_send_encrypted")));
  only_send_encrypted->setObjectName("onlySendEncrypted");
  only_send_encrypted->setAccessibleName(only_send_encrypted->text());
  only_send_encrypted->setChecked(trust_->only_send_encrypted());
  only_encrypted_note = plain_label(qs(i18n::t("only_encrypted_note")));
  only_encrypted_note->setObjectName("onlyEncryptedNote");
  only_encrypted_note->setWordWrap(true);
  set_font(only_encrypted_note, 11, false, true);
  set_text_colour(only_encrypted_note, GREY);
  only_accept_encrypted->setAccessibleDescription(only_encrypted_note->text());
  only_send_encrypted->setAccessibleDescription(only_encrypted_note->text());
  layout->addWidget(only_accept_encrypted);
  layout->addWidget(only_send_encrypted);
  layout->addWidget(only_encrypted_note);
  // A setting that cannot be saved goes back to what it is.
  connect(only_accept_encrypted, &QCheckBox::toggled, this, [this](bool on) {
    if (trust_->set_only_accept_encrypted(on)) return;
    // Without the blocker, putting the box back would emit toggled and start another save. Say off
    // is stored and the user ticks the box: the save fails, the getter still gives false, and the
    // tick goes away silently.
    const QSignalBlocker quiet(only_accept_encrypted);
    only_accept_encrypted->setChecked(trust_->only_accept_encrypted());
  });
  connect(only_send_encrypted, &QCheckBox::toggled, this, [this](bool on) {
    if (trust_->set_only_send_encrypted(on)) return;
    const QSignalBlocker quiet(only_send_encrypted);
    only_send_encrypted->setChecked(trust_->only_send_encrypted());
  });

  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  layout->addWidget(buttons);
  // Needs the checkboxes above to exist, since the Tab order of the last row leads to
  // only_accept_encrypted.
  show_devices();
  resize(BOX_WIDTH_PX, sizeHint().height());
}

void DevicesDialog::show_devices() {
  // These pointers go first, because the widgets behind them are about to be deleted.
  rows_.clear();
  while (QLayoutItem* item = list_rows_->takeAt(0)) {
    // deleteLater() and not delete: a failed auto-accept change gets here from inside the toggled
    // signal of a checkbox in one of these rows. The closing stretch is an item without a widget,
    // hence the test.
    if (QWidget* widget = item->widget()) widget->deleteLater();
    delete item;
  }
  const std::vector<DeviceRow> devices = device_rows(*trust_->devices());
  empty_label->setVisible(devices.empty());
  list_->setVisible(!devices.empty());
  QWidget* previous = nullptr;
  for (const DeviceRow& device : devices) {
    auto* row = new QFrame;
    row->setObjectName("deviceRow");
    auto* column = vbox(row, {4, 4, 4, 6});
    QLabel* name = plain_label(qs(device.name));
    name->setObjectName("deviceName");
    set_font(name, 13, true);
    QLabel* id = plain_label(qs(device.shown_id));
    id->setObjectName("deviceId");
    id->setTextInteractionFlags(Qt::TextSelectableByMouse);
    set_font(id, 11);
    set_text_colour(id, GREY);
    QLabel* paired = plain_label(qs(device.paired));
    paired->setObjectName("devicePaired");
    set_font(paired, 11);
    set_text_colour(paired, GREY);
    auto* controls = new QHBoxLayout;
    auto* auto_accept = new QCheckBox(qs(i18n::t("auto_accept")));
    auto_accept->setObjectName("autoAccept");
    auto_accept->setAccessibleName(auto_accept->text());
    auto_accept->setAccessibleDescription(qs(device.name));
    auto_accept->setChecked(device.auto_accept);
    QPushButton* forget = styled_button(qs(i18n::t("forget_device")), "transparent", "#2a2a3e", RED, 80, 24, 11);
    forget->setObjectName("forgetDevice");
    forget->setAccessibleDescription(qs(device.name));
    controls->addWidget(auto_accept);
    controls->addStretch(1);
    controls->addWidget(forget);
    column->addWidget(name);
    column->addWidget(id);
    column->addWidget(paired);
    column->addLayout(controls);
    list_rows_->addWidget(row);
    // The id is captured by value, as `device` refers into a vector that ends with this call.
    connect(auto_accept, &QCheckBox::toggled, this, [this, id = device.id](bool on) { set_auto_accept(id, on); });
    connect(forget, &QPushButton::clicked, this, [this, device] { ask_forget(device); });
    // Chains the rows as they are built: with devices A and B, Tab goes from A's switch to A's
    // Forget, B's switch, B's Forget, then the first setting below the list.
    if (previous) setTabOrder(previous, auto_accept);
    setTabOrder(auto_accept, forget);
    previous = forget;
    rows_.push_back({device.id, name, auto_accept, forget});
  }
  list_rows_->addStretch(1);
  if (previous) setTabOrder(previous, only_accept_encrypted);
}

void DevicesDialog::set_auto_accept(const secure::DeviceId& id, bool on) {
  try {
    trust_->devices()->set_auto_accept(id, on);
    problem_label->hide();
    if (on_changed) on_changed();
  } catch (const std::exception& e) {
    // The rows show the store as it stayed.
    show_problem(e.what());
    show_devices();
  }
}

void DevicesDialog::ask_forget(const DeviceRow& row) {
  // Window-modal and asynchronous, as the window's other boxes are.
  auto* box = new QMessageBox(QMessageBox::Question, qs(i18n::t("forget_device")), qs(row.forget_question),
                              QMessageBox::Yes | QMessageBox::No, this);
  box->setObjectName("forgetQuestion");
  // The question contains a name that came over the network, so it must not be read as markup.
  box->setTextFormat(Qt::PlainText);
  // Enter and Escape both land on No, so forgetting takes a deliberate choice.
  box->setDefaultButton(QMessageBox::No);
  box->setEscapeButton(QMessageBox::No);
  box->setAttribute(Qt::WA_DeleteOnClose);
  // The id is copied because open() returns at once and the answer comes later, when `row` may be
  // gone with the list row it belongs to.
  connect(box, &QMessageBox::finished, this, [this, box, id = row.id](int) {
    // finished comes for every way of closing the box; anything but Yes leaves the store alone.
    if (box->clickedButton() != box->button(QMessageBox::Yes)) return;
    try {
      trust_->devices()->forget(id);
      problem_label->hide();
    } catch (const std::exception& e) {
      show_problem(e.what());
    }
    if (on_changed) on_changed();
    show_devices();
  });
  box->open();
}

QMessageBox* DevicesDialog::forget_question() const { return findChild<QMessageBox*>("forgetQuestion"); }

void DevicesDialog::show_problem(const std::string& error) {
  problem_label->setText(qs(i18n::t("error", {{"error", error}})));
  problem_label->show();
}

}  // namespace vantrel::app::ui
