#include "core/vision/discovery/host_scope.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvane::vision::discovery {
namespace {

IpAddress host_ip(const std::string& text) {
  const auto address = IpAddress::parse(text);
  EXPECT_TRUE(address.has_value()) << text;
  return address.value_or(IpAddress{});
}

LocalNet net(const std::string& address, std::uint8_t prefix) { return {host_ip(address), prefix, 0}; }

const char* name(HostScope scope) {
  switch (scope) {
    case HostScope::InScope: return "InScope";
    case HostScope::Public: return "Public";
    case HostScope::Reserved: return "Reserved";
    case HostScope::OffSubnet: return "OffSubnet";
  }
  return "?";
}

TEST(HostScope, OutcomesKeepTheirBytes) {
  EXPECT_EQ(static_cast<int>(HostScope::InScope), 255);
  EXPECT_EQ(static_cast<int>(HostScope::Public), 0);
  EXPECT_EQ(static_cast<int>(HostScope::Reserved), 1);
  EXPECT_EQ(static_cast<int>(HostScope::OffSubnet), 2);
}

TEST(HostScope, ClassifiesAgainstTheStationNetworks) {
  const std::vector<LocalNet> one_v4{net("192.168.1.10", 24)};
  const std::vector<LocalNet> none;
  const std::vector<LocalNet> prefix_zero{net("10.1.2.3", 0)};
  const std::vector<LocalNet> with_v6{net("192.168.1.10", 24), net("fe80::10", 64), net("fd00:1::1", 48)};
  const std::vector<LocalNet> long_prefix{net("192.168.1.10", 40), net("fd00:1::1", 200)};
  struct Case {
    const char* address;
    const std::vector<LocalNet>* nets;
    HostScope scope;
  };
  const Case cases[] = {
      {"192.168.1.64", &one_v4, HostScope::InScope},
      {"192.168.1.10", &one_v4, HostScope::Reserved},
      {"192.168.2.5", &one_v4, HostScope::OffSubnet},
      {"10.0.0.5", &one_v4, HostScope::OffSubnet},
      {"8.8.8.8", &one_v4, HostScope::Public},
      {"172.32.0.1", &one_v4, HostScope::Public},
      {"172.15.0.1", &one_v4, HostScope::Public},
      {"172.16.0.1", &one_v4, HostScope::OffSubnet},
      {"172.31.255.1", &one_v4, HostScope::OffSubnet},
      {"127.0.0.1", &one_v4, HostScope::Reserved},
      {"239.255.255.250", &one_v4, HostScope::Reserved},
      {"224.0.0.1", &one_v4, HostScope::Reserved},
      {"0.0.0.0", &one_v4, HostScope::Reserved},
      {"255.255.255.255", &one_v4, HostScope::Reserved},
      {"255.255.255.254", &one_v4, HostScope::Public},
      {"240.0.0.1", &one_v4, HostScope::Public},
      {"100.64.0.1", &one_v4, HostScope::Public},
      {"192.0.2.7", &one_v4, HostScope::Reserved},
      {"192.0.3.7", &one_v4, HostScope::Public},
      {"198.51.100.1", &one_v4, HostScope::Reserved},
      {"198.18.0.1", &one_v4, HostScope::Public},
      {"203.0.113.9", &one_v4, HostScope::Reserved},
      {"203.0.114.9", &one_v4, HostScope::Public},
      {"169.254.3.4", &one_v4, HostScope::OffSubnet},
      {"169.253.3.4", &one_v4, HostScope::Public},
      {"fe80::1", &one_v4, HostScope::OffSubnet},
      // No networks at all.
      {"192.168.1.64", &none, HostScope::OffSubnet},
      {"8.8.8.8", &none, HostScope::Public},
      {"fd00::5", &none, HostScope::OffSubnet},
      {"::1", &none, HostScope::Reserved},
      // Prefix length 0 holds every private address of its family, but its own.
      {"192.168.77.1", &prefix_zero, HostScope::InScope},
      {"169.254.1.1", &prefix_zero, HostScope::InScope},
      {"10.1.2.3", &prefix_zero, HostScope::Reserved},
      {"8.8.8.8", &prefix_zero, HostScope::Public},
      {"fd00::5", &prefix_zero, HostScope::OffSubnet},
      // IPv6 networks judge IPv6 addresses only.
      {"fe80::1", &with_v6, HostScope::InScope},
      {"fe80::10", &with_v6, HostScope::Reserved},
      {"fe80:0:0:1::1", &with_v6, HostScope::OffSubnet},
      {"fd00:1:0:ff::9", &with_v6, HostScope::InScope},
      {"fd00:2::9", &with_v6, HostScope::OffSubnet},
      {"fc00::9", &with_v6, HostScope::OffSubnet},
      {"febf::1", &with_v6, HostScope::OffSubnet},
      {"fec0::1", &with_v6, HostScope::Public},
      {"2001:db8::1", &with_v6, HostScope::Public},
      {"::", &with_v6, HostScope::Reserved},
      {"::1", &with_v6, HostScope::Reserved},
      {"ff02::1", &with_v6, HostScope::Reserved},
      {"::ffff:192.168.1.64", &with_v6, HostScope::Public},
      {"::ffff:127.0.0.1", &with_v6, HostScope::Public},
      {"192.168.1.64", &with_v6, HostScope::InScope},
      // Prefix lengths past the family's size count as the full length.
      {"192.168.1.11", &long_prefix, HostScope::OffSubnet},
      {"fd00:1::2", &long_prefix, HostScope::OffSubnet},
      {"fd00:1::1", &long_prefix, HostScope::Reserved},
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(name(classify_host_scope(host_ip(c.address), *c.nets)), name(c.scope)) << c.address;
  }
}

TEST(HostScope, PrefixBitsInsideAByte) {
  const std::vector<LocalNet> nets{net("10.0.0.129", 25)};
  EXPECT_EQ(classify_host_scope(host_ip("10.0.0.200"), nets), HostScope::InScope);
  EXPECT_EQ(classify_host_scope(host_ip("10.0.0.127"), nets), HostScope::OffSubnet);
}

TEST(HostScope, ParsesOnlyAddressLiterals) {
  const struct {
    const char* text;
    std::optional<std::string> canonical;
  } cases[] = {
      {"192.168.1.5", "192.168.1.5"},
      {"fd79:0::1", "fd79::1"},
      {"::ffff:10.0.0.1", "::ffff:10.0.0.1"},
      {"camera-7.local", std::nullopt},
      {"[fe80::1]", std::nullopt},
      {"fe80::1%eth0", std::nullopt},
      {" 192.168.1.5", std::nullopt},
      {"192.168.1", std::nullopt},
      {"192.168.1.256", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto address = IpAddress::parse(c.text);
    EXPECT_EQ(address ? std::optional(address->text()) : std::nullopt, c.canonical) << c.text;
  }
  EXPECT_FALSE(IpAddress::parse(std::string_view("10.0.0.1\0", 9)).has_value());
}

TEST(SplitHostPort, Cases) {
  const struct {
    const char* text;
    HostPort expected;
  } cases[] = {
      {"192.168.1.64:8080", {"192.168.1.64", 8080}},
      {"  192.168.1.64  ", {"192.168.1.64", std::nullopt}},
      {"[fe80::1]:554", {"fe80::1", 554}},
      {"[fe80::1]", {"fe80::1", std::nullopt}},
      {"[fe80::1]x:554", {"fe80::1", std::nullopt}},
      {"[fe80::1]:abc", {"fe80::1", std::nullopt}},
      {"[fe80::1", {"[fe80::1", std::nullopt}},
      {"fe80::1", {"fe80::1", std::nullopt}},
      {"camera-7:99999", {"camera-7:99999", std::nullopt}},
      {"camera-7:", {"camera-7:", std::nullopt}},
      {"camera-7", {"camera-7", std::nullopt}},
      {"camera-7:+80", {"camera-7", 80}},
      {"camera-7:+", {"camera-7:+", std::nullopt}},
      {"camera-7:-1", {"camera-7:-1", std::nullopt}},
      {"camera-7:0", {"camera-7", 0}},
      {"camera-7:65535", {"camera-7", 65535}},
      {"camera-7:65536", {"camera-7:65536", std::nullopt}},
      {"camera-7:8 0", {"camera-7:8 0", std::nullopt}},
      {":80", {"", 80}},
      {"", {"", std::nullopt}},
      {"\u3000cam:81\u00a0", {"cam", 81}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_host_port(c.text), c.expected) << c.text;
}

TEST(BracketIpv6Host, Cases) {
  EXPECT_EQ(bracket_ipv6_host("fe80::1"), "[fe80::1]");
  EXPECT_EQ(bracket_ipv6_host("[fe80::1]"), "[fe80::1]");
  EXPECT_EQ(bracket_ipv6_host("192.168.1.64"), "192.168.1.64");
  EXPECT_EQ(bracket_ipv6_host("camera-7"), "camera-7");
  EXPECT_EQ(bracket_ipv6_host(""), "");
}

}  // namespace
}  // namespace corvane::vision::discovery
