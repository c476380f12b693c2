/*
 * Builds the interface list from two kernel reads: getifaddrs gives names, hardware addresses and
 * addresses, and an rtnetlink dump gives each address its device index and state flags.
 * read_system_adapters joins the two into adapters. interfaces_from_listing then drops unusable
 * addresses, groups the rest by name, turns them into text and calls the listing again, without
 * addresses, for each record's hardware address. If either read fails in the first listing, the
 * result is empty, not partial. Nothing is kept between calls.
 */
#include "downloader/net_interfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>

#include <nlohmann/json.hpp>

#include "downloader/file_naming.h"
#include "downloader/file_ops.h"

namespace quilvo {

namespace {

// ---- The address dump: which addresses are preferred, and on which device ----

bool copy_address(int family, const void* data, std::size_t len, std::array<unsigned char, 16>& out) {
  // Another family wants 0 bytes and is refused. Input longer than needed is accepted and its tail
  // ignored.
  const std::size_t want = family == AF_INET ? 4 : family == AF_INET6 ? 16 : 0;
  if (want == 0 || len < want) return false;
  // Bytes 4 to 15 of an IPv4 address must be zero, because read_system_adapters compares all 16
  // bytes.
  out.fill(0);
  std::memcpy(out.data(), data, want);
  return true;
}

enum class DumpResult { Ok, Interrupted, Failed };

// One RTM_GETADDR dump. A dump the kernel marks as interrupted (the table changed under it) is
// reported so the caller can ask again.
DumpResult dump_addresses_once(std::vector<KernelAddress>& out) {
  Fd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!fd.valid()) return DumpResult::Failed;
  // The kernel answers at once; the time-out only keeps a broken socket from hanging the caller.
  timeval tv{2, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  struct {
    nlmsghdr nh;
    ifaddrmsg ifa;
  } req{};
  constexpr std::uint32_t kSeq = 1;
  req.nh.nlmsg_len = NLMSG_LENGTH(sizeof(ifaddrmsg));
  req.nh.nlmsg_type = RTM_GETADDR;
  req.nh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.nh.nlmsg_seq = kSeq;
  // AF_UNSPEC makes one dump cover IPv4 and IPv6.
  req.ifa.ifa_family = AF_UNSPEC;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), &req, req.nh.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
    return DumpResult::Failed;

  std::vector<std::uint32_t> storage(16384);  // 64 KiB, aligned for the headers
  char* const buf = reinterpret_cast<char*>(storage.data());
  const std::size_t buf_len = storage.size() * sizeof(std::uint32_t);
  bool interrupted = false;
  // The answer may span several datagrams, each holding several messages. Only NLMSG_DONE ends the
  // loop with a usable list.
  for (;;) {
    sockaddr_nl from{};
    iovec iov{buf, buf_len};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    const ssize_t got = ::recvmsg(fd.get(), &msg, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return DumpResult::Failed;
    }
    // A truncated datagram has lost messages for good, so the list would silently miss addresses.
    if (got == 0 || (msg.msg_flags & MSG_TRUNC) != 0) return DumpResult::Failed;
    if (from.nl_pid != 0) continue;  // not from the kernel

    std::size_t off = 0;
    const auto total = static_cast<std::size_t>(got);
    while (off + sizeof(nlmsghdr) <= total) {
      const auto* h = reinterpret_cast<const nlmsghdr*>(buf + off);
      // Checked before the length is used: one below the header size would make the payload length
      // below wrap around, and one past the datagram would read stale buffer bytes.
      if (h->nlmsg_len < sizeof(nlmsghdr) || h->nlmsg_len > total - off) return DumpResult::Failed;
      // Advancing here lets every `continue` below move on to the next message. Padding may carry
      // `off` past `total`, which just ends the inner loop.
      off += NLMSG_ALIGN(h->nlmsg_len);
      if (h->nlmsg_seq != kSeq) continue;
      // Remembered rather than returned at once: the verdict is given when the dump's end is
      // reached.
      if ((h->nlmsg_flags & NLM_F_DUMP_INTR) != 0) interrupted = true;
      if (h->nlmsg_type == NLMSG_DONE) return interrupted ? DumpResult::Interrupted : DumpResult::Ok;
      if (h->nlmsg_type == NLMSG_ERROR) return DumpResult::Failed;
      if (h->nlmsg_type != RTM_NEWADDR) continue;
      const auto* payload = static_cast<const unsigned char*>(NLMSG_DATA(h));
      if (auto address = parse_address_message({payload, h->nlmsg_len - NLMSG_HDRLEN}))
        out.push_back(std::move(*address));
    }
  }
}

std::optional<std::vector<KernelAddress>> dump_addresses() {
  for (int attempt = 0; attempt < 3; ++attempt) {
    // A fresh list for each attempt, so addresses from an interrupted dump do not mix with those
    // of the next one.
    std::vector<KernelAddress> out;
    switch (dump_addresses_once(out)) {
      case DumpResult::Ok: return out;
      case DumpResult::Failed: return std::nullopt;
      // Leaves the switch, not the loop, so the next attempt runs. Three interrupted dumps count
      // as a failure.
      case DumpResult::Interrupted: break;
    }
  }
  return std::nullopt;
}

// ---- The record builder ----

bool is_taken(const AdapterAddress& a) {
  if (!a.preferred) return false;
  const auto& b = a.bytes;
  // Leaves out link-local 169.254.x.x and loopback 127.x.x.x.
  if (a.family == AF_INET) return !(b[0] == 169 && b[1] == 254) && b[0] != 127;
  if (a.family == AF_INET6) {
    if (b[0] == 0xfe && b[1] == 0x80) return false;
    static constexpr std::array<unsigned char, 16> kLoopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return b != kLoopback;
  }
  return false;
}

// The first adapter whose display name, or else whose identifier, is the record's name.
std::optional<std::string> hardware_address_of(const AdapterListing& listing, const std::string& name) {
  // Hardware addresses need no address dump, so a failing dump cannot affect this look-up.
  const auto adapters = listing(false);
  if (!adapters) return std::nullopt;
  for (const auto& a : *adapters) {
    if (lossy_utf8(a.display_name) == name) return format_mac(a.hardware);
    // An identifier that is not valid UTF-8 ends the whole search, not just this adapter's turn.
    // The display name is compared first, so such an adapter can still be found by its lossy name.
    if (!is_valid_utf8(a.identifier)) return std::nullopt;
    if (a.identifier == name) return format_mac(a.hardware);
  }
  return std::nullopt;
}

}  // namespace

std::optional<KernelAddress> parse_address_message(std::span<const unsigned char> payload) {
  ifaddrmsg ifa{};
  if (payload.size() < sizeof ifa) return std::nullopt;
  std::memcpy(&ifa, payload.data(), sizeof ifa);
  KernelAddress ka;
  ka.index = static_cast<int>(ifa.ifa_index);
  ka.family = ifa.ifa_family;
  ka.flags = ifa.ifa_flags;
  bool have_local = false, have_address = false;
  std::array<unsigned char, 16> local{}, address{};
  // Attributes follow the header, each padded to 4 bytes. Headers are copied out, as the bytes
  // need not be aligned.
  for (std::size_t at = NLMSG_ALIGN(sizeof ifa); at + sizeof(rtattr) <= payload.size();) {
    rtattr rta{};
    std::memcpy(&rta, payload.data() + at, sizeof rta);
    // A length under the 4-byte header would wrap `len` around, and a length of 0 would keep `at`
    // in place forever.
    if (rta.rta_len < sizeof(rtattr) || rta.rta_len > payload.size() - at) break;
    const unsigned char* data = payload.data() + at + RTA_LENGTH(0);
    // For an IPv4 address rta_len is 8: 4 bytes of header leave a `len` of 4, and `at` moves on by
    // 8.
    const std::size_t len = rta.rta_len - RTA_LENGTH(0);
    switch (rta.rta_type) {
      case IFA_LOCAL: have_local = copy_address(ka.family, data, len, local); break;
      case IFA_ADDRESS: have_address = copy_address(ka.family, data, len, address); break;
      case IFA_LABEL: {
        const auto* text = reinterpret_cast<const char*>(data);
        // strnlen stops at the terminator or at the attribute's end, so a label without a
        // terminator is not read past its bytes.
        ka.label.assign(text, strnlen(text, len));
        break;
      }
      case IFA_FLAGS:  // the full flag word; ifa_flags holds only its low 8 bits
        if (len >= sizeof(std::uint32_t)) std::memcpy(&ka.flags, data, sizeof(std::uint32_t));
        break;
      default: break;
    }
    at += RTA_ALIGN(rta.rta_len);
  }
  // As getifaddrs does: the local address when there is one (the other is then the peer's).
  if (!have_local && !have_address) return std::nullopt;
  ka.bytes = have_local ? local : address;
  return ka;
}

std::optional<std::string> address_text(const AdapterAddress& address) {
  const auto& b = address.bytes;
  if (address.family == AF_INET)
    return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." + std::to_string(b[3]);
  if (address.family != AF_INET6) return std::nullopt;

  std::array<unsigned, 8> g{};
  // Joins two network-order bytes into one group: 0x20 and 0x01 give 0x2001.
  for (int i = 0; i < 8; ++i) g[i] = (unsigned{b[2 * i]} << 8) | b[2 * i + 1];
  const bool mapped = g[0] == 0 && g[1] == 0 && g[2] == 0 && g[3] == 0 && g[4] == 0 && g[5] == 0xffff;
  if (mapped)
    return "::ffff:" + std::to_string(b[12]) + "." + std::to_string(b[13]) + "." + std::to_string(b[14]) + "." +
           std::to_string(b[15]);

  // RFC 5952: the longest run of two or more zero groups (the first of equal runs) becomes "::".
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    // The strict comparison keeps the first of equally long runs.
    if (j - i > best_len) best = i, best_len = j - i;
    i = j;
  }
  // A single zero group is written as "0", not shortened.
  if (best_len < 2) best = -1;

  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Example: 2001:db8:0:0:1:0:0:1 has two runs of length 2, at groups 2 and 5. The first wins,
  // giving "2001:db8::1:0:0:1". Eight zero groups give just "::".
  for (int i = 0; i < 8;) {
    if (i == best) {
      out += "::";
      i += best_len;
      continue;
    }
    // After "::" the text already ends in a colon, so no separator is added.
    if (!out.empty() && out.back() != ':') out += ':';
    char tmp[4];
    int n = 0;
    unsigned v = g[i];
    // Digits come out lowest first and are reversed below. The body runs at least once so that a
    // zero group prints "0"; a 16-bit group never needs more than the four places of `tmp`.
    do {
      tmp[n++] = kHex[v & 0xf];
      v >>= 4;
    } while (v != 0);
    while (n > 0) out += tmp[--n];
    ++i;
  }
  return out;
}

std::string format_mac(const std::array<unsigned char, 8>& hardware) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Six pairs of digits and five colons. A field left at zero gives "00:00:00:00:00:00", not an
  // absent value.
  out.reserve(17);
  for (int i = 0; i < 6; ++i) {
    if (i > 0) out += ':';
    out += kHex[hardware[i] >> 4];
    out += kHex[hardware[i] & 0xf];
  }
  return out;
}

std::vector<NetInterface> interfaces_from_listing(const AdapterListing& listing) {
  const auto adapters = listing(true);
  if (!adapters) return {};

  std::vector<NetInterface> records;  // in the order their first address was met
  for (const auto& adapter : *adapters) {
    // Stays empty when no address is taken, so an adapter without usable addresses yields no
    // record.
    std::optional<std::size_t> at;  // this adapter's group, found at its first taken address
    for (const auto& address : adapter.unicast) {
      if (!is_taken(address)) continue;
      auto text = address_text(address);
      if (!text) continue;
      if (!at) {
        const std::string name = lossy_utf8(adapter.display_name);
        // Adapters whose names give the same lossy text share one record, and their addresses are
        // joined in it.
        auto it = std::find_if(records.begin(), records.end(), [&](const NetInterface& r) { return r.name == name; });
        if (it == records.end()) {
          records.push_back(NetInterface{name, {}, std::nullopt});
          // push_back may have moved the records, so the iterator is taken anew.
          it = records.end() - 1;
        }
        at = static_cast<std::size_t>(it - records.begin());
      }
      records[*at].ips.push_back(std::move(*text));
    }
  }

  for (auto& r : records) {
    // Puts IPv4 before IPv6 while keeping the listing's order within each.
    std::stable_partition(r.ips.begin(), r.ips.end(), is_ipv4_text);
    // Each record triggers a new listing. If that fails or no longer holds the name, only `mac`
    // stays empty and the record is kept.
    r.mac = hardware_address_of(listing, r.name);
  }
  // std::string compares as unsigned bytes: the byte-wise order of the UTF-8 text.
  std::stable_sort(records.begin(), records.end(),
                   [](const NetInterface& a, const NetInterface& b) { return a.name < b.name; });
  return records;
}

std::optional<std::vector<Adapter>> read_system_adapters(bool with_addresses) {
  ifaddrs* head = nullptr;
  if (::getifaddrs(&head) != 0) return std::nullopt;
  // Frees the list on every return path. Both walks below read names and addresses straight from
  // it.
  std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> guard(head, ::freeifaddrs);

  std::vector<Adapter> adapters;
  std::map<int, std::size_t> by_index;
  for (const ifaddrs* p = head; p != nullptr; p = p->ifa_next) {
    // The first walk takes only AF_PACKET entries, which carry the device index and hardware
    // address, so adapters exist before addresses are attached to them.
    if (p->ifa_addr == nullptr || p->ifa_addr->sa_family != AF_PACKET || p->ifa_name == nullptr) continue;
    const auto* ll = reinterpret_cast<const sockaddr_ll*>(p->ifa_addr);
    if (by_index.count(ll->sll_ifindex) != 0) continue;
    Adapter a;
    a.display_name = a.identifier = p->ifa_name;
    // The reported length is capped at the eight bytes kept. A 6-byte Ethernet address leaves the
    // last two at zero.
    std::memcpy(a.hardware.data(), ll->sll_addr, std::min<std::size_t>(ll->sll_halen, a.hardware.size()));
    // The size before the push is the new adapter's position.
    by_index.emplace(ll->sll_ifindex, adapters.size());
    adapters.push_back(std::move(a));
  }
  if (!with_addresses) return adapters;

  const auto kernel = dump_addresses();
  // Without the dump no address has a known state, so the listing fails rather than call them all
  // preferred.
  if (!kernel) return std::nullopt;
  auto device_name = [&](int index) -> std::string {
    if (auto it = by_index.find(index); it != by_index.end()) return adapters[it->second].identifier;
    char buf[IF_NAMESIZE] = {0};
    // An empty name means the index no longer belongs to a device.
    return ::if_indextoname(static_cast<unsigned>(index), buf) != nullptr ? std::string(buf) : std::string();
  };

  for (const ifaddrs* p = head; p != nullptr; p = p->ifa_next) {
    if (p->ifa_addr == nullptr || p->ifa_name == nullptr) continue;
    const int family = p->ifa_addr->sa_family;
    AdapterAddress address;
    address.family = family;
    if (family == AF_INET)
      copy_address(family, &reinterpret_cast<const sockaddr_in*>(p->ifa_addr)->sin_addr, 4, address.bytes);
    else if (family == AF_INET6)
      copy_address(family, &reinterpret_cast<const sockaddr_in6*>(p->ifa_addr)->sin6_addr, 16, address.bytes);
    else continue;
    // The device and the flags come from the dump. An address the dump does not hold (it came or
    // went between the two reads) has no known state and is left out.
    const std::string name = p->ifa_name;
    auto k = std::find_if(kernel->begin(), kernel->end(), [&](const KernelAddress& ka) {
      // Bytes alone are not enough, as two devices can hold the same address. The label matches
      // IPv4 aliases such as "eth0:1"; IPv6 entries carry no label and match by device name.
      return ka.family == family && ka.bytes == address.bytes && (ka.label == name || device_name(ka.index) == name);
    });
    if (k == kernel->end()) continue;
    // One of these flags is enough: permanent and tentative together (0x80 | 0x40) is not
    // preferred.
    address.preferred = (k->flags & (IFA_F_TENTATIVE | IFA_F_DADFAILED | IFA_F_DEPRECATED)) == 0;

    // Looked up by index, not by name, so an address labelled "eth0:1" lands on the adapter eth0.
    auto it = by_index.find(k->index);
    // A device that had no AF_PACKET entry is added here, with its hardware field left at zero.
    if (it == by_index.end()) {
      Adapter a;
      a.display_name = a.identifier = device_name(k->index);
      if (a.identifier.empty()) continue;
      it = by_index.emplace(k->index, adapters.size()).first;
      adapters.push_back(std::move(a));
    }
    adapters[it->second].unicast.push_back(address);
  }
  return adapters;
}

bool is_ipv4_text(const std::string& s) {
  // inet_pton accepts only four complete decimal parts, so "10.1" is refused.
  in_addr a{};
  return inet_pton(AF_INET, s.c_str(), &a) == 1;
}

bool is_ip_text(const std::string& s) {
  in6_addr a{};
  return is_ipv4_text(s) || inet_pton(AF_INET6, s.c_str(), &a) == 1;
}

std::vector<NetInterface> list_system_interfaces() { return interfaces_from_listing(read_system_adapters); }

nlohmann::ordered_json net_interfaces_json(const std::vector<NetInterface>& list) {
  // An explicit array makes an empty list come out as [] and not null.
  auto out = nlohmann::ordered_json::array();
  for (const auto& ni : list) {
    nlohmann::ordered_json j;
    j["name"] = ni.name;
    j["ips"] = ni.ips;
    // The key is written even without a value, so readers always find all three.
    j["mac"] = ni.mac ? nlohmann::ordered_json(*ni.mac) : nlohmann::ordered_json(nullptr);
    out.push_back(std::move(j));
  }
  return out;
}

}  // namespace quilvo
