// The pairing dialog: what is happening, the code in large digits, and the two answers "Same
// code" / "Different". It shows the views the pairing logic makes and hands the person's answer
// to `on_answer`; the window runs the pairing (this side asked) or answers the receiver's
// question (the peer asked).
#pragma once
#include <QDialog>
#include <functional>

#include "app/logic/pairing.h"

class QLabel;
class QPushButton;

namespace vantrel::app::ui {

// PairingDialog: both answers are reachable by Tab and named for assistive technology; Escape
// (or closing the box) while it asks answers "Different". Once the pairing has ended, only a
// close button stays.
class PairingDialog : public QDialog {
 public:
  explicit PairingDialog(QWidget* parent);
  // The answer, once per question: true for "Same code".
  std::function<void(bool same_code)> on_answer;

  void show_view(const PairingView& view);
  const PairingView& view() const { return view_; }

  QLabel* message_label = nullptr;
  QLabel* code_label = nullptr;
  QLabel* question_label = nullptr;
  QPushButton* same_button = nullptr;
  QPushButton* different_button = nullptr;
  QPushButton* close_button = nullptr;

 protected:
  // Escape and the window's close button: "Different" while the dialog asks.
  void reject() override;

 private:
  void answer(bool same_code);
  PairingView view_;
};

}  // namespace vantrel::app::ui
