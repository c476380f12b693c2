#include "downloader/file_naming.h"

#include "downloader/ascii.h"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <random>

namespace quilvo {

namespace {

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when it is not valid.
std::size_t utf8_seq(std::string_view s, std::size_t i, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t len;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  } else if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    cp = b0 & 0x07;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
      (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return len;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Characters with nothing to see (Unicode's default-ignorable code points): the zero-width spaces
// and joiners, the word joiner, the byte order mark, the soft hyphen, the direction marks and the
// embeddings, overrides and isolates that reorder the text around them ("x\u202Efdp.exe" shows
// as "xexe.pdf"), the invisible operators, the variation selectors, the fillers and the tags.
bool is_invisible(char32_t c) {
  return c == 0x00AD || c == 0x034F || c == 0x061C || c == 0x115F || c == 0x1160 || c == 0x17B4 || c == 0x17B5 ||
         (c >= 0x180B && c <= 0x180F) || (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2060 && c <= 0x206F) || c == 0x3164 || (c >= 0xFE00 && c <= 0xFE0F) || c == 0xFEFF || c == 0xFFA0 ||
         (c >= 0xFFF0 && c <= 0xFFF8) || (c >= 0x1BCA0 && c <= 0x1BCA3) || (c >= 0x1D173 && c <= 0x1D17A) ||
         (c >= 0xE0000 && c <= 0xE0FFF);
}

// Characters that show as empty room: the white space that is not a control character, and the
// blank braille pattern.
bool is_blank(char32_t c) { return c == 0x2800 || (is_unicode_space(c) && c >= 0x20 && c != 0x85); }

// The control characters of both ranges, and the characters that separate or name folders.
bool is_replaced_in_names(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == '/' || c == ':' || c == '\\';
}

// The text between `head` and `tail` when `text` is `head`, at least one byte, then `tail`.
std::optional<std::string_view> between(std::string_view text, std::string_view head, std::string_view tail) {
  if (text.size() <= head.size() + tail.size() || !text.starts_with(head) || !text.ends_with(tail)) return std::nullopt;
  return text.substr(head.size(), text.size() - head.size() - tail.size());
}

// Where the ending of a name the program keeps for its own files begins, when `name` has one: a
// record's ".quilvo.json", its temporary ".quilvo.json.tmp" or a part file's ".part<digits>", in any
// letter case (Downloads may be on a file system that ignores it).
std::optional<std::size_t> own_file_ending(std::string_view name) {
  const std::string lower = lower_ascii(name);
  for (std::string_view ending : {".quilvo.json.tmp", ".quilvo.json"})
    if (lower.ends_with(ending)) return lower.size() - ending.size();
  const auto digits = lower.find_last_not_of("0123456789");
  constexpr std::string_view kPart = ".part";
  if (digits == std::string::npos || digits + 1 == lower.size() || digits + 1 < kPart.size()) return std::nullopt;
  const std::size_t start = digits + 1 - kPart.size();
  if (lower.compare(start, kPart.size(), kPart) != 0) return std::nullopt;
  return start;
}

// A downloaded file never takes a name the program keeps for its own files (the walk at start reads
// records by these endings, and a part file's name is where a run writes): the dot that starts such
// an ending becomes "_", which keeps the name's length and leaves no such ending behind.
void clean_own_file_ending(std::string& name) {
  if (const auto dot = own_file_ending(name)) name[*dot] = '_';
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  char32_t cp;
  for (std::size_t i = 0; i < text.size();) {
    auto n = utf8_seq(text, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  // Paths are nearly always ASCII, which is UTF-8 as it stands; one scan spares the decoding.
  if (std::all_of(bytes.begin(), bytes.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
    return std::string(bytes);
  std::string out;
  out.reserve(bytes.size());
  char32_t cp;
  for (std::size_t i = 0; i < bytes.size();) {
    auto n = utf8_seq(bytes, i, cp);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string path_text(const std::filesystem::path& p) { return lossy_utf8(p.native()); }

std::string trim_unicode(std::string_view text) {
  // Walk forwards to the first non-space and remember the end of the last non-space.
  std::size_t begin = std::string_view::npos, end = 0;
  char32_t cp;
  for (std::size_t i = 0; i < text.size();) {
    auto n = utf8_seq(text, i, cp);
    if (n == 0) {  // not text: counts as a visible byte
      n = 1;
      cp = 0xFFFD;
    }
    if (!is_unicode_space(cp)) {
      if (begin == std::string_view::npos) begin = i;
      end = i + n;
    }
    i += n;
  }
  if (begin == std::string_view::npos) return {};
  return std::string(text.substr(begin, end - begin));
}

std::optional<std::string> trimmed_or_none(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string t = trim_unicode(*text);
  if (t.empty()) return std::nullopt;
  return t;
}

std::string normalize_url(std::string_view trimmed) {
  const std::string lc = lower_ascii(trimmed);
  for (std::string_view scheme : {"http://", "https://", "ftp://", "ftps://"})
    if (lc.rfind(scheme, 0) == 0) return std::string(trimmed);
  return "https://" + std::string(trimmed);
}

bool is_ftp_url(std::string_view url) {
  const std::string lc = lower_ascii(url.substr(0, 7));
  return lc.rfind("ftp://", 0) == 0 || lc.rfind("ftps://", 0) == 0;
}

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '%' && text.size() - i >= 3) {
      const std::string_view hex = text.substr(i + 1, 2);
      unsigned value = 0;
      bool ok = is_valid_utf8(hex);
      std::size_t k = 0;
      if (ok && hex[0] == '+') k = 1;  // the parse accepts a "+" followed by one digit
      for (std::size_t j = k; ok && j < 2; ++j) {
        const char c = hex[j];
        unsigned d;
        if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
        else ok = false, d = 0;
        value = value * 16 + d;
      }
      if (!ok) return std::nullopt;
      out.push_back(static_cast<char>(value));
      i += 3;
    } else {
      out.push_back(text[i]);
      ++i;
    }
  }
  if (!is_valid_utf8(out)) return std::nullopt;
  return out;
}

std::string sanitize_file_name(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // A run of blanks (with anything invisible inside it) is written as one space once something
  // visible follows it, so the ends are trimmed and padding cannot push the end of a name out of
  // sight.
  bool blank_run = false;
  char32_t cp;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t len = utf8_seq(text, i, cp);
    const std::size_t n = std::max<std::size_t>(len, 1);
    if (len == 0) cp = 0xFFFD;  // a byte that is not text is kept, and shows as a character
    if (is_invisible(cp)) {
      // Dropped: nothing is there to see.
    } else if (is_blank(cp)) {
      blank_run = !out.empty();
    } else {
      if (blank_run) out.push_back(' ');
      blank_run = false;
      if (is_replaced_in_names(cp)) out.push_back('_');
      else out.append(text.substr(i, n));
    }
    i += n;
  }
  if (out.empty() || out == "." || out == "..") return "download";
  clean_own_file_ending(out);
  return out;
}

std::string fit_file_name(std::string name) {
  if (name.size() <= kMaxFileNameBytes) return name;
  // Cuts before byte `at`, moved back to the start of the character it falls in.
  auto cut_point = [&](std::size_t at) {
    for (int k = 0; k < 3 && at > 0 && (static_cast<unsigned char>(name[at]) & 0xC0) == 0x80; ++k) --at;
    return at;
  };
  const std::size_t excess = name.size() - kMaxFileNameBytes;
  const auto dot = name.rfind('.');
  if (dot != std::string::npos && dot > excess) {
    // The stem can give up the bytes: the extension, which says what the file is, stays whole.
    const std::size_t stem_end = cut_point(dot - excess);
    if (stem_end > 0) {
      std::string fit = name.substr(0, stem_end) + name.substr(dot);
      clean_own_file_ending(fit);  // a shortened stem may end in ".quilvo" before a ".json"
      return fit;
    }
  }
  name.resize(cut_point(kMaxFileNameBytes));
  clean_own_file_ending(name);  // the cut may end the name in ".part" and digits
  return name;
}

std::string file_name_from_url(std::string_view url) {
  std::string_view s = url.substr(0, url.find_first_of("?#"));
  std::string_view last;
  std::size_t pos = 0;
  while (pos <= s.size()) {
    auto next = s.find('/', pos);
    if (next == std::string_view::npos) next = s.size();
    if (next > pos) last = s.substr(pos, next - pos);
    pos = next + 1;
  }
  if (last.empty()) return "download";
  auto decoded = percent_decode(last);
  if (!decoded || decoded->empty()) return "download";
  return sanitize_file_name(*decoded);
}

std::filesystem::path chosen_folder(std::string_view dest_dir, const std::filesystem::path& home,
                                    const std::filesystem::path& downloads) {
  // The folder's field shows "~/Downloads": a typed "~/Musica" means the home's, never a folder
  // named "~" inside Downloads, which a later "rm -rf ~" in a shell would take for the home itself.
  if (dest_dir == "~" || dest_dir.starts_with("~/")) {
    const std::filesystem::path base = home.empty() ? std::filesystem::path(".") : home;
    const std::size_t rest = dest_dir.find_first_not_of('/', 1);
    return rest == std::string_view::npos ? base : base / dest_dir.substr(rest);
  }
  const std::filesystem::path given(dest_dir);
  return given.is_absolute() ? given : downloads / given;
}

std::filesystem::path used_path_of(const std::filesystem::path& dest_path) {
  const auto parent = dest_path.parent_path();
  if (parent.empty() || parent == dest_path) return dest_path;
  const std::string a = parent.filename().native();
  const std::string b = dest_path.filename().native();
  if (a.empty() || b.empty() || !is_valid_utf8(a) || !is_valid_utf8(b)) return dest_path;
  return a == b ? parent : dest_path;
}

bool name_is_free(const std::set<std::string>& used_paths, const std::filesystem::path& p) {
  const std::string key = path_text(p);
  if (used_paths.contains(key)) return false;
  // A numbered folder is reserved under its file's path: a key inside the folder takes it too.
  const std::string inside = key + "/";
  const auto next = used_paths.lower_bound(inside);
  return next == used_paths.end() || !next->starts_with(inside);
}

StemExt split_stem_ext(const std::string& name) {
  StemExt r;
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || name == "..") {
    r.stem = name;
  } else {
    r.stem = name.substr(0, dot);
    std::string ext = name.substr(dot + 1);
    if (is_valid_utf8(ext)) r.ext = std::move(ext);
  }
  if (!is_valid_utf8(r.stem)) r.stem = "download";
  return r;
}

std::string numbered_name(const StemExt& se, unsigned n) {
  std::string r = se.stem + " (" + std::to_string(n) + ")";
  if (se.ext) r += "." + *se.ext;
  return r;
}

std::string last_resort_name(const StemExt& se, std::string_view tag) {
  if (tag.empty()) return se.stem + " (nuevo)";
  return se.stem + " (nuevo " + std::string(tag) + ")";
}

bool is_download_folder_name(const std::string& folder, const std::string& file) {
  if (folder == file) return true;
  const StemExt se = split_stem_ext(file);
  if (folder == last_resort_name(se)) return true;
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  const auto n = between(folder, se.stem + " (", se.ext ? ")." + *se.ext : ")");
  if (n && n->size() <= 3 && (*n)[0] != '0' && std::all_of(n->begin(), n->end(), digit)) return true;
  if (const auto tag = between(folder, se.stem + " (nuevo ", ")"))
    return tag->size() == kLastResortTagLength &&
           std::all_of(tag->begin(), tag->end(), [&](char c) { return digit(c) || (c >= 'a' && c <= 'f'); });
  return false;
}

std::string new_uuid_v4() {
  std::array<unsigned char, 16> b{};
  std::size_t got = 0;
  while (got < b.size()) {
    const ssize_t n = getrandom(b.data() + got, b.size() - got, 0);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got < b.size()) {  // getrandom is unavailable: fall back on the library's device
    std::random_device rd;
    for (auto& x : b) x = static_cast<unsigned char>(rd());
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  char out[37];
  std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return std::string(out, 36);
}

bool is_uuid_v4(std::string_view text) noexcept {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return text[14] == '4' && (text[19] == '8' || text[19] == '9' || text[19] == 'a' || text[19] == 'b');
}

}  // namespace quilvo
