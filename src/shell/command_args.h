#pragma once
// Arguments of the shell's own commands, read with the same rules and texts as the application's
// commands, so the page sees one style of argument error whoever answers.
#include <nlohmann/json.hpp>

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quilvo::shell {

// what() is the whole text the page reads:
// "invalid args `{key}` for command `{command}`: {reason}".
struct ArgumentError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class CommandArgs {
 public:
  // `json` as the page sent it; text that is not a JSON object (a NUL byte anywhere makes it none)
  // counts as an object without keys.
  CommandArgs(std::string_view command, std::string_view json);

  // The value under `key`; throws ArgumentError "command {} missing required key {}" when absent.
  const nlohmann::json& required(std::string_view key) const;
  std::string required_string(std::string_view key) const;

  // An optional member of an object value (`options.title`): nullopt when absent or null; throws
  // ArgumentError naming `key` when present with the wrong type.
  std::optional<std::string> member_string(const nlohmann::json& object, std::string_view key,
                                           std::string_view member) const;
  std::optional<bool> member_bool(const nlohmann::json& object, std::string_view key, std::string_view member) const;

  [[noreturn]] void fail(std::string_view key, std::string_view reason) const;
  [[noreturn]] void wrong_type(std::string_view key, const nlohmann::json& value, std::string_view expected) const;

 private:
  std::string command_;
  nlohmann::json args_;
};

}  // namespace quilvo::shell
