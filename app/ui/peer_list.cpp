// The peer list of the main window: rows rebuilt from each discovery snapshot, the two send
// actions of a row, drops on a row, and peers added by address.
#include <QCheckBox>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLayoutItem>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/logic/add_address.h"
#include "app/logic/format.h"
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

QPushButton* glyph_button(const char* glyph, const char* fill, const char* hover, const char* text_colour,
                          const std::string& accessible_name) {
  QPushButton* button = styled_button(glyph, fill, hover, text_colour, 36, 36, 16);
  button->setFixedSize(36, 36);
  button->setStyleSheet(button->styleSheet() + "QPushButton { padding: 0; }");
  button->setAccessibleName(qs(accessible_name));
  return button;
}

}  // namespace

void VantrelWindow::_rebuild_peer_list(const PeerListView& view) {
  // Every row and the placeholder go; the closing stretch stays.
  while (peer_rows->count() > 1) {
    QLayoutItem* item = peer_rows->takeAt(0);
    delete item->widget();
    delete item;
  }
  _empty_peer_label = nullptr;
  if (view.rows.empty()) {
    _empty_peer_label = plain_label(qs(view.placeholder));
    set_font(_empty_peer_label, 11, false, true);
    set_text_colour(_empty_peer_label, GREY);
    _empty_peer_label->setContentsMargins(6, 0, 6, 0);
    peer_rows->insertWidget(0, _empty_peer_label, 0, Qt::AlignLeft);
    return;
  }
  int at = 0;
  // The keyboard reaches the rows where they stand: after the send group, before the card's
  // add-by-address button.
  QWidget* previous = send_cancel_btn;
  for (const PeerRow& row : view.rows) {
    auto* cell = new DropRow;
    cell->setObjectName("peerRow");
    cell->setProperty("byHand", row.by_hand);
    cell->on_drop = [this, peer = row.peer](const std::vector<DroppedItem>& items) { _drop_on_peer(peer, items); };
    auto* line = new QHBoxLayout(cell);
    line->setContentsMargins(4, 2, 4, 2);
    line->setSpacing(0);
    QLabel* glyph = plain_label(qs(row.glyph));
    set_font(glyph, 18);
    glyph->setContentsMargins(4, 0, 8, 0);
    auto* info = new QWidget;
    QVBoxLayout* column = vbox(info);
    QLabel* name = plain_label(qs(row.name));
    name->setObjectName("peerName");
    set_font(name, 13, true);
    QLabel* detail = plain_label(qs(row.detail));
    detail->setObjectName("peerDetail");
    set_font(detail, 10);
    set_text_colour(detail, GREY);
    column->addWidget(name, 0, Qt::AlignLeft);
    column->addWidget(detail, 0, Qt::AlignLeft);
    QPushButton* folder = glyph_button("📁", "#6366f1", "#4f46e5", "#ffffff", row.send_folder_label);
    folder->setObjectName("sendFolderButton");
    QPushButton* files = glyph_button("📤", TEAL, "#14b8a6", "#000000", row.send_files_label);
    files->setObjectName("sendFilesButton");
    // Each button keeps its own copy of the peer as the row shows it.
    connect(files, &QPushButton::clicked, this, [this, peer = row.peer] { _pick_file_for_peer(peer); });
    connect(folder, &QPushButton::clicked, this, [this, peer = row.peer] { _pick_folder_for_peer(peer); });
    line->addWidget(glyph);
    line->addWidget(info, 1);
    line->addSpacing(2);
    line->addWidget(folder);
    line->addSpacing(2 + 4);
    line->addWidget(files);
    line->addSpacing(4);
    peer_rows->insertWidget(at++, cell);
    setTabOrder(previous, folder);
    setTabOrder(folder, files);
    previous = files;
  }
  setTabOrder(previous, add_address_button);
}

void VantrelWindow::_pick_file_for_peer(const discovery::DiscoveredPeer& peer) {
  // Files waiting in the pending-share queue go as one batch, without a dialog.
  if (auto queued = take_pending_batch(pending_)) {
    _refresh_pending_banner();
    _start_batch(peer, std::move(*queued));
    return;
  }
  // Window-modal and asynchronous: the event loop goes on while the user chooses.
  auto* dialog = new QFileDialog(this, qs(i18n::t("send_to", {{"name", shown_name(peer.name)}})));
  dialog->setObjectName("sendFilesDialog");
  dialog->setFileMode(QFileDialog::ExistingFiles);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  connect(dialog, &QFileDialog::filesSelected, this, [this, peer](const QStringList& chosen) {
    std::vector<batch::Entry> entries;
    for (const QString& file : chosen) entries.push_back({platform::from_utf8(file.toStdString()), std::nullopt});
    if (!entries.empty()) _start_batch(peer, std::move(entries));
  });
  dialog->open();
}

void VantrelWindow::_pick_folder_for_peer(const discovery::DiscoveredPeer& peer) {
  auto* dialog = new QFileDialog(this, qs(i18n::t("send_folder_to", {{"name", shown_name(peer.name)}})));
  dialog->setObjectName("sendFolderDialog");
  dialog->setFileMode(QFileDialog::Directory);
  dialog->setOption(QFileDialog::ShowDirsOnly);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  connect(dialog, &QFileDialog::fileSelected, this, [this, peer](const QString& folder) {
    if (folder.isEmpty()) return;
    std::vector<batch::Entry> entries = batch::expand_folder(platform::from_utf8(folder.toStdString()));
    if (!entries.empty()) _start_batch(peer, std::move(entries));
  });
  dialog->open();
}

void VantrelWindow::_drop_on_peer(const discovery::DiscoveredPeer& peer, const std::vector<DroppedItem>& items) {
  // A second drop while the peer still receives the first starts a batch of its own, as a
  // second press does.
  if (auto entries = drop_batch(items)) _start_batch(peer, std::move(*entries));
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

void VantrelWindow::_start_batch(const discovery::DiscoveredPeer& peer, std::vector<batch::Entry> entries) {
  batches_->start(batch::PeerAddress{peer.host, static_cast<std::uint16_t>(peer.port), peer.files_in_flight},
                  std::move(entries));
}

}  // namespace vantrel::app::ui
