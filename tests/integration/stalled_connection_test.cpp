// Connections that stop delivering: after the stall time-out (shortened here to a second) each one
// fails like a broken connection, segments retry it like any failed request, and a wait for the
// speed limit is never taken for the server's silence.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "downloader/ftp_transfer.h"
#include "downloader/http_transfer.h"
#include "downloader/part_files.h"
#include "support/all.h"
#include "support/engine_fixture.h"
#include "support/ftp_peers.h"

namespace quilvo {
namespace {

using namespace std::chrono_literals;
using testing::describe;
using testing::HttpTestServer;
using testing::range_of;
namespace fs = std::filesystem;

// Well above the pauses libcurl itself may take (its poll waits up to a second while it connects an FTP
// data connection), so only a real silence trips it, also on a loaded machine.
constexpr std::chrono::milliseconds kStall = 3s;
const std::string kStallText = "no data received for 3 s";
// Far beyond a stall time-out, far below the peers' own limits: a run still going by then hangs.
constexpr auto kHang = 20s;

// Runs `fn` on a thread of its own; a run that outlives kHang is stopped through `stop` and fails
// the test, so a hang costs the test its deadline and no more.
template <typename Fn>
TransferOutcome bounded(std::stop_source& stop, Fn fn) {
  auto run = std::async(std::launch::async, std::move(fn));
  if (run.wait_for(kHang) != std::future_status::ready) {
    ADD_FAILURE() << "the transfer still ran after " << kHang.count() << " s";
    stop.request_stop();
  }
  return run.get();
}

TEST(StalledConnection, ASegmentThatGoesSilentIsAskedAgainAndTheFileIsWhole) {
  HttpTestServer server;
  testing::TempDir dir{"quilvo-stall"};
  const std::uint64_t size = 4 * 1048576;
  const std::uint64_t second = size / 2;  // where segment 1 of two starts
  auto built = build_http_client({.stall_timeout = kStall});
  ASSERT_TRUE(built.ok()) << built.error();
  std::vector<ClientPair> clients{ClientPair{std::nullopt, *built}};
  std::stop_source stop;
  TransferContext ctx{server.url("/s.bin?size=4194304&stall=100000&times=1&when_start=" + std::to_string(second)),
                      dir / "s.bin", stop.get_token(), std::make_shared<TransferProgress>(),
                      std::make_shared<SpeedLimiter>(0)};

  const TransferOutcome o = bounded(stop, [&] { return download_multipart(clients, ctx, size, 2, 2); });
  ASSERT_EQ(o.kind, TransferOutcome::Kind::Finished) << describe(o);
  EXPECT_EQ(testing::sha256_file(ctx.dest_path), testing::expected_sha256(size));
  EXPECT_EQ(ctx.progress->received.load(), size);

  // The silent answer had sent 100,000 bytes: less than the rewind, so the retry asks from the start.
  const std::string r1 = "bytes=" + std::to_string(second) + "-" + std::to_string(size - 1);
  std::vector<std::string> faults;
  for (auto& e : server.log())
    if (range_of(e) == r1) faults.push_back(e["fault"].is_null() ? "none" : e["fault"].get<std::string>());
  EXPECT_EQ(faults, (std::vector<std::string>{"stall", "none"}));
}

TEST(StalledConnection, OneStreamFailsAsBrokenAndASilentServerAsUnanswered) {
  HttpTestServer server;
  // Accepted by the kernel into the backlog, the request sent, and never an answer.
  testing::ListeningSocket silent;
  testing::EngineFixture eng({}, {}, kStall);
  // 1000 bytes of the body, then silence on an open connection.
  const std::string body = eng.add(server.url("/b.bin?size=1000000&stall=1000"), 1);
  const std::string head = eng.add("http://127.0.0.1:" + std::to_string(silent.port()) + "/h.bin", 1);
  EXPECT_EQ(eng.wait_end(body, "failed", kHang).value("error", ""), "error de descarga: " + kStallText);
  EXPECT_EQ(eng.wait_end(head, "failed", kHang).value("error", ""), "no se pudo conectar: " + kStallText);
}

TEST(StalledConnection, WaitsForTheSpeedLimitAreNotSilence) {
  // The file comes in one chunk (it fits the 16 KiB receive buffer), which then waits 4 s for the
  // limiter, longer than the stall time-out: only an idle clock that restarts after the wait lets it through.
  const std::uint64_t size = 16000;
  {
    SCOPED_TRACE("HTTP");
    HttpTestServer server;
    testing::EngineFixture eng({}, {}, kStall);
    NewDownloadMeta meta;
    meta.url = server.url("/l.bin?size=16000");
    meta.max_speed_kbps = 4;
    const std::string id = eng.add(meta);
    EXPECT_EQ(eng.wait_end(id, "completed", kHang).value("sha256", ""), testing::expected_sha256(size));
  }
  {
    SCOPED_TRACE("FTP");
    testing::TempDir served{"quilvo-stall-ftp"}, local{"quilvo-stall-local"};
    served.write("l.bin", testing::expected_content(size));
    testing::FtpServer ftp({.root = served.path()});
    TransferProgress progress;
    SpeedLimiter limiter(4000);
    std::stop_source stop;
    const TransferOutcome o = bounded(stop, [&] {
      return download_ftp(ftp.url("/l.bin"), local / "l.bin", stop.get_token(), progress, limiter, {}, kStall);
    });
    EXPECT_EQ(o.kind, TransferOutcome::Kind::Finished) << describe(o);
    EXPECT_EQ(testing::sha256_file(local / "l.bin"), testing::expected_sha256(size));
  }
}

TEST(StalledConnection, FtpDataOrControlThatGoesSilentFails) {
  testing::TempDir served{"quilvo-stall-ftp"}, local{"quilvo-stall-local"};
  served.write("f.bin", testing::expected_content(1048576));
  testing::FtpServer ftp({.root = served.path(), .stall_after = 100000});
  testing::ListeningSocket silent;  // never greets
  const std::string silent_base = "127.0.0.1:" + std::to_string(silent.port());
  struct Case {
    std::string url;
    std::string error;
  } cases[] = {
      {ftp.url("/f.bin"), "error de descarga: " + kStallText},
      {"ftp://" + silent_base + "/f.bin", "no se pudo conectar a " + silent_base + ": " + kStallText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    TransferProgress progress;
    SpeedLimiter limiter(0);
    std::stop_source stop;
    const TransferOutcome o = bounded(
        stop, [&] { return download_ftp(c.url, local / "f.bin", stop.get_token(), progress, limiter, {}, kStall); });
    EXPECT_EQ(describe(o), "failed: " + c.error);
  }
}

}  // namespace
}  // namespace quilvo
