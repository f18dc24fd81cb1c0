/*
 * Builds the texts shown to the user from numbers, offers and transfer records. Sizes and speeds
 * share one scaling helper, and the offer question reuses the size text. Text that comes from a
 * peer is escaped here before it goes into a translated sentence, except the intro of a pairing
 * text, which its caller must escape first. The functions keep no state of their own, but the
 * wording follows the current language.
 */
#include "cli/text_format.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "core/i18n/i18n.h"
#include "core/secure/trust.h"
#include "core/text.h"

namespace vantrel::cli {
namespace {

// Divides by 1024 until the value drops below it, moving one unit up each time: 3145728 becomes
// 3072, then 3, giving "3.0 MB". After five divisions the rest is PB, however large.
std::string with_unit(double value, const char* suffix) {
  static const char* const UNITS[] = {"B", "KB", "MB", "GB", "TB"};
  for (const char* unit : UNITS) {
    if (value < 1024.0) {
      char out[64];
      std::snprintf(out, sizeof out, "%.1f %s%s", value, unit, suffix);
      return out;
    }
    value /= 1024.0;
  }
  char out[64];
  std::snprintf(out, sizeof out, "%.1f PB%s", value, suffix);
  return out;
}

}  // namespace

std::string format_size(std::uint64_t size_bytes) { return with_unit(static_cast<double>(size_bytes), ""); }

std::string format_speed(double bytes_per_second) {
  // The comparison is also false for NaN, so NaN, zero and negative speeds all give "0.0 B/s".
  return with_unit(bytes_per_second > 0.0 ? bytes_per_second : 0.0, "/s");
}

std::string format_time_left(std::optional<double> seconds) {
  // Beyond 100 hours the figure says nothing useful; show it as unknown.
  if (!seconds || !std::isfinite(*seconds) || *seconds < 0.0 || *seconds >= 360000.0) return "--:--";
  // Rounds up, so 0.3 s left shows "0:01" and 59.2 s shows "1:00". The range test above must come
  // first, as casting NaN or a huge value to an integer is undefined.
  const auto total = static_cast<long long>(std::ceil(*seconds));
  const long long hours = total / 3600;
  const long long minutes = (total / 60) % 60;
  const long long secs = total % 60;
  char out[32];
  if (hours > 0) {
    std::snprintf(out, sizeof out, "%lld:%02lld:%02lld", hours, minutes, secs);
  } else {
    std::snprintf(out, sizeof out, "%lld:%02lld", minutes, secs);
  }
  return out;
}

std::string offer_question(const protocol::FileOffer& offer, const std::string& host, std::size_t columns) {
  const std::string size = format_size(offer.file_size);
  const std::string addr = text::escape_for_display(host);
  const auto question = [&](const std::string& name) {
    if (offer.batch_total > 1) {
      return i18n::t("accept_batch", {{"count", offer.batch_total}, {"addr", addr}, {"filename", name}, {"size", size}});
    }
    return i18n::t("accept_single", {{"filename", name}, {"size", size}, {"addr", addr}});
  };
  // Escaped before it is shortened, because escaping can lengthen the name.
  std::string name = text::escape_for_display(offer.filename);
  if (columns > 0) {
    // The room the name's line leaves for it, in characters.
    const std::string MARK = "\x01";
    // Builds the question once with a one-byte marker as the name, to find which line the name
    // lands on in this language.
    const std::string framed = question(MARK);
    const std::size_t mark = framed.find(MARK);
    const std::size_t line_start = framed.rfind('\n', mark) == std::string::npos ? 0 : framed.rfind('\n', mark) + 1;
    const std::size_t line_end = std::min(framed.find('\n', mark), framed.size());
    const std::string line = framed.substr(line_start, mark - line_start) + framed.substr(mark + 1, line_end - mark - 1);
    // Skips UTF-8 continuation bytes, so "é" counts once, not twice.
    const std::size_t used = static_cast<std::size_t>(
        std::count_if(line.begin(), line.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
    // With 80 columns and 50 used, the name gets 30; with 60 it gets the minimum of 24, not 10.
    // The comparison keeps the unsigned subtraction from wrapping.
    name = text::elide_middle(name, std::max(columns > used ? columns - used : 0, MIN_NAME_COLUMNS));
  }
  return question(name);
}

std::string channel_text(const transfer::FileRecord& file) {
  switch (secure::channel_state(file)) {
    case secure::ChannelState::plain: return i18n::t("channel_plain");
    case secure::ChannelState::verified:
      // The name was given at pairing, from the network: escaped like any other.
      return i18n::t("channel_verified", {{"name", text::escape_for_display(file.verified_name)}});
    case secure::ChannelState::unverified: break;
  }
  if (file.peer_device.empty()) return i18n::t("channel_unverified");
  return i18n::t("channel_unverified") + " \u00b7 " + text::escape_for_display(file.peer_device);
}

std::string pairing_text(const std::string& intro, const std::string& code, const secure::DeviceId& device) {
  return intro + "\n\n    " + code + "\n\n  " + device.grouped() + "\n" + i18n::t("pair_match_question");
}

std::string pairing_question(const consent::Question& question) {
  // Dereferenced without a test: call this only for a question that holds a pairing.
  const consent::Question::Pairing& pairing = *question.pairing();
  return pairing_text(i18n::t("pair_request", {{"peer", text::escape_for_display(question.peer().host)}}), pairing.code,
                      pairing.device);
}

}  // namespace vantrel::cli
