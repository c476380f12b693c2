// Open descriptors: the programs start with their soft limit raised to the hard one, and a transfer
// that finds none left for its socket says so instead of blaming the server.
#include <fcntl.h>
#include <sys/resource.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>

#include "downloader/file_ops.h"
#include "downloader/ftp_transfer.h"
#include "downloader/http_transfer.h"
#include "support/child_process.h"
#include "support/engine_fixture.h"
#include "support/ftp_peers.h"
#include "support/http_test_server.h"
#include "support/temp_dir.h"

namespace quilvo {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testing::TempDir;
namespace fs = std::filesystem;

// Every descriptor this process may open taken, under a soft limit lowered to a few hundred so that
// takes little; the descriptors and the limit given back when it goes.
class DescriptorsTaken {
 public:
  DescriptorsTaken() {
    if (::getrlimit(RLIMIT_NOFILE, &saved_) != 0) throw std::runtime_error("getrlimit failed");
    rlimit low = saved_;
    low.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 256);
    if (::setrlimit(RLIMIT_NOFILE, &low) != 0) throw std::runtime_error("setrlimit failed");
    for (rlim_t n = 0; n <= low.rlim_cur; ++n) {
      Fd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
      if (!fd.valid()) {
        exhausted_ = errno == EMFILE;
        break;
      }
      taken_.push_back(std::move(fd));
    }
  }
  ~DescriptorsTaken() {
    taken_.clear();
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  DescriptorsTaken(const DescriptorsTaken&) = delete;
  DescriptorsTaken& operator=(const DescriptorsTaken&) = delete;

  bool exhausted() const { return exhausted_; }

 private:
  rlimit saved_{};
  std::vector<Fd> taken_;
  bool exhausted_ = false;
};

TEST(DescriptorLimit, ATransferWithoutADescriptorForItsSocketSaysSo) {
  testing::HttpTestServer http;
  TempDir served{"quilvo-fd-served"};
  std::ofstream(served / "f.bin") << "served";
  testing::FtpServer ftp({.root = served.path()});
  TempDir local{"quilvo-fd-local"};
  auto client = build_http_client({});
  ASSERT_TRUE(client.ok()) << client.error();

  // Made before the descriptors are taken: UBSan checks a shared object's type as it goes, through a
  // descriptor of its own, and would report an object it could not look at.
  const std::vector<ClientPair> clients{ClientPair{std::nullopt, *client}};
  const TransferContext ctx{http.url("/h.bin?size=1000"),
                            local / "h.bin",
                            {},
                            std::make_shared<TransferProgress>(),
                            std::make_shared<SpeedLimiter>(0)};
  struct Case {
    std::string name;
    std::function<TransferOutcome()> run;
    std::string text;  // where the run's failure text starts
  };
  const std::vector<Case> cases = {
      {"http", [&] { return download_http(clients, ctx, 1, 1); }, "no se pudo conectar: Too many open files"},
      {"ftp",
       [&] {
         TransferProgress progress;
         SpeedLimiter limiter(0);
         return download_ftp(ftp.url("/f.bin"), local / "f.bin", {}, progress, limiter, {});
       },
       "no se pudo conectar a 127.0.0.1:" + std::to_string(ftp.port()) + ": Too many open files"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TransferOutcome outcome;
    {
      DescriptorsTaken taken;
      ASSERT_TRUE(taken.exhausted()) << "the descriptors could not be used up";
      outcome = c.run();
    }
    EXPECT_EQ(outcome.kind, TransferOutcome::Kind::Failed) << testing::describe(outcome);
    EXPECT_THAT(outcome.error, StartsWith(c.text));
    EXPECT_THAT(outcome.error, Not(HasSubstr("Couldn't connect")));
  }
}

// The soft and the hard limit of open files of a running process, from /proc/PID/limits.
std::pair<std::string, std::string> open_file_limits(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("Max open files")) continue;
    std::istringstream fields(line.substr(std::string_view("Max open files").size()));
    std::string soft, hard;
    fields >> soft >> hard;
    return {soft, hard};
  }
  return {};
}

TEST(DescriptorLimit, TheProgramsStartWithTheirSoftLimitRaisedToTheHardOne) {
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  ASSERT_GT(own.rlim_max, 64u) << "this test needs a hard limit of open files above 64";

  struct Case {
    std::string program;
    std::string request;  // what the program answers once it has started; empty: nothing to send
    std::string answer;   // the start of that answer's line
  };
  const std::vector<Case> cases = {
      {QUILVO_HEADLESS, "{\"id\":1,\"cmd\":\"get_state\"}\n", "{\"id\":1,\"ok\""},
      {QUILVO_TEST_HOST, "", "ready"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    TempDir home{"quilvo-fd-home"};
    // Started as a desktop session would start it: a soft limit far below the hard one.
    ChildProcess program({"/bin/sh", "-c", "ulimit -S -n 64 && exec \"$0\"", c.program},
                         {{"HOME", home.path().string()}});
    if (!c.request.empty()) program.write_stdin(c.request);
    ASSERT_TRUE(program.wait_for_line(c.answer, 60s)) << program.describe();
    const auto [soft, hard] = open_file_limits(program.pid());
    EXPECT_EQ(soft, hard);
    program.close_stdin();
    EXPECT_EQ(program.wait(60s), 0) << program.describe();
  }
}

}  // namespace
}  // namespace quilvo
