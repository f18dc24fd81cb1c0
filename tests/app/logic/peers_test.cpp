#include "app/logic/peers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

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

TEST(PeerSnapshotTest, EmptySnapshotShowsOnlyThePlaceholderAndHeldSnapshotsStayAsTheyWere) {
  PeerSnapshot snapshot;
  EXPECT_TRUE(snapshot.latest()->rows.empty());
  EXPECT_EQ(snapshot.latest()->placeholder, "No peers found yet…");

  const auto shown = snapshot.store({{"A", "10.0.0.1", 1, "pc"}, {"B", "10.0.0.2", 2, "android"}});
  ASSERT_EQ(shown->rows.size(), 2u);
  EXPECT_EQ(shown->rows[1].name, "B") << "discovery order is kept";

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

}  // namespace
}  // namespace vantrel::app
