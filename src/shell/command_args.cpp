/*
 * Parses a command's JSON arguments once and hands out values by key, throwing ArgumentError when
 * one is absent or has the wrong type. Every such error passes through fail(), which puts the key
 * and the command name in front of the reason.
 */
#include "shell/command_args.h"

#include "downloader/json_input.h"

namespace quilvo::shell {

CommandArgs::CommandArgs(std::string_view command, std::string_view json)
    : command_(command), args_(parse_json_text(json)) {
  // Text such as [1] becomes {}, so it surfaces as a missing key, and a command that reads no key
  // still runs.
  if (!args_.is_object()) args_ = nlohmann::json::object();
}

void CommandArgs::fail(std::string_view key, std::string_view reason) const {
  throw ArgumentError("invalid args `" + std::string(key) + "` for command `" + command_ + "`: " + std::string(reason));
}

void CommandArgs::wrong_type(std::string_view key, const nlohmann::json& value, std::string_view expected) const {
  fail(key, "invalid type: " + std::string(value.type_name()) + ", expected " + std::string(expected));
}

// The reference points into args_ and lasts only as long as this object. A key holding null counts
// as present.
const nlohmann::json& CommandArgs::required(std::string_view key) const {
  const auto it = args_.find(key);
  if (it == args_.end()) fail(key, "command " + command_ + " missing required key " + std::string(key));
  return *it;
}

std::string CommandArgs::required_string(std::string_view key) const {
  const nlohmann::json& value = required(key);
  if (!value.is_string()) wrong_type(key, value, "a string");
  return value.get<std::string>();
}

// `key` only labels the error; `member` is what is looked up. A title of 5 gives "invalid type:
// number, expected a string for title".
std::optional<std::string> CommandArgs::member_string(const nlohmann::json& object, std::string_view key,
                                                      std::string_view member) const {
  const auto it = object.find(member);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) wrong_type(key, *it, "a string for " + std::string(member));
  return it->get<std::string>();
}

std::optional<bool> CommandArgs::member_bool(const nlohmann::json& object, std::string_view key,
                                             std::string_view member) const {
  const auto it = object.find(member);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_boolean()) wrong_type(key, *it, "a boolean for " + std::string(member));
  return it->get<bool>();
}

}  // namespace quilvo::shell
