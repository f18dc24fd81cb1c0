/*
 * Loads the device identity on a background thread and words the channel a transfer used.
 * LocalChannel starts its loader at construction and keeps the result in a shared future: side()
 * blocks for it, while ready() only looks. The channel_mark overloads turn a channel state into
 * text, which with_channel appends to other texts.
 */
#include "app/logic/channel.h"

#include <chrono>
#include <exception>

#include "core/i18n/i18n.h"
#include "core/log.h"
#include "core/secure/identity.h"
#include "core/secure/tls_stream.h"
#include "core/text.h"

namespace vantrel::app {

namespace {

const log::Logger& logger() {
  static const log::Logger instance("vantrel.ui");
  return instance;
}

}  // namespace

ChannelSide load_channel_side(const std::filesystem::path& folder) {
  ChannelSide side;
  side.tls = secure::load_node_context(folder);  // logs why when it cannot
  if (!side.tls) return side;
  const secure::DeviceId& id = side.tls->identity().device_id();
  side.device_id = id.grouped();
  side.hint = id.hint();
  logger().info("Device ID: %s", side.device_id.c_str());
  return side;
}

// The async policy is explicit because the default one may defer the loader until get() is called;
// wait_for would then report deferred and ready() would keep returning null.
LocalChannel::LocalChannel(Loader load) : loaded_(std::async(std::launch::async, std::move(load)).share()) {}

const ChannelSide& LocalChannel::side() const {
  // A copy per call: a shared_future object is not meant to be used from several threads.
  const std::shared_future<ChannelSide> loaded = loaded_;
  // The reference outlives the local copy because loaded_ keeps the shared result alive; an
  // exception thrown by the loader is rethrown here.
  return loaded.get();
}

const ChannelSide* LocalChannel::ready() const {
  const std::shared_future<ChannelSide> loaded = loaded_;
  if (loaded.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return nullptr;
  return &loaded.get();
}

ChannelMark channel_mark(secure::ChannelState state, const std::string& verified_name) {
  switch (state) {
    case secure::ChannelState::verified:
      return {state, i18n::t("channel_verified", {{"name", text::escape_for_display(verified_name)}})};
    case secure::ChannelState::unverified:
      return {state, i18n::t("channel_unverified")};
    case secure::ChannelState::plain:
      // Plain leaves the switch, so a state outside the three named ones is also shown as plain,
      // never as encrypted.
      break;
  }
  return {secure::ChannelState::plain, std::string(PLAIN_CHANNEL_GLYPH) + " " + i18n::t("channel_plain")};
}

ChannelMark channel_mark(const transfer::FileRecord& file) {
  return channel_mark(secure::channel_state(file), file.verified_name);
}

std::string with_channel(const std::string& text, const ChannelMark& channel) {
  return text + CHANNEL_SEPARATOR + channel.text;
}

std::string about_text(const std::string& device_id) {
  std::string text = i18n::t("about_body");
  if (!device_id.empty()) text += "\n\n" + i18n::t("device_id", {{"id", device_id}});
  return text;
}

}  // namespace vantrel::app
