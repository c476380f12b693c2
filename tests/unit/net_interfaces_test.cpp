// The interface listing: filtering, grouping, ordering and formatting over listings no machine
// has, and the same rules holding for this machine's own listing.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <set>

#include "downloader/net_interfaces.h"

namespace quilvo {
namespace {

AdapterAddress addr(const std::string& text, bool preferred = true) {
  AdapterAddress a;
  a.preferred = preferred;
  if (inet_pton(AF_INET, text.c_str(), a.bytes.data()) == 1) {
    a.family = AF_INET;
  } else {
    EXPECT_EQ(inet_pton(AF_INET6, text.c_str(), a.bytes.data()), 1) << text;
    a.family = AF_INET6;
  }
  return a;
}

Adapter adapter(const std::string& name, std::vector<AdapterAddress> unicast, std::array<unsigned char, 8> hw = {}) {
  Adapter a;
  a.display_name = a.identifier = name;
  a.hardware = hw;
  a.unicast = std::move(unicast);
  return a;
}

// The same listing for both reads, as a steady system gives it.
AdapterListing steady(std::vector<Adapter> adapters) {
  return [adapters = std::move(adapters)](bool) { return std::optional<std::vector<Adapter>>(adapters); };
}

std::string json_of(const std::vector<NetInterface>& list) { return net_interfaces_json(list).dump(); }

TEST(NetInterfaces, AddressTextIsTheRfc5952Form) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"10.0.0.5", "10.0.0.5"},
      {"2001:DB8:0:0:8:800:200C:417A", "2001:db8::8:800:200c:417a"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // of equal runs, the first
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},                 // the longest run, wherever it is
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // one zero group stays
      {"::ffff:192.0.2.1", "::ffff:192.0.2.1"},          // IPv4-mapped keeps its dotted tail
      {"::2", "::2"},                                    // not the old IPv4-compatible "::0.0.0.2"
      {"::", "::"},
      {"2001:db8::", "2001:db8::"},
      {"fd00:0000:0000:0000:0000:0000:0000:0001", "fd00::1"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(address_text(addr(in)), want) << in;
  AdapterAddress other;
  other.family = AF_PACKET;
  EXPECT_EQ(address_text(other), std::nullopt);
}

TEST(NetInterfaces, FiltersGroupsOrdersAndFormatsAListing) {
  const std::vector<Adapter> listing = {
      adapter("Wi-Fi", {addr("fe80::1c2b:3d4e:5f60:7a8b"), addr("2001:db8::20"), addr("192.168.1.20")},
              {0xa4, 0x5e, 0x60, 0x01, 0x02, 0x03}),
      adapter("vEthernet (Default Switch)", {addr("172.20.0.1")}, {0x00, 0x15, 0x5d, 0x00, 0x00, 0x01}),
      adapter("Ethernet", {addr("10.0.0.5")}, {0x0a, 0x0b, 0x00, 0x01, 0xfe, 0x10, 0x77, 0x88}),
      adapter("Ethernet 2", {addr("10.0.0.6")}, {1, 2, 3, 4, 5, 6}),
      adapter("Loopback", {addr("127.0.0.1"), addr("127.8.9.10"), addr("::1")}),
      adapter("LinkOnly", {addr("169.254.1.1"), addr("fe80::1")}),
      adapter("Tentative", {addr("2001:db8::5", false)}),
      adapter("Dup", {addr("2001:db8::7"), addr("10.1.0.1")}, {0x11, 0x11, 0x11, 0x11, 0x11, 0x11}),
      adapter("Mixed", {addr("2001:db8::9", false), addr("10.2.0.1"), addr("::2")}),
      adapter("Dup", {addr("10.1.0.2"), addr("fe80::2")}, {0x22, 0x22, 0x22, 0x22, 0x22, 0x22}),
      adapter("NoAddresses", {}),
  };
  std::vector<Adapter> with_other_family = listing;
  AdapterAddress packet;
  packet.family = AF_PACKET;
  with_other_family.push_back(adapter("Packet", {packet}));

  // Byte-wise names: upper case before lower case, a prefix before its longer names. Same display
  // names make one record: the first adapter's addresses, then the second's, IPv4 first; the MAC of
  // the first. Loopback, link-local, non-preferred and non-IP addresses never show.
  EXPECT_EQ(json_of(interfaces_from_listing(steady(with_other_family))),
            R"js([{"name":"Dup","ips":["10.1.0.1","10.1.0.2","2001:db8::7"],"mac":"11:11:11:11:11:11"},)js"
            R"js({"name":"Ethernet","ips":["10.0.0.5"],"mac":"0A:0B:00:01:FE:10"},)js"
            R"js({"name":"Ethernet 2","ips":["10.0.0.6"],"mac":"01:02:03:04:05:06"},)js"
            R"js({"name":"Mixed","ips":["10.2.0.1","::2"],"mac":"00:00:00:00:00:00"},)js"
            R"js({"name":"Wi-Fi","ips":["192.168.1.20","2001:db8::20"],"mac":"A4:5E:60:01:02:03"},)js"
            R"js({"name":"vEthernet (Default Switch)","ips":["172.20.0.1"],"mac":"00:15:5D:00:00:01"}])js");

  // Nothing usable, or no listing at all: an empty list.
  EXPECT_TRUE(interfaces_from_listing(steady({listing[4], listing[5], listing[6]})).empty());
  EXPECT_TRUE(interfaces_from_listing([](bool) { return std::optional<std::vector<Adapter>>(); }).empty());
  EXPECT_EQ(net_interfaces_json({}).dump(), "[]");
}

TEST(NetInterfaces, HardwareAddressComesFromTheFirstMatchingAdapterOfTheSecondListing) {
  const std::array<unsigned char, 8> a{0xaa, 0, 0, 0, 0, 1}, b{0xbb, 0, 0, 0, 0, 2};
  auto renamed = [](std::string display, std::string identifier, std::array<unsigned char, 8> hw) {
    Adapter x = adapter(display, {}, hw);
    x.identifier = std::move(identifier);
    return x;
  };
  struct Case {
    const char* what;
    std::optional<std::vector<Adapter>> second;
    std::optional<std::string> mac;
  };
  const std::vector<Case> cases = {
      {"second listing fails", std::nullopt, std::nullopt},
      {"no adapter of that name", std::vector<Adapter>{renamed("x", "y", a)}, std::nullopt},
      {"identifier when the display name differs", std::vector<Adapter>{renamed("x", "eth7", a)}, "AA:00:00:00:00:01"},
      {"the first adapter that matches either way wins",
       std::vector<Adapter>{renamed("x", "eth7", a), renamed("eth7", "z", b)}, "AA:00:00:00:00:01"},
      {"an identifier that is not text ends the search",
       std::vector<Adapter>{renamed("x", "id\xff", a), renamed("eth7", "eth7", b)}, std::nullopt},
  };
  for (const auto& c : cases) {
    AdapterListing listing = [&](bool with_addresses) -> std::optional<std::vector<Adapter>> {
      if (with_addresses) return std::vector<Adapter>{adapter("eth7", {addr("10.0.0.7")})};
      return c.second;
    };
    const auto list = interfaces_from_listing(listing);
    ASSERT_EQ(list.size(), 1u) << c.what;
    EXPECT_EQ(list[0].ips, std::vector<std::string>{"10.0.0.7"}) << c.what;
    EXPECT_EQ(list[0].mac, c.mac) << c.what;
  }
}

TEST(NetInterfaces, NameThatIsNotTextStillGivesARecord) {
  const auto list = interfaces_from_listing(steady({adapter("et\xffh", {addr("10.0.0.8")}, {0, 0, 0, 0, 0, 0x0a})}));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, "et\xEF\xBF\xBDh");
  EXPECT_EQ(list[0].mac, "00:00:00:00:00:0A");
  EXPECT_EQ(json_of(list), "[{\"name\":\"et\xEF\xBF\xBDh\",\"ips\":[\"10.0.0.8\"],\"mac\":\"00:00:00:00:00:0A\"}]");
}

// This machine's listing obeys the same rules; the namespace test compares it address by address.
TEST(NetInterfaces, SystemListingKeepsTheRules) {
  const auto list = list_system_interfaces();
  std::set<std::string> names;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto& ni = list[i];
    EXPECT_TRUE(names.insert(ni.name).second) << "repeated name " << ni.name;
    if (i > 0) {
      EXPECT_LT(list[i - 1].name, ni.name);
    }
    ASSERT_FALSE(ni.ips.empty()) << ni.name;
    bool seen_v6 = false;
    for (const auto& ip : ni.ips) {
      in6_addr buf{};
      const bool v4 = inet_pton(AF_INET, ip.c_str(), &buf) == 1;
      EXPECT_TRUE(v4 || inet_pton(AF_INET6, ip.c_str(), &buf) == 1) << ip;
      EXPECT_FALSE(v4 && seen_v6) << ni.name << ": IPv4 after IPv6";
      seen_v6 = seen_v6 || !v4;
      EXPECT_FALSE(ip.rfind("127.", 0) == 0 || ip == "::1" || ip.rfind("169.254.", 0) == 0 || ip.rfind("fe80:", 0) == 0)
          << ni.name << " lists " << ip;
    }
    ASSERT_TRUE(ni.mac.has_value()) << ni.name;
    ASSERT_EQ(ni.mac->size(), 17u);
    for (std::size_t k = 0; k < 17; ++k) {
      const char c = (*ni.mac)[k];
      if (k % 3 == 2) {
        EXPECT_EQ(c, ':');
      } else {
        EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) << *ni.mac;
      }
    }
  }
}

}  // namespace
}  // namespace quilvo
