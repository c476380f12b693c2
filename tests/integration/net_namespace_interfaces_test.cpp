// Real links in network namespaces of the test's own: the listing read inside a namespace agrees
// with `ip`, and a download bound to two links really sends each connection out of its own link.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "downloader/net_interfaces.h"
#include "support/all.h"
#include "support/engine_fixture.h"
#include "support/net_namespace.h"

namespace quilvo {
namespace {

using testing::HttpTestServer;
using testing::InsideNamespace;
using testing::NetNamespace;
using namespace std::chrono_literals;
constexpr std::uint64_t kMiB = 1048576;

bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// The listing the interface rules give for `ip -j addr` output, worked out independently.
std::vector<NetInterface> expected_from_ip(const nlohmann::json& links) {
  std::vector<NetInterface> out;
  for (const auto& link : links) {
    std::vector<std::string> v4, v6;
    for (const auto& a : link.value("addr_info", nlohmann::json::array())) {
      if (a.value("tentative", false) || a.value("dadfailed", false) || a.value("deprecated", false)) continue;
      const std::string ip = a.value("local", "");
      const std::string family = a.value("family", "");
      if (family == "inet" && !starts_with(ip, "127.") && !starts_with(ip, "169.254.")) v4.push_back(ip);
      if (family == "inet6" && ip != "::1" && !starts_with(ip, "fe80:")) v6.push_back(ip);
    }
    if (v4.empty() && v6.empty()) continue;
    std::string mac = link.value("address", "");
    std::transform(mac.begin(), mac.end(), mac.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    v4.insert(v4.end(), v6.begin(), v6.end());
    out.push_back(NetInterface{link["ifname"], v4, mac});
  }
  std::sort(out.begin(), out.end(), [](const NetInterface& a, const NetInterface& b) { return a.name < b.name; });
  return out;
}

TEST(NetNamespaceInterfaces, ListingInsideANamespaceAgreesWithIp) {
  NetNamespace ns("list");
  ns.ip({"link", "add", "qva", "type", "veth", "peer", "name", "qvb"});
  ns.ip({"link", "set", "qva", "address", "02:0a:0b:0c:0d:0e"});
  ns.ip({"link", "set", "qva", "up"});
  ns.ip({"addr", "add", "10.211.0.1/24", "dev", "qva"});
  ns.ip({"addr", "add", "169.254.3.3/16", "dev", "qva"});
  // An IPv4 alias: getifaddrs names it by its label, yet it belongs to its device.
  ns.ip({"addr", "add", "10.211.1.1/24", "dev", "qva", "label", "qva:1"});
  ns.ip({"addr", "add", "fd00:211::1/64", "dev", "qva", "nodad"});
  ns.ip({"addr", "add", "fd00:211::9/64", "dev", "qva", "nodad", "preferred_lft", "0"});  // deprecated
  ns.ip({"addr", "add", "fd00:212::5/64", "dev", "qvb"});  // qvb stays down: tentative for good

  std::vector<NetInterface> listed;
  {
    InsideNamespace inside(ns);
    listed = list_system_interfaces();
  }
  const auto from_ip = expected_from_ip(nlohmann::json::parse(ns.ip({"-j", "addr"})));
  EXPECT_EQ(net_interfaces_json(listed).dump(), net_interfaces_json(from_ip).dump());
  EXPECT_EQ(net_interfaces_json(listed).dump(),
            R"([{"name":"qva","ips":["10.211.0.1","10.211.1.1","fd00:211::1"],"mac":"02:0A:0B:0C:0D:0E"}])");
}

// Two links from a client namespace to a server namespace. Unbound traffic to the server takes
// qva; the server drops packets whose source address arrives on the wrong link (strict reverse-path
// filter). So a connection from qvc's address that is not tied to qvc never gets an answer, and the
// download completes with both addresses only when each connection leaves by its own link.
TEST(NetNamespaceInterfaces, BoundSegmentsLeaveByTheirOwnLinks) {
  NetNamespace client("cli");
  NetNamespace server("srv");
  client.ip({"link", "add", "qva", "type", "veth", "peer", "name", "qvb", "netns", server.name()});
  client.ip({"link", "add", "qvc", "type", "veth", "peer", "name", "qvd", "netns", server.name()});
  client.ip({"addr", "add", "10.9.0.1/24", "dev", "qva"});
  client.ip({"addr", "add", "10.9.1.1/24", "dev", "qvc"});
  server.ip({"addr", "add", "10.9.0.2/24", "dev", "qvb"});
  server.ip({"addr", "add", "10.9.1.2/24", "dev", "qvd"});
  server.ip({"addr", "add", "10.9.5.5/32", "dev", "lo"});
  for (const char* l : {"qva", "qvc"}) client.ip({"link", "set", l, "up"});
  for (const char* l : {"qvb", "qvd"}) server.ip({"link", "set", l, "up"});
  client.ip({"route", "add", "10.9.5.0/24", "via", "10.9.0.2", "dev", "qva"});
  client.ip({"route", "add", "10.9.5.0/24", "via", "10.9.1.2", "dev", "qvc", "metric", "50"});
  server.exec({"sysctl", "-qw", "net.ipv4.conf.all.rp_filter=1"});

  std::unique_ptr<HttpTestServer> http;
  {
    InsideNamespace inside(server);
    http = std::make_unique<HttpTestServer>(HttpTestServer::Options{.host = "10.9.5.5"});
  }
  auto rx_bytes = [&](const char* link) {
    const auto j = nlohmann::json::parse(client.ip({"-s", "-j", "link", "show", "dev", link}));
    return j.at(0).at("stats64").at("rx").at("bytes").get<std::uint64_t>();
  };
  const std::uint64_t rx_a = rx_bytes("qva"), rx_c = rx_bytes("qvc");

  const std::uint64_t size = 8 * kMiB;
  {
    InsideNamespace inside(client);
    // The manager, its job and segment threads and its real interface listing all live in the
    // client namespace.
    testing::EngineFixture eng;
    NewDownloadMeta m;
    m.url = http->url("/files/links.bin?size=8388608&seed=8");
    m.interfaces = {"qva", "qvc"};
    m.segments = 4;
    m.connections = 2;
    const std::string id = eng.add(m);
    const auto last = eng.wait_end(id, "completed", 90s);
    EXPECT_EQ(testing::sha256_file(eng.task(id)->dest_path), testing::expected_sha256(size, 8));
    EXPECT_EQ(std::set<std::string>(last["src_ips"].begin(), last["src_ips"].end()),
              (std::set<std::string>{"10.9.0.1", "10.9.1.1"}));
    std::set<std::string> clients;
    for (const auto& e : http->log()) clients.insert(e["client"].get<std::string>());
    EXPECT_EQ(clients, (std::set<std::string>{"10.9.0.1", "10.9.1.1"}));
  }
  // Each link carried the two segments of its interface.
  EXPECT_GE(rx_bytes("qva") - rx_a, 4 * kMiB);
  EXPECT_GE(rx_bytes("qvc") - rx_c, 4 * kMiB);
}

}  // namespace
}  // namespace quilvo
