// The way out, watched from outside: the real window in a child process (this binary with
// --fake-app, or the program itself) closed by the window manager or by a signal.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace quilvo::testing {
namespace {

using namespace std::chrono_literals;

// The link names the running binary whatever the working directory or argv[0], so the child is
// this same build.
std::string self_path() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

// Whole lines are compared, so a longer line that merely contains the text does not count.
std::size_t count_lines(const ChildProcess& app, const std::string& line) {
  const auto lines = app.stdout_lines();
  return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

TEST(ShellExit, EveryWayOfClosingSavesTwiceAndExitsZero) {
  struct Closer {
    const char* name;
    int signal;  // 0: the window manager's close button
  };
  for (const Closer closer : {Closer{"close button", 0}, Closer{"SIGTERM", SIGTERM}, Closer{"SIGINT", SIGINT},
                              Closer{"SIGHUP (logout)", SIGHUP}}) {
    ChildProcess app({self_path(), "--fake-app"});
    // A get_state call shows that the page is running; a close sent earlier would hit start-up
    // instead.
    ASSERT_TRUE(app.wait_for_line("call get_state", 30s)) << closer.name << ": the page never called\n"
                                                          << app.describe();
    ASSERT_TRUE(app.wait_for_line("ready", 5s)) << closer.name;
    // With none so far, both saves counted at the end belong to the closing.
    EXPECT_EQ(count_lines(app, "save"), 0u);
    if (closer.signal == 0) {
      // wmctrl asks the window manager to close the window with this title, which reaches the
      // program as a close request and not as a signal.
      const CommandResult closed = run_command({"wmctrl", "-c", "Quilvo Download Manager"}, 10s);
      ASSERT_EQ(closed.exit_code, 0) << closed.err;
    } else {
      ASSERT_EQ(::kill(app.pid(), closer.signal), 0);
    }
    const std::optional<int> code = app.wait(30s);
    ASSERT_TRUE(code) << closer.name << ": still running\n" << app.describe();
    EXPECT_EQ(*code, 0) << closer.name << "\n" << app.describe();
    // The exit save's line is the process's last: read it before counting.
    EXPECT_TRUE(app.wait_output_closed(10s)) << closer.name;
    EXPECT_EQ(count_lines(app, "save"), 2u) << closer.name << ": once on the close request, once after the loop";
    // The fake logs each call it takes, so this also shows that none from the page came after the
    // final save.
    EXPECT_EQ(app.stdout_lines().back(), "save") << closer.name;
  }
}

TEST(ShellExit, AnExceptionInACallbackEndsWithCode101AndSaysWhere) {
  struct Case {
    const char* throw_in;
    const char* message;
  };
  // throw_in picks the place in FakeBackend that throws: "ready" in window_ready, "invoke" on
  // whichever command comes first, and "invoke:NAME" on that command alone, so calls to others are
  // still answered.
  for (const Case c : {Case{"ready", "unexpected failure while starting the backend: fake failure in the set-up hook"},
                       // The shell's own first call, made while it serves the document, and one only the page makes.
                       Case{"invoke", "unexpected failure while serving the page: fake failure in invoke"},
                       Case{"invoke:take_auto_resume_notice",
                            "unexpected failure while taking a call from the page: fake failure in invoke"}}) {
    ChildProcess app({self_path(), "--fake-app"}, {{"QUILVO_FAKE_THROW", c.throw_in}});
    const std::optional<int> code = app.wait(30s);
    ASSERT_TRUE(code) << c.throw_in << ": still running\n" << app.describe();
    EXPECT_EQ(*code, 101) << app.describe();
    // The error text is complete only once the output is closed; searching it earlier could miss
    // the message.
    EXPECT_TRUE(app.wait_output_closed(10s));
    EXPECT_NE(app.stderr_text().find(c.message), std::string::npos) << app.stderr_text();
  }
}

// Both display variables are covered because GTK can use X11 or Wayland. HOME is a fresh temporary
// directory, so a single file created on the way out would make it non-empty.
TEST(ShellExit, WithoutADisplayTheProgramSaysSoAndTouchesNothing) {
  TempDir home("quilvo-no-display");
  ChildProcess app({QUILVO_PROGRAM},
                   {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}, {"HOME", home.path().string()}});
  const std::optional<int> code = app.wait(30s);
  ASSERT_TRUE(code) << app.describe();
  EXPECT_EQ(*code, 101);
  EXPECT_TRUE(app.wait_output_closed(10s));
  EXPECT_NE(app.stderr_text().find("no graphical display"), std::string::npos) << app.stderr_text();
  EXPECT_TRUE(std::filesystem::is_empty(home.path())) << "nothing written under HOME";
}

}  // namespace
}  // namespace quilvo::testing
