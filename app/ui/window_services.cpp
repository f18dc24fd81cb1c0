// The window's ties to the network: this install's channel, loaded from the start, the handlers
// bound to the receiver and discovery, and the batch sender. Each handler runs on a network
// thread: it works out what to show there and posts only the setting of widget values.
#include <QLabel>

#include <memory>
#include <mutex>

#include "app/ui/main_window.h"
#include "core/secure/identity.h"
#include "core/text.h"

namespace vantrel::app::ui {

void VantrelWindow::_start_channel() {
  if (!options_.load_channel)
    options_.load_channel = [] { return load_channel_side(secure::Identity::default_folder()); };
  channel_ = std::make_shared<LocalChannel>(options_.load_channel);
  // Two small files, read before anything that uses them starts.
  if (options_.data_folder.empty()) options_.data_folder = secure::Identity::default_folder();
  trust_ = std::make_shared<LocalTrust>(options_.data_folder);
  peers_.use_devices(trust_->devices());
  if (!options_.make_services) {
    options_.make_services = [channel = channel_, trust = trust_](ServiceHandlers handlers) {
      return default_service_factory(std::move(handlers), channel, trust);
    };
  }
  if (!options_.make_pairing) {
    options_.make_pairing = [channel = channel_, trust = trust_](const PeerRow& row) {
      return pair_over_network(row.peer.host, static_cast<std::uint16_t>(row.peer.port), channel->side().tls,
                               trust->devices(), row.peer.name);
    };
  }
}

ServiceHandlers VantrelWindow::_service_handlers() {
  const UiPost to_ui = post();
  ServiceHandlers handlers;
  handlers.receiver.on_question = [this](const std::shared_ptr<consent::Question>& question) {
    _on_file_offered(question);
  };
  handlers.receiver.on_question_closed = [this](const consent::Question& question) { _on_offer_closed(question); };
  handlers.receiver.on_progress = [this, to_ui](const transfer::FileRecord& file, std::uint64_t received,
                                                std::uint64_t total) {
    if (auto view = progress_.update(Direction::Receive, file.name, received, total, channel_mark(file));
        view && recv_mailbox_.put(*view))
      to_ui([this] {
        if (auto newest = recv_mailbox_.take()) _update_recv_progress(*newest);
      });
  };
  handlers.receiver.on_end = [this, to_ui](const transfer::FileRecord& file, const transfer::Ending& ending) {
    if (auto plan = finish_plan(Direction::Receive, file, ending))
      to_ui([this, plan = std::move(*plan)] { _finish(plan); });
  };
  handlers.on_peers_changed = [this, to_ui](std::vector<discovery::DiscoveredPeer> peers) {
    to_ui([this, view = peers_.store(peers)] { _rebuild_peer_list(*view); });
  };
  return handlers;
}

batch::BatchSender& VantrelWindow::batches() {
  if (!batches_) batches_ = _make_batch_sender();
  return *batches_;
}

std::unique_ptr<batch::BatchSender> VantrelWindow::_make_batch_sender() {
  const UiPost to_ui = post();
  batch::BatchHandlers handlers;
  const auto show = [this, to_ui](const std::string& label, std::uint64_t sent, std::uint64_t total,
                                  const ChannelMark& channel) {
    if (auto view = progress_.update(Direction::Send, label, sent, total, channel); view && send_mailbox_.put(*view))
      to_ui([this] {
        if (auto newest = send_mailbox_.take()) _update_send_progress(*newest);
      });
  };
  // The channel of the running batch's files, for the line of the batch as a whole: its files go
  // to one peer, over the channel chosen for it (batches never overlap).
  struct BatchChannel {
    std::mutex mutex;
    ChannelMark mark;  // guarded by mutex
  };
  auto batch_channel = std::make_shared<BatchChannel>();
  // A batch of two or more files shows as a whole: several of its files may be in flight.
  handlers.on_progress = [show, batch_channel](const transfer::FileRecord& file, std::uint64_t sent,
                                               std::uint64_t total) {
    const ChannelMark mark = channel_mark(file);
    {
      const std::lock_guard lock(batch_channel->mutex);
      batch_channel->mark = mark;
    }
    if (file.total <= 1) show(file.label, sent, total, mark);
  };
  handlers.on_batch_progress = [show, batch_channel](const transfer::BatchProgress& batch) {
    ChannelMark mark;
    {
      const std::lock_guard lock(batch_channel->mutex);
      mark = batch_channel->mark;
    }
    show("[" + std::to_string(batch.files_ended) + "/" + std::to_string(batch.files) + "]", batch.bytes_done,
         batch.bytes, mark);
  };
  handlers.on_end = [this, to_ui](const transfer::FileRecord& file, const transfer::Ending& ending) {
    if (auto plan = finish_plan(Direction::Send, file, ending))
      to_ui([this, plan = std::move(*plan)] { _finish(plan); });
  };
  handlers.on_status = [this, to_ui](const transfer::FileRecord&, const std::string& message) {
    to_ui([this, shown = QString::fromStdString(text::escape_for_display(message))] {
      send_status_label->setText(shown);
    });
  };
  // The group of a batch of two or more files stays while its files come and go.
  handlers.on_batch_finished = [this, to_ui](const transfer::BatchReport& report) {
    if (report.total <= 1) return;
    to_ui([this] { _finish_send_batch(); });
  };
  sender::SenderSettings settings;
  settings.tls = channel_->side().tls;
  settings.devices = trust_->devices();
  return std::make_unique<batch::BatchSender>(std::move(handlers), std::move(settings));
}

}  // namespace vantrel::app::ui
