#pragma once
// The codec tables of the engine's own records (records.h): settings, the proxy, a download request and
// one interface's speed. Field order is the order of their JSON forms.
#include "downloader/records.h"
#include "persistence/json_codec.h"

namespace quilvo {

template <>
struct RecordFields<IfaceSpeed> {
  static constexpr std::string_view name = "IfaceSpeed";
  static constexpr std::size_t min_positions = 2;
  static constexpr auto fields = std::tuple{
      required_key("name", &IfaceSpeed::name),
      required_key("speed_bps", &IfaceSpeed::speed_bps),
  };
};

template <>
struct RecordFields<AppSettings> {
  static constexpr std::string_view name = "AppSettings";
  static constexpr std::size_t min_positions = 2;
  static constexpr auto fields = std::tuple{
      required_key("max_connections", &AppSettings::max_connections),
      required_key("max_speed_kbps", &AppSettings::max_speed_kbps),
      key("interface", &AppSettings::interface),
      key("resume_on_start", &AppSettings::resume_on_start),
      key("max_auto_resume", &AppSettings::max_auto_resume),
  };
};

template <>
struct RecordFields<ProxyConfig> {
  static constexpr std::string_view name = "ProxyConfig";
  static constexpr std::size_t min_positions = 4;
  static constexpr auto fields = std::tuple{
      required_key("enabled", &ProxyConfig::enabled), required_key("scheme", &ProxyConfig::scheme),
      required_key("host", &ProxyConfig::host),       required_key("port", &ProxyConfig::port),
      key("username", &ProxyConfig::username),        key("password", &ProxyConfig::password),
  };
};

// The page knows the two counts as "usize"; the error texts it is shown say so.
template <>
struct RecordFields<NewDownloadMeta> {
  static constexpr std::string_view name = "NewDownloadMeta";
  static constexpr std::size_t min_positions = 1;
  static constexpr auto fields = std::tuple{
      required_key("url", &NewDownloadMeta::url),
      key("filename", &NewDownloadMeta::filename),
      key("segments", &NewDownloadMeta::segments, "usize"),
      key("dest_dir", &NewDownloadMeta::dest_dir),
      key("connections", &NewDownloadMeta::connections, "usize"),
      key("max_speed_kbps", &NewDownloadMeta::max_speed_kbps),
      key("interface", &NewDownloadMeta::interface),
      key("interfaces", &NewDownloadMeta::interfaces),
      key("expected_sha256", &NewDownloadMeta::expected_sha256),
  };
};

}  // namespace quilvo
