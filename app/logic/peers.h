// The peer list as the window shows it: one row per peer of the latest discovery snapshot, then
// the peers added by hand (by address) that discovery does not list, and the hand-over of that
// list from the discovery thread to the UI thread.
//
//   PeerSnapshot peers;                                     // one for the window
//   // discovery thread (on_peers_changed):
//   post([view = peers.store(list)] { rebuild_rows(*view); });
//   // or on the UI thread at any time: rebuild_rows(*peers.latest());
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/batch.h"
#include "core/discovery.h"
#include "core/host_port.h"
#include "core/secure/devices.h"

namespace vantrel::app {

// Platform glyphs: "💻" for a peer announcing exactly "pc", "📱" for any other platform.
inline constexpr const char* PC_GLYPH = "\U0001F4BB";
inline constexpr const char* PHONE_GLYPH = "\U0001F4F1";
// The glyph of a peer added by hand: "📌".
inline constexpr const char* HAND_ADDED_GLYPH = "\U0001F4CC";

std::string_view platform_glyph(std::string_view platform);

// PeerRow is one row of the peer list, texts ready to show. It holds its own copy of the peer,
// so a press on its buttons acts on the peer as the row shows it, even after later snapshots.
struct PeerRow {
  discovery::DiscoveredPeer peer;
  std::string glyph;   // platform_glyph(peer.platform)
  std::string name;    // the peer's name, escaped (network text)
  // "{host}:{port}  •  {platform}" (two spaces each side of the bullet), escaped.
  std::string detail;
  // "Send to {name}": the send-files button's accessible name and the file dialog's title.
  std::string send_files_label;
  // "Send folder to {name}": the send-folder button's accessible name and the folder dialog's title.
  std::string send_folder_label;
  // Added by hand: named by its address, detail "added by hand", glyph HAND_ADDED_GLYPH.
  bool by_hand = false;
  // For a peer that announces encrypted transfers: "Encrypted transfers", the name and tooltip of
  // the row's lock. Empty (no lock) for any other peer.
  std::string lock_label;
  // What this install knows of the peer's device, by the hint it announces: "Verified: {name}"
  // (`verified`, the name it was paired under, escaped) for a paired device, "Not verified" for
  // any other peer that announces encrypted transfers, empty for the rest. A hint is only a
  // claim: the connection to a paired device must still prove its key.
  std::string trust_label;
  bool verified = false;
  // "Verify…", the name of the row's pairing action, for a peer that can be paired with (it
  // announces encrypted transfers); empty for the rest.
  std::string verify_label;
};

// PeerListView is the whole list: the rows in list order (see peer_list_view), or the
// placeholder text ("No peers found yet…") when there is no peer.
struct PeerListView {
  std::vector<PeerRow> rows;
  std::string placeholder;  // empty when there are rows
};

// The peer a hand-added address stands for: named by its address, platform unknown, one file of
// a batch at a time (what it takes is not known without its announcement).
discovery::DiscoveredPeer hand_added_peer(const host_port::HostPort& address);

// Where a batch to the peer of `row` goes, and over which channel: encrypted toward a peer that
// announces it, probed toward one added by hand (encrypted when it answers so, else plain), plain
// toward any other. Plain toward every peer when this node has no identity (`can_encrypt` false).
// A discovered peer whose hint `devices` (may be null) remembers is pinned to that device, whatever
// it announces. `only_encrypted` goes with the batch: a peer added by hand that the probe finds
// plain is then refused with the reason, not sent to.
batch::PeerAddress peer_address(const PeerRow& row, bool can_encrypt, const secure::DeviceStore* devices = nullptr,
                                bool only_encrypted = false);

// With "Only send encrypted" on, the text that refuses a batch to the peer of `row` before it
// starts: the "send_plain_refused" text for a discovered peer that announces no encryption and is
// not a paired device, and for every peer when this node cannot encrypt. Empty otherwise (a peer
// added by hand is refused, if at all, once its probe has answered).
std::string plain_refusal(const batch::PeerAddress& address, const PeerRow& row, bool can_encrypt,
                          bool only_encrypted);

// Whether peer name `a` comes before `b` in the list: runs of digits compare by their value
// ("Desk 2" before "Desk 10"), other text byte by byte with ASCII letters folded to one case.
// Names that tie ("Desk 02" and "desk 2") fall back to their bytes, so the order is total.
bool natural_less(std::string_view a, std::string_view b);

// The view of one snapshot, in the current catalogue language: the discovered peers by name in
// natural order (peers of one name by address and port), so that a row keeps its place however
// discovery reports the peers; then each hand-added peer whose address and port no discovered
// peer has, in the order added. Safe on any thread.
// The rows' trust marks come from `devices` (none when null).
PeerListView peer_list_view(const std::vector<discovery::DiscoveredPeer>& peers,
                            const std::vector<host_port::HostPort>& by_hand = {},
                            const secure::DeviceStore* devices = nullptr);

// PeerRowKey is what makes two rows of successive snapshots the same row: the peer's name,
// address and port, and whether it was added by hand. A row whose key stays keeps its widgets
// (only its texts change), so that assistive technology sees the list change row by row.
struct PeerRowKey {
  std::string name;
  std::string host;
  int port = 0;
  bool by_hand = false;
  bool operator==(const PeerRowKey&) const = default;
};

PeerRowKey row_key(const PeerRow& row);

// For each row of `next`, the index in `shown` of the row it takes over (the first one of the
// same key not taken yet), or nothing for a row to be made; rows of `shown` no row takes over
// are to go.
std::vector<std::optional<std::size_t>> rows_kept(const std::vector<PeerRowKey>& shown,
                                                  const std::vector<PeerRow>& next);

// PeerSnapshot holds the latest peer list: the discovery thread replaces its discovered part
// whole, the UI thread adds peers by hand and reads it; a reader always gets one complete
// snapshot, never one being changed, and keeps it unchanged for as long as it holds it. A
// hand-added peer stays for the life of the snapshot (the session), hidden while discovery lists
// a peer at its address and port, so that it comes back should that peer vanish from discovery.
// Thread-safe.
class PeerSnapshot {
 public:
  PeerSnapshot();

  // Replaces the snapshot by `peers` (texts built here, on the calling thread) and returns the
  // new one, to be carried in the posted rebuild.
  std::shared_ptr<const PeerListView> store(const std::vector<discovery::DiscoveredPeer>& peers);
  // Adds a peer by hand at `address` unless one is listed there already (discovered or added);
  // returns the new snapshot, or nothing when it was listed.
  std::shared_ptr<const PeerListView> add_by_hand(const host_port::HostPort& address);
  // Whether a row of the list stands for `address` (its host and port).
  bool lists(const host_port::HostPort& address) const;
  // The latest snapshot; before the first store() an empty list with the placeholder.
  std::shared_ptr<const PeerListView> latest() const;

  // The store the rows' trust marks come from (none until set).
  void use_devices(std::shared_ptr<const secure::DeviceStore> devices);
  // The snapshot made again from the same peers, after the store changed (a pairing, a Forget).
  std::shared_ptr<const PeerListView> refresh();
  // The name of the discovered peer that announces `hint` (as announced, not escaped); empty when
  // none does.
  std::string name_for_hint(std::string_view hint) const;
  // The row of the latest snapshot whose peer announces `hint`; nothing when none does.
  std::optional<PeerRow> row_for_hint(std::string_view hint) const;

 private:
  mutable std::mutex mutex_;
  // All four guarded by mutex_.
  std::shared_ptr<const secure::DeviceStore> devices_;
  std::vector<discovery::DiscoveredPeer> discovered_;
  std::vector<host_port::HostPort> by_hand_;
  std::shared_ptr<const PeerListView> current_;  // never null
};

}  // namespace vantrel::app
