// `cmake --install` of this build into a staging folder (DESTDIR), as a package build does: the
// program, its desktop entry and its icons end up where desktop environments look for them.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace quilvo::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::uint32_t big_endian_at(const std::string& bytes, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(bytes.at(at + i));
  return v;
}

TEST(Install, PutsTheProgramItsDesktopEntryAndItsIconsUnderThePrefix) {
  TempDir stage("quilvo-install");
  const std::string prefix = "/opt/quilvo";
  const CommandResult installed = run_command(
      {"env", "DESTDIR=" + stage.path().string(), QUILVO_CMAKE, "--install", QUILVO_BUILD_DIR, "--prefix", prefix},
      120s);
  ASSERT_EQ(installed.exit_code, 0) << installed.out << installed.err;
  const fs::path root = stage.path() / prefix.substr(1);

  // The window's program and the one without a window, which the README offers as well.
  for (const char* name : {"quilvo", "quilvo-headless"}) {
    const fs::path program = root / "bin" / name;
    ASSERT_TRUE(fs::is_regular_file(program)) << program;
    EXPECT_NE(fs::status(program).permissions() & fs::perms::others_exec, fs::perms::none) << program;
  }

  const fs::path entry = root / "share" / "applications" / "quilvo-download-manager.desktop";
  const std::string text = read_file(entry);
  // The entry starts the program where it was installed, whatever the session's PATH.
  for (const std::string& line :
       std::vector<std::string>{"Name=Quilvo Download Manager", "Exec=" + prefix + "/bin/quilvo",
                                "Icon=quilvo-download-manager", "Categories=Network;FileTransfer;"}) {
    EXPECT_NE(text.find("\n" + line + "\n"), std::string::npos) << line << " in\n" << text;
  }
  const fs::path validator = "/usr/bin/desktop-file-validate";
  require_tool(validator);
  const CommandResult valid = run_command({validator.string(), entry.string()}, 30s);
  EXPECT_EQ(valid.exit_code, 0) << valid.out << valid.err;
  EXPECT_EQ(valid.out.find("error"), std::string::npos) << valid.out;

  // Each size of the icon theme: a PNG of that size with an alpha channel (colour type 6).
  for (const std::uint32_t size : {32u, 128u, 256u}) {
    const std::string edge = std::to_string(size);
    const fs::path png = root / "share/icons/hicolor" / (edge + "x" + edge) / "apps/quilvo-download-manager.png";
    const std::string bytes = read_file(png);
    ASSERT_GT(bytes.size(), 26u) << png;
    EXPECT_EQ(bytes.substr(1, 3), "PNG") << png;
    EXPECT_EQ(big_endian_at(bytes, 16), size) << png;
    EXPECT_EQ(big_endian_at(bytes, 20), size) << png;
    EXPECT_EQ(bytes[25], 6) << png;
  }
  const std::string svg = read_file(root / "share/icons/hicolor/scalable/apps/quilvo-download-manager.svg");
  EXPECT_EQ(svg.rfind("<svg", 0), 0u);
}

}  // namespace
}  // namespace quilvo::testing
