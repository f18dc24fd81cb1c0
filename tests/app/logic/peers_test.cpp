#include "app/logic/peers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"

namespace vantrel::app {
namespace {

using discovery::DiscoveredPeer;

TEST(PeerRows, GlyphNameDetailAndButtonNames) {
  const struct {
    DiscoveredPeer peer;
    const char* glyph;
    const char* name;
    const char* detail;
    const char* send_files;
    const char* send_folder;
  } cases[] = {
      {{"Desk", "192.168.1.7", 40123, "pc"}, "💻", "Desk", "192.168.1.7:40123  •  pc", "Send to Desk",
       "Send folder to Desk"},
      {{"Pixel", "10.0.0.9", 5000, "android"}, "📱", "Pixel", "10.0.0.9:5000  •  android", "Send to Pixel",
       "Send folder to Pixel"},
      {{"Box", "10.0.0.3", 1, "unknown"}, "📱", "Box", "10.0.0.3:1  •  unknown", "Send to Box", "Send folder to Box"},
      {{"PC", "10.0.0.4", 2, "PC"}, "📱", "PC", "10.0.0.4:2  •  PC", "Send to PC", "Send folder to PC"},  // exactly "pc"
      {{"a\nb\u202E", "10.0.0.5", 3, "pc\x1b"}, "📱", "a\\x0ab\\u202e", "10.0.0.5:3  •  pc\\x1b",
       "Send to a\\x0ab\\u202e", "Send folder to a\\x0ab\\u202e"},
  };
  for (const auto& c : cases) {
    const PeerListView view = peer_list_view({c.peer});
    ASSERT_EQ(view.rows.size(), 1u);
    const PeerRow& row = view.rows[0];
    EXPECT_EQ(row.peer, c.peer);
    EXPECT_EQ(row.glyph, c.glyph) << c.peer.platform;
    EXPECT_EQ(row.name, c.name);
    EXPECT_EQ(row.detail, c.detail);
    EXPECT_EQ(row.send_files_label, c.send_files);
    EXPECT_EQ(row.send_folder_label, c.send_folder);
    EXPECT_TRUE(view.placeholder.empty());
  }
}

TEST(PeerOrder, NaturalOrderOfNames) {
  const struct {
    const char* before;
    const char* after;
  } cases[] = {
      {"Desk 2", "Desk 10"},     {"Desk 09", "Desk 10"},   {"Desk 09", "Desk 9"},  // a tie in value: by bytes
      {"desk 3", "Desk 4"},      {"Desk", "Desk 1"},       {"Desk 1", "Desk 1a"},
      {"A2b9x", "A2b10"},        {"a", "B"},               {"Desk 99", "Desk 100"},
      {"Desk 2", "desk 2"},      {"x00001", "x2"},         {"Ü 2", "Ü 10"},
      {"Desk 18446744073709551616", "Desk 18446744073709551617"},  // beyond 64 bits
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(natural_less(c.before, c.after)) << c.before << " < " << c.after;
    EXPECT_FALSE(natural_less(c.after, c.before)) << c.after << " < " << c.before;
  }
  EXPECT_FALSE(natural_less("Desk 2", "Desk 2"));
}

// Thirty peers found in any order are listed Desk 00 to Desk 29; when ten leave, every row of
// the other twenty is taken over from the list shown, none is made anew, and the ten go.
TEST(PeerOrder, ListedByNameAndRowsKeptAsPeersLeave) {
  const auto desk = [](int n) {
    char name[16];
    std::snprintf(name, sizeof name, "Desk %02d", n);
    return DiscoveredPeer{name, "10.0.1." + std::to_string(n + 1), 5000, "pc"};
  };
  std::vector<DiscoveredPeer> found;
  for (int i = 0; i < 30; ++i) found.push_back(desk((i * 7) % 30));
  const PeerListView all = peer_list_view(found);
  ASSERT_EQ(all.rows.size(), 30u);
  for (int n = 0; n < 30; ++n) EXPECT_EQ(all.rows[static_cast<std::size_t>(n)].peer, desk(n));

  std::vector<PeerRowKey> shown;
  for (const PeerRow& row : all.rows) shown.push_back(row_key(row));
  std::vector<DiscoveredPeer> staying;
  for (int i = 29; i >= 0; --i)
    if (i % 3 != 0) staying.push_back(desk(i));
  const PeerListView after = peer_list_view(staying);
  const auto kept = rows_kept(shown, after.rows);
  ASSERT_EQ(kept.size(), 20u);
  std::size_t at = 0;
  for (int n = 0; n < 30; ++n) {
    if (n % 3 == 0) continue;
    EXPECT_EQ(after.rows[at].peer, desk(n));
    EXPECT_EQ(kept[at], std::optional<std::size_t>(static_cast<std::size_t>(n))) << "row of Desk " << n;
    ++at;
  }
}

// Which rows a new list takes over: a row of the same name, address, port and kind, each once;
// a peer renamed, moved or replaced by a hand-added row gets a new row.
TEST(PeerOrder, RowsKeptByNameAddressPortAndKind) {
  const auto row = [](std::string name, std::string host, int port, bool by_hand = false) {
    PeerRow r;
    r.peer = DiscoveredPeer{std::move(name), std::move(host), port, "pc"};
    r.by_hand = by_hand;
    return r;
  };
  const std::vector<PeerRowKey> shown = {row_key(row("A", "10.0.0.1", 1)), row_key(row("B", "10.0.0.2", 2)),
                                         row_key(row("B", "10.0.0.2", 2)),
                                         row_key(row("10.0.0.9:9", "10.0.0.9", 9, true))};
  const std::vector<PeerRow> next = {row("A", "10.0.0.1", 1),  row("A2", "10.0.0.1", 1), row("A", "10.0.0.1", 3),
                                     row("B", "10.0.0.2", 2),  row("B", "10.0.0.2", 2),  row("B", "10.0.0.2", 2),
                                     row("10.0.0.9:9", "10.0.0.9", 9)};
  const std::vector<std::optional<std::size_t>> expected = {0, std::nullopt, std::nullopt, 1, 2, std::nullopt,
                                                            std::nullopt};
  EXPECT_EQ(rows_kept(shown, next), expected);
  EXPECT_TRUE(rows_kept({}, next)[0] == std::nullopt);
  EXPECT_TRUE(rows_kept(shown, {}).empty());
}

TEST(PeerSnapshotTest, EmptySnapshotShowsOnlyThePlaceholderAndHeldSnapshotsStayAsTheyWere) {
  PeerSnapshot snapshot;
  EXPECT_TRUE(snapshot.latest()->rows.empty());
  EXPECT_EQ(snapshot.latest()->placeholder, "No peers found yet…");

  const auto shown = snapshot.store({{"A", "10.0.0.1", 1, "pc"}, {"B", "10.0.0.2", 2, "android"}});
  ASSERT_EQ(shown->rows.size(), 2u);
  EXPECT_EQ(shown->rows[1].name, "B");

  snapshot.store({});
  EXPECT_TRUE(snapshot.latest()->rows.empty());
  EXPECT_EQ(snapshot.latest()->placeholder, "No peers found yet…");
  ASSERT_EQ(shown->rows.size(), 2u) << "a row built earlier keeps its peer";
  EXPECT_EQ(shown->rows[0].peer, (DiscoveredPeer{"A", "10.0.0.1", 1, "pc"}));
}

TEST(PeerSnapshotTest, ReaderNeverSeesAHalfChangedList) {
  // Snapshot n holds n peers, each with port n: any mix of two snapshots shows up as a row
  // whose port differs from the number of rows.
  PeerSnapshot snapshot;
  constexpr int SNAPSHOTS = 300;
  std::atomic<bool> done{false};
  std::thread discovery([&] {
    for (int n = 1; n <= SNAPSHOTS; ++n) {
      std::vector<DiscoveredPeer> peers(static_cast<std::size_t>(n % 17), DiscoveredPeer{"p", "10.0.0.1", n % 17, "pc"});
      snapshot.store(peers);
    }
    done = true;
  });
  int reads = 0;
  int mixed = 0;
  while (!done || reads == 0) {
    const auto view = snapshot.latest();
    for (const auto& row : view->rows) mixed += row.peer.port != static_cast<int>(view->rows.size()) ? 1 : 0;
    mixed += view->placeholder.empty() == view->rows.empty() ? 1 : 0;
    ++reads;
  }
  discovery.join();
  EXPECT_EQ(mixed, 0);
}

// A peer added by hand: listed after the discovered ones, named by its address; hidden while
// discovery lists a peer at the same address and port (that row replaces it), back when that
// peer leaves; never added twice.
TEST(PeerSnapshotTest, HandAddedPeersAndTheDiscoveredPeerThatReplacesThem) {
  PeerSnapshot snapshot;
  const host_port::HostPort address{"10.0.0.7", 40123};
  EXPECT_FALSE(snapshot.lists(address));
  const auto added = snapshot.add_by_hand(address);
  ASSERT_TRUE(added);
  ASSERT_EQ(added->rows.size(), 1u);
  const PeerRow& row = added->rows[0];
  EXPECT_TRUE(row.by_hand);
  EXPECT_EQ(row.glyph, HAND_ADDED_GLYPH);
  EXPECT_EQ(row.name, "10.0.0.7:40123");
  EXPECT_EQ(row.detail, "added by hand");
  EXPECT_EQ(row.send_files_label, "Send to 10.0.0.7:40123");
  EXPECT_EQ(row.peer, (DiscoveredPeer{"10.0.0.7:40123", "10.0.0.7", 40123, "unknown", 1}));
  EXPECT_TRUE(added->placeholder.empty());
  EXPECT_TRUE(snapshot.lists(address));
  EXPECT_FALSE(snapshot.add_by_hand(address)) << "listed already";

  // Discovery lists other peers first; the hand-added row stays after them.
  auto view = snapshot.store({{"Desk", "10.0.0.2", 5000, "pc"}, {"Same host", "10.0.0.7", 40124, "pc"}});
  ASSERT_EQ(view->rows.size(), 3u);
  EXPECT_EQ(view->rows[2].name, "10.0.0.7:40123") << "another port of the same host is another peer";
  EXPECT_TRUE(view->rows[2].by_hand);

  // The peer discovered at that address and port replaces the row.
  view = snapshot.store({{"Laptop", "10.0.0.7", 40123, "pc", 4}});
  ASSERT_EQ(view->rows.size(), 1u);
  EXPECT_FALSE(view->rows[0].by_hand);
  EXPECT_EQ(view->rows[0].name, "Laptop");
  EXPECT_EQ(view->rows[0].peer.files_in_flight, 4u);
  EXPECT_TRUE(snapshot.lists(address));
  EXPECT_FALSE(snapshot.add_by_hand({"10.0.0.7", 40123})) << "discovered already";

  // Gone from discovery, the hand-added peer comes back for the rest of the session.
  view = snapshot.store({});
  ASSERT_EQ(view->rows.size(), 1u);
  EXPECT_TRUE(view->rows[0].by_hand);
  EXPECT_EQ(snapshot.latest(), view);
}

// A peer that announces encrypted transfers: discovery's flag. Its row carries the lock's name;
// every other row, a hand-added one included, carries none.
DiscoveredPeer announcing(DiscoveredPeer peer, bool encrypted) {
  peer.encrypted = encrypted;
  if (encrypted) peer.device_hint = "MFRGGZDFMZTWQ2LKNNWG23TPOBYXE43U";
  return peer;
}

TEST(PeerRows, TheLockIsForPeersThatAnnounceEncryption) {
  PeerSnapshot snapshot;
  snapshot.add_by_hand({"10.0.0.9", 6000});
  const auto view = snapshot.store({announcing({"Desk", "10.0.0.2", 5000, "pc"}, true),
                                    announcing({"Phone", "10.0.0.3", 5000, "android"}, false)});
  ASSERT_EQ(view->rows.size(), 3u);
  EXPECT_EQ(view->rows[0].name, "Desk");
  EXPECT_EQ(view->rows[0].lock_label, "Encrypted transfers");
  EXPECT_EQ(view->rows[1].name, "Phone");
  EXPECT_EQ(view->rows[1].lock_label, "");
  EXPECT_TRUE(view->rows[2].by_hand);
  EXPECT_EQ(view->rows[2].lock_label, "");
}

// The channel of a batch by the kind of its peer: encrypted only toward a peer that announces
// it (never given up for plain), probed toward a peer known only by its address, plain toward
// the rest; plain toward all when this node has no identity to encrypt with. The address, port
// and files in flight go along unchanged.
TEST(PeerReach, ChosenByWhatThePeerAnnouncesAndHowItWasAdded) {
  using secure::Reach;
  PeerSnapshot snapshot;
  snapshot.add_by_hand({"10.0.0.9", 6000});
  const auto view = snapshot.store({announcing({"Desk", "10.0.0.2", 5000, "pc", 4}, true),
                                    announcing({"Phone", "10.0.0.3", 5001, "android"}, false)});
  ASSERT_EQ(view->rows.size(), 3u);
  const struct {
    const char* what;
    const PeerRow& row;
    bool can_encrypt;
    Reach reach;
    const char* host;
    std::uint16_t port;
    std::size_t files_in_flight;
  } cases[] = {
      {"announces enc", view->rows[0], true, Reach::encrypted, "10.0.0.2", 5000, 4},
      {"announces no enc", view->rows[1], true, Reach::plain, "10.0.0.3", 5001, 1},
      {"added by hand", view->rows[2], true, Reach::probe, "10.0.0.9", 6000, 1},
      {"announces enc, no identity here", view->rows[0], false, Reach::plain, "10.0.0.2", 5000, 4},
      {"announces no enc, no identity here", view->rows[1], false, Reach::plain, "10.0.0.3", 5001, 1},
      {"added by hand, no identity here", view->rows[2], false, Reach::plain, "10.0.0.9", 6000, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const batch::PeerAddress address = peer_address(c.row, c.can_encrypt);
    EXPECT_EQ(address.reach, c.reach);
    EXPECT_EQ(address.host, c.host);
    EXPECT_EQ(address.port, c.port);
    EXPECT_EQ(address.files_in_flight, c.files_in_flight);
  }
}

// A store with one paired device, "Desk" (auto-accept off), and that device's hint.
struct PairedDesk {
  test::TempDir dir;
  std::shared_ptr<secure::DeviceStore> store = secure::DeviceStore::load_shared(dir.path());
  secure::DeviceId id = [] {
    secure::DeviceId made;
    for (std::size_t i = 0; i < made.bytes.size(); ++i) made.bytes[i] = static_cast<std::uint8_t>(i + 1);
    return made;
  }();
  PairedDesk() { store->remember(id, "Desk\n(study)", std::chrono::system_clock::now()); }
};

DiscoveredPeer with_hint(DiscoveredPeer peer, bool encrypted, std::string hint) {
  peer.encrypted = encrypted;
  peer.device_hint = std::move(hint);
  return peer;
}

// A row is verified by the hint its peer announces, never by its name: a second peer with the
// paired device's name but another hint is "Not verified" beside the real one. Every peer that
// can pair offers Verify…; a plain peer and one added by hand show no mark at all.
TEST(PeerTrust, MarksComeFromTheHintNotTheName) {
  PairedDesk paired;
  PeerSnapshot snapshot;
  snapshot.use_devices(paired.store);
  snapshot.add_by_hand({"10.0.0.9", 6000});
  const std::string hint = paired.id.hint();
  const auto view = snapshot.store({
      with_hint({"Desk\n(study)", "10.0.0.2", 5000, "pc"}, true, hint),
      with_hint({"Desk\n(study)", "10.0.0.3", 5000, "pc"}, true, "MFRGGZDFMZTWQ2LKNNWG23TPOBYXE43U"),
      with_hint({"Laptop", "10.0.0.4", 5000, "pc"}, true, ""),
      with_hint({"Phone", "10.0.0.5", 5000, "android"}, false, ""),
      with_hint({"Stripped", "10.0.0.6", 5000, "pc"}, false, hint),  // a paired device whose TXT lost enc
  });
  const struct {
    const char* host;
    const char* trust;
    bool verified;
    const char* verify;
  } expected[] = {
      {"10.0.0.2", "Verified: Desk\\x0a(study)", true, "Verify…"},
      {"10.0.0.3", "Not verified", false, "Verify…"},
      {"10.0.0.4", "Not verified", false, "Verify…"},
      {"10.0.0.5", "", false, ""},
      {"10.0.0.6", "Verified: Desk\\x0a(study)", true, "Verify…"},
      {"10.0.0.9", "", false, ""},  // added by hand
  };
  ASSERT_EQ(view->rows.size(), std::size(expected));
  for (const auto& want : expected) {
    SCOPED_TRACE(want.host);
    const auto row = std::find_if(view->rows.begin(), view->rows.end(),
                                  [&](const PeerRow& r) { return r.peer.host == want.host; });
    ASSERT_NE(row, view->rows.end());
    EXPECT_EQ(row->trust_label, want.trust);
    EXPECT_EQ(row->verified, want.verified);
    EXPECT_EQ(row->verify_label, want.verify);
  }
  EXPECT_EQ(snapshot.name_for_hint(hint), "Desk\n(study)") << "as announced, for the store";
  EXPECT_EQ(snapshot.name_for_hint("NOSUCHHINT"), "");
  EXPECT_EQ(snapshot.name_for_hint(""), "");

  // Forgotten, the device's row shows as not verified from the next refresh on.
  paired.store->forget(paired.id);
  const auto refreshed = snapshot.refresh();
  EXPECT_EQ(refreshed->rows[0].trust_label, "Not verified");
  EXPECT_EQ(snapshot.latest(), refreshed);
}

// Toward a paired device the batch is pinned to it, whatever its TXT says; with "Only send
// encrypted" a peer that cannot take encryption is refused before anything starts, with the
// reason, and a peer added by hand is reached encrypted or not at all.
TEST(PeerTrust, PinnedAddressesAndTheRefusalOfPlainPeers) {
  using secure::Reach;
  PairedDesk paired;
  const std::string hint = paired.id.hint();
  PeerSnapshot snapshot;
  snapshot.use_devices(paired.store);
  snapshot.add_by_hand({"10.0.0.9", 6000});
  const auto view = snapshot.store({with_hint({"Desk", "10.0.0.2", 5000, "pc"}, true, hint),
                                    with_hint({"Stripped", "10.0.0.3", 5000, "pc"}, false, hint),
                                    with_hint({"Twin", "10.0.0.4", 5000, "pc"}, true, "OTHERHINT"),
                                    with_hint({"Phone", "10.0.0.5", 5000, "android"}, false, "")});
  const auto row = [&](const char* host) -> const PeerRow& {
    return *std::find_if(view->rows.begin(), view->rows.end(), [&](const PeerRow& r) { return r.peer.host == host; });
  };
  const std::string refused_phone = "10.0.0.5 cannot take encrypted transfers (phone apps and older versions speak only "
                                    "the plain protocol), and \"Only send encrypted\" is on. Nothing was sent.";
  const struct {
    const char* what;
    const char* host;
    bool can_encrypt;
    bool only_encrypted;
    bool pinned;
    Reach reach;
    bool refused;
  } cases[] = {
      {"paired", "10.0.0.2", true, false, true, Reach::encrypted, false},
      {"paired, enc stripped", "10.0.0.3", true, false, true, Reach::plain, false},
      {"paired, enc stripped, only encrypted", "10.0.0.3", true, true, true, Reach::plain, false},
      {"same name, other hint", "10.0.0.4", true, false, false, Reach::encrypted, false},
      {"plain", "10.0.0.5", true, false, false, Reach::plain, false},
      {"plain, only encrypted", "10.0.0.5", true, true, false, Reach::plain, true},
      {"by hand", "10.0.0.9", true, false, false, Reach::probe, false},
      {"by hand, only encrypted", "10.0.0.9", true, true, false, Reach::probe, false},
      {"no identity, only encrypted", "10.0.0.2", false, true, true, Reach::plain, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const batch::PeerAddress address = peer_address(row(c.host), c.can_encrypt, paired.store.get(), c.only_encrypted);
    EXPECT_EQ(address.reach, c.reach);
    EXPECT_EQ(address.only_encrypted, c.only_encrypted);
    EXPECT_EQ(address.pinned.has_value(), c.pinned);
    if (c.pinned) {
      EXPECT_EQ(address.pinned->id, paired.id);
    }
    const std::string refusal = plain_refusal(address, row(c.host), c.can_encrypt, c.only_encrypted);
    EXPECT_EQ(!refusal.empty(), c.refused) << refusal;
  }
  EXPECT_EQ(plain_refusal(peer_address(row("10.0.0.5"), true, nullptr, true), row("10.0.0.5"), true, true),
            refused_phone);
}

}  // namespace
}  // namespace vantrel::app
