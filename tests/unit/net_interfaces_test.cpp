// The interface listing: filtering, grouping, ordering and formatting over listings no machine
// has, and the same rules holding for this machine's own listing.
#include <arpa/inet.h>
#include <linux/if_addr.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <bit>
#include <set>

#include <nlohmann/json.hpp>

#include "downloader/net_interfaces.h"

namespace quilvo {

// Failures show the address as text, not as bytes.
void PrintTo(const KernelAddress& k, std::ostream* os) {
  AdapterAddress a;
  a.family = k.family;
  a.bytes = k.bytes;
  *os << "{index " << k.index << ", family " << k.family << ", " << address_text(a).value_or("?") << ", label \""
      << k.label << "\", flags 0x" << std::hex << k.flags << std::dec << "}";
}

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

// The messages of the address dump as the socket hands them over: the kernel writes them in the
// machine's byte order, so these fixtures hold little-endian lengths, types and words.
static_assert(std::endian::native == std::endian::little, "the address fixtures are little-endian");

KernelAddress kernel_address(int index, int family, const std::string& text, std::string label, std::uint32_t flags) {
  KernelAddress k;
  k.index = index;
  k.family = family;
  k.bytes = addr(text).bytes;
  k.label = std::move(label);
  k.flags = flags;
  return k;
}

TEST(NetInterfaces, ReadsOneAddressMessage) {
  struct Case {
    const char* what;
    std::vector<unsigned char> payload;  // what follows the netlink header
    std::optional<KernelAddress> want;
  };
  const std::vector<Case> cases = {
      {"IPv4 with a peer: the local address, its label and flags",
       {AF_INET, 32, 0x80,        0, 3,   0,   0,   0,                     // ifaddrmsg: permanent, device 3
        8,       0,  IFA_ADDRESS, 0, 10,  0,   0,   1,                     // the peer
        8,       0,  IFA_LOCAL,   0, 10,  0,   0,   2,                     // ours
        11,      0,  IFA_LABEL,   0, 'e', 't', 'h', '0', ':', '1', 0, 0},  // "eth0:1", its NUL, padding
       kernel_address(3, AF_INET, "10.0.0.2", "eth0:1", 0x80)},
      {"IPv4 without a local address; a label without its NUL",
       {AF_INET, 24, 0, 0, 1, 0, 0, 0, 6, 0, IFA_LABEL, 0, 'l', 'o', 0, 0, 8, 0, IFA_ADDRESS, 0, 192, 168, 1, 20},
       kernel_address(1, AF_INET, "192.168.1.20", "lo", 0)},
      {"IPv6: IFA_FLAGS holds the whole word, beyond ifa_flags' 8 bits",
       {AF_INET6, 64, 0x40,        0, 0x02, 0x01, 0,    0,  // tentative, device 258
        20,       0,  IFA_ADDRESS, 0, 0x20, 0x01, 0x0d, 0xb8, 0,         0, 0,    0,    0, 0,
        0,        0,  0,           0, 0,    0x20, 8,    0,    IFA_FLAGS, 0, 0x40, 0x02, 0, 0},
       kernel_address(258, AF_INET6, "2001:db8::20", "", 0x240)},
      {"shorter than an ifaddrmsg", {AF_INET, 24, 0, 0, 3, 0, 0}, std::nullopt},
      {"no address at all", {AF_INET, 24, 0, 0, 3, 0, 0, 0, 8, 0, IFA_LABEL, 0, 'e', 't', 'h', 0}, std::nullopt},
      {"an address too short for its family",
       {AF_INET6, 64, 0, 0, 2, 0, 0, 0, 8, 0, IFA_ADDRESS, 0, 10, 0, 0, 1},
       std::nullopt},
      {"a family without addresses of its own",
       {AF_PACKET, 0, 0, 0, 2, 0, 0, 0, 8, 0, IFA_ADDRESS, 0, 10, 0, 0, 1},
       std::nullopt},
      {"an attribute running past the end ends the reading; what came before stands",
       {AF_INET, 24, 0, 0, 3, 0, 0, 0, 8, 0, IFA_ADDRESS, 0, 10, 0, 0, 5, 8, 0, IFA_LOCAL, 0, 10, 0},
       kernel_address(3, AF_INET, "10.0.0.5", "", 0)},
      {"an attribute shorter than its own header ends the reading",
       {AF_INET, 24, 0, 0, 3, 0, 0, 0, 2, 0, IFA_LABEL, 0, 8, 0, IFA_ADDRESS, 0, 10, 0, 0, 5},
       std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_address_message(c.payload), c.want) << c.what;
    // The same bytes one past an aligned start.
    std::vector<unsigned char> shifted(c.payload.size() + 1);
    std::copy(c.payload.begin(), c.payload.end(), shifted.begin() + 1);
    EXPECT_EQ(parse_address_message(std::span(shifted).subspan(1)), c.want) << c.what << " (unaligned)";
  }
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
