#include "app/logic/peers.h"

#include "app/logic/format.h"
#include "core/text.h"
#include "core/i18n/i18n.h"

namespace vantrel::app {

std::string_view platform_glyph(std::string_view platform) { return platform == "pc" ? PC_GLYPH : PHONE_GLYPH; }

PeerListView peer_list_view(const std::vector<discovery::DiscoveredPeer>& peers) {
  PeerListView view;
  if (peers.empty()) {
    view.placeholder = i18n::t("no_peers");
    return view;
  }
  view.rows.reserve(peers.size());
  for (const auto& peer : peers) {
    PeerRow row;
    row.peer = peer;
    row.glyph = platform_glyph(peer.platform);
    row.name = shown_name(peer.name);
    row.detail = text::escape_for_display(peer.host) + ":" + std::to_string(peer.port) + "  \u2022  " +
                 text::escape_for_display(peer.platform);
    row.send_files_label = i18n::t("send_to", {{"name", row.name}});
    row.send_folder_label = i18n::t("send_folder_to", {{"name", row.name}});
    view.rows.push_back(std::move(row));
  }
  return view;
}

PeerSnapshot::PeerSnapshot() : current_(std::make_shared<const PeerListView>(peer_list_view({}))) {}

std::shared_ptr<const PeerListView> PeerSnapshot::store(const std::vector<discovery::DiscoveredPeer>& peers) {
  auto next = std::make_shared<const PeerListView>(peer_list_view(peers));
  const std::lock_guard lock(mutex_);
  current_ = next;
  return next;
}

std::shared_ptr<const PeerListView> PeerSnapshot::latest() const {
  const std::lock_guard lock(mutex_);
  return current_;
}

}  // namespace vantrel::app
