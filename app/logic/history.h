// What the window does when a transfer ends: the history row, the notification and the status,
// decided as plain data on the thread that reports the end, and carried out on the UI thread in
// one fixed order.
//
//   // receiver's connection thread:
//   post([plan = finish_recv(filename, saved)] { carry_out(plan, window_steps); });
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "app/logic/channel.h"
#include "app/logic/progress.h"
#include "core/transfer.h"

namespace vantrel::app {

// Glyph of the rows of failed transfers, either direction: "✗" U+2717.
inline constexpr const char* FAILED_GLYPH = "\u2717";

enum class HistoryKind { Received, ReceiveFailed, Sent, SendFailed };

// Tone is a row glyph's colour, named after the window's palette: GREEN "#4ade80",
// TEAL "#2dd4bf", RED "#f87171".
enum class Tone { Green, Teal, Red };

// HistoryRow is one row of the transfer history, newest at the bottom.
struct HistoryRow {
  HistoryKind kind = HistoryKind::Received;
  std::string glyph;  // RECEIVE_GLYPH, SEND_GLYPH or FAILED_GLYPH, in `tone`
  Tone tone = Tone::Green;
  // The row's text, size suffix included: "photo.jpg — 1.5 MB", "a.txt: Cancelled".
  std::string text;
  // Set for a received file: the row is a link (underlined, TEAL, hand cursor) that opens this
  // file through the platform layer. Unset: plain text in the default colour, no action.
  std::optional<std::filesystem::path> open_path;
  // The transfer's channel (see channel_note), shown after the text in the colour of its state;
  // empty: none shown.
  std::string channel{};
  secure::ChannelState channel_state = secure::ChannelState::plain;

  bool operator==(const HistoryRow&) const = default;
};

// Notification is a desktop notification to raise: title and one-line message.
struct Notification {
  std::string title;
  std::string message;
  bool operator==(const Notification&) const = default;
};

// FinishPlan is what ending one transfer changes in the window.
struct FinishPlan {
  Direction direction = Direction::Receive;  // the progress group to hide and speed reference to reset
  bool restore_idle_status = false;          // receive side only
  std::optional<HistoryRow> row;
  std::optional<Notification> notification;
  // A sent file of a batch of two or more: the send group goes on showing the batch, so it is
  // neither hidden nor its speed reset until the batch ends.
  bool keep_group = false;
  bool operator==(const FinishPlan&) const = default;
};

// A row text with its size suffix: " — " (em dash U+2014) and the size as _format_size writes
// it, or nothing when `size_bytes` is 0.
std::string history_text(const std::string& text, std::uint64_t size_bytes);

// Size of a saved file, nothing when it cannot be read (moved or deleted meanwhile).
using FileSizeQuery = std::function<std::optional<std::uint64_t>(const std::filesystem::path&)>;
std::optional<std::uint64_t> saved_file_size(const std::filesystem::path& file);

// The four ends of a transfer. File names and error texts are escaped here (they may carry
// network text); texts come from the current catalogue language.
//
// A file received into `saved`: a "⬇" link row with the size read now and the notification
// "File Received" / "{filename} ({size})". When the size cannot be read the plan only hides the
// group and restores the status: no row, no notification.
FinishPlan finish_recv(const std::string& filename, const std::filesystem::path& saved,
                       const FileSizeQuery& file_size = saved_file_size);
// A failed or refused receive: a red "✗" row "{filename}: {error}" and the notification
// "Transfer Failed" with the same text.
FinishPlan finish_recv_error(const std::string& filename, const std::string& error);
// A file sent: a "⬆" row with the name and the notification "File Sent" / name. The main
// status is not touched.
FinishPlan finish_send(const std::string& filename);
// A failed send: a red "✗" row only; no notification, main status not touched.
FinishPlan finish_send_error(const std::string& filename, const std::string& error);

// What a finished transfer's row and notification say of its channel: the ChannelMark's text, or
// for a file taken without a question from a verified device "accepted automatically from
// {name} (verified)".
std::string channel_note(const transfer::FileRecord& file);

// `plan` with the channel of `file` noted: the row's channel and, after CHANNEL_SEPARATOR, at
// the end of the notification's message.
FinishPlan noting_channel(FinishPlan plan, const transfer::FileRecord& file);

// The plan for a transfer's ending as the services report it, by its outcome: done gives
// finish_recv (with the saved path) or finish_send, any failure finish_recv_error or
// finish_send_error with the ending's text, all under the record's label and noting the
// record's channel. A receive that the user refused or left unanswered has no plan: nothing was
// shown for it and nothing changes; one the receiver refused by its settings (with a detail) gets
// finish_recv_error.
std::optional<FinishPlan> finish_plan(Direction direction, const transfer::FileRecord& file,
                                      const transfer::Ending& ending, const FileSizeQuery& file_size = saved_file_size);

// FinishSteps are the window's operations a plan is carried out with (UI thread).
class FinishSteps {
 public:
  virtual ~FinishSteps() = default;
  virtual void hide_group(Direction direction) = 0;
  // Unset the direction's speed reference (ProgressTracker::transfer_ended).
  virtual void reset_speed(Direction direction) = 0;
  virtual void restore_idle_status() = 0;
  // Appends the row; the history card appears with its first row.
  virtual void add_history(const HistoryRow& row) = 0;
  virtual void notify(const Notification& notification) = 0;
};

// Carries out `plan` in the fixed order: hide the group, reset the speed reference, restore
// the idle status (receive side), add the row, raise the notification; each step only when the
// plan has it.
void carry_out(const FinishPlan& plan, FinishSteps& steps);

}  // namespace vantrel::app
