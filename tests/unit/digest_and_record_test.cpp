/*
 * Tests file hashing, the JSON form of a download record and the conversion of speeds to integers.
 * The hashing tests compare real files with known digests and check how the read buffer grows. The
 * record tests first pin down keys, order and null handling on a hand-made task. They then compare
 * the writer's output with a second rendering built by tree_dump through nlohmann, so a field
 * added to the record has to be added in tree_dump and in the key list as well.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <limits>

#include <nlohmann/json.hpp>

#include "downloader/download_info.h"
#include "downloader/file_digest.h"
#include "downloader/file_naming.h"
#include "downloader/progress_sampler.h"

namespace quilvo {
namespace {

TEST(FileDigest, KnownDigestsAndMissingFile) {
  // The process id in the name keeps test processes running at the same time out of each other's
  // files.
  const auto dir = std::filesystem::temp_directory_path() / ("qdigest-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // Opening for output and closing again is enough to create a file of zero bytes.
  std::ofstream(dir / "empty").close();
  {
    std::ofstream f(dir / "abc", std::ios::binary);
    f << "abc";
  }
  {
    // Longer than one read buffer and not a multiple of it.
    std::ofstream f(dir / "big", std::ios::binary);
    // With reads of 256 KiB (262144 bytes), this length makes three full buffers and a rest of
    // 213571 bytes, so a hash that dropped or repeated the short last read would go wrong on files
    // like it.
    std::string block(1000003, 'a');
    f << block;
  }
  EXPECT_EQ(sha256_file(dir / "empty"), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_file(dir / "abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  auto big = sha256_file(dir / "big");
  // Stops here if there is no digest, because the next line dereferences the optional.
  ASSERT_TRUE(big);
  EXPECT_EQ(big->size(), 64u);
  EXPECT_EQ(sha256_file(dir / "missing"), std::nullopt);
  std::filesystem::remove_all(dir);
}

// A hash reads into a buffer fitted to the file, grown as longer stretches come and never shrunk: a
// small file is not read with the largest buffer, and a large one never with more than kHashReadMax.
TEST(FileDigest, ReadBufferFitsWhatTheFileNeeds) {
  constexpr std::size_t KiB = 1024;
  // The size in use, the length of the stretch to read, and the size expected next. From nothing,
  // sizes go up in powers of two from 16 KiB: a stretch of 16 KiB fits exactly, one byte more
  // needs 32 KiB, and 200 KiB needs 256 KiB. A buffer of 64 KiB stays for a stretch of 10 bytes
  // and becomes 128 KiB for one of 100 KiB. A stretch of 2^40 bytes shows the cap.
  struct Case {
    std::size_t current;
    std::uint64_t stretch;
    std::size_t size;
  };
  // clang-format off
  const Case cases[] = {
      {0,          0,               16 * KiB},
      {0,          1,               16 * KiB},
      {0,          16 * KiB,        16 * KiB},
      {0,          16 * KiB + 1,    32 * KiB},
      {0,          200 * KiB,       256 * KiB},
      {0,          256 * KiB + 1,   kHashReadMax},
      {0,          std::uint64_t{1} << 40, kHashReadMax},
      {64 * KiB,   10,              64 * KiB},
      {64 * KiB,   100 * KiB,       128 * KiB},
      {kHashReadMax, std::uint64_t{1} << 40, kHashReadMax},
  };
  // clang-format on
  EXPECT_EQ(kHashReadMax, 256 * KiB);
  for (const Case& c : cases)
    EXPECT_EQ(hash_buffer_size(c.current, c.stretch), c.size) << c.current << " + " << c.stretch;
}

TEST(DownloadRecord, AllKeysInOrderWithNullsAndSafeText) {
  DownloadTask task;
  task.id = "id-1";
  task.url = "https://h/\"q\"\n";
  task.filename = "bad\xff name";  // not UTF-8: replaced, never fatal
  task.dest_path = "/tmp/x/bad\xff name";
  // The repeated eth0 must survive in bound_ifaces yet appear once in iface_speeds.
  task.interfaces = {"eth0", "eth0", "wlan0"};
  // Neither list covers the other: eth0 has no speed and must be written with 0, while "old" has a
  // speed but is not among the interfaces and must still be written, at the end.
  task.iface_speeds = {{"wlan0", 5}, {"old", 7}};
  task.revive({.state = DownloadState::Queued, .error = "línea\ttab"});
  std::string text;
  write_download_info_json(snapshot_download(task), text);
  // ordered_json keeps the keys in the order of the text; the plain json type would sort them and
  // hide a wrong order.
  auto j = nlohmann::ordered_json::parse(text);
  // clang-format off
  const char* keys[] = {"id", "url", "filename", "dest_path", "total", "received", "speed_bps", "segments",
                        "connections", "max_connections", "max_speed_kbps", "interface", "bound_iface",
                        "bound_ifaces", "seg_progress", "state", "error", "created_at", "completed_at", "sha256",
                        "expected_sha256", "hash_valid", "hashing", "src_ips", "iface_speeds", "iface_avg_speeds",
                        "range_fallback"};
  // clang-format on
  ASSERT_EQ(j.size(), 27u);
  // The size check above ends the test on a mismatch, so keys[i] cannot run past its 27 names.
  std::size_t i = 0;
  for (auto it = j.begin(); it != j.end(); ++it, ++i) EXPECT_EQ(it.key(), keys[i]);
  EXPECT_TRUE(j["total"].is_null());
  EXPECT_TRUE(j["hash_valid"].is_null());
  EXPECT_EQ(j["state"], "queued");
  EXPECT_EQ(j["url"], "https://h/\"q\"\n");
  // The single byte 0xFF turns into U+FFFD, which is the three bytes EF BF BD in UTF-8.
  EXPECT_EQ(j["filename"], "bad\xEF\xBF\xBD name");
  EXPECT_EQ(j["bound_iface"], "eth0");
  EXPECT_EQ(j["bound_ifaces"], nlohmann::json::array({"eth0", "eth0", "wlan0"}));
  // Listed interfaces first, once each, at their positions; others after them.
  EXPECT_EQ(j["iface_speeds"].dump(),
            R"([{"name":"eth0","speed_bps":0},{"name":"wlan0","speed_bps":5},{"name":"old","speed_bps":7}])");
  // The task's own texts hold neither of the two sequences searched for, so a hit could come only
  // from spacing between JSON tokens.
  EXPECT_EQ(text.find("\": "), std::string::npos);  // compact
  EXPECT_EQ(text.find(", \""), std::string::npos);
}

TEST(DownloadRecord, EmptyOverrideHidesCreationInterfaces) {
  DownloadTask task;
  task.interfaces = {"eth0"};
  // An override that is set but holds an empty list differs from no override: it must win over
  // eth0, not fall back to it.
  task.interface_override = std::vector<std::string>{};
  auto info = snapshot_download(task);
  EXPECT_FALSE(info.bound_iface);
  EXPECT_TRUE(info.bound_ifaces.empty());
}

// The record as a tree of nlohmann values (the destination as its path's text), dumped by nlohmann: what
// the writer must match byte for byte.
std::string tree_dump(const DownloadInfo& i) {
  using oj = nlohmann::ordered_json;
  // Turns an empty optional into null, while a set one keeps its value even if that is 0, false or
  // an empty string.
  auto opt = [](const auto& v) { return v ? oj(*v) : oj(nullptr); };
  auto speeds = [](const std::vector<IfaceSpeed>& list) {
    // Starting from an explicit array makes an empty list come out as [] and not as null.
    oj a = oj::array();
    for (const auto& s : list) a.push_back(oj{{"name", s.name}, {"speed_bps", s.speed_bps}});
    return a;
  };
  // The order of these pairs is part of the expectation, since the comparison is made on text and
  // ordered_json keeps insertion order.
  const oj j = {{"id", i.id},
                {"url", i.url},
                {"filename", i.filename},
                {"dest_path", path_text(i.dest_path)},
                {"total", opt(i.total)},
                {"received", i.received},
                {"speed_bps", i.speed_bps},
                {"segments", i.segments},
                {"connections", i.connections},
                {"max_connections", opt(i.max_connections)},
                {"max_speed_kbps", opt(i.max_speed_kbps)},
                {"interface", opt(i.interface)},
                {"bound_iface", opt(i.bound_iface)},
                {"bound_ifaces", i.bound_ifaces},
                {"seg_progress", i.seg_progress},
                {"state", std::string(state_name(i.state))},
                {"error", opt(i.error)},
                {"created_at", i.created_at},
                {"completed_at", opt(i.completed_at)},
                {"sha256", opt(i.sha256)},
                {"expected_sha256", opt(i.expected_sha256)},
                {"hash_valid", opt(i.hash_valid)},
                {"hashing", i.hashing},
                {"src_ips", i.src_ips},
                {"iface_speeds", speeds(i.iface_speeds)},
                {"iface_avg_speeds", speeds(i.iface_avg_speeds)},
                {"range_fallback", i.range_fallback}};
  // An indent of -1 gives one compact line, false leaves non-ASCII characters as UTF-8, and
  // replace writes U+FFFD for broken bytes where the default handler would throw.
  return j.dump(-1, ' ', false, oj::error_handler_t::replace);
}

std::string written(const DownloadInfo& info) {
  std::string text;
  write_download_info_json(info, text);
  return text;
}

TEST(DownloadRecord, WriterMatchesTheTreeDumpForTrickyText) {
  std::string controls;
  // Covers 0x01 to 0x1F, which JSON requires to be escaped. NUL has its own text below, built with
  // an explicit length because a plain literal would end at it. 0x7F, added after the loop, lies
  // outside that range.
  for (char c = 1; c < 0x20; ++c) controls += c;
  controls += '\x7f';
  // In the last text the 509 letters place the cut sequence at offsets 509 and 510, the quote at
  // 511 and the newline at 512, so replacement and escaping both happen around the edge.
  const std::string texts[] = {
      "",
      "http://127.0.0.1:8080/files/a b?x=1&y=~/%20",
      "\"quoted\" back\\slash /slash",
      controls,
      std::string("nul\0byte", 8),
      "ñandú 日本 😀",
      "\xff",
      "bad\xff name",
      "\x80\x80 lone continuations",
      "cut at the end \xc3",
      "cut in the middle \xe2\x82x",
      "overlong \xc0\xaf surrogate \xed\xa0\x80 too high \xf4\x90\x80\x80",
      "ok \xc3\xa9\xff\xc3\xa9 ok",
      // Past the serializer's 512-byte buffer, with broken sequences on both sides of its edge.
      std::string(509, 'a') + "\xe2\x82" + "\"\n" + std::string(600, 'b') + "\xf0\x9f" + "end",
  };
  for (const auto& t : texts) {
    // The same text goes into scalar fields, optionals, list items and interface names, so a place
    // that skipped escaping would show up as a difference.
    DownloadInfo i;
    i.id = i.url = i.filename = i.dest_path = t;
    i.interface = i.bound_iface = i.error = i.sha256 = i.expected_sha256 = t;
    i.bound_ifaces = {t, "eth0", t};
    i.src_ips = {t};
    i.iface_speeds = {{t, 1}, {"eth0", 2}};
    i.iface_avg_speeds = {{t, 3}};
    // The failing text is printed with non-ASCII characters escaped, which keeps control and
    // broken bytes readable in the test log.
    EXPECT_EQ(written(i), tree_dump(i)) << "text: "
                                        << nlohmann::json(t).dump(-1, ' ', true,
                                                                  nlohmann::json::error_handler_t::replace);
  }
}

TEST(DownloadRecord, WriterMatchesTheTreeDumpForNumbersAndOptionals) {
  // 18446744073709551615 has 20 digits, the longest a 64-bit count can be, and a double could not
  // hold it exactly.
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  const std::function<void(DownloadInfo&)> cases[] = {
      [](DownloadInfo&) {},  // every optional empty, every list empty
      [&](DownloadInfo& i) {
        i.total = kMax;
        i.received = kMax - 1;
        i.speed_bps = 1'000'000'007;
        i.segments = 16;
        i.connections = 0;
        // Zero in a set optional must be written as 0; null is kept for the empty one.
        // completed_at below checks the same.
        i.max_connections = 0;
        i.max_speed_kbps = kMax;
        // Steps from one digit to two, and then to the longest number.
        i.seg_progress = {0, 1, 9, 10, kMax};
        i.state = DownloadState::Completed;
        i.created_at = 1'700'000'000;
        i.completed_at = 0;
        i.hash_valid = true;
        i.hashing = true;
        i.range_fallback = true;
        i.iface_speeds = {{"eth0", kMax}, {"", 0}};
        i.iface_avg_speeds = {{"wlan0", 12345}};
      },
      [](DownloadInfo& i) {
        // A set false must not be taken for an absent result, nor the empty error text below for
        // null.
        i.hash_valid = false;
        i.error = "";
        i.state = DownloadState::Failed;
      },
      [](DownloadInfo& i) { i.state = DownloadState::Running; },
      [](DownloadInfo& i) { i.state = DownloadState::Paused; },
      [](DownloadInfo& i) { i.state = DownloadState::Cancelled; },
  };
  for (std::size_t n = 0; n < std::size(cases); ++n) {
    DownloadInfo i;
    // Each case edits a fresh record, so values from an earlier case cannot leak into it.
    cases[n](i);
    EXPECT_EQ(written(i), tree_dump(i)) << "case " << n;
  }
}

// Negative and NaN speeds become 0, fractions are cut off (2.9 gives 2), and 1e30 is held at the
// largest 64-bit value. The limits must be checked before the cast, because converting a double
// outside the target's range is undefined in C++.
TEST(ProgressSampler, SpeedConversion) {
  EXPECT_EQ(speed_to_u64(-3.0), 0u);
  EXPECT_EQ(speed_to_u64(std::nan("")), 0u);
  EXPECT_EQ(speed_to_u64(2.9), 2u);
  EXPECT_EQ(speed_to_u64(1e30), std::numeric_limits<std::uint64_t>::max());
}

}  // namespace
}  // namespace quilvo
