#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "downloader/download_info.h"
#include "downloader/file_digest.h"
#include "downloader/progress_sampler.h"

namespace quilvo {
namespace {

TEST(FileDigest, KnownDigestsAndMissingFile) {
  const auto dir = std::filesystem::temp_directory_path() / ("qdigest-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "empty").close();
  {
    std::ofstream f(dir / "abc", std::ios::binary);
    f << "abc";
  }
  {
    // Longer than one read buffer and not a multiple of it.
    std::ofstream f(dir / "big", std::ios::binary);
    std::string block(1000003, 'a');
    f << block;
  }
  EXPECT_EQ(sha256_file(dir / "empty"), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_file(dir / "abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  auto big = sha256_file(dir / "big");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->size(), 64u);
  EXPECT_EQ(sha256_file(dir / "missing"), std::nullopt);
  std::filesystem::remove_all(dir);
}

TEST(DownloadRecord, AllKeysInOrderWithNullsAndSafeText) {
  DownloadTask task;
  task.id = "id-1";
  task.url = "https://h/\"q\"\n";
  task.filename = "bad\xff name";  // not UTF-8: replaced, never fatal
  task.dest_path = "/tmp/x/bad\xff name";
  task.interfaces = {"eth0", "eth0", "wlan0"};
  task.iface_speeds = {{"wlan0", 5}, {"old", 7}};
  task.error = "línea\ttab";
  std::string text;
  write_download_info_json(snapshot_download(task), text);
  auto j = nlohmann::ordered_json::parse(text);
  const char* keys[] = {"id", "url", "filename", "dest_path", "total", "received", "speed_bps", "segments",
                        "connections", "max_connections", "max_speed_kbps", "interface", "bound_iface",
                        "bound_ifaces", "seg_progress", "state", "error", "created_at", "completed_at", "sha256",
                        "expected_sha256", "hash_valid", "hashing", "src_ips", "iface_speeds", "iface_avg_speeds",
                        "range_fallback"};
  ASSERT_EQ(j.size(), 27u);
  std::size_t i = 0;
  for (auto it = j.begin(); it != j.end(); ++it, ++i) EXPECT_EQ(it.key(), keys[i]);
  EXPECT_TRUE(j["total"].is_null());
  EXPECT_TRUE(j["hash_valid"].is_null());
  EXPECT_EQ(j["state"], "queued");
  EXPECT_EQ(j["url"], "https://h/\"q\"\n");
  EXPECT_EQ(j["filename"], "bad\xEF\xBF\xBD name");
  EXPECT_EQ(j["bound_iface"], "eth0");
  EXPECT_EQ(j["bound_ifaces"], nlohmann::json::array({"eth0", "eth0", "wlan0"}));
  // Listed interfaces first, once each, at their positions; others after them.
  EXPECT_EQ(j["iface_speeds"].dump(),
            R"([{"name":"eth0","speed_bps":0},{"name":"wlan0","speed_bps":5},{"name":"old","speed_bps":7}])");
  EXPECT_EQ(text.find("\": "), std::string::npos);  // compact
  EXPECT_EQ(text.find(", \""), std::string::npos);
}

TEST(DownloadRecord, EmptyOverrideHidesCreationInterfaces) {
  DownloadTask task;
  task.interfaces = {"eth0"};
  task.interface_override = std::vector<std::string>{};
  auto info = snapshot_download(task);
  EXPECT_FALSE(info.bound_iface);
  EXPECT_TRUE(info.bound_ifaces.empty());
}

TEST(ProgressSampler, SpeedConversion) {
  EXPECT_EQ(speed_to_u64(-3.0), 0u);
  EXPECT_EQ(speed_to_u64(std::nan("")), 0u);
  EXPECT_EQ(speed_to_u64(2.9), 2u);
  EXPECT_EQ(speed_to_u64(1e30), std::numeric_limits<std::uint64_t>::max());
}

}  // namespace
}  // namespace quilvo
