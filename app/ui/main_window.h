// The app's one top-level window: its layout, start-up timers, status row, About box, tray
// and quit path. It shows what the app logic decides and turns clicks into calls.
#pragma once
#include <QMainWindow>
#include <QPointer>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/logic/add_address.h"
#include "app/logic/channel.h"
#include "app/logic/consent.h"
#include "app/logic/drop.h"
#include "app/logic/history.h"
#include "app/logic/notifier.h"
#include "app/logic/peers.h"
#include "app/logic/pairing.h"
#include "app/logic/pending.h"
#include "app/logic/progress.h"
#include "app/logic/services.h"
#include "app/logic/status.h"
#include "app/logic/trust.h"
#include "app/logic/worker.h"
#include "app/ui/ui_post_qt.h"
#include "core/batch.h"
#include "platform/notify.h"
#include "platform/pending_queue.h"

class QCheckBox;
class QFrame;
class QLabel;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QVBoxLayout;
class QWidget;

namespace vantrel::app::ui {

class AddAddressBox;
class DevicesDialog;
class HistoryList;
class PairingDialog;
class PeerRowWidget;
class Tray;

// WindowOptions are what the window takes from its surroundings; the defaults are the real ones.
struct WindowOptions {
  // Makes the services with the window's handlers bound (default: the real receiver and discovery,
  // on this install's channel).
  std::function<ServiceFactory(ServiceHandlers)> make_services;
  // Loads this install's side of the encrypted channel, off the UI thread (default: the identity
  // in its data folder; an empty side runs plain only).
  std::function<ChannelSide()> load_channel;
  // Whether the program runs packaged (the auto-start checkbox is then never shown).
  std::function<bool()> is_packaged;
  // Arms the start-up timers (services, tray, banner, Send-to check, dropbox poll).
  bool arm_timers = true;
  // Folder of icon.ico and icon_64.png (default: beside the executable).
  std::filesystem::path resource_dir;
  // Ends the event loop once the window is gone (default: QCoreApplication::quit).
  std::function<void()> end_event_loop;
  // Monotonic seconds for the progress throttle (default: steady clock).
  std::function<double()> clock;
  // Desktop notifications (sent from a thread of their own) and opening files (default: the
  // platform layer's).
  std::function<void(const std::string& title, const std::string& message)> notify;
  // Without `notify`: how notifications are shown (default: the platform's route), and on the
  // tray route the call that shows one as the tray icon's message (default: the window's tray).
  std::optional<platform::NotificationRoute> notification_route;
  std::function<void(const std::string& title, const std::string& message)> show_tray_message;
  std::function<void(const std::filesystem::path&)> open_path;
  // "Show in folder" of a received file (default: the platform layer's).
  std::function<void(const std::filesystem::path&)> show_in_folder;
  // Whether something answers at an address typed into "Add by address…"; runs off the UI
  // thread (default: host_port::probe).
  std::function<bool(const host_port::HostPort&)> probe_address;
  // Folder of the remembered devices and the settings (default: the identity's folder).
  std::filesystem::path data_folder;
  // Runs a pairing this side asks for with the peer of a row (default: pair_over_network with this
  // install's channel and devices).
  std::function<PairingRun::Pair(const PeerRow& row)> make_pairing;
};

// VantrelWindow is the main window of the app. It lives on the UI thread; other threads reach
// it only through post(), whose calls are dropped once the window is gone.
class VantrelWindow : public QMainWindow {
  Q_OBJECT
 public:
  explicit VantrelWindow(std::vector<std::filesystem::path> pending_files, WindowOptions options = {});
  ~VantrelWindow() override;

  // Start-up steps, each armed once as a timer by the constructor.
  void _start_services();
  void _start_tray();
  void _refresh_pending_banner();
  void _ensure_send_to_shortcut();
  // Claims the dropbox now, off the UI thread; the first call starts the poller's own round.
  void _poll_pending_dropbox();

  // Status row.
  void _set_status(const Status& status);
  void _restore_idle_status();

  void _show_window();
  // A notification as the tray icon's message (UI thread); dropped before the tray has started.
  void _show_tray_message(const std::string& title, const std::string& message);
  void _show_about();
  void _open_received_folder();
  void _toggle_autostart(bool wanted);

  // Pending-share queue.
  void add_pending_files(const std::vector<std::filesystem::path>& paths);
  void _clear_pending_files();
  // The send cancel button: cancels the running batch.
  void _cancel_send();

  // Peer list: rows brought in line with each snapshot (a row whose peer stays keeps its
  // widgets); their buttons start batches.
  void _rebuild_peer_list(const PeerListView& view);
  void _pick_file_for_peer(const PeerRow& row);
  void _pick_folder_for_peer(const PeerRow& row);
  // A batch to the row's peer, over the channel peer_address() picks for it.
  void _start_batch(const PeerRow& row, std::vector<batch::Entry> entries);

  // Drops: on a peer row one batch to that peer, anywhere else the pending-share queue. A drop
  // the logic refuses changes nothing. The dropped folders are walked off the UI thread; the
  // batch starts, or the files join the queue, once the walk is done.
  void _drop_on_peer(const PeerRow& row, const std::vector<DroppedItem>& items);
  void _drop_elsewhere(const std::vector<DroppedItem>& items);

  // "Add by address…": the box, the check of what was typed, the probe's answer.
  void _open_add_address();
  void _add_typed_address(const QString& typed);
  void _on_probe_answered(const host_port::HostPort& address, bool answered);

  // A click on this node's address in the status line: "address:port" to the clipboard and a
  // short confirmation in its place.
  void _copy_own_address();

  // Incoming offers: the receiver's question handler (connection thread; posts the box and
  // returns), its question box (UI thread), and the receiver's report of a question decided
  // without its answer (the box of a withdrawn offer is taken down; a timed-out one stays).
  void _on_file_offered(const std::shared_ptr<consent::Question>& question);
  void _show_accept_dialog(const ConsentQuestion& question, ConsentSlots::SlotId id,
                           const std::shared_ptr<const consent::Question>& asked);
  void _on_offer_closed(const consent::Question& question);

  // Verified devices: Verify… on a peer row (this side asks for a pairing), a pairing a peer asks
  // for (a question of the receiver), the Devices list, and the peer rows shown again after the
  // store changed.
  void _verify_peer(const PeerRow& row);
  void _on_pairing_asked(const std::shared_ptr<consent::Question>& question);
  void _show_pairing_question(const PairingView& view, ConsentSlots::SlotId id, const std::string& name,
                              const std::shared_ptr<consent::Question>& question);
  void _open_devices();
  void _refresh_trust_marks();
  // The open offer boxes whose sender's device has just been paired say so.
  void _refresh_offer_boxes();

  // Progress and history (UI thread).
  void _update_recv_progress(const ProgressView& view);
  void _update_send_progress(const ProgressView& view);
  void _finish(const FinishPlan& plan);
  // A batch of two or more files has ended: its send group goes.
  void _finish_send_batch();
  void _add_history(const HistoryRow& row);

  // Close request: hides the window to the tray.
  void _on_close();
  // Tray Quit: shutdown, then the tray, then the window; the event loop then ends.
  void _full_quit();
  void shutdown();

  UiPost post() const { return post_channel_.poster(); }
  AppServices& services() { return *services_; }
  Tray* tray() const { return tray_.get(); }
  const platform::PendingQueue& pending_files() const { return pending_; }
  const StatusModel& status_model() const { return status_model_; }
  ConsentSlots& consent() { return consent_; }
  // The batch sender, made at the first use with this install's channel (waiting for its load,
  // which began with the window and is long done by the time a person sends).
  batch::BatchSender& batches();
  const LocalChannel& channel() const { return *channel_; }
  LocalTrust& trust() { return *trust_; }

  // Widgets, by the names the rest of the app uses.
  QWidget* header_row = nullptr;
  QLabel* title_label = nullptr;
  QLabel* subtitle_label = nullptr;
  QFrame* pending_banner = nullptr;
  QLabel* pending_banner_label = nullptr;
  QPushButton* pending_banner_cancel = nullptr;
  QWidget* status_row = nullptr;
  QLabel* status_icon = nullptr;
  QLabel* status_text = nullptr;
  QLabel* ip_text = nullptr;
  QWidget* recv_group = nullptr;  // holds recv_status_label, recv_progress, recv_label
  QLabel* recv_status_label = nullptr;
  QProgressBar* recv_progress = nullptr;
  QLabel* recv_label = nullptr;
  QWidget* send_group = nullptr;  // holds send_status_label, send_progress, send_label, send_cancel_btn
  QLabel* send_status_label = nullptr;
  QProgressBar* send_progress = nullptr;
  QLabel* send_label = nullptr;
  QPushButton* send_cancel_btn = nullptr;
  QFrame* _peers_card = nullptr;
  QPushButton* add_address_button = nullptr;
  QPointer<AddAddressBox> add_address_box;  // while the box is open
  QScrollArea* peer_frame = nullptr;
  QVBoxLayout* peer_rows = nullptr;  // the rows inside peer_frame
  QLabel* _empty_peer_label = nullptr;  // the placeholder, shown while there is no row
  QFrame* history_card = nullptr;
  HistoryList* history_frame = nullptr;
  QWidget* settings_row = nullptr;
  QCheckBox* _autostart_cb = nullptr;
  QPushButton* about_button = nullptr;
  QPushButton* open_folder_button = nullptr;
  QPushButton* devices_button = nullptr;
  QLabel* recv_channel_label = nullptr;  // the channel of the transfer in progress, in its colour
  QLabel* send_channel_label = nullptr;
  QPointer<PairingDialog> pairing_dialog;  // the dialog of the pairing this side asked for
  QPointer<DevicesDialog> devices_dialog;  // while the list is open

 protected:
  void closeEvent(QCloseEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragMoveEvent(QDragMoveEvent* event) override;
  void dropEvent(QDropEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  class Finisher;
  void _build_ui();
  // The receive group (above the peers card) and the send group (inside it).
  QWidget* _build_recv_group();
  QWidget* _build_send_group();
  void _show_status(const Status& status);
  // Files joined the queue: the banner shows them and the window comes to the front.
  void _pending_files_added();
  // Moves a box over the middle of the window, wholly inside the window's screen.
  void _centre_over_window(QWidget* box);
  // Starts loading this install's channel and, unless the options name others, binds the real
  // services to it.
  void _start_channel();
  ServiceHandlers _service_handlers();
  std::unique_ptr<batch::BatchSender> _make_batch_sender();

  WindowOptions options_;
  UiPostChannel post_channel_;
  StatusModel status_model_;
  platform::PendingQueue pending_;
  // Shared with network threads; they outlive the services and the batch sender.
  ProgressTracker progress_;
  ProgressMailbox recv_mailbox_;
  ProgressMailbox send_mailbox_;
  ConsentSlots consent_;
  PeerSnapshot peers_;
  std::vector<PeerRowWidget*> peer_row_widgets_;  // the rows shown, top to bottom; owned by peer_rows' widget
  // Loaded from the start on; the batch sender and the services use what it loads.
  std::shared_ptr<LocalChannel> channel_;
  // The remembered devices and the settings, loaded with the window; shared with the services.
  std::shared_ptr<LocalTrust> trust_;
  // The pairing this side asked for, while its dialog is open.
  std::unique_ptr<PairingRun> pairing_;
  std::unique_ptr<batch::BatchSender> batches_;
  std::unique_ptr<AppServices> services_;
  std::unique_ptr<Notifier> notifier_;
  std::unique_ptr<Tray> tray_;
  std::unique_ptr<DropboxPoller> dropbox_poller_;  // made by the first dropbox poll
  std::unique_ptr<AddressProber> prober_;
  // Off the UI thread: walks of dropped and chosen folders, and opening files and folders
  // (the opener may wait seconds for another program). Apart, so that an open never waits
  // behind the walk of a large folder.
  std::unique_ptr<Worker> file_walks_;
  std::unique_ptr<Worker> opener_;
  // The address the open box waits for; an answer for any other (from a box closed meanwhile)
  // is dropped.
  std::optional<host_port::HostPort> awaited_probe_;
  Status shown_status_;          // what the status row shows
  int copy_confirmations_ = 0;   // counts the copy confirmations, so only the latest restores
  bool quitting_ = false;
};

}  // namespace vantrel::app::ui
