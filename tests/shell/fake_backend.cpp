/*
 * Answers the page's commands with fixed data so that tests can drive the real window without real
 * downloads. invoke records a call and then answers from a worker thread started by spawn, or on
 * the calling thread when emit asks for that. The call record, the download list and the thread
 * list share one mutex, which must be released before spawn because spawn takes it too. Events go
 * through sink_, so attach_events has to come before an emit. The destructor joins the workers,
 * since some of them still use the object.
 */
#include "fake_backend.h"

#include <unistd.h>

#include <stdexcept>

namespace quilvo::testing {

nlohmann::ordered_json download_info(const std::string& id, const std::string& state, const std::string& filename,
                                     std::uint64_t received, std::uint64_t total, std::uint64_t speed_bps) {
  const bool running = state == "running";
  const std::uint64_t segments = running ? 4 : 1;
  nlohmann::ordered_json seg = nlohmann::ordered_json::array();
  // Integer division shares the bytes out evenly, capped at a segment's part of total. Running
  // with 1000 of 4000 received gives four entries of min(250, 1000) = 250; another state gives the
  // single entry min(received, total).
  for (std::uint64_t i = 0; i < segments; ++i) seg.push_back(std::min(received / segments, total / segments));
  nlohmann::ordered_json d;
  d["id"] = id;
  d["url"] = "https://downloads.example.org/" + filename;
  d["filename"] = filename;
  d["dest_path"] = "/home/user/Downloads/" + filename;
  d["total"] = total;
  d["received"] = received;
  d["speed_bps"] = running ? speed_bps : 0;
  d["segments"] = segments;
  d["connections"] = segments;
  d["max_connections"] = nullptr;
  d["max_speed_kbps"] = nullptr;
  d["interface"] = nullptr;
  d["bound_iface"] = nullptr;
  d["bound_ifaces"] = nlohmann::ordered_json::array();
  d["seg_progress"] = seg;
  d["state"] = state;
  d["error"] = nullptr;
  // The hash gives the same id the same time within one run, and the remainder below 1000 keeps it
  // earlier than the completed_at used here.
  d["created_at"] = 1765900000 + std::hash<std::string>{}(id) % 1000;
  d["completed_at"] = state == "completed" ? nlohmann::ordered_json(1765903600) : nlohmann::ordered_json();
  d["sha256"] = state == "completed" ? nlohmann::ordered_json(std::string(64, 'a')) : nlohmann::ordered_json();
  d["expected_sha256"] = nullptr;
  d["hash_valid"] = nullptr;
  d["hashing"] = false;
  d["src_ips"] = running ? nlohmann::ordered_json::array({"192.0.2.10"}) : nlohmann::ordered_json::array();
  d["iface_speeds"] = nlohmann::ordered_json::array();
  d["iface_avg_speeds"] = nlohmann::ordered_json::array();
  d["range_fallback"] = false;
  return d;
}

FakeBackend::~FakeBackend() { join_workers(); }

void FakeBackend::log(const std::string& line) const {
  if (!log_to_stdout_) return;
  const std::string text = line + "\n";
  // One write per line, so lines from the main thread and workers never interleave.
  [[maybe_unused]] const ssize_t written = ::write(STDOUT_FILENO, text.data(), text.size());
}

// Neither field is guarded by mu_, so this belongs before the window starts calling.
void FakeBackend::log_to_stdout(std::string throw_in) {
  log_to_stdout_ = true;
  throw_in_ = std::move(throw_in);
}

void FakeBackend::spawn(std::function<void()> work) {
  std::lock_guard lock(mu_);
  workers_.emplace_back(std::move(work));
}

void FakeBackend::join_workers() {
  std::vector<std::thread> running;
  {
    std::lock_guard lock(mu_);
    // Threads are moved out and joined without the lock, so spawn and calls() stay usable
    // meanwhile. A second join finds an empty list and returns at once.
    running.swap(workers_);
  }
  for (std::thread& t : running) t.join();
}

void FakeBackend::set_downloads(nlohmann::ordered_json list) {
  std::lock_guard lock(mu_);
  downloads_ = std::move(list);
}

std::vector<FakeBackend::Call> FakeBackend::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::size_t FakeBackend::count_calls(const std::string& command) const {
  std::size_t n = 0;
  // Works on the copy from calls() and takes no lock itself, because one thread cannot lock a
  // std::mutex twice.
  for (const Call& call : calls()) n += call.command == command ? 1 : 0;
  return n;
}

bool FakeBackend::invoke(const std::string& command, std::string args_json, shell::CommandReply reply) {
  {
    // Recorded before the throw and the name check, so failing and unknown commands show up in
    // calls() too.
    std::lock_guard lock(mu_);
    calls_.push_back({command, args_json});
  }
  log("call " + command);
  if (throw_in_ == "invoke" || throw_in_ == "invoke:" + command) throw std::runtime_error("fake failure in invoke");
  // With exceptions off, bad JSON gives a discarded value that is not an object, so arg() then
  // yields null for any key.
  const nlohmann::json args = nlohmann::json::parse(args_json, nullptr, false);
  const auto arg = [&](const char* key) {
    return args.is_object() && args.contains(key) ? args[key] : nlohmann::json();
  };

  if (command == "get_state") {
    nlohmann::ordered_json state;
    {
      std::lock_guard lock(mu_);
      state["downloads"] = downloads_;
    }
    state["proxy"] = nullptr;
    state["settings"] = {{"max_connections", 4},
                         {"max_speed_kbps", 0},
                         {"interface", nullptr},
                         {"resume_on_start", false},
                         {"max_auto_resume", 3}};
    state["default_dir"] = "/home/user/Downloads";
    spawn([reply, text = state.dump()] { reply.resolve(text); });
  } else if (command == "list_interfaces" || command == "take_auto_resume_notice") {
    spawn([reply] { reply.resolve("[]"); });
  } else if (command == "echo") {
    // A missing value dumps as null, so echo without arguments still resolves.
    spawn([reply, text = arg("value").dump()] { reply.resolve(text); });
  } else if (command == "fail") {
    // The text is read before the worker starts, so one that is missing or not a string throws in
    // the caller.
    spawn([reply, text = arg("text").get<std::string>()] { reply.reject(text); });
  } else if (command == "emit") {
    const int count = arg("count").get<int>();
    auto emit_then_answer = [this, reply, count] {
      static const char* const kNames[] = {
          "plain.iso",
          "</script><script>throw 1</script>",
          "\"); throw new Error(\"x\"); (\"",
          "line\u2028sep\u2029para",
          "back\\slash\\\\ and \\u0041",
          "📦 año ñandú.zip",
          "${location}`",
      };
      for (int i = 0; i < count; ++i) {
        // The names repeat every seven events: seq 7 is plain.iso again, and 700 events send each
        // name 100 times.
        nlohmann::json payload{{"seq", i}, {"filename", kNames[i % 7]}};
        sink_->emit("download-updated", payload.dump());
      }
      reply.resolve(std::to_string(count));
    };
    // On the main thread everything is queued before the loop can deliver any of it.
    if (arg("here") == true) {
      emit_then_answer();
    } else {
      spawn(emit_then_answer);
    }
  } else if (command == "drop") {
    // The last copy of the reply goes away here, unanswered.
  } else {
    return false;
  }
  return true;
}

void FakeBackend::window_ready() {
  // Counted and logged before the throw, so a failing set-up still leaves its trace; exit_save
  // keeps the same order.
  ++readies_;
  log("ready");
  if (throw_in_ == "ready") throw std::runtime_error("fake failure in the set-up hook");
}

void FakeBackend::exit_save() {
  ++saves_;
  log("save");
  if (throw_in_ == "save") throw std::runtime_error("fake failure in the exit save");
}

}  // namespace quilvo::testing
