// What a finished run reports through the engine: counters that add up to the file, and a digest
// of the file that is at the destination when the run ends.
#include <gtest/gtest.h>

#include <fstream>

#include "downloader/add_download.h"
#include "support/all.h"
#include "support/engine_fixture.h"

namespace quilvo {
namespace {

using testing::EngineFixture;
using testing::HttpTestServer;
using testing::part_files_in;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
constexpr std::uint64_t kMiB = 1048576;

TEST(RunOutcome, AMultiPartDownloadResumedWhenRangesStopCountsFromTheFirstByte) {
  HttpTestServer server;
  EngineFixture eng;
  const std::uint64_t size = 8 * kMiB;
  // Each segment sends 400 kB and then goes silent: the pause always finds four parts short of
  // their segments.
  server.set("m", {{"stall", "400000"}});
  const std::string id = eng.add(server.url("/m.bin?size=8388608&key=m"), 4);
  eng.wait_update(id, [](const nlohmann::json& j) { return j["received"].get<std::uint64_t>() > kMiB; });
  eng.request_stop(id, StopReason::Pause);
  eng.wait_end(id, "paused");
  const fs::path dest = eng.task(id)->dest_path;
  ASSERT_EQ(part_files_in(dest.parent_path()).size(), 4u);

  // The server now ignores ranges: the probe is answered 200 and the file comes again whole.
  server.set("m", {{"stall", ""}, {"ranges", "0"}});
  ASSERT_TRUE(resume_task(eng.manager(), id).ok());
  auto done = eng.wait_end(id, "completed");
  EXPECT_TRUE(done["range_fallback"].get<bool>());
  EXPECT_EQ(done["received"], size);
  EXPECT_EQ(done["sha256"], testing::expected_sha256(size));
  EXPECT_EQ(testing::sha256_file(dest), testing::expected_sha256(size));
  EXPECT_TRUE(part_files_in(dest.parent_path()).empty());
  for (auto& u : eng.events().updates_for(id)) {
    if (u["total"].is_null()) continue;
    EXPECT_LE(u["received"].get<std::uint64_t>(), u["total"].get<std::uint64_t>()) << u.dump();
  }
}

// A file of unknown size has no size check; its folder is changed under the running transfer,
// which goes on writing a file that is no longer at the destination.
TEST(RunOutcome, TheDigestIsOfTheFileAtTheDestination) {
  HttpTestServer server;
  const std::uint64_t size = 400000;
  const std::string good = testing::expected_sha256(size);
  const std::string other(size, 'x');
  struct Case {
    std::string name;
    bool replace;  // put another file of the same length where the download was
    bool expect_digest;
    std::string state;
    std::optional<std::string> sha256;
    std::optional<std::string> error;
  } cases[] = {
      {"removed, digest expected", false, true, "failed", std::nullopt,
       "el hash SHA-256 del archivo descargado no coincide con el esperado: se obtuvo (no se pudo calcular), "
       "se esperaba " +
           good},
      {"removed, no digest expected", false, false, "completed", std::nullopt, std::nullopt},
      {"replaced, digest expected", true, true, "failed", testing::sha256_hex(other),
       "el hash SHA-256 del archivo descargado no coincide con el esperado: se obtuvo " + testing::sha256_hex(other) +
           ", se esperaba " + good},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineFixture eng;
    NewDownloadMeta m;
    m.url = server.url("/u.bin?size=400000&ranges=0&no_length=1&rate=400000");
    m.segments = 1;
    if (c.expect_digest) m.expected_sha256 = good;
    const std::string id = eng.add(m);
    eng.wait_update(id, [](const nlohmann::json& j) { return j["received"].get<std::uint64_t>() > 0; });
    const fs::path dest = eng.task(id)->dest_path;
    fs::remove_all(dest.parent_path());
    if (c.replace) {
      fs::create_directories(dest.parent_path());
      std::ofstream(dest, std::ios::binary) << other;
    }
    auto j = eng.wait_end(id, c.state);
    EXPECT_TRUE(j["total"].is_null());
    EXPECT_EQ(j["sha256"].is_null() ? std::optional<std::string>() : j["sha256"].get<std::string>(), c.sha256);
    EXPECT_EQ(j["error"].is_null() ? std::optional<std::string>() : j["error"].get<std::string>(), c.error);
    if (c.expect_digest) {
      EXPECT_EQ(j["hash_valid"], false);
    }
  }
}

}  // namespace
}  // namespace quilvo
