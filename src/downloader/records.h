#pragma once
// Records that cross the engine's boundary: requests, settings, the proxy, interface listings.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quilvo {

struct ProxyConfig {
  bool enabled = false;
  std::string scheme;  // "http" or "socks5"
  std::string host;
  std::uint16_t port = 0;
  std::optional<std::string> username;
  std::optional<std::string> password;
};

struct AppSettings {
  std::uint64_t max_connections = 4;
  std::uint64_t max_speed_kbps = 0;  // 0 = no global limit
  std::optional<std::string> interface;
  bool resume_on_start = false;
  std::uint64_t max_auto_resume = 3;
};

// No download plans more segments than this (a segment per chosen interface at least): the start reads
// no saved record with more back.
inline constexpr std::uint64_t kMaxSegments = 1024;

// A download request, as the start command builds it from the page's arguments.
struct NewDownloadMeta {
  std::string url;
  std::optional<std::string> filename;
  std::uint64_t segments = 8;
  std::optional<std::string> dest_dir;
  std::optional<std::uint64_t> connections;
  std::optional<std::uint64_t> max_speed_kbps;
  std::optional<std::string> interface;
  std::vector<std::string> interfaces;
  std::optional<std::string> expected_sha256;
};

struct IfaceSpeed {
  std::string name;
  std::uint64_t speed_bps = 0;
  bool operator==(const IfaceSpeed&) const = default;
};

struct NetInterface {
  std::string name;
  std::vector<std::string> ips;
  std::optional<std::string> mac;
};

}  // namespace quilvo
