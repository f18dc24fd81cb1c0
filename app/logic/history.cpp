/*
 * Decides as plain data what the end of a transfer changes in the window, then applies it.
 * finish_plan picks one of the four finish functions by direction and outcome and passes the
 * result through noting_channel, which adds the channel to the row and the notification. carry_out
 * later runs the plan against a FinishSteps. Building a plan touches no window state; the disk is
 * read just for a received file's size.
 */
#include "app/logic/history.h"

#include <system_error>

#include "app/logic/channel.h"
#include "app/logic/format.h"
#include "core/text.h"
#include "core/i18n/i18n.h"

namespace vantrel::app {
namespace {

HistoryRow failed_row(HistoryKind kind, const std::string& text) {
  return HistoryRow{kind, FAILED_GLYPH, Tone::Red, text, std::nullopt};
}

std::string failure_text(const std::string& filename, const std::string& error) {
  return shown_name(filename) + ": " + text::escape_for_display(error);
}

}  // namespace

std::string history_text(const std::string& text, std::uint64_t size_bytes) {
  if (size_bytes == 0) return text;
  return text + " \u2014 " + _format_size(static_cast<double>(size_bytes));
}

std::optional<std::uint64_t> saved_file_size(const std::filesystem::path& file) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(file, ec);
  // The error_code overload reports a missing or unreadable file here instead of throwing.
  if (ec) return std::nullopt;
  return static_cast<std::uint64_t>(size);
}

FinishPlan finish_recv(const std::string& filename, const std::filesystem::path& saved,
                       const FileSizeQuery& file_size) {
  FinishPlan plan{Direction::Receive, true, std::nullopt, std::nullopt};
  const std::optional<std::uint64_t> size = file_size(saved);
  if (!size) return plan;
  const std::string name = shown_name(filename);
  plan.row = HistoryRow{HistoryKind::Received, RECEIVE_GLYPH, Tone::Green, history_text(name, *size), saved};
  // The size is written here even when it is 0, unlike in the row: an empty file gives the row
  // text "a.txt" but the message "a.txt (0.0 B)".
  plan.notification = Notification{i18n::t("notif_file_received"),
                                   name + " (" + _format_size(static_cast<double>(*size)) + ")"};
  return plan;
}

FinishPlan finish_recv_error(const std::string& filename, const std::string& error) {
  // Built once so that row and notification show the same text; a long name loses its middle,
  // while the error is escaped but not shortened.
  const std::string text = failure_text(filename, error);
  return FinishPlan{Direction::Receive, true, failed_row(HistoryKind::ReceiveFailed, text),
                    Notification{i18n::t("notif_transfer_failed"), text}};
}

FinishPlan finish_send(const std::string& filename) {
  const std::string name = shown_name(filename);
  return FinishPlan{Direction::Send, false,
                    HistoryRow{HistoryKind::Sent, SEND_GLYPH, Tone::Teal, name, std::nullopt},
                    Notification{i18n::t("notif_file_sent"), name}};
}

FinishPlan finish_send_error(const std::string& filename, const std::string& error) {
  return FinishPlan{Direction::Send, false, failed_row(HistoryKind::SendFailed, failure_text(filename, error)),
                    std::nullopt};
}

std::string channel_note(const transfer::FileRecord& file) {
  // Automatic acceptance alone is not enough: the wording names a verified device, so any other
  // state falls back to the channel_mark text.
  if (file.auto_accepted && secure::channel_state(file) == secure::ChannelState::verified)
    return i18n::t("auto_accepted_from", {{"name", text::escape_for_display(file.verified_name)}});
  return channel_mark(file).text;
}

FinishPlan noting_channel(FinishPlan plan, const transfer::FileRecord& file) {
  const std::string note = channel_note(file);
  // Row and notification are tested separately because a failed send has a row without a
  // notification, and a received file of unreadable size has neither.
  if (plan.row) {
    plan.row->channel = note;
    plan.row->channel_state = secure::channel_state(file);
  }
  if (plan.notification) plan.notification->message += CHANNEL_SEPARATOR + note;
  return plan;
}

std::optional<FinishPlan> finish_plan(Direction direction, const transfer::FileRecord& file,
                                      const transfer::Ending& ending, const FileSizeQuery& file_size) {
  // Any outcome other than done is treated as a failure below, except a receive rejected without a
  // detail.
  const bool done = ending.outcome == transfer::Outcome::done;
  if (direction == Direction::Send) {
    FinishPlan plan = done ? finish_send(file.label) : finish_send_error(file.label, ending.detail);
    // Set for failures as well as successes, so one failed file in a batch of five leaves the
    // group up; a total of 1 lets carry_out hide it.
    plan.keep_group = file.total > 1;
    return noting_channel(std::move(plan), file);
  }
  if (done) return noting_channel(finish_recv(file.label, ending.saved, file_size), file);
  // The person's own No needs no row; a refusal the node made by its settings (a plain offer
  // under "Only accept encrypted") is shown, so that a phone turned away does not go unseen.
  if (ending.outcome == transfer::Outcome::rejected && ending.detail.empty()) return std::nullopt;
  return noting_channel(finish_recv_error(file.label, ending.detail), file);
}

void carry_out(const FinishPlan& plan, FinishSteps& steps) {
  // Plans for receives leave keep_group false, so they hide their group and reset its speed every
  // time.
  if (!plan.keep_group) {
    steps.hide_group(plan.direction);
    steps.reset_speed(plan.direction);
  }
  if (plan.restore_idle_status) steps.restore_idle_status();
  if (plan.row) steps.add_history(*plan.row);
  if (plan.notification) steps.notify(*plan.notification);
}

}  // namespace vantrel::app
