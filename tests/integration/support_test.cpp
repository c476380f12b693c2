// The peers the engine's tests rely on must behave exactly as tests/support/README.md
// says; these checks use plain libcurl so that a fault here is never the engine's.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/all.h"

namespace quilvo::testing {
namespace {

using namespace std::chrono_literals;

// Writes two lower-case digits per byte, high half first, so the byte 0xAF becomes "af". This puts
// raw generated bytes in a form that can be compared with what sha256_hex() returns.
std::string to_hex(std::string_view raw) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // The loop variable has to be unsigned: where char is signed, a byte of 0x80 or more would be
  // negative, and the shift would give a negative index into kHex.
  for (unsigned char c : raw) {
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  }
  return out;
}

// The request the server logged last for a route.
nlohmann::json last_request(const HttpTestServer& server, const std::string& route) {
  const auto log = server.log();
  for (auto it = log.rbegin(); it != log.rend(); ++it) {
    if ((*it)["route"] == route) return *it;
  }
  ADD_FAILURE() << "no request for " << route << " in " << log.dump(2);
  return nlohmann::json::object();
}

FetchOptions with_headers(std::vector<std::string> headers) {
  FetchOptions options;
  options.headers = std::move(headers);
  return options;
}

// ---------------------------------------------------------------------------
// Process plumbing

TEST(SupportProcessTest, SpawnsCapturesAndStopsChildren) {
  {
    // An environment change with a value sets the variable and one with nullopt removes it. The
    // env tool prints what it inherited, one NAME=value per line, so both effects can be read from
    // its output.
    ChildProcess env({"/usr/bin/env"}, {{"QUILVO_MARK", "yes"}, {"HOME", std::nullopt}});
    ASSERT_EQ(env.wait(10s), 0);
    // An exit code says nothing about output still on its way through the pipe, so the lines are
    // read only after stdout has reached its end.
    ASSERT_TRUE(env.wait_output_closed(10s));
    const auto lines = env.stdout_lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "QUILVO_MARK=yes"), lines.end());
    EXPECT_TRUE(std::none_of(lines.begin(), lines.end(), [](const auto& l) { return l.starts_with("HOME="); }));
  }
  {
    // Ignores SIGTERM: stop() must escalate to SIGKILL within its grace period.
    ChildProcess stubborn({"/bin/sh", "-c", "trap '' TERM; echo ready; while :; do sleep 1; done"});
    // The shell prints "ready" after installing its trap, so waiting for the line ensures that
    // SIGTERM is ignored by the time stop() runs. Stopped earlier, the shell could die of SIGTERM
    // and give 143 instead of the expected 137 (128 + 9).
    ASSERT_EQ(stubborn.wait_for_line("ready", 10s), "ready");
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(stubborn.stop(200ms), 128 + SIGKILL);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
  }
  {
    ChildProcess silent({"/bin/sleep", "30"});
    const auto began = std::chrono::steady_clock::now();
    EXPECT_FALSE(silent.wait_for_line("never", 300ms));
    // The lower bound catches a wait that gives up early: sleep keeps its stdout open without
    // printing, so the timeout is the sole reason to return.
    EXPECT_GE(std::chrono::steady_clock::now() - began, 300ms);
    ChildProcess quits({"/bin/true"});
    EXPECT_FALSE(quits.wait_for_line("never", 30s)) << "stdout closing must end the wait early";
  }
  const auto result = run_command({"/bin/sh", "-c", "echo out; echo err >&2; exit 3"});
  EXPECT_EQ(result.exit_code, 3);
  EXPECT_EQ(result.out, "out\n");
  EXPECT_EQ(result.err, "err\n");
  // A program that cannot be started is reported by the constructor as an exception, not later as
  // an exit code.
  EXPECT_THROW(ChildProcess({"/nonexistent/quilvo-tool"}), std::system_error);
}

// A process can end and be reaped between the open of its stat file and the read: it is then gone,
// which the look says without throwing.
TEST(SupportProcessTest, AProcessReapedWhileLookedAtIsGone) {
  ChildProcess child({"/usr/bin/true"});
  const pid_t pid = child.pid();
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // Nobody has waited for the child yet, so after it exits it stays a zombie and its stat file
  // remains readable. The loop polls for state Z; value_or() keeps the comparison valid if a look
  // finds no process, and the checks below report a deadline that ran out.
  while (process_stat(pid).value_or(ProcessStat{}).state != 'Z' && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  const auto zombie = process_stat(pid);
  ASSERT_TRUE(zombie);
  EXPECT_EQ(zombie->state, 'Z');
  EXPECT_EQ(zombie->name, "true");
  EXPECT_EQ(zombie->parent, ::getpid());

  // The order here is what creates the race on purpose: the stat file is opened while the zombie
  // exists, wait() then reaps it, and only then is the descriptor read. The open has succeeded, so
  // the disappearance shows up in the read, which must give nullopt.
  const int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(child.wait(10s), 0);
  EXPECT_EQ(read_to_end(fd), std::nullopt);
  ::close(fd);
  // A fresh look after the reaping takes the other path, where the stat file is no longer there to
  // open. It must give the same answer as the failed read above.
  EXPECT_EQ(process_stat(pid), std::nullopt);
}

TEST(SupportProcessTest, TempDirPortsAndToolChecks) {
  // Declared outside the block so that the path survives the TempDir and can be checked once its
  // destructor has removed the directory.
  std::filesystem::path kept;
  {
    TempDir dir;
    kept = dir.path();
    // The directories a and a/b do not exist beforehand, so write() has to create the parents of
    // the file it is given.
    const auto file = dir.write("a/b/c.txt", "hello");
    EXPECT_EQ(read_file(file), "hello");
    EXPECT_TRUE(kept.string().starts_with("/tmp/"));
  }
  EXPECT_FALSE(std::filesystem::exists(kept));

  const auto port = free_port();
  EXPECT_GT(port, 0);
  EXPECT_FALSE(wait_for_port(port, 100ms)) << "nothing listens on a port free_port just returned";

  EXPECT_NO_THROW(require_tool("/bin/sh"));
  // The macro intercepts the failure, so this test passes only if require_tool() records one
  // non-fatal failure containing the text below. The function also throws MissingTool, which is
  // caught inside the statement so that it does not leave the macro and end the test.
  EXPECT_NONFATAL_FAILURE(
      {
        try {
          require_tool("/nonexistent/quilvo-tool");
        } catch (const MissingTool&) {
        }
      },
      "/nonexistent/quilvo-tool is missing or not executable: run scripts/setup");

  // A space must become %20 and not a plus sign, and the slash and comma are escaped too, so that
  // a value can stand inside a query; the tilde is an unreserved character and stays.
  EXPECT_EQ(url_escape("\"a b\"/,~"), "%22a%20b%22%2F%2C~");
}

// ---------------------------------------------------------------------------
// Generated content

TEST(SupportContentTest, GeneratorIsShaCounterModeWithPrimeBlock) {
  // Two whole blocks plus 100 bytes let the checks below see a complete repeat as well as a tail
  // that ends inside a block.
  const std::string content = expected_content(2 * kContentBlock + 100, 7);
  ASSERT_EQ(content.size(), 2 * kContentBlock + 100);
  // Content is a chain of raw 32-byte digests of "seed:counter". With seed 7, bytes 0 to 31 are
  // the digest of "7:0" and bytes 32 to 63 that of "7:1".
  EXPECT_EQ(to_hex(content.substr(0, 32)), sha256_hex("7:0"));
  EXPECT_EQ(to_hex(content.substr(32, 32)), sha256_hex("7:1"));
  // The sequence starts again after kContentBlock bytes, so the second block equals the first.
  EXPECT_EQ(content.substr(kContentBlock, kContentBlock), content.substr(0, kContentBlock));
  EXPECT_NE(content.substr(1 << 16, 64), content.substr(0, 64)) << "a power-of-two period would hide misplaced parts";
  // This range crosses the block boundary: 10 bytes come from the end of the first block and 20
  // from the start of the second. It shows that a slice made on its own matches the same slice of
  // the whole content.
  EXPECT_EQ(expected_bytes(kContentBlock - 10, 30, 7), content.substr(kContentBlock - 10, 30));
  EXPECT_EQ(expected_sha256(content.size(), 7), sha256_hex(content));
  EXPECT_NE(expected_content(64, 8), content.substr(0, 64));
  EXPECT_EQ(expected_sha256(0), sha256_hex(""));
}

// ---------------------------------------------------------------------------
// http_test_server.py

TEST(HttpTestServerTest, ServesTheGeneratedFileForEverySizeAndSeed) {
  HttpTestServer server;
  struct Case {
    std::uint64_t size, seed;
  };
  // The sizes sit on the edges of the generator: nothing, one byte, exactly one block, one byte
  // more, and several blocks with a remainder. The seeds vary so that a server ignoring the seed
  // parameter would fail.
  for (const Case c : {Case{0, 1}, Case{1, 1}, Case{kContentBlock, 1}, Case{kContentBlock + 1, 2},
                       Case{3 * kContentBlock + 17, 99}, Case{5'000'000, 3}}) {
    SCOPED_TRACE("size=" + std::to_string(c.size) + " seed=" + std::to_string(c.seed));
    const auto r =
        fetch(server.url("/files/big.bin?size=" + std::to_string(c.size) + "&seed=" + std::to_string(c.seed)));
    ASSERT_EQ(r.code, CURLE_OK) << r.error;
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Length"), std::to_string(c.size));
    EXPECT_EQ(r.header("Accept-Ranges"), "bytes");
    EXPECT_EQ(r.body.size(), c.size);
    // Compared inside EXPECT_TRUE so that a mismatch prints one short line instead of two binary
    // bodies of up to megabytes.
    EXPECT_TRUE(r.body == expected_content(c.size, c.seed));
    EXPECT_EQ(sha256_hex(r.body), expected_sha256(c.size, c.seed));
  }
  const auto defaults = fetch(server.url("/plain/name.bin"));
  EXPECT_EQ(sha256_hex(defaults.body), expected_sha256(1 << 20, 1)) << "defaults: 1 MiB, seed 1";

  // A HEAD answer announces the length a GET would have, though no body follows it.
  const auto head = fetch(server.url("/h.bin?size=1234"), FetchOptions{.method = "HEAD"});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Length"), "1234");
  EXPECT_EQ(last_request(server, "/h.bin")["method"], "HEAD");
}

TEST(HttpTestServerTest, AnswersRangesAsConfigured) {
  HttpTestServer server;
  // The offset and length describe the slice the body must hold, which for the lying cases is not
  // the slice asked for. A content_range of nullopt means the header must be absent, and
  // accept_ranges says whether Accept-Ranges is expected.
  struct Case {
    std::string range, query;
    long status;
    std::optional<std::string> content_range;
    std::uint64_t offset, length;
    bool accept_ranges = true;
  };
  // Range ends are inclusive and cut to the file: 65000-66000 is 1001 bytes, and 990-5000 of 1000
  // bytes ends at 999, giving 10. With lie_start=50 alone, a request for 100-199 keeps its end and
  // gets 50-199, 150 bytes; lie_length=asked keeps the requested 100 bytes instead, giving 50-149.
  // Asked for 900- with lie_start=950, the server has only 50 bytes left to send.
  const std::vector<Case> cases = {
      {"", "size=1000", 200, std::nullopt, 0, 1000},
      {"bytes=0-", "size=1000", 206, "bytes 0-999/1000", 0, 1000},
      {"bytes=100-199", "size=1000", 206, "bytes 100-199/1000", 100, 100},
      {"bytes=65000-66000", "size=200000", 206, "bytes 65000-66000/200000", 65000, 1001},
      {"bytes=990-5000", "size=1000", 206, "bytes 990-999/1000", 990, 10},
      {"bytes=-10", "size=1000", 206, "bytes 990-999/1000", 990, 10},
      {"bytes=1000-", "size=1000", 416, "bytes */1000", 0, 0},
      {"bytes=5000-6000", "size=1000", 416, "bytes */1000", 0, 0},
      {"bytes=0-", "size=0", 416, "bytes */0", 0, 0},
      {"bytes=100-199", "size=1000&ranges=0", 200, std::nullopt, 0, 1000, false},
      {"bytes=100-199", "size=1000&ranges=silent", 206, "bytes 100-199/1000", 100, 100, false},
      {"bytes=100-199", "size=1000&lie_start=50", 206, "bytes 50-199/1000", 50, 150},
      {"bytes=100-199", "size=1000&lie_start=50&lie_length=asked", 206, "bytes 50-149/1000", 50, 100},
      {"bytes=900-", "size=1000&lie_start=950&lie_length=asked", 206, "bytes 950-999/1000", 950, 50},
      {"bytes=100-199", "size=1000&range_total=*", 206, "bytes 100-199/*", 100, 100},
      {"bytes=100-199", "size=1000&no_cr=1", 206, std::nullopt, 100, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range + " with " + c.query);
    FetchOptions options;
    if (!c.range.empty()) options.headers.push_back("Range: " + c.range);
    const auto r = fetch(server.url("/r.bin?seed=4&" + c.query), options);
    ASSERT_EQ(r.code, CURLE_OK) << r.error;
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("Content-Range"), c.content_range);
    // A 416 answer carries no Accept-Ranges whatever the query says, so the expectation is
    // switched off for it. In the other cases, ranges=0 and ranges=silent both drop the header,
    // but silent still serves the range.
    EXPECT_EQ(r.header("Accept-Ranges").has_value(), c.accept_ranges && c.status != 416);
    if (c.status != 416) {
      EXPECT_EQ(r.header("Content-Length"), std::to_string(c.length));
      EXPECT_TRUE(r.body == expected_bytes(c.offset, c.length, 4));
    }
  }
  // Without Content-Length the closing of the connection marks the end of the body. Curl then has
  // no length to check against, so the comparison with the expected content is what proves that
  // nothing is lost.
  const auto close_delimited = fetch(server.url("/n.bin?size=70000&no_length=1"));
  EXPECT_EQ(close_delimited.code, CURLE_OK);
  EXPECT_FALSE(close_delimited.header("Content-Length"));
  EXPECT_TRUE(close_delimited.body == expected_content(70000));
}

TEST(HttpTestServerTest, ValidatorsIfRangeAndSwitchableVersions) {
  HttpTestServer server;
  const std::string lm = "Wed, 21 Oct 2015 07:28:00 GMT";
  // The quotes belong to the ETag itself and the date holds spaces and a comma, so both values are
  // escaped to pass through the query unchanged.
  const std::string query = "/v.bin?size=1000&etag=" + url_escape("\"abc\"") + "&lm=" + url_escape(lm);
  const auto plain = fetch(server.url(query));
  EXPECT_EQ(plain.header("ETag"), "\"abc\"");
  EXPECT_EQ(plain.header("Last-Modified"), lm);
  EXPECT_EQ(fetch(server.url("/w.bin?etag=" + url_escape("W/\"x\""))).header("ETag"), "W/\"x\"");

  struct Case {
    std::string if_range;
    long status;
  };
  // A matching validator gives the range (206), any other the whole file (200). The weak form
  // W/"abc" does not match the strong tag, and the date must be equal: one day later than the
  // Last-Modified value still gives 200.
  for (const auto& c : {Case{"\"abc\"", 206}, Case{"\"other\"", 200}, Case{"W/\"abc\"", 200}, Case{lm, 206},
                        Case{"Thu, 22 Oct 2015 07:28:00 GMT", 200}}) {
    SCOPED_TRACE("If-Range: " + c.if_range);
    EXPECT_EQ(fetch(server.url(query), with_headers({"Range: bytes=10-19", "If-Range: " + c.if_range})).status,
              c.status);
  }

  const auto first = fetch(server.url("/auto.bin?size=10&etag=auto")).header("ETag");
  const auto second = fetch(server.url("/auto.bin?size=10&etag=auto")).header("ETag");
  // Stops the test before the optionals are dereferenced below if either answer came without an
  // ETag.
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  EXPECT_TRUE(first->starts_with("\"v"));

  // A "new version" between two runs: validators and the bytes themselves change.
  const std::string keyed = "/k.bin?key=file1&size=5000&etag=" + url_escape("\"one\"");
  EXPECT_EQ(fetch(server.url(keyed)).header("ETag"), "\"one\"");
  // Values stored under a key take precedence over those in the URL: the address still asks for
  // "one", yet the answers now carry "two".
  server.set("file1", "\"two\"", lm);
  auto r = fetch(server.url(keyed));
  EXPECT_EQ(r.header("ETag"), "\"two\"");
  EXPECT_EQ(r.header("Last-Modified"), lm);
  server.set("file1", {{"seed", "5"}, {"lm", ""}});
  r = fetch(server.url(keyed));
  EXPECT_EQ(r.header("ETag"), "\"two\"") << "later set() calls add to earlier ones";
  EXPECT_FALSE(r.header("Last-Modified")) << "an empty value removes the parameter";
  EXPECT_TRUE(r.body == expected_content(5000, 5));
  EXPECT_EQ(fetch(server.url("/k.bin?key=file2&size=10&etag=x")).header("ETag"), "x") << "other keys unaffected";
  // With true, reset() also drops the values stored by set(), so the unchanged URL answers with
  // its own tag again.
  server.reset(true);
  EXPECT_EQ(fetch(server.url(keyed)).header("ETag"), "\"one\"");
}

TEST(HttpTestServerTest, MisbehavesOnCueCountedPerKeyAndStart) {
  HttpTestServer server;
  // The header promises 100000 bytes but the connection ends after 5000, which curl reports as a
  // partial file while keeping the bytes it received.
  const auto cut = fetch(server.url("/c.bin?size=100000&cut=5000"));
  EXPECT_EQ(cut.code, CURLE_PARTIAL_FILE);
  EXPECT_EQ(cut.header("Content-Length"), "100000");
  EXPECT_TRUE(cut.body == expected_content(5000));

  // The server sends 3000 bytes and then goes silent with the connection open, so nothing on the
  // wire ends the transfer. The client's own rule does: less than 10000 bytes/s for one second
  // counts as a timeout, well inside the 5 seconds allowed.
  const auto stall =
      fetch(server.url("/s.bin?size=100000&stall=3000"), FetchOptions{.low_speed_time = 1s, .low_speed_limit = 10000});
  EXPECT_EQ(stall.code, CURLE_OPERATION_TIMEDOUT);
  EXPECT_TRUE(stall.body == expected_content(3000));
  EXPECT_LT(stall.seconds, 5);

  // The connection is closed before a single byte of the response, which curl tells apart from a
  // body cut short.
  EXPECT_EQ(fetch(server.url("/d.bin?drop=1")).code, CURLE_GOT_NOTHING);

  // times=2: the first two matching requests misbehave, the rest are healthy.
  const std::string twice = "/t.bin?key=a&size=10000&cut=10&times=2";
  for (CURLcode expected : {CURLE_PARTIAL_FILE, CURLE_PARTIAL_FILE, CURLE_OK, CURLE_OK}) {
    EXPECT_EQ(fetch(server.url(twice)).code, expected);
  }
  // The two faults of key a on /t.bin are used up by now, so a cut here shows that another key,
  // and on the next line another path, starts a count of its own.
  EXPECT_EQ(fetch(server.url("/t.bin?key=b&size=10000&cut=10&times=2")).code, CURLE_PARTIAL_FILE) << "counted per key";
  EXPECT_EQ(fetch(server.url("/u.bin?key=a&size=10000&cut=10&times=2")).code, CURLE_PARTIAL_FILE) << "counted per path";

  // when_start: only requests whose Range starts there match (and are counted).
  const std::string at5000 = "/w.bin?size=10000&drop=1&when_start=5000&times=1";
  // Neither this request nor the next starts at 5000, so both are served and leave times=1
  // untouched. The first request from 5000 uses up the single drop, and the same request repeated
  // then succeeds.
  EXPECT_EQ(fetch(server.url(at5000)).code, CURLE_OK) << "no Range counts as start 0";
  EXPECT_EQ(fetch(server.url(at5000), with_headers({"Range: bytes=0-4999"})).status, 206);
  EXPECT_EQ(fetch(server.url(at5000), with_headers({"Range: bytes=5000-"})).code, CURLE_GOT_NOTHING);
  const auto healed = fetch(server.url(at5000), with_headers({"Range: bytes=5000-"}));
  EXPECT_EQ(healed.status, 206);
  EXPECT_TRUE(healed.body == expected_bytes(5000, 5000));

  for (long code : {200L, 301L, 404L, 429L, 500L, 503L}) {
    const auto r = fetch(server.url("/st.bin?status=" + std::to_string(code)));
    EXPECT_EQ(r.status, code);
    EXPECT_EQ(r.body, "status " + std::to_string(code) + "\n");
  }
  const std::string flaky = "/f.bin?key=f&size=300&status=503&times=1";
  EXPECT_EQ(fetch(server.url(flaky)).status, 503);
  const auto recovered = fetch(server.url(flaky));
  EXPECT_EQ(recovered.status, 200);
  EXPECT_TRUE(recovered.body == expected_content(300));

  const auto log = server.log();
  std::vector<std::string> faults;
  for (const auto& entry : log) {
    // Healthy requests are logged with a null fault. Of the five requests to /t.bin, key a had two
    // cut and two whole and key b one cut, which gives three entries.
    if (entry["route"] == "/t.bin" && !entry["fault"].is_null()) faults.push_back(entry["fault"]);
  }
  EXPECT_EQ(faults, (std::vector<std::string>{"cut", "cut", "cut"}));
}

TEST(HttpTestServerTest, RedirectsLoopsAndThrottles) {
  HttpTestServer server;
  const auto direct = fetch(server.url("/r/chain.bin?redirect=2&size=10"));
  EXPECT_EQ(direct.status, 302);
  // Each hop returns to the same path with the count lowered by one and the rest of the query
  // kept, so the file served at the end still has the requested size and seed.
  EXPECT_EQ(direct.header("Location"), "/r/chain.bin?redirect=1&size=10");

  const auto chain = fetch(server.url("/r/chain.bin?redirect=3&size=4000&seed=2"), FetchOptions{.follow = true});
  ASSERT_EQ(chain.code, CURLE_OK) << chain.error;
  EXPECT_EQ(chain.redirects, 3);
  EXPECT_EQ(chain.effective_url, server.url("/r/chain.bin?redirect=0&size=4000&seed=2"));
  EXPECT_TRUE(chain.body == expected_content(4000, 2));

  // The loop has no end of its own, so the client's limit decides: curl follows seven redirects
  // and fails on the next.
  const auto loop = fetch(server.url("/r/loop.bin?loop=1"), FetchOptions{.follow = true, .max_redirects = 7});
  EXPECT_EQ(loop.code, CURLE_TOO_MANY_REDIRECTS);
  EXPECT_EQ(loop.redirects, 7);

  // rate=B never runs ahead of B bytes/s: 60000 bytes at 100000 B/s take >= ~0.5 s.
  const auto slow = fetch(server.url("/slow.bin?size=60000&rate=100000"));
  ASSERT_EQ(slow.code, CURLE_OK);
  EXPECT_TRUE(slow.body == expected_content(60000));
  EXPECT_GE(slow.seconds, 0.45);
  EXPECT_LT(slow.seconds, 10);

  const auto delayed = fetch(server.url("/late.bin?size=10&delay=300"));
  EXPECT_GE(delayed.seconds, 0.29);

  EXPECT_EQ(fetch(server.url("/a.bin?auth=u:p")).status, 401);
  FetchOptions basic;
  basic.headers = {"Authorization: Basic dTpw"};  // u:p
  EXPECT_EQ(fetch(server.url("/a.bin?auth=u:p&size=5"), basic).status, 200);
}

TEST(HttpTestServerTest, LogsEveryRequestButNotControlOnes) {
  HttpTestServer server;
  const auto r = fetch(server.url("/logged/x.bin?size=100&seed=2"),
                       with_headers({"Range: bytes=5-9", "Authorization: Bearer t0k", "User-Agent: quilvo-test/1",
                                     "Accept: application/octet-stream"}));
  ASSERT_EQ(r.status, 206);
  // This call and the set() after it are control requests made on purpose before the log is
  // examined; had either been logged, the size check below would see more than one entry.
  server.log();
  server.set("k", "\"e\"", "");
  // The byte count is noted once the body is out, which may be a moment after the client has it.
  auto log = server.log();
  // Polls for at most about two seconds (200 times 10 ms). The test for an empty log comes before
  // log[0] is touched, and whatever is left wrong is reported by the assertions after the loop.
  for (int i = 0; i < 200 && !log.empty() && log[0]["sent"] != 5; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    log = server.log();
  }
  ASSERT_EQ(log.size(), 1u) << log.dump(2);
  const auto& e = log[0];
  EXPECT_EQ(e["method"], "GET");
  EXPECT_EQ(e["path"], "/logged/x.bin?size=100&seed=2");
  EXPECT_EQ(e["route"], "/logged/x.bin");
  // Header names are logged in lower case, whatever case the client sent, so lookups have to use
  // lower case.
  EXPECT_EQ(e["headers"]["range"], "bytes=5-9");
  EXPECT_EQ(e["headers"]["authorization"], "Bearer t0k");
  EXPECT_EQ(e["headers"]["user-agent"], "quilvo-test/1");
  EXPECT_EQ(e["headers"]["accept"], "application/octet-stream");
  EXPECT_EQ(e["host"], "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(e["client"], "127.0.0.1");
  EXPECT_GT(e["client_port"].get<int>(), 0);
  EXPECT_EQ(e["tls"], false);
  EXPECT_EQ(e["status"], 206);
  // Counts body bytes without the headers: the inclusive range 5-9 is five bytes.
  EXPECT_EQ(e["sent"], 5);
  EXPECT_TRUE(e["fault"].is_null());
  server.reset();
  EXPECT_TRUE(server.log().empty());
}

// A client that vanishes mid-body is what the engine's cancel and pause
// tests do all the time: the server must shrug it off, quietly.
TEST(HttpTestServerTest, SurvivesAbortsAndManyConcurrentClients) {
  HttpTestServer server;
  // The three queries leave the server in different situations when the client goes: sending at
  // full speed, pausing between throttled pieces, and holding a stalled connection.
  for (const char* query : {"size=50000000", "size=50000000&rate=200000", "size=50000000&stall=1000"}) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(server.port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const std::string request = "GET /abort.bin?" + std::string(query) + " HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    char buf[4096];
    // Receiving something first proves that the response has begun. The close then comes with
    // nearly all of the 50 MB still to be sent, so the abort hits the server during its work and
    // not before it.
    ASSERT_GT(::recv(fd, buf, sizeof buf, 0), 0);
    ::close(fd);
  }

  constexpr int kClients = 24;
  std::vector<std::thread> clients;
  std::atomic<int> good{0};
  // The index doubles as the seed, so each client expects different bytes and data mixed up
  // between connections would not pass. At 400000 bytes/s a transfer of 200000 bytes lasts around
  // half a second. The threads only raise an atomic counter, which is checked after they are
  // joined.
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      // rate keeps every transfer open long enough for all of them to overlap.
      const auto r = fetch(server.url("/many.bin?size=200000&rate=400000&seed=" + std::to_string(i)));
      if (r.code == CURLE_OK && r.body == expected_content(200000, static_cast<std::uint64_t>(i))) ++good;
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(good.load(), kClients);

  std::vector<int> connections;
  for (const auto& e : server.log()) {
    if (e["route"] == "/many.bin") connections.push_back(e["conn"]);
  }
  std::sort(connections.begin(), connections.end());
  // unique() removes only neighbouring duplicates, hence the sort before it. The distance to the
  // new end is the number of distinct connections, which must equal the number of clients.
  EXPECT_EQ(std::unique(connections.begin(), connections.end()) - connections.begin(), kClients);
  EXPECT_EQ(server.process().stderr_text(), "") << "tracebacks from aborted clients";

  // The test owns the server's lifetime through its stdin.
  server.process().close_stdin();
  // End of file on stdin is the server's signal to finish, and it must leave by itself with exit
  // code 0.
  EXPECT_EQ(server.process().wait(10s), 0);
}

// ---------------------------------------------------------------------------
// HTTPS, proxies, nginx

TEST(HttpsTest, ServesWithCertificatesFromTheTestCa) {
  TestCa ca;
  HttpTestServer server(ca);
  EXPECT_TRUE(server.base_url().starts_with("https://127.0.0.1:"));
  // The certificate has to cover the address as well as the name, since curl checks the host in
  // the URL against it.
  for (const std::string& host : {std::string("127.0.0.1"), std::string("localhost")}) {
    SCOPED_TRACE(host);
    const auto r = fetch("https://" + host + ":" + std::to_string(server.port()) + "/s.bin?size=70000&seed=3",
                         FetchOptions{.ca_file = ca.ca_file().string()});
    ASSERT_EQ(r.code, CURLE_OK) << r.error;
    EXPECT_TRUE(r.body == expected_content(70000, 3));
  }
  EXPECT_EQ(server.log().at(0)["tls"], true);

  // A second authority with the same kind of certificate: the server is unchanged, and only the
  // root the client trusts differs, so the failure comes from the chain.
  TestCa stranger;
  EXPECT_EQ(fetch(server.url("/s.bin"), FetchOptions{.ca_file = stranger.ca_file().string()}).code,
            CURLE_PEER_FAILED_VERIFICATION);

  // Here the client trusts the right authority and the certificate names another host, so the name
  // check alone can fail. Curl uses the same error code for both cases, which is why they are set
  // up separately.
  TestCa misnamed("DNS:elsewhere.test");
  HttpTestServer wrong_name(misnamed);
  EXPECT_EQ(fetch(wrong_name.url("/s.bin"), FetchOptions{.ca_file = misnamed.ca_file().string()}).code,
            CURLE_PEER_FAILED_VERIFICATION);
  EXPECT_EQ(server.process().stderr_text(), "") << "rejected handshakes must stay quiet";
}

TEST(TinyProxyTest, ForwardsHttpAndTunnelsHttpsOnlyWithCredentials) {
  HttpTestServer server;
  TinyProxy proxy;
  FetchOptions through;
  through.proxy = proxy.url();
  through.proxy_userpwd = proxy.user() + ":" + proxy.password();
  const auto r = fetch(server.url("/p.bin?size=30000&seed=6"), through);
  ASSERT_EQ(r.code, CURLE_OK) << r.error << "\n" << proxy.log_text();
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.body == expected_content(30000, 6));
  const auto seen = last_request(server, "/p.bin");
  // The Via header is added by the proxy, so finding it in the server's log proves that the
  // request did not go there directly.
  EXPECT_NE(seen["headers"].value("via", "").find("tinyproxy"), std::string::npos) << seen.dump(2);

  FetchOptions anonymous;
  anonymous.proxy = proxy.url();
  const auto missing = fetch(server.url("/refused.bin?size=10"), anonymous);
  EXPECT_EQ(missing.status, 407);
  EXPECT_EQ(missing.header("Proxy-Authenticate"), "Basic realm=\"Tinyproxy\"");
  // tinyproxy 1.11 answers wrong (as opposed to missing) credentials with 401 and
  // WWW-Authenticate, as if it were the origin server.
  FetchOptions wrong = through;
  wrong.proxy_userpwd = proxy.user() + ":nope";
  const auto bad = fetch(server.url("/refused.bin?size=10"), wrong);
  EXPECT_EQ(bad.status, 401);
  // The origin server can answer 401 too, so the Server header is used to show that this one came
  // from the proxy.
  EXPECT_NE(bad.header("Server").value_or("").find("tinyproxy"), std::string::npos);
  for (const auto& e : server.log()) EXPECT_NE(e["route"], "/refused.bin") << "refused requests must not get through";

  TestCa ca;
  HttpTestServer secure(ca);
  FetchOptions tunnel = through;
  tunnel.ca_file = ca.ca_file().string();
  // For an https address curl asks the proxy for a tunnel and makes the TLS handshake with the
  // server through it. That is why the client needs the test authority's certificate in addition
  // to the proxy credentials.
  const auto tunnelled = fetch(secure.url("/t.bin?size=20000"), tunnel);
  ASSERT_EQ(tunnelled.code, CURLE_OK) << tunnelled.error << "\n" << proxy.log_text();
  EXPECT_TRUE(tunnelled.body == expected_content(20000));
  EXPECT_EQ(last_request(secure, "/t.bin")["tls"], true);
}

TEST(MicroSocksTest, CarriesTrafficFromItsBindAddressOnlyWithCredentials) {
  HttpTestServer server;
  MicroSocks socks(MicroSocks::Options{.bind_address = "127.0.0.5"});
  FetchOptions through;
  through.proxy = socks.url(true);
  const auto r = fetch(server.url("/m.bin?size=40000&seed=9"), through);
  ASSERT_EQ(r.code, CURLE_OK) << r.error << "\n" << socks.process().describe();
  EXPECT_TRUE(r.body == expected_content(40000, 9));
  EXPECT_EQ(last_request(server, "/m.bin")["client"], "127.0.0.5");

  const std::string port = std::to_string(socks.port());
  // One address carries no credentials and the other a wrong password. The exact curl error does
  // not matter here, only that neither transfer succeeds.
  for (const std::string& refused : {socks.url(false), "socks5h://" + socks.user() + ":wrong@127.0.0.1:" + port}) {
    SCOPED_TRACE(refused);
    EXPECT_NE(fetch(server.url("/m.bin?size=10"), FetchOptions{.proxy = refused}).code, CURLE_OK);
  }
}

TEST(NginxTest, ServesADirectoryWithRanges) {
  // Declared before the loop so that the directory outlives both nginx instances, which serve the
  // same file one after the other.
  TempDir root;
  root.write("data/big.bin", expected_content(3 << 20, 5));
  for (const bool master : {false, true}) {
    SCOPED_TRACE(master ? "master process" : "single process");
    Nginx nginx(Nginx::Options{.root = root.path(), .master_process = master});
    const auto r = fetch(nginx.url("/data/big.bin"));
    ASSERT_EQ(r.code, CURLE_OK) << r.error << "\n" << nginx.error_log();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(sha256_hex(r.body), expected_sha256(3 << 20, 5));
    EXPECT_TRUE(r.header("ETag").has_value());
    const auto part = fetch(nginx.url("/data/big.bin"), with_headers({"Range: bytes=1048576-1049999"}));
    EXPECT_EQ(part.status, 206);
    // Both ends of the range count: 1049999 - 1048576 + 1 = 1424 bytes, starting exactly 1 MiB
    // into the file.
    EXPECT_TRUE(part.body == expected_bytes(1048576, 1424, 5));
    EXPECT_EQ(fetch(nginx.url("/data/missing.bin")).status, 404);
  }
}

}  // namespace
}  // namespace quilvo::testing
