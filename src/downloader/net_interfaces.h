#pragma once
// The machine's network interfaces with their usable addresses and hardware address.
//
// The records are built in two layers: the platform layer reads an adapter listing (per adapter a
// display name, an identifier, the hardware-address field and the unicast addresses with their
// duplicate-address-detection state), and the record builder filters, groups, orders and formats
// it. The builder is kept apart so the rules can be checked against listings no machine has.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "downloader/records.h"

namespace quilvo {

// One unicast address of an adapter.
struct AdapterAddress {
  int family = 0;                         // AF_INET, AF_INET6 or anything else
  std::array<unsigned char, 16> bytes{};  // network order; the first 4 for AF_INET
  bool preferred = true;                  // false while tentative, duplicate, deprecated or invalid
};

// One adapter as the platform reports it. On Linux the display name and the identifier are both
// the interface name (the display name as lossy UTF-8, the identifier as the raw bytes).
struct Adapter {
  std::string display_name;
  std::string identifier;
  std::array<unsigned char, 8> hardware{};  // the hardware-address field, zero past its length
  std::vector<AdapterAddress> unicast;
};

// One address of the kernel's table, as an rtnetlink address dump reports it.
struct KernelAddress {
  int index = 0;                          // the device's index
  int family = 0;                         // AF_INET, AF_INET6
  std::array<unsigned char, 16> bytes{};  // network order: the local address, else the address
  std::string label;                      // IPv4 only: getifaddrs names an IPv4 address by its label ("eth0:1")
  std::uint32_t flags = 0;                // IFA_F_*: the whole word when the message carries it
  bool operator==(const KernelAddress&) const = default;
};

// Reads one RTM_NEWADDR message from what follows its netlink header (nlmsg_len less the header):
// the ifaddrmsg, then its attributes. None when that is shorter than an ifaddrmsg or names no
// address of its family. An attribute that runs past the end ends the reading; what came before it
// stands. Pure; the bytes need not be aligned.
std::optional<KernelAddress> parse_address_message(std::span<const unsigned char> payload);

// Reads the listing; none when the system's query failed. Without addresses, only the adapters
// and their hardware addresses are read (what the hardware-address look-up needs).
using AdapterListing = std::function<std::optional<std::vector<Adapter>>(bool with_addresses)>;

// The Linux listing: getifaddrs for adapters, addresses and hardware addresses, and an rtnetlink
// address dump for the flags that say whether an address is preferred.
std::optional<std::vector<Adapter>> read_system_adapters(bool with_addresses);

// The records a listing yields, ordered by name. Never fails: a failed first listing gives none.
std::vector<NetInterface> interfaces_from_listing(const AdapterListing& listing);

// The machine's network interfaces, ordered by name; empty when the listing fails.
std::vector<NetInterface> list_system_interfaces();

// Whether a text is a whole IPv4 address, or a whole IPv4 or IPv6 address.
bool is_ipv4_text(const std::string& s);
bool is_ip_text(const std::string& s);

// Address text: dotted decimal for IPv4, the RFC 5952 form for IPv6 (IPv4-mapped ones end in
// dotted decimal). None for another family.
std::optional<std::string> address_text(const AdapterAddress& address);

// "0A:1B:..." from the first six bytes of the field: always 17 characters.
std::string format_mac(const std::array<unsigned char, 8>& hardware);

// The list as list_interfaces returns it: [{"name","ips","mac"}], "mac" null when unknown.
nlohmann::ordered_json net_interfaces_json(const std::vector<NetInterface>& list);

}  // namespace quilvo
