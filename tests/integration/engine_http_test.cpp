// End-to-end runs of HTTP(S) downloads through the engine: add, job, transfer, checks, events.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "downloader/add_download.h"
#include "downloader/file_digest.h"
#include "downloader/file_naming.h"
#include "downloader/part_files.h"
#include "support/all.h"
#include "support/engine_fixture.h"

namespace quilvo {
namespace {

using testing::EngineFixture;
using testing::HttpTestServer;
using testing::range_of;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
constexpr std::uint64_t kMiB = 1048576;

std::string file_bytes(const fs::path& p) { return testing::read_file(p); }

TEST(EngineHttp, CompletesIntoAFolderOfItsOwnWithDigestRecordsAndEvents) {
  HttpTestServer server;
  EngineFixture eng;
  const std::uint64_t size = 300000;
  const std::string id = eng.add(server.url("/files/data.bin?size=300000&seed=3"));
  auto last = eng.wait_end(id, "completed");

  const fs::path dest = eng.downloads() / "data.bin" / "data.bin";
  EXPECT_EQ(last["dest_path"], dest.string());
  EXPECT_EQ(file_bytes(dest), testing::expected_content(size, 3));
  EXPECT_EQ(last["sha256"], testing::expected_sha256(size, 3));
  EXPECT_EQ(last["total"], size);
  EXPECT_EQ(last["received"], size);
  EXPECT_EQ(last["speed_bps"], 0);
  EXPECT_TRUE(last["hash_valid"].is_null());
  EXPECT_FALSE(last["completed_at"].is_null());
  EXPECT_EQ(last["src_ips"], nlohmann::json::array({"127.0.0.1"}));

  // The job's own events, in order: running; completed while hashing; completed with the digest;
  // the closing one. Sampler ticks (running) may sit in between.
  std::vector<std::string> steps;
  for (auto& u : eng.events().updates_for(id)) {
    std::string s = u["state"].get<std::string>() + (u["hashing"].get<bool>() ? "+hashing" : "") +
                    (u["sha256"].is_null() ? "" : "+sha");
    if (steps.empty() || steps.back() != s) steps.push_back(s);
  }
  EXPECT_EQ(steps, (std::vector<std::string>{"running", "completed+hashing", "completed+sha"}));
  EXPECT_EQ(eng.events().updates_for(id).back()["state"], "completed");

  // Records: saved at registration, then the sidecar, the state file rule and the history at the end.
  std::vector<std::string> calls;
  for (auto& c : eng.persistence().calls()) calls.push_back(c.what + ":" + c.state);
  EXPECT_EQ(calls,
            (std::vector<std::string>{"save_task_state:queued", "append_history:queued", "save_sidecar:completed",
                                      "save_task_state:completed", "append_history:completed"}));

  // The same name again gets a numbered folder; the released key and the folder on disk both count.
  const std::string id2 = eng.add(server.url("/files/data.bin?size=10"));
  eng.wait_end(id2, "completed");
  EXPECT_EQ(eng.task(id2)->dest_path, eng.downloads() / "data (1).bin" / "data.bin");
}

TEST(EngineHttp, AddressAndRequestRulesAsOneTable) {
  AppSettings settings;
  settings.max_connections = 6;
  settings.interface = "  wlan9 ";
  EngineFixture eng(settings);
  // An address nobody answers: the naming and clamping happen before any traffic.
  const std::string dead = "http://127.0.0.1:9/x/";
  struct Case {
    std::string url;
    std::uint64_t segments;
    std::optional<std::uint64_t> connections;
    std::vector<std::string> interfaces;
    std::optional<std::string> interface;
    std::optional<std::string> filename;
    std::string want_url, want_name;
    std::uint64_t want_segments, want_connections;
    std::optional<std::uint64_t> want_max_connections;
    std::vector<std::string> want_ifaces;
    // clang-format off
  } cases[] = {
      {"  " + dead + "a%20b.txt?q=1 ", 0, std::nullopt, {}, std::nullopt, std::nullopt, dead + "a%20b.txt?q=1",
       "a b.txt", 1, 1, std::nullopt, {"wlan9"}},
      {dead + "f.iso", 40, 50, {" e1 ", "", "e2"}, std::nullopt, std::nullopt, dead + "f.iso", "f.iso", 16, 16, 50,
       {"e1", "e2"}},
      {dead + "g.iso", 4, 8, {"a", "b", "c", "d", "e", "f"}, std::nullopt, std::nullopt, dead + "g.iso", "g.iso", 6,
       6, 8, {"a", "b", "c", "d", "e", "f"}},
      {dead + "h.iso", 4, 0, {}, std::string(" n1 "), std::nullopt, dead + "h.iso", "h.iso", 4, 4, std::nullopt,
       {"n1"}},
      {dead + "i.iso", 8, std::nullopt, {"  "}, std::string("n2"), std::string(" a:b/c "), dead + "i.iso", "a_b_c", 8,
       6, std::nullopt, {"wlan9"}},
      {"FTP://127.0.0.1:9/k.bin", 8, 5, {}, std::nullopt, std::nullopt, "FTP://127.0.0.1:9/k.bin", "k.bin", 1, 1,
       std::nullopt, {"wlan9"}},
      {"127.0.0.1:9/", 2, std::nullopt, {}, std::nullopt, std::nullopt, "https://127.0.0.1:9/", "127.0.0.1_9", 2, 2,
       std::nullopt, {"wlan9"}},
  };
  // clang-format on
  for (const auto& c : cases) {
    NewDownloadMeta m;
    m.url = c.url;
    m.segments = c.segments;
    m.connections = c.connections;
    m.interfaces = c.interfaces;
    m.interface = c.interface;
    m.filename = c.filename;
    const std::string id = eng.add(m);
    auto t = eng.task(id);
    ASSERT_TRUE(t) << c.url;
    EXPECT_EQ(t->url, c.want_url);
    EXPECT_EQ(t->filename, c.want_name) << c.url;
    EXPECT_EQ(t->dest_path, eng.downloads() / c.want_name / c.want_name);
    EXPECT_EQ(t->segments, c.want_segments) << c.url;
    EXPECT_EQ(t->connections, c.want_connections) << c.url;
    EXPECT_EQ(t->max_connections, c.want_max_connections) << c.url;
    EXPECT_EQ(t->interfaces, c.want_ifaces) << c.url;
    EXPECT_EQ(t->id.size(), 36u);
    EXPECT_EQ(t->record_path, eng.home() / ".quilvo-downloads" / (t->id + ".json"));
  }
  NewDownloadMeta empty;
  empty.url = " \t ";
  EXPECT_EQ(add_download(eng.manager(), empty).error(), "la URL está vacía");
  // An address past the bound a saved record may hold (64 KiB) would not come back at the next
  // start: it is refused here.
  NewDownloadMeta huge;
  huge.url = "http://127.0.0.1:9/";
  huge.url.resize((std::size_t{64} << 10) + 1, 'a');
  EXPECT_EQ(add_download(eng.manager(), huge).error(), "la URL es demasiado larga");
}

TEST(EngineHttp, ConcurrentAdditionsOfOneNameNeverShareAFolder) {
  EngineFixture eng;
  fs::create_directories(eng.downloads() / "same.bin");  // taken on disk already
  std::vector<std::string> ids(12);
  std::vector<std::thread> threads;
  for (auto& id : ids)
    threads.emplace_back([&] {
      NewDownloadMeta m;
      m.url = "http://127.0.0.1:9/same.bin";
      id = *add_download(eng.manager(), m);
    });
  for (auto& t : threads) t.join();
  std::set<fs::path> folders;
  for (auto& id : ids) folders.insert(eng.task(id)->dest_path.parent_path());
  EXPECT_EQ(folders.size(), ids.size());
  EXPECT_EQ(folders.count(eng.downloads() / "same.bin"), 0u);
}

// Downloads/x.bin and every numbered form "x (1).bin" ... "x (999).bin", as folders.
void take_every_numbered_folder(const fs::path& downloads) {
  fs::create_directories(downloads / "x.bin");
  for (unsigned n = 1; n <= 999; ++n) fs::create_directory(downloads / numbered_name(split_stem_ext("x.bin"), n));
}

TEST(EngineHttp, OnceEveryNumberedFolderIsTakenEachDownloadStillGetsAFolderOfItsOwn) {
  HttpTestServer server;
  EngineFixture eng;
  take_every_numbered_folder(eng.downloads());
  const std::string first = eng.add(server.url("/files/x.bin?size=20000&seed=1"));
  eng.wait_end(first, "completed");
  const std::string second = eng.add(server.url("/files/x.bin?size=30000&seed=2"));
  eng.wait_end(second, "completed");
  const fs::path a = eng.task(first)->dest_path, b = eng.task(second)->dest_path;
  EXPECT_EQ(a, eng.downloads() / "x (nuevo)" / "x.bin");
  EXPECT_NE(a.parent_path(), b.parent_path());
  EXPECT_TRUE(is_download_folder_name(b.parent_path().filename(), "x.bin")) << b;
  EXPECT_EQ(testing::sha256_file(a), testing::expected_sha256(20000, 1));
  EXPECT_EQ(testing::sha256_file(b), testing::expected_sha256(30000, 2));
}

TEST(EngineHttp, AFolderReservedOrOnDiskIsNeverHandedOutAgain) {
  struct Case {
    const char* what;
    bool every_numbered_taken;
    std::vector<std::string> on_disk;   // folders below Downloads
    std::vector<std::string> reserved;  // destinations below Downloads of downloads whose folder is gone
    std::string expected;               // the folder given; empty: a fresh one, none of the above
  };
  const std::vector<Case> cases = {
      {"last resort on disk", true, {"x (nuevo)"}, {}, ""},
      {"last resort reserved", true, {}, {"x (nuevo)/x.bin"}, ""},
      {"last resort free", true, {}, {}, "x (nuevo)"},
      {"numbered folder reserved", false, {"x.bin"}, {"x (1).bin/x.bin"}, "x (2).bin"},
      {"own folder reserved", false, {}, {"x.bin/x.bin"}, "x (1).bin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EngineFixture eng;
    if (c.every_numbered_taken) take_every_numbered_folder(eng.downloads());
    for (const auto& d : c.on_disk) fs::create_directories(eng.downloads() / d);
    for (const auto& r : c.reserved) {
      DownloadSetup gone{.id = new_uuid_v4(), .dest_path = eng.downloads() / r};
      eng.manager().register_tasks({std::make_shared<DownloadTask>(std::move(gone))});
    }
    // Nobody answers there: the folder is chosen before any traffic.
    const fs::path folder = eng.task(eng.add("http://127.0.0.1:9/x.bin"))->dest_path.parent_path();
    EXPECT_EQ(folder.parent_path(), eng.downloads());
    const std::string name = folder.filename();
    if (!c.expected.empty()) {
      EXPECT_EQ(name, c.expected);
      continue;
    }
    EXPECT_TRUE(is_download_folder_name(name, "x.bin")) << name;
    EXPECT_NE(name, "x (nuevo)");
    for (const auto& d : c.on_disk) EXPECT_NE(name, d);
  }
}

TEST(EngineHttp, ARelativeDestinationFolderIsTakenRelativeToTheDownloadsFolder) {
  EngineFixture eng;
  // The process's working folder is no place anybody chose: nothing may land there. The path is the
  // user's own, joined as written: "../escape" lies beside Downloads.
  testing::TempDir work;
  fs::create_directory(work / "cwd");
  const fs::path before = fs::current_path();
  fs::current_path(work / "cwd");
  for (const std::string dir : {"../escape", "-x", "sub/dir"}) {
    SCOPED_TRACE(dir);
    NewDownloadMeta m;
    m.url = "http://127.0.0.1:9/f.bin";
    m.dest_dir = dir;
    const fs::path dest = eng.task(eng.add(m))->dest_path;
    EXPECT_EQ(dest, eng.downloads() / dir / "f.bin" / "f.bin");
    EXPECT_TRUE(fs::is_directory(dest.parent_path()));
  }
  fs::current_path(before);
  EXPECT_EQ(testing::snapshot_tree(work.path()).size(), 1u);
  EXPECT_TRUE(fs::is_directory(eng.home() / "escape" / "f.bin"));
}

// A single-stream download of `url` (3 MiB, throttled), paused once past its first 1.3 MB.
struct PausedStream {
  std::string id;
  fs::path dest;
  std::uint64_t kept = 0;  // its file's length then
};
PausedStream pause_stream_midway(EngineFixture& eng, const std::string& url) {
  PausedStream p;
  p.id = eng.add(url, 1);
  eng.wait_update(p.id, [](const nlohmann::json& j) { return j["received"].get<std::uint64_t>() > 1300000; });
  eng.request_stop(p.id, StopReason::Pause);
  eng.wait_end(p.id, "paused");
  p.dest = eng.task(p.id)->dest_path;
  p.kept = fs::file_size(p.dest);
  return p;
}

TEST(EngineHttp, PauseKeepsTheFileAndResumeAsksForTheRestAfterCuttingOneMiB) {
  HttpTestServer server;
  EngineFixture eng;
  const std::uint64_t size = 3 * kMiB;
  const auto [id, dest, kept] = pause_stream_midway(eng, server.url("/r.bin?size=3145728&rate=1500000&etag=%22v1%22"));
  ASSERT_GT(kept, kMiB);
  ASSERT_LT(kept, size);

  server.reset();
  ASSERT_TRUE(resume_task(eng.manager(), id).ok());
  auto done = eng.wait_end(id, "completed");
  EXPECT_EQ(file_bytes(dest), testing::expected_content(size));
  // The digest covers the bytes kept from the first run as well as the resumed tail.
  EXPECT_EQ(done["sha256"], testing::expected_sha256(size));
  auto log = server.gets();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(range_of(log[0]), "bytes=0-0");
  EXPECT_EQ(range_of(log[1]), "bytes=" + std::to_string(kept - kMiB) + "-");
}

// A resume answered with 206 from another offset, with as many bytes as asked for: appended, they
// would make a file of the right length and the wrong content. The stream starts over instead.
TEST(EngineHttp, AResumeAnsweredFromAnotherOffsetStartsOverAndNeverAppends) {
  HttpTestServer server;
  EngineFixture eng;
  const std::uint64_t size = 3 * kMiB;
  const auto [id, dest, kept] = pause_stream_midway(eng, server.url("/s.bin?size=3145728&rate=1500000&key=s"));
  ASSERT_GT(kept, kMiB);

  server.set("s", {{"rate", ""}, {"lie_start", "0"}, {"lie_length", "asked"}});
  server.reset();
  ASSERT_TRUE(resume_task(eng.manager(), id).ok());
  eng.wait_end(id, "completed");
  EXPECT_TRUE(file_bytes(dest) == testing::expected_content(size)) << "the file holds other bytes";
  auto log = server.gets();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(range_of(log[1]), "bytes=" + std::to_string(kept - kMiB) + "-");
  EXPECT_EQ(range_of(log[2]), "");
}

TEST(EngineHttp, CancelDeletesThePartialFile) {
  HttpTestServer server;
  EngineFixture eng;
  const std::string id = eng.add(server.url("/c.bin?size=2000000&rate=1000000"), 1);
  eng.wait_update(id, [](const nlohmann::json& j) { return j["received"].get<std::uint64_t>() > 200000; });
  eng.request_stop(id, StopReason::Cancel);
  eng.wait_end(id, "cancelled");
  EXPECT_FALSE(fs::exists(eng.task(id)->dest_path));
}

TEST(EngineHttp, StopIsHonouredWhileTheServerIsSilent) {
  HttpTestServer server;
  EngineFixture eng;
  const std::string id = eng.add(server.url("/s.bin?size=1000000&stall=1000"), 1);
  // The server sent its first 1000 bytes and went quiet: the stop must not wait for more data.
  eng.wait_update(id, [](const nlohmann::json& j) { return j["received"] == 1000; });
  eng.request_stop(id, StopReason::Pause);
  const auto t0 = std::chrono::steady_clock::now();
  eng.wait_end(id, "paused", 10s);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

TEST(EngineHttp, ChangedValidatorRestartsFromTheFirstByte) {
  HttpTestServer server;
  EngineFixture eng;
  server.set("k", "\"A\"", "");
  const std::string id = eng.add(server.url("/v.bin?size=3145728&rate=1500000&key=k&seed=5"), 1);
  eng.wait_update(id, [](const nlohmann::json& j) { return j["received"].get<std::uint64_t>() > 1300000; });
  eng.request_stop(id, StopReason::Pause);
  eng.wait_end(id, "paused");

  // The file changed on the server: a weak form of the same tag would not count, another tag does.
  server.set("k", {{"etag", "\"B\""}, {"rate", ""}, {"seed", "6"}});
  server.reset();
  ASSERT_TRUE(resume_task(eng.manager(), id).ok());
  auto done = eng.wait_end(id, "completed");
  EXPECT_EQ(file_bytes(eng.task(id)->dest_path), testing::expected_content(3145728, 6));
  EXPECT_EQ(done["sha256"], testing::expected_sha256(3145728, 6));
  auto log = server.gets();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(range_of(log[1]), "");  // from byte 0, no Range

  // Same tag, weak: no restart, the resume asks for the tail.
  EngineFixture eng2;
  server.set("w", "\"A\"", "");
  const std::string id2 = eng2.add(server.url("/w.bin?size=3145728&rate=1500000&key=w"), 1);
  eng2.wait_update(id2, [](const nlohmann::json& j) { return j["received"].get<std::uint64_t>() > 1300000; });
  eng2.request_stop(id2, StopReason::Pause);
  eng2.wait_end(id2, "paused");
  server.set("w", {{"etag", "W/\"A\""}, {"rate", ""}});
  server.reset();
  ASSERT_TRUE(resume_task(eng2.manager(), id2).ok());
  eng2.wait_end(id2, "completed");
  auto log2 = server.gets();
  ASSERT_EQ(log2.size(), 2u);
  EXPECT_NE(range_of(log2[1]), "");
  EXPECT_EQ(file_bytes(eng2.task(id2)->dest_path), testing::expected_content(3145728));
}

// The file changes on the server between a pause and its resume, and only the answers for the
// tails show it: the probe, from byte 0, still gets the first version. A tail of another version
// must not go on the end of bytes of the first, nor be fetched again by a retry: the download
// fails with nothing of it written. Once the probe sees the new version too, a resume starts over.
TEST(EngineHttp, ATailFromAnotherVersionOfTheFileFailsTheDownload) {
  HttpTestServer server;
  const std::uint64_t size = 8 * kMiB;
  struct Case {
    std::string what;
    std::uint64_t segments;
    std::string validators;  // of the file's first version, in the query
    bool trusted;            // nothing to compare: the tail is taken as it comes
    // clang-format off
  } cases[] = {
      {"one stream, ETag",                  1, "etag=%22A%22",                                                  false},
      {"four segments, ETag",               4, "etag=%22A%22",                                                  false},
      {"four segments, Last-Modified only", 4, "lm=" + testing::url_escape("Thu, 01 Jan 2026 00:00:00 GMT"), false},
      {"one stream, no validator",          1, "",                                                              true},
  };
  // clang-format on
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EngineFixture eng;
    const std::string key = "t" + std::to_string(++n);
    // Every answer sends 1.3 MB and goes silent, so the pause finds each file past its first MiB.
    server.set(key, {{"stall", "1300000"}});
    const std::string id = eng.add(server.url("/t.bin?size=8388608&key=" + key + "&" + c.validators), c.segments);
    eng.wait_update(id, [&](const nlohmann::json& j) {
      const auto& counts = j["seg_progress"];
      return counts.size() == c.segments && std::all_of(counts.begin(), counts.end(), [](const auto& v) {
               return v.template get<std::uint64_t>() >= 1300000;
             });
    });
    eng.request_stop(id, StopReason::Pause);
    eng.wait_end(id, "paused");
    const fs::path dest = eng.task(id)->dest_path;
    // The files of the download, each with the byte of the remote file it starts at.
    std::vector<std::pair<fs::path, std::uint64_t>> files;
    if (c.segments == 1) files.emplace_back(dest, 0);
    for (std::uint64_t i = 0; c.segments > 1 && i < c.segments; ++i)
      files.emplace_back(PartFiles::beside(dest, c.segments).path(i), i * (size / c.segments));

    server.set(key, {{"stall", ""}, {"switch_from", "1"}});
    server.reset();
    ASSERT_TRUE(resume_task(eng.manager(), id).ok());
    if (c.trusted) {
      eng.wait_end(id, "completed");
      const std::uint64_t tail = 1300000 - kMiB;  // where the resume cut the file back to
      EXPECT_TRUE(file_bytes(dest) ==
                  testing::expected_content(size).substr(0, tail) + testing::expected_bytes(tail, size - tail, 2));
      continue;
    }
    auto failed = eng.wait_end(id, "failed");
    EXPECT_EQ(failed["error"], "el archivo cambió en el servidor durante la descarga");
    for (const auto& [file, start] : files) {
      const std::string held = fs::exists(file) ? file_bytes(file) : std::string();
      EXPECT_TRUE(held == testing::expected_bytes(start, held.size())) << file << " holds bytes of another version";
    }
    // The probe, then at most one request for each tail: the first refused one stops the others.
    EXPECT_LE(server.gets().size(), 1 + c.segments);

    server.set(key, {{"switch_from", "0"}});
    server.reset();
    ASSERT_TRUE(resume_task(eng.manager(), id).ok());
    auto done = eng.wait_end(id, "completed");
    EXPECT_EQ(done["sha256"], testing::expected_sha256(size, 2));
    EXPECT_TRUE(file_bytes(dest) == testing::expected_content(size, 2));
  }
}

TEST(EngineHttp, ServerIgnoringRangesAndEmptyFiles) {
  HttpTestServer server;
  EngineFixture eng;
  const std::string a = eng.add(server.url("/big.bin?size=3000000&ranges=0"), 8);
  const std::string b = eng.add(server.url("/empty.bin?size=0"), 8);
  const std::string c = eng.add(server.url("/empty200.bin?size=0&ranges=0"), 1);
  auto ja = eng.wait_end(a, "completed");
  EXPECT_TRUE(ja["range_fallback"].get<bool>());
  EXPECT_EQ(file_bytes(eng.task(a)->dest_path), testing::expected_content(3000000));
  for (const auto& id : {b, c}) {
    auto j = eng.wait_end(id, "completed");
    EXPECT_EQ(j["total"], 0);
    EXPECT_EQ(j["seg_progress"], nlohmann::json::array({0}));
    EXPECT_EQ(j["sha256"], "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(fs::file_size(eng.task(id)->dest_path), 0u);
  }
}

TEST(EngineHttp, FailuresCarryTheirTexts) {
  HttpTestServer server;
  EngineFixture eng;
  const std::string good_sha = testing::expected_sha256(5000);
  struct Case {
    std::string url;
    std::optional<std::string> expected_sha;
    std::string state;
    std::string error_prefix;
    // clang-format off
  } cases[] = {
      {server.url("/a.bin?status=404"), {}, "failed", "el servidor respondió con HTTP 404"},
      {server.url("/b.bin?status=503"), {}, "failed", "el servidor respondió con HTTP 503"},
      {"http://127.0.0.1:9/c.bin", {}, "failed", "no se pudo conectar: "},
      {server.url("/d.bin?loop=1"), {}, "failed", "no se pudo conectar: "},
      {server.url("/e.bin?size=5000&redirect=10"), {}, "completed", ""},
      // A complete length written as "*" leaves the size unknown: no size check, no failure.
      {server.url("/k.bin?size=5000&range_total=*"), {}, "completed", ""},
      {server.url("/f.bin?size=5000&redirect=11"), {}, "failed", "no se pudo conectar: "},
      {server.url("/g.bin?size=5000&cut=3000"), {}, "failed", "error de descarga: "},
      {server.url("/h.bin?size=5000&cut=3000&no_length=1"), {}, "failed",
       "el archivo no coincide con el tamaño esperado: 3000 bytes (se esperaban 5000)"},
      {server.url("/i.bin?size=5000"), std::string(64, '0'), "failed",
       "el hash SHA-256 del archivo descargado no coincide con el esperado: se obtuvo " + good_sha + ", se esperaba " +
           std::string(64, '0')},
      {server.url("/j.bin?size=5000"), "  " + [&] {
         std::string u = good_sha;
         for (auto& ch : u) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         return u;
       }() + " ", "completed", ""},
  };
  // clang-format on
  for (const auto& c : cases) {
    NewDownloadMeta m;
    m.url = c.url;
    m.segments = 1;
    m.expected_sha256 = c.expected_sha;
    const std::string id = eng.add(m);
    auto j = eng.wait_end(id, c.state);
    if (c.state == "failed") {
      ASSERT_TRUE(j["error"].is_string()) << c.url;
      EXPECT_EQ(j["error"].get<std::string>().rfind(c.error_prefix, 0), 0u) << c.url << " -> " << j["error"];
    } else {
      EXPECT_TRUE(j["error"].is_null()) << c.url;
    }
    if (c.expected_sha) {
      EXPECT_EQ(j["hash_valid"], c.state == "completed") << c.url;
      EXPECT_EQ(j["expected_sha256"], *c.expected_sha);  // stored as the user typed it
      EXPECT_FALSE(j["completed_at"].is_null());
    }
  }
}

TEST(EngineHttp, HttpsIsVerifiedAgainstTheTrustedAuthority) {
  testing::TestCa ca;
  HttpTestServer server(ca);
  TlsTrust trust{ca.ca_file().string()};
  EngineFixture eng({}, trust);
  const std::string id = eng.add(server.url("/tls.bin?size=400000"), 1);
  auto j = eng.wait_end(id, "completed");
  EXPECT_EQ(j["sha256"], testing::expected_sha256(400000));

  EngineFixture untrusting;  // system roots only: the test authority is unknown
  const std::string bad = untrusting.add(server.url("/tls.bin?size=400000"), 1);
  auto jb = untrusting.wait_end(bad, "failed");
  EXPECT_EQ(jb["error"].get<std::string>().rfind("no se pudo conectar: ", 0), 0u) << jb["error"];
}

// One run's next request goes out on the connection the probe opened, when its answer left it open:
// the server numbers its connections and each one's requests, so the log shows which came on which.
TEST(EngineHttp, TheProbesConnectionCarriesTheRunsNextRequest) {
  testing::TestCa ca;
  HttpTestServer plain;
  HttpTestServer tls(ca);
  EngineFixture eng({}, TlsTrust{ca.ca_file().string()});
  struct Case {
    const HttpTestServer* server;
    std::string route;
    std::string query;
    std::uint64_t segments;
    std::size_t requests;  // the probe's included
    bool carried;          // a request came second on the probe's connection
  } cases[] = {
      {&plain, "/one.bin", "size=300000", 1, 2, true},
      {&tls, "/tls-one.bin", "size=300000", 1, 2, true},
      // One segment takes the probe's connection, the others open their own.
      {&plain, "/four.bin", "size=4194304", 4, 5, true},
      // A whole file in answer to the probe is not read: its connection goes with its body.
      {&plain, "/whole.bin", "size=3000000&ranges=0", 1, 2, false},
  };
  for (const auto& c : cases) {
    const std::string id = eng.add(c.server->url(c.route + "?" + c.query), c.segments);
    eng.wait_end(id, "completed");
    std::vector<nlohmann::json> mine;
    for (auto& e : c.server->gets())
      if (e["route"] == c.route) mine.push_back(e);
    ASSERT_EQ(mine.size(), c.requests) << c.route;
    EXPECT_EQ(range_of(mine[0]), "bytes=0-0") << c.route;
    const bool carried = std::any_of(mine.begin() + 1, mine.end(), [&](const nlohmann::json& e) {
      return e["conn"] == mine[0]["conn"] && e["conn_request"] == 2;
    });
    EXPECT_EQ(carried, c.carried) << c.route;
  }
}

TEST(EngineHttp, ThrottledDownloadKeepsItsLimitAndSamplesEvery300ms) {
  HttpTestServer server;
  EngineFixture eng;
  NewDownloadMeta m;
  m.url = server.url("/slow.bin?size=300000");
  m.segments = 1;
  m.max_speed_kbps = 150;  // 150,000 bytes per second
  const auto t0 = std::chrono::steady_clock::now();
  const std::string id = eng.add(m);
  eng.wait_end(id, "completed");
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_LE(300000.0 / secs, 1.1 * 150000.0);

  std::vector<nlohmann::json> ticks;
  for (auto& u : eng.events().updates_for(id))
    if (u["state"] == "running" && u["received"].get<std::uint64_t>() > 0) ticks.push_back(u);
  ASSERT_GE(ticks.size(), 4u);
  // Smoothed: the speed climbs towards the rate and never shows more than the limit allows.
  EXPECT_GT(ticks[2]["speed_bps"].get<std::uint64_t>(), 0u);
  for (auto& t : ticks) EXPECT_LE(t["speed_bps"].get<std::uint64_t>(), 200000u);
}

TEST(EngineHttp, DownloadsWithoutALimitShareTheGlobalBudgetAndFollowItsChanges) {
  HttpTestServer server;
  AppSettings s;
  s.max_speed_kbps = 100;  // 100,000 bytes per second for everyone without a limit of their own
  EngineFixture eng(s);
  const auto t0 = std::chrono::steady_clock::now();
  const std::string a = eng.add(server.url("/g1.bin?size=150000"), 1);
  const std::string b = eng.add(server.url("/g2.bin?size=150000"), 1);
  eng.wait_end(a, "completed");
  eng.wait_end(b, "completed");
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_LE(300000.0 / secs, 1.1 * 100000.0);

  // Lifting the global limit applies from the next chunk of a running download.
  eng.manager().limiter->set_rate(kbps_to_rate(20));
  const std::string c = eng.add(server.url("/g3.bin?size=2000000"), 1);
  eng.wait_update(c, [](const nlohmann::json& j) { return j["received"].get<std::uint64_t>() > 0; });
  eng.manager().limiter->set_rate(0);
  eng.wait_end(c, "completed", 20s);
}

TEST(EngineHttp, ProxiesCarryDownloadsWithTheirCredentials) {
  HttpTestServer server;
  testing::TinyProxy tiny;
  testing::MicroSocks socks(testing::MicroSocks::Options{"quilvo", "socks-secret", "127.0.0.5"});
  EngineFixture eng;
  auto via_of = [&](const std::string& route) {
    for (auto& e : server.gets())
      if (e["route"] == route) return std::make_pair(e["headers"].value("via", ""), e["client"].get<std::string>());
    return std::make_pair(std::string("missing"), std::string("missing"));
  };
  eng.manager().set_proxy(ProxyConfig{true, "http", "127.0.0.1", tiny.port(), tiny.user(), tiny.password()});
  eng.wait_end(eng.add(server.url("/p1.bin?size=100000"), 1), "completed");
  EXPECT_NE(via_of("/p1.bin").first.find("tinyproxy"), std::string::npos);
  eng.manager().set_proxy(ProxyConfig{true, "socks5", "127.0.0.1", socks.port(), socks.user(), socks.password()});
  // With a proxy of our own, NO_PROXY in the environment does not bypass it.
  ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
  eng.wait_end(eng.add(server.url("/p2.bin?size=100000"), 1), "completed");
  ::unsetenv("NO_PROXY");
  EXPECT_EQ(via_of("/p2.bin").second, "127.0.0.5");

  // Without credentials the proxy refuses, and the download says it could not connect.
  eng.manager().set_proxy(ProxyConfig{true, "http", "127.0.0.1", tiny.port(), tiny.user(), std::nullopt});
  auto j = eng.wait_end(eng.add(server.url("/p3.bin?size=100000"), 1), "failed");
  EXPECT_NE(j["error"].get<std::string>().find("407"), std::string::npos) << j["error"];
  EXPECT_EQ(j["error"].get<std::string>().find(tiny.password()), std::string::npos);

  NewDownloadMeta bad;
  bad.url = server.url("/p4.bin");
  eng.manager().set_proxy(ProxyConfig{true, "http", "bad host", 8080, std::nullopt, std::nullopt});
  EXPECT_EQ(add_download(eng.manager(), bad).error().rfind("proxy inválido: ", 0), 0u);
}

TEST(EngineHttp, EnvironmentProxiesApplyOnlyWithoutAProxyOfOurOwn) {
  HttpTestServer server;
  testing::TinyProxy tiny;
  for (const char* var : {"HTTP_PROXY", "http_proxy", "ALL_PROXY"}) {
    for (const char* v : {"HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy", "NO_PROXY", "no_proxy"}) ::unsetenv(v);
    ::setenv(var, tiny.url(true).c_str(), 1);
    EngineFixture eng;  // clients read the variables when they are built
    const std::string route = std::string("/env-") + var + ".bin";
    eng.wait_end(eng.add(server.url(route + "?size=1000"), 1), "completed");
    std::string via = "missing";
    for (auto& e : server.gets())
      if (e["route"] == route) via = e["headers"].value("via", "");
    EXPECT_NE(via.find("tinyproxy"), std::string::npos) << var;
    ::unsetenv(var);
  }
  // NO_PROXY bypasses an environment proxy.
  ::setenv("http_proxy", tiny.url(true).c_str(), 1);
  ::setenv("no_proxy", "127.0.0.1", 1);
  EngineFixture eng;
  eng.wait_end(eng.add(server.url("/env-bypass.bin?size=1000"), 1), "completed");
  for (auto& e : server.gets()) {
    if (e["route"] == "/env-bypass.bin") {
      EXPECT_EQ(e["headers"].value("via", ""), "");
    }
  }
  ::unsetenv("http_proxy");
  ::unsetenv("no_proxy");
}

TEST(EngineHttp, ResumeRules) {
  HttpTestServer server;
  EngineFixture eng;
  EXPECT_EQ(resume_task(eng.manager(), "").error(), "descarga no encontrada");
  EXPECT_EQ(resume_task(eng.manager(), "nope").error(), "descarga no encontrada");
  const std::string id = eng.add(server.url("/done.bin?size=100"), 1);
  eng.wait_end(id, "completed");
  EXPECT_EQ(resume_task(eng.manager(), id).error(), "la descarga ya está completada");

  // A failed download keeps its error until its next run starts, then runs again.
  server.set("f", {{"status", "500"}});
  const std::string f = eng.add(server.url("/flaky.bin?size=1000&key=f"), 1);
  auto j = eng.wait_end(f, "failed");
  EXPECT_EQ(j["error"], "el servidor respondió con HTTP 500");
  server.set("f", {{"status", ""}});
  ASSERT_TRUE(resume_task(eng.manager(), f).ok());
  auto k = eng.wait_end(f, "completed");
  EXPECT_TRUE(k["error"].is_null());
}

}  // namespace
}  // namespace quilvo
