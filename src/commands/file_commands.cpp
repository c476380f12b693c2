#include "commands/file_commands.h"

#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>
#include <filesystem>
#include <future>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "downloader/download_info.h"
#include "downloader/file_digest.h"
#include "downloader/file_naming.h"
#include "downloader/file_ops.h"
#include "persistence/json_codec.h"

extern char** environ;

namespace quilvo {

template <>
struct RecordFields<RehashResult> {
  static constexpr std::string_view name = "RehashResult";
  static constexpr std::size_t min_positions = 0;
  static constexpr auto fields = std::tuple{
      required_key("sha256", &RehashResult::sha256),
      key("hash_valid", &RehashResult::hash_valid),
      required_key("changed", &RehashResult::changed),
  };
};

template <>
struct RecordFields<CompareResult> {
  static constexpr std::string_view name = "CompareResult";
  static constexpr std::size_t min_positions = 0;
  static constexpr auto fields = std::tuple{
      required_key("a_path", &CompareResult::a_path),
      required_key("b_path", &CompareResult::b_path),
      required_key("a_size", &CompareResult::a_size),
      required_key("b_size", &CompareResult::b_size),
      key("a_sha256", &CompareResult::a_sha256),
      key("b_sha256", &CompareResult::b_sha256),
      required_key("identical", &CompareResult::identical),
  };
};

nlohmann::ordered_json to_json(const RehashResult& result) { return codec::Codec<RehashResult>::write(result); }
nlohmann::ordered_json to_json(const CompareResult& result) { return codec::Codec<CompareResult>::write(result); }

namespace {

const Error kActive{"la descarga está activa; espera a que termine"};
const Error kUnreadable{"no se pudo leer el archivo en disco (¿fue movido o eliminado?)"};
const Error kNotAFile{"no se pudo leer el archivo en disco: ya no es un archivo normal"};

bool accepts_rehash(DownloadState state) {
  switch (state) {
    case DownloadState::Queued:
    case DownloadState::Running: return false;
    case DownloadState::Paused:
    case DownloadState::Completed:
    case DownloadState::Failed:
    case DownloadState::Cancelled: return true;
  }
  return false;
}

std::optional<bool> verdict_of(const std::string& digest, const std::optional<std::string>& expected) {
  if (!expected) return std::nullopt;
  return digest == comparable_digest(*expected);
}

// The digest of what the destination holds now. Whatever took the file's place (a FIFO would never
// answer, a device never end) is refused without being read.
Result<std::string> digest_now_at(const std::filesystem::path& dest) {
  // The destination is the program's own file: a link put in its place is not read.
  const OpenedFile file = open_regular_file(dest, LastLink::Refuse);
  switch (file.outcome) {
    case OpenedFile::Outcome::Opened: break;
    case OpenedFile::Outcome::NotRegular: return kNotAFile;
    case OpenedFile::Outcome::Unreadable:
    case OpenedFile::Outcome::Unseen: return kUnreadable;
  }
  std::optional<std::string> digest = sha256_of(file.fd);
  if (!digest) return kUnreadable;
  return std::move(*digest);
}

}  // namespace

Result<RehashResult> rehash_download(DownloadManager& manager, const std::string& id) {
  auto found = get_task(manager, id);
  if (!found.ok()) return Error{found.error()};
  DownloadTask& task = **found;
  // What the digest is judged against, taken before hashing: the state, and the run it belongs to.
  const DownloadTask::RehashBefore before = task.rehash_before();
  if (!accepts_rehash(before.state)) return kActive;
  // No lock is held while the file is read: a long file must not hold up the page's snapshots.
  const Result<std::string> digest = digest_now_at(task.dest_path);
  if (!digest.ok()) return Error{digest.error()};
  const std::optional<bool> verdict = verdict_of(*digest, task.expected_sha256);
  // The operation lock keeps a removal, or a run's start, out from the store to the last write.
  const std::optional<OperationHold> held = task.hold_operations();
  const std::optional<std::string> previous = task.mark_rehash(before, *digest, verdict);
  // A download removed during the hashing has had its records deleted: writing them again would
  // bring it back at the next start, and an event would bring its card back now.
  if (held && manager.find_task(id) == *found) {
    manager.persistence().save_sidecar(task);
    manager.persistence().append_history(manager, task);
    emit_download_updated(task, task.app);
  }
  return RehashResult{*digest, verdict, previous != *digest};
}

namespace {

// The argument the opener gets: the folder that holds the file. A relative folder (the empty one of
// a bare file name included) starts with "./", so a name such as "-n" can never read as an option.
std::string opener_argument(const std::filesystem::path& dest_path) {
  const std::filesystem::path folder = dest_path.parent_path();
  if (folder.is_absolute()) return folder.native();
  return "./" + folder.native();
}

// One owned part of a posix_spawn call (its file actions, its attributes): made by its init call,
// destroyed by its destroy call.
template <typename T, int (*Init)(T*), int (*Destroy)(T*)>
class SpawnPart {
 public:
  SpawnPart() : ok_(Init(&part_) == 0) {}
  ~SpawnPart() {
    if (ok_) Destroy(&part_);
  }
  SpawnPart(const SpawnPart&) = delete;
  SpawnPart& operator=(const SpawnPart&) = delete;
  bool ok() const noexcept { return ok_; }
  T* get() noexcept { return &part_; }

 private:
  T part_;
  bool ok_;
};
using SpawnFileActions =
    SpawnPart<posix_spawn_file_actions_t, posix_spawn_file_actions_init, posix_spawn_file_actions_destroy>;
using SpawnAttributes = SpawnPart<posix_spawnattr_t, posix_spawnattr_init, posix_spawnattr_destroy>;

// Starts `argv` found through PATH, with the standard streams shared and nothing else of ours: the
// program gets no other descriptor (a transfer's socket would otherwise stay open in a file manager
// for as long as it runs), an empty signal mask, the default SIGPIPE, and a session of its own, so a
// window it opens does not close with the terminal that started us. Gives 0 and the child's pid, or
// the system's error number.
int spawn_program(std::vector<std::string> argv, pid_t& pid) {
  SpawnFileActions actions;
  SpawnAttributes attr;
  if (!actions.ok() || !attr.ok()) return ENOMEM;
  sigset_t none;
  sigset_t defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  int rc = posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);
  if (rc == 0) rc = posix_spawnattr_setsigmask(attr.get(), &none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(attr.get(), &defaults);
  if (rc == 0)
    rc = posix_spawnattr_setflags(attr.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
  if (rc != 0) return rc;
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  return posix_spawnp(&pid, args[0], actions.get(), attr.get(), args.data(), environ);
}

// Runs `argv` without waiting for it. The waiter thread is had before the program is started, so a
// started program always has someone to wait for its end and never stays behind as a zombie; the
// thread owns the pid from then on and the caller never waits for a program that may run for as long
// as the user keeps its window open. Fails with the system's words when either cannot be had.
Result<Unit> start_unwaited(std::vector<std::string> argv) {
  std::promise<pid_t> started;
  std::thread waiter;
  try {
    waiter = std::thread([pid = started.get_future()]() mutable {
      const pid_t child = pid.get();
      if (child <= 0) return;
      while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
      }
    });
  } catch (const std::system_error& e) {
    return Error{errno_text(e.code().value())};
  }
  waiter.detach();
  pid_t pid = -1;
  const int err = spawn_program(std::move(argv), pid);
  started.set_value(err == 0 ? pid : -1);
  if (err != 0) return Error{errno_text(err)};
  return Unit{};
}

}  // namespace

Result<Unit> reveal_in_finder(DownloadManager& manager, const std::string& id) {
  auto found = get_task(manager, id);
  if (!found.ok()) return Error{found.error()};
  if (const Result<Unit> started = start_unwaited({"xdg-open", opener_argument((*found)->dest_path)}); !started.ok())
    return Error{"no se pudo abrir la carpeta: " + started.error()};
  return Unit{};
}

namespace {

// A side that is a regular file, readable or not: one that cannot be read only gets no digest.
bool is_regular(const OpenedFile& side) {
  switch (side.outcome) {
    case OpenedFile::Outcome::Opened:
    case OpenedFile::Outcome::Unreadable: return true;
    case OpenedFile::Outcome::NotRegular:
    case OpenedFile::Outcome::Unseen: return false;
  }
  return false;
}

std::optional<std::string> digest_of(const OpenedFile& side) {
  if (side.outcome != OpenedFile::Outcome::Opened) return std::nullopt;
  return sha256_of(side.fd);
}

}  // namespace

Result<CompareResult> compare_files(const std::string& a, const std::string& b) {
  CompareResult out;
  out.a_path = trim_unicode(a);
  out.b_path = trim_unicode(b);
  // Both sides are looked at before either is refused, so a missing B is named even beside a folder
  // A. Each is opened once: its length and its digest are those of one file, however the path
  // changes meanwhile, and what is no regular file (a FIFO, a device) is never opened.
  const OpenedFile a_side = open_regular_file(out.a_path);
  if (a_side.outcome == OpenedFile::Outcome::Unseen) return Error{"no se pudo leer A: " + errno_text(a_side.error)};
  const OpenedFile b_side = open_regular_file(out.b_path);
  if (b_side.outcome == OpenedFile::Outcome::Unseen) return Error{"no se pudo leer B: " + errno_text(b_side.error)};
  if (!is_regular(a_side)) return Error{"A no es un archivo"};
  if (!is_regular(b_side)) return Error{"B no es un archivo"};
  out.a_size = a_side.size;
  out.b_size = b_side.size;
  {
    // Two large files take half the time read side by side; without a second thread, one by one.
    std::optional<std::jthread> a_reader;
    try {
      a_reader.emplace([&] { out.a_sha256 = digest_of(a_side); });
    } catch (const std::system_error&) {
    }
    out.b_sha256 = digest_of(b_side);
    if (!a_reader) out.a_sha256 = digest_of(a_side);
  }
  out.identical = out.a_sha256 && out.a_sha256 == out.b_sha256;
  return out;
}

}  // namespace quilvo
