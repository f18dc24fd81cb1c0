#include "app/logic/peers.h"

#include <algorithm>

#include "app/logic/format.h"
#include "core/text.h"
#include "core/i18n/i18n.h"

namespace vantrel::app {

std::string_view platform_glyph(std::string_view platform) { return platform == "pc" ? PC_GLYPH : PHONE_GLYPH; }

namespace {

bool at_address(const discovery::DiscoveredPeer& peer, const host_port::HostPort& address) {
  return peer.host == address.host && peer.port == address.port;
}

bool discovered_at(const std::vector<discovery::DiscoveredPeer>& peers, const host_port::HostPort& address) {
  return std::any_of(peers.begin(), peers.end(), [&](const auto& peer) { return at_address(peer, address); });
}

PeerRow row_for(const discovery::DiscoveredPeer& peer, bool by_hand) {
  PeerRow row;
  row.peer = peer;
  row.by_hand = by_hand;
  row.glyph = by_hand ? HAND_ADDED_GLYPH : platform_glyph(peer.platform);
  row.name = shown_name(peer.name);
  row.detail = by_hand ? i18n::t("added_by_hand")
                       : text::escape_for_display(peer.host) + ":" + std::to_string(peer.port) + "  \u2022  " +
                             text::escape_for_display(peer.platform);
  row.send_files_label = i18n::t("send_to", {{"name", row.name}});
  row.send_folder_label = i18n::t("send_folder_to", {{"name", row.name}});
  return row;
}

}  // namespace

discovery::DiscoveredPeer hand_added_peer(const host_port::HostPort& address) {
  discovery::DiscoveredPeer peer;
  peer.name = address.text();
  peer.host = address.host;
  peer.port = address.port;
  peer.platform = "unknown";
  peer.files_in_flight = 1;
  return peer;
}

PeerListView peer_list_view(const std::vector<discovery::DiscoveredPeer>& peers,
                            const std::vector<host_port::HostPort>& by_hand) {
  PeerListView view;
  view.rows.reserve(peers.size() + by_hand.size());
  for (const auto& peer : peers) view.rows.push_back(row_for(peer, false));
  for (const auto& address : by_hand) {
    if (!discovered_at(peers, address)) view.rows.push_back(row_for(hand_added_peer(address), true));
  }
  if (view.rows.empty()) view.placeholder = i18n::t("no_peers");
  return view;
}

PeerSnapshot::PeerSnapshot() : current_(std::make_shared<const PeerListView>(peer_list_view({}))) {}

std::shared_ptr<const PeerListView> PeerSnapshot::store(const std::vector<discovery::DiscoveredPeer>& peers) {
  const std::lock_guard lock(mutex_);
  discovered_ = peers;
  current_ = std::make_shared<const PeerListView>(peer_list_view(discovered_, by_hand_));
  return current_;
}

std::shared_ptr<const PeerListView> PeerSnapshot::add_by_hand(const host_port::HostPort& address) {
  const std::lock_guard lock(mutex_);
  if (discovered_at(discovered_, address) || std::find(by_hand_.begin(), by_hand_.end(), address) != by_hand_.end())
    return nullptr;
  by_hand_.push_back(address);
  current_ = std::make_shared<const PeerListView>(peer_list_view(discovered_, by_hand_));
  return current_;
}

bool PeerSnapshot::lists(const host_port::HostPort& address) const {
  const std::lock_guard lock(mutex_);
  return discovered_at(discovered_, address) ||
         std::find(by_hand_.begin(), by_hand_.end(), address) != by_hand_.end();
}

std::shared_ptr<const PeerListView> PeerSnapshot::latest() const {
  const std::lock_guard lock(mutex_);
  return current_;
}

}  // namespace vantrel::app
