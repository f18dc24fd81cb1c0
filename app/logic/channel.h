// This install's side of the encrypted channel as the app uses it: the identity loaded once, off
// the UI thread, and shared by the receiver, the discovery announcement and the batch sender; and
// the texts that tell people how a transfer travels: encrypted to a verified device, encrypted to
// one not verified, or in plain.
//
//   LocalChannel channel([] { return load_channel_side(secure::Identity::default_folder()); });
//   // start-up thread:  env.tls = channel.side().tls;   settings.device_hint = channel.side().hint;
//   // UI thread, never waiting:  if (const ChannelSide* side = channel.ready()) show(side->device_id);
#pragma once

#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include "core/secure/trust.h"
#include "core/transfer.h"

namespace vantrel::secure {
class TlsContext;
}

namespace vantrel::app {

// Between a text and the channel it is noted with: "photo.jpg (1.5 MB)  •  Encrypted".
inline constexpr const char* CHANNEL_SEPARATOR = "  \u2022  ";

// ChannelSide is what the app holds of its identity: the TLS side and the ids shown and announced.
// All empty when the node runs plain only.
struct ChannelSide {
  std::shared_ptr<secure::TlsContext> tls;
  std::string device_id;  // the grouped form people compare ("MFRG-GZDF-…")
  std::string hint;       // announced in discovery
};

// The identity kept in `folder` (made there at the first start) with its TLS side. When it
// cannot be loaded or made, an ERROR goes to the log and the side comes back empty: the app
// then sends and receives in plain only.
ChannelSide load_channel_side(const std::filesystem::path& folder);

// LocalChannel loads the side on a thread of its own from construction on. The destructor waits
// for the load to end. Thread-safe.
class LocalChannel {
 public:
  using Loader = std::function<ChannelSide()>;
  explicit LocalChannel(Loader load);
  LocalChannel(const LocalChannel&) = delete;
  LocalChannel& operator=(const LocalChannel&) = delete;

  // The side, once loaded: waits for the load (a small file read, or making a key at the first
  // start); for threads that may wait.
  const ChannelSide& side() const;
  // The side when the load has ended, else null; never waits.
  const ChannelSide* ready() const;

 private:
  std::shared_future<ChannelSide> loaded_;
};

// Put in front of the plain channel's text, so that it stands apart without its colour too:
// "⚠" U+26A0.
inline constexpr const char* PLAIN_CHANNEL_GLYPH = "\u26A0";

// ChannelMark is how a transfer's channel is shown: its state (for the colour) and its text in the
// current catalogue language: "Encrypted · verified: {name}" (the name escaped), "Encrypted · not
// verified", or PLAIN_CHANNEL_GLYPH, a space and "Not encrypted — others on this network …".
struct ChannelMark {
  secure::ChannelState state = secure::ChannelState::plain;
  std::string text;
  bool operator==(const ChannelMark&) const = default;
};

ChannelMark channel_mark(secure::ChannelState state, const std::string& verified_name = {});
ChannelMark channel_mark(const transfer::FileRecord& file);

// `text` with the channel's text after CHANNEL_SEPARATOR.
std::string with_channel(const std::string& text, const ChannelMark& channel);

// The About box's text: the catalogue's About text, then a line with this install's device id
// when it has one.
std::string about_text(const std::string& device_id);

}  // namespace vantrel::app
