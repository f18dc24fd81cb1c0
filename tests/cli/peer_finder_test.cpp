#include "cli/peer_finder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantrel::cli {
namespace {

using std::chrono::milliseconds;
using Peers = std::vector<discovery::DiscoveredPeer>;

discovery::DiscoveredPeer peer(const std::string& name, int last) {
  return {name, "10.0.0." + std::to_string(last), 40000 + last, "pc", 1};
}

// What the browse table holds from a given time on.
struct Sight {
  int at_ms;
  Peers seen;
};

struct SearchCase {
  const char* what;
  std::vector<Sight> sights;  // in time order
  int ends_at_ms;             // when the search is over
  std::vector<int> matched;   // the hosts (last byte) found under the name at the end
};

// The search is run as the finder runs it, looking every 100 ms, with a deadline of 3 s and
// a settle time of 1.5 s.
TEST(NameSearch, LooksOnAfterTheFirstMatchSoThatASharedNameIsSeen) {
  const SearchCase cases[] = {
      {"nobody answers: ends at the deadline", {{0, {}}}, 3000, {}},
      {"other names do not end the search early", {{0, {peer("Other", 2)}}}, 3000, {}},
      {"one peer: ends the settle time after it was seen", {{0, {}}, {200, {peer("Twin", 1)}}}, 1700, {1}},
      {"a second peer of the name a moment later is seen too",
       {{0, {}}, {100, {peer("Twin", 1)}}, {600, {peer("Twin", 1), peer("Twin", 3)}}},
       1600,
       {1, 3}},
      {"one answer lost: the next query's answer falls in the settle time",
       {{0, {}}, {100, {peer("Twin", 1)}}, {1200, {peer("Twin", 1), peer("Twin", 3)}}},
       1600,
       {1, 3}},
      {"a match just before the deadline still gets its settle time",
       {{0, {}}, {2900, {peer("Twin", 1)}}, {3300, {peer("Twin", 1), peer("Twin", 3)}}},
       4400,
       {1, 3}},
      {"names are compared exactly", {{0, {peer("twin", 1), peer("Twin ", 2), peer("Twin", 3)}}}, 1500, {3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto start = NameSearch::Clock::time_point{} + std::chrono::hours(1);
    NameSearch search("Twin", start + milliseconds(3000), milliseconds(1500));
    Peers seen;
    int now_ms = 0;
    std::size_t next = 0;
    bool over = false;
    for (; now_ms <= 10000; now_ms += 100) {
      while (next < c.sights.size() && c.sights[next].at_ms <= now_ms) seen = c.sights[next++].seen;
      if (search.end(seen, start + milliseconds(now_ms)) <= start + milliseconds(now_ms)) {
        over = true;
        break;
      }
    }
    ASSERT_TRUE(over);
    EXPECT_EQ(now_ms, c.ends_at_ms);
    std::vector<int> matched;
    for (const auto& p : search.matches(seen)) matched.push_back(p.port - 40000);
    EXPECT_EQ(matched, c.matched);
  }
}

}  // namespace
}  // namespace vantrel::cli
