// The program as the user meets it: the real window and page over the real application (start-up,
// commands, downloads against the tests' HTTP peer, the exit save), in this process with a
// temporary HOME, and the program itself in a child process for the ways in and out.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "page_driver.h"
#include "shell/shell.h"
#include "support/child_process.h"
#include "support/http_test_server.h"
#include "support/saved_records.h"
#include "support/temp_dir.h"
#include "window_backend/app_backend.h"

namespace quilvo::testing {
namespace {

namespace fs = std::filesystem;

class AppWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(open_test_display());
    StartupOptions options;
    options.home = home_.path();
    backend_ = std::make_unique<AppBackend>(std::move(options));
    shell_ = std::make_unique<shell::Shell>(*backend_);
    ASSERT_TRUE(wait_for_page(view())) << "the page did not load with its bridge; uri " << page_uri(view());
  }

  void TearDown() override {
    // The application first: its runs send their last events into the shell's sink, which must
    // still be there (in the program the process ends inside the shell and neither is destroyed).
    backend_.reset();
    shell_.reset();
  }

  WebKitWebView* view() const { return shell_->web_view(); }
  nlohmann::json page(const std::string& body) { return run_in_page(view(), body); }

  // Types an address into the add form and presses "Descargar", as a user does.
  void add_from_form(const std::string& url, const std::string& folder = "") {
    page("const u = document.getElementById('urlInput'); u.value = " + nlohmann::json(url).dump() +
         "; u.dispatchEvent(new Event('input', {bubbles: true}));"
         "const d = document.getElementById('destInput'); d.value = " +
         nlohmann::json(folder).dump() +
         "; d.dispatchEvent(new Event('input', {bubbles: true}));"
         "document.getElementById('startBtn').click(); return null;");
  }
  std::string card_state(const std::string& name) {
    return page("const c = [...document.querySelectorAll('#list .dl')].find((c) => c.textContent.includes(" +
                nlohmann::json(name).dump() + ")); return c ? c.dataset.state : '';")
        .get<std::string>();
  }
  void press_on_card(const std::string& name, const std::string& action) {
    page("const c = [...document.querySelectorAll('#list .dl')].find((c) => c.textContent.includes(" +
         nlohmann::json(name).dump() + ")); c.querySelector('.dl-actions [data-action=\"" + action +
         "\"]').click(); return null;");
  }
  bool wait_card(const std::string& name, const std::string& state, std::chrono::milliseconds timeout = 30s) {
    return spin_until([&] { return card_state(name) == state; }, timeout);
  }

  TempDir home_{"quilvo-app-home"};
  std::unique_ptr<AppBackend> backend_;
  std::unique_ptr<shell::Shell> shell_;
};

TEST_F(AppWindowTest, ADownloadAddedInTheFormRunsPausesResumesAndCompletes) {
  HttpTestServer server;
  const std::uint64_t size = 4 * 1024 * 1024;
  // Slow until the test lets it go, so the card is seen running and can be paused.
  server.set("slow", {{"rate", "200000"}});
  add_from_form(server.url("/files/movie.bin?key=slow&size=" + std::to_string(size)));
  ASSERT_TRUE(wait_card("movie.bin", "running")) << card_state("movie.bin");

  const fs::path artifacts = fs::path(QUILVO_SOURCE_DIR) / "build-artifacts";
  fs::create_directories(artifacts);
  const fs::path shot = artifacts / "app-window-running.png";
  fs::remove(shot);
  ASSERT_TRUE(wait_until_screen_shows(view(), "#list .dl .dl-name"));
  x_tool({"import", "-window", "root", shot.string()});
  EXPECT_GT(fs::file_size(shot), 20000u) << "a window with a rendered page, not a blank screen";

  press_on_card("movie.bin", "pause");
  ASSERT_TRUE(wait_card("movie.bin", "paused")) << card_state("movie.bin");
  server.set("slow", {{"rate", ""}});
  press_on_card("movie.bin", "resume");
  ASSERT_TRUE(wait_card("movie.bin", "completed", 60s)) << card_state("movie.bin");

  const fs::path file = home_.path() / "Downloads" / "movie.bin" / "movie.bin";  // each download in a folder of its own
  EXPECT_EQ(read_file(file), expected_content(size, 1));
  // The history the page shows agrees with the card.
  const auto history = saved_history_in(home_.path() / ".quilvo-downloads");
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].state, "completed");
}

TEST_F(AppWindowTest, ARefusedCommandShowsItsSpanishTextInAToast) {
  HttpTestServer server;
  home_.write("not-a-folder", "x");
  add_from_form(server.url("/files/a.bin"), (home_.path() / "not-a-folder" / "sub").string());
  std::string text;
  ASSERT_TRUE(spin_until(
      [&] {
        text = page("const t = document.querySelector('#toasts .toast.err'); return t ? t.textContent : '';")
                   .get<std::string>();
        return !text.empty();
      },
      20s));
  EXPECT_EQ(text.rfind("No se pudo iniciar: no se pudo crear la carpeta: ", 0), 0u) << text;
}

TEST_F(AppWindowTest, ClosingTheWindowSavesARunningDownloadAsPaused) {
  HttpTestServer server;
  server.set("slow", {{"rate", "100000"}});
  add_from_form(server.url("/files/kept.bin?key=slow&size=8000000"));
  ASSERT_TRUE(wait_card("kept.bin", "running")) << card_state("kept.bin");
  shell_->request_close();
  ASSERT_TRUE(spin_until([&] { return shell_->window() == nullptr; }, 15s));
  const fs::path data = home_.path() / ".quilvo-downloads";
  std::vector<PersistedDownload> records;
  for (const auto& entry : fs::directory_iterator(data)) {
    const std::string name = entry.path().filename().string();
    if (entry.path().extension() != ".json" || name == "history.json" || name == "settings.json") continue;
    if (auto record = saved_record_at(entry.path())) records.push_back(*record);
  }
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].filename, "kept.bin");
  EXPECT_EQ(records[0].state, "paused");
}

// The program itself: a second start on the same data folder brings the running copy's window to
// the front (here out of minimised) and leaves quietly with 0; closing saves and exits 0.
TEST(AppProgram, ASecondStartRaisesTheRunningWindowAndTheCloseSavesEverything) {
  TempDir home("quilvo-app-program");
  HttpTestServer server;
  server.set("slow", {{"rate", "100000"}});
  const std::vector<EnvChange> env{{"HOME", home.path().string()}};
  ChildProcess first({QUILVO_PROGRAM}, env);
  // The window exists once the window manager lists it.
  ASSERT_TRUE(spin_until(
      [&] {
        return run_command({"wmctrl", "-l"}, 5s).out.find(shell::kWindowTitle) != std::string::npos;
      },
      30s))
      << first.describe();
  // The window the window manager manages ("0x0040000e  0 host Quilvo Download Manager").
  const std::string listed = x_tool({"wmctrl", "-l"});
  const std::string window = listed.substr(0, listed.find(' '));
  const auto minimised = [&] {
    return x_tool({"xprop", "-id", window, "_NET_WM_STATE"}).find("_NET_WM_STATE_HIDDEN") != std::string::npos;
  };
  const auto active = [&] {
    // "_NET_ACTIVE_WINDOW(WINDOW): window id # 0x40000e"
    const std::string out = x_tool({"xprop", "-root", "_NET_ACTIVE_WINDOW"});
    const std::size_t hash = out.find("# ");
    return hash != std::string::npos &&
           std::stoul(out.substr(hash + 2), nullptr, 16) == std::stoul(window, nullptr, 16);
  };
  x_tool({"xdotool", "windowminimize", window});
  ASSERT_TRUE(spin_until([&] { return minimised() && !active(); }, 10s));

  ChildProcess second({QUILVO_PROGRAM}, env);
  const std::optional<int> second_code = second.wait(30s);
  ASSERT_TRUE(second_code) << second.describe();
  EXPECT_EQ(*second_code, 0) << second.describe();
  EXPECT_TRUE(second.wait_output_closed(10s));
  EXPECT_EQ(second.stderr_text().find("ya está abierto"), std::string::npos) << second.stderr_text();
  EXPECT_TRUE(spin_until([&] { return active() && !minimised(); }, 10s))
      << "the running window was not brought to the front";
  EXPECT_TRUE(first.running()) << first.describe();

  ASSERT_EQ(run_command({"wmctrl", "-c", shell::kWindowTitle}, 10s).exit_code, 0);
  const std::optional<int> code = first.wait(30s);
  ASSERT_TRUE(code) << first.describe();
  EXPECT_EQ(*code, 0) << first.describe();
}

// A data folder of another user is refused before anything there is read or written: the program
// says so on stderr and in an error dialog, and ends with 1 once the dialog is closed.
TEST(AppProgram, ADataFolderOfAnotherUserIsRefusedWithAnErrorDialog) {
  ASSERT_EQ(::geteuid(), 0u) << "this test runs as root, to give the data folder to another user (nobody)";
  TempDir home("quilvo-app-foreign");
  const std::filesystem::path data = home / ".quilvo-downloads";
  std::filesystem::create_directory(data);
  ASSERT_EQ(::chown(data.c_str(), 65534, 65534), 0);
  ChildProcess app({QUILVO_PROGRAM}, {{"HOME", home.path().string()}});
  ASSERT_TRUE(spin_until(
      [&] {
        return run_command({"wmctrl", "-l"}, 5s).out.find(shell::kWindowTitle) != std::string::npos;
      },
      30s))
      << app.describe();
  EXPECT_TRUE(app.running()) << "the dialog waits for the user";
  ASSERT_EQ(run_command({"wmctrl", "-c", shell::kWindowTitle}, 10s).exit_code, 0);
  const std::optional<int> code = app.wait(30s);
  ASSERT_TRUE(code) << app.describe();
  EXPECT_EQ(*code, 1) << app.describe();
  EXPECT_TRUE(app.wait_output_closed(10s));
  EXPECT_NE(app.stderr_text().find("pertenece a otro usuario"), std::string::npos) << app.stderr_text();
  EXPECT_TRUE(std::filesystem::is_empty(data)) << "nothing made in another user's folder";
}

}  // namespace
}  // namespace quilvo::testing
