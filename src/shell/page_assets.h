#pragma once
// The page as the program carries it: every file of web/, brotli-compressed at build time
// (tools/embed_page.cpp), decompressed again on every request. Nothing here touches GTK, the file
// system or the network; the page scheme (page_scheme.h) serves what this finds.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quilvo::shell {

struct EmbeddedFile {
  std::string_view path;        // "/index.html": "/" and the path under web/, case as on disk
  const unsigned char* brotli;  // one brotli stream
  std::size_t brotli_size;
  std::size_t size;  // bytes once decompressed
};

// The generated table, sorted by path. Never empty in a built program.
std::span<const EmbeddedFile> embedded_page();

// The content type a file is served with, from its extension ("text/javascript" for .js and .mjs);
// "application/octet-stream" for an extension the page has no business using.
std::string_view content_type_of(std::string_view path);

struct ServedFile {
  std::string bytes;
  std::string_view content_type;
};

// The decompressed bytes of the file whose path equals `path` exactly (byte for byte, leading "/"
// included). nullopt when no file has that path. Throws std::runtime_error when a stored stream does
// not decompress to its recorded size (a broken build). Thread-safe: keeps no state.
std::optional<ServedFile> serve_page_file(std::string_view path);

// The Content-Security-Policy sent with every file: scripts and styles only from the page's own
// origin (inline style attributes allowed: the page sets widths and delays with them), no frames,
// objects, workers, forms or connections of any kind. The one inline script the served index.html
// holds (the bundled page code) is allowed by its SHA-256 alone, so any other inline script is
// refused. Computed once from the embedded page; throws std::runtime_error as serve_page_file does.
std::string_view page_content_security_policy();

}  // namespace quilvo::shell
