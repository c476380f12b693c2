#pragma once
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace quilvo {

// SHA-256 of a file as 64 lower-case hexadecimal characters; none when it cannot be read.
std::optional<std::string> sha256_file(const std::filesystem::path& path);

// SHA-256 fed piece by piece, for code that sees the bytes go by anyway.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  bool update(const void* data, std::size_t n);
  // The digest in lower-case hex; none when any step failed.
  std::optional<std::string> finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quilvo
