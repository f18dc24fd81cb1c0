#include "app/ui/main_window.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QCloseEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMouseEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include "app/logic/pending.h"
#include "app/ui/add_address_box.h"
#include "app/ui/drop_target.h"
#include "app/ui/history_view.h"
#include "app/ui/theme.h"
#include "app/ui/widgets.h"
#include "app/ui/tray.h"
#include "core/i18n/i18n.h"
#include "core/log.h"
#include "platform/app_info.h"
#include "platform/autostart.h"
#include "platform/dropbox.h"
#include "platform/notify.h"
#include "platform/open_path.h"
#include "platform/packaged.h"
#include "platform/send_to.h"

namespace vantrel::app::ui {

namespace {

// Start-up timers, in milliseconds after construction.
constexpr int SERVICES_DELAY_MS = 100;
constexpr int TRAY_DELAY_MS = 200;
constexpr int BANNER_DELAY_MS = PENDING_BANNER_DELAY_MS;
constexpr int SEND_TO_DELAY_MS = 400;
constexpr int DROPBOX_POLL_MS = PENDING_POLL_INTERVAL_MS;
// How long the status line shows that the address was copied, in milliseconds.
constexpr int COPY_CONFIRMATION_MS = 2000;

// A card filled with BG_CARD that opens with a bold title and a separator; returns the layout
// that takes the card's content.
QVBoxLayout* titled_card(QFrame*& frame, const char* object_name, const std::string& title) {
  frame = card(object_name, BG_CARD);
  QVBoxLayout* content = vbox(frame);
  QLabel* heading = plain_label(qs(title));
  set_font(heading, 13, true);
  place(content, heading, Anchor::West, {10, 8, 10, 2});
  place(content, separator(GREY), Anchor::Fill, {10, 0, 10, 4});
  return content;
}

}  // namespace

VantrelWindow::VantrelWindow(std::vector<std::filesystem::path> pending_files, WindowOptions options)
    : options_(std::move(options)),
      post_channel_(this),
      pending_(std::move(pending_files)),
      progress_(options_.clock) {
  _start_channel();
  if (!options_.notify) {
    // The notification server may take a while to answer; the UI thread does not wait for it.
    Notifier::Send send = [](const std::string& title, const std::string& message) {
      platform::_notify(title, message);
    };
    if (options_.notification_route.value_or(platform::notification_route()) ==
        platform::NotificationRoute::tray_icon) {
      // The title and message reach the tray icon as strings: no script, no markup.
      send = [this, to_ui = post()](const std::string& title, const std::string& message) {
        to_ui([this, title, message] { _show_tray_message(title, message); });
      };
    }
    notifier_ = std::make_unique<Notifier>(std::move(send));
    options_.notify = [notifier = notifier_.get()](const std::string& title, const std::string& message) {
      notifier->notify(title, message);
    };
  }
  if (!options_.open_path) options_.open_path = [](const std::filesystem::path& path) { platform::_open_path(path); };
  if (!options_.show_in_folder)
    options_.show_in_folder = [](const std::filesystem::path& path) { platform::_show_in_folder(path); };
  if (!options_.probe_address)
    options_.probe_address = [](const host_port::HostPort& address) { return host_port::probe(address); };
  prober_ = std::make_unique<AddressProber>(options_.probe_address);
  file_walks_ = std::make_unique<Worker>(post());
  opener_ = std::make_unique<Worker>(post());
  if (!options_.is_packaged) options_.is_packaged = platform::is_msix;
  if (options_.resource_dir.empty()) options_.resource_dir = resource_dir();
  if (!options_.end_event_loop) options_.end_event_loop = [] { QCoreApplication::quit(); };

  setWindowTitle(platform::APP_NAME);
  // Files dropped anywhere but on a peer row join the pending-share queue.
  setAcceptDrops(true);
  resize(540, 700);
  setMinimumSize(420, 500);
  const std::filesystem::path icon = options_.resource_dir / "icon.ico";
  std::error_code ec;
  if (std::filesystem::exists(icon, ec)) setWindowIcon(QIcon(qs(platform::utf8(icon))));

  services_ = std::make_unique<AppServices>(options_.make_services(_service_handlers()));
  _build_ui();

  if (options_.arm_timers) {
    QTimer::singleShot(SERVICES_DELAY_MS, this, [this] { _start_services(); });
    QTimer::singleShot(TRAY_DELAY_MS, this, [this] { _start_tray(); });
    QTimer::singleShot(BANNER_DELAY_MS, this, [this] { _refresh_pending_banner(); });
    QTimer::singleShot(SEND_TO_DELAY_MS, this, [this] { _ensure_send_to_shortcut(); });
    QTimer::singleShot(DROPBOX_POLL_MS, this, [this] { _poll_pending_dropbox(); });
  }
}

VantrelWindow::~VantrelWindow() {
  // Nothing posted from now on reaches the window; offers still waiting are rejected; then the
  // batches and the services end their threads, which use the members below them.
  post_channel_.close();
  pairing_.reset();
  dropbox_poller_.reset();
  prober_.reset();
  file_walks_.reset();
  opener_.reset();
  consent_.close();
  batches_.reset();
  tray_.reset();
  services_.reset();
}

void VantrelWindow::_build_ui() {
  auto* central = new QWidget;
  setCentralWidget(central);
  auto* layout = vbox(central);

  // Header row: title and subtitle.
  header_row = new QWidget;
  auto* header = new QHBoxLayout(header_row);
  header->setContentsMargins(0, 0, 0, 0);
  header->setSpacing(0);
  title_label = plain_label(platform::APP_NAME);
  set_font(title_label, 26, true);
  subtitle_label = plain_label("  local network file sharing");
  set_font(subtitle_label, 13, false, true);
  set_text_colour(subtitle_label, GREY);
  subtitle_label->setContentsMargins(0, 8, 0, 0);
  header->addWidget(title_label);
  header->addWidget(subtitle_label);
  header->addStretch(1);
  place(layout, header_row, Anchor::Fill, {16, 12, 16, 0});

  // Separator.
  place(layout, separator(GREY), Anchor::Fill, {16, 4, 16, 8});

  // Pending banner, shown while files wait to be shared.
  pending_banner = card("pendingBanner", "#1e3a5f");
  auto* banner = new QHBoxLayout(pending_banner);
  banner->setContentsMargins(0, 0, 0, 0);
  banner->setSpacing(0);
  pending_banner_label = plain_label("");
  set_font(pending_banner_label, 12, true);
  set_text_colour(pending_banner_label, "#ffffff");
  pending_banner_label->setContentsMargins(10, 6, 10, 6);
  // At the window's smallest width the text wraps rather than being cut.
  pending_banner_label->setWordWrap(true);
  pending_banner_label->setMinimumWidth(1);
  pending_banner_cancel =
      styled_button(qs(i18n::t("pending_share_cancel")), "transparent", "#2a4a70", "#ffffff", 80, 24, 11);
  banner->addWidget(pending_banner_label, 1);
  auto* cancel_cell = new QHBoxLayout;
  cancel_cell->setContentsMargins(6, 4, 6, 4);
  cancel_cell->addWidget(pending_banner_cancel);
  banner->addLayout(cancel_cell);
  connect(pending_banner_cancel, &QPushButton::clicked, this, [this] { _clear_pending_files(); });
  pending_banner->hide();

  // Status row: glyph, status text and the line with device, address and port.
  status_row = new QWidget;
  auto* status = new QHBoxLayout(status_row);
  status->setContentsMargins(0, 0, 0, 0);
  status->setSpacing(0);
  status_icon = plain_label("📡");
  set_font(status_icon, 28);
  status_icon->setContentsMargins(0, 0, 10, 0);
  auto* column_widget = new QWidget;
  auto* column = vbox(column_widget);
  status_text = plain_label(qs(i18n::t("starting")));
  set_font(status_text, 15, true);
  ip_text = plain_label("");
  set_font(ip_text, 11);
  set_text_colour(ip_text, GREY);
  // A click on the line copies this node's address once it shows one.
  ip_text->installEventFilter(this);
  column->addWidget(status_text, 0, Qt::AlignLeft);
  column->addWidget(ip_text, 0, Qt::AlignLeft);
  status->addWidget(status_icon);
  status->addWidget(column_widget);
  status->addStretch(1);
  place(layout, status_row, Anchor::Fill, {16, 0, 16, 4});

  // The pending banner stands directly above the peers card, below the status row.
  place(layout, pending_banner, Anchor::Fill, {16, 0, 16, 6});

  // Receive progress group, shown while a file comes in; directly above the peers card.
  place(layout, _build_recv_group(), Anchor::Fill, {16, 0, 16, 0});

  // Peers card: title, separator, the send progress group and the peer rows.
  QVBoxLayout* peers = titled_card(_peers_card, "peersCard", i18n::t("peers_on_network"));

  // Send progress group, inside the card above the rows, shown while files go out.
  place(peers, _build_send_group(), Anchor::Fill, {16, 0, 16, 0});

  peer_frame = scrolling_frame(peer_rows);
  _empty_peer_label = plain_label(qs(i18n::t("no_peers")));
  set_font(_empty_peer_label, 11, false, true);
  set_text_colour(_empty_peer_label, GREY);
  _empty_peer_label->setContentsMargins(6, 0, 6, 0);
  peer_rows->insertWidget(0, _empty_peer_label, 0, Qt::AlignLeft);
  place(peers, peer_frame, Anchor::Fill, {4, 0, 4, 6}, 1);
  // When multicast is blocked the list stays empty: a peer can then be added by its address.
  add_address_button =
      styled_button(qs(i18n::t("add_by_address")), "transparent", "#2a2a3e", TEAL, 120, 22, 11);
  add_address_button->setObjectName("addAddressButton");
  connect(add_address_button, &QPushButton::clicked, this, [this] { _open_add_address(); });
  // The devices this install verified, beside the way to add one by address.
  devices_button = styled_button(qs(i18n::t("devices_title")), "transparent", "#2a2a3e", TEAL, 60, 22, 11);
  devices_button->setObjectName("devicesButton");
  connect(devices_button, &QPushButton::clicked, this, [this] { _open_devices(); });
  auto* card_actions = new QWidget;
  auto* actions = new QHBoxLayout(card_actions);
  actions->setContentsMargins(0, 0, 0, 0);
  actions->addStretch(1);
  actions->addWidget(add_address_button);
  actions->addSpacing(6);
  actions->addWidget(devices_button);
  place(peers, card_actions, Anchor::Fill, {10, 0, 10, 6});
  place(layout, _peers_card, Anchor::Fill, {16, 8, 16, 4}, 1);

  // Settings row: auto-start on the left; open-folder and About on the right.
  settings_row = new QWidget;
  auto* settings = new QHBoxLayout(settings_row);
  settings->setContentsMargins(0, 0, 0, 0);
  settings->setSpacing(0);
  _autostart_cb = new QCheckBox(qs(platform::autostart_label()));
  set_font(_autostart_cb, 11);
  _autostart_cb->setChecked(platform::_is_autostart_enabled());
  connect(_autostart_cb, &QCheckBox::toggled, this, [this](bool on) { _toggle_autostart(on); });
  about_button = styled_button(qs(i18n::t("about")), "transparent", "#2a2a3e", GREY, 50, 20, 11);
  connect(about_button, &QPushButton::clicked, this, [this] { _show_about(); });
  open_folder_button = styled_button(qs(i18n::t("open_folder")), "transparent", "#2a2a3e", GREY, 120, 20, 11);
  connect(open_folder_button, &QPushButton::clicked, this, [this] { _open_received_folder(); });
  if (options_.is_packaged()) {
    _autostart_cb->hide();
  } else {
    settings->addWidget(_autostart_cb);
  }
  settings->addStretch(1);
  settings->addWidget(open_folder_button);
  settings->addSpacing(6);
  settings->addWidget(about_button);
  place(layout, settings_row, Anchor::Fill, {16, 2, 16, 8});

  // History card, at the bottom of the window from its first row on.
  QVBoxLayout* history = titled_card(history_card, "historyCard", i18n::t("transfer_history"));
  history_frame = new HistoryList;
  history_frame->setFixedHeight(110);
  history_frame->open_file = [this](const std::filesystem::path& path) {
    opener_->run([open = options_.open_path, path] { open(path); });
  };
  history_frame->show_in_folder = [this](const std::filesystem::path& path) {
    opener_->run([show = options_.show_in_folder, path] { show(path); });
  };
  place(history, history_frame, Anchor::Fill, {4, 0, 4, 6});
  history_card->hide();
  place(layout, history_card, Anchor::Fill, {16, 4, 16, 12});

  // Keyboard order follows the layout, top to bottom.
  setTabOrder(pending_banner_cancel, send_cancel_btn);
  setTabOrder(send_cancel_btn, add_address_button);
  setTabOrder(add_address_button, devices_button);
  setTabOrder(devices_button, _autostart_cb);
  setTabOrder(_autostart_cb, open_folder_button);
  setTabOrder(open_folder_button, about_button);
}

void VantrelWindow::_start_services() {
  const UiPost to_ui = post();
  services_->_start_services([this, to_ui](Status status) {
    to_ui([this, status = std::move(status)] { _set_status(status); });
  });
}

void VantrelWindow::_start_tray() {
  if (tray_) return;
  const UiPost to_ui = post();
  TrayActions actions{[this] { _show_window(); }, [this] { _show_about(); }, [this] { _full_quit(); },
                      [this] { _open_devices(); }};
  tray_ = std::make_unique<Tray>(std::move(actions), to_ui, options_.resource_dir / "icon_64.png");
}

void VantrelWindow::_show_tray_message(const std::string& title, const std::string& message) {
  if (options_.show_tray_message) {
    options_.show_tray_message(title, message);
  } else if (tray_) {
    tray_->show_message(title, message);
  } else {
    log::Logger("vantrel.ui").debug("Notification failed: %s", "the tray icon has not started yet");
  }
}

void VantrelWindow::_set_status(const Status& status) { _show_status(status_model_._set_status(status)); }

void VantrelWindow::_restore_idle_status() { _show_status(status_model_._restore_idle_status()); }

void VantrelWindow::_show_status(const Status& status) {
  shown_status_ = status;
  ++copy_confirmations_;  // a confirmation still shown gives way to the new status
  status_icon->setText(qs(status.icon));
  status_text->setText(qs(status.text));
  ip_text->setText(qs(status.sub));
  const bool copyable = !status.address.empty();
  ip_text->setCursor(copyable ? Qt::PointingHandCursor : Qt::ArrowCursor);
  ip_text->setToolTip(copyable ? qs(i18n::t("copy_address_hint")) : QString());
  ip_text->setAccessibleDescription(copyable ? qs(i18n::t("copy_address_hint")) : QString());
}

void VantrelWindow::_copy_own_address() {
  if (shown_status_.address.empty()) return;
  QGuiApplication::clipboard()->setText(qs(shown_status_.address));
  ip_text->setText(qs(i18n::t("address_copied", {{"address", shown_status_.address}})));
  const int confirmation = ++copy_confirmations_;
  QTimer::singleShot(COPY_CONFIRMATION_MS, this, [this, confirmation] {
    if (confirmation == copy_confirmations_) ip_text->setText(qs(shown_status_.sub));
  });
}

bool VantrelWindow::eventFilter(QObject* watched, QEvent* event) {
  if (watched == ip_text && event->type() == QEvent::MouseButtonRelease &&
      static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
    _copy_own_address();
    return true;
  }
  return QMainWindow::eventFilter(watched, event);
}

void VantrelWindow::_show_window() {
  if (isMinimized()) setWindowState(windowState() & ~Qt::WindowMinimized);
  show();
  raise();
  activateWindow();
}

void VantrelWindow::_show_about() {
  _show_window();
  // Window-modal and asynchronous: the event loop (and a Quit from the tray) goes on meanwhile.
  // The device id, once loaded (a box opened in the first instant goes without it), can be
  // selected and copied, to be compared with what another device shows.
  const ChannelSide* side = channel_->ready();
  auto* box = new QMessageBox(QMessageBox::Information, qs(i18n::t("about_title")),
                              qs(about_text(side ? side->device_id : std::string())), QMessageBox::Ok, this);
  box->setTextFormat(Qt::PlainText);
  box->setTextInteractionFlags(Qt::TextSelectableByMouse);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setObjectName("aboutBox");
  box->open();
}

void VantrelWindow::_open_received_folder() {
  const auto receiver = services_->receiver();
  opener_->run([folder = receiver ? std::optional(receiver->download_dir) : std::nullopt] {
    platform::_open_received_folder(folder);
  });
}

void VantrelWindow::_toggle_autostart(bool wanted) { platform::_toggle_autostart(wanted); }

void VantrelWindow::_ensure_send_to_shortcut() { platform::_ensure_send_to_shortcut(); }

void VantrelWindow::_refresh_pending_banner() {
  const PendingBanner banner = app::pending_banner(pending_.size());
  pending_banner_label->setText(qs(banner.text));
  pending_banner->setVisible(banner.shown);
}

void VantrelWindow::_clear_pending_files() {
  pending_.clear();
  _refresh_pending_banner();
}

void VantrelWindow::add_pending_files(const std::vector<std::filesystem::path>& paths) {
  if (pending_.add_pending_files(paths)) _pending_files_added();
}

void VantrelWindow::_pending_files_added() {
  _refresh_pending_banner();
  _show_window();
}

void VantrelWindow::_poll_pending_dropbox() {
  if (!dropbox_poller_) {
    // The claim may wait for the dropbox lock, so it runs on the poller's thread; only the
    // queue's growth comes back here.
    dropbox_poller_ = std::make_unique<DropboxPoller>(
        [] { return platform::claim_dropbox(); },
        [this, to_ui = post()](std::vector<std::filesystem::path> claimed) {
          to_ui([this, claimed = std::move(claimed)] {
            if (!pending_.append_new(claimed).empty()) _pending_files_added();
          });
        },
        std::chrono::milliseconds(PENDING_POLL_INTERVAL_MS));
  }
  dropbox_poller_->poll_now();
}

void VantrelWindow::_cancel_send() {
  if (batches_) batches_->_cancel_send();
}

void VantrelWindow::closeEvent(QCloseEvent* event) {
  if (quitting_) {
    event->accept();
    return;
  }
  event->ignore();
  _on_close();
}

void VantrelWindow::_on_close() { hide(); }

void VantrelWindow::dragEnterEvent(QDragEnterEvent* event) {
  if (takes_drop(event->mimeData())) event->acceptProposedAction();
  else event->ignore();
}

void VantrelWindow::dragMoveEvent(QDragMoveEvent* event) {
  if (takes_drop(event->mimeData())) event->acceptProposedAction();
  else event->ignore();
}

void VantrelWindow::dropEvent(QDropEvent* event) {
  if (!takes_drop(event->mimeData())) {
    event->ignore();
    return;
  }
  event->acceptProposedAction();
  _drop_elsewhere(dropped_items(event->mimeData()));
}

void VantrelWindow::_drop_elsewhere(const std::vector<DroppedItem>& items) {
  file_walks_->run([items] { return drop_files(items); },
                   [this](std::optional<std::vector<std::filesystem::path>> files) {
                     if (files) add_pending_files(*files);
                   });
}

void VantrelWindow::shutdown() {
  // Questions still open are withdrawn at once (their offers refused), so no connection waits
  // on a person.
  consent_.close();
  if (pairing_) pairing_->stop();
  services_->shutdown();
}

void VantrelWindow::_full_quit() {
  if (quitting_) return;
  quitting_ = true;
  shutdown();
  if (tray_) tray_->stop();
  post_channel_.close();
  hide();
  options_.end_event_loop();
}

}  // namespace vantrel::app::ui
