/*
 * Checks which address texts count as private and what local address is reported, with and without
 * a usable route. The classifier gets plain strings and must answer false for malformed ones,
 * while the address lookup must return loopback when its probe fails.
 */
#include "core/security.h"

#include <gtest/gtest.h>

#include "core/net/socket.h"

namespace vantrel {
namespace {

TEST(Security, PrivateAddressTable) {
  const std::pair<const char*, bool> cases[] = {
      // The admitted and refused hosts of the receiver.
      {"192.168.1.20", true}, {"10.1.2.3", true}, {"172.31.255.255", true}, {"169.254.10.10", true},
      {"127.0.0.1", true}, {"172.32.0.1", false}, {"100.64.0.1", false}, {"203.0.113.5", false},
      // Edges of each IPv4 network.
      {"10.0.0.0", true}, {"10.255.255.255", true}, {"9.255.255.255", false}, {"11.0.0.0", false},
      {"172.16.0.0", true}, {"172.15.255.255", false}, {"192.168.0.0", true}, {"192.167.255.255", false},
      {"192.169.0.0", false}, {"169.254.0.0", true}, {"169.255.0.0", false}, {"127.255.255.255", true},
      {"128.0.0.0", false}, {"0.0.0.0", false}, {"255.255.255.255", false},
      // IPv6.
      {"fe80::1", true}, {"fd12:3456::1", true}, {"::1", true}, {"FE80::1", true}, {"febf:ffff::1", true},
      {"fec0::1", false}, {"fc00::", true}, {"fbff::1", false}, {"fe00::1", false}, {"::2", false},
      {"::", false}, {"fe80:0:0:0:0:0:0:1", true}, {"fe80::1%eth0", true}, {"fd00::10.0.0.1", true},
      {"::ffff:192.168.1.5", false}, {"::ffff:127.0.0.1", false}, {"::127.0.0.1", false},
      {"2001:db8::1", false},
      // Not addresses.
      {"", false}, {"not an address", false}, {"localhost", false}, {"192.168.1", false},
      {"192.168.1.256", false}, {"192.168.01.1", false}, {"192.168.1.1.1", false}, {" 10.0.0.1", false},
      {"10.0.0.1 ", false}, {"10.0.0.-1", false}, {"1:2:3:4:5:6:7:8:9", false}, {"fe80::1::2", false},
      {"fe80::g", false}, {"fe80:::1", false}, {"12345::1", false}, {":fe80::1", false}, {"fe80::1%", false},
      {"fe80:0:0:0:0:0:0:0:1", false}, {"10.0.0.1/8", false}, {"::ffff:10.0.0", false},
  };
  // EXPECT lets the remaining rows run after a mismatch, and the streamed address tells which row
  // failed.
  for (const auto& [address, expected] : cases) EXPECT_EQ(security::is_private_ip(address), expected) << address;
}

TEST(Security, LocalAddressFallsBackWithoutARoute) {
  // Neither probe sends anything: one is no address, the other is refused by the system
  // (a broadcast destination needs permission).
  EXPECT_EQ(security::get_local_ip("not-an-address"), "127.0.0.1");
  EXPECT_EQ(security::get_local_ip("255.255.255.255"), "127.0.0.1");
}

TEST(Security, LocalAddressIsDottedIpv4) {
  const std::string address = security::get_local_ip();
  const auto parsed = net::parse_ipv4(address);
  // Stops the test here on unparsable text, since the next check dereferences the optional.
  ASSERT_TRUE(parsed) << address;
  EXPECT_NE(*parsed, 0u);
}

}  // namespace
}  // namespace vantrel
