// The peer list of the main window: rows kept in line with each discovery snapshot, the two send
// actions of a row, drops on a row, and peers added by address.
#include <QCheckBox>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLayoutItem>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/logic/add_address.h"
#include "app/logic/pending.h"
#include "core/text.h"
#include "app/ui/add_address_box.h"
#include "app/ui/drop_target.h"
#include "app/ui/main_window.h"
#include "app/ui/theme.h"
#include "app/ui/widgets.h"
#include "core/i18n/i18n.h"
#include "platform/app_info.h"

namespace vantrel::app::ui {

namespace {

// The lock shown on the row of a peer that announces encrypted transfers: "🔒" U+1F512.
constexpr const char* LOCK_GLYPH = "\U0001F512";

// A square button showing a glyph; its accessible name is set with the row's texts.
QPushButton* glyph_button(const char* glyph, const char* fill, const char* hover, const char* text_colour) {
  QPushButton* button = styled_button(glyph, fill, hover, text_colour, 36, 36, 16);
  button->setFixedSize(36, 36);
  button->setStyleSheet(button->styleSheet() + "QPushButton { padding: 0; }");
  return button;
}

}  // namespace

// PeerRowWidget is one row of the peer list: glyph, name above detail, the lock of a peer that
// announces encrypted transfers, its trust mark and Verify…, the send-folder and the send-files
// buttons. It is made once for a peer and then only shown again with new texts, so
// its widgets (and what assistive technology knows of them) stay while the peer stays.
class PeerRowWidget : public DropRow {
 public:
  explicit PeerRowWidget(VantrelWindow* window) {
    setObjectName("peerRow");
    on_drop = [this, window](const std::vector<DroppedItem>& items) { window->_drop_on_peer(row_, items); };
    auto* line = new QHBoxLayout(this);
    line->setContentsMargins(4, 2, 4, 2);
    line->setSpacing(0);
    glyph_ = plain_label(QString());
    set_font(glyph_, 18);
    glyph_->setContentsMargins(4, 0, 8, 0);
    auto* info = new QWidget;
    QVBoxLayout* column = vbox(info);
    name_ = plain_label(QString());
    name_->setObjectName("peerName");
    set_font(name_, 13, true);
    detail_ = plain_label(QString());
    detail_->setObjectName("peerDetail");
    set_font(detail_, 10);
    set_text_colour(detail_, GREY);
    column->addWidget(name_, 0, Qt::AlignLeft);
    column->addWidget(detail_, 0, Qt::AlignLeft);
    lock_ = plain_label(LOCK_GLYPH);
    lock_->setObjectName("peerLock");
    set_font(lock_, 14);
    lock_->setContentsMargins(4, 0, 6, 0);
    lock_->hide();
    trust_ = plain_label(QString());
    trust_->setObjectName("peerTrust");
    set_font(trust_, 10, true);
    trust_->hide();
    // Under the detail, so that the row keeps its buttons in view at the window's smallest width.
    column->addWidget(trust_, 0, Qt::AlignLeft);
    verify_ = styled_button(qs(i18n::t("verify_peer")), "transparent", "#2a2a3e", TEAL, 60, 28, 11);
    verify_->setObjectName("verifyPeerButton");
    verify_->hide();
    connect(verify_, &QPushButton::clicked, window, [this, window] { window->_verify_peer(row_); });
    folder_ = glyph_button("📁", "#6366f1", "#4f46e5", "#ffffff");
    folder_->setObjectName("sendFolderButton");
    files_ = glyph_button("📤", TEAL, "#14b8a6", "#000000");
    files_->setObjectName("sendFilesButton");
    // A press acts on the peer as the row shows it at that moment.
    connect(files_, &QPushButton::clicked, window, [this, window] { window->_pick_file_for_peer(row_); });
    connect(folder_, &QPushButton::clicked, window, [this, window] { window->_pick_folder_for_peer(row_); });
    line->addWidget(glyph_);
    line->addWidget(info, 1);
    line->addWidget(lock_);
    line->addWidget(verify_);
    line->addSpacing(2);
    line->addWidget(folder_);
    line->addSpacing(2 + 4);
    line->addWidget(files_);
    line->addSpacing(4);
  }

  // Shows `row`; only texts that differ are set, so an unchanged row sends no change events.
  void show_row(const PeerRow& row) {
    const bool first = !shown_;
    const PeerRow& before = row_;
    if (first || row.glyph != before.glyph) glyph_->setText(qs(row.glyph));
    if (first || row.name != before.name) name_->setText(qs(row.name));
    if (first || row.detail != before.detail) detail_->setText(qs(row.detail));
    if (first || row.send_files_label != before.send_files_label)
      files_->setAccessibleName(qs(row.send_files_label));
    if (first || row.send_folder_label != before.send_folder_label)
      folder_->setAccessibleName(qs(row.send_folder_label));
    if (first || row.by_hand != before.by_hand) setProperty("byHand", row.by_hand);
    if (first || row.lock_label != before.lock_label) {
      lock_->setAccessibleName(qs(row.lock_label));
      lock_->setToolTip(qs(row.lock_label));
      lock_->setVisible(!row.lock_label.empty());
    }
    if (first || row.trust_label != before.trust_label || row.verified != before.verified) {
      trust_->setText(qs(row.trust_label));
      trust_->setAccessibleName(qs(row.trust_label));
      set_text_colour(trust_, row.verified ? GREEN : GREY);
      trust_->setVisible(!row.trust_label.empty());
    }
    if (first || row.verify_label != before.verify_label || row.name != before.name) {
      verify_->setText(qs(row.verify_label));
      verify_->setAccessibleName(qs(row.verify_label));
      verify_->setAccessibleDescription(qs(row.name));
      verify_->setVisible(!row.verify_label.empty());
    }
    row_ = row;
    shown_ = true;
  }

  const PeerRow& row() const { return row_; }
  QPushButton* verify_button() const { return verify_; }
  QPushButton* folder_button() const { return folder_; }
  QPushButton* files_button() const { return files_; }

 private:
  PeerRow row_;
  bool shown_ = false;
  QLabel* glyph_ = nullptr;
  QLabel* name_ = nullptr;
  QLabel* detail_ = nullptr;
  QLabel* lock_ = nullptr;
  QLabel* trust_ = nullptr;
  QPushButton* verify_ = nullptr;
  QPushButton* folder_ = nullptr;
  QPushButton* files_ = nullptr;
};

void VantrelWindow::_rebuild_peer_list(const PeerListView& view) {
  std::vector<PeerRowKey> shown_keys;
  shown_keys.reserve(peer_row_widgets_.size());
  for (const PeerRowWidget* widget : peer_row_widgets_) shown_keys.push_back(row_key(widget->row()));
  const std::vector<std::optional<std::size_t>> kept = rows_kept(shown_keys, view.rows);

  // Rows of peers that left go first; the others stay where they are until moved below.
  std::vector<bool> staying(peer_row_widgets_.size(), false);
  for (const auto& from : kept)
    if (from) staying[*from] = true;
  for (std::size_t i = 0; i < peer_row_widgets_.size(); ++i) {
    if (staying[i]) continue;
    peer_rows->removeWidget(peer_row_widgets_[i]);
    delete peer_row_widgets_[i];
  }

  std::vector<PeerRowWidget*> rows;
  rows.reserve(view.rows.size());
  for (std::size_t n = 0; n < view.rows.size(); ++n) {
    // A new row is complete before it joins the list.
    PeerRowWidget* widget = kept[n] ? peer_row_widgets_[*kept[n]] : new PeerRowWidget(this);
    widget->show_row(view.rows[n]);
    rows.push_back(widget);
  }
  peer_row_widgets_ = std::move(rows);

  // Each row to its place, the placeholder after them; a row already in place is not touched.
  for (int at = 0; at < static_cast<int>(peer_row_widgets_.size()); ++at) {
    PeerRowWidget* widget = peer_row_widgets_[static_cast<std::size_t>(at)];
    const int now = peer_rows->indexOf(widget);
    if (now == at) continue;
    if (now >= 0) peer_rows->removeWidget(widget);
    peer_rows->insertWidget(at, widget);
    // A layout shows a new child only from the event loop; meanwhile the list would read as
    // half-built. Shown now, it joins the list complete.
    if (now < 0) widget->show();
  }
  _empty_peer_label->setText(qs(view.placeholder));
  _empty_peer_label->setVisible(peer_row_widgets_.empty());

  // The keyboard reaches the rows where they stand: after the send group, before the card's
  // add-by-address button.
  QWidget* previous = send_cancel_btn;
  for (PeerRowWidget* widget : peer_row_widgets_) {
    setTabOrder(previous, widget->verify_button());
    previous = widget->verify_button();
    setTabOrder(previous, widget->folder_button());
    setTabOrder(widget->folder_button(), widget->files_button());
    previous = widget->files_button();
  }
  setTabOrder(previous, add_address_button);
}

void VantrelWindow::_pick_file_for_peer(const PeerRow& row) {
  // Files waiting in the pending-share queue go as one batch, without a dialog.
  if (auto queued = take_pending_batch(pending_)) {
    _refresh_pending_banner();
    _start_batch(row, std::move(*queued));
    return;
  }
  // Window-modal and asynchronous: the event loop goes on while the user chooses.
  auto* dialog = new QFileDialog(this, qs(row.send_files_label));
  dialog->setObjectName("sendFilesDialog");
  dialog->setFileMode(QFileDialog::ExistingFiles);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  connect(dialog, &QFileDialog::filesSelected, this, [this, row](const QStringList& chosen) {
    std::vector<batch::Entry> entries;
    for (const QString& file : chosen) entries.push_back({platform::from_utf8(file.toStdString()), std::nullopt});
    if (!entries.empty()) _start_batch(row, std::move(entries));
  });
  dialog->open();
}

void VantrelWindow::_pick_folder_for_peer(const PeerRow& row) {
  auto* dialog = new QFileDialog(this, qs(row.send_folder_label));
  dialog->setObjectName("sendFolderDialog");
  dialog->setFileMode(QFileDialog::Directory);
  dialog->setOption(QFileDialog::ShowDirsOnly);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  connect(dialog, &QFileDialog::fileSelected, this, [this, row](const QString& folder) {
    if (folder.isEmpty()) return;
    file_walks_->run([root = platform::from_utf8(folder.toStdString())] { return batch::expand_folder(root); },
                     [this, row](std::vector<batch::Entry> entries) {
                       if (!entries.empty()) _start_batch(row, std::move(entries));
                     });
  });
  dialog->open();
}

void VantrelWindow::_drop_on_peer(const PeerRow& row, const std::vector<DroppedItem>& items) {
  // A second drop while the peer still receives the first starts a batch of its own, as a
  // second press does.
  file_walks_->run([items] { return drop_batch(items); },
                   [this, row](std::optional<std::vector<batch::Entry>> entries) {
                     if (entries) _start_batch(row, std::move(*entries));
                   });
}

void VantrelWindow::_open_add_address() {
  if (add_address_box) {
    add_address_box->raise();
    add_address_box->activateWindow();
    return;
  }
  // Window-modal and asynchronous, as the file dialogs are.
  auto* box = new AddAddressBox(this);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->on_add = [this](const QString& typed) { _add_typed_address(typed); };
  // Closed is gone for the window at once, though the box is deleted only later.
  connect(box, &QDialog::finished, this, [this] {
    add_address_box = nullptr;
    awaited_probe_.reset();
  });
  add_address_box = box;
  box->open();
}

void VantrelWindow::_add_typed_address(const QString& typed) {
  if (!add_address_box) return;
  const TypedAddress verdict = check_typed_address(typed.toStdString(), peers_);
  if (!verdict.to_probe) {
    add_address_box->show_problem(qs(verdict.message));
    return;
  }
  add_address_box->show_checking(qs(verdict.message));
  awaited_probe_ = verdict.to_probe;
  prober_->start(*verdict.to_probe, [this, to_ui = post()](const host_port::HostPort& address, bool answered) {
    to_ui([this, address, answered] { _on_probe_answered(address, answered); });
  });
}

void VantrelWindow::_on_probe_answered(const host_port::HostPort& address, bool answered) {
  // A box closed meanwhile was a change of mind: nothing is added.
  if (!add_address_box || awaited_probe_ != address) return;
  awaited_probe_.reset();
  if (!answered) {
    add_address_box->show_problem(qs(unreachable_message(address)));
    return;
  }
  // Discovery may have listed the peer meanwhile; then its row stands already.
  if (auto view = peers_.add_by_hand(address)) _rebuild_peer_list(*view);
  add_address_box->accept();  // clears add_address_box
}

void VantrelWindow::_start_batch(const PeerRow& row, std::vector<batch::Entry> entries) {
  const bool can_encrypt = channel_->side().tls != nullptr;
  const bool only_encrypted = trust_->only_send_encrypted();
  batch::PeerAddress address = peer_address(row, can_encrypt, trust_->devices().get(), only_encrypted);
  // Refused before anything starts, with the reason, rather than failing file by file.
  if (const std::string refusal = plain_refusal(address, row, can_encrypt, only_encrypted); !refusal.empty()) {
    _add_history(finish_send_error(row.peer.name, refusal).row.value());
    return;
  }
  batches().start(std::move(address), std::move(entries));
}

}  // namespace vantrel::app::ui
