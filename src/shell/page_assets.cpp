/*
 * Looks up the page's embedded files by exact path, unpacks them with Brotli on each request, and
 * builds the page's content security policy. The policy hashes the inline scripts of index.html as
 * serve_page_file returns it, so the hashes match the bytes served.
 */
#include "shell/page_assets.h"

#include <brotli/decode.h>
#include <openssl/evp.h>

#include <array>
#include <stdexcept>
#include <utility>

namespace quilvo::shell {

std::string_view content_type_of(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 13> kTypes{{
      {".html", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".txt", "text/plain"},
      {".woff2", "font/woff2"},
      {".webp", "image/webp"},
      {".wasm", "application/wasm"},
  }};
  // A dot counts only after the last slash: "/a.b/file" has its dot at 2 and its slash at 4, so it
  // has no extension. The match is case-sensitive.
  const std::size_t slash = path.rfind('/');
  const std::size_t dot = path.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "application/octet-stream";
  }
  const std::string_view ext = path.substr(dot);
  for (const auto& [suffix, type] : kTypes) {
    if (ext == suffix) return type;
  }
  return "application/octet-stream";
}

std::optional<ServedFile> serve_page_file(std::string_view path) {
  for (const EmbeddedFile& file : embedded_page()) {
    if (file.path != path) continue;
    ServedFile served{std::string(file.size, '\0'), content_type_of(file.path)};
    // Goes in as the buffer's capacity and comes out as the bytes written. A shorter result would
    // leave zeros at the end, so the size is checked as well as the status.
    std::size_t decoded = served.bytes.size();
    const BrotliDecoderResult result = BrotliDecoderDecompress(file.brotli_size, file.brotli, &decoded,
                                                               reinterpret_cast<std::uint8_t*>(served.bytes.data()));
    if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != file.size) {
      throw std::runtime_error("the embedded page file " + std::string(path) + " does not decompress");
    }
    return served;
  }
  return std::nullopt;
}

namespace {

// "'sha256-...'" for every inline script of the served index.html, each with a space before it:
// the one script the page's own build puts there, and nothing a later edit could add unseen.
std::string inline_script_hashes() {
  const std::optional<ServedFile> index = serve_page_file("/index.html");
  if (!index) return {};
  const std::string& html = index->bytes;
  std::string sources;
  for (std::size_t at = html.find("<script"); at != std::string::npos; at = html.find("<script", at)) {
    const std::size_t open_end = html.find('>', at);
    if (open_end == std::string::npos) break;
    const std::size_t close = html.find("</script>", open_end);
    if (close == std::string::npos) break;
    const std::string_view tag(html.data() + at, open_end - at);
    // Moved on before the `src` test, so that `continue` also advances. The next search can't find
    // this closing tag, since "</script>" doesn't contain "<script".
    at = close;
    if (tag.find(" src=") != std::string_view::npos) continue;
    std::array<unsigned char, 32> digest{};
    unsigned int digest_size = 0;
    // Hashes exactly what lies between the tags, whitespace included, as the browser does. In
    // "<script>ab</script>" open_end is 7 and close is 10, which gives 2 bytes from offset 8.
    if (EVP_Digest(html.data() + open_end + 1, close - open_end - 1, digest.data(), &digest_size, EVP_sha256(),
                   nullptr) != 1 ||
        digest_size != digest.size()) {
      throw std::runtime_error("the page's inline script could not be hashed");
    }
    std::array<unsigned char, 45> base64{};  // 4 * ceil(32 / 3) + the terminating NUL
    // Returns 44 for the 32 bytes, without the NUL, so the terminator stays out of the policy.
    const int written = EVP_EncodeBlock(base64.data(), digest.data(), static_cast<int>(digest.size()));
    sources += " 'sha256-" +
               std::string(reinterpret_cast<const char*>(base64.data()), static_cast<std::size_t>(written)) + "'";
  }
  return sources;
}

}  // namespace

std::string_view page_content_security_policy() {
  // Built on the first call and kept, so the returned view stays valid. If building throws, the
  // next call tries again.
  static const std::string policy =
      "default-src 'none'; script-src 'self'" + inline_script_hashes() +
      "; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
      "font-src 'self'; connect-src 'none'; frame-src 'none'; child-src 'none'; worker-src 'none'; "
      "object-src 'none'; media-src 'none'; manifest-src 'none'; base-uri 'none'; form-action 'none'; "
      "frame-ancestors 'none'";
  return policy;
}

}  // namespace quilvo::shell
