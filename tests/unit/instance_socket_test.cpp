// A later start asking the running copy to show its window, over the real socket in a temporary
// data folder: the running copy's steps are driven here as the window's main loop drives them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <future>
#include <string>

#include "startup/instance_socket.h"
#include "support/temp_dir.h"

namespace quilvo {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::TempDir;

bool wait_readable(const Fd& fd, std::chrono::milliseconds timeout) {
  pollfd p{fd.get(), POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(timeout.count())) == 1;
}

// The running copy's side for one asker: accept, read until the request is whole or broken.
struct Served {
  AcceptOutcome accepted = AcceptOutcome::NonePending;
  ShowRequest::Progress progress = ShowRequest::Progress::NeedMore;
  std::string token;
};
Served serve_one(const Fd& listener, bool answer) {
  Served served;
  if (!wait_readable(listener, 10s)) return served;
  AcceptedAsker asker = accept_asker(listener);
  served.accepted = asker.outcome;
  if (asker.outcome != AcceptOutcome::Accepted) return served;
  ShowRequest request;
  for (int turn = 0; turn < 100 && served.progress == ShowRequest::Progress::NeedMore; ++turn) {
    if (!wait_readable(asker.connection, 10s)) break;
    served.progress = request.read_from(asker.connection);
  }
  served.token = request.startup_token();
  if (answer && served.progress == ShowRequest::Progress::Complete) answer_shown(asker.connection);
  return served;
}

// A client that sends raw bytes, then closes its sending side.
void send_raw(const fs::path& data_dir, const std::string& bytes) {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = (data_dir / kInstanceSocketFileName).string();
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << errno_text(errno);
  ASSERT_EQ(::send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  ::shutdown(fd.get(), SHUT_WR);
}

TEST(InstanceSocket, ALaterStartIsAnsweredAndHandsOverItsToken) {
  testing::TempDir tmp("quilvo-instance");
  // A folder whose socket path does not fit a socket address (108 bytes) is reached all the same.
  const fs::path deep = tmp / std::string(60, 'a') / std::string(60, 'b');
  fs::create_directories(deep);
  struct Case {
    fs::path folder;
    std::string token;
    std::string handed_over;
  };
  for (const Case& c :
       {Case{tmp.path(), "launcher-42-host-quilvo_TIME1234", "launcher-42-host-quilvo_TIME1234"},
        Case{tmp.path(), "", ""}, Case{tmp.path(), "with space", ""},
        Case{tmp.path(), std::string(kMaxStartupToken + 1, 't'), ""}, Case{deep, "deep_TIME9", "deep_TIME9"}}) {
    SCOPED_TRACE(c.folder.string() + " token " + c.token);
    Result<Fd> listener = listen_for_later_starts(c.folder);
    ASSERT_TRUE(listener.ok()) << listener.error();
    auto asked = std::async(std::launch::async, [&] { return ask_running_copy_to_show(c.folder, c.token, 20s); });
    const Served served = serve_one(*listener, true);
    EXPECT_EQ(served.accepted, AcceptOutcome::Accepted);
    EXPECT_EQ(served.progress, ShowRequest::Progress::Complete);
    EXPECT_EQ(served.token, c.handed_over);
    EXPECT_EQ(asked.get(), AskOutcome::Shown);
  }
}

TEST(InstanceSocket, OnlyAShowRequestLineIsTaken) {
  testing::TempDir data("quilvo-instance");
  Result<Fd> listener = listen_for_later_starts(data.path());
  ASSERT_TRUE(listener.ok()) << listener.error();
  struct Case {
    std::string bytes;
    ShowRequest::Progress progress;
    std::string token;
  };
  for (const Case& c :
       {Case{"show\n", ShowRequest::Progress::Complete, ""},
        Case{"show x_TIME5\n", ShowRequest::Progress::Complete, "x_TIME5"},
        Case{"show a\x01z\n", ShowRequest::Progress::Complete, ""}, Case{"shower\n", ShowRequest::Progress::Broken, ""},
        Case{"hello\n", ShowRequest::Progress::Broken, ""},
        Case{"show", ShowRequest::Progress::Broken, ""},  // gone before the line ended
        Case{std::string(300, 's'), ShowRequest::Progress::Broken, ""}}) {
    SCOPED_TRACE(c.bytes);
    send_raw(data.path(), c.bytes);
    const Served served = serve_one(*listener, false);
    EXPECT_EQ(served.progress, c.progress);
    EXPECT_EQ(served.token, c.token);
  }
}

// What a request comes to rests on its bytes alone, not on how they arrive: a line past a request's
// room is refused whether it comes at once or a piece at a time, and one that fits is taken both ways.
TEST(InstanceSocket, ARequestIsJudgedByItsBytesWhateverPiecesTheyComeIn) {
  // The running copy's side reads each piece as the main loop would, once it is there.
  const auto read_in_pieces = [](const std::string& bytes, std::size_t piece) {
    int ends[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0) << errno_text(errno);
    const Fd asker(ends[0]), connection(ends[1]);
    ::fcntl(connection.get(), F_SETFL, O_NONBLOCK);
    ShowRequest request;
    ShowRequest::Progress progress = ShowRequest::Progress::NeedMore;
    for (std::size_t at = 0; at < bytes.size() && progress == ShowRequest::Progress::NeedMore; at += piece) {
      const std::string_view part = std::string_view(bytes).substr(at, piece);
      EXPECT_EQ(::send(asker.get(), part.data(), part.size(), MSG_NOSIGNAL), static_cast<ssize_t>(part.size()));
      progress = request.read_from(connection);
    }
    return std::make_pair(progress, request.startup_token());
  };
  using enum ShowRequest::Progress;
  const std::string fits(kMaxStartupToken, 't'), past(kMaxStartupToken + 1, 't');
  struct Case {
    std::string bytes;
    ShowRequest::Progress progress;
    std::string token;
  };
  for (const Case& c : {Case{"show " + fits + "\n", Complete, fits}, Case{"show " + past + "\n", Broken, ""},
                        Case{"show " + std::string(240, 't') + "\n", Broken, ""}}) {
    for (const std::size_t piece : {c.bytes.size(), std::size_t{1}, std::size_t{100}}) {
      SCOPED_TRACE(std::to_string(c.bytes.size()) + " bytes in pieces of " + std::to_string(piece));
      EXPECT_EQ(read_in_pieces(c.bytes, piece), std::make_pair(c.progress, c.token));
    }
  }
}

TEST(InstanceSocket, WithoutAnAnswerTheLaterStartKnowsIt) {
  testing::TempDir data("quilvo-instance");
  EXPECT_EQ(ask_running_copy_to_show(data.path(), "", 5s), AskOutcome::NobodyListens) << "no socket";
  {
    Result<Fd> listener = listen_for_later_starts(data.path());
    ASSERT_TRUE(listener.ok()) << listener.error();
    // Listening, but never answering (a copy busy saving on its way out).
    EXPECT_EQ(ask_running_copy_to_show(data.path(), "", 300ms), AskOutcome::NoAnswer);
  }
  // The socket of a copy that ended: nobody behind it.
  EXPECT_EQ(ask_running_copy_to_show(data.path(), "", 5s), AskOutcome::NobodyListens);
}

TEST(InstanceSocket, TheSocketIsTheOwnersAloneAndReplacesOnlyAStaleSocket) {
  testing::TempDir data("quilvo-instance");
  const fs::path path = data / std::string(kInstanceSocketFileName);
  {
    Result<Fd> first = listen_for_later_starts(data.path());
    ASSERT_TRUE(first.ok()) << first.error();
  }
  Result<Fd> again = listen_for_later_starts(data.path());  // over the socket the first one left
  ASSERT_TRUE(again.ok()) << again.error();
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Anything else at that name is not the program's to delete.
  for (const bool link : {false, true}) {
    fs::remove(path);
    if (link) {
      fs::create_symlink(data / "elsewhere", path);
    } else {
      data.write(std::string(kInstanceSocketFileName), "not a socket");
    }
    EXPECT_FALSE(listen_for_later_starts(data.path()).ok());
    EXPECT_EQ(fs::is_symlink(path), link);
    if (!link) {
      EXPECT_EQ(testing::read_file(path), "not a socket");
    }
  }
}

// Another user cannot ask, even where the folder and the socket would let them connect: the
// credentials of the connection are checked before a byte is read. Needs root (as the network tests
// do), to be the other user in a child.
TEST(InstanceSocket, AnotherUsersRequestIsRefusedUnread) {
  ASSERT_EQ(::geteuid(), 0u) << "this test runs as root, to ask as another user (nobody) from a child";
  testing::TempDir data("quilvo-instance");
  Result<Fd> listener = listen_for_later_starts(data.path());
  ASSERT_TRUE(listener.ok()) << listener.error();
  fs::permissions(data.path(), fs::perms::all);
  fs::permissions(data / std::string(kInstanceSocketFileName), fs::perms::all);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    ::_exit(ask_running_copy_to_show(data.path(), "", 5s) == AskOutcome::NoAnswer ? 0 : 3);
  }
  const Served served = serve_one(*listener, true);
  EXPECT_EQ(served.accepted, AcceptOutcome::Refused);
  // The child's end, waited for through its pidfd (readable once it has exited).
  const Fd ended(static_cast<int>(::syscall(SYS_pidfd_open, child, 0)));
  ASSERT_TRUE(ended.valid()) << errno_text(errno);
  ASSERT_TRUE(wait_readable(ended, 10s)) << "the child did not end";
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the stranger was answered, or failed: " << status;
}

}  // namespace
}  // namespace quilvo
