#pragma once
// The naming rules: addresses, file names, download folders and the keys that reserve them.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace quilvo {

// Trims Unicode white space at both ends of UTF-8 text.
std::string trim_unicode(std::string_view text);
// An optional text of the user's trimmed as above; none when it is missing or only white space.
std::optional<std::string> trimmed_or_none(const std::optional<std::string>& text);
// Adds "https://" unless the address starts with one of the four schemes (any letter case).
std::string normalize_url(std::string_view trimmed);
bool is_ftp_url(std::string_view url);
// The text with its %XX escapes decoded ("%" with fewer than two characters after it stays as it
// is); none when a "%" starts no escape or the decoded bytes are not UTF-8. No failure: a text that
// does not decode is simply kept as it was written.
std::optional<std::string> percent_decode(std::string_view text);
// Replaces the control characters (U+0000-U+001F, DEL, U+0080-U+009F), "/", ":" and "\" by "_";
// removes the characters with nothing to see (the default-ignorable ones: zero-width characters,
// the byte order mark, bidirectional embeddings, overrides, isolates and marks, ...); writes every
// run of blank characters (Unicode white space, U+2800) as one space and drops them at both ends.
// An empty result, "." or ".." gives "download". A name ending as the program's own files do
// (".quilvo.json", ".quilvo.json.tmp", or ".part" and ASCII digits, in any letter case) has the dot
// that starts that ending replaced by "_": "report.quilvo.json.tmp" gives "report_quilvo.json.tmp",
// "a.bin.part3" gives "a.bin_part3".
std::string sanitize_file_name(std::string_view text);
// The longest text the program adds to a file's name: a part file's ".part" and a 64-bit index.
// The saved record's ".quilvo.json.tmp" and a folder's " (999)" or " (nuevo 0123abcd)" are shorter.
inline constexpr std::size_t kLongestNameSuffix = 5 + 20;
// One name in the file system holds at most 255 bytes (NAME_MAX on Linux).
inline constexpr std::size_t kMaxFileNameBytes = 255 - kLongestNameSuffix;
// A file name no longer than kMaxFileNameBytes, so the file, its part files, its saved record and
// the numbered folders named after it all fit in the file system: the stem is shortened and the
// extension kept when the stem can give up the bytes, otherwise the name is cut at its end; always
// at a UTF-8 character boundary. A name that fits is returned as it is; a shortened one that ends
// as the program's own files do is cleaned as sanitize_file_name cleans one.
std::string fit_file_name(std::string name);
// The name a download gets from its address when the request names none.
std::string file_name_from_url(std::string_view url);
bool is_valid_utf8(std::string_view text);
// Text form of a path: bytes that are not UTF-8 become U+FFFD.
std::string path_text(const std::filesystem::path& p);
std::string lossy_utf8(std::string_view bytes);
// The folder a download's `dest_dir` names, as typed: "~" alone or followed by "/" is `home` (an
// empty home is the working folder, as for the Downloads folder derived from it); any other
// relative folder, "~user/x" included, is joined to `downloads` as written, not confined to it; an
// absolute one is taken as it is.
std::filesystem::path chosen_folder(std::string_view dest_dir, const std::filesystem::path& home,
                                    const std::filesystem::path& downloads);
// The reservation path of a destination: its folder when that folder is named like the file.
std::filesystem::path used_path_of(const std::filesystem::path& dest_path);
// Whether no reserved key names `p` or a path inside it.
bool name_is_free(const std::set<std::string>& used_paths, const std::filesystem::path& p);
// Stem and extension of a folder candidate, as the numbered names need them.
struct StemExt {
  std::string stem;
  std::optional<std::string> ext;
};
StemExt split_stem_ext(const std::string& name);
std::string numbered_name(const StemExt& se, unsigned n);
// The folder name taken once every numbered one is: "stem (nuevo)", or "stem (nuevo {tag})" when
// a tag is given (for when "stem (nuevo)" is taken too).
std::string last_resort_name(const StemExt& se, std::string_view tag = {});
// The length of the tag of a last resort name: lower-case hexadecimal digits.
inline constexpr std::size_t kLastResortTagLength = 8;
// Whether `folder` is a name an addition gives the folder of the file `file`: the file's own name,
// "stem (N).ext" with N from 1 to 999, or a last resort name (its tag of kLastResortTagLength
// lower-case hexadecimal digits).
bool is_download_folder_name(const std::string& folder, const std::string& file);
// A version-4 UUID from the system's random source, 36 lower-case characters.
std::string new_uuid_v4();
// True for exactly the form new_uuid_v4 gives: 8-4-4-4-12 lower-case hex digits, version 4 and
// variant 8, 9, a or b. An id of this form names no file but its own ("<id>.json").
bool is_uuid_v4(std::string_view text) noexcept;

}  // namespace quilvo
