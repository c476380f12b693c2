#include "shell/page_assets.h"

#include <brotli/decode.h>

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

std::string_view page_content_security_policy() {
  return "default-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
         "font-src 'self'; connect-src 'none'; frame-src 'none'; child-src 'none'; worker-src 'none'; "
         "object-src 'none'; media-src 'none'; manifest-src 'none'; base-uri 'none'; form-action 'none'; "
         "frame-ancestors 'none'";
}

}  // namespace quilvo::shell
