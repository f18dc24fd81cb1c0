// Progress groups and the transfer history of the main window (UI thread; the texts come
// ready-made from the network threads).
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/ui/history_view.h"
#include "app/ui/main_window.h"
#include "app/ui/theme.h"
#include "app/ui/widgets.h"
#include "core/i18n/i18n.h"

namespace vantrel::app::ui {

namespace {

// Maps a fraction to the bar's 0 to 1000 range, rounded to the nearest step: 0.3337 gives 333.7 +
// 0.5, cut to 334. The clamp comes first, so 1.2 gives 1000 and a negative fraction 0;
// QProgressBar would ignore a value outside its range.
int bar_value(double fraction) { return static_cast<int>(std::clamp(fraction, 0.0, 1.0) * 1000.0 + 0.5); }

QProgressBar* progress_bar(const char* colour) {
  auto* bar = new QProgressBar;
  // Must match the factor in bar_value: a thousand steps let the bar move by tenths of a percent.
  bar->setRange(0, 1000);
  bar->setValue(0);
  bar->setTextVisible(false);
  bar->setFixedHeight(10);
  bar->setMinimumWidth(480);
  bar->setStyleSheet(QString("QProgressBar { background-color: #4a4d50; border: none; border-radius: 5px; }"
                             "QProgressBar::chunk { background-color: %1; border-radius: 5px; }")
                         .arg(colour));
  return bar;
}

// The label that shows a transfer's channel under its detail line.
QLabel* channel_label(const char* object_name) {
  QLabel* label = plain_label("");
  label->setObjectName(object_name);
  set_font(label, 11);
  return label;
}

void show_channel(QLabel* label, const ChannelMark& channel) {
  // An unchanged text is not set again, however often progress arrives. The colour is set on each
  // call, because an equal text does not prove an equal state.
  if (label->text() != qs(channel.text)) label->setText(qs(channel.text));
  set_text_colour(label, channel_colour(channel.state));
}

}  // namespace

// Carries a finish plan out with the window's widgets.
class VantrelWindow::Finisher final : public FinishSteps {
 public:
  // Holds the window by reference and is made on the stack for a single finish, so a plan has to
  // be carried out completely before the call that made it returns.
  explicit Finisher(VantrelWindow& window) : window_(window) {}
  void hide_group(Direction direction) override {
    (direction == Direction::Receive ? window_.recv_group : window_.send_group)->hide();
  }
  // Ends the progress tracking of this direction alone; a transfer running the other way keeps its
  // own.
  void reset_speed(Direction direction) override { window_.progress_.transfer_ended(direction); }
  void restore_idle_status() override { window_._restore_idle_status(); }
  void add_history(const HistoryRow& row) override { window_._add_history(row); }
  void notify(const Notification& notification) override {
    window_.options_.notify(notification.title, notification.message);
  }

 private:
  VantrelWindow& window_;
};

// Builds the group hidden and without a parent; the caller places the returned widget. The labels
// and the bar stay reachable through window members, which _update_recv_progress fills, showing
// the group with the first progress.
QWidget* VantrelWindow::_build_recv_group() {
  recv_group = new QWidget;
  auto* recv = vbox(recv_group);
  recv_status_label = plain_label("");
  set_font(recv_status_label, 11, true);
  set_text_colour(recv_status_label, GREEN);
  recv_progress = progress_bar(GREEN);
  recv_label = plain_label("");
  set_font(recv_label, 11);
  recv_channel_label = channel_label("recvChannel");
  recv->addWidget(recv_status_label, 0, Qt::AlignLeft);
  recv->addSpacing(2);
  recv->addWidget(recv_progress);
  recv->addWidget(recv_label, 0, Qt::AlignLeft);
  recv->addWidget(recv_channel_label, 0, Qt::AlignLeft);
  recv_group->hide();
  return recv_group;
}

QWidget* VantrelWindow::_build_send_group() {
  send_group = new QWidget;
  auto* send = vbox(send_group);
  send_status_label = plain_label("");
  set_font(send_status_label, 11);
  set_text_colour(send_status_label, TEAL);
  send_progress = progress_bar(TEAL);
  send_label = plain_label("");
  set_font(send_label, 11);
  send_channel_label = channel_label("sendChannel");
  // _rebuild_peer_list starts the keyboard order of the peer rows at this button, so the send
  // group has to be built before the list is.
  send_cancel_btn = styled_button(qs(i18n::t("cancel_btn")), RED, "#ef4444", "#ffffff", 90, 28, 12, true);
  connect(send_cancel_btn, &QPushButton::clicked, this, [this] { _cancel_send(); });
  send->addWidget(send_status_label, 0, Qt::AlignLeft);
  send->addSpacing(2);
  send->addWidget(send_progress);
  send->addWidget(send_label, 0, Qt::AlignLeft);
  send->addWidget(send_channel_label, 0, Qt::AlignLeft);
  send->addWidget(send_cancel_btn, 0, Qt::AlignRight);
  send_group->hide();
  return send_group;
}

void VantrelWindow::_update_recv_progress(const ProgressView& view) {
  recv_group->show();
  recv_progress->setValue(bar_value(view.fraction));
  recv_label->setText(qs(view.detail));
  show_channel(recv_channel_label, view.channel);
  // An empty status leaves both the group's heading and the window's status line as they were,
  // while the bar, the detail and the channel still move on.
  if (!view.status.empty()) {
    recv_status_label->setText(qs(view.group_status));
    status_icon->setText(RECEIVE_GLYPH);
    status_text->setText(qs(view.status));
  }
}

// Unlike receiving, this sets the group's heading on every update and leaves the window's status
// line alone.
void VantrelWindow::_update_send_progress(const ProgressView& view) {
  send_group->show();
  send_progress->setValue(bar_value(view.fraction));
  send_label->setText(qs(view.detail));
  show_channel(send_channel_label, view.channel);
  send_status_label->setText(qs(view.group_status));
}

// Clears the send display without a finish plan: no history row, notification or return to the
// idle status comes from here.
void VantrelWindow::_finish_send_batch() {
  Finisher steps(*this);
  steps.hide_group(Direction::Send);
  steps.reset_speed(Direction::Send);
}

// The plan decides which steps run; Finisher only translates them into changes to this window's
// widgets.
void VantrelWindow::_finish(const FinishPlan& plan) {
  Finisher steps(*this);
  carry_out(plan, steps);
}

void VantrelWindow::_add_history(const HistoryRow& row) {
  // Brings the card into view with the first row; for later rows the call changes nothing.
  history_card->show();
  history_frame->add(row);
}

}  // namespace vantrel::app::ui
