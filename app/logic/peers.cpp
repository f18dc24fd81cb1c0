/*
 * Turns discovered peers and hand-added addresses into rows with finished texts, and decides how a
 * batch reaches the peer of a row. Discovered peers are sorted in natural order, and hand-added
 * ones follow unless discovery already has their address. PeerSnapshot keeps both inputs under one
 * mutex and builds a whole new view at each change of the peers, so readers share immutable lists.
 * A changed device store shows in the rows only after the next rebuild.
 */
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

// Folds ASCII letters only, whatever the locale; the bytes of other UTF-8 characters pass
// unchanged.
char folded(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// -1, 0 or 1 as `a` comes before, ties with or comes after `b` in natural order.
int natural_compare(std::string_view a, std::string_view b) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    if (is_digit(a[i]) && is_digit(b[j])) {
      // Leading zeros do not count; then the longer run is the larger number, and runs of one
      // length compare digit by digit.
      while (i < a.size() && a[i] == '0') ++i;
      while (j < b.size() && b[j] == '0') ++j;
      // With the zeros skipped, a run of zeros alone is empty here: "0" ties with "000" and comes
      // before "1".
      std::size_t end_a = i;
      std::size_t end_b = j;
      while (end_a < a.size() && is_digit(a[end_a])) ++end_a;
      while (end_b < b.size() && is_digit(b[end_b])) ++end_b;
      // "Desk 2" against "Desk 10" compares run lengths 1 and 2 and gives -1. No number is ever
      // computed, so a run of any length cannot overflow.
      if (end_a - i != end_b - j) return end_a - i < end_b - j ? -1 : 1;
      if (const int c = a.substr(i, end_a - i).compare(b.substr(j, end_b - j)); c != 0) return c < 0 ? -1 : 1;
      i = end_a;
      j = end_b;
      continue;
    }
    // Unsigned, so that bytes from 0x80 up sort after ASCII whether or not plain char is signed.
    const auto ca = static_cast<unsigned char>(folded(a[i]));
    const auto cb = static_cast<unsigned char>(folded(b[j]));
    if (ca != cb) return ca < cb ? -1 : 1;
    ++i;
    ++j;
  }
  // One text has run out with everything before it equal, so the one with something left comes
  // after: "Desk" before "Desk 2".
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return 0;
}

// Each natural comparison is followed by a plain one for texts that differ but tie, such as "Desk
// 02" and "desk 2". Without it the order of such peers would depend on how discovery reports them.
bool listed_before(const discovery::DiscoveredPeer& a, const discovery::DiscoveredPeer& b) {
  if (const int c = natural_compare(a.name, b.name); c != 0) return c < 0;
  if (a.name != b.name) return a.name < b.name;
  if (const int c = natural_compare(a.host, b.host); c != 0) return c < 0;
  if (a.host != b.host) return a.host < b.host;
  return a.port < b.port;
}

PeerRow row_for(const discovery::DiscoveredPeer& peer, bool by_hand, const secure::DeviceStore* devices) {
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
  if (peer.encrypted && !by_hand) row.lock_label = i18n::t("peer_encrypted");
  // A hand-added peer has announced nothing, so its row gets no trust mark and no pairing action.
  if (by_hand) return row;
  const std::optional<secure::Device> paired = devices ? devices->find_by_hint(peer.device_hint) : std::nullopt;
  if (paired) {
    row.verified = true;
    row.trust_label = i18n::t("peer_verified", {{"name", text::escape_for_display(paired->name)}});
  } else if (peer.encrypted) {
    row.trust_label = i18n::t("peer_not_verified");
  }
  // A paired device keeps the action even when it does not announce encryption now.
  if (peer.encrypted || paired) row.verify_label = i18n::t("verify_peer");
  return row;
}

}  // namespace

bool natural_less(std::string_view a, std::string_view b) {
  const int c = natural_compare(a, b);
  return c != 0 ? c < 0 : a < b;
}

PeerRowKey row_key(const PeerRow& row) { return {row.peer.name, row.peer.host, row.peer.port, row.by_hand}; }

std::vector<std::optional<std::size_t>> rows_kept(const std::vector<PeerRowKey>& shown,
                                                  const std::vector<PeerRow>& next) {
  // Rows match greedily in order, each shown row being used once. With keys A, B, A shown and A,
  // A, C next, the result is 0, 2 and nothing, so shown row 1 goes and a new row is made for C.
  std::vector<std::optional<std::size_t>> kept(next.size());
  std::vector<bool> taken(shown.size(), false);
  for (std::size_t n = 0; n < next.size(); ++n) {
    const PeerRowKey key = row_key(next[n]);
    for (std::size_t s = 0; s < shown.size(); ++s) {
      if (!taken[s] && shown[s] == key) {
        taken[s] = true;
        kept[n] = s;
        break;
      }
    }
  }
  return kept;
}

discovery::DiscoveredPeer hand_added_peer(const host_port::HostPort& address) {
  discovery::DiscoveredPeer peer;
  peer.name = address.text();
  peer.host = address.host;
  peer.port = address.port;
  peer.platform = "unknown";
  peer.files_in_flight = 1;
  return peer;
}

batch::PeerAddress peer_address(const PeerRow& row, bool can_encrypt, const secure::DeviceStore* devices,
                                bool only_encrypted) {
  batch::PeerAddress address{row.peer.host, static_cast<std::uint16_t>(row.peer.port), row.peer.files_in_flight};
  if (!can_encrypt) {
    address.reach = secure::Reach::plain;
  } else if (row.by_hand) {
    // The probe finds out; with only-encrypted on, a peer that answers plain is refused with
    // the reason, not sent to.
    address.reach = secure::Reach::probe;
  } else {
    address.reach = row.peer.encrypted ? secure::Reach::encrypted : secure::Reach::plain;
  }
  // Independent of the channel chosen above: a paired device that announces no encryption has
  // reach plain and is still pinned, which is what plain_refusal looks at to let it through.
  if (devices != nullptr && !row.by_hand) address.pinned = devices->find_by_hint(row.peer.device_hint);
  address.only_encrypted = only_encrypted;
  return address;
}

std::string plain_refusal(const batch::PeerAddress& address, const PeerRow& row, bool can_encrypt,
                          bool only_encrypted) {
  if (!only_encrypted) return {};
  // Without an identity even a pinned or hand-added peer is refused. With one, only a discovered,
  // unpinned peer with reach plain is.
  const bool plain = !can_encrypt || (!row.by_hand && address.reach == secure::Reach::plain && !address.pinned);
  return plain ? i18n::t("send_plain_refused", {{"host", text::escape_for_display(row.peer.host)}}) : std::string();
}

PeerListView peer_list_view(const std::vector<discovery::DiscoveredPeer>& peers,
                            const std::vector<host_port::HostPort>& by_hand, const secure::DeviceStore* devices) {
  PeerListView view;
  view.rows.reserve(peers.size() + by_hand.size());
  // Sorts pointers rather than copying whole peers; they point into `peers`, which stays unchanged
  // during the call.
  std::vector<const discovery::DiscoveredPeer*> sorted;
  sorted.reserve(peers.size());
  for (const auto& peer : peers) sorted.push_back(&peer);
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) { return listed_before(*a, *b); });
  for (const auto* peer : sorted) view.rows.push_back(row_for(*peer, false, devices));
  for (const auto& address : by_hand) {
    if (!discovered_at(peers, address)) view.rows.push_back(row_for(hand_added_peer(address), true, devices));
  }
  if (view.rows.empty()) view.placeholder = i18n::t("no_peers");
  return view;
}

// Builds the empty view at once, so latest() has a list to return before the first store().
PeerSnapshot::PeerSnapshot() : current_(std::make_shared<const PeerListView>(peer_list_view({}))) {}

std::shared_ptr<const PeerListView> PeerSnapshot::store(const std::vector<discovery::DiscoveredPeer>& peers) {
  const std::lock_guard lock(mutex_);
  discovered_ = peers;
  // Makes a new object instead of changing the old one, so a reader that still holds the previous
  // view sees no change.
  current_ = std::make_shared<const PeerListView>(peer_list_view(discovered_, by_hand_, devices_.get()));
  return current_;
}

std::shared_ptr<const PeerListView> PeerSnapshot::add_by_hand(const host_port::HostPort& address) {
  const std::lock_guard lock(mutex_);
  // Also finds an address that was added earlier and is now hidden behind a discovered peer, so
  // by_hand_ never holds duplicates.
  if (discovered_at(discovered_, address) || std::find(by_hand_.begin(), by_hand_.end(), address) != by_hand_.end())
    return nullptr;
  by_hand_.push_back(address);
  current_ = std::make_shared<const PeerListView>(peer_list_view(discovered_, by_hand_, devices_.get()));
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

// Only swaps the store; the current view keeps its old marks until refresh(), store() or a
// successful add_by_hand() builds the next.
void PeerSnapshot::use_devices(std::shared_ptr<const secure::DeviceStore> devices) {
  const std::lock_guard lock(mutex_);
  devices_ = std::move(devices);
}

std::shared_ptr<const PeerListView> PeerSnapshot::refresh() {
  const std::lock_guard lock(mutex_);
  current_ = std::make_shared<const PeerListView>(peer_list_view(discovered_, by_hand_, devices_.get()));
  return current_;
}

// Returns the raw name from the row's peer copy, not the escaped row name, so a caller that shows
// it must escape it.
std::string PeerSnapshot::name_for_hint(std::string_view hint) const {
  const std::optional<PeerRow> row = row_for_hint(hint);
  return row ? row->peer.name : std::string();
}

std::optional<PeerRow> PeerSnapshot::row_for_hint(std::string_view hint) const {
  // An empty hint would otherwise match the first row whose peer has none.
  if (hint.empty()) return {};
  // latest() takes the mutex itself, so it must not be held here. The shared pointer keeps the
  // rows alive while they are searched without the lock.
  const std::shared_ptr<const PeerListView> view = latest();
  for (const PeerRow& row : view->rows)
    if (row.peer.device_hint == hint) return row;
  return {};
}

}  // namespace vantrel::app
