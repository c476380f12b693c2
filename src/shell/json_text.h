#pragma once
// JSON text for answers the shell makes itself.
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace quilvo::shell {

// `value` as compact JSON; bytes that are not UTF-8 (a file name in another encoding) become U+FFFD
// instead of failing the answer.
inline std::string json_text(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

inline std::string json_string(std::string_view text) { return json_text(nlohmann::json(text)); }

}  // namespace quilvo::shell
