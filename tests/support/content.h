#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace quilvo::testing {

// The bytes http_test_server.py serves for ?size=N&seed=S: a 65521-byte block
// (SHA-256 of "S:0", "S:1", ... concatenated and truncated) repeated to size.
inline constexpr std::uint64_t kContentBlock = 65521;

std::string expected_content(std::uint64_t size, std::uint64_t seed = 1);
// Bytes [offset, offset + length) of that file, e.g. the body of a 206.
std::string expected_bytes(std::uint64_t offset, std::uint64_t length, std::uint64_t seed = 1);
// Lower-case hex SHA-256 of expected_content(size, seed), computed without holding it in memory.
std::string expected_sha256(std::uint64_t size, std::uint64_t seed = 1);

std::string sha256_hex(std::string_view data);
std::string sha256_file(const std::filesystem::path& path);

}  // namespace quilvo::testing
