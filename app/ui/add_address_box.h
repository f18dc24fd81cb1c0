// The "Add by address…" box: a line for HOST:PORT, a message line, and Add / Cancel. It shows
// what the window decides; the window checks, probes and adds.
#pragma once
#include <QDialog>
#include <functional>

class QDialogButtonBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace vantrel::app::ui {

// AddAddressBox asks for a peer's address and port. Add hands the typed text to `on_add`; the
// window answers with show_problem() (the box stays open), show_checking() while it probes, or
// closes the box once the peer is added.
class AddAddressBox : public QDialog {
 public:
  explicit AddAddressBox(QWidget* parent);
  std::function<void(const QString& typed)> on_add;

  // A reason to add nothing, in red; the line takes input again.
  void show_problem(const QString& message);
  // "Checking {address}…" in grey; input and Add wait until the probe has answered.
  void show_checking(const QString& message);

  QLineEdit* address_edit = nullptr;
  QLabel* message_label = nullptr;
  QPushButton* add_button = nullptr;

 private:
  void set_waiting(bool waiting);
  // Gives the wrapping labels the height their lines take at the box's width, and the box the
  // height of them all: a layout alone sizes a box for one line of each.
  void fit_labels();
  QLabel* prompt_label_ = nullptr;
};

}  // namespace vantrel::app::ui
