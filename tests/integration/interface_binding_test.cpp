// Downloads bound to chosen interfaces, over loopback addresses that a replaced listing names:
// segments spread over the interfaces, each interface's bytes and speeds are reported, and an
// interface whose attempt failed is left alone by the segments that come after.
#include <gtest/gtest.h>

#include <set>

#include "downloader/add_download.h"
#include "support/all.h"
#include "support/recording_sink.h"

namespace quilvo {
namespace {

using testing::HttpTestServer;
using namespace std::chrono_literals;
constexpr std::uint64_t kMiB = 1048576;

// A manager whose interface listing is the given one.
class ListedEngine {
 public:
  explicit ListedEngine(std::vector<NetInterface> listing) {
    ManagerOptions o;
    o.download_dir = home_ / "Downloads";
    o.data_dir = home_ / ".quilvo-downloads";
    o.events = events_;
    o.list_interfaces = [listing = std::move(listing)] { return listing; };
    manager_ = std::make_unique<DownloadManager>(std::move(o));
  }

  DownloadManager& manager() { return *manager_; }
  testing::RecordingEventSink& events() { return *events_; }

  std::string add(const std::string& url, std::vector<std::string> interfaces, std::uint64_t segments,
                  std::uint64_t connections) {
    NewDownloadMeta m;
    m.url = url;
    m.interfaces = std::move(interfaces);
    m.segments = segments;
    m.connections = connections;
    auto r = add_download(*manager_, m);
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? *r : std::string();
  }

  // The newest update in `state` once every run has returned (so it is the run's closing event).
  nlohmann::json wait_end(const std::string& id, const std::string& state) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      const bool hit = events_->wait_for_state(id, state, 50ms).has_value();
      if (hit && manager_->jobs().wait_all_for(0ns)) {
        auto all = events_->updates_for(id);
        for (auto it = all.rbegin(); it != all.rend(); ++it)
          if (it->value("state", "") == state) return *it;
      }
    }
    auto all = events_->updates_for(id);
    ADD_FAILURE() << "download did not end " << state
                  << "; last update: " << (all.empty() ? "none" : all.back().dump());
    return nlohmann::json::object();
  }

 private:
  testing::TempDir home_{"quilvo-home"};
  std::shared_ptr<testing::RecordingEventSink> events_ = std::make_shared<testing::RecordingEventSink>();
  std::unique_ptr<DownloadManager> manager_;
};

NetInterface iface(std::string name, std::string ip) {
  return NetInterface{std::move(name), {std::move(ip)}, std::nullopt};
}

std::uint64_t speed_of(const nlohmann::json& list, const std::string& name) {
  for (const auto& e : list)
    if (e["name"] == name) return e["speed_bps"].get<std::uint64_t>();
  return 0;
}

// The ranged GETs of the segments (the one-byte probe left out), in arrival order.
std::vector<nlohmann::json> segment_requests(const HttpTestServer& server) {
  std::vector<nlohmann::json> out;
  for (auto& e : server.log()) {
    const auto& h = e["headers"];
    if (e["method"] == "GET" && h.contains("range") && h["range"] != "bytes=0-0") out.push_back(e);
  }
  return out;
}

std::string segment_range(std::uint64_t start, std::uint64_t len) {
  return "bytes=" + std::to_string(start) + "-" + std::to_string(start + len - 1);
}

// "lo" is a real device, so its connections are also tied to it; "lo-b" is no device and binds by
// its address alone. Both kinds must carry their share.
TEST(InterfaceBinding, TwoInterfacesShareTheSegmentsAndReportTheirSpeeds) {
  HttpTestServer server;
  ListedEngine eng({iface("lo", "127.0.0.2"), iface("lo-b", "127.0.0.3"), iface("unused", "127.0.0.9")});
  const std::uint64_t size = 8 * kMiB;
  // Paced so that the run spans several sampler ticks with both interfaces busy.
  const std::string id =
      eng.add(server.url("/files/spread.bin?size=8388608&seed=5&rate=3000000"), {"lo", " lo-b "}, 4, 2);
  const auto last = eng.wait_end(id, "completed");

  auto task = eng.manager().find_task(id);
  ASSERT_TRUE(task);
  EXPECT_EQ(testing::sha256_file(task->dest_path), testing::expected_sha256(size, 5));
  EXPECT_EQ(std::set<std::string>(last["src_ips"].begin(), last["src_ips"].end()),
            (std::set<std::string>{"127.0.0.2", "127.0.0.3"}));
  EXPECT_EQ(last["bound_ifaces"], nlohmann::json({"lo", "lo-b"}));
  {
    std::lock_guard lk(task->progress->mu);
    EXPECT_EQ(task->progress->iface_bytes,
              (std::map<std::string, std::uint64_t>{{"lo", 4 * kMiB}, {"lo-b", 4 * kMiB}}));
  }

  // Segment i starts on pair i mod 2; nothing failed, so it stays there.
  const auto requests = segment_requests(server);
  ASSERT_EQ(requests.size(), 4u);
  for (const auto& r : requests) {
    const std::string range = r["headers"]["range"];
    const std::uint64_t start = std::stoull(range.substr(6));
    const std::uint64_t index = start / (2 * kMiB);
    EXPECT_EQ(range, segment_range(index * 2 * kMiB, 2 * kMiB));
    EXPECT_EQ(r["client"], index % 2 == 0 ? "127.0.0.2" : "127.0.0.3") << range;
  }

  // Live speeds: some tick saw both interfaces moving. Averages: both kept, in the chosen order.
  bool both_live = false;
  for (const auto& u : eng.events().updates_for(id))
    both_live = both_live || (speed_of(u["iface_speeds"], "lo") > 0 && speed_of(u["iface_speeds"], "lo-b") > 0);
  EXPECT_TRUE(both_live);
  ASSERT_EQ(last["iface_avg_speeds"].size(), 2u) << last["iface_avg_speeds"];
  EXPECT_EQ(last["iface_avg_speeds"][0]["name"], "lo");
  EXPECT_EQ(last["iface_avg_speeds"][1]["name"], "lo-b");
  EXPECT_GT(speed_of(last["iface_avg_speeds"], "lo"), 0u);
  EXPECT_GT(speed_of(last["iface_avg_speeds"], "lo-b"), 0u);
}

TEST(InterfaceBinding, AnInterfaceThatFailedIsAvoidedByLaterSegments) {
  HttpTestServer server;
  ListedEngine eng({iface("lo-a", "127.0.0.2"), iface("lo-b", "127.0.0.3"), iface("lo-c", "127.0.0.4")});
  // Segment 1 starts on lo-b, whose three requests are refused: lo-b fails and the segment moves on
  // to lo-c. Segment 4 also starts on lo-b, which must now be skipped without a request (the
  // refusals are used up by then, so a request through lo-b would have been served).
  const std::string id =
      eng.add(server.url("/files/avoid.bin?size=6291456&seed=6&status=503&when_start=1048576&times=3"),
              {"lo-a", "lo-b", "lo-c"}, 6, 1);
  const auto last = eng.wait_end(id, "completed");
  auto task = eng.manager().find_task(id);
  ASSERT_TRUE(task);
  EXPECT_EQ(testing::sha256_file(task->dest_path), testing::expected_sha256(6 * kMiB, 6));

  std::vector<std::string> seen;
  for (const auto& r : segment_requests(server))
    seen.push_back(r["headers"]["range"].get<std::string>() + " " + r["client"].get<std::string>() + " " +
                   std::to_string(r["status"].get<int>()));
  const auto seg = [](std::uint64_t i, const char* client, const char* status) {
    return segment_range(i * kMiB, kMiB) + " " + client + " " + status;
  };
  EXPECT_EQ(seen, (std::vector<std::string>{
                      seg(0, "127.0.0.2", "206"), seg(1, "127.0.0.3", "503"), seg(1, "127.0.0.3", "503"),
                      seg(1, "127.0.0.3", "503"), seg(1, "127.0.0.4", "206"), seg(2, "127.0.0.4", "206"),
                      seg(3, "127.0.0.2", "206"), seg(4, "127.0.0.4", "206"), seg(5, "127.0.0.4", "206")}));
  {
    std::lock_guard lk(task->progress->mu);
    EXPECT_EQ(task->progress->iface_bytes,
              (std::map<std::string, std::uint64_t>{{"lo-a", 2 * kMiB}, {"lo-c", 4 * kMiB}}));
  }
  EXPECT_EQ(speed_of(last["iface_avg_speeds"], "lo-b"), 0u);
}

// Two interfaces listed with one address, one of them also bound to its device: libcurl would take
// either's open connection for the other, as it compares the addresses alone. Each interface's
// requests keep to the connections of their own: one connection per interface here, as the
// segments go one after the other (one connection at a time), alternating between the two.
TEST(InterfaceBinding, EachInterfaceKeepsToItsOwnConnections) {
  HttpTestServer server;
  ListedEngine eng({iface("lo", "127.0.0.2"), iface("lo-b", "127.0.0.2")});
  const std::string id = eng.add(server.url("/files/alike.bin?size=4194304&seed=8"), {"lo", "lo-b"}, 4, 1);
  eng.wait_end(id, "completed");
  auto task = eng.manager().find_task(id);
  ASSERT_TRUE(task);
  EXPECT_EQ(testing::sha256_file(task->dest_path), testing::expected_sha256(4 * kMiB, 8));

  // Each request as "its range, on the connection of request k (itself for a new one), #n on it".
  const auto gets = server.gets();
  std::vector<std::string> seen;
  for (std::size_t i = 0; i < gets.size(); ++i) {
    std::size_t first = i;
    for (std::size_t j = 0; j < i && first == i; ++j)
      if (gets[j]["conn"] == gets[i]["conn"]) first = j;
    seen.push_back(testing::range_of(gets[i]) + " on " + std::to_string(first) + " #" +
                   std::to_string(gets[i]["conn_request"].get<int>()));
  }
  const auto on = [](std::uint64_t segment, const char* where) { return segment_range(segment * kMiB, kMiB) + where; };
  EXPECT_EQ(seen, (std::vector<std::string>{"bytes=0-0 on 0 #1",   // the probe, through lo
                                            on(0, " on 0 #2"),     // lo
                                            on(1, " on 2 #1"),     // lo-b
                                            on(2, " on 0 #3"),     // lo
                                            on(3, " on 2 #2")}));  // lo-b
}

// Names that are missing from the listing leave the download unbound, on its own client.
TEST(InterfaceBinding, UnknownNamesRunUnbound) {
  HttpTestServer server;
  ListedEngine eng({iface("lo-a", "127.0.0.2"), NetInterface{"lo-x", {"not an address"}, std::nullopt}});
  const std::string id = eng.add(server.url("/files/plain.bin?size=300000&seed=7"), {"wlan9", "lo-x"}, 1, 1);
  const auto last = eng.wait_end(id, "completed");
  EXPECT_EQ(last["src_ips"], nlohmann::json({"127.0.0.1"}));
  EXPECT_EQ(last["bound_ifaces"], nlohmann::json({"wlan9", "lo-x"}));
  auto task = eng.manager().find_task(id);
  ASSERT_TRUE(task);
  std::lock_guard lk(task->progress->mu);
  EXPECT_TRUE(task->progress->iface_bytes.empty());
}

}  // namespace
}  // namespace quilvo
