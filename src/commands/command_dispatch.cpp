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
#include "downloader/net_interfaces.h"
#include "persistence/history_entry.h"
#include "persistence/json_codec.h"
#include "persistence/record_fields.h"
#include "startup/startup.h"

namespace quilvo {

std::optional<Command> match_command(std::string_view n) noexcept {
  using enum Command;
  // Only these lengths can name a command; each compares whole names of its own length.
  switch (n.size()) {
    case 9:
      if (n == "get_state") return GetState;
      if (n == "set_proxy") return SetProxy;
      break;
    case 10:
      if (n == "redownload") return Redownload;
      break;
    case 11:
      if (n == "get_history") return GetHistory;
      break;
    case 12:
      if (n == "set_settings") return SetSettings;
      break;
    case 13:
      if (n == "compare_files") return CompareFiles;
      break;
    case 14:
      if (n == "start_download") return StartDownload;
      if (n == "pause_download") return PauseDownload;
      if (n == "clear_finished") return ClearFinished;
      if (n == "remove_history") return RemoveHistory;
      break;
    case 15:
      if (n == "list_interfaces") return ListInterfaces;
      if (n == "resume_download") return ResumeDownload;
      if (n == "cancel_download") return CancelDownload;
      if (n == "remove_download") return RemoveDownload;
      if (n == "rehash_download") return RehashDownload;
      break;
    case 16:
      if (n == "reveal_in_finder") return RevealInFinder;
      break;
    case 23:
      if (n == "set_download_interfaces") return SetDownloadInterfaces;
      if (n == "take_auto_resume_notice") return TakeAutoResumeNotice;
      break;
    default: break;
  }
  return std::nullopt;
}

std::string_view command_name(Command command) noexcept {
  switch (command) {
    case Command::GetState: return "get_state";
    case Command::ListInterfaces: return "list_interfaces";
    case Command::StartDownload: return "start_download";
    case Command::PauseDownload: return "pause_download";
    case Command::ResumeDownload: return "resume_download";
    case Command::SetDownloadInterfaces: return "set_download_interfaces";
    case Command::CancelDownload: return "cancel_download";
    case Command::RemoveDownload: return "remove_download";
    case Command::ClearFinished: return "clear_finished";
    case Command::SetProxy: return "set_proxy";
    case Command::SetSettings: return "set_settings";
    case Command::RehashDownload: return "rehash_download";
    case Command::TakeAutoResumeNotice: return "take_auto_resume_notice";
    case Command::RevealInFinder: return "reveal_in_finder";
    case Command::CompareFiles: return "compare_files";
    case Command::GetHistory: return "get_history";
    case Command::RemoveHistory: return "remove_history";
    case Command::Redownload: return "redownload";
  }
  return {};
}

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
  CallArgs(Command command, std::string_view json)
      : command_(command_name(command)), args_(nlohmann::json::parse(json, nullptr, false)) {}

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

Answer run_command(Command command, CommandContext& context, const CallArgs& args) {
  DownloadManager& m = context.manager();
  switch (command) {
    case Command::GetState: return get_state(m);
    case Command::ListInterfaces: return dump_compact(net_interfaces_json(m.list_interfaces()));
    case Command::StartDownload:
      return with_arg<NewDownloadMeta>(args, "meta",
                                       [&](const NewDownloadMeta& meta) { return answer(add_download(m, meta)); });
    case Command::PauseDownload:
      return with_id(args, [&](const std::string& id) { return answer(pause_download(m, id)); });
    case Command::ResumeDownload:
      return with_id(args, [&](const std::string& id) { return answer(resume_download(m, id)); });
    case Command::SetDownloadInterfaces:
      return with_id(args, [&](const std::string& id) {
        return with_arg<std::vector<std::string>>(args, "interfaces", [&](const std::vector<std::string>& names) {
          return answer(set_download_interfaces(m, id, names));
        });
      });
    case Command::CancelDownload:
      return with_id(args, [&](const std::string& id) { return answer(cancel_download(m, id)); });
    case Command::RemoveDownload:
      return with_id(args, [&](const std::string& id) { return answer(remove_download(m, id)); });
    case Command::ClearFinished: return json_of(clear_finished(m));
    case Command::SetProxy: {
      auto config = args.read_optional<ProxyConfig>("config");
      if (!config.ok()) return Error{config.error()};
      return answer(set_proxy(m, std::move(*config)));
    }
    case Command::SetSettings:
      return with_arg<AppSettings>(args, "settings", [&](const AppSettings& settings) {
        set_settings(m, context.settings_write(), settings);
        return Answer(json_of(Unit{}));
      });
    case Command::RehashDownload:
      return with_id(args, [&](const std::string& id) { return answer(rehash_download(m, id)); });
    case Command::TakeAutoResumeNotice: return json_of(m.take_auto_resume_notice());
    case Command::RevealInFinder:
      return with_id(args, [&](const std::string& id) { return answer(reveal_in_finder(m, id)); });
    case Command::CompareFiles:
      return with_arg<std::string>(args, "a", [&](const std::string& a) {
        return with_arg<std::string>(args, "b", [&](const std::string& b) { return answer(compare_files(a, b)); });
      });
    case Command::GetHistory: return json_of(get_history(context.history()));
    case Command::RemoveHistory:
      return with_id(args, [&](const std::string& id) { return answer(remove_history(context.history(), id)); });
    case Command::Redownload:
      return with_id(args, [&](const std::string& id) { return answer(redownload(m, context.history(), id)); });
  }
  return Error{"Command " + std::string(command_name(command)) + " not found"};
}

// The whole life of one call on its thread: arguments, work, the one answer.
void answer_call(Command command, CommandContext& context, const std::string& args_json, const Responder& respond) {
  std::optional<Answer> result;
  try {
    const CallArgs args(command, args_json);
    result.emplace(run_command(command, context, args));
  } catch (const std::exception& e) {
    // A command that throws (memory ran out) still answers, with the library's words.
    result.emplace(Error{e.what()});
  }
  if (result->ok()) respond(true, std::move(result->value()));
  else respond(false, result->error());
}

}  // namespace

bool invoke_handler(CommandContext& context, std::string_view name, std::string args_json, Responder respond) {
  const std::optional<Command> command = match_command(name);
  if (!command) return false;
  auto started = context.start(
      [&context, c = *command, args = std::move(args_json), respond]() { answer_call(c, context, args, respond); });
  if (!started.ok()) respond(false, started.error());
  return true;
}

}  // namespace quilvo
