#include "core/sender.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <system_error>

#include "core/errors.h"
#include "core/fs/file.h"
#include "core/fs/names.h"
#include "core/i18n/i18n.h"
#include "core/log.h"
#include "core/net/deadline.h"
#include "core/net/socket.h"
#include "core/text.h"

namespace vantrel::sender {
namespace {

const log::Logger& logger() {
  static const log::Logger instance("vantrel.sender");
  return instance;
}

std::uint64_t size_of(const std::filesystem::path& path) {
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(path, error);
  if (error) throw OtherError(error.message() + ": '" + fs::path_to_utf8(path) + "'");
  return size;
}

}  // namespace

FileSender::FileSender(SenderHandlers handlers, SenderSettings settings)
    : handlers_(std::move(handlers)),
      settings_(std::move(settings)),
      connector_(settings_.connector ? settings_.connector : std::make_shared<secure::Connector>(settings_.tls)) {}

FileSender::~FileSender() {
  abort();
  // A sender destroyed from its own callback leaves that worker's thread to end by itself.
  workers_.join();
}

void FileSender::send_file(const std::string& host, std::uint16_t port, const std::filesystem::path& file_path,
                           std::uint32_t batch_id, std::uint16_t batch_index, std::uint16_t batch_total,
                           std::optional<std::string> relative_name) {
  auto ended = std::make_shared<std::promise<void>>();
  std::shared_future<void> done = ended->get_future().share();
  std::lock_guard lock(mutex_);
  workers_.post([this, host, port, file_path, batch_id, batch_index, batch_total,
                 relative_name = std::move(relative_name), ended = std::move(ended)] {
    run(host, port, file_path, batch_id, batch_index, batch_total, relative_name);
    ended->set_value();  // touches nothing of the sender, which may be gone by now
  });
  latest_ = done;
}

void FileSender::send_file_now(const std::string& host, std::uint16_t port, const std::filesystem::path& file_path,
                               std::uint32_t batch_id, std::uint16_t batch_index, std::uint16_t batch_total,
                               const std::optional<std::string>& relative_name) {
  run(host, port, file_path, batch_id, batch_index, batch_total, relative_name);
}

void FileSender::wait() const {
  std::shared_future<void> latest;
  {
    std::lock_guard lock(mutex_);
    latest = latest_;
  }
  if (latest.valid()) latest.wait();
}

void FileSender::abort() {
  std::lock_guard lock(mutex_);
  // Closing before the cancel flag rises: a worker that the flag wakes sees both, and reports
  // its connection shut down, as the workers woken by the shutdown below do.
  closing_.store(true);
  cancel();
  for (net::Socket* socket : open_sockets_) socket->shutdown();
}

void FileSender::track(net::Socket* socket) {
  std::lock_guard lock(mutex_);
  if (closing_.load()) throw OtherError("Transfer stopped: the sender was closed");
  open_sockets_.insert(socket);
}

void FileSender::close_tracked(secure::Link& link) {
  if (!link) return;
  // The closing alert goes out before the lock: it may wait for the peer.
  link.tls.reset();
  // Under the lock that abort() shuts sockets down under, so that its shutdown never reaches a
  // descriptor number the system has already given to another connection.
  std::lock_guard lock(mutex_);
  open_sockets_.erase(link.socket.get());
  link.socket->close();
}

void FileSender::untrack(net::Socket* socket) {
  std::lock_guard lock(mutex_);
  open_sockets_.erase(socket);
}

void FileSender::end_cancelled(const transfer::FileRecord& file, fs::File& data, secure::Link& link) {
  logger().info("Transfer cancelled: %s", file.name.c_str());
  data.close();
  close_tracked(link);
  report_end(file, transfer::Outcome::cancelled, i18n::t("send_cancelled"));
}

void FileSender::report_end(const transfer::FileRecord& file, transfer::Outcome outcome,
                            const std::string& detail) const {
  if (!handlers_.on_end) return;
  try {
    handlers_.on_end(file, transfer::Ending{outcome, detail, {}});
  } catch (const std::exception& failure) {
    logger().error("Error handler failed for '%s': %s", file.name.c_str(), failure.what());
  } catch (...) {
    logger().error("Error handler failed for '%s'", file.name.c_str());
  }
}

transfer::FileRecord FileSender::new_record(const std::filesystem::path& file_path, std::uint32_t batch_id,
                                           std::uint16_t batch_index, std::uint16_t batch_total,
                                           const std::optional<std::string>& relative_name) {
  transfer::FileRecord file;
  file.id = transfer::next_transfer_id();
  file.batch_id = batch_id;
  file.index = batch_index;
  file.total = batch_total;
  file.name = transfer::offered_name(file_path, relative_name);
  file.label = file.name;
  return file;
}

template <typename Body>
bool FileSender::guarded(const std::string& host, std::uint16_t port, const transfer::FileRecord& file, Body&& body) {
  const std::string& name = file.name;
  using transfer::Outcome;
  try {
    body();
    return true;
  } catch (const ConnectionRefusedError&) {
    logger().error("Connection refused by %s:%d", host.c_str(), static_cast<int>(port));
    report_end(file, Outcome::other, i18n::t("connection_refused", {{"host", host}, {"port", port}}));
  } catch (const ConnectionClosedError& failure) {
    logger().error("Connection lost sending '%s': %s", name.c_str(), failure.what());
    report_end(file, Outcome::connection_lost, i18n::t("connection_lost", {{"error", failure.what()}}));
  } catch (const TimeoutError& failure) {
    logger().error("Error sending '%s': %s", name.c_str(), failure.what());
    report_end(file, Outcome::timed_out, failure.what());
  } catch (const std::exception& failure) {
    logger().error("Error sending '%s': %s", name.c_str(), failure.what());
    report_end(file, Outcome::other, failure.what());
  } catch (...) {
    logger().error("Error sending '%s': %s", name.c_str(), "unknown failure");
    report_end(file, Outcome::other, "unknown failure");
  }
  return false;
}

void FileSender::run(const std::string& host, std::uint16_t port, const std::filesystem::path& file_path,
                     std::uint32_t batch_id, std::uint16_t batch_index, std::uint16_t batch_total,
                     const std::optional<std::string>& relative_name) {
  transfer::FileRecord file = new_record(file_path, batch_id, batch_index, batch_total, relative_name);
  std::vector<Riding> riders;
  riders.reserve(MAX_RIDERS);  // never more: references to them stay valid
  guarded(host, port, file, [&] { stream(host, port, file_path, file, riders); });
  end_riders(riders);
}

void FileSender::connect_plain(const std::string& host, std::uint16_t port, secure::Link& link) {
  link = {};
  link.socket = std::make_unique<net::Socket>(net::Socket::tcp());
  track(link.socket.get());
  link.socket->set_timeout(settings_.handshake_timeout);
  link.socket->set_nodelay(true);
  link.socket->set_keepalive(true);
  // A cancel ends the connect, the wait for the answer and a piece of data within a short slice,
  // as a shutdown would; closing the connection then tells the peer to drop its question, or
  // that the file ends short.
  link.socket->set_stop_flag(&_cancel_event);
  link.socket->connect(host, port);
}

void FileSender::open_link(const std::string& host, std::uint16_t port, transfer::FileRecord& file,
                           secure::Link& link) {
  using secure::Reach;
  // A paired device is always reached encrypted, whatever its announcement says.
  const Reach reach = settings_.pinned ? Reach::encrypted : settings_.reach;
  // Every link, a kept one too, must prove the pinned key before the offer goes out.
  const auto note_channel = [&] {
    if (settings_.pinned && (!link.encrypted() || link.tls->peer_id() != settings_.pinned->id)) {
      logger().error("%s:%d did not prove the key of the paired device %s", host.c_str(), static_cast<int>(port),
                     settings_.pinned->id.grouped().c_str());
      throw secure::KeyChangedError(i18n::t("key_changed", {{"name", settings_.pinned->name}}));
    }
    file.encrypted = link.encrypted();
    file.peer_device = link.encrypted() ? link.tls->peer_id().grouped() : std::string();
    file.verified_name = link.encrypted() ? secure::verified_name(settings_.devices.get(), link.tls->peer_id())
                                          : std::string();
  };
  const auto refuse_plain = [&] {
    if (!settings_.only_encrypted) return;
    logger().error("Not sending to %s:%d in plain: only encrypted transfers are sent", host.c_str(),
                   static_cast<int>(port));
    throw OtherError(i18n::t("send_plain_refused", {{"host", host}}));
  };
  if (reach != Reach::plain) {
    if (secure::Link kept = connector_->take(host, port)) {
      link = std::move(kept);
      track(link.socket.get());
      link.stream().set_timeout(settings_.handshake_timeout);
      link.stream().set_stop_flag(&_cancel_event);
      note_channel();
      return;
    }
  }
  const bool try_tls = reach == Reach::encrypted || (reach == Reach::probe && connector_->probed(host, port) != false);
  if (!try_tls) refuse_plain();
  connect_plain(host, port, link);
  if (try_tls) {
    secure::TlsContext* context = connector_->context();
    try {
      if (context == nullptr) throw OtherError("this node has no identity to encrypt with");
      link.tls = std::make_unique<secure::TlsStream>(secure::TlsStream::connect_over(
          *context, *link.socket, host + ":" + std::to_string(port), settings_.handshake_timeout));
      if (reach == Reach::probe) connector_->remember_probe(host, port, true);
    } catch (const TransferError& failure) {
      if (_cancel_event.load()) throw;
      // Toward a peer that announced encryption a failed handshake is final: trying again in
      // plain is what someone in the middle would want.
      if (reach == Reach::encrypted || dynamic_cast<const TimeoutError*>(&failure) != nullptr) {
        throw OtherError(i18n::t("encryption_failed", {{"host", host}, {"error", failure.what()}}));
      }
      // A receiver that speaks only the plain protocol closes the connection at the first
      // byte of a handshake: the file goes in plain, and so do the next ones to it.
      logger().info("%s:%d does not answer encrypted connections: sending in plain", host.c_str(),
                    static_cast<int>(port));
      connector_->remember_probe(host, port, false);
      close_tracked(link);
      refuse_plain();
      connect_plain(host, port, link);
    }
  }
  note_channel();
}

void FileSender::stream(const std::string& host, std::uint16_t port, const std::filesystem::path& file_path,
                        transfer::FileRecord& file, std::vector<Riding>& riders) {
  const std::string& name = file.name;
  const std::uint64_t size = size_of(file_path);
  // Opened before the peer is bothered: what is no longer a regular file fails here, at once.
  fs::File data = fs::File::open_read(file_path);

  secure::Link link;
  // Untracked on every way out, before the socket closes.
  struct Untrack {
    FileSender& sender;
    secure::Link& link;
    ~Untrack() {
      if (link) sender.untrack(link.socket.get());
    }
  } untrack_on_exit{*this, link};
  // A transfer of a sender cancelled before it began does not bother the peer at all.
  if (_cancel_event.load()) return end_cancelled(file, data, link);
  file.encrypted = settings_.reach == secure::Reach::encrypted || settings_.pinned;
  if (handlers_.on_status) handlers_.on_status(file, i18n::t("connecting", {{"host", host}, {"port", port}}));

  std::uint8_t answer = 0;
  const auto index = static_cast<std::uint16_t>(file.index);
  const auto total = static_cast<std::uint16_t>(file.total);
  // Whether the data went out right behind the offer.
  bool ahead = false;
  for (;;) {
    try {
      open_link(host, port, file, link);
      net::Stream& channel = link.stream();
      // A small file of a batch the receiver has accepted goes with its offer, over an
      // encrypted link, and costs one round trip instead of two.
      ahead = link.encrypted() && size <= secure::MAX_AHEAD_BYTES && file.batch_id != 0 && file.total > 1 &&
              connector_->accepted(file.batch_id);
      const std::string offer = ahead ? secure::encode_offer_ahead(name, size, file.batch_id, index, total)
                                      : protocol::encode_file_offer(name, size, file.batch_id, index, total);
      channel.send_all(offer.data(), offer.size());
      if (ahead) {
        send_ahead(channel, data, size);
        offer_riders(channel, file, riders);
      }
      if (handlers_.on_status) handlers_.on_status(file, i18n::t("waiting_acceptance"));
      channel.set_timeout(settings_.answer_timeout);
      protocol::SocketSource source(channel);
      answer = protocol::decode_response(source);
      break;
    } catch (const TransferError& failure) {
      if (_cancel_event.load()) {
        // A sender being closed by abort() reports the connection it shut down, as its other
        // workers do.
        if (closing_.load()) throw;
        return end_cancelled(file, data, link);
      }
      // A kept link that the receiver closed meanwhile (its wait for a next offer ended): the
      // offer goes again over a new connection.
      if (!link.reused || dynamic_cast<const ConnectionClosedError*>(&failure) == nullptr) throw;
      logger().debug("Kept connection to %s was closed: offering '%s' again", host.c_str(), name.c_str());
      close_tracked(link);
      link = {};
      // Files that rode on it went nowhere either: the batch offers them again.
      end_riders(riders);
      riders.clear();
    }
  }
  net::Stream& channel = link.stream();
  // A cancel that came while the answer was on its way wins over it.
  if (_cancel_event.load()) return end_cancelled(file, data, link);
  if (answer == protocol::CMD_ACCEPT && link.encrypted()) connector_->note_accepted(file.batch_id);
  if (answer == protocol::CMD_REJECT) {
    if (link.encrypted()) {
      // The receiver goes on with the next offer on it.
      release(host, port, link, riders);
    } else {
      close_tracked(link);
    }
    // Reported once the link is kept, for the batch's next file to take.
    report_end(file, transfer::Outcome::rejected, i18n::t("send_rejected"));
    return;
  }

  channel.set_timeout(settings_.transfer_timeout);
  if (handlers_.on_accepted) handlers_.on_accepted(file);
  if (handlers_.on_status) handlers_.on_status(file, i18n::t("sending", {{"filename", name}}));
  std::uint64_t sent = ahead ? size : 0;
  if (ahead && handlers_.on_progress) handlers_.on_progress(file, size, size);
  std::exception_ptr send_failure;
  while (sent < size) {
    if (_cancel_event.load()) return end_cancelled(file, data, link);
    // A receiver that could not save the file says so before the end over an encrypted link.
    if (link.encrypted() && link.socket->readable_now()) break;
    // Never more than announced: a file that grew is cut at the size in the offer.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(protocol::CHUNK_SIZE, size - sent));
    std::size_t piece = 0;
    try {
      // The stop flag still covers the piece on its way, which a receiver that stopped reading
      // could hold up to the transfer limit.
      piece = channel.send_file(data, sent, want);
    } catch (const TransferError&) {
      if (_cancel_event.load() && !closing_.load()) return end_cancelled(file, data, link);
      // Over an encrypted link, the receiver's result may have come before the connection ended.
      if (!link.encrypted() || closing_.load()) throw;
      send_failure = std::current_exception();
      break;
    }
    if (piece == 0) break;  // end of the file
    sent += piece;
    if (handlers_.on_progress) handlers_.on_progress(file, sent, size);
  }
  data.close();
  if (link.encrypted()) {
    return end_encrypted(host, port, file, link, size, sent == size && !send_failure, send_failure, riders);
  }
  if (sent < size) {
    throw OtherError("File shrank while sending: sent " + text::group_digits(sent) + " of " +
                     text::group_digits(size) + " bytes");
  }
  bool saved = false;
  try {
    saved = await_saved(*link.socket);
  } catch (const ConnectionClosedError& failure) {
    logger().error("Not saved by %s: '%s' (%s)", host.c_str(), name.c_str(), failure.what());
    report_end(file, transfer::Outcome::other, i18n::t("send_not_saved"));
    return;
  }
  if (!saved) {
    logger().warning("Sent '%s' to %s, but the receiver did not confirm saving it", name.c_str(), host.c_str());
  }
  logger().info("Sent: %s (%s bytes) to %s", name.c_str(), text::group_digits(size).c_str(), host.c_str());
  // Reported through the guard: a handler failing on success must not become a second report.
  report_end(file, transfer::Outcome::done, {});
}

void FileSender::end_encrypted(const std::string& host, std::uint16_t port, const transfer::FileRecord& file,
                               secure::Link& link, std::uint64_t size, bool whole,
                               const std::exception_ptr& send_failure, std::vector<Riding>& riders) {
  if (!whole) {
    // The receiver cannot save a file that ended early. When it stopped taking the data, its
    // result came before the end of the connection and says why.
    std::optional<secure::Result> early;
    try {
      if (link.socket->readable_now()) early = await_result(link, RESULT_AFTER_FAILURE);
    } catch (const TransferError&) {
    }
    close_tracked(link);
    if (early && !early->saved) return report_not_saved(host, file, *early);
    if (send_failure) std::rethrow_exception(send_failure);
    throw OtherError("File shrank while sending");
  }
  bool saved = false;
  try {
    saved = confirmed(host, link, file, size);
  } catch (const TransferError&) {
    close_tracked(link);
    throw;
  }
  if (!saved) return close_tracked(link);
  release(host, port, link, riders);
  // Reported once the link is kept, for the batch's next file to take.
  report_end(file, transfer::Outcome::done, {});
}

bool FileSender::confirmed(const std::string& host, secure::Link& link, const transfer::FileRecord& file,
                           std::uint64_t size) {
  secure::Result result;
  try {
    result = await_result(link, settings_.confirm_timeout);
  } catch (const TimeoutError&) {
    logger().error("No result from %s for '%s'", host.c_str(), file.name.c_str());
    report_end(file, transfer::Outcome::timed_out, i18n::t("send_unconfirmed"));
    return false;
  }
  if (!result.saved) {
    report_not_saved(host, file, result);
    return false;
  }
  logger().info("Sent: %s (%s bytes) to %s, encrypted", file.name.c_str(), text::group_digits(size).c_str(),
                host.c_str());
  return true;
}

void FileSender::report_not_saved(const std::string& host, const transfer::FileRecord& file,
                                  const secure::Result& result) const {
  logger().error("Not saved by %s: '%s' (%s)", host.c_str(), file.name.c_str(),
                 text::escape_for_display(result.reason).c_str());
  report_end(file, transfer::Outcome::other, i18n::t("send_not_saved_reason", {{"reason", result.reason}}));
}

void FileSender::offer_riders(net::Stream& channel, const transfer::FileRecord& carrier, std::vector<Riding>& riders) {
  if (!handlers_.take_rider) return;
  while (riders.size() < MAX_RIDERS && !_cancel_event.load()) {
    std::optional<Rider> next = handlers_.take_rider();
    if (!next) return;
    Riding& rider = riders.emplace_back();
    rider.file = new_record(next->file_path, carrier.batch_id, next->batch_index,
                            static_cast<std::uint16_t>(carrier.total), next->relative_name);
    rider.file.encrypted = carrier.encrypted;
    rider.file.peer_device = carrier.peer_device;
    rider.file.verified_name = carrier.verified_name;
    std::optional<fs::File> data;
    // A file that cannot be read, or grew past what may go ahead, is not offered.
    rider.ended = !guarded({}, 0, rider.file, [&] {
      rider.size = size_of(next->file_path);
      data.emplace(fs::File::open_read(next->file_path));
      if (rider.size > secure::MAX_AHEAD_BYTES) throw OtherError("File changed while sending");
    });
    if (rider.ended) continue;
    const std::string offer = secure::encode_offer_ahead(rider.file.name, rider.size, carrier.batch_id,
                                                         static_cast<std::uint16_t>(rider.file.index),
                                                         static_cast<std::uint16_t>(rider.file.total));
    try {
      channel.send_all(offer.data(), offer.size());
      send_ahead(channel, *data, rider.size);
    } catch (const std::exception& failure) {
      // The link is out of step from here: this rider and the ones after it are not answered on
      // it; the carrier's answer may still be.
      logger().debug("Could not offer '%s' ahead: %s", rider.file.name.c_str(), failure.what());
      return;
    }
    rider.offered = true;
    if (handlers_.on_status) handlers_.on_status(rider.file, i18n::t("waiting_acceptance"));
  }
}

void FileSender::release(const std::string& host, std::uint16_t port, secure::Link& link,
                         std::vector<Riding>& riders) {
  bool in_step = true;
  for (Riding& rider : riders) {
    if (rider.ended) continue;
    // A rider cut short, and the ones after it, are left to end_riders.
    if (!in_step || !rider.offered || _cancel_event.load()) {
      in_step = false;
      break;
    }
    rider.ended = true;
    in_step = false;
    guarded(host, port, rider.file, [&] { in_step = end_rider(host, link, rider); });
  }
  if (in_step) {
    // The receiver waits for the batch's next offer on it.
    untrack(link.socket.get());
    connector_->keep(host, port, std::move(link));
  } else {
    close_tracked(link);
  }
  // The riders' own ends, once the link is kept (or closed).
  for (Riding& rider : riders) {
    if (rider.outcome) report_end(rider.file, *rider.outcome, rider.detail);
    rider.outcome.reset();
  }
}

bool FileSender::end_rider(const std::string& host, secure::Link& link, Riding& rider) {
  const transfer::FileRecord& file = rider.file;
  net::Stream& channel = link.stream();
  channel.set_timeout(settings_.answer_timeout);
  protocol::SocketSource source(channel);
  const std::uint8_t answer = protocol::decode_response(source);
  if (answer == protocol::CMD_REJECT) {
    rider.outcome = transfer::Outcome::rejected;
    rider.detail = i18n::t("send_rejected");
    return true;
  }
  if (handlers_.on_accepted) handlers_.on_accepted(file);
  if (handlers_.on_status) handlers_.on_status(file, i18n::t("sending", {{"filename", file.name}}));
  if (handlers_.on_progress) handlers_.on_progress(file, rider.size, rider.size);
  if (!confirmed(host, link, file, rider.size)) return false;
  rider.outcome = transfer::Outcome::done;
  return true;
}

void FileSender::end_riders(std::vector<Riding>& riders) {
  for (Riding& rider : riders) {
    if (rider.ended) continue;
    rider.ended = true;
    if (_cancel_event.load() && !closing_.load()) {
      logger().info("Transfer cancelled: %s", rider.file.name.c_str());
      report_end(rider.file, transfer::Outcome::cancelled, i18n::t("send_cancelled"));
    } else {
      logger().info("Not answered for '%s': its connection ended first", rider.file.name.c_str());
      report_end(rider.file, transfer::Outcome::connection_lost,
                 i18n::t("connection_lost", {{"error", "the connection ended before the answer"}}));
    }
  }
}

void FileSender::send_ahead(net::Stream& channel, fs::File& data, std::uint64_t size) const {
  channel.set_timeout(settings_.transfer_timeout);
  std::uint64_t put = 0;
  while (put < size) {
    const std::size_t piece = channel.send_file(data, put, static_cast<std::size_t>(size - put));
    if (piece == 0) break;
    put += piece;
  }
  // The receiver counts on the size in the offer: a file that shrank leaves the connection out
  // of step, and it goes.
  if (put < size) throw OtherError("File shrank while sending");
}

secure::Result FileSender::await_result(secure::Link& link, std::chrono::milliseconds limit) const {
  net::Stream& stream = link.stream();
  stream.set_timeout(limit);
  protocol::SocketSource source(stream, limit);
  return secure::decode_result(source);
}

bool FileSender::await_saved(net::Socket& socket) const {
  // A receiver closes in order only once the file is complete, closed and under its final
  // name, and resets the connection when it could not save it. One that just closes after
  // reading closes in order too.
  socket.shutdown_send();
  const net::Deadline deadline(settings_.confirm_timeout);
  char scrap[64];
  for (;;) {
    const int left = deadline.remaining_ms();
    if (left == 0) return false;
    socket.set_timeout(std::chrono::milliseconds(left));
    std::size_t got = 0;
    try {
      got = socket.receive(scrap, sizeof scrap);
    } catch (const TimeoutError&) {
      return false;
    }
    // The stop flag and abort() make the wait read as a close: that is no verdict.
    if (got == 0) return !_cancel_event.load();
    // Bytes after the answer follow no protocol; they are read and passed over.
  }
}

}  // namespace vantrel::sender
