#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>

#include "downloader/file_naming.h"

namespace quilvo {
namespace {

std::string repeat(std::string_view piece, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += piece;
  return s;
}

TEST(Naming, AddressNormalisation) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"example.com/a.zip", "https://example.com/a.zip"},
      {"FTP://Host/File", "FTP://Host/File"},
      {"HtTp://h/x", "HtTp://h/x"},
      {"ftps://h/x", "ftps://h/x"},
      {"ftp:/h/x", "https://ftp:/h/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_url(c.in), c.out) << c.in;
  EXPECT_EQ(trim_unicode("\xE2\x80\x83 a b\t\n"), "a b");  // an em space counts as white space
}

TEST(Naming, FtpDetection) {
  EXPECT_TRUE(is_ftp_url("FTPS://h/x"));
  EXPECT_TRUE(is_ftp_url("ftp://h/x"));
  EXPECT_FALSE(is_ftp_url(" ftp://h/x"));
  EXPECT_FALSE(is_ftp_url("ftp:/h/x"));
  EXPECT_FALSE(is_ftp_url("https://h/x"));
}

TEST(Naming, PercentDecoding) {
  struct Case {
    const char* in;
    std::optional<std::string> out;
  } cases[] = {
      {"%41", "A"},          {"a%20b", "a b"},       {"50%", "50%"},
      {"x%4", "x%4"},        {"a+b", "a+b"},         {"%zz", std::nullopt},
      {"%ff", std::nullopt}, {"%C3%A9", "\xC3\xA9"}, {"%+5", std::string("\x05")},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_decode(c.in), c.out) << c.in;
}

TEST(Naming, FileNamesFromAddressesAndRequests) {
  struct Case {
    const char* url;
    const char* name;
  } from_url[] = {
      {"https://example.com/", "example.com"}, {"https://h/a/b.iso?x=1#frag", "b.iso"},
      {"https://h/a%20b.txt", "a b.txt"},      {"https://h/a%2Fb", "a_b"},
      {"https://h/%zz", "download"},           {"https://h/%00", "_"},
  };
  for (const auto& c : from_url) EXPECT_EQ(file_name_from_url(c.url), c.name) << c.url;

  EXPECT_EQ(sanitize_file_name(" .. "), "download");
  EXPECT_EQ(sanitize_file_name("a:b/c"), "a_b_c");
  EXPECT_EQ(sanitize_file_name("a\\b\x7f"), "a_b_");
  EXPECT_EQ(sanitize_file_name("<b>*?\"|"), "<b>*?\"|");
  EXPECT_EQ(sanitize_file_name("."), "download");
}

TEST(Naming, BidirectionalControlsAreRemovedFromFileNames) {
  // Shown as "factura_2025exe.pdf" when the override is left in.
  EXPECT_EQ(sanitize_file_name("factura_2025\u202Efdp.exe"), "factura_2025fdp.exe");
  EXPECT_EQ(file_name_from_url("https://h/factura_2025%E2%80%AEfdp.exe"), "factura_2025fdp.exe");
  for (char32_t c : {0x202A, 0x202B, 0x202C, 0x202D, 0x202E, 0x2066, 0x2067, 0x2068, 0x2069}) {
    std::string utf8;
    utf8 += static_cast<char>(0xE0 | (c >> 12));
    utf8 += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    utf8 += static_cast<char>(0x80 | (c & 0x3F));
    EXPECT_EQ(sanitize_file_name("a" + utf8 + "b.txt"), "ab.txt") << static_cast<unsigned>(c);
  }
  // Their neighbours are a blank and reserved invisible characters; a name of nothing but controls is no name.
  EXPECT_EQ(sanitize_file_name("a\u2029\u2065\u206Ab"), "a b");
  EXPECT_EQ(sanitize_file_name("\u202E\u2066"), "download");
}

TEST(Naming, InvisibleAndBlankPaddingCannotHideAnExtension) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      // Blank-looking padding shows "factura.pdf" and pushes ".exe" out of sight: one space is left.
      {"factura.pdf" + repeat("\u2800", 60) + ".exe", "factura.pdf .exe"},
      {"factura.pdf" + repeat("\u00A0", 60) + ".exe", "factura.pdf .exe"},
      {"factura.pdf" + repeat(" ", 60) + ".exe", "factura.pdf .exe"},
      {"factura.pdf\u2002\u3000\u205F\u202F\u2029 .exe", "factura.pdf .exe"},
      // Characters with nothing to see are removed, wherever they are.
      {"factura.pdf" + repeat("\u200B\u200C\u200D\u2060\uFEFF", 30) + ".exe", "factura.pdf.exe"},
      {"\uFEFFa\u00ADb\u200E\u200F\u061C\u034F\u180Ec.txt", "abc.txt"},
      {"a\uFE0F\U000E0041\U000E007Fb\u2064\u3164\uFFA0.txt", "ab.txt"},
      // A removed character between blanks leaves one run of them; runs at the ends go.
      {"a \u200B \u00A0b", "a b"},
      {"\u00A0\u2800 x.bin \u3000", "x.bin"},
      // The other control characters are replaced like the ones below U+0020.
      {"a\u0085b\u009B.txt", "a_b_.txt"},
      // Nothing visible left is no name; the cleaning of the rest stays as it was.
      {"\u200B\u2800\uFEFF", "download"},
      {"\u200B.\u200B", "download"},
      {"\ta:b/c\u00A0 \u00A0d", "_a_b_c d"},
      {"ñandú  año.tar.gz", "ñandú año.tar.gz"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_file_name(c.in), c.out) << c.in;
  // The same holds for a name taken from the address.
  EXPECT_EQ(file_name_from_url("https://h/factura.pdf%E2%A0%80%E2%A0%80%E2%80%8B.exe"), "factura.pdf .exe");
}

TEST(Naming, NamesTooLongForTheFileSystemAreShortened) {
  struct Case {
    std::string name;
    std::string ext;  // kept whole at the end; empty: the name is cut at its end
  } cases[] = {
      {std::string(296, 'n') + ".bin", ".bin"},
      // Characters of two and three bytes: the cut never splits one.
      {repeat("\xC3\xBC", 140) + ".iso", ".iso"},
      {"x" + repeat("\xE2\x82\xAC", 100) + ".tar.gz", ".gz"},
      // An "extension" longer than the room left is not one.
      {"v1." + repeat("\xC3\xBC", 150), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.size());
    const std::string fit = fit_file_name(c.name);
    EXPECT_LE(fit.size(), kMaxFileNameBytes);
    EXPECT_GT(fit.size(), kMaxFileNameBytes - 3);  // no more cut than a character needs
    EXPECT_TRUE(is_valid_utf8(fit));
    ASSERT_GE(fit.size(), c.ext.size());
    const std::size_t stem = fit.size() - c.ext.size();
    EXPECT_EQ(fit.substr(stem), c.ext);
    EXPECT_EQ(c.name.substr(0, stem), fit.substr(0, stem));
    // Every name made from it fits in one file-system name of 255 bytes.
    for (const std::string& made :
         {fit + ".part15", fit + ".part" + std::to_string(UINT64_MAX), fit + ".quilvo.json.tmp",
          numbered_name(split_stem_ext(fit), 999), last_resort_name(split_stem_ext(fit), "0123abcd")})
      EXPECT_LE(made.size(), 255u) << made;
  }
  const std::string fits(kMaxFileNameBytes, 'f');
  EXPECT_EQ(fit_file_name(fits), fits);
  EXPECT_EQ(fit_file_name("a.zip"), "a.zip");
}

// A downloaded file never takes a name the program keeps for its own files: the start would read it
// as a record, or take it for an interrupted write's leftover, and a run writes at a part file's name.
TEST(Naming, NamesOfTheProgramsOwnFilesAreCleaned) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"report.quilvo.json.tmp", "report_quilvo.json.tmp"},
      {"a.zip.quilvo.json", "a.zip_quilvo.json"},
      {".quilvo.json", "_quilvo.json"},
      {"Report.QUILVO.Json.TMP", "Report_QUILVO.Json.TMP"},
      {"a.bin.part0", "a.bin_part0"},
      {"x.PART18446744073709551615", "x_PART18446744073709551615"},
      {".part3", "_part3"},
      // Cleaned after the other rules, so no invisible character or padding keeps the ending.
      {"r.quilvo\u200B.json ", "r_quilvo.json"},
      // Names that only look alike stay as they are.
      {"movie.part1.rar", "movie.part1.rar"},
      {"x.part", "x.part"},
      {"x.partA1", "x.partA1"},
      {"quilvo.json", "quilvo.json"},
      {"a.quilvo.json.tmp.bak", "a.quilvo.json.tmp.bak"},
      {"a.quilvo.jsonx", "a.quilvo.jsonx"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_file_name(c.in), c.out) << c.in;
  EXPECT_EQ(file_name_from_url("https://h/d/report.quilvo.json.tmp?x=1"), "report_quilvo.json.tmp");

  // Shortening can make such an ending of a name that had none: a stem cut back to ".quilvo" before
  // its ".json", or a name cut at its end after ".part" and digits.
  struct Fit {
    std::string in;
    std::string out;
  } fits[] = {
      {std::string(218, 'a') + ".quilvo" + std::string(100, 'x') + ".json", std::string(218, 'a') + "_quilvo.json"},
      {"x.part" + std::string(300, '1') + "z", "x_part" + std::string(kMaxFileNameBytes - 6, '1')},
  };
  for (const auto& c : fits) {
    EXPECT_EQ(sanitize_file_name(c.in), c.in);
    EXPECT_EQ(fit_file_name(c.in), c.out);
  }
}

TEST(Naming, NumberedFolderNames) {
  EXPECT_EQ(numbered_name(split_stem_ext("a.zip"), 1), "a (1).zip");
  EXPECT_EQ(numbered_name(split_stem_ext("data"), 2), "data (2)");
  EXPECT_EQ(numbered_name(split_stem_ext(".bashrc"), 1), ".bashrc (1)");
  EXPECT_EQ(numbered_name(split_stem_ext("a.tar.gz"), 3), "a.tar (3).gz");
  EXPECT_EQ(split_stem_ext("..").stem, "..");
}

TEST(Naming, DownloadFolderNamesAreRecognised) {
  struct Case {
    const char* folder;
    const char* file;
    bool own;
    // clang-format off
  } cases[] = {
      {"x.bin", "x.bin", true},          {"x (7).bin", "x.bin", true},        {"x (999).bin", "x.bin", true},
      {"data (12)", "data", true},       {"x (nuevo)", "x.bin", true},        {"x (nuevo 0a1b2c3d)", "x.bin", true},
      {"data (nuevo 99ffee00)", "data", true},
      {"x (0).bin", "x.bin", false},     {"x (1000).bin", "x.bin", false},    {"x (07).bin", "x.bin", false},
      {"x (1)", "x.bin", false},         {"x (nuevo 0A1B2C3D)", "x.bin", false}, {"x (nuevo 0a1b)", "x.bin", false},
      {"x (nuevo 0a1b2c3d).bin", "x.bin", false}, {"y (nuevo)", "x.bin", false},
  };
  // clang-format on
  for (const auto& c : cases)
    EXPECT_EQ(is_download_folder_name(c.folder, c.file), c.own) << c.folder << " / " << c.file;
  EXPECT_EQ(last_resort_name(split_stem_ext("a.zip")), "a (nuevo)");
  EXPECT_EQ(last_resort_name(split_stem_ext("a.zip"), "0a1b2c3d"), "a (nuevo 0a1b2c3d)");
}

TEST(Naming, UsedPathKeys) {
  EXPECT_EQ(used_path_of("/D/a.zip/a.zip"), std::filesystem::path("/D/a.zip"));
  EXPECT_EQ(used_path_of("/D/a (1).zip/a.zip"), std::filesystem::path("/D/a (1).zip/a.zip"));
  EXPECT_EQ(used_path_of("a.zip"), std::filesystem::path("a.zip"));
  EXPECT_EQ(used_path_of("/"), std::filesystem::path("/"));
  EXPECT_EQ(path_text(std::filesystem::path("/tmp/\xff.bin")), "/tmp/\xEF\xBF\xBD.bin");
  EXPECT_EQ(path_text(std::filesystem::path("/tmp/a b.bin")), "/tmp/a b.bin");
  EXPECT_EQ(path_text(std::filesystem::path("/tmp/ñandú.bin")), "/tmp/ñandú.bin");
  EXPECT_EQ(path_text(std::filesystem::path("/tmp/\xc3")), "/tmp/\xEF\xBF\xBD");
}

TEST(Naming, UuidV4Shape) {
  const std::string a = new_uuid_v4(), b = new_uuid_v4();
  ASSERT_EQ(a.size(), 36u);
  EXPECT_NE(a, b);
  EXPECT_EQ(a[14], '4');
  EXPECT_NE(std::string("89ab").find(a[19]), std::string::npos);
  for (char c : a) EXPECT_TRUE(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
}

// Ids read from disk are taken only in exactly the form the program makes them.
TEST(Naming, OnlyTheProgramsUuidFormIsAnId) {
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(is_uuid_v4(new_uuid_v4()));
  const std::string good = "0b7c1a52-6f0e-4d8e-9a51-2f3c4d5e6f70";
  EXPECT_TRUE(is_uuid_v4(good));
  for (const char variant : {'8', '9', 'a', 'b'}) EXPECT_TRUE(is_uuid_v4(std::string(good).replace(19, 1, 1, variant)));
  // clang-format off
  const std::string refused[] = {
      "settings", "history", "", ".", "..",
      "0B7C1A52-6F0E-4D8E-9A51-2F3C4D5E6F70",   // upper case
      "0b7c1a52-6f0e-1d8e-9a51-2f3c4d5e6f70",   // version 1
      "0b7c1a52-6f0e-4d8e-7a51-2f3c4d5e6f70",   // another variant
      "0b7c1a52-6f0e-4d8e-ca51-2f3c4d5e6f70",
      "0b7c1a526f0e4d8e9a512f3c4d5e6f70",       // no dashes
      "0b7c1a52-6f0e4-d8e-9a51-2f3c4d5e6f70",   // a dash out of place
      "{0b7c1a52-6f0e-4d8e-9a51-2f3c4d5e6f70}",
      "0b7c1a52-6f0e-4d8e-9a51-2f3c4d5e6f7",    // short
      "0b7c1a52-6f0e-4d8e-9a51-2f3c4d5e6f700",  // long
      " 0b7c1a52-6f0e-4d8e-9a51-2f3c4d5e6f7",
      "0b7c1a52-6f0e-4d8e-9a51-2f3c4d5e6f7g",
      std::string("0b7c1a52-6f0e-4d8e-9a51-2f3c4d5e6f7\0", 36),
  };
  // clang-format on
  for (const auto& id : refused) EXPECT_FALSE(is_uuid_v4(id)) << id;
}

}  // namespace
}  // namespace quilvo
