// Addresses as users paste them and names as servers make them, through the whole engine over HTTP:
// what goes on the wire, and what lands on disk.
#include <gtest/gtest.h>

#include "downloader/file_naming.h"
#include "support/all.h"
#include "support/engine_fixture.h"

namespace quilvo {
namespace {

using testing::EngineFixture;
using testing::HttpTestServer;
namespace fs = std::filesystem;

std::vector<std::string> get_targets(const HttpTestServer& server) {
  std::vector<std::string> out;
  for (const auto& e : server.gets()) out.push_back(e.value("target", ""));
  return out;
}

TEST(RequestAddress, PastedAddressesGoOutEncodedAndTheFileKeepsTheDecodedName) {
  HttpTestServer server;
  EngineFixture eng;
  struct Case {
    std::string path;
    std::string target;
    std::string name;
  } cases[] = {
      {"/dir x/my file.bin?size=300000&seed=2", "/dir%20x/my%20file.bin?size=300000&seed=2", "my file.bin"},
      // Half encoded, with text that is not ASCII and a query of its own: nothing encoded twice.
      {"/dir%20x/h\xC3\xA9 llo.bin?size=300000&seed=2&note=a b",
       "/dir%20x/h%C3%A9%20llo.bin?size=300000&seed=2&note=a%20b", "h\xC3\xA9 llo.bin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    server.reset();
    // Two segments: the probe and the segments' requests all carry the encoded address.
    const std::string id = eng.add(server.base_url() + c.path, 2);
    eng.wait_end(id, "completed");
    const auto task = eng.task(id);
    EXPECT_EQ(task->filename, c.name);
    EXPECT_EQ(task->dest_path.filename(), c.name);
    EXPECT_TRUE(testing::read_file(task->dest_path) == testing::expected_content(300000, 2));
    const auto targets = get_targets(server);
    EXPECT_GE(targets.size(), 2u);
    for (const auto& t : targets) EXPECT_EQ(t, c.target);
  }
}

TEST(RequestAddress, AnAddressHoldingANulIsRefusedBeforeAnyConnection) {
  HttpTestServer server;
  EngineFixture eng;
  // libcurl would read the address up to the NUL and fetch "/a", reporting it done as "f.bin".
  const std::string id = eng.add(server.base_url() + std::string("/a\0/../f.bin?size=1000", 22));
  const auto end = eng.wait_end(id, "failed");
  EXPECT_EQ(end.value("error", ""), "no se pudo conectar: URL using bad/illegal format or missing URL");
  EXPECT_TRUE(server.log().empty()) << server.log().dump();
}

TEST(RequestAddress, NamesTooLongForTheFileSystemAreShortenedAndDownloadInParts) {
  HttpTestServer server;
  EngineFixture eng;
  std::string wide;  // 140 two-byte characters as the address spells them
  for (int i = 0; i < 140; ++i) wide += "%C3%BC";
  struct Case {
    std::string name_in_address;
    std::string ext;
  } cases[] = {
      {std::string(296, 'n') + ".bin", ".bin"},  // 300 bytes
      // Short enough for a folder and a file, too long for the part files beside it.
      {std::string(246, 'p') + ".bin", ".bin"},
      {wide + ".iso", ".iso"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name_in_address.size());
    const std::string url = server.url("/" + c.name_in_address + "?size=3000000&seed=5");
    // The second addition of one name takes a numbered folder, built from the shortened name.
    for (int round = 0; round < 2; ++round) {
      const std::string id = eng.add(url, 4);
      const auto end = eng.wait_end(id, "completed");
      const auto task = eng.task(id);
      EXPECT_LE(task->filename.size(), kMaxFileNameBytes);
      EXPECT_TRUE(is_valid_utf8(task->filename));
      EXPECT_EQ(task->filename.substr(task->filename.size() - c.ext.size()), c.ext);
      EXPECT_EQ(task->dest_path.filename(), task->filename);
      const StemExt se = split_stem_ext(task->filename);
      EXPECT_EQ(task->dest_path.parent_path().filename(), round == 0 ? task->filename : numbered_name(se, 1));
      EXPECT_EQ(end.value("sha256", ""), testing::expected_sha256(3000000, 5));
      EXPECT_TRUE(testing::read_file(task->dest_path) == testing::expected_content(3000000, 5));
    }
  }
}

}  // namespace
}  // namespace quilvo
