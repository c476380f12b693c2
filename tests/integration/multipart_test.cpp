// Multi-part HTTP(S) transfers: planning, parallel segments, resume, retries, fallback and the join.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <future>
#include <thread>

#include "downloader/http_transfer.h"
#include "downloader/part_files.h"
#include "support/all.h"
#include "support/engine_fixture.h"

namespace quilvo {
namespace {

using testing::HttpTestServer;
using testing::OpenGate;
using testing::part_files_in;
using testing::range_of;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
constexpr std::uint64_t kMiB = 1048576;

struct Range {
  std::uint64_t start, end;
};

// The ranges a plan of `parts` segments gives `total`: equal shares, the last takes the remainder.
std::vector<Range> planned(std::uint64_t total, std::uint64_t parts) {
  std::vector<Range> out;
  const std::uint64_t chunk = total / parts;
  for (std::uint64_t i = 0; i < parts; ++i)
    out.push_back({chunk * i, i + 1 == parts ? total - 1 : chunk * (i + 1) - 1});
  return out;
}
std::string range_text(std::uint64_t from, std::uint64_t to) {
  return "bytes=" + std::to_string(from) + "-" + std::to_string(to);
}

// GET requests of the transfer itself, oldest first (the one-byte probe left out).
std::vector<nlohmann::json> transfer_gets(const HttpTestServer& s) {
  std::vector<nlohmann::json> out;
  for (auto& e : s.gets())
    if (range_of(e) != "bytes=0-0") out.push_back(e);
  return out;
}
std::vector<std::string> ranges_of(const std::vector<nlohmann::json>& entries) {
  std::vector<std::string> out;
  for (auto& e : entries) out.push_back(range_of(e));
  return out;
}
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

std::shared_ptr<const HttpClient> make_client(std::optional<std::string> local_address = std::nullopt) {
  auto built = build_http_client({.local_address = std::move(local_address)});
  if (built.ok()) return *built;
  ADD_FAILURE() << built.error();
  return nullptr;
}

// One download's worth of shared state, driven straight through the transfer functions.
struct Transfer {
  testing::TempDir dir{"quilvo-multipart"};
  fs::path dest = dir / "file.bin";
  std::shared_ptr<TransferProgress> progress = std::make_shared<TransferProgress>();
  std::shared_ptr<SpeedLimiter> limiter = std::make_shared<SpeedLimiter>(0);
  std::stop_source stop;
  bool cancel_requested = false;
  std::vector<ClientPair> clients{ClientPair{std::nullopt, make_client()}};

  TransferContext ctx(const std::string& url) const {
    return TransferContext{url, dest, stop.get_token(), progress, limiter, cancel_requested};
  }
  fs::path part(std::uint64_t i) const { return PartFiles{dest, "file.bin", 0}.path(i); }
  std::uint64_t part_len(std::uint64_t i) const { return fs::exists(part(i)) ? fs::file_size(part(i)) : 0; }
  // As the job does at the start of every run: a new token and the bytes on disk counted.
  void new_run(std::uint64_t parts) {
    stop = std::stop_source();
    progress->received.store(PartFiles{dest, "file.bin", parts}.total_length());
  }
  TransferOutcome http(const std::string& url, std::uint64_t segments, std::uint64_t connections) {
    return download_http(clients, ctx(url), segments, connections);
  }
  TransferOutcome multipart(const std::string& url, std::uint64_t total, std::uint64_t parts,
                            std::uint64_t connections) {
    return download_multipart(clients, ctx(url), total, parts, connections);
  }
  std::vector<std::uint64_t> seg_progress() const {
    std::lock_guard lk(progress->mu);
    return progress->seg_progress;
  }
  // Writes the right bytes of [from, from + n) of the remote file into part i.
  void seed_part(std::uint64_t i, std::uint64_t from, std::uint64_t n, std::uint64_t seed = 1) const {
    dir.write(part(i).filename(), testing::expected_bytes(from, n, seed));
  }
};

// A peer that answers every ranged GET with the bytes asked for and `extra` more, under a
// Content-Range that names only the range: the shared test server always keeps to the range, so
// this one misbehaviour gets its own few lines. One connection at a time, closed after each answer.
class OverrunningPeer {
 public:
  explicit OverrunningPeer(std::uint64_t extra) : extra_(extra) {
    thread_ = std::thread([this] { serve(); });
  }
  ~OverrunningPeer() {
    done_.store(true);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(listener_.port()) + "/o.bin"; }
  std::vector<std::string> ranges() const {
    std::lock_guard lk(mu_);
    return ranges_;
  }

 private:
  void serve() {
    while (!done_.load()) {
      pollfd p{listener_.fd(), POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int c = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      answer(c);
      ::close(c);
    }
  }
  void answer(int c) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) return;
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      head.append(buf, static_cast<std::size_t>(n));
    }
    const auto at = head.find("Range: bytes=");
    if (at == std::string::npos) return;
    const std::string asked = head.substr(at + 13, head.find("\r\n", at) - at - 13);
    {
      std::lock_guard lk(mu_);
      ranges_.push_back("bytes=" + asked);
    }
    const std::uint64_t first = std::stoull(asked.substr(0, asked.find('-')));
    const std::uint64_t last = std::stoull(asked.substr(asked.find('-') + 1));
    const std::string reply = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + asked +
                              "/99999999\r\nConnection: close\r\n\r\n" +
                              testing::expected_bytes(first, last - first + 1 + extra_);
    for (std::size_t sent = 0; sent < reply.size();) {
      const ssize_t n = ::send(c, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  }

  std::uint64_t extra_;
  testing::ListeningSocket listener_;
  std::atomic<bool> done_{false};
  mutable std::mutex mu_;
  std::vector<std::string> ranges_;
  std::thread thread_;
};

// Waits (bounded) until pred holds, checking every 10 ms.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The file holds exactly the server's bytes (compared by digest: a mismatch stays readable).
::testing::AssertionResult holds_file(const fs::path& p, std::uint64_t size, std::uint64_t seed = 1) {
  if (!fs::exists(p)) return ::testing::AssertionFailure() << p << " is missing";
  if (fs::file_size(p) != size) return ::testing::AssertionFailure() << p << " holds " << fs::file_size(p) << " bytes";
  if (testing::sha256_file(p) != testing::expected_sha256(size, seed))
    return ::testing::AssertionFailure() << p << " has other bytes";
  return ::testing::AssertionSuccess();
}

void expect_finished(const TransferOutcome& o) {
  EXPECT_EQ(o.kind, TransferOutcome::Kind::Finished) << testing::describe(o);
}

TEST(Multipart, PartsArePlannedFromSizeAndSegmentsAndJoinedByteForByte) {
  HttpTestServer server;
  struct Case {
    std::uint64_t size, segments, parts;  // parts 0: one stream
  } cases[] = {
      {10485760, 8, 8}, {10485760, 16, 10}, {10485765, 4, 4}, {5242879, 16, 4}, {2097152, 8, 2}, {2097151, 8, 0},
  };
  std::uint64_t seed = 2;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " bytes, " + std::to_string(c.segments) + " segments");
    server.reset();
    Transfer t;
    const std::string url = server.url("/f.bin?size=" + std::to_string(c.size) + "&seed=" + std::to_string(seed));
    const TransferOutcome o = t.http(url, c.segments, c.segments);
    expect_finished(o);
    EXPECT_TRUE(holds_file(t.dest, c.size, seed));
    // A join hashes the file as it writes it; the digest must be the file's own.
    if (c.parts > 0) {
      EXPECT_EQ(o.digest ? o.digest->sha256 : "", testing::expected_sha256(c.size, seed));
    }
    EXPECT_TRUE(part_files_in(t.dir.path()).empty());
    EXPECT_EQ(t.progress->received.load(), c.size);
    EXPECT_FALSE(t.progress->range_fallback.load());

    std::vector<std::string> want;
    std::vector<std::uint64_t> want_progress;
    if (c.parts == 0) {
      want = {""};
      want_progress = {c.size};
    } else {
      for (const auto& r : planned(c.size, c.parts)) {
        want.push_back(range_text(r.start, r.end));
        want_progress.push_back(r.end - r.start + 1);
      }
    }
    EXPECT_EQ(sorted(ranges_of(transfer_gets(server))), sorted(want));
    EXPECT_EQ(t.seg_progress(), want_progress);
    ++seed;
  }
}

TEST(Multipart, NoMoreSegmentsRunAtOnceThanConnectionsAllow) {
  HttpTestServer server;
  const std::uint64_t size = 4 * kMiB;
  for (std::uint64_t connections : {2u, 0u}) {
    SCOPED_TRACE("connections " + std::to_string(connections));
    server.reset();
    Transfer t;
    // About a quarter of a second per segment: long enough for every overlap to be seen.
    const std::string url = server.url("/c.bin?size=4194304&rate=4000000");
    auto run = std::async(std::launch::async, [&] { return t.multipart(url, size, 4, connections); });
    // A segment that has some of its bytes but not all of them has a worker running right now.
    const auto segs = planned(size, 4);
    std::size_t most = 0;
    while (run.wait_for(15ms) != std::future_status::ready) {
      std::size_t in_flight = 0;
      const auto done = t.seg_progress();
      for (std::size_t i = 0; i < done.size() && i < segs.size(); ++i)
        if (done[i] > 0 && done[i] < segs[i].end - segs[i].start + 1) ++in_flight;
      most = std::max(most, in_flight);
    }
    expect_finished(run.get());
    const std::size_t limit = std::max<std::uint64_t>(connections, 1);
    EXPECT_EQ(most, limit);
    EXPECT_TRUE(holds_file(t.dest, size));

    // The plan is taken in order: the first `limit` requests are those of the first segments.
    auto gets = transfer_gets(server);
    ASSERT_EQ(gets.size(), 4u);
    const auto plan = planned(size, 4);
    std::vector<std::string> first, want_first;
    for (std::size_t i = 0; i < limit; ++i) {
      first.push_back(range_of(gets[i]));
      want_first.push_back(range_text(plan[i].start, plan[i].end));
    }
    EXPECT_EQ(sorted(first), sorted(want_first));
  }
}

TEST(Multipart, PauseKeepsThePartsAndResumeAsksOnlyForWhatIsMissing) {
  HttpTestServer server;
  const std::uint64_t size = 8 * kMiB;
  const auto plan = planned(size, 4);  // four segments of 2 MiB
  Transfer t;
  const std::string url = server.url("/p.bin?size=8388608&key=p");
  // Each segment sends 1.3 MB and then goes silent, so the pause finds every part short of its
  // segment however slowly this machine reacts.
  server.set("p", {{"stall", "1300000"}});

  auto run = std::async(std::launch::async, [&] { return t.http(url, 4, 4); });
  ASSERT_TRUE(eventually([&] {
    auto sp = t.seg_progress();
    return sp.size() == 4 && std::all_of(sp.begin(), sp.end(), [](auto v) { return v > 1200 * 1024; });
  }));
  t.stop.request_stop();
  EXPECT_EQ(run.get().kind, TransferOutcome::Kind::Stopped);
  EXPECT_FALSE(fs::exists(t.dest));
  std::uint64_t on_disk = 0;
  for (std::uint64_t i = 0; i < 4; ++i) {
    EXPECT_EQ(t.seg_progress()[i], t.part_len(i)) << i;
    EXPECT_LT(t.part_len(i), 2 * kMiB) << i;
    on_disk += t.part_len(i);
  }
  EXPECT_EQ(t.progress->received.load(), on_disk);

  // Part 0 stays as the pause left it; part 1 holds less than 1 MiB; part 2 is complete; part 3
  // is longer than its segment and cannot be trusted.
  const std::uint64_t kept0 = t.part_len(0);
  fs::resize_file(t.part(1), 300 * 1024);
  t.seed_part(2, plan[2].start, 2 * kMiB);
  t.seed_part(3, plan[3].start, 2 * kMiB + 10);

  server.set("p", {{"stall", ""}});
  server.reset();
  t.new_run(4);
  expect_finished(t.http(url, 4, 4));
  EXPECT_TRUE(holds_file(t.dest, size));
  EXPECT_TRUE(part_files_in(t.dir.path()).empty());
  EXPECT_EQ(sorted(ranges_of(transfer_gets(server))),
            sorted({range_text(plan[0].start + kept0 - kMiB, plan[0].end), range_text(plan[1].start, plan[1].end),
                    range_text(plan[3].start, plan[3].end)}));
  // Every cut and the deleted part left the counters: they end at the size, not above it.
  EXPECT_EQ(t.progress->received.load(), size);
  EXPECT_EQ(t.seg_progress(), (std::vector<std::uint64_t>(4, 2 * kMiB)));
}

TEST(Multipart, AStopOfACancelledRunDeletesEveryPart) {
  HttpTestServer server;
  Transfer t;
  t.cancel_requested = true;
  auto run = std::async(std::launch::async,
                        [&] { return t.multipart(server.url("/x.bin?size=4194304&rate=2000000"), 4 * kMiB, 4, 4); });
  ASSERT_TRUE(eventually([&] { return t.progress->received.load() > kMiB; }));
  t.stop.request_stop();
  EXPECT_EQ(run.get().kind, TransferOutcome::Kind::Stopped);
  EXPECT_FALSE(fs::exists(t.dest));
  EXPECT_TRUE(part_files_in(t.dir.path()).empty());
}

// Segment 1 of an 8 MiB file in two parts, with 3 MiB of it on disk and segment 0 complete.
struct RetryCase {
  std::string query;
  std::optional<std::string> error;  // none: the transfer finishes
  bool error_is_prefix = false;
};

void run_retry_case(HttpTestServer& server, const RetryCase& c, const std::string& route) {
  SCOPED_TRACE(c.query);
  const std::uint64_t size = 8 * kMiB;
  const auto plan = planned(size, 2);
  Transfer t;
  t.seed_part(0, 0, 4 * kMiB);
  t.seed_part(1, plan[1].start, 3 * kMiB);
  t.new_run(2);
  server.reset();
  const auto t0 = std::chrono::steady_clock::now();
  const TransferOutcome o = t.multipart(server.url(route + "?size=8388608&" + c.query), size, 2, 2);
  const auto elapsed = std::chrono::steady_clock::now() - t0;

  // Two retries, after 400 and 800 ms, each cutting another MiB off before asking again.
  const auto s = plan[1].start;
  EXPECT_EQ(ranges_of(transfer_gets(server)),
            (std::vector<std::string>{range_text(s + 2 * kMiB, plan[1].end), range_text(s + kMiB, plan[1].end),
                                      range_text(s, plan[1].end)}));
  EXPECT_GE(elapsed, 1200ms);
  if (!c.error) {
    expect_finished(o);
    EXPECT_TRUE(holds_file(t.dest, size));
  } else {
    ASSERT_EQ(o.kind, TransferOutcome::Kind::Failed);
    if (c.error_is_prefix) EXPECT_EQ(o.error.rfind(*c.error, 0), 0u) << o.error;
    else EXPECT_EQ(o.error, *c.error);
    EXPECT_FALSE(fs::exists(t.dest));
    EXPECT_EQ(t.part_len(0), 4 * kMiB);
    EXPECT_EQ(t.part_len(1), 0u);
    EXPECT_EQ(t.progress->received.load(), 4 * kMiB);
    EXPECT_EQ(t.seg_progress(), (std::vector<std::uint64_t>{4 * kMiB, 0}));
  }
}

TEST(Multipart, FailedRequestsAreRetriedTwiceAfterCuttingBack) {
  HttpTestServer server;
  run_retry_case(server, {"drop=1&times=2", std::nullopt}, "/r1.bin");
  run_retry_case(server, {"drop=1", "error de red (intento 3/3): ", true}, "/r2.bin");
}

TEST(Multipart, BadStatusesIncluding416OnAShortPartFailTheSegment) {
  HttpTestServer server;
  run_retry_case(server, {"status=503", "el servidor respondió con HTTP 503 (intento 3/3)"}, "/s1.bin");
  // "Nothing left to send" while the part is short would hand a short part to the join.
  run_retry_case(server, {"status=416", "el servidor respondió con HTTP 416 (intento 3/3)"}, "/s2.bin");
}

TEST(Multipart, AFailingSegmentIsReportedOnlyAfterTheOthersEnded) {
  HttpTestServer server;
  const std::uint64_t size = 4 * kMiB;
  const auto plan = planned(size, 4);
  Transfer t;
  // The healthy segments take about 1.5 s; the failing one gives up after its 1.2 s of retries.
  const TransferOutcome o = t.multipart(
      server.url("/f.bin?size=4194304&rate=700000&drop=1&when_start=" + std::to_string(plan[2].start)), size, 4, 4);
  ASSERT_EQ(o.kind, TransferOutcome::Kind::Failed);
  EXPECT_EQ(o.error.rfind("error de red (intento 3/3): ", 0), 0u) << o.error;
  // The complete parts stay; part 1 is already inside part 0.
  EXPECT_EQ(t.part_len(0), 2 * kMiB);
  EXPECT_FALSE(fs::exists(t.part(1)));
  EXPECT_EQ(t.part_len(3), kMiB);
  EXPECT_FALSE(fs::exists(t.dest));
}

TEST(Multipart, AClientThatKeepsFailingHandsTheSegmentToTheNext) {
  HttpTestServer server;
  const std::uint64_t size = 2 * kMiB;
  const auto plan = planned(size, 2);
  Transfer t;
  t.clients = {ClientPair{"lo-a", make_client("127.0.0.2")}, ClientPair{"lo-b", make_client("127.0.0.3")}};
  const TransferOutcome o = t.multipart(
      server.url("/i.bin?size=2097152&drop=1&times=3&when_start=" + std::to_string(plan[1].start)), size, 2, 2);
  expect_finished(o);
  EXPECT_TRUE(holds_file(t.dest, size));

  // Segment i starts on client i; segment 1's three failures move it to client 0.
  std::vector<std::pair<std::string, std::string>> seen;
  for (auto& e : transfer_gets(server)) seen.emplace_back(range_of(e), e["client"].get<std::string>());
  const std::string r0 = range_text(plan[0].start, plan[0].end), r1 = range_text(plan[1].start, plan[1].end);
  std::vector<std::pair<std::string, std::string>> seg1;
  for (auto& s : seen)
    if (s.first == r1) seg1.push_back(s);
  EXPECT_EQ(seg1, (std::vector<std::pair<std::string, std::string>>{
                      {r1, "127.0.0.3"}, {r1, "127.0.0.3"}, {r1, "127.0.0.3"}, {r1, "127.0.0.2"}}));
  EXPECT_EQ(std::count(seen.begin(), seen.end(), std::make_pair(r0, std::string("127.0.0.2"))), 1);
  std::lock_guard lk(t.progress->mu);
  EXPECT_EQ(t.progress->iface_bytes, (std::map<std::string, std::uint64_t>{{"lo-a", size}}));
  // Only answers carry a source address: the dropped requests left none.
  EXPECT_EQ(t.progress->src_ips, (std::vector<std::string>{"127.0.0.2"}));
}

TEST(Multipart, AServerIgnoringASegmentRangeMakesItOneStreamFromTheStart) {
  HttpTestServer server;
  const std::uint64_t size = 4 * kMiB;
  struct Case {
    std::string query;
    bool via_probe;
    bool fallback;
  } cases[] = {
      // The probe (from 0) looks fine; every later 206 claims to start at 0.
      {"lie_start=0", true, true},
      // 200 to every ranged request.
      {"ranges=0", false, true},
      // A 206 without Content-Range is taken at its word.
      {"no_cr=1", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    server.reset();
    Transfer t;
    const std::string url = server.url("/g.bin?size=4194304&" + c.query);
    expect_finished(c.via_probe ? t.http(url, 4, 4) : t.multipart(url, size, 4, 4));
    EXPECT_TRUE(holds_file(t.dest, size));
    EXPECT_TRUE(part_files_in(t.dir.path()).empty());
    EXPECT_EQ(t.progress->range_fallback.load(), c.fallback);
    EXPECT_EQ(t.progress->received.load(), size);
    if (c.fallback) {
      EXPECT_EQ(t.seg_progress(), (std::vector<std::uint64_t>{size, 0, 0, 0}));
      EXPECT_EQ(range_of(transfer_gets(server).back()), "");  // from byte 0, no Range
    } else {
      EXPECT_EQ(t.seg_progress(), (std::vector<std::uint64_t>(4, kMiB)));
    }
  }
}

// The file changes on the server while the segments run: the probe and the first four segments
// get the first version, the last four the second. Joined, the parts would make a file that is
// neither. The first refused answer ends the download, the segments still running included (their
// answers send 300,000 bytes and go silent, so nothing else would end them), and no segment asks
// again for the other version.
TEST(Multipart, ASegmentFromAnotherVersionOfTheFileFailsTheDownloadAndStopsTheOthers) {
  HttpTestServer server;
  const std::uint64_t size = 8 * kMiB;
  const auto plan = planned(size, 8);
  Transfer t;
  const std::string url =
      server.url("/v.bin?size=8388608&etag=%22A%22&stall=300000&switch_from=" + std::to_string(plan[4].start));
  auto run = std::async(std::launch::async, [&] { return t.http(url, 8, 8); });
  if (run.wait_for(30s) != std::future_status::ready) t.stop.request_stop();
  const TransferOutcome o = run.get();
  ASSERT_EQ(o.kind, TransferOutcome::Kind::FileChanged) << testing::describe(o);
  EXPECT_EQ(o.error, "el archivo cambió en el servidor durante la descarga");
  EXPECT_FALSE(fs::exists(t.dest));
  for (std::uint64_t i = 0; i < 8; ++i) {
    const std::string held = fs::exists(t.part(i)) ? testing::read_file(t.part(i)) : std::string();
    EXPECT_LE(held.size(), 300000u) << i;
    EXPECT_TRUE(held == testing::expected_bytes(plan[i].start, held.size())) << "part " << i << " has other bytes";
  }
  std::map<std::string, int> asked;
  for (const auto& r : ranges_of(transfer_gets(server))) ++asked[r];
  for (std::uint64_t i = 4; i < 8; ++i) EXPECT_LE(asked[range_text(plan[i].start, plan[i].end)], 1) << i;
}

TEST(Multipart, AConnectionBrokenMidBodyIsRetriedLikeAFailedRequest) {
  HttpTestServer server;
  const std::uint64_t size = 4 * kMiB;
  const auto plan = planned(size, 2);
  const std::string r1 = range_text(plan[1].start, plan[1].end);
  for (const char* times : {"2", ""}) {
    SCOPED_TRACE(std::string("times=") + times);
    server.reset(true);
    Transfer t;
    // The length is announced and the connection closes after 1000 bytes: a broken body.
    const TransferOutcome o = t.multipart(server.url("/b.bin?size=4194304&cut=1000&times=" + std::string(times) +
                                                     "&when_start=" + std::to_string(plan[1].start)),
                                          size, 2, 2);
    std::vector<std::string> seg1;
    for (auto& r : ranges_of(transfer_gets(server)))
      if (r != range_text(plan[0].start, plan[0].end)) seg1.push_back(r);
    EXPECT_EQ(seg1, std::vector<std::string>(3, r1));
    if (*times) {
      expect_finished(o);
      EXPECT_TRUE(holds_file(t.dest, size));
    } else {
      ASSERT_EQ(o.kind, TransferOutcome::Kind::Failed);
      EXPECT_EQ(o.error.rfind("error de descarga: ", 0), 0u) << o.error;
    }
  }
}

TEST(Multipart, BodiesEndingShortAreAskedAgainUpToFiveTimes) {
  HttpTestServer server;
  const std::uint64_t size = 2 * kMiB;
  const auto plan = planned(size, 2);
  const std::string r1 = range_text(plan[1].start, plan[1].end);
  for (const char* times : {"4", ""}) {
    SCOPED_TRACE(std::string("times=") + times);
    server.reset(true);
    Transfer t;
    // A body without a length that closes cleanly after 300,000 bytes: short, but no error.
    const TransferOutcome o =
        t.multipart(server.url("/t.bin?size=2097152&no_length=1&cut=300000&times=" + std::string(times) +
                               "&when_start=" + std::to_string(plan[1].start)),
                    size, 2, 2);
    std::vector<std::string> seg1;
    for (auto& r : ranges_of(transfer_gets(server)))
      if (r != range_text(plan[0].start, plan[0].end)) seg1.push_back(r);
    // Each short part is under 1 MiB, so every new pass cuts it to nothing and asks from the start.
    EXPECT_EQ(seg1, std::vector<std::string>(5, r1));
    if (*times) {
      expect_finished(o);
      EXPECT_TRUE(holds_file(t.dest, size));
    } else {
      ASSERT_EQ(o.kind, TransferOutcome::Kind::Failed);
      EXPECT_EQ(o.error, "el servidor truncó la respuesta repetidamente; no se pudo completar la parte");
      EXPECT_EQ(t.part_len(1), 300000u);
      EXPECT_EQ(t.seg_progress()[1], 300000u);
    }
  }
}

TEST(Multipart, ABodyLongerThanItsRangeIsCutAtTheSegmentEnd) {
  OverrunningPeer peer(300000);
  const std::uint64_t size = 3 * kMiB;
  Transfer t;
  expect_finished(t.multipart(peer.url(), size, 3, 3));
  // Each part holds exactly its segment, so the joined file has no stray bytes in it.
  EXPECT_TRUE(holds_file(t.dest, size));
  EXPECT_EQ(t.progress->received.load(), size);
  EXPECT_EQ(t.seg_progress(), (std::vector<std::uint64_t>(3, kMiB)));
  EXPECT_EQ(peer.ranges().size(), 3u);  // one request each: a full part needs no second one
}

TEST(Multipart, AFailedJoinKeepsWhatALaterRunNeedsToJoinAgain) {
  HttpTestServer server;  // started before the file size limit below, which it must not inherit
  const std::uint64_t size = 4 * kMiB;
  const std::string url = server.url("/m.bin?size=4194304&seed=9");
  {
    SCOPED_TRACE("the final file cannot be put in place");
    Transfer t;
    fs::create_directory(t.dest);
    TransferOutcome o = t.multipart(url, size, 2, 2);
    ASSERT_EQ(o.kind, TransferOutcome::Kind::Failed);
    EXPECT_EQ(o.error.rfind("no se pudo crear el archivo final: ", 0), 0u) << o.error;
    // Every byte is in part 0, flushed; only the rename is left.
    EXPECT_EQ(t.part_len(0), size);
    EXPECT_FALSE(fs::exists(t.part(1)));
    fs::remove(t.dest);

    server.reset();
    t.new_run(2);
    expect_finished(t.multipart(url, size, 2, 2));
    EXPECT_TRUE(transfer_gets(server).empty());
    EXPECT_TRUE(holds_file(t.dest, size, 9));
    EXPECT_TRUE(part_files_in(t.dir.path()).empty());
  }
  {
    SCOPED_TRACE("part 0 can only grow to 3 MiB: the second part goes in half-way");
    Transfer t;
    t.seed_part(0, 0, 2 * kMiB, 9);
    t.seed_part(1, 2 * kMiB, 2 * kMiB, 9);
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit small = old;
    small.rlim_cur = 3 * kMiB;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    server.reset();
    t.new_run(2);
    const TransferOutcome o = t.multipart(url, size, 2, 2);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
    ASSERT_EQ(o.kind, TransferOutcome::Kind::Failed);
    EXPECT_EQ(o.error.rfind("error al combinar partes: ", 0), 0u) << o.error;
    EXPECT_FALSE(fs::exists(t.dest));
    // Part 0 is cut back to its own bytes; the part that did not fit is kept whole.
    EXPECT_EQ(t.part_len(0), 2 * kMiB);
    EXPECT_EQ(t.part_len(1), 2 * kMiB);

    t.new_run(2);
    expect_finished(t.multipart(url, size, 2, 2));
    EXPECT_TRUE(transfer_gets(server).empty());  // complete parts need no request
    EXPECT_TRUE(holds_file(t.dest, size, 9));
    EXPECT_TRUE(part_files_in(t.dir.path()).empty());
  }
}

TEST(Multipart, APartGoesIntoPartZeroAsSoonAsThePartsBeforeItAreComplete) {
  HttpTestServer server;
  const std::uint64_t size = 3 * kMiB;
  const auto plan = planned(size, 3);
  Transfer t;
  // Part 1 is complete before part 0 is: it must wait for part 0, then go in at once. Segment 2
  // sends a few bytes and then nothing, so the run is still on when that happens.
  t.seed_part(1, plan[1].start, kMiB, 3);
  t.new_run(3);
  const std::string url =
      server.url("/s.bin?size=3145728&seed=3&stall=1000&times=1&when_start=" + std::to_string(plan[2].start));
  auto run = std::async(std::launch::async, [&] { return t.multipart(url, size, 3, 3); });
  EXPECT_TRUE(eventually([&] { return !fs::exists(t.part(1)) && t.part_len(0) == 2 * kMiB; }));
  EXPECT_EQ(run.wait_for(0s), std::future_status::timeout);
  t.stop.request_stop();
  EXPECT_EQ(run.get().kind, TransferOutcome::Kind::Stopped);
  EXPECT_EQ(t.part_len(0), 2 * kMiB);
  EXPECT_FALSE(fs::exists(t.part(1)));

  server.reset();
  t.new_run(3);
  expect_finished(t.multipart(url, size, 3, 3));
  EXPECT_EQ(ranges_of(transfer_gets(server)), (std::vector<std::string>{range_text(plan[2].start, plan[2].end)}));
  EXPECT_TRUE(holds_file(t.dest, size, 3));
  EXPECT_EQ(t.progress->received.load(), size);
  EXPECT_EQ(t.seg_progress(), (std::vector<std::uint64_t>(3, kMiB)));
}

// The inode of a file, to tell a renamed file from a copy.
ino_t inode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST(Multipart, AJoinCutShortByACrashEndsInTheRightBytesAfterAResume) {
  HttpTestServer server;
  const std::uint64_t size = 4 * kMiB;
  const auto plan = planned(size, 4);  // four segments of 1 MiB
  const std::string url = server.url("/c.bin?size=4194304&seed=7");
  // What a join that ended without warning leaves: part 0 with the next parts' bytes appended, the
  // parts appended so far deleted or not yet, and the rest untouched.
  struct Case {
    std::string what;
    std::uint64_t first;                   // bytes of the file in part 0
    std::vector<std::uint64_t> parts;      // complete parts still on disk, besides part 0
    bool placeholder;                      // the empty destination the join makes first
    std::vector<std::uint64_t> refetched;  // segments that must come again
  } cases[] = {
      {"part 1 half appended", kMiB + kMiB / 2, {1, 2, 3}, true, {}},
      {"part 2 appended and deleted", 3 * kMiB, {3}, true, {}},
      {"part 2 half appended, part 1 not yet deleted", 2 * kMiB + 300000, {1, 2, 3}, false, {}},
      // The deletions reached the disk before the appended bytes did.
      {"parts 1 and 2 deleted, part 1 half in part 0", kMiB + kMiB / 2, {3}, false, {1, 2}},
      {"every part appended, not yet renamed", size, {}, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    server.reset();
    Transfer t;
    t.seed_part(0, 0, c.first, 7);
    for (std::uint64_t i : c.parts) t.seed_part(i, plan[i].start, kMiB, 7);
    if (c.placeholder) t.dir.write(t.dest.filename(), "");
    t.new_run(4);

    expect_finished(t.multipart(url, size, 4, 4));
    EXPECT_TRUE(holds_file(t.dest, size, 7));
    EXPECT_TRUE(part_files_in(t.dir.path()).empty());
    std::vector<std::string> want;
    for (std::uint64_t i : c.refetched) want.push_back(range_text(plan[i].start, plan[i].end));
    EXPECT_EQ(sorted(ranges_of(transfer_gets(server))), sorted(want));
    // Bytes found twice (in part 0 and in a part not yet deleted) counted once.
    EXPECT_EQ(t.progress->received.load(), size);
    EXPECT_EQ(t.seg_progress(), (std::vector<std::uint64_t>(4, kMiB)));
  }
}

TEST(Multipart, AStopDuringTheJoinLeavesWhatALaterRunNeedsToFinishIt) {
  HttpTestServer server;
  const std::uint64_t size = 4 * kMiB;
  const auto plan = planned(size, 4);
  const std::string url = server.url("/j.bin?size=4194304&seed=5");
  for (const bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancel" : "pause");
    server.reset();
    Transfer t;
    t.cancel_requested = cancel;
    for (std::uint64_t i = 0; i < 4; ++i) t.seed_part(i, plan[i].start, kMiB, 5);
    const ino_t first = inode_of(t.part(0));
    t.new_run(4);
    {
      std::future<TransferOutcome> run;
      OpenGate gate(t.part(2));  // after `run`: on the way out the gate opens before the wait
      run = std::async(std::launch::async, [&] { return t.multipart(url, size, 4, 4); });
      ASSERT_TRUE(eventually([&] { return gate.someone_waiting(); }));
      t.stop.request_stop();
      gate.open();
      EXPECT_EQ(run.get().kind, TransferOutcome::Kind::Stopped);
    }
    EXPECT_FALSE(fs::exists(t.dest));
    if (cancel) {
      EXPECT_TRUE(part_files_in(t.dir.path()).empty());
      continue;
    }
    // Part 1 is inside part 0 and gone; parts 2 and 3 are as they were.
    EXPECT_EQ(t.part_len(0), 2 * kMiB);
    EXPECT_FALSE(fs::exists(t.part(1)));
    EXPECT_EQ(t.part_len(2), kMiB);
    EXPECT_EQ(t.part_len(3), kMiB);

    t.new_run(4);
    EXPECT_EQ(t.progress->received.load(), size);
    expect_finished(t.multipart(url, size, 4, 4));
    EXPECT_TRUE(holds_file(t.dest, size, 5));
    EXPECT_TRUE(part_files_in(t.dir.path()).empty());
    EXPECT_TRUE(transfer_gets(server).empty());
    EXPECT_EQ(t.progress->received.load(), size);
    EXPECT_EQ(t.seg_progress(), (std::vector<std::uint64_t>(4, kMiB)));
    // Part 0 became the file: it was never copied.
    EXPECT_EQ(inode_of(t.dest), first);
  }
}

TEST(Multipart, AStopDuringARetryPauseTakesEffectAtOnce) {
  HttpTestServer server;
  const std::uint64_t size = 2 * kMiB;
  const auto plan = planned(size, 2);
  Transfer t;
  t.seed_part(0, 0, kMiB);
  t.new_run(2);
  auto run = std::async(std::launch::async, [&] {
    return t.multipart(server.url("/w.bin?size=2097152&drop=1&when_start=" + std::to_string(plan[1].start)), size, 2,
                       2);
  });
  ASSERT_TRUE(eventually([&] { return transfer_gets(server).size() == 2; }));  // the second pause is 800 ms
  const auto t0 = std::chrono::steady_clock::now();
  t.stop.request_stop();
  EXPECT_EQ(run.get().kind, TransferOutcome::Kind::Stopped);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 400ms);
  EXPECT_EQ(t.part_len(0), kMiB);
}

// Through the whole engine: add, job, sampler, events.
TEST(MultipartEngine, ADownloadInEightSegmentsCompletesWithPerSegmentProgress) {
  HttpTestServer server;
  testing::EngineFixture eng;
  const std::uint64_t size = 10 * kMiB;
  const std::string id = eng.add(server.url("/e.bin?size=10485760&seed=4&rate=1500000"), 8);
  auto last = eng.wait_end(id, "completed");
  const fs::path dest = eng.task(id)->dest_path;
  EXPECT_EQ(last["sha256"], testing::expected_sha256(size, 4));
  EXPECT_EQ(last["received"], size);
  EXPECT_EQ(last["seg_progress"], nlohmann::json(std::vector<std::uint64_t>(8, 1310720)));
  EXPECT_TRUE(part_files_in(dest.parent_path()).empty());
  // The progress events followed the segments while they ran.
  bool partial_seen = false;
  for (auto& u : eng.events().updates_for(id)) {
    if (u["state"] != "running" || u["seg_progress"].size() != 8) continue;
    for (auto& v : u["seg_progress"])
      if (v.get<std::uint64_t>() > 0 && v.get<std::uint64_t>() < 1310720) partial_seen = true;
  }
  EXPECT_TRUE(partial_seen);
  EXPECT_EQ(transfer_gets(server).size(), 8u);
}

TEST(MultipartEngine, PauseKeepsThePartsAndCancelDeletesThem) {
  HttpTestServer server;
  testing::EngineFixture eng;
  const std::string id = eng.add(server.url("/k.bin?size=8388608&rate=2000000"), 4);
  eng.wait_update(id, [](const nlohmann::json& j) { return j["received"].get<std::uint64_t>() > kMiB; });
  eng.request_stop(id, StopReason::Pause);
  eng.wait_end(id, "paused");
  const fs::path folder = eng.task(id)->dest_path.parent_path();
  EXPECT_EQ(part_files_in(folder).size(), 4u);
  EXPECT_FALSE(fs::exists(eng.task(id)->dest_path));

  const std::size_t before = eng.events().updates_for(id).size();
  ASSERT_TRUE(resume_task(eng.manager(), id).ok());
  eng.wait_update(id, [&, seen = std::size_t{0}](const nlohmann::json& j) mutable {
    return ++seen > before && j["state"] == "running";
  });
  eng.request_stop(id, StopReason::Cancel);
  eng.wait_end(id, "cancelled");
  EXPECT_TRUE(part_files_in(folder).empty());
  EXPECT_FALSE(fs::exists(eng.task(id)->dest_path));
}

}  // namespace
}  // namespace quilvo
