#include "commands/command_dispatch.h"

#include <exception>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/download_commands.h"
#include "commands/file_commands.h"
#include "commands/history_commands.h"
#include "commands/state_commands.h"
#include "downloader/add_download.h"
#include "downloader/download_info.h"
#include "downloader/json_input.h"
#include "downloader/net_interfaces.h"
#include "persistence/history_entry.h"
#include "persistence/json_codec.h"
#include "persistence/record_fields.h"
#include "startup/startup.h"

namespace quilvo {

CommandContext::CommandContext(DownloadManager& manager, HistoryList& history, ThreadStarter start_thread)
    : manager_(manager), history_(history), runner_(std::move(start_thread)) {}
CommandContext::CommandContext(Application& app) : CommandContext(app.manager(), app.history()) {}
CommandContext::~CommandContext() { runner_.join_all(); }

Result<std::shared_ptr<JobHandle>> CommandContext::start(std::function<void()> work) {
  return runner_.spawn([work = std::move(work)](const JobHandle&) { work(); });
}

bool CommandContext::wait_commands_for(std::chrono::nanoseconds limit) { return runner_.wait_all_for(limit); }

namespace {

// A command's answer: its result as compact JSON, or its error text.
using Answer = Result<std::string>;

// The arguments of one call as the reader sees them: a parsed object (sorted keys, each once, the
// last of a repeated key kept), or nothing when the text was no JSON object.
class CallArgs {
 public:
  // `json` is read only when the command takes arguments: the others ignore whatever they are sent.
  CallArgs(std::string_view command, bool takes_args, std::string_view json)
      : command_(command), args_(takes_args ? parse_json_text(json) : nlohmann::json()) {}

  // The value under `key` read as T by the record rules.
  template <typename T>
  Result<T> read(std::string_view key) const {
    const nlohmann::json* value = find(key);
    if (value == nullptr) return missing(key);
    return convert<T>(key, *value);
  }
  // None when the key is absent, holds null, or the arguments are no object.
  template <typename T>
  Result<std::optional<T>> read_optional(std::string_view key) const {
    const nlohmann::json* value = find(key);
    if (value == nullptr || value->is_null()) return std::optional<T>();
    auto converted = convert<T>(key, *value);
    if (!converted.ok()) return Error{converted.error()};
    return std::optional<T>(std::move(*converted));
  }

 private:
  const nlohmann::json* find(std::string_view key) const {
    if (!args_.is_object()) return nullptr;
    const auto it = args_.find(key);
    return it == args_.end() ? nullptr : &*it;
  }
  Error wrap(std::string_view key, std::string_view reason) const {
    return Error{"invalid args `" + std::string(key) + "` for command `" + std::string(command_) +
                 "`: " + std::string(reason)};
  }
  Error missing(std::string_view key) const {
    return wrap(key, "command " + std::string(command_) + " missing required key " + std::string(key));
  }
  template <typename T>
  Result<T> convert(std::string_view key, const nlohmann::json& value) const {
    auto decoded = decode_json_value<T>(value);
    if (!decoded.ok()) return wrap(key, decoded.error.message);
    return std::move(*decoded.value);
  }

  std::string_view command_;
  nlohmann::json args_;
};

std::string json_of(const Unit&) { return "null"; }
std::string json_of(const std::string& text) { return dump_compact(nlohmann::ordered_json(text)); }
std::string json_of(std::uint64_t n) { return std::to_string(n); }
std::string json_of(const std::vector<std::string>& list) { return dump_compact(nlohmann::ordered_json(list)); }
std::string json_of(const RehashResult& r) { return dump_compact(to_json(r)); }
std::string json_of(const CompareResult& r) { return dump_compact(to_json(r)); }
std::string json_of(const std::vector<HistoryEntry>& entries) {
  auto text = write_history_json(entries);
  if (!text) throw std::bad_alloc();
  return std::move(*text);
}

template <typename T>
Answer answer(const Result<T>& result) {
  if (!result.ok()) return Error{result.error()};
  return json_of(*result);
}

// Reads one argument, then runs `use` with it; an argument error ends the call before any work.
template <typename T, typename Use>
Answer with_arg(const CallArgs& args, std::string_view key, Use&& use) {
  auto value = args.read<T>(key);
  if (!value.ok()) return Error{value.error()};
  return use(*value);
}

Answer with_id(const CallArgs& args, const std::function<Answer(const std::string&)>& use) {
  return with_arg<std::string>(args, "id", use);
}

// The handlers of the table below. Each reads its arguments in the order of its keys (`id` before
// `interfaces`, `a` before `b`), so the first argument error is always the same one.
using Handler = Answer (*)(CommandContext&, const CallArgs&);

// A command that acts on one download, named by its `id`.
template <auto act>
Answer on_download(CommandContext& context, const CallArgs& args) {
  return with_id(args, [&](const std::string& id) { return answer(act(context.manager(), id)); });
}

Answer start_download(CommandContext& context, const CallArgs& args) {
  return with_arg<NewDownloadMeta>(
      args, "meta", [&](const NewDownloadMeta& meta) { return answer(add_download(context.manager(), meta)); });
}

Answer move_to_interfaces(CommandContext& context, const CallArgs& args) {
  return with_id(args, [&](const std::string& id) {
    return with_arg<std::vector<std::string>>(args, "interfaces", [&](const std::vector<std::string>& names) {
      return answer(set_download_interfaces(context.manager(), id, names));
    });
  });
}

Answer store_proxy(CommandContext& context, const CallArgs& args) {
  auto config = args.read_optional<ProxyConfig>("config");
  if (!config.ok()) return Error{config.error()};
  return answer(set_proxy(context.manager(), std::move(*config)));
}

Answer store_settings(CommandContext& context, const CallArgs& args) {
  return with_arg<AppSettings>(args, "settings", [&](const AppSettings& settings) {
    set_settings(context.manager(), context.settings_write(), settings);
    return Answer(json_of(Unit{}));
  });
}

Answer compare(CommandContext&, const CallArgs& args) {
  return with_arg<std::string>(args, "a", [&](const std::string& a) {
    return with_arg<std::string>(args, "b", [&](const std::string& b) { return answer(compare_files(a, b)); });
  });
}

Answer forget_history_entry(CommandContext& context, const CallArgs& args) {
  return with_id(args, [&](const std::string& id) { return answer(remove_history(context.history(), id)); });
}

Answer download_again(CommandContext& context, const CallArgs& args) {
  return with_id(args,
                 [&](const std::string& id) { return answer(redownload(context.manager(), context.history(), id)); });
}

struct CommandEntry {
  std::string_view name;  // as the page sends it
  bool takes_args;
  Handler run;
};

// Every command the page may call, once each.
// clang-format off
constexpr CommandEntry kCommands[] = {
    {"get_state", false, [](CommandContext& c, const CallArgs&) -> Answer { return get_state(c.manager()); }},
    {"list_interfaces", false,
     [](CommandContext& c, const CallArgs&) -> Answer {
       return dump_compact(net_interfaces_json(c.manager().list_interfaces()));
     }},
    {"start_download", true, start_download},
    {"pause_download", true, on_download<pause_download>},
    {"resume_download", true, on_download<resume_download>},
    {"set_download_interfaces", true, move_to_interfaces},
    {"cancel_download", true, on_download<cancel_download>},
    {"remove_download", true, on_download<remove_download>},
    {"clear_finished", false,
     [](CommandContext& c, const CallArgs&) -> Answer { return json_of(clear_finished(c.manager())); }},
    {"set_proxy", true, store_proxy},
    {"set_settings", true, store_settings},
    {"rehash_download", true, on_download<rehash_download>},
    {"take_auto_resume_notice", false,
     [](CommandContext& c, const CallArgs&) -> Answer { return json_of(c.manager().take_auto_resume_notice()); }},
    {"reveal_in_finder", true, on_download<reveal_in_finder>},
    {"compare_files", true, compare},
    {"get_history", false, [](CommandContext& c, const CallArgs&) -> Answer { return json_of(get_history(c.history())); }},
    {"remove_history", true, forget_history_entry},
    {"redownload", true, download_again},
};
// clang-format on
static_assert(std::size(kCommands) <= 256, "a Command's index is one byte");

const CommandEntry& entry(Command command) { return kCommands[command.index]; }

// The whole life of one call on its thread: arguments, work, the one answer.
void answer_call(Command command, CommandContext& context, const std::string& args_json, const Responder& respond) {
  std::optional<Answer> result;
  try {
    const CommandEntry& e = entry(command);
    const CallArgs args(e.name, e.takes_args, args_json);
    result.emplace(e.run(context, args));
  } catch (const std::exception& e) {
    // A command that throws (memory ran out) still answers, with the library's words.
    result.emplace(Error{e.what()});
  }
  if (result->ok()) respond(true, std::move(result->value()));
  else respond(false, result->error());
}

}  // namespace

std::optional<Command> match_command(std::string_view name) noexcept {
  // string_view compares lengths first, so most names are told apart without reading a byte.
  for (std::size_t i = 0; i < std::size(kCommands); ++i)
    if (kCommands[i].name == name) return Command{static_cast<std::uint8_t>(i)};
  return std::nullopt;
}

std::string_view command_name(Command command) noexcept { return entry(command).name; }

std::vector<std::string_view> command_names() {
  std::vector<std::string_view> names;
  for (const CommandEntry& e : kCommands) names.push_back(e.name);
  return names;
}

bool invoke_handler(CommandContext& context, std::string_view name, std::string args_json, Responder respond) {
  const std::optional<Command> command = match_command(name);
  if (!command) return false;
  auto started = context.start(
      [&context, c = *command, args = std::move(args_json), respond]() { answer_call(c, context, args, respond); });
  if (!started.ok()) respond(false, started.error());
  return true;
}

}  // namespace quilvo
