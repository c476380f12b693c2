// The shell's pure pieces: the embedded page table, the texts that cross the bridge, the grant, and
// the argument errors of the shell's own commands.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <filesystem>
#include <map>
#include <regex>
#include <set>

#include "shell/bridge_script.h"
#include "shell/command_args.h"
#include "shell/page_assets.h"
#include "shell/page_permissions.h"
#include "shell/shell_backend.h"
#include "support/temp_dir.h"

namespace quilvo::shell {
namespace {

namespace fs = std::filesystem;

using quilvo::testing::read_file;

std::set<std::string> files_under(const fs::path& dir) {
  std::set<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) found.insert("/" + fs::relative(entry.path(), dir).generic_string());
  }
  return found;
}

// The build's page folder: web/ itself, or web/ with its modules bundled into one main.js.
TEST(EmbeddedPage, EveryFileOfThePageFolderIsServedByteForByteWithItsType) {
  const fs::path web = QUILVO_PAGE_DIR;
  const std::set<std::string> on_disk = files_under(web);
  std::set<std::string> embedded;
  std::size_t stored = 0;
  std::size_t served = 0;
  for (const EmbeddedFile& file : embedded_page()) {
    embedded.insert(std::string(file.path));
    const auto got = serve_page_file(file.path);
    ASSERT_TRUE(got) << file.path;
    EXPECT_EQ(got->bytes, read_file(web / std::string(file.path.substr(1)))) << file.path;
    stored += file.brotli_size;
    served += got->bytes.size();
  }
  EXPECT_EQ(embedded, on_disk) << "the table is every file of the page folder (rebuild after adding one)";
  EXPECT_TRUE(embedded.contains("/index.html"));
  EXPECT_LT(stored * 2, served) << "the page is stored compressed";

  // Whatever files the page is made of, each goes out with the type its extension calls for.
  const std::map<std::string, std::string> types = {{".html", "text/html"}, {".js", "text/javascript"},
                                                    {".css", "text/css"},   {".svg", "image/svg+xml"},
                                                    {".png", "image/png"},  {".json", "application/json"}};
  for (const EmbeddedFile& file : embedded_page()) {
    const std::string ext = fs::path(std::string(file.path)).extension().string();
    ASSERT_TRUE(types.contains(ext)) << file.path << ": a kind of file the page has not had before";
    EXPECT_EQ(serve_page_file(file.path)->content_type, types.at(ext)) << file.path;
  }
  EXPECT_EQ(content_type_of("/js/list.mjs"), "text/javascript");
  EXPECT_EQ(content_type_of("/dir.v2/README"), "application/octet-stream");
}

// With the modules bundled, the page the program holds is web/ less its modules plus the one main.js,
// which imports nothing, and index.html names no file that is gone and carries its style sheet and that
// module itself: the document's one answer is all the page needs to run.
TEST(EmbeddedPage, ABundledPageIsOneModuleAndIndexNamesNoOther) {
  const fs::path source = fs::path(QUILVO_SOURCE_DIR) / "web";
  if (fs::path(QUILVO_PAGE_DIR) == source) GTEST_FAIL() << "built without esbuild: run scripts/setup, then cmake again";
  std::set<std::string> expected;
  for (const std::string& name : files_under(source)) {
    if (!name.ends_with(".js")) expected.insert(name);
  }
  expected.insert("/main.js");
  std::set<std::string> embedded;
  for (const EmbeddedFile& file : embedded_page()) embedded.insert(std::string(file.path));
  EXPECT_EQ(embedded, expected);

  const std::string main = serve_page_file("/main.js")->bytes;
  for (const char* gone : {"from './", "from \"./", "import('./", "import(\"./"}) {
    EXPECT_EQ(main.find(gone), std::string::npos) << gone;
  }
  // The bundle holds the page's code: the entry's start and a module far down its imports (by texts
  // of theirs, which minifying keeps).
  EXPECT_NE(main.find("first-state"), std::string::npos);
  EXPECT_NE(main.find("qdm_filter"), std::string::npos);
  const std::string index = serve_page_file("/index.html")->bytes;
  EXPECT_EQ(index.find("modulepreload"), std::string::npos);
  EXPECT_EQ(index.find("src=\"main.js\""), std::string::npos);
  EXPECT_NE(index.find("<script type=\"module\">" + main + "</script>"), std::string::npos);
  // The style sheet comes inline with the document: its first paint waits for no other fetch.
  EXPECT_EQ(index.find("rel=\"stylesheet\""), std::string::npos);
  // Minified, as the bundle step writes it beside the page's folder; styles.css itself is served as it is.
  const std::string sheet = read_file(std::string(QUILVO_PAGE_DIR) + ".styles.min.css");
  EXPECT_LT(sheet.size(), read_file(source / "styles.css").size());
  EXPECT_NE(index.find("<style>\n" + sheet + "</style>"), std::string::npos);
  // The logo is drawn from one copy inside the document, not fetched as images: icon.svg's drawing
  // under names of its own, without the title and description an image never shows.
  const std::string sprite_open =
      "  <svg class=\"logo-sprite\" width=\"0\" height=\"0\" aria-hidden=\"true\" "
      "focusable=\"false\"><symbol id=\"quilvo-logo\" viewBox=\"0 0 680 680\">";
  const std::string sprite_close = "</symbol></svg>\n";
  const std::size_t sprite_at = index.find(sprite_open);
  ASSERT_NE(sprite_at, std::string::npos);
  const std::size_t sprite_end = index.find(sprite_close, sprite_at);
  ASSERT_NE(sprite_end, std::string::npos);
  const std::size_t drawn_at = sprite_at + sprite_open.size();
  const std::string drawn = index.substr(drawn_at, sprite_end - drawn_at);
  const std::string icon =
      std::regex_replace(read_file(source / "icon.svg"),
                         std::regex(R"re(^<svg[^>]*>|</svg>\s*$|[ \t]*<(title|desc)>[^<]*</\1>\n?)re"), "");
  EXPECT_EQ(std::regex_replace(drawn, std::regex("quilvo-logo-"), ""), icon);
  EXPECT_EQ(std::regex_replace(drawn, std::regex(R"re((id="|url\(#)quilvo-logo-)re"), "$1"),
            std::regex_replace(drawn, std::regex("quilvo-logo-"), ""))
      << "only the logo's own names are prefixed";
  EXPECT_EQ(index.find("src=\"icon.svg\""), std::string::npos);
  // Apart from that, the markup the page shows is the source's.
  std::string unlogoed = index;
  unlogoed.erase(sprite_at, sprite_end + sprite_close.size() - sprite_at);
  unlogoed = std::regex_replace(
      unlogoed,
      std::regex(
          R"re(<svg class="([a-z-]+)" width="(\d+)" height="(\d+)" aria-hidden="true" focusable="false"><use href="#quilvo-logo"/></svg>)re"),
      R"re(<img class="$1" src="icon.svg" alt="" aria-hidden="true" width="$2" height="$3">)re");
  EXPECT_EQ(unlogoed.substr(unlogoed.find("<body")),
            read_file(source / "index.html").substr(read_file(source / "index.html").find("<body")))
      << "the markup the page shows is the source's";
}

TEST(EmbeddedPage, OnlyExactPathsAreFound) {
  for (const char* path : {"/favicon.ico", "/Index.html", "/INDEX.HTML", "index.html", "/index.html/", "//index.html",
                           "/./index.html", "/../web/index.html", "/index.html?x", "", "/"}) {
    EXPECT_FALSE(serve_page_file(path)) << path;
  }
}

// Base64 of the SHA-256 of `text`, as a policy names an inline script.
std::string sha256_base64(const std::string& text) {
  std::array<unsigned char, 32> digest{};
  unsigned int size = 0;
  EXPECT_EQ(EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_sha256(), nullptr), 1);
  std::array<unsigned char, 45> out{};
  const int written = EVP_EncodeBlock(out.data(), digest.data(), static_cast<int>(size));
  return std::string(reinterpret_cast<const char*>(out.data()), static_cast<std::size_t>(written));
}

TEST(EmbeddedPage, PolicyKeepsScriptsAtHomeAndConnectionsOff) {
  const std::string csp(page_content_security_policy());
  // Besides the origin, exactly the inline page code by its digest: no other inline script, no
  // 'unsafe-inline' (the window test has one refused).
  const std::string main = serve_page_file("/main.js")->bytes;
  EXPECT_NE(csp.find("script-src 'self' 'sha256-" + sha256_base64(main) + "';"), std::string::npos) << csp;
  for (const char* directive : {"default-src 'none'", "connect-src 'none'", "frame-src 'none'", "object-src 'none'",
                                "worker-src 'none'", "base-uri 'none'", "form-action 'none'"}) {
    EXPECT_NE(csp.find(directive), std::string::npos) << directive;
  }
  EXPECT_EQ(csp.find("unsafe-eval"), std::string::npos);
}

TEST(BridgeTexts, StringLiteralsCarryAnyTextAsData) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"\"quoted\" \\back", "\"\\\"quoted\\\" \\\\back\""},
      {"</script><script>", "\"</script><script>\""},
      {"a\nb\rc\td", "\"a\\nb\\rc\\td\""},
      {std::string("nul\0bell\x07", 9), "\"nul\\u0000bell\\u0007\""},
      {"ls\u2028ps\u2029", "\"ls\\u2028ps\\u2029\""},
      {"ñ 📦", "\"ñ 📦\""},
      {"bad \xff\xfe tail", "\"bad \\ufffd\\ufffd tail\""},
      {"cut \xe2\x82", "\"cut \\ufffd\\ufffd\""},
      {"overlong \xc0\xaf", "\"overlong \\ufffd\\ufffd\""},
      {"surrogate \xed\xa0\x80", "\"surrogate \\ufffd\\ufffd\\ufffd\""},
  };
  for (const Case& c : cases) EXPECT_EQ(js_string_literal(c.in), c.out) << c.in;

  EXPECT_EQ(event_delivery_script({{"download-updated", "{\"a\":\"</\\\"x\"}"}, {"e2", "1"}}),
            "window.__quilvoDeliver([[\"download-updated\",\"{\\\"a\\\":\\\"</\\\\\\\"x\\\"}\"],[\"e2\",\"1\"]]);");
  EXPECT_EQ(answer_envelope(true, "{\"a\":1}"), "1{\"a\":1}");
  EXPECT_EQ(answer_envelope(false, "descarga no encontrada"), "0descarga no encontrada");
}

TEST(Grant, OurPageReachesTheGrantedShellCommandsAndTheBackendOnly) {
  const std::string page(kStartPage);
  struct Case {
    const char* command;
    CallRoute route;
  };
  const Case cases[] = {
      {"clipboard_write_text", CallRoute::Shell},
      {"clipboard_read_text", CallRoute::Shell},
      {"dialog_open", CallRoute::Shell},
      {"event_listen", CallRoute::Shell},
      {"window_set_progress", CallRoute::Shell},
      {"window_start_drag", CallRoute::Shell},
      {"window_toggle_maximize", CallRoute::Shell},
      {"clipboard_clear", CallRoute::Refused},
      {"clipboard_read_image", CallRoute::Refused},
      {"clipboard_write_html", CallRoute::Refused},
      {"dialog_save", CallRoute::Refused},
      {"dialog_message", CallRoute::Refused},
      {"window_set_title", CallRoute::Refused},
      {"window_close", CallRoute::Refused},
      {"webview_print", CallRoute::Refused},
      {"event_emit", CallRoute::Refused},
      {"app_hide", CallRoute::Refused},
      {"plugin:clipboard|write_text", CallRoute::Refused},
      {"get_state", CallRoute::Application},
      {"set_download_interfaces", CallRoute::Application},
      {"Clipboard_write_text", CallRoute::Application},  // not a shell name: the dispatcher says not found
      {"no_such_thing", CallRoute::Application},
  };
  for (const Case& c : cases) {
    const CallDecision d = decide_call(page, c.command);
    EXPECT_EQ(d.route, c.route) << c.command;
    if (d.route == CallRoute::Shell) {
      EXPECT_EQ(shell_command_name(*d.shell), c.command);
    }
  }
  EXPECT_EQ(decide_call("quilvo://app/index.html?reloaded#x", "get_state").route, CallRoute::Application);
}

TEST(Grant, EveryOtherOriginIsRefusedEverything) {
  for (const char* uri :
       {"", "about:blank", "data:text/html,x", "file:///work/web/index.html", "http://127.0.0.1/", "quilvo://app",
        "quilvo://app.evil/index.html", "quilvo://app@evil/", "quilvo://App/index.html", "QUILVO://app/index.html",
        "quilvo://other/index.html", "xquilvo://app/index.html"}) {
    for (const char* command : {"get_state", "clipboard_read_text", "event_listen", "dialog_open"}) {
      EXPECT_EQ(decide_call(uri, command).route, CallRoute::Refused) << uri << " " << command;
    }
  }
  EXPECT_EQ(not_allowed_text("get_state"), "Command get_state not allowed");
  EXPECT_EQ(not_found_text("get_State "), "Command get_State  not found");
}

TEST(CommandReplyContract, FirstAnswerWinsAndADroppedCallIsRejected) {
  std::vector<std::pair<bool, std::string>> got;
  const auto record = [&](bool ok, std::string text) { got.emplace_back(ok, std::move(text)); };
  {
    CommandReply reply("get_state", record);
    CommandReply copy = reply;
    copy.resolve("[]");
    reply.reject("late");
    EXPECT_TRUE(reply.answered());
  }
  { CommandReply dropped("pause_download", record); }
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], std::make_pair(true, std::string("[]")));
  EXPECT_EQ(got[1], std::make_pair(false, std::string("Command pause_download was dropped without an answer")));
}

TEST(ShellCommandArgs, ErrorsReadLikeTheApplicationCommands) {
  const auto error_of = [](std::string_view json, auto&& read) -> std::string {
    try {
      read(CommandArgs("clipboard_write_text", json));
    } catch (const ArgumentError& e) {
      return e.what();
    }
    return "no error";
  };
  const auto text = [](const CommandArgs& a) { a.required_string("text"); };
  EXPECT_EQ(
      error_of("{}", text),
      "invalid args `text` for command `clipboard_write_text`: command clipboard_write_text missing required key text");
  EXPECT_EQ(error_of("[\"x\"]", text), error_of("{}", text));
  EXPECT_EQ(error_of("not json", text), error_of("{}", text));
  EXPECT_EQ(error_of(R"({"text":"ok"})" + std::string(1, '\0') + "junk", text), error_of("{}", text));
  EXPECT_EQ(error_of("{\"text\":5}", text),
            "invalid args `text` for command `clipboard_write_text`: invalid type: number, expected a string");
  EXPECT_EQ(error_of("{\"text\":\"ok\",\"other\":1}", text), "no error");
  EXPECT_EQ(error_of("{\"o\":{\"title\":true}}",
                     [](const CommandArgs& a) { a.member_string(a.required("o"), "o", "title"); }),
            "invalid args `o` for command `clipboard_write_text`: invalid type: boolean, expected a string for title");
}

}  // namespace
}  // namespace quilvo::shell
