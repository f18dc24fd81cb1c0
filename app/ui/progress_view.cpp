// Progress groups and the transfer history of the main window (UI thread; the texts come
// ready-made from the network threads).
#include <QLabel>
#include <QProgressBar>

#include "app/ui/history_view.h"
#include "app/ui/main_window.h"
#include "app/ui/widgets.h"

namespace vantrel::app::ui {

namespace {

int bar_value(double fraction) { return static_cast<int>(std::clamp(fraction, 0.0, 1.0) * 1000.0 + 0.5); }

}  // namespace

// Carries a finish plan out with the window's widgets.
class VantrelWindow::Finisher final : public FinishSteps {
 public:
  explicit Finisher(VantrelWindow& window) : window_(window) {}
  void hide_group(Direction direction) override {
    (direction == Direction::Receive ? window_.recv_group : window_.send_group)->hide();
  }
  void reset_speed(Direction direction) override { window_.progress_.transfer_ended(direction); }
  void restore_idle_status() override { window_._restore_idle_status(); }
  void add_history(const HistoryRow& row) override { window_._add_history(row); }
  void notify(const Notification& notification) override {
    window_.options_.notify(notification.title, notification.message);
  }

 private:
  VantrelWindow& window_;
};

void VantrelWindow::_update_recv_progress(const ProgressView& view) {
  recv_group->show();
  recv_progress->setValue(bar_value(view.fraction));
  recv_label->setText(qs(view.detail));
  if (!view.status.empty()) {
    recv_status_label->setText(qs(view.group_status));
    status_icon->setText(RECEIVE_GLYPH);
    status_text->setText(qs(view.status));
  }
}

void VantrelWindow::_update_send_progress(const ProgressView& view) {
  send_group->show();
  send_progress->setValue(bar_value(view.fraction));
  send_label->setText(qs(view.detail));
  send_status_label->setText(qs(view.group_status));
}

void VantrelWindow::_finish_send_batch() {
  Finisher steps(*this);
  steps.hide_group(Direction::Send);
  steps.reset_speed(Direction::Send);
}

void VantrelWindow::_finish(const FinishPlan& plan) {
  Finisher steps(*this);
  carry_out(plan, steps);
}

void VantrelWindow::_add_history(const HistoryRow& row) {
  history_card->show();
  history_frame->add(row);
}

}  // namespace vantrel::app::ui
