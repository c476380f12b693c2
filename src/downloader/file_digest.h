#pragma once
#include <filesystem>
#include <optional>
#include <string>

namespace quilvo {

// SHA-256 of a file as 64 lower-case hexadecimal characters; none when it cannot be read.
std::optional<std::string> sha256_file(const std::filesystem::path& path);

}  // namespace quilvo
