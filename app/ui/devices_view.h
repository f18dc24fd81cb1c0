// The Devices list: the devices this install paired with (name, id in groups, date of pairing,
// an "Accept files automatically" switch and Forget), and the two "only encrypted" settings,
// each saved the moment it changes.
#pragma once
#include <QDialog>
#include <functional>
#include <memory>
#include <vector>

#include "app/logic/trust.h"

class QCheckBox;
class QLabel;
class QMessageBox;
class QPushButton;
class QVBoxLayout;

namespace vantrel::app::ui {

// DevicesDialog shows `trust` as it stands and changes it; a Forget asks first. Every row's
// controls are reachable by Tab and named for assistive technology.
class DevicesDialog : public QDialog {
 public:
  DevicesDialog(QWidget* parent, std::shared_ptr<LocalTrust> trust);
  // After a device was forgotten or its auto-accept changed (the peer rows show it).
  std::function<void()> on_changed;

  // Lists the devices again from the store.
  void show_devices();

  // One device's controls, top to bottom.
  struct RowWidgets {
    secure::DeviceId id;
    QLabel* name = nullptr;
    QCheckBox* auto_accept = nullptr;
    QPushButton* forget = nullptr;
  };
  const std::vector<RowWidgets>& rows() const { return rows_; }
  QLabel* empty_label = nullptr;
  QLabel* problem_label = nullptr;  // why the last change could not be saved
  QCheckBox* only_accept_encrypted = nullptr;
  QCheckBox* only_send_encrypted = nullptr;
  QLabel* only_encrypted_note = nullptr;
  // The question of the Forget in progress, while it is open.
  QMessageBox* forget_question() const;

 private:
  void set_auto_accept(const secure::DeviceId& id, bool on);
  void ask_forget(const DeviceRow& row);
  void show_problem(const std::string& error);

  std::shared_ptr<LocalTrust> trust_;
  QWidget* list_ = nullptr;
  QVBoxLayout* list_rows_ = nullptr;
  std::vector<RowWidgets> rows_;
};

}  // namespace vantrel::app::ui
