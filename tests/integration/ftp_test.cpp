// The FTP(S) transfer against real servers on 127.0.0.1: pyftpdlib for plain FTP, vsftpd for
// explicit FTPS.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

#include "downloader/ftp_transfer.h"
#include "downloader/http_client.h"
#include "support/content.h"
#include "support/engine_fixture.h"
#include "support/ftp_peers.h"
#include "support/net.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace quilvo {
namespace {

using namespace std::chrono_literals;
using testing::describe;
using testing::FtpServer;
using testing::FtpsServer;
using testing::TempDir;

constexpr std::uint64_t kMiB = 1048576;

struct FtpRun {
  TransferOutcome outcome;
  std::optional<std::uint64_t> total;
  std::uint64_t received = 0;
  std::vector<std::uint64_t> seg_progress;
};

FtpRun run_ftp(const std::string& url, const std::filesystem::path& dest, std::uint64_t rate = 0,
               const TlsTrust& trust = {}) {
  TransferProgress progress;
  SpeedLimiter limiter(rate);
  FtpRun r;
  r.outcome = download_ftp(url, dest, {}, progress, limiter, trust);
  std::lock_guard lk(progress.mu);
  r.total = progress.total;
  r.received = progress.received.load();
  r.seg_progress = progress.seg_progress;
  return r;
}

bool contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

std::size_t count_prefix(const std::vector<std::string>& lines, const std::string& prefix) {
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
}

// Waits, within a deadline, until the check holds.
template <typename F>
bool eventually(F check, std::chrono::milliseconds timeout = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!check()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

class FtpTest : public ::testing::Test {
 protected:
  TempDir served_{"quilvo-ftp-root"};
  TempDir local_{"quilvo-ftp-local"};

  std::string put(const std::string& name, std::uint64_t size, std::uint64_t seed = 1) {
    std::string content = testing::expected_content(size, seed);
    served_.write(name, content);
    return content;
  }
  FtpServer server(FtpServer::Options o = {}) {
    o.root = served_.path();
    return FtpServer(std::move(o));
  }
};

TEST_F(FtpTest, PlainDownloadsAreByteIdenticalWithLoginAndAnonymously) {
  const std::string content = put("big.bin", 3 * kMiB + 12345);
  FtpServer ftp = server();

  const FtpRun anon = run_ftp(ftp.url("/big.bin"), local_ / "anon.bin");
  ASSERT_EQ(anon.outcome.kind, TransferOutcome::Kind::Finished) << describe(anon.outcome);
  EXPECT_EQ(testing::read_file(local_ / "anon.bin"), content);
  EXPECT_EQ(anon.total, content.size());
  EXPECT_EQ(anon.received, content.size());
  EXPECT_EQ(anon.seg_progress, std::vector<std::uint64_t>{content.size()});

  const FtpRun named = run_ftp(ftp.login_url("/big.bin"), local_ / "named.bin");
  ASSERT_EQ(named.outcome.kind, TransferOutcome::Kind::Finished) << describe(named.outcome);
  EXPECT_EQ(testing::read_file(local_ / "named.bin"), content);

  const auto cmds = ftp.commands();
  EXPECT_TRUE(contains(cmds, "USER anonymous"));
  EXPECT_TRUE(contains(cmds, "USER quilvo"));
  EXPECT_TRUE(contains(cmds, "PASS ftp-secret"));
  EXPECT_TRUE(contains(cmds, "TYPE I"));
  EXPECT_TRUE(contains(cmds, "SIZE /big.bin"));
  EXPECT_EQ(count_prefix(cmds, "RETR /big.bin"), 2u);
  EXPECT_GE(count_prefix(cmds, "PASV"), 2u);
  // Passive mode only, the whole path on SIZE and RETR, one SIZE a run, and no REST at all
  // without a file on disk.
  EXPECT_EQ(count_prefix(cmds, "EPSV") + count_prefix(cmds, "PORT") + count_prefix(cmds, "EPRT"), 0u);
  EXPECT_EQ(count_prefix(cmds, "CWD"), 0u);
  EXPECT_EQ(count_prefix(cmds, "SIZE /big.bin"), 2u);
  EXPECT_EQ(count_prefix(cmds, "REST"), 0u);
  // Anonymous gets an empty password.
  const auto pass =
      std::find_if(cmds.begin(), cmds.end(), [](const std::string& c) { return c.rfind("PASS", 0) == 0; });
  ASSERT_NE(pass, cmds.end());
  EXPECT_TRUE(*pass == "PASS" || *pass == "PASS ") << *pass;
}

TEST_F(FtpTest, FtpsDownloadIsByteIdenticalAndTrustIsChecked) {
  const std::string content = put("secure.bin", 2 * kMiB + 7);
  testing::TestCa ca;
  FtpsServer ftps(served_.path(), ca);

  const FtpRun ok = run_ftp(ftps.url("/secure.bin"), local_ / "secure.bin", 0, TlsTrust{ca.ca_file().string()});
  ASSERT_EQ(ok.outcome.kind, TransferOutcome::Kind::Finished) << describe(ok.outcome);
  EXPECT_EQ(testing::read_file(local_ / "secure.bin"), content);
  EXPECT_EQ(ok.total, content.size());

  // The system's roots do not know the test CA: the upgrade fails and the file is left alone.
  local_.write("untrusted.bin", "kept");
  const FtpRun refused = run_ftp(ftps.url("/secure.bin"), local_ / "untrusted.bin");
  ASSERT_EQ(refused.outcome.kind, TransferOutcome::Kind::Failed);
  EXPECT_EQ(refused.outcome.error.rfind("no se pudo negociar FTPS: ", 0), 0u) << refused.outcome.error;
  EXPECT_NE(refused.outcome.error.find("certificate"), std::string::npos) << refused.outcome.error;
  EXPECT_EQ(testing::read_file(local_ / "untrusted.bin"), "kept");
}

TEST_F(FtpTest, ResumeRewindsOneMiBAndKeepsTheBytesBefore) {
  const std::uint64_t size = 4 * kMiB;
  const std::string remote = put("big.bin", size);
  struct Case {
    std::optional<std::uint64_t> on_disk;
    std::uint64_t expected_offset;
  };
  for (const Case c : {Case{std::nullopt, 0}, Case{500 * 1024, 0}, Case{kMiB, 0}, Case{3 * kMiB, 2 * kMiB}}) {
    SCOPED_TRACE(c.on_disk ? std::to_string(*c.on_disk) : "no file");
    FtpServer ftp = server();
    const auto dest = local_ / "resumed.bin";
    std::filesystem::remove(dest);
    // Local bytes differ from the server's, so the result shows which bytes were fetched again.
    if (c.on_disk) local_.write("resumed.bin", testing::expected_content(*c.on_disk, 99));

    const FtpRun r = run_ftp(ftp.url("/big.bin"), dest);
    ASSERT_EQ(r.outcome.kind, TransferOutcome::Kind::Finished) << describe(r.outcome);
    const std::string expected =
        testing::expected_content(c.expected_offset, 99) + remote.substr(static_cast<std::size_t>(c.expected_offset));
    EXPECT_TRUE(testing::read_file(dest) == expected);
    EXPECT_EQ(r.seg_progress, std::vector<std::uint64_t>{size});
    EXPECT_EQ(r.received, size);

    const auto cmds = ftp.commands();
    EXPECT_EQ(count_prefix(cmds, "SIZE"), 1u);
    if (c.expected_offset == 0) {
      EXPECT_EQ(count_prefix(cmds, "REST"), 0u);
    } else {
      EXPECT_TRUE(contains(cmds, "REST " + std::to_string(c.expected_offset)));
      EXPECT_EQ(count_prefix(cmds, "REST"), 1u);
    }
  }
}

TEST_F(FtpTest, RefusedRestDeletesTheFileAndStartsAtZero) {
  const std::string remote = put("big.bin", 4 * kMiB);
  FtpServer ftp = server({.refuse = {"REST"}});
  const auto dest = local_.write("big.bin", testing::expected_content(3 * kMiB, 99));

  const FtpRun r = run_ftp(ftp.url("/big.bin"), dest);
  ASSERT_EQ(r.outcome.kind, TransferOutcome::Kind::Finished) << describe(r.outcome);
  EXPECT_TRUE(testing::read_file(dest) == remote);
  EXPECT_EQ(r.received, remote.size());
  const auto cmds = ftp.commands();
  EXPECT_TRUE(contains(cmds, "REST 2097152"));
  EXPECT_EQ(count_prefix(cmds, "RETR"), 1u);
}

TEST_F(FtpTest, RefusedSizeLeavesTheTotalAlone) {
  const std::string remote = put("f.bin", 300000);
  FtpServer ftp = server({.refuse = {"SIZE"}});
  TransferProgress progress;
  progress.total = 777;
  SpeedLimiter limiter(0);
  const auto outcome = download_ftp(ftp.url("/f.bin"), local_ / "f.bin", {}, progress, limiter, {});
  ASSERT_EQ(outcome.kind, TransferOutcome::Kind::Finished) << describe(outcome);
  EXPECT_EQ(testing::read_file(local_ / "f.bin"), remote);
  std::lock_guard lk(progress.mu);
  EXPECT_EQ(progress.total, 777u);
}

TEST_F(FtpTest, DataConnectionGoesToTheControlPeerNotToThePasvAddress) {
  const std::string remote = put("f.bin", 200000);
  // Nothing listens on 127.0.0.9: a client that believed the reply would fail to connect.
  FtpServer ftp = server({.masquerade = "127.0.0.9"});
  const FtpRun r = run_ftp(ftp.url("/f.bin"), local_ / "f.bin");
  ASSERT_EQ(r.outcome.kind, TransferOutcome::Kind::Finished) << describe(r.outcome);
  EXPECT_EQ(testing::read_file(local_ / "f.bin"), remote);
}

TEST_F(FtpTest, AddressPartsAreDecodedBeforeTheyAreSent) {
  struct Case {
    std::string served_name;
    std::string url_path;
    std::string retr;
  };
  const std::vector<Case> cases = {
      {"dir x/my file.bin", "/dir%20x/my%20file.bin", "RETR /dir x/my file.bin"},
      // Pasted from a browser's address bar, raw or half encoded: the same file.
      {"dir x/my file.bin", "/dir x/my file.bin", "RETR /dir x/my file.bin"},
      {"dir x/my file.bin", "/dir x/my%20file.bin", "RETR /dir x/my file.bin"},
      {"\xC3\xBC \xC3\xB1 {1}.bin", "/\xC3\xBC \xC3\xB1 {1}.bin", "RETR /\xC3\xBC \xC3\xB1 {1}.bin"},
      // Not an escape: sent as it stands.
      {"a%zzb.bin", "/a%zzb.bin", "RETR /a%zzb.bin"},
      {"a b%zz.bin", "/a b%zz.bin", "RETR /a b%zz.bin"},
  };
  for (const auto& c : cases) put(c.served_name, 70000);
  FtpServer ftp = server({.password = "p:w d"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url_path);
    const std::string url = "ftp://quilvo:p%3Aw%20d@127.0.0.1:" + std::to_string(ftp.port()) + c.url_path;
    const FtpRun r = run_ftp(url, local_ / "out.bin");
    ASSERT_EQ(r.outcome.kind, TransferOutcome::Kind::Finished) << describe(r.outcome);
    EXPECT_EQ(testing::read_file(local_ / "out.bin"), testing::expected_content(70000));
    EXPECT_TRUE(contains(ftp.commands(), c.retr));
  }
  EXPECT_TRUE(contains(ftp.commands(), "PASS p:w d"));
}

TEST_F(FtpTest, FailuresNameTheStepAndCarryTheLowerError) {
  put("f.bin", 1000);
  std::filesystem::create_directories(served_ / "sub");
  FtpServer ftp = server();
  const std::string base = "127.0.0.1:" + std::to_string(ftp.port());
  // Addresses that must be refused before any connection go to a server of their own, whose log
  // then has to show nothing but the one good session made after them.
  FtpServer quiet = server();
  const std::string quiet_base = "127.0.0.1:" + std::to_string(quiet.port());
  const std::uint16_t closed = testing::free_port();
  const std::string control_in_host = "URL FTP inválida: control character in the host";

  struct Case {
    std::string url;
    std::string prefix;
    std::string lower;  // a piece of the lower error; empty: only that there is one
  };
  const std::vector<Case> cases = {
      {"ftp://quilvo:wrong@" + base + "/f.bin", "login FTP falló: ", "530"},
      {"ftp://" + base + "/missing.bin", "no se pudo iniciar la descarga: ", "550"},
      {"ftp://" + base + "/sub/", "no se pudo iniciar la descarga: ", ""},
      {"ftps://" + base + "/f.bin", "no se pudo negociar FTPS: ", ""},
      {"ftp://127.0.0.1:" + std::to_string(closed) + "/f.bin",
       "no se pudo conectar a 127.0.0.1:" + std::to_string(closed) + ": ", ""},
      {"ftp://" + quiet_base + "/f.bin%0D%0ADELE%20f.bin", "URL FTP inválida: ", "path"},
      {"ftp://a%0Ab:pw@" + quiet_base + "/f.bin", "URL FTP inválida: ", "user"},
      {"ftp://user:a%00b@" + quiet_base + "/f.bin", "URL FTP inválida: ", "password"},
      // libcurl would read this as ftp://.../a and fetch the file "a".
      {"ftp://" + quiet_base + std::string("/a\0/../f.bin", 12), "URL FTP inválida: ", "NUL"},
      // A tab is a legal byte of a file name, but not one libcurl sends.
      {"ftp://" + quiet_base + "/f%09.bin", "URL FTP inválida: ", "path"},
      // A host with a control byte names no machine; libcurl lets DEL through to the connection.
      {"ftp://%7F" + quiet_base + "/f.bin", control_in_host, ""},
      {"ftp://127.0.0.1%01:" + std::to_string(quiet.port()) + "/f.bin", control_in_host, ""},
      // Bytes no host holds, wherever the parser finds the host: one slash after the scheme too.
      {"ftp:/\x7F\xFF/h%@15", control_in_host, ""},
      {"ftp://%FF" + quiet_base + "/f.bin", "URL FTP inválida: the host is not UTF-8 text", ""},
      {"ftp://a%C2%85b/f.bin", control_in_host, ""},
      {"ftp://a%25b/f.bin", "URL FTP inválida: invalid character in the host", ""},
      {"ftp://" + quiet_base + "/", "la URL FTP no indica un archivo", ""},
      {"ftp://" + quiet_base + "///", "la URL FTP no indica un archivo", ""},
      {"HTTP://" + quiet_base + "/f.bin", "esquema no soportado: http", ""},
      {"ftp://127.0.0.1:99999/f.bin", "URL FTP inválida: ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    local_.write("dest.bin", "kept");
    const FtpRun r = run_ftp(c.url, local_ / "dest.bin");
    ASSERT_EQ(r.outcome.kind, TransferOutcome::Kind::Failed) << describe(r.outcome);
    const std::string& e = r.outcome.error;
    EXPECT_EQ(e.rfind(c.prefix, 0), 0u) << e;
    if (c.prefix.back() == ' ') {
      EXPECT_GT(e.size(), c.prefix.size()) << "no lower error in: " << e;
    }
    if (!c.lower.empty()) {
      EXPECT_NE(e.find(c.lower, c.prefix.size()), std::string::npos) << e;
    }
    // Nothing is cut or opened before the retrieval is set up.
    if (c.prefix != "no se pudo iniciar la descarga: ") {
      EXPECT_EQ(testing::read_file(local_ / "dest.bin"), "kept");
    }
  }
  // The server logs commands in the order it handles them: once the good session's RETR is in,
  // anything the refused addresses had sent would be in too.
  ASSERT_EQ(run_ftp("ftp://" + quiet_base + "/f.bin", local_ / "good.bin").outcome.kind,
            TransferOutcome::Kind::Finished);
  EXPECT_EQ(count_prefix(quiet.commands(), "USER"), 1u);
  // The smuggled command never reached either server.
  EXPECT_EQ(count_prefix(ftp.commands(), "DELE"), 0u);
  EXPECT_EQ(count_prefix(quiet.commands(), "DELE"), 0u);
}

TEST_F(FtpTest, SizeThatLiesEndsInTheSizeCheckWithEveryByteKept) {
  const std::uint64_t size = 3 * kMiB + 777;
  const std::string content = put("f.bin", size);
  for (const std::int64_t lie : {-static_cast<std::int64_t>(kMiB), std::int64_t{500000}}) {
    SCOPED_TRACE(lie);
    FtpServer ftp = server({.size_offset = lie});
    testing::EngineFixture engine;
    const std::string id = engine.add(ftp.url("/f.bin"));
    const auto end = engine.wait_end(id, "failed");
    const std::uint64_t announced = size + static_cast<std::uint64_t>(lie);
    EXPECT_EQ(end.value("error", ""), "el archivo final no coincide con el tamaño anunciado: " + std::to_string(size) +
                                          " bytes (se esperaban " + std::to_string(announced) + ")");
    EXPECT_EQ(end.value("total", std::uint64_t{0}), announced);
    EXPECT_TRUE(testing::read_file(engine.task(id)->dest_path) == content);
  }
}

TEST_F(FtpTest, ControlConnectionClosedInPlaceOfTheFinalReplyFailsKeepingTheBytes) {
  const std::string content = put("f.bin", 2 * kMiB + 3);
  FtpServer ftp = server({.no_final_reply = true});
  const FtpRun r = run_ftp(ftp.url("/f.bin"), local_ / "f.bin");
  ASSERT_EQ(r.outcome.kind, TransferOutcome::Kind::Failed) << describe(r.outcome);
  const std::string prefix = "la transferencia no terminó bien: ";
  EXPECT_EQ(r.outcome.error.rfind(prefix, 0), 0u) << r.outcome.error;
  EXPECT_GT(r.outcome.error.size(), prefix.size());
  EXPECT_TRUE(testing::read_file(local_ / "f.bin") == content);
  EXPECT_EQ(r.received, content.size());
}

TEST_F(FtpTest, WriteAndFlushFailuresFailTheTransfer) {
  put("f.bin", 200000);
  FtpServer ftp = server();
  // /dev/full refuses every write; /dev/null takes them but cannot be flushed to a disk.
  for (const char* dest : {"/dev/full", "/dev/null"}) {
    SCOPED_TRACE(dest);
    const FtpRun r = run_ftp(ftp.url("/f.bin"), dest);
    ASSERT_EQ(r.outcome.kind, TransferOutcome::Kind::Failed) << describe(r.outcome);
    EXPECT_EQ(r.outcome.error.rfind("error de escritura: ", 0), 0u) << r.outcome.error;
    EXPECT_GT(r.outcome.error.size(), std::string("error de escritura: ").size());
  }
}

// A link put where the file goes (by another program, an extracted archive) is never measured, cut
// or written through: the user's file it leads to stays as it is.
TEST_F(FtpTest, ADestinationThatIsALinkFailsTheTransfer) {
  put("f.bin", 3 * kMiB);
  FtpServer ftp = server();
  const auto outside = local_.write("outside.txt", "the user's own file");
  const auto dest = local_ / "f.bin";
  std::filesystem::create_symlink(outside, dest);
  const FtpRun r = run_ftp(ftp.url("/f.bin"), dest);
  ASSERT_EQ(r.outcome.kind, TransferOutcome::Kind::Failed) << describe(r.outcome);
  EXPECT_EQ(r.outcome.error, "no se pudo abrir el archivo: es un enlace simbólico");
  EXPECT_EQ(testing::read_file(outside), "the user's own file");
  EXPECT_TRUE(std::filesystem::is_symlink(dest));
}

TEST_F(FtpTest, StoppedDownloadResumesFromItsLengthLessOneMiB) {
  const std::string remote = put("big.bin", 4 * kMiB);
  FtpServer ftp = server();
  const auto dest = local_ / "big.bin";

  TransferProgress progress;
  SpeedLimiter limiter(1'000'000);
  std::stop_source stop;
  auto running = std::async(std::launch::async, [&] {
    return download_ftp(ftp.url("/big.bin"), dest, stop.get_token(), progress, limiter, {});
  });
  ASSERT_TRUE(eventually([&] { return progress.received.load() >= 3 * kMiB / 2; }));
  stop.request_stop();
  ASSERT_EQ(running.wait_for(30s), std::future_status::ready);
  const auto stopped = running.get();
  EXPECT_EQ(stopped.kind, TransferOutcome::Kind::Stopped) << describe(stopped);
  const std::uint64_t length = std::filesystem::file_size(dest);
  ASSERT_GE(length, 3 * kMiB / 2);
  ASSERT_LT(length, remote.size());

  const FtpRun resumed = run_ftp(ftp.url("/big.bin"), dest);
  ASSERT_EQ(resumed.outcome.kind, TransferOutcome::Kind::Finished) << describe(resumed.outcome);
  EXPECT_TRUE(testing::read_file(dest) == remote);
  EXPECT_TRUE(contains(ftp.commands(), "REST " + std::to_string(length - kMiB)));
}

TEST_F(FtpTest, StopIsHonouredWhileTheServerIsSilent) {
  put("big.bin", 4 * kMiB);
  // After its first chunk the throttled server waits about a minute before the next.
  FtpServer ftp = server({.write_limit = 1000});
  TransferProgress progress;
  SpeedLimiter limiter(0);
  std::stop_source stop;
  auto running = std::async(std::launch::async, [&] {
    return download_ftp(ftp.url("/big.bin"), local_ / "big.bin", stop.get_token(), progress, limiter, {});
  });
  ASSERT_TRUE(eventually([&] { return progress.received.load() > 0; }));
  stop.request_stop();
  ASSERT_EQ(running.wait_for(15s), std::future_status::ready) << "a stop waited for a silent server";
  const auto outcome = running.get();
  EXPECT_EQ(outcome.kind, TransferOutcome::Kind::Stopped) << describe(outcome);
}

TEST_F(FtpTest, SpeedLimitHolds) {
  const std::uint64_t rate = 250'000;
  const std::string remote = put("f.bin", 750'000);
  FtpServer ftp = server();
  TransferProgress progress;
  const auto start = MonoClock::now();
  SpeedLimiter limiter(rate, start);
  const auto outcome = download_ftp(ftp.url("/f.bin"), local_ / "f.bin", {}, progress, limiter, {});
  const double seconds = std::chrono::duration<double>(MonoClock::now() - start).count();
  ASSERT_EQ(outcome.kind, TransferOutcome::Kind::Finished) << describe(outcome);
  EXPECT_EQ(testing::read_file(local_ / "f.bin"), remote);
  EXPECT_LE(static_cast<double>(remote.size()) / seconds, 1.1 * static_cast<double>(rate));
}

TEST_F(FtpTest, JobCompletesAnFtpsDownload) {
  const std::uint64_t size = 3 * kMiB + 5;
  put("job.bin", size);
  testing::TestCa ca;
  FtpsServer ftps(served_.path(), ca);
  testing::EngineFixture engine({}, TlsTrust{ca.ca_file().string()});
  const std::string id = engine.add(ftps.url("/job.bin"));
  const auto done = engine.wait_end(id, "completed");
  EXPECT_EQ(done.value("sha256", ""), testing::expected_sha256(size));
  EXPECT_EQ(done.value("total", std::uint64_t{0}), size);
  const auto task = engine.task(id);
  EXPECT_EQ(testing::sha256_file(task->dest_path), testing::expected_sha256(size));
}

TEST_F(FtpTest, JobTakesAnAddressPastedWithSpacesAndNamesTheFileDecoded) {
  const std::string content = put("dir x/my file.bin", 300000, 4);
  FtpServer ftp = server();
  testing::EngineFixture engine;
  const std::string id = engine.add(ftp.url("/dir x/my file.bin"));
  engine.wait_end(id, "completed");
  const auto task = engine.task(id);
  EXPECT_EQ(task->filename, "my file.bin");
  EXPECT_TRUE(testing::read_file(task->dest_path) == content);
  EXPECT_TRUE(contains(ftp.commands(), "RETR /dir x/my file.bin"));
}

TEST_F(FtpTest, JobCancelDeletesTheDestination) {
  put("slow.bin", 4 * kMiB);
  FtpServer ftp = server();
  testing::EngineFixture engine;
  NewDownloadMeta meta;
  meta.url = ftp.url("/slow.bin");
  meta.max_speed_kbps = 300;
  const std::string id = engine.add(meta);
  engine.wait_update(id, [](const nlohmann::json& j) { return j.value("received", std::uint64_t{0}) > 0; });
  const auto dest = engine.task(id)->dest_path;
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(dest); }));
  engine.request_stop(id, StopReason::Cancel);
  engine.wait_end(id, "cancelled");
  EXPECT_FALSE(std::filesystem::exists(dest));
}

}  // namespace
}  // namespace quilvo
