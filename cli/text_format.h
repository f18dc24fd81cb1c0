// Texts the command-line front end builds from numbers and offers: sizes, speeds, remaining
// times and the consent question.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "core/consent.h"
#include "core/protocol.h"
#include "core/secure/device_id.h"
#include "core/transfer.h"

namespace vantrel::cli {

// A byte count with one decimal in units of 1024 (B, KB, MB, GB, TB, PB), as the desktop
// window shows sizes: 1536 -> "1.5 KB", 0 -> "0.0 B".
std::string format_size(std::uint64_t size_bytes);

// A speed in bytes per second in the same units followed by "/s": "12.3 MB/s".
std::string format_speed(double bytes_per_second);

// A remaining time as "M:SS", or "H:MM:SS" from one hour on; "--:--" when unknown.
std::string format_time_left(std::optional<double> seconds);

// Fewest characters a name keeps when it is shortened to fit the terminal.
inline constexpr std::size_t MIN_NAME_COLUMNS = 24;

// The consent question for an offer from `host`, in the current language. The name and the
// address are shown with control characters escaped, so that an offer cannot redraw the
// question with a forged name, size or address. With `columns` (the terminal's width), a name
// too long for its line loses its middle, so that its start and its extension both show.
std::string offer_question(const protocol::FileOffer& offer, const std::string& host, std::size_t columns = 0);

// The channel a transfer travels over, as the CLI's lines say it: "Encrypted · verified: <name>"
// for a paired device that proved its key, "Encrypted · not verified · <peer's device id>", or
// the plain state's warning.
std::string channel_text(const transfer::FileRecord& file);

// A pairing's question: `intro` (who, already escaped), the code to compare set apart, the device
// id the peer's key proved, and whether both screens show the same code.
std::string pairing_text(const std::string& intro, const std::string& code, const secure::DeviceId& device);
// The question put for a pairing a peer asked for.
std::string pairing_question(const consent::Question& question);

}  // namespace vantrel::cli
