/*
 * Produces test content that depends only on seed and offset, and the SHA-256 digests to compare
 * it with. One block is derived from the seed and repeated, so a range can be made without the
 * bytes before it. Digests are fed piece by piece, so hashing a large size needs no buffer of that
 * size.
 */
#include "support/content.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>
#include <fstream>
#include <memory>
#include <stdexcept>

namespace quilvo::testing {
namespace {

std::string make_block(std::uint64_t seed) {
  std::string block;
  // The last digest may run past the block's end; the extra room avoids a reallocation, and the
  // resize below trims the excess.
  block.reserve(kContentBlock + SHA256_DIGEST_LENGTH);
  for (std::uint64_t i = 0; block.size() < kContentBlock; ++i) {
    const std::string input = std::to_string(seed) + ":" + std::to_string(i);
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
    ::SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest.data());
    block.append(reinterpret_cast<const char*>(digest.data()), digest.size());
  }
  block.resize(kContentBlock);
  return block;
}

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) throw std::runtime_error("EVP sha256");
  }
  void update(std::string_view data) { EVP_DigestUpdate(ctx_.get(), data.data(), data.size()); }
  // Finishes the context, so call it once and add no data afterwards.
  std::string hex() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_.get(), digest.data(), &len);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
      // High half first: byte 0xA3 becomes "a3".
      out += kHex[digest[i] >> 4];
      out += kHex[digest[i] & 0xF];
    }
    return out;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

// Feeds bytes [offset, offset + length) of the generated file to sink, block-slice by block-slice.
template <typename Sink>
void generate(std::uint64_t offset, std::uint64_t length, std::uint64_t seed, Sink&& sink) {
  const std::string block = make_block(seed);
  while (length > 0) {
    const std::uint64_t at = offset % kContentBlock;
    // Stops each slice at the block's end: offset kContentBlock - 1 with length 3 gives the
    // block's last byte, then its first two.
    const std::uint64_t n = std::min(length, kContentBlock - at);
    sink(std::string_view(block).substr(at, n));
    offset += n;
    length -= n;
  }
}

}  // namespace

std::string expected_bytes(std::uint64_t offset, std::uint64_t length, std::uint64_t seed) {
  std::string out;
  out.reserve(length);
  generate(offset, length, seed, [&](std::string_view piece) { out.append(piece); });
  return out;
}

std::string expected_content(std::uint64_t size, std::uint64_t seed) { return expected_bytes(0, size, seed); }

std::string expected_sha256(std::uint64_t size, std::uint64_t seed) {
  Sha256 sha;
  generate(0, size, seed, [&](std::string_view piece) { sha.update(piece); });
  return sha.hex();
}

std::string sha256_hex(std::string_view data) {
  Sha256 sha;
  sha.update(data);
  return sha.hex();
}

std::string sha256_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  Sha256 sha;
  std::array<char, 1 << 16> buf{};
  while (in) {
    in.read(buf.data(), buf.size());
    // The final read usually comes up short and ends the loop, but gcount() still holds its bytes,
    // so the tail is hashed.
    sha.update(std::string_view(buf.data(), static_cast<std::size_t>(in.gcount())));
  }
  return sha.hex();
}

}  // namespace quilvo::testing
